// The file list when the directory it shows is removed by another program:
// it falls back to the nearest directory left, and a Receive goes there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"
#include "ui_support.h"

namespace {

namespace fs = std::filesystem;

// The target of each run and the directory it was started in.
struct Fetch {
  // The last word of the argument list.
  std::string target;
  // Read while the run is being started, so a later change of directory does not alter it.
  fs::path workingDir;
};
std::vector<Fetch> fetches;

int RecordingRunRcp(TransferFlags, ArgList args) {
  fetches.push_back({args.items[args.count - 1], fs::current_path()});
  return 0;
}

// The DOS form of a Linux path as the file list names it.
std::string DosForm(const fs::path& path) {
  // Only the separators change and the case is kept: /tmp/Upper becomes c:\tmp\Upper.
  std::string dos = "c:" + path.string();
  for (char& c : dos)
    if (c == '/') c = '\\';
  return dos;
}

// Each test gets a fresh tree and window with the remote fields filled in, so a click on Receive
// can start a fetch, which is recorded instead of run.
class VanishedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::FreshProgram(RecordingRunRcp);
    fetches.clear();
    window = uitest::OpenTestMainWindow();
    ASSERT_NE(window, win::NULL_HWND);
    uitest::Fill(window, IDC_RHOST, "far.example");
    uitest::Fill(window, IDC_RDIR, "out");
    uitest::Fill(window, IDC_LUSER, "ann");
    uitest::Pump();
  }
  void TearDown() override { uitest::EndProgram(); }

  // Lists dir as the user would reach it: current, then a refresh.
  void Show(const fs::path& dir) {
    // The working directory has to change first, as the refresh lists whatever directory the
    // process is in.
    fs::current_path(dir);
    ui.currentDrive = 'c';
    RefreshFileList('c');
    ASSERT_EQ(ui.currentPath, DosForm(dir));
    // Drops the beeps made so far, so that a test counts only those that follow the removal.
    win::testing::Beeps().clear();
  }

  std::vector<std::string> Listed() { return uitest::ListItems(win::GetDlgItem(window, IDC_FILES)); }

  void ClickReceive() {
    win::testing::Click(win::GetDlgItem(window, IDC_RECEIVE));
    uitest::Pump();
  }

  uitest::LocalTree tree;
  win::HWND window{};
};

TEST_F(VanishedDirectory, ARefreshFallsBackToTheNearestDirectoryLeftAndAReceiveGoesThere) {
  struct Case {
    const char* name;
    std::string shown;                      // below the tree
    std::function<void(const fs::path&)> change;  // what the other program does
    std::string expected;                   // below the tree
    std::string listedFile;                 // a file of the directory now shown
  } cases[] = {
      {"removed", "docs/deep", [](const fs::path& p) { fs::remove_all(p); }, "docs", "inner.txt"},
      {"removed with its parent", "docs/deep/deeper",
       [](const fs::path& p) { fs::remove_all(p.parent_path()); }, "docs", "inner.txt"},
      {"made anew under its name", "docs/deep",
       [](const fs::path& p) {
         // The path exists again, but the process still sits in the removed directory of that
         // name, so the list has to enter the new one to find fresh.txt.
         fs::remove_all(p);
         fs::create_directory(p);
         std::ofstream(p / "fresh.txt") << "new";
       },
       "docs/deep", "fresh.txt"},
      {"replaced by a file", "docs/deep",
       [](const fs::path& p) {
         // The name still exists but can no longer be entered; it now shows up as a file in docs.
         fs::remove_all(p);
         std::ofstream(p) << "a file now";
       },
       "docs", "deep"},
      {"the whole tree but the root", "Upper/a/b",
       [this](const fs::path&) { fs::remove_all(tree.root() / "Upper"); }, "", "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path shown = tree.root() / c.shown;
    // Rows share one tree, so this restores what an earlier row removed. The row that leaves a
    // file at docs/deep has to follow those that need a directory there.
    fs::create_directories(shown);
    Show(shown);
    fetches.clear();
    c.change(shown);

    uitest::Fill(window, IDC_PATTERN, "*.*");  // any refresh
    uitest::Pump();

    // Appending an empty path would add a trailing slash, and DosForm would then end in a
    // backslash that the shown path lacks.
    fs::path expected = c.expected.empty() ? tree.root() : tree.root() / c.expected;
    // Comparing with a list of one fails both on silence and on a repeated beep.
    EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
    EXPECT_EQ(ui.currentPath, DosForm(expected));
    EXPECT_EQ(fs::current_path(), expected);
    EXPECT_GE(uitest::IndexOf(Listed(), c.listedFile), 0);
    EXPECT_EQ(uitest::ItemText(window, IDC_CURDIR), DosForm(expected));

    ClickReceive();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].target, DosForm(expected));
    EXPECT_EQ(fetches[0].workingDir, expected);
    // Still the one beep of the refresh: the fallback is already on show, so Receive has nothing
    // new to announce.
    EXPECT_EQ(win::testing::Beeps().size(), 1u);
  }
}

// Nothing refreshes the list between the removal and the click, so Receive has to notice the loss
// itself. The first click only moves the list to docs, and the second fetches there.
TEST_F(VanishedDirectory, AReceiveIntoARemovedDirectoryShowsTheFallbackFirstAndFetchesNothing) {
  fs::path shown = tree.root() / "docs" / "gone";
  fs::create_directories(shown);
  Show(shown);
  fs::remove_all(shown);

  ClickReceive();
  EXPECT_TRUE(fetches.empty()) << "the user has not seen where it would go";
  EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
  EXPECT_EQ(ui.currentPath, DosForm(tree.root() / "docs"));
  // No run may be left half started: no arguments are held and the window still takes input.
  EXPECT_EQ(ui.runningArgs.count, 0);
  EXPECT_TRUE(win::IsWindowEnabled(window));
  EXPECT_FALSE(fs::exists(shown)) << "nothing is made under the removed name";

  ClickReceive();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].target, DosForm(tree.root() / "docs"));
}

TEST_F(VanishedDirectory, StartedInARemovedDirectoryTheListShowsTheRoot) {
  fs::path gone = tree.root() / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  // Linux lets a process remove its own working directory; asking for the current path fails from
  // then on.
  fs::remove(gone);
  win::testing::Beeps().clear();
  ui.currentDrive = 'c';  // as start-up sets it, nothing listed yet
  RefreshFileList(ui.currentDrive);
  EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
  // The tree still exists, yet the root is expected here, unlike after Show, where the nearest
  // parent left is used.
  EXPECT_EQ(ui.currentPath, "c:\\");
  EXPECT_EQ(fs::current_path(), fs::path("/"));
  EXPECT_GE(uitest::IndexOf(Listed(), "[tmp]"), 0) << "the root is listed";
}

}  // namespace
