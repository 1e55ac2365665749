// File drops on any control of the main window, and the names the file list
// hands on when they hold brackets of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"
#include "ui_support.h"

namespace {

// Global because the recorder below is a plain function with no fixture to write to; SetUp empties
// it so no run carries over from an earlier test.
std::vector<std::vector<std::string>> runs;  // the argument list of each run

// Copies each word into a std::string, so runs holds no pointer into args once the call has
// returned.
int RecordingRunRcp(TransferFlags, ArgList args) {
  runs.emplace_back(args.items, args.items + args.count);
  return 0;
}

class DropsAndNames : public ::testing::Test {
 protected:
  void SetUp() override {
    win::testing::Reset();
    ui = UiState{};
    settings = Settings{};
    runs.clear();
    // The hook is a global that outlives the fixture, which is why TearDown points it back at
    // RunRcp.
    runRcpForTests = RecordingRunRcp;
    // The list puts directories in brackets, so a]b appears as "[a]b]", while the file [x] appears
    // as "[x]", just as a directory named x would.
    std::filesystem::create_directory(tree.root() / "a]b");
    std::ofstream(tree.root() / "a]b" / "in.txt") << "in";
    std::ofstream(tree.root() / "[draft].txt") << "draft";
    std::ofstream(tree.root() / "[x]") << "a file named [x]";
    RegisterResources();
    // Skipped when the class is already registered, as the tests of one process may share it.
    if (!win::IsClassRegistered("Tarn_de_kvl")) ASSERT_TRUE(RegisterMainClass(win::CurrentInstance()));
    ui.appInstance = win::CurrentInstance();
    window = OpenMainWindow(ui.appInstance, win::SW_SHOWNORMAL);
    ASSERT_NE(window, win::NULL_HWND);
    ui.currentDrive = 'c';
    RefreshFileList('c');
    files = win::GetDlgItem(window, IDC_FILES);
    // Host and directory together form the last word of each run, "far.example:in".
    uitest::Fill(window, IDC_RHOST, "far.example");
    uitest::Fill(window, IDC_RDIR, "in");
    uitest::Fill(window, IDC_LUSER, "ann");
    uitest::Pump();
  }
  void TearDown() override {
    runRcpForTests = RunRcp;
    win::testing::Reset();
  }

  // Uses EXPECT because gtest's ASSERT macros need a void function; a missing entry is reported
  // here and its negative index is still returned.
  int Index(const std::string& entry) {
    int index = uitest::IndexOf(uitest::ListItems(files), entry);
    EXPECT_GE(index, 0) << entry << " is not listed";
    return index;
  }

  uitest::LocalTree tree;
  win::HWND window{};
  win::HWND files{};
};

TEST_F(DropsAndNames, AFileDropOnAnyControlIsADropOnTheWindow) {
  struct Case {
    int id;
    const char* what;
  } cases[] = {
      {IDC_LOG, "the log"}, {IDC_RHOST, "an edit"}, {IDC_PATTERN, "the pattern"},
      {IDC_FILES, "the list"}, {IDC_RECURSE, "a check box"},
  };
  std::string hostBefore = uitest::ItemText(window, IDC_RHOST);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    runs.clear();
    // The log may gain lines during the run, so only the text it held before is compared, as a
    // prefix of the new text.
    std::string logBefore = uitest::WindowText(ui.logControl);
    win::testing::DropFiles(win::GetDlgItem(window, row.id), {(tree.root() / "a.txt").string()});
    uitest::Pump();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{tree.DosLower("a.txt"), "far.example:in"}));
    EXPECT_EQ(uitest::ItemText(window, IDC_RHOST), hostBefore);
    EXPECT_EQ(uitest::ItemText(window, IDC_PATTERN), "*.*");
    std::string log = uitest::WindowText(ui.logControl);
    // A control that took the drop itself as text would show the file's URL.
    EXPECT_EQ(log.find("file:"), std::string::npos) << log;
    EXPECT_EQ(log.substr(0, logBefore.size()), logBefore);
  }
}

TEST_F(DropsAndNames, TypingIntoTheLogStays) {
  win::testing::TypeText(ui.logControl, "a note");
  uitest::Pump();
  EXPECT_NE(uitest::WindowText(ui.logControl).find("a note"), std::string::npos);
  EXPECT_TRUE(runs.empty());
}

TEST_F(DropsAndNames, NamesWithBracketsAreSentAsTheyAre) {
  win::testing::SelectItems(files, {Index("[draft].txt"), Index("[a]b]"), Index("[x]")});
  uitest::Pump();
  win::testing::Click(win::GetDlgItem(window, IDC_SEND));
  uitest::Pump();
  ASSERT_EQ(runs.size(), 1u);
  // In list order, as the list sorts them.
  std::vector<std::string> sent(runs[0].begin(), runs[0].end() - 1);
  // Sorting makes the check independent of the list's order: '[' comes before 'a', so
  // "[draft].txt" and "[x]" precede "a]b", which has lost only its outer pair.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"[draft].txt", "[x]", "a]b"}));
  EXPECT_EQ(runs[0].back(), "far.example:in");
}

// The two files come first because entering a]b replaces the entries they are looked up in.
TEST_F(DropsAndNames, ADirectoryWithABracketIsEnteredAndABracketedFileIsNot) {
  win::testing::DoubleClickItem(files, Index("[draft].txt"));
  uitest::Pump();
  EXPECT_EQ(std::filesystem::current_path(), tree.root());
  win::testing::DoubleClickItem(files, Index("[x]"));
  uitest::Pump();
  EXPECT_EQ(std::filesystem::current_path(), tree.root());
  win::testing::DoubleClickItem(files, Index("[a]b]"));
  uitest::Pump();
  EXPECT_EQ(std::filesystem::current_path(), tree.root() / "a]b");
  // The working directory alone could change without a new listing; in.txt exists only inside a]b.
  EXPECT_GE(uitest::IndexOf(uitest::ListItems(files), "in.txt"), 0);
}

}  // namespace
