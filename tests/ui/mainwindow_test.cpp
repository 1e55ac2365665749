// The main window: its commands, the argument lists they hand the engine,
// the file list and the required fields.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cctype>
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

using win::testing::Click;

// What the engine was given, and the window as the engine found it.
struct RunRecord {
  TransferFlags flags;
  // These are copies, so a test can read them after the run, when the window has emptied its own
  // argument list.
  std::vector<std::string> args;
  std::string sendText, label, counter;
  bool sendEnabled = false, filesEnabled = false, windowEnabled = false, iconic = false;
  bool dropHeld = false;
};

std::vector<RunRecord> runs;
std::function<void()> duringRun;  // what the user does while the engine runs

int RecordingRunRcp(TransferFlags flags, ArgList args) {
  win::HWND window = app.mainWindow;
  RunRecord run;
  run.flags = flags;
  for (int i = 0; i < args.count; ++i) run.args.push_back(args.items[i]);
  run.sendText = uitest::ItemText(window, IDC_SEND);
  run.label = uitest::ItemText(window, IDC_CURDIR_LABEL);
  run.counter = uitest::ItemText(window, IDC_CURDIR);
  run.sendEnabled = win::IsWindowEnabled(win::GetDlgItem(window, IDC_SEND));
  run.filesEnabled = win::IsWindowEnabled(win::GetDlgItem(window, IDC_FILES));
  run.windowEnabled = win::IsWindowEnabled(window);
  run.iconic = win::IsIconic(window);
  run.dropHeld = ui.heldDrop != win::HDROP{};
  // The record is stored before the user acts, so it shows the window as the run began, and a run
  // started by those actions would come after it in the list.
  runs.push_back(run);
  // The window reads this total once the run returns, which is where the 900 bytes in the expected
  // log lines come from.
  transfer.bytesMoved = 900;
  if (duringRun) {
    // The action is taken out and the global cleared before the call, so that a nested run would
    // not repeat it. A moved-from std::function need not be empty, hence the explicit nullptr.
    auto user = std::move(duringRun);
    duringRun = nullptr;
    user();
  }
  return 0;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recording engine must be in place before the window opens, so that no command can reach
    // the real one.
    uitest::FreshProgram(RecordingRunRcp);
    runs.clear();
    duringRun = nullptr;
    window = uitest::OpenListedMainWindow();
    ASSERT_NE(window, win::NULL_HWND);
    // The list's handle is fetched after the assertion, which leaves SetUp if there is no window.
    files = win::GetDlgItem(window, IDC_FILES);
  }
  void TearDown() override { uitest::EndProgram(); }

  void FillRemote(const std::string& user, const std::string& host, const std::string& dir,
                  const std::string& localUser) {
    uitest::Fill(window, IDC_RUSER, user);
    uitest::Fill(window, IDC_RHOST, host);
    uitest::Fill(window, IDC_RDIR, dir);
    uitest::Fill(window, IDC_LUSER, localUser);
    // Changes to the fields may be handled through the message queue, so the queue is emptied
    // before a test goes on to click.
    uitest::Pump();
  }

  // Entries are looked up by their displayed text, directories with their brackets. The position
  // holds until the next refresh, so tests ask again after each change of directory or pattern.
  int Index(const std::string& entry) {
    int index = uitest::IndexOf(uitest::ListItems(files), entry);
    EXPECT_GE(index, 0) << entry << " is not listed";
    return index;
  }

  bool Enabled(int id) { return win::IsWindowEnabled(win::GetDlgItem(window, id)); }
  std::string Log() { return uitest::WindowText(app.logControl); }

  // As a member, the tree is built before SetUp runs, so its files exist by the time the window
  // lists them.
  uitest::LocalTree tree;
  win::HWND window{};
  win::HWND files{};
};

TEST_F(MainWindow, SendGivesTheSelectedEntriesInListOrderThenTheRemotePath) {
  FillRemote("bob", "far.example", "/srv/in", "ann");
  Click(win::GetDlgItem(window, IDC_PRESERVE));
  // The entries are picked out of list order on purpose, to show that the order of selection does
  // not decide the order of the arguments.
  std::vector<int> picked = {Index("b.txt"), Index("[..]"), Index("[docs]")};
  win::testing::SelectItems(files, picked);
  // Send becomes live when the window handles the change of selection, which takes a pump.
  uitest::Pump();
  ASSERT_TRUE(Enabled(IDC_SEND));

  Click(win::GetDlgItem(window, IDC_SEND));
  uitest::Pump();

  ASSERT_EQ(runs.size(), 1u);
  std::sort(picked.begin(), picked.end());
  std::vector<std::string> expected;
  const auto listed = uitest::ListItems(files);
  for (int i : picked) {
    const std::string& entry = listed[static_cast<std::size_t>(i)];
    // The brackets mark a directory in the list and are not part of the argument: "[docs]" goes as
    // "docs" and "[..]" as "..". None of the files picked here begins with a bracket, so the first
    // character is enough to tell.
    expected.push_back(entry[0] == '[' ? entry.substr(1, entry.size() - 2) : entry);
  }
  expected.push_back("bob@far.example:/srv/in");
  EXPECT_EQ(runs[0].args, expected);
  EXPECT_TRUE(runs[0].flags.preserve);
  EXPECT_FALSE(runs[0].flags.recursive);
  // Three sources go to one target, yet the window leaves this flag unset.
  EXPECT_FALSE(runs[0].flags.targetMustBeDir);

  // While it ran only Abort was live; the window itself stayed enabled.
  EXPECT_EQ(runs[0].sendText, "Abort");
  EXPECT_TRUE(runs[0].sendEnabled);
  EXPECT_FALSE(runs[0].filesEnabled);
  EXPECT_TRUE(runs[0].windowEnabled);
  EXPECT_EQ(runs[0].label, "Bytes sent:");
  // The counter was read before the engine reported its 900 bytes, so it shows the zero that the
  // window set at the start.
  EXPECT_EQ(runs[0].counter, "0");

  EXPECT_EQ(uitest::ItemText(window, IDC_SEND), "Send");
  EXPECT_TRUE(Enabled(IDC_FILES));
  EXPECT_TRUE(Enabled(IDC_HELP));
  EXPECT_EQ(uitest::ItemText(window, IDC_CURDIR_LABEL), "Cur dir:");
  EXPECT_EQ(uitest::ItemText(window, IDC_CURDIR), ui.currentPath);
  // The argument list lives no longer than the run; its count returns to 0 when the run is over.
  EXPECT_EQ(ui.runningArgs.count, 0);
  // The check stops before the elapsed time, which is taken from the clock.
  EXPECT_NE(Log().find("Sent 900 bytes in "), std::string::npos) << Log();
}

TEST_F(MainWindow, AClickOnAbortTooLateToEndTheRunStartsNothing) {
  FillRemote("", "far.example", "in", "ann");
  win::testing::SelectItems(files, {Index("b.txt")});
  uitest::Pump();
  // The click arrives while the last reply is awaited: queued, never dispatched in the run.
  duringRun = [this] { Click(win::GetDlgItem(window, IDC_SEND)); };
  Click(win::GetDlgItem(window, IDC_SEND));
  uitest::Pump();
  // A late click that outlived the run would be dispatched by one of these pumps, find the button
  // reading Send again and add a second record.
  uitest::Pump();
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(uitest::ItemText(window, IDC_SEND), "Send");
}

TEST_F(MainWindow, ReceiveFetchesTheRemotePathIntoTheListedDirectory) {
  FillRemote("", "far.example", "out/*.txt", "ann");
  Click(win::GetDlgItem(window, IDC_RECEIVE));
  uitest::Pump();

  ASSERT_EQ(runs.size(), 1u);
  // The wildcard goes to the remote side as typed, and the local directory comes last as the
  // target. With no remote user, the "@" is left out too.
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"far.example:out/*.txt", ui.currentPath}));
  std::string shown = ui.currentPath;
  // The window's path may hold capitals, while DosLower gives lower case, so the case is levelled
  // before the comparison.
  std::transform(shown.begin(), shown.end(), shown.begin(), ::tolower);
  EXPECT_EQ(shown, tree.DosLower());
  // As during a Send, only Abort is live.
  EXPECT_TRUE(runs[0].windowEnabled);
  EXPECT_EQ(runs[0].sendText, "Abort");
  EXPECT_TRUE(runs[0].sendEnabled);
  EXPECT_FALSE(runs[0].filesEnabled);
  EXPECT_EQ(runs[0].label, "Bytes recvd:");
  EXPECT_TRUE(win::IsWindowEnabled(window));
  EXPECT_EQ(uitest::ItemText(window, IDC_SEND), "Send");
  EXPECT_NE(Log().find("Received 900 bytes in "), std::string::npos) << Log();
}

TEST_F(MainWindow, AnEmptyRequiredFieldBeepsAndTakesTheFocus) {
  // The fields are checked in the order host, remote directory, local user, and the first empty
  // one takes the focus. The remote user may stay empty: the third row leaves it so and fails on
  // the directory.
  struct Case {
    const char *user, *host, *dir, *localUser;
    int button;
    int failing;
  } cases[] = {
      {"", "", "", "", IDC_SEND, IDC_RHOST},  // Host is checked first
      {"bob", "", "d", "ann", IDC_RECEIVE, IDC_RHOST},
      {"", "h", "", "ann", IDC_SEND, IDC_RDIR},
      {"bob", "h", "d", "", IDC_RECEIVE, IDC_LUSER},
  };
  // Send is live while something is selected, so without this the rows that click it would prove
  // nothing about the fields.
  win::testing::SelectItems(files, {Index("a.txt")});
  uitest::Pump();
  for (const Case& c : cases) {
    FillRemote(c.user, c.host, c.dir, c.localUser);
    win::testing::Beeps().clear();
    Click(win::GetDlgItem(window, c.button));
    uitest::Pump();
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
    // Focus is compared by widget, since the platform layer puts a Qt widget behind each window
    // handle.
    EXPECT_EQ(win::testing::WidgetOf(window)->focusWidget(),
              win::testing::WidgetOf(win::GetDlgItem(window, c.failing)))
        << c.failing;
  }
  // What was read before the failure is kept for the settings.
  EXPECT_EQ(settings.remoteHost, "h");
  EXPECT_EQ(settings.remoteDir, "d");
}

TEST_F(MainWindow, ThePatternReListsAndEveryRefreshDisablesSend) {
  win::testing::SelectItems(files, {Index("a.txt")});
  uitest::Pump();
  ASSERT_TRUE(Enabled(IDC_SEND));

  // The upper-case pattern still finds the lower-case names, so matching ignores case here.
  uitest::Fill(window, IDC_PATTERN, "*.TXT");
  uitest::Pump();
  auto listed = uitest::ListItems(files);
  EXPECT_GE(uitest::IndexOf(listed, "a.txt"), 0);
  EXPECT_GE(uitest::IndexOf(listed, "b.txt"), 0);
  EXPECT_LT(uitest::IndexOf(listed, "notes.doc"), 0);
  // Listing anew drops the selection, and with nothing selected there is nothing to send.
  EXPECT_FALSE(Enabled(IDC_SEND));

  uitest::Fill(window, IDC_PATTERN, "");
  uitest::Pump();
  EXPECT_GE(uitest::IndexOf(uitest::ListItems(files), "notes.doc"), 0) << "empty lists as *.*";
}

TEST_F(MainWindow, ADoubleClickedDirectoryIsEnteredAndAFileIsNot) {
  win::testing::DoubleClickItem(files, Index("[docs]"));
  uitest::Pump();
  // Entering a directory changes the current directory of the whole process, so relative names
  // sent later are resolved against the directory on show.
  EXPECT_EQ(std::filesystem::current_path(), tree.root() / "docs");
  EXPECT_GE(uitest::IndexOf(uitest::ListItems(files), "inner.txt"), 0);
  std::string shown = ui.currentPath;
  std::transform(shown.begin(), shown.end(), shown.begin(), ::tolower);
  EXPECT_EQ(shown, tree.DosLower("docs"));

  win::testing::DoubleClickItem(files, Index("inner.txt"));
  uitest::Pump();
  EXPECT_EQ(std::filesystem::current_path(), tree.root() / "docs");

  // The position is asked for again because the list was refilled on entering docs.
  win::testing::DoubleClickItem(files, Index("[..]"));
  uitest::Pump();
  EXPECT_EQ(std::filesystem::current_path(), tree.root());
}

TEST_F(MainWindow, ADropSendsTheLowerCasedPathsWithoutMinimisingOrSound) {
  // All three options are switched on, so the missing minimise and sound below are due to the drop
  // and not to the settings.
  settings.optionMask = OPT_MINIMISE_ON_SEND | OPT_MINIMISE_ON_RETRIEVE | OPT_SOUND_WHEN_DONE;
  FillRemote("", "far.example", "in", "ann");
  win::testing::Beeps().clear();
  win::testing::DropFiles(window, {(tree.root() / "Upper/Report.TXT").string(),
                                   (tree.root() / "a.txt").string()});
  uitest::Pump();

  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{tree.DosLower("upper/report.txt"),
                                                    tree.DosLower("a.txt"), "far.example:in"}));
  // A drop disables the whole window during its run, whereas a Send by button leaves it enabled
  // for Abort.
  EXPECT_FALSE(runs[0].windowEnabled);
  EXPECT_FALSE(runs[0].iconic);
  // The drop's handle is kept for as long as the run lasts and is empty again afterwards, as
  // checked below.
  EXPECT_TRUE(runs[0].dropHeld);
  EXPECT_EQ(runs[0].label, "Bytes sent:");
  EXPECT_TRUE(win::testing::Beeps().empty());
  EXPECT_EQ(ui.heldDrop, win::HDROP{});
  EXPECT_TRUE(win::IsWindowEnabled(window));
  EXPECT_NE(Log().find("Sent 900 bytes in "), std::string::npos) << Log();
}

// Names kept as they are: Cur dir, the drive list, the receive's target and
// a drop's paths as Linux writes them, case kept, and the run is told so.
// The DOS names keep their forms.
TEST_F(MainWindow, KeptNamesShowAndGoAsLinuxWritesThem) {
  const std::string root = tree.root().string();
  // Both rows make the same drop and receive and differ in the setting alone. The file
  // "Upper/Report.TXT" is sent as it stands under native names and as "upper/report.txt" under DOS
  // ones.
  struct Case {
    bool native;
    std::string curDir, drive, target, dropped;
  } cases[] = {
      {true, root, "/", root, root + "/Upper/Report.TXT"},
      {false, tree.DosLower(), "[-c-]", tree.DosLower(), tree.DosLower("upper/report.txt")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.native ? "native" : "dos");
    runs.clear();
    settings.nativeNames = row.native;
    // Changing the setting does not redraw anything by itself; the directory, drives and list take
    // the new form with this refresh.
    RefreshFileList(0);
    auto lower = [](std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      return text;
    };
    std::string curDir = uitest::ItemText(window, IDC_CURDIR);
    // Native names must match exactly, case included. For DOS names the shown path may hold
    // capitals, so it is lowered first.
    EXPECT_EQ(row.native ? curDir : lower(curDir), row.curDir);
    EXPECT_EQ(uitest::ComboItems(win::GetDlgItem(window, IDC_DRIVES)), std::vector<std::string>{row.drive});
    EXPECT_GE(uitest::IndexOf(uitest::ListItems(files), "[Upper]"), 0) << "the real name, as on disk";
    // * matches every name, with a dot or without.
    std::ofstream(tree.root() / "Makefile") << "all:\n";
    uitest::Fill(window, IDC_PATTERN, "*");
    uitest::Pump();
    for (const char* name : {"Makefile", "a.txt", "notes.doc"})
      EXPECT_GE(uitest::IndexOf(uitest::ListItems(files), name), 0) << name;

    FillRemote("", "far.example", "out", "ann");
    Click(win::GetDlgItem(window, IDC_RECEIVE));
    uitest::Pump();
    win::testing::DropFiles(window, {(tree.root() / "Upper/Report.TXT").string()});
    uitest::Pump();
    // The receive is the first run and the drop the second; the count is asserted before either is
    // indexed.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(row.native ? runs[0].args[1] : lower(runs[0].args[1]), row.target);
    EXPECT_EQ(runs[1].args[0], row.dropped);
    // The flag goes with each run, so the engine learns from its arguments which naming applies.
    EXPECT_EQ(runs[0].flags.nativeNames, row.native);
    EXPECT_EQ(runs[1].flags.nativeNames, row.native);
  }
  settings.nativeNames = false;
}

TEST_F(MainWindow, ADroppedNameKeepsItsCaseWhenLowerCaseNamesAnotherFile) {
  FillRemote("", "far.example", "in", "ann");
  // The two files differ in case alone. Lowering the dropped name, as is done for other drops,
  // would send the other file's contents.
  std::ofstream(tree.root() / "Makefile") << "the one dropped";
  std::ofstream(tree.root() / "makefile") << "another file";
  win::testing::DropFiles(window, {(tree.root() / "Makefile").string()});
  uitest::Pump();
  ASSERT_EQ(runs.size(), 1u);
  std::string sent = runs[0].args[0];
  // The directory part has the DOS form, so just the last eight characters, the length of
  // "Makefile", are compared.
  EXPECT_EQ(sent.substr(sent.size() - 8), "Makefile");
}

TEST_F(MainWindow, ADropIsLetGoWithABeepWithoutAHostOrDuringATransfer) {
  const std::vector<std::string> dropped = {(tree.root() / "a.txt").string()};
  win::testing::Beeps().clear();
  // No remote field was filled, so the missing host makes the window refuse the drop. Its handle
  // must be released all the same.
  win::testing::DropFiles(window, dropped);
  uitest::Pump();
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
  EXPECT_EQ(ui.heldDrop, win::HDROP{});

  // During a Send the window stays enabled and takes drops.
  FillRemote("", "far.example", "in", "ann");
  win::testing::SelectItems(files, {Index("a.txt")});
  uitest::Pump();
  win::testing::Beeps().clear();
  duringRun = [&] {
    win::testing::DropFiles(window, dropped);
    // Pumping inside the run delivers the second drop while the first transfer is still under way;
    // otherwise it would wait until the window was free again.
    uitest::Pump();
  };
  Click(win::GetDlgItem(window, IDC_SEND));
  uitest::Pump();
  EXPECT_EQ(runs.size(), 1u) << "the second drop started no transfer";
  // The one beep belongs to the refused drop.
  EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
  EXPECT_EQ(ui.heldDrop, win::HDROP{});
}

// Controls take no file drops themselves: a drop on any of them is a drop
// on the window, and nothing is inserted as text.
TEST_F(MainWindow, AFileDropOnAnyControlIsADropOnTheWindow) {
  FillRemote("", "far.example", "in", "ann");
  struct Case {
    int id;
    const char* what;
  } cases[] = {
      {IDC_LOG, "the log"}, {IDC_RHOST, "an edit"}, {IDC_PATTERN, "the pattern"},
      {IDC_FILES, "the list"}, {IDC_RECURSE, "a check box"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    runs.clear();
    // The log may grow with the transfer's own lines, so what stood there before must still be its
    // beginning afterwards.
    std::string logBefore = Log();
    win::testing::DropFiles(win::GetDlgItem(window, row.id), {(tree.root() / "a.txt").string()});
    uitest::Pump();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{tree.DosLower("a.txt"), "far.example:in"}));
    EXPECT_EQ(uitest::ItemText(window, IDC_RHOST), "far.example");
    EXPECT_EQ(uitest::ItemText(window, IDC_PATTERN), "*.*");
    // Text controls may take a dropped file as its URL; "file:" in the log would show that the
    // drop had been inserted as text.
    EXPECT_EQ(Log().find("file:"), std::string::npos) << Log();
    EXPECT_EQ(Log().substr(0, logBefore.size()), logBefore);
  }
  // Typing into the log stays as it is.
  runs.clear();
  // Refusing file drops must not make the log read-only.
  win::testing::TypeText(app.logControl, "a note");
  uitest::Pump();
  EXPECT_NE(Log().find("a note"), std::string::npos);
  EXPECT_TRUE(runs.empty());
}

// Only the brackets the list puts around a directory are its own.
TEST_F(MainWindow, NamesWithBracketsAreSentAndEnteredAsTheyAre) {
  // The directory "a]b" is listed as "[a]b]", while the file "[x]" looks just like a directory
  // named x. Text alone cannot tell them apart, so these names show whether the window knows which
  // entries are directories.
  std::filesystem::create_directory(tree.root() / "a]b");
  std::ofstream(tree.root() / "a]b" / "in.txt") << "in";
  std::ofstream(tree.root() / "[draft].txt") << "draft";
  std::ofstream(tree.root() / "[x]") << "a file named [x]";
  // The entries were made after the window had listed the tree, so it has to list again before
  // Index can find them.
  RefreshFileList(0);
  FillRemote("", "far.example", "in", "ann");
  win::testing::SelectItems(files, {Index("[draft].txt"), Index("[a]b]"), Index("[x]")});
  uitest::Pump();
  Click(win::GetDlgItem(window, IDC_SEND));
  uitest::Pump();
  ASSERT_EQ(runs.size(), 1u);
  // The last argument is the remote target and is left out of the comparison.
  std::vector<std::string> sent(runs[0].args.begin(), runs[0].args.end() - 1);
  // Sorting makes the check independent of list order; "[" comes before "a" in byte order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"[draft].txt", "[x]", "a]b"}));

  for (const char* file : {"[draft].txt", "[x]"}) {
    win::testing::DoubleClickItem(files, Index(file));
    // A file in brackets must not be entered: treating "[x]" as a directory would try to change to
    // x.
    uitest::Pump();
    EXPECT_EQ(std::filesystem::current_path(), tree.root()) << file;
  }
  win::testing::DoubleClickItem(files, Index("[a]b]"));
  uitest::Pump();
  EXPECT_EQ(std::filesystem::current_path(), tree.root() / "a]b");
  EXPECT_GE(uitest::IndexOf(uitest::ListItems(files), "in.txt"), 0);
}

// A command-line copy leaves the window enabled; its commands must wait.
TEST_F(MainWindow, DuringACommandLineCopyTheWindowTakesNoCommands) {
  int dialogs = 0;
  win::testing::SetDialogHandler([&](win::HWND dialog, int) {
    ++dialogs;
    // Should a dialog open after all, it is closed at once, so the test fails on the count and
    // does not hang.
    win::EndDialog(dialog, 0);
  });
  FillRemote("", "far.example", "in", "ann");
  ui.commandLineCopy = true;
  for (int id : {IDC_RECEIVE, IDC_ABOUT, IDC_OPTIONS, IDC_EXIT}) Click(win::GetDlgItem(window, id));
  win::testing::DropFiles(window, {(tree.root() / "a.txt").string()});
  // The queue is emptied while the flag is still set. Cleared any earlier, the waiting clicks
  // would be handled as ordinary commands.
  uitest::Pump();
  ui.commandLineCopy = false;

  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(dialogs, 0);
  // The Exit click was among them, so the window's survival shows that it was ignored too.
  EXPECT_TRUE(win::IsWindow(window));
  EXPECT_EQ(ui.heldDrop, win::HDROP{});
}

TEST_F(MainWindow, TheAboutBoxClosesWithOk) {
  std::vector<int> opened;
  win::testing::SetDialogHandler([&](win::HWND dialog, int number) {
    opened.push_back(number);
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  Click(win::GetDlgItem(window, IDC_ABOUT));
  uitest::Pump();
  // Comparing the whole list checks both that the right template was opened and that it was opened
  // once.
  EXPECT_EQ(opened, std::vector<int>{ABOUT_TEMPLATE});
}

// The contact line sends the reader to a section that the README has.
TEST_F(MainWindow, TheAboutBoxNamesTheReadmeSectionOnReportingProblems) {
  std::string contact;
  win::testing::SetDialogHandler([&](win::HWND dialog, int) {
    contact = uitest::ItemText(dialog, 303);
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  Click(win::GetDlgItem(window, IDC_ABOUT));
  uitest::Pump();

  const std::string prefix = "README: ";
  // rfind with position 0 can match at the very start alone, so this asks whether the text begins
  // with the prefix.
  ASSERT_EQ(contact.rfind(prefix, 0), 0u) << contact;
  std::ifstream readme(TARN_SOURCE_DIR "/README.md");
  std::vector<std::string> headings;
  // Only second-level headings count: "### " has a third # where the blank must be. If the README
  // cannot be opened, the list stays empty and the search below fails.
  for (std::string line; std::getline(readme, line);)
    if (line.rfind("## ", 0) == 0) headings.push_back(line.substr(3));
  EXPECT_NE(std::find(headings.begin(), headings.end(), contact.substr(prefix.size())),
            headings.end())
      << contact;
}

TEST(TransferSummaryLine, CountsWholeSecondsAtLeastOneAndTheRate) {
  // Seconds are rounded down but are at least one, which keeps the rate from dividing by zero:
  // 3500 ms count as 3, and 900 / 3 gives 300, while 200 ms count as 1. Start tick 0xFFFFFC18 lies
  // 1000 before the wrap, so with now at 2000 the unsigned difference is 3000 ms, or 3 seconds.
  struct Case {
    const char* verb;
    // The byte count needs 64 bits: 5368709120 does not fit in 32, and over 10 seconds it gives
    // 536870912 a second.
    std::int64_t bytes;
    std::uint32_t startTick, now;
    const char* line;
  } cases[] = {
      {"Sent", 900, 10000, 13500, "Sent 900 bytes in 3 seconds (300 bytes/sec)\r\n"},
      {"Received", 5, 10000, 10200, "Received 5 bytes in 1 seconds (5 bytes/sec)\r\n"},
      {"Sent", 0, 7, 7, "Sent 0 bytes in 1 seconds (0 bytes/sec)\r\n"},
      // The tick count wraps after 49 days.
      {"Sent", 3000, 0xFFFFFC18u, 2000, "Sent 3000 bytes in 3 seconds (1000 bytes/sec)\r\n"},
      // Files of 2 GiB and more.
      {"Received", 5368709120LL, 0, 10000,
       "Received 5368709120 bytes in 10 seconds (536870912 bytes/sec)\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TransferSummary(c.verb, c.bytes, ElapsedSeconds(c.startTick, c.now)), c.line);
}

}  // namespace
