// The rsh listing: its parser on hand-made and hostile output, and its
// remote command run by this machine's own sh and ls over real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/app.h"
#include "net/listing.h"
#include "net/recorded_listing.h"
#include "ui/browse.h"

namespace {

namespace fs = std::filesystem;

// The start of a good listing: the version line, the remote's year and month, then D and the
// directory's bytes in hex, closed by a line with a single dot. The month matters to entries whose
// time has no year.
std::string Head(const std::string& dir = "/srv") {
  return "TARN-LIST 1\nN 2024 3\nD\n" + testapp::OdHex(dir) + ".\n";
}
// The fields are a kind letter, size, month, day, and a clock time or a year, as in "f 12 Jan 2
// 10:30". The name follows in the same dotted hex form as the directory.
std::string EntryText(const std::string& fields, std::string_view name) {
  return "E " + fields + "\n" + testapp::OdHex(name) + ".\n";
}

// Runs one parser from start to end. The directory and the entries go to sink as they are read,
// while the result says how the listing ended. A piece of 0 feeds the output in one call.
ListingResult Parse(const std::string& output, Recorded* sink, std::size_t piece = 0) {
  RshListingParser parser(sink);
  if (piece == 0) {
    parser.Feed(output);
  } else {
    // substr shortens the last piece by itself: 10 bytes in pieces of 7 are fed as 7 and 3. Once
    // Feed returns false no more is fed, but Finish is still asked for the result.
    for (std::size_t i = 0; i < output.size(); i += piece)
      if (!parser.Feed(std::string_view(output).substr(i, piece))) break;
  }
  return parser.Finish();
}

// entries counts what reached the sink, also when the listing failed later. messageHas need only
// be part of the message, so "" accepts any.
struct ParseCase {
  const char* what;
  std::string output;
  ListingEnd end;
  std::size_t entries;
  const char* messageHas;
};

TEST(RshListingParser, EndsEachListingAsItsOutputSays) {
  const std::string oneFile = EntryText("f 12 Jan 2 10:30", "a");
  // An entry counts only once its dot has come: "no end record" keeps its one entry, "cut inside a
  // name" has none. Stray text before the directory is reported as a failure to list it, stray
  // text later as something the remote said. The NUL row gives its length, 9, because a string
  // built from the bare literal would stop at "/srv".
  const std::vector<ParseCase> cases = {
      {"a whole listing", Head() + oneFile + "Z\n", ListingEnd::Complete, 1, ""},
      {"an empty directory", Head() + "Z\n", ListingEnd::Complete, 0, ""},
      {"bytes after the end", Head() + "Z\nE f 1 Jan 1 2000\n zz\n", ListingEnd::Complete, 0, ""},
      {"nothing at all", "", ListingEnd::Failed, 0, "sent nothing"},
      {"no end record", Head() + oneFile, ListingEnd::Failed, 1, "ended early"},
      {"cut inside a name", Head() + "E f 1 Jan 1 2000\n 61", ListingEnd::Failed, 0, "ended early"},
      {"a shell's complaint first", "sh: 1: exec: sh: not found\n", ListingEnd::Failed, 0,
       "did not list the directory: sh: 1: exec: sh: not found"},
      {"cd refused", "TARN-LIST 1\nN 2024 3\nx: 1: cd: can't cd to /nope\n", ListingEnd::Failed, 0,
       "can't cd to /nope"},
      {"a message between entries", Head() + oneFile + "od: not found\n", ListingEnd::Failed, 1,
       "the remote said: od: not found"},
      {"a name not in hex", Head() + "E f 1 Jan 1 2000\n 6g\n.\n", ListingEnd::Failed, 0, "hexadecimal"},
      {"a name of odd digits", Head() + "E f 1 Jan 1 2000\n 616\n.\n", ListingEnd::Failed, 0,
       "hexadecimal"},
      {"a relative directory", "TARN-LIST 1\nN 2024 3\nD\n" + testapp::OdHex("srv") + ".\nZ\n", ListingEnd::Failed,
       0, "absolute"},
      {"a NUL in the directory", "TARN-LIST 1\nN 2024 3\nD\n" + testapp::OdHex(std::string("/srv\0/etc", 9)) + ".\nZ\n",
       ListingEnd::Failed, 0, "absolute"},
      {"an entry before the directory", "TARN-LIST 1\nN 2024 3\n" + oneFile, ListingEnd::Failed, 0,
       "the remote said"},
      {"an entry of six fields", Head() + "E f 1 Jan 1 2000 x\n 61\n.\nZ\n", ListingEnd::Failed, 0,
       "too many fields"},
      {"a line without end", Head() + std::string(5000, 'E'), ListingEnd::Failed, 0, "line too long"},
      {"a name without end", Head() + "E f 1 Jan 1 2000\n" + testapp::OdHex(std::string(MAX_PATH_BYTES + 1, 'a')),
       ListingEnd::Failed, 0, "without end"},
      // Blank lines say nothing, but they count.
      {"blank lines in a name", Head() + "E f 1 Jan 1 2000\n" + std::string(100000, '\n'), ListingEnd::Failed, 0,
       "without end"},
      {"blank lines in the directory", "TARN-LIST 1\nN 2024 3\nD\n" + std::string(100000, '\n') + ".\nZ\n",
       ListingEnd::Failed, 0, "without end"},
  };
  for (const ParseCase& c : cases) {
    // The network may cut the stream anywhere, so the result must be the same for the whole text,
    // for single bytes and for pieces of 7, which split records at shifting places.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      Recorded sink;
      ListingResult result = Parse(c.output, &sink, piece);
      EXPECT_EQ(result.end, c.end) << c.what << " in pieces of " << piece << ": " << result.message;
      EXPECT_EQ(sink.entries.size(), c.entries) << c.what;
      EXPECT_NE(result.message.find(c.messageHas), std::string::npos) << c.what << ": " << result.message;
    }
  }
}

// Entries that fill every line to its limit, blanks mostly: the listing's
// bytes run out long before its entries do.
TEST(RshListingParser, EveryByteCountsTowardTheListingsBound) {
  // One entry takes 1017 bytes for its first line, 200 × 1001 for the blank ones and 6 for its
  // name, 201223 in all. Filling 24 MiB therefore takes 126 entries, so a limit on entries alone
  // would not stop this output.
  const std::string padding(1000, ' ');
  std::string entry = "E f 1 Jan 1 2000" + padding + "\n";
  for (int line = 0; line < 200; ++line) entry += padding + "\n";
  entry += " 61\n.\n";
  std::string output = Head();
  while (output.size() < 24u * 1024 * 1024) output += entry;
  for (std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
    Recorded sink;
    ListingResult result = Parse(output + "Z\n", &sink, piece);
    EXPECT_EQ(result.end, ListingEnd::Failed) << piece;
    EXPECT_NE(result.message.find("more output than 20000 entries could make"), std::string::npos) << result.message;
    EXPECT_LT(sink.entries.size(), 200u);
    // The other side of the bound: some 10 million bytes must still be let through.
    EXPECT_GT(sink.entries.size(), 50u);
  }
}

TEST(RshListingParser, NamesComeThroughByteForByte) {
  // Several names look like the protocol itself: one reads as an entry line, one is the closing
  // dot, one holds a line feed. In hex none of them can end or start a record. The name of 40
  // bytes is longer than the 16 that od prints on a line.
  const std::vector<std::string> names = {
      "a b", "it's", "\"quoted\"", std::string("new\nline"), "caf\xC3\xA9", "...", "-dash",
      std::string("\xFF\xFE"), std::string("tab\there"), std::string("cr\r"), "E f 1 Jan 1 2000", ".",
      std::string(40, 'x')};
  std::string output = Head("/home/ann/odd dir");
  for (const std::string& name : names) output += EntryText("f 1 Jan 1 2000", name);
  output += "Z\n";
  Recorded sink;
  ASSERT_EQ(Parse(output, &sink).end, ListingEnd::Complete);
  EXPECT_EQ(sink.directory, "/home/ann/odd dir");
  // Stops the test here on a wrong count, as the loop below indexes both lists together.
  ASSERT_EQ(sink.entries.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(sink.entries[i].name, names[i]);
    EXPECT_FALSE(sink.entries[i].nameCut);
  }
}

TEST(RshListingParser, KeepsTheFrontOfALongNameAndMarksItCut) {
  Recorded sink;
  std::string longName(300, 'n');
  ASSERT_EQ(Parse(Head() + EntryText("f 1 Jan 1 2000", longName) + "Z\n", &sink).end, ListingEnd::Complete);
  ASSERT_EQ(sink.entries.size(), 1u);
  // A long name does not fail the listing; it is kept up to the limit. The front alone may be the
  // name of another file, so NameOffered must refuse it.
  EXPECT_EQ(sink.entries[0].name, longName.substr(0, MAX_NAME_BYTES));
  EXPECT_TRUE(sink.entries[0].nameCut);
  EXPECT_FALSE(NameOffered(sink.entries[0]));
}

TEST(RshListingParser, StopsAtTheEntryLimit) {
  std::string output = Head();
  const std::string one = EntryText("f 1 Jan 1 2000", "x");
  // No end record follows, so the parser has to stop by its own count. If it read on to the end of
  // the text, the result would be Failed, not Limit.
  for (std::size_t i = 0; i < MAX_LISTED_ENTRIES + 5; ++i) output += one;
  Recorded sink;
  EXPECT_EQ(Parse(output, &sink).end, ListingEnd::Limit);
  EXPECT_EQ(sink.entries.size(), MAX_LISTED_ENTRIES);
}

// A size of -1 means none is known, and an empty time means none could be read. Neither costs the
// entry its place in the list.
struct FieldCase {
  std::string fields;
  RemoteKind kind;
  std::int64_t size;
  std::optional<ListedTime> time;
};

TEST(RshListingParser, ReadsKindSizeAndTimeAndDropsWhatIsOutOfRange) {
  // The head says March 2024, so "Feb 29 23:59" is a valid day of 2024 and "Nov 5" falls in 2023.
  // A size of 18 digits is taken, the 19 digits of the largest 64-bit number are not. Directories
  // and links drop their size even when it is readable. For a device, "4," and "64" push the date
  // one field along, so no time comes out.
  const std::vector<FieldCase> cases = {
      {"f 1234 Feb 29 23:59", RemoteKind::File, 1234, ListedTime{2024, 2, 29, 23, 59}},
      // Without a year a time lies in the six months before the remote's March 2024.
      {"f 0 Nov 5 08:07", RemoteKind::File, 0, ListedTime{2023, 11, 5, 8, 7}},
      {"f 5 Dec 31 1969", RemoteKind::File, 5, ListedTime{1969, 12, 31}},
      {"f 9223372036854775807 Jan 1 2000", RemoteKind::File, -1, ListedTime{2000, 1, 1}},
      {"f 999999999999999999 Jan 1 2000", RemoteKind::File, 999999999999999999, ListedTime{2000, 1, 1}},
      {"f -1 Jan 1 2000", RemoteKind::File, -1, ListedTime{2000, 1, 1}},
      {"f 12k Jan 32 2000", RemoteKind::File, -1, std::nullopt},
      {"f 1 Jan 1 24:00", RemoteKind::File, 1, std::nullopt},
      {"f 1 Jan 1 12:60", RemoteKind::File, 1, std::nullopt},
      {"f 1 Foo 1 2000", RemoteKind::File, 1, std::nullopt},
      {"f 1 Jan 1 123456", RemoteKind::File, 1, std::nullopt},
      {"f 1 Jan 1 0", RemoteKind::File, 1, std::nullopt},
      {"f", RemoteKind::File, -1, std::nullopt},
      {"d 4096 Mar 1 2020", RemoteKind::Directory, -1, ListedTime{2020, 3, 1}},
      {"L 3 Mar 1 2020", RemoteKind::LinkToDirectory, -1, ListedTime{2020, 3, 1}},
      {"l 3 Mar 1 2020", RemoteKind::Link, -1, ListedTime{2020, 3, 1}},
      {"o 4, 64 Mar 1", RemoteKind::Other, -1, std::nullopt},  // a device: major, minor
      {"? 1 Mar 1 2020", RemoteKind::Other, -1, ListedTime{2020, 3, 1}},
  };
  for (const FieldCase& c : cases) {
    Recorded sink;
    ASSERT_EQ(Parse(Head() + EntryText(c.fields, "n") + "Z\n", &sink).end, ListingEnd::Complete) << c.fields;
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].kind, c.kind) << c.fields;
    EXPECT_EQ(sink.entries[0].size, c.size) << c.fields;
    EXPECT_EQ(sink.entries[0].modified, c.time) << c.fields;
  }
}

// The remote command as in.rshd runs it: the login shell's -c.
std::string RunCommand(const std::string& command) {
  std::string script = fs::temp_directory_path() / ("tarn-listing-" + std::to_string(getpid()));
  // The temporary stream closes at the end of this statement, so the script is complete before sh
  // opens it.
  std::ofstream(script) << command;
  FILE* pipe = popen(("sh " + script + " 2>&1").c_str(), "r");
  std::string output;
  char buffer[4096];
  for (std::size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  if (pipe) pclose(pipe);
  fs::remove(script);
  return output;
}

// What the user typed in Dir / File, as a listing starts from it: its first
// word as the remote's sh reads it, relative to the home. What sh would
// expand in a way we cannot follow ($, `, ~user) is not taken.
TEST(FirstShellWord, TakesTheFirstWordAsTheRemotesShReadsIt) {
  // Quotes and backslashes are undone as sh does it: 'it'\''s' is three joined parts, it's. Inside
  // double quotes a backslash counts only before certain characters, so \" loses it and \z keeps
  // it. A word after ~/ comes back relative to the home, and ~ alone as an empty word.
  struct Case {
    const char* typed;
    bool taken;
    const char* word;
  } cases[] = {
      {"", true, ""},
      {"  ", true, ""},
      {"~", true, ""},
      {"~/x", true, "x"},
      {"~ /srv", true, ""},
      {"~user", false, ""},
      {"~user/x", false, ""},
      {"\"a b\"", true, "a b"},
      {"'it'\\''s'", true, "it's"},
      {"$HOME", false, ""},
      {"\"$HOME\"", false, ""},
      {"'$HOME'", true, "$HOME"},
      {"`id`", false, ""},
      {"a\\ b", true, "a b"},
      {"\"x\\\"y\\z\"", true, "x\"y\\z"},
      {"  /srv/x /srv/y", true, "/srv/x"},
      {"'open", false, ""},
  };
  for (const Case& c : cases) {
    // A value no row expects, so the rows with an empty word show that it was really written.
    std::string word = "untouched";
    EXPECT_EQ(FirstShellWord(c.typed, &word), c.taken) << c.typed;
    // Refused rows are not given to the shell below, which would expand or run them.
    if (!c.taken) continue;
    EXPECT_EQ(word, c.word) << c.typed;
    std::string typed = c.typed;
    const bool fromHome = typed.find_first_not_of(' ') != std::string::npos && typed[typed.find_first_not_of(' ')] == '~';
    // The real sh is the judge: set -- splits the typed text and "$1" is its first word. HOME is
    // fixed so that ~ has a known value: "~/x" prints /home/ann/x, which is the home, a slash and
    // the word x.
    std::string shell = RunCommand("HOME=/home/ann; set -- " + typed + "; printf %s \"$1\"");
    EXPECT_EQ(shell, fromHome ? "/home/ann" + (word.empty() ? "" : "/" + word) : word) << c.typed;
  }
}

// Each test gets a fresh directory with real files, so the command, the shell's quoting and the
// parser are tested together.
class ListingCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs a buffer it may change.
    std::string pattern = fs::temp_directory_path() / "tarn-listed-XXXXXX";
    root = mkdtemp(pattern.data());
    // The listing reports the physical path, so a temporary directory reached through a link would
    // not compare equal.
    root = fs::canonical(root).string();
    // Each file holds its own name as content, which gives it a known size: 3 bytes for "a b".
    for (const std::string& name : names) std::ofstream(root + "/" + name) << name;
    fs::create_directory(root + "/sub dir");
    fs::create_symlink("sub dir", root + "/to sub");
    fs::create_symlink("nowhere", root + "/dangling");
    mkfifo((root + "/fifo").c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs the command for path and parses its output. The path is passed on as it is, so any
  // quoting is up to RshListingCommand.
  Recorded List(const std::string& path, ListingEnd expected = ListingEnd::Complete) {
    Recorded sink;
    std::string output = RunCommand(RshListingCommand(path));
    ListingResult result = Parse(output, &sink);
    EXPECT_EQ(result.end, expected) << result.message << "\n" << output;
    return sink;
  }
  // The pointer leads into sink.entries, so sink must outlive it. The result is null when no entry
  // has exactly these bytes.
  const RemoteEntry* Find(const Recorded& sink, const std::string& name) {
    for (const RemoteEntry& entry : sink.entries)
      if (entry.name == name) return &entry;
    return nullptr;
  }

  std::string root;
  // Each name is a trap for some step: $HOME, *, ; and the quotes for sh, a leading dash for
  // option parsing, a leading dot for ls, a line feed for reading by lines, and \xFF for code that
  // expects UTF-8.
  const std::vector<std::string> names = {"a b",   "it's",  "\"dq\"", "new\nline", "caf\xC3\xA9",
                                          "...",   "-dash", ".hidden", "*",       "\xFF",
                                          "x\\y", "$HOME", "a;b"};
};

TEST_F(ListingCommand, ListsEveryNameOfADirectoryExactlyWithItsKind) {
  Recorded sink = List(root);
  EXPECT_EQ(sink.directory, root);
  // The four more are the directory, the two links and the fifo. An exact count also shows that .
  // and .. are not listed.
  EXPECT_EQ(sink.entries.size(), names.size() + 4);
  for (const std::string& name : names) {
    const RemoteEntry* entry = Find(sink, name);
    ASSERT_NE(entry, nullptr) << ShownName(name);
    EXPECT_EQ(entry->kind, RemoteKind::File) << ShownName(name);
    EXPECT_EQ(entry->size, static_cast<std::int64_t>(name.size())) << ShownName(name);
    EXPECT_TRUE(entry->modified.has_value()) << ShownName(name);
  }
  EXPECT_EQ(Find(sink, "sub dir")->kind, RemoteKind::Directory);
  EXPECT_EQ(Find(sink, "to sub")->kind, RemoteKind::LinkToDirectory);
  EXPECT_EQ(Find(sink, "dangling")->kind, RemoteKind::Link);
  EXPECT_EQ(Find(sink, "fifo")->kind, RemoteKind::Other);
}

TEST_F(ListingCommand, AFileListsItsDirectoryAndOddPathsAreTakenLiterally) {
  EXPECT_EQ(List(root + "/a b").directory, root);
  EXPECT_EQ(List(root + "/sub dir").directory, root + "/sub dir");
  EXPECT_TRUE(List(root + "/sub dir").entries.empty());
  EXPECT_EQ(List(root + "/to sub").directory, root + "/sub dir");  // the physical path
  // Here $HOME is the name of a file in root. Had the shell expanded it, another path would have
  // been listed.
  EXPECT_EQ(List(root + "/$HOME").directory, root);
  EXPECT_EQ(List("/").directory, "/");
  Recorded missing;
  // Parsed directly, not through List, because the message is needed: it must name the part of the
  // path that is missing.
  ListingResult result = Parse(RunCommand(RshListingCommand(root + "/gone/x")), &missing);
  EXPECT_EQ(result.end, ListingEnd::Failed);
  EXPECT_NE(result.message.find("gone"), std::string::npos) << result.message;
}

TEST_F(ListingCommand, APathStartingWithADashIsNoOption) {
  fs::create_directory(root + "/-dir");
  std::string previous = fs::current_path();
  // The path has to stay relative for its dash to come first, so the shell, which inherits the
  // working directory, must start in root.
  fs::current_path(root);
  Recorded sink = List("-dir");
  // Put back before the check and before TearDown removes root, so the process does not stay in a
  // deleted directory.
  fs::current_path(previous);
  EXPECT_EQ(sink.directory, root + "/-dir");
}

}  // namespace
