// The Local filename prompt: the 8.3 name rules, and the dialog as the
// receiving side opens it.
#include <gtest/gtest.h>

#include <QtCore/Qt>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "ui/ui.h"
#include "ui_support.h"

namespace {

// One row gives the text handed in, the return value, and what the buffer must hold afterwards.
// The last two are independent: a refused name may still be rewritten, as "abcdefghi" is cut to
// "abcdefgh" with 0 returned, or stay as it was, like "archive.tar.gz".
struct NameCase {
  const char* name;
  int valid;
  const char* rewritten;
};

TEST(NameRules, NormaliseDosNameGivesThe83FormAndSaysWhetherItWasAlreadyOne) {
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
    // The function edits its argument in place, so it gets a copy. The extra terminator gives even
    // the empty name one character of its own that may be written.
    name.push_back('\0');
    EXPECT_EQ(NormaliseDosName(name.data()), c.valid) << '"' << c.name << '"';
    EXPECT_STREQ(name.c_str(), c.rewritten) << '"' << c.name << '"';
  }
  EXPECT_EQ(NormaliseDosName(nullptr), 0);
}

// Only the tail is cut in the buffer. Leading blanks stay there and are skipped by the returned
// pointer, so a caller must go on with that pointer and expect null for blank text.
TEST(NameRules, TrimBlanksCutsTheEndAndPointsPastTheStart) {
  EXPECT_EQ(TrimBlanks(nullptr), nullptr);
  for (const char* blank : {"", " ", " \t\r\n\v\f"}) {
    std::string text = blank;
    EXPECT_EQ(TrimBlanks(text.data()), nullptr);
    EXPECT_EQ(text, blank) << "an all-blank text stays as it was";
  }
  // Two leading blanks put the result at text + 2, the blank inside "a b" survives, and the
  // trailing blank and tab are gone.
  char text[] = "  a b \t";
  char* first = TrimBlanks(text);
  EXPECT_EQ(first, text + 2);
  EXPECT_STREQ(text, "  a b");
}

TEST(NameRules, ElevenCharactersAreDosSpecials) {
  // The dot is among the eleven, so a whole name such as "a.b" fails this check although
  // NormaliseDosName accepts "readme.txt".
  for (char special : std::string("\",./:;=[\\]|")) {
    char text[] = {'a', special, 'b', '\0'};
    EXPECT_EQ(HasNoDosSpecials(text), 0) << special;
  }
  // Wildcards, angle brackets and bytes above 0x7F pass, and so does an empty string. A result of
  // 1 therefore doesn't mean that there is a usable name.
  EXPECT_EQ(HasNoDosSpecials("a b*?<>+-_~\x80\xFF"), 1);
  EXPECT_EQ(HasNoDosSpecials(""), 1);
}

class LocalNameDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    win::testing::Reset();
    win::testing::Beeps().clear();
    RegisterResources();
    app.instance = win::CurrentInstance();
    ForgetShownDirectories();
  }
  void TearDown() override {
    // The handler set by Ask captures this fixture, so it has to go before the fixture is
    // destroyed.
    win::testing::SetDialogHandler(nullptr);
    win::testing::Reset();
  }

  // Asks as the receiving side does; user acts inside the prompt if it shows.
  LocalNameChoice Ask(const std::string& proposed, std::function<void(win::HWND)> user = {},
                      bool mustBeConfirmed = false) {
    // Counting restarts with each call, so a loop can check every case by itself.
    shown_ = 0;
    // The user callback is captured by value, because the handler stays installed after Ask has
    // returned.
    win::testing::SetDialogHandler([this, user](win::HWND dialog, int templateNumber) {
      ++shown_;
      EXPECT_EQ(templateNumber, LOCALFILE_TEMPLATE);
      if (user) user(dialog);
    });
    return ChooseLocalName(win::NULL_HWND, proposed, mustBeConfirmed);
  }

  int shown_ = 0;
};

// A proposed path has its directory lower-cased and its "/" turned into "\" along with the name,
// unlike a path the user types.
TEST_F(LocalNameDialog, AValidNameIsAcceptedWithoutShowingThePrompt) {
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
  for (Case& c : cases) {
    LocalNameChoice choice = Ask(c.proposed);
    EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED) << c.proposed;
    EXPECT_EQ(shown_, 0) << c.proposed;
    EXPECT_EQ(choice.path, c.accepted);
  }
  EXPECT_TRUE(win::testing::Beeps().empty());
}

TEST_F(LocalNameDialog, AnOverLongNameIsShortenedByTheFirstOkAndAcceptedByTheSecond) {
  // Read before the first OK, so it holds the long name as proposed: lower-cased, but not yet cut.
  std::string shownText;
  LocalNameChoice choice = Ask("Inbox/VeryLongName.Text", [&](win::HWND dialog) {
    shownText = uitest::ItemText(dialog, 202);
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED);
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(shownText, "inbox\\verylongname.text");
  EXPECT_EQ(choice.path, "inbox\\verylong.tex");
  // Just one beep, from the first OK, which cuts the name to 8.3 and leaves the prompt open. The
  // second OK finds a valid name and is silent.
  EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
}

// The proposal has two dots, so the prompt is sure to open before the typed text replaces it. Only
// the file name is lower-cased here; the typed directory keeps its case and its slashes.
// "Report.Text" needs cutting, so a single OK leaves the prompt open, and empty text is refused
// without a beep.
TEST_F(LocalNameDialog, OkJudgesWhatTheUserTyped) {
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
    LocalNameChoice choice = Ask("x\\archive.tar.gz", [&](win::HWND dialog) {
      uitest::Fill(dialog, 202, c.typed);
      win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
      // If OK has accepted the name, the result is already 1 and this key must not change it.
      // Otherwise it ends a prompt that would still be waiting.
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
  // The last Ask left the count at 1 and its handler installed, so a prompt opened by the next
  // call would be counted.
  shown_ = 0;
  EXPECT_EQ(win::DialogBoxParam(app.instance, LOCALFILE_TEMPLATE, win::NULL_HWND, LOCALFILEDLG, 0), 203);
  EXPECT_EQ(shown_, 0);
}

// Without a display nobody can answer: the prompt takes what its second OK
// would, and leaves out what no OK would take or what must be confirmed.
TEST_F(LocalNameDialog, WithoutADisplayItAnswersAsTheSecondOkWould) {
  struct Case {
    const char* proposed;
    bool mustBeConfirmed;
    win::LRESULT result;
    const char* accepted;
  } cases[] = {
      {"In/README", false, 1, "in\\readme"},
      {"In/VeryLongName.Text", false, 1, "in\\verylong.tex"},
      {"In/abcdefghi", false, 1, "in\\abcdefgh"},
      {"In/archive.tar.gz", false, LOCALNAME_NOT_RECEIVED, nullptr},
      {"In/.profile", false, LOCALNAME_NOT_RECEIVED, nullptr},
      {"In/c:name.txt", false, LOCALNAME_NOT_RECEIVED, nullptr},
      {"in\\readme.txt", true, LOCALNAME_NOT_RECEIVED, nullptr},
  };
  // With nobody to ask, an over-long name is cut at once: "VeryLongName.Text" becomes
  // "verylong.tex". The last row has a valid name and is left out only because it must be
  // confirmed.
  win::testing::SetSomeoneToAsk(false);
  for (const Case& c : cases) {
    LocalNameChoice choice = Ask(c.proposed, {}, c.mustBeConfirmed);
    EXPECT_EQ(choice.result, c.result) << c.proposed;
    EXPECT_EQ(shown_, 0) << c.proposed;
    if (c.accepted) {
      EXPECT_EQ(choice.path, c.accepted) << c.proposed;
    }
  }
  win::testing::SetSomeoneToAsk(true);
  // Even the names that are cut or left out make no sound here, whereas the open prompt beeps for
  // them.
  EXPECT_TRUE(win::testing::Beeps().empty());
}

TEST_F(LocalNameDialog, ALongTypedPathIsTakenWhole) {
  // The path has 3 + 4000 + 9 = 4012 characters. Its name is already valid and in lower case, so
  // the accepted path must equal the typed one exactly.
  const std::string typed = "c:\\" + std::string(4000, 'd') + "\\name.txt";
  LocalNameChoice choice = Ask("x\\archive.tar.gz", [&](win::HWND dialog) {
    win::SetDlgItemText(dialog, 202, typed.c_str());
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  EXPECT_EQ(choice.result, LOCALNAME_ACCEPTED);
  EXPECT_EQ(choice.path, typed);
}

}  // namespace
