// The Local filename prompt: the 8.3 name rules, and the dialog as the
// receiving side opens it.
#include <gtest/gtest.h>

#include <QtCore/Qt>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "ui/ui.h"
#include "support/app.h"
#include "ui_support.h"

namespace {

// The return value and the text left in the buffer are checked apart, because a refused name may
// come back cut to fit, merely trimmed or unchanged.
struct NameCase {
  const char* name;
  int valid;
  const char* rewritten;
};

TEST(NameRules, NormaliseDosNameGivesThe83FormAndSaysWhetherItWasAlreadyOne) {
  // "TooLongName.Text  " loses its end blanks, goes to lower case and is cut to eight and three
  // characters, "toolongn.tex", yet returns 0 because it had to be cut. Names refused for another
  // reason, such as the second dot in "archive.tar.gz", keep their characters, though "a=b.txt  "
  // still loses its blanks. A byte above 0x7F passes inside a name but not as its first character.
  const NameCase cases[] = {
      {"README", 1, "readme"},
      {"ReadMe.TXT", 1, "readme.txt"},
      {"notes.txt \t ", 1, "notes.txt"},
      {"abc.", 1, "abc"},
      {"abcdefgh.ijk", 1, "abcdefgh.ijk"},
      {"abcdefghi", 0, "abcdefgh"},
      {"verylongname.text", 0, "verylong.tex"},
      {"TooLongName.Text  ", 0, "toolongn.tex"},
      {"archive.tar.gz", 0, "archive.tar.gz"},
      {".profile", 0, ".profile"},
      {" lead.txt", 0, " lead.txt"},
      {"my file.txt", 1, "my file.txt"},
      {"a*b", 1, "a*b"},
      {"x\xE9.txt", 1, "x\xE9.txt"},
      {"\xC9t\xE9.txt", 0, "\xC9t\xE9.txt"},
      {"c:name.txt", 0, "c:name.txt"},
      {"a=b.txt  ", 0, "a=b.txt"},
      {"", 0, ""},
      {"   ", 0, "   "},
  };
  for (const NameCase& c : cases) {
    std::string name = c.name;
    // The function rewrites the name in place. The added NUL lies within the string's own size,
    // and the comparison below goes through c_str(), so whatever a cut leaves behind the first NUL
    // does not count.
    name.push_back('\0');
    EXPECT_EQ(NormaliseDosName(name.data()), c.valid) << '"' << c.name << '"';
    EXPECT_STREQ(name.c_str(), c.rewritten) << '"' << c.name << '"';
  }
  // A null pointer is answered like an invalid name.
  EXPECT_EQ(NormaliseDosName(nullptr), 0);
}

// A null result means that nothing but blanks was there, so a caller must test for it before using
// the pointer.
TEST(NameRules, TrimBlanksCutsTheEndAndPointsPastTheStart) {
  EXPECT_EQ(TrimBlanks(nullptr), nullptr);
  for (const char* blank : {"", " ", " \t\r\n\v\f"}) {
    std::string text = blank;
    EXPECT_EQ(TrimBlanks(text.data()), nullptr);
    // This compares the whole std::string, so a NUL written over the first blank would show as a
    // difference.
    EXPECT_EQ(text, blank) << "an all-blank text stays as it was";
  }
  // The end is cut by writing into the array, while the leading blanks stay in it. A caller
  // therefore has to go on with the returned pointer, here text + 2, and not with the one it
  // passed. The blank between a and b is kept.
  char text[] = "  a b \t";
  char* first = TrimBlanks(text);
  EXPECT_EQ(first, text + 2);
  EXPECT_STREQ(text, "  a b");
}

TEST(NameRules, ElevenCharactersAreDosSpecials) {
  // Each special stands between two plain letters, so the answer cannot come from a rule about the
  // first or last character.
  for (char special : std::string("\",./:;=[\\]|")) {
    char text[] = {'a', special, 'b', '\0'};
    EXPECT_EQ(HasNoDosSpecials(text), 0) << special;
  }
  // The wildcards * and ? and bytes above 0x7F are not among the eleven, which is why "a*b" passes
  // as a name in the table further up. An empty text holds no special and gives 1.
  EXPECT_EQ(HasNoDosSpecials("a b*?<>+-_~\x80\xFF"), 1);
  EXPECT_EQ(HasNoDosSpecials(""), 1);
}

class LocalNameDialog : public ::testing::Test {
 protected:
  // Beeps add up in one shared list, so it is emptied here, and again in each loop that counts
  // them row by row.
  void SetUp() override {
    win::testing::Reset();
    win::testing::Beeps().clear();
    RegisterResources();
    app.instance = win::CurrentInstance();
    ForgetShownDirectories();
  }
  void TearDown() override {
    // The handler installed by Ask holds this fixture's pointer and must be gone before the
    // fixture is destroyed.
    win::testing::SetDialogHandler(nullptr);
    win::testing::Reset();
  }

  // Asks as the receiving side does; user acts inside the prompt if it shows.
  LocalNameChoice Ask(const std::string& proposed, std::function<void(win::HWND)> user = {},
                      std::set<std::string> received = {}) {
    // The count starts afresh with each Ask, so shown_ speaks of the latest prompt and not of the
    // whole test.
    shown_ = 0;
    // The handler stays installed after Ask returns, until the next Ask or TearDown replaces it.
    // It keeps its own copy of user, but what user captured by reference must still exist when a
    // dialog opens.
    win::testing::SetDialogHandler([this, user](win::HWND dialog, int templateNumber) {
      ++shown_;
      EXPECT_EQ(templateNumber, LOCALFILE_TEMPLATE);
      if (user) user(dialog);
    });
    // A path counts as received on an exact match. The sets in the tests must therefore spell it
    // as the prompt asks for it: lower case with backslashes for DOS names, unchanged for kept
    // names.
    return ChooseLocalName(win::NULL_HWND, proposed, [received](const std::string& path) {
      return received.count(path) != 0;
    });
  }

  int shown_ = 0;
};

TEST_F(LocalNameDialog, AValidNameIsAcceptedWithoutShowingThePrompt) {
  // At more than 3000 characters, this directory would expose a fixed path buffer anywhere between
  // the proposal and the choice.
  const std::string longDir = "c:\\" + std::string(3000, 'D') + "\\sub";
  struct Case {
    std::string proposed;
    std::string accepted;
  } cases[] = {
      {"C:/Temp/ReadMe.TXT", "c:\\temp\\readme.txt"},
      {"notes.txt   ", "notes.txt"},
      {"dir\\abc.", "dir\\abc"},
      // Linux paths may be long; an ordinary one is never cut.
      {longDir + "\\File.Txt", "c:\\" + std::string(3000, 'd') + "\\sub\\file.txt"},
  };
  // The proposed path is rewritten as a whole, directories included: "C:/Temp/ReadMe.TXT" becomes
  // "c:\temp\readme.txt". Trailing blanks and a trailing dot do not make a name invalid, so they
  // open no prompt.
  for (Case& c : cases) {
    LocalNameChoice choice = Ask(c.proposed);
    EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED) << c.proposed;
    EXPECT_EQ(shown_, 0) << c.proposed;
    EXPECT_EQ(choice.path, c.accepted);
  }
  EXPECT_TRUE(win::testing::Beeps().empty());
}

TEST_F(LocalNameDialog, AnOverLongNameIsShortenedByTheFirstOkAndAcceptedByTheSecond) {
  std::string shownText;
  LocalNameChoice choice = Ask("Inbox/VeryLongName.Text", [&](win::HWND dialog) {
    // The text has to be read before the first click, since that OK writes the shortened name into
    // the same field.
    shownText = uitest::ItemText(dialog, 202);
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED);
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(shownText, "inbox\\verylongname.text");
  EXPECT_EQ(choice.path, "inbox\\verylong.tex");
  // One beep for two OKs: the first refused "verylongname.text" and put "verylong.tex" in its
  // place, the second took it silently.
  EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
}

TEST_F(LocalNameDialog, OkJudgesWhatTheUserTyped) {
  // Of a typed path, the name alone is judged and put in lower case; "Some Dir" keeps its
  // capitals, unlike the directories of a proposed path. The colon in "c:name.txt" belongs to the
  // name and is refused, while in "c:\name.txt" it lies before the last separator. An empty field
  // is refused without a beep.
  struct Case {
    const char* typed;
    win::LRESULT result;  // 2: still open after OK, so Escape ended it
    const char* accepted;
    std::size_t beeps;
  } cases[] = {
      {"c:name.txt", 2, nullptr, 1},
      {"c:\\name.txt", 1, "c:\\name.txt", 0},
      {"Some Dir\\My File.Txt", 1, "Some Dir\\my file.txt", 0},
      {"x\\archive.tar.gz", 2, nullptr, 1},
      // A Linux user types "/" paths: the name is what follows the last one.
      {"/home/Ann/My.Txt", 1, "/home/Ann/my.txt", 0},
      {"Inbox/Report.Text", 2, nullptr, 1},
      {"", 2, nullptr, 0},
  };
  for (const Case& c : cases) {
    win::testing::Beeps().clear();
    // The proposed name has two dots and so is not valid as it stands, which makes the prompt open
    // for every row.
    LocalNameChoice choice = Ask("x\\archive.tar.gz", [&](win::HWND dialog) {
      uitest::Fill(dialog, 202, c.typed);
      win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
      // If OK was refused, this ends the dialog with 2; if OK was accepted, the result is already
      // settled. One script thus serves both kinds of row.
      win::testing::PressKey(dialog, Qt::Key_Escape);
    });
    EXPECT_EQ(choice.result, c.result) << c.typed;
    if (c.accepted) {
      EXPECT_EQ(choice.path, c.accepted) << c.typed;
    }
    EXPECT_EQ(win::testing::Beeps().size(), c.beeps) << c.typed;
  }
}

TEST_F(LocalNameDialog, EscapeCancelsAbortAbortsAndNoPathAbortsAtOnce) {
  const std::string proposed = "dir\\archive.tar.gz";
  EXPECT_EQ(Ask(proposed, [](win::HWND dialog) { win::testing::PressKey(dialog, Qt::Key_Escape); })
                .result,
            win::IDCANCEL);
  EXPECT_EQ(Ask(proposed, [](win::HWND dialog) { win::testing::Click(win::GetDlgItem(dialog, 203)); })
                .result,
            203);
  // The handler of the Ask above is still installed and would raise this count. Zero shows that
  // the 203 below came from the dialog itself, which was given no path, and not from the click in
  // that handler.
  shown_ = 0;
  EXPECT_EQ(win::DialogBoxParam(app.instance, LOCALFILE_TEMPLATE, win::NULL_HWND, LOCALFILEDLG, 0), 203);
  EXPECT_EQ(shown_, 0);
}

// The path as the prompt first shows it: backslashes, lower case.
std::string ShownPath(std::string path) {
  // The change is limited to A to Z, so bytes above 0x7F pass unchanged whatever the locale.
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

// Without a display nobody can answer: the prompt takes what it would
// propose, a valid 8.3 form that this copy has not received yet.
TEST_F(LocalNameDialog, WithoutADisplayItTakesWhatItWouldPropose) {
  // Specials are dropped before the cut: "archive.tar.gz" joins to "archivetar", is cut to
  // "archivet" and keeps ".gz". When nothing remains, as with "...", the name is "file". For a
  // name already received, a number replaces the end of the base within eight characters:
  // "abcdefgh" gives "abcdef~1", and "report-2" with ~1 taken gives "report~2".
  struct Case {
    const char* proposed;
    std::set<std::string> received;
    const char* accepted;
  } cases[] = {
      {"In/README", {}, "in\\readme"},
      {"In/VeryLongName.Text", {}, "in\\verylong.tex"},
      {"In/abcdefghi", {}, "in\\abcdefgh"},
      {"In/archive.tar.gz", {}, "in\\archivet.gz"},
      {"In/.profile", {}, "in\\profile"},
      {"In/c:name.txt", {}, "in\\cname.txt"},
      {"In/$HOME.txt", {}, "in\\home.txt"},
      {"In/say \"hi\".txt", {}, "in\\say hi.txt"},
      {"In/...", {}, "in\\file"},
      {"in\\readme.txt", {"in\\readme.txt"}, "in\\readme~1.txt"},
      {"in\\README.TXT", {"in\\readme.txt", "in\\readme~1.txt"}, "in\\readme~2.txt"},
      {"in/report-2026-01-03.csv", {"in\\report-2.csv", "in\\report~1.csv"}, "in\\report~2.csv"},
      {"in/abcdefgh", {"in\\abcdefgh"}, "in\\abcdef~1"},
  };
  testapp::EnsureMainWindow();
  win::testing::SetSomeoneToAsk(false);
  for (const Case& c : cases) {
    // The log is emptied for each row, so a line found below was written for that row.
    testapp::ClearLog();
    LocalNameChoice choice = Ask(c.proposed, {}, c.received);
    EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED) << c.proposed;
    EXPECT_EQ(shown_, 0) << c.proposed;
    EXPECT_EQ(choice.path, c.accepted) << c.proposed;
    bool said = testapp::LogText().find(std::string("received as ") + c.accepted) != std::string::npos;
    // The log mentions the name exactly when it differs from the plain shown form. "In/README"
    // becomes "in\readme" without a word, while "In/archive.tar.gz" is reported as
    // "in\archivet.gz".
    EXPECT_EQ(said, std::string(c.accepted) != ShownPath(c.proposed)) << testapp::LogText();
  }
  // The checks in the loop do not stop the test when they fail, so this is reached and later
  // dialogs find someone to ask again.
  win::testing::SetSomeoneToAsk(true);
  EXPECT_TRUE(win::testing::Beeps().empty());
}

// What the dialog shows first is what one OK accepts, except an over-long
// name that is free once shortened: the first OK shortens it, as before.
TEST_F(LocalNameDialog, EveryProposalIsOneTheOkAccepts) {
  // The two report rows differ in what was received. If "x\report-2.csv" is free, the long name is
  // shown and the first OK cuts it to that. If it is taken, the cut form is no use and
  // "x\report~1.csv" is proposed at once.
  struct Case {
    const char* proposed;
    std::set<std::string> received;
    const char* shown;
    const char* accepted;
    std::size_t oks;
  } cases[] = {
      {"x/$HOME.txt", {}, "x\\home.txt", "x\\home.txt", 1},
      {"x/say \"hi\".txt", {}, "x\\say hi.txt", "x\\say hi.txt", 1},
      {"x/archive.tar.gz", {}, "x\\archivet.gz", "x\\archivet.gz", 1},
      {"x/ReadMe.txt", {"x\\readme.txt"}, "x\\readme~1.txt", "x\\readme~1.txt", 1},
      {"x/report-2026-01-02.csv", {"x\\report-2.csv"}, "x\\report~1.csv", "x\\report~1.csv", 1},
      {"x/report-2026-01-02.csv", {}, "x\\report-2026-01-02.csv", "x\\report-2.csv", 2},
  };
  for (const Case& c : cases) {
    win::testing::Beeps().clear();
    std::string shown;
    LocalNameChoice choice = Ask(c.proposed, [&](win::HWND dialog) {
      shown = uitest::ItemText(dialog, 202);
      for (std::size_t i = 0; i < c.oks; ++i) win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
      // With too few OKs the prompt would still be open here, and Escape would turn that into a
      // wrong result instead of a wait.
      win::testing::PressKey(dialog, Qt::Key_Escape);
    }, c.received);
    EXPECT_EQ(shown, c.shown) << c.proposed;
    EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED) << c.proposed;
    EXPECT_EQ(choice.path, c.accepted) << c.proposed;
    // Every OK but the last is a refusal, and each refusal beeps once.
    EXPECT_EQ(win::testing::Beeps().size(), c.oks - 1) << c.proposed;
  }
}

// A typed name that this copy has received already is refused: OK puts a
// free form in its place, which the next OK takes.
TEST_F(LocalNameDialog, OkNeverTakesANameThisCopyReceived) {
  // "Report-2026-01-09.csv" is cut to "report-2.csv", which is received too, so the same refusal
  // goes on to "report~1.csv". Shortening and numbering cost one beep together, and the second OK
  // takes the result.
  struct Case {
    const char* typed;
    std::size_t oks;
    win::LRESULT result;  // 2: still open after the OKs, so Escape ended it
    const char* accepted;
  } cases[] = {
      {"x\\report.csv", 1, win::IDCANCEL, nullptr},
      {"x\\report.csv", 2, LOCALNAME_ACCEPTED, "x\\report~1.csv"},
      {"x\\Report-2026-01-09.csv", 2, LOCALNAME_ACCEPTED, "x\\report~1.csv"},
      {"x\\other.csv", 1, LOCALNAME_ACCEPTED, "x\\other.csv"},
  };
  for (const Case& c : cases) {
    win::testing::Beeps().clear();
    LocalNameChoice choice = Ask("x/Report-2026-01-09.csv", [&](win::HWND dialog) {
      uitest::Fill(dialog, 202, c.typed);
      for (std::size_t i = 0; i < c.oks; ++i) win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
      win::testing::PressKey(dialog, Qt::Key_Escape);
    }, {"x\\report.csv", "x\\report-2.csv"});
    EXPECT_EQ(choice.result, c.result) << c.typed;
    if (c.accepted) {
      EXPECT_EQ(choice.path, c.accepted) << c.typed;
    }
    // Two OKs mean one refusal and one acceptance, so one beep. A single OK beeps if it was
    // refused and is silent if it was accepted.
    EXPECT_EQ(win::testing::Beeps().size(), c.oks == 2 ? 1u : (c.accepted ? 0u : 1u)) << c.typed;
  }
}

// Names kept as they are: taken byte for byte, case and all; the dialog
// opens only for a name too long to make here or one this copy has
// received, proposing a form that fits and is free, which one OK accepts.
// Without a display that proposal is taken.
TEST_F(LocalNameDialog, KeptNamesAreAskedForOnlyWhenTheyCannotBeMade) {
  // This name has 307 bytes. To fit 255, the last extension ".gz" is kept and the rest is cut to
  // 252, so ".tar" is lost with the tail.
  const std::string longName = std::string(300, 'L') + ".tar.gz";
  const std::string cutName = std::string(255 - 3, 'L') + ".gz";
  const std::string utf8Long = std::string(254, 'u') + "\xC3\xBC";  // 256 bytes: the cut keeps the sequence out whole
  // A name of exactly 255 bytes still passes unasked, and so do bytes that are not valid UTF-8.
  // The number goes before an extension, "report~2.csv", but after ".profile", whose leading dot
  // does not start one.
  struct Case {
    std::string proposed;
    std::set<std::string> received;
    bool asked;
    std::string accepted;
  } cases[] = {
      {"/in/Makefile", {}, false, "/in/Makefile"},
      {"/in/backup-2026-01-01.tar.gz", {}, false, "/in/backup-2026-01-01.tar.gz"},
      {"/in/\xE6\x97\xA5\xE6\x9C\xAC.txt", {}, false, "/in/\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"/in/bytes-\xFF\xFE.bin", {}, false, "/in/bytes-\xFF\xFE.bin"},
      {"/in/" + std::string(255, 'n'), {}, false, "/in/" + std::string(255, 'n')},
      {"/in/" + longName, {}, true, "/in/" + cutName},
      {"/in/" + utf8Long, {}, true, "/in/" + std::string(254, 'u')},
      {"/in/Makefile", {"/in/Makefile"}, true, "/in/Makefile~1"},
      {"/in/report.csv", {"/in/report.csv", "/in/report~1.csv"}, true, "/in/report~2.csv"},
      {"/in/.profile", {"/in/.profile"}, true, "/in/.profile~1"},
  };
  // This switch is global and is set back at the end, because the other tests in this fixture rely
  // on the DOS rules.
  transfer.nativeNames = true;
  // Both passes expect the same path from each row; the difference lies in whether the prompt was
  // shown.
  for (bool someone : {true, false}) {
    win::testing::SetSomeoneToAsk(someone);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.proposed.substr(0, 40) + (someone ? " asked" : " no display"));
      std::string shown;
      LocalNameChoice choice = Ask(c.proposed, [&](win::HWND dialog) {
        shown = uitest::ItemText(dialog, 202);
        win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
        win::testing::PressKey(dialog, Qt::Key_Escape);
      }, c.received);
      EXPECT_EQ(shown_, someone && c.asked ? 1 : 0);
      if (someone && c.asked) {
        // The text is compared when a prompt was due; without one, nothing fills shown and it
        // stays empty.
        EXPECT_EQ(shown, c.accepted);
      }
      EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED);
      EXPECT_EQ(choice.path, c.accepted);
    }
  }
  win::testing::SetSomeoneToAsk(true);
  transfer.nativeNames = false;
  EXPECT_TRUE(win::testing::Beeps().empty());
}

TEST_F(LocalNameDialog, ALongTypedPathIsTakenWhole) {
  // The name is already in lower case and valid, so the accepted path must equal the typed one in
  // every byte, over 4000 of them.
  const std::string typed = "c:\\" + std::string(4000, 'd') + "\\name.txt";
  LocalNameChoice choice = Ask("x\\archive.tar.gz", [&](win::HWND dialog) {
    win::SetDlgItemText(dialog, 202, typed.c_str());
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED);
  EXPECT_EQ(choice.path, typed);
}

}  // namespace
