// The INI text model on plain strings: what a look-up finds, and what each
// edit leaves of the text, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/ini_text.h"

namespace {

using win::detail::IniText;

TEST(IniTextTest, LookUpsFollowTheWindowsRules) {
  // The text mixes line ends, repeats a section and a key, and ends without a line end, so that
  // one model meets all the look-up rules at once.
  const std::string text =
      "; a comment=not a key\n"
      "loose=before any section\n"
      "[Tarn]\n"
      "  RHost =  alpha.example  \n"
      "rhost=second of a duplicate\n"
      "empty=\n"
      "no equals sign here\n"
      "[ other ]\r\n"
      "key=in other\n"
      "[tarn]\n"
      "ruser=from the repeated section\n"
      "[last]\n"
      "tail=no line end";
  // One look-up and its outcome; the value matters only where present is true.
  struct Row {
    const char* section;
    const char* key;
    bool present;
    const char* value;
  };
  const Row rows[] = {
      {"Tarn", "rhost", true, "alpha.example"},  // spaces around = and the value do not count
      {"TARN", "RHOST", true, "alpha.example"},  // nor letter case; the first duplicate wins
      {"Tarn", "empty", true, ""},
      {"Tarn", "ruser", true, "from the repeated section"},  // a repeated section adds to the first
      {"other", "key", true, "in other"},        // spaces inside the brackets do not count
      {"last", "tail", true, "no line end"},
      {"Tarn", "no equals sign here", false, ""},
      {"Tarn", "; a comment", false, ""},
      {"Tarn", "loose", false, ""},               // lines before any header are no section's
      {"Nowhere", "rhost", false, ""},
  };
  IniText ini(text);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    // Set anew for each row so that no value is carried over from the row before.
    std::string_view value = "untouched";
    EXPECT_EQ(ini.Find(row.section, row.key, &value), row.present);
    if (row.present) {
      EXPECT_EQ(value, row.value);
    }
  }
  // Unlike Find, Keys lists duplicates as well. They come in file order from both parts of the
  // section, each spelled as in the file. Comments and lines without an equals sign are left out.
  EXPECT_EQ(ini.Keys("tarn"), (std::vector<std::string_view>{"RHost", "rhost", "empty", "ruser"}));
  // A repeated section appears once for each header, in the header's own spelling but without the
  // spaces inside the brackets.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string_view>{"Tarn", "other", "tarn", "last"}));
  EXPECT_EQ(ini.Whole(), text + "\n");  // the last line gets its line end
}

TEST(IniTextTest, EditsTouchOnlyTheirOwnLines) {
  using Edit = std::function<void(IniText&)>;
  // One edit: the text before it, the change made through the model, and the exact text expected
  // after it.
  struct Row {
    const char* what;
    const char* before;
    Edit edit;
    const char* after;
  };
  // The first row shows that a replaced line is written afresh: "  RHost = old " becomes
  // "RHost=new", losing its indent and the spaces round the equals sign but not its capitals. The
  // second shows where a new key goes: rdir follows rhost=a, ahead of the blank line and the
  // comment, and not in the later part of the same section.
  const Row rows[] = {
      {"a value is replaced, the key spelled as the file spells it",
       "; kept\n[Tarn]\n  RHost = old \nruser=ann\n",
       [](IniText& ini) { ini.Set("tarn", "rhost", "new"); },
       "; kept\n[Tarn]\nRHost=new\nruser=ann\n"},
      {"a new key follows the last entry of the section's first part",
       "[Tarn]\nrhost=a\n\n; comment\n[Other]\nx=1\n[Tarn]\nruser=b\n",
       [](IniText& ini) { ini.Set("Tarn", "rdir", "/tmp"); },
       "[Tarn]\nrhost=a\nrdir=/tmp\n\n; comment\n[Other]\nx=1\n[Tarn]\nruser=b\n"},
      {"a new key of an empty section follows its header",
       "[Tarn]\n; only a comment\n",
       [](IniText& ini) { ini.Set("Tarn", "rhost", "a"); },
       "[Tarn]\nrhost=a\n; only a comment\n"},
      {"a new section goes at the end after a blank line",
       "[Other]\nx=1\n",
       [](IniText& ini) { ini.Set("Tarn", "rhost", "a"); },
       "[Other]\nx=1\n\n[Tarn]\nrhost=a\n"},
      {"no second blank line when the text ends with one",
       "[Other]\nx=1\n  \n",
       [](IniText& ini) { ini.Set("Tarn", "rhost", "a"); },
       "[Other]\nx=1\n  \n[Tarn]\nrhost=a\n"},
      {"an empty text gets the section alone",
       "",
       [](IniText& ini) { ini.Set("Tarn", "rhost", "a"); },
       "[Tarn]\nrhost=a\n"},
      {"added lines end as the text's lines do",
       "[Other]\r\nx=1\r\n",
       [](IniText& ini) { ini.Set("Tarn", "rhost", "a"); },
       "[Other]\r\nx=1\r\n\r\n[Tarn]\r\nrhost=a\r\n"},
      {"a last line without its line end stays a line of its own",
       "[Tarn]\nrhost=a",
       [](IniText& ini) { ini.Set("Tarn", "ruser", "b"); },
       "[Tarn]\nrhost=a\nruser=b\n"},
      {"removing a key removes every duplicate of it, in every part",
       "[Tarn]\nrhost=a\nRHOST=b\nruser=c\n[Tarn]\nrhost=d\n",
       [](IniText& ini) { ini.RemoveKey("Tarn", "rhost"); },
       "[Tarn]\nruser=c\n[Tarn]\n"},
      {"removing a section removes its header and its lines, in every part",
       "top\n[Tarn]\nrhost=a\n; its comment\n[Other]\nx=1\n[TARN]\nruser=b\n",
       [](IniText& ini) { ini.RemoveSection("tarn"); },
       "top\n[Other]\nx=1\n"},
      {"a key of another section is not touched",
       "[Other]\nrhost=keep\n[Tarn]\nrhost=a\n",
       [](IniText& ini) { ini.Set("Tarn", "rhost", "b"); },
       "[Other]\nrhost=keep\n[Tarn]\nrhost=b\n"},
      {"edits in a row build on each other",
       "[Tarn]\nrhost=a\n",
       [](IniText& ini) {
         // Step by step: ruser=b is added after rhost, its value becomes c, rhost goes, and the
         // new section follows a blank line. Each call has to find its place in the text as the
         // previous one left it.
         ini.Set("Tarn", "ruser", "b");
         ini.Set("Tarn", "ruser", "c");
         ini.RemoveKey("Tarn", "rhost");
         ini.Set("New", "k", "v");
       },
       "[Tarn]\nruser=c\n\n[New]\nk=v\n"},
      {"removing what is not there changes nothing",
       "[Tarn]\r\nrhost=a\r\nodd line\n",
       [](IniText& ini) {
         // Neither name exists, so even the mixed line ends have to come through unchanged.
         ini.RemoveKey("Tarn", "missing");
         ini.RemoveSection("Missing");
       },
       "[Tarn]\r\nrhost=a\r\nodd line\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row builds its own model, so no edit can affect a later row.
    IniText ini{std::string(row.before)};
    row.edit(ini);
    // Compares the complete text, so a changed line end, blank line or comment fails the row as
    // surely as a wrong value.
    EXPECT_EQ(ini.Whole(), row.after);
  }
}

// Look-ups have to work on the edited model straight away, without building a new one from its
// text.
TEST(IniTextTest, AnEditIsReadBackAsStored) {
  IniText ini("[Tarn]\nrhost=a\n");
  // The outer spaces do not survive: a look-up trims the value, so "  spaced value " is read back
  // as "spaced value" while the space between the words stays.
  ini.Set("Tarn", "rhost", "  spaced value ");
  ini.Set("Tarn", "added", "x");
  std::string_view value;
  // Section and key are asked for in capitals, so the look-up after an edit must ignore letter
  // case as it does on text that was only read.
  ASSERT_TRUE(ini.Find("TARN", "RHOST", &value));
  EXPECT_EQ(value, "spaced value");
  ASSERT_TRUE(ini.Find("tarn", "added", &value));
  EXPECT_EQ(value, "x");
  // Replacing a value keeps the key in its place, and the new key comes after it. A Set that added
  // a second rhost line would show up here as a third key.
  EXPECT_EQ(ini.Keys("Tarn"), (std::vector<std::string_view>{"rhost", "added"}));
}

}  // namespace
