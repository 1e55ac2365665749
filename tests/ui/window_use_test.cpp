// The main window in use, a real one offscreen: progress in its title, Abort
// during a Receive, the Help window, and what the window manager is told.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "engine/engine_fixture.h"
#include "log/log.h"
#include "net/winsock.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"
#include "ui_support.h"
#include "winmain_support.h"

namespace {

namespace fs = std::filesystem;
using uitest::StartUpDone;
using uitest::When;

// Comes to 67108864, the size spelled out in the C record that the peer expects; change the two
// together.
constexpr std::int64_t LARGE = 64 * 1024 * 1024;  // far more than the sockets buffer

std::string Title() { return uitest::WindowText(app.mainWindow); }

// The window back to idle after a run: Send reads Send, every control works.
bool Idle() {
  win::HWND window = app.mainWindow;
  if (ui.runningArgs.count != 0 || uitest::ItemText(window, IDC_SEND) != "Send") return false;
  // Relies on the control ids being one unbroken range; a control numbered outside it would go
  // unnoticed.
  for (int id = FIRST_MAIN_CONTROL; id <= LAST_MAIN_CONTROL; ++id)
    if (!win::IsWindowEnabled(win::GetDlgItem(window, id))) return false;
  return win::IsWindowEnabled(window) != 0;
}

// Runs the real engine against a scripted peer. Two members tie the sides together: the peer sets
// stopped when it falls silent, and the test fulfils runOver once the window is idle, which lets
// the peer finish.
class WindowInUse : public ::testing::Test {
 protected:
  // The settings directory serves the whole test run, so a tarn.ini saved by an earlier test would
  // otherwise be loaded here.
  void SetUp() override {
    uitest::FreshProgram(RunRcp);
    fs::remove(uitest::IniPath());
  }
  void TearDown() override {
    // Host overrides outlast a test unless cleared, and FreshProgram does not name them.
    winsock::ClearHostOverrides();
    uitest::EndProgram();
  }

  // Does not clear the fields first, so it counts on there being no tarn.ini to fill them at
  // start-up. For a Receive, dir is the remote file's name.
  static void FillRemote(const char* dir) {
    win::HWND window = app.mainWindow;
    win::testing::TypeText(win::GetDlgItem(window, IDC_RHOST), "peer");
    win::testing::TypeText(win::GetDlgItem(window, IDC_RDIR), dir);
  }

  // Built before SetUp and removed after TearDown. It is the working directory, so files to send
  // are listed from it and received ones would land in it.
  uitest::LocalTree tree;
  // Can be fulfilled once only; a second set_value would throw.
  std::promise<void> runOver;
  // Atomic because the peer's script writes it while the message loop polls it.
  std::atomic<bool> stopped{false};
};

// Typing through the remote fields by Tab fills them in their order: the
// Via list and Browse come after every other control in the chain, so the
// list never takes a letter meant for Host.
TEST_F(WindowInUse, TabWalksTheFieldsInTheirOrderAndTheViaListComesLast) {
  // With no transport key the choice is rsh, which keeps Local user enabled; the expected chain
  // needs it to take the focus.
  uitest::WriteIni("[Tarn]\nluser=local\noptions=8\n");
  std::string user, host, dirFile;
  std::vector<int> chain;
  // Queued before the program starts, because RunWinMain returns only after it has ended. What the
  // window shows is copied into locals here and checked afterwards.
  When(StartUpDone, [&] {
    win::HWND window = app.mainWindow;
    win::SetFocus(win::GetDlgItem(window, IDC_RUSER));
    win::testing::TypeAtFocus(window, "ann\tsunhost\trdir");
    user = uitest::ItemText(window, IDC_RUSER);
    host = uitest::ItemText(window, IDC_RHOST);
    dirFile = uitest::ItemText(window, IDC_RDIR);
    // Goes round until the focus is back on the first field, 15 steps from where the typing ended.
    // The limit of 20 keeps a chain that never returns there from looping forever.
    for (int step = 0; step < 20 && (chain.empty() || chain.back() != IDC_RUSER); ++step) {
      win::testing::TypeAtFocus(window, "\t");
      // Asks Qt which widget really has the focus, then maps it back to a control id.
      chain.push_back(win::GetDlgCtrlID(win::testing::HandleOf(win::testing::WidgetOf(window)->focusWidget())));
    }
    win::testing::Click(win::GetDlgItem(window, IDC_EXIT));
  });
  EXPECT_EQ(uitest::RunWinMain(), 0);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(host, "sunhost");
  EXPECT_EQ(dirFile, "rdir");
  // Send waits for a chosen file: until then it takes no focus.
  const std::vector<int> expected = {IDC_RECURSE, IDC_PRESERVE, IDC_DESTDIR, IDC_PATTERN,   IDC_FILES,
                                     IDC_DRIVES,  IDC_LUSER,    IDC_RECEIVE, IDC_EXIT,      IDC_OPTIONS,
                                     IDC_ABOUT,   IDC_HELP,     IDC_TRANSPORT, IDC_BROWSE, IDC_RUSER};
  EXPECT_EQ(chain, expected);
  // Had the letters of sunhost gone to the Via list, the choice could have moved off rsh.
  EXPECT_EQ(settings.transport, Transport::Rsh);
  EXPECT_EQ(uitest::ReadFile(uitest::IniPath()).find("transport=ssh"), std::string::npos)
      << uitest::ReadFile(uitest::IniPath());
}

TEST_F(WindowInUse, TheTitleShowsTheProgressOfASlowSendAndReadsTarnAgainAfterIt) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  // The file must exist before the program starts and lists the directory. It is made empty, then
  // stretched to its size without writing 64 MB of data.
  std::ofstream(tree.root() / "large.bin").close();
  fs::resize_file(tree.root() / "large.bin", LARGE);
  std::shared_future<void> over = runOver.get_future().share();
  peers::ScriptedPeer peer("", [&, over](peers::Connection& c) {
    AcceptRcp(c);
    // The sv suffix keeps the zero byte: as a plain C string this would have length 0 and nothing
    // would be sent.
    c.send("\0"sv);
    c.expect("C0600 67108864 large.bin\n");
    c.send("\0"sv);
    stopped = true;  // and reads nothing more until the run is over
    // Bounded, so a run that never goes idle cannot hold the peer for good; 20 seconds is also
    // less than RunWinMain's 30-second watchdog.
    over.wait_for(std::chrono::seconds(20));
    c.readUntilClose();
  });
  // Must be set before the run: it leads the name typed by FillRemote to the scripted peer.
  winsock::SetHostOverride("peer", "peer.test", {peer.address()});
  std::string during, after;
  When(StartUpDone, [&] {
    FillRemote("in");
    win::CheckDlgButton(app.mainWindow, IDC_PRESERVE, 0);  // no times record
    win::HWND files = win::GetDlgItem(app.mainWindow, IDC_FILES);
    win::testing::SelectItems(files, {uitest::IndexOf(uitest::ListItems(files), "large.bin")});
    win::HWND send = win::GetDlgItem(app.mainWindow, IDC_SEND);
    // The button is enabled only after the selection has been handled, hence the wait. The handle
    // is captured by value because these callbacks outlive the enclosing one.
    When([send] { return win::IsWindowEnabled(send) != 0; }, [send] { win::testing::Click(send); });
    // Blocked in the middle of the file's data, not on the reply before it.
    When([&] { return stopped && transfer.bytesMoved > 0 && winsock::WSAIsBlocking(); }, [&, send] {
      // Read before the click, since the title loses its progress once the run is over.
      during = Title();
      win::testing::Click(send);  // Abort
      When(Idle, [&] {
        after = Title();
        // Only now may the peer go on. Released earlier, its reading could let the send move
        // again, and the idle window would no longer prove that Abort ended the run.
        runOver.set_value();
        win::testing::Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
      });
    });
  });
  EXPECT_EQ(uitest::RunWinMain(), 0);
  // The rate is optional, as it may not be known yet: both "Tarn - 3% large.bin" and "Tarn - 3%
  // large.bin - 1.2 MB/s" match.
  EXPECT_TRUE(QRegularExpression("^Tarn - \\d+% large\\.bin( - [0-9.]+ [kMG]?B/s)?$")
                  .match(QString::fromStdString(during))
                  .hasMatch())
      << during;
  EXPECT_EQ(after, "Tarn");
  EXPECT_TRUE(peer.waitDone()) << peer.report();
}

TEST_F(WindowInUse, AbortEndsAReceiveAndLeavesTheWindowIdle) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  std::shared_future<void> over = runOver.get_future().share();
  peers::ScriptedPeer peer("", [&, over](peers::Connection& c) {
    AcceptRcp(c);
    c.expect("\0"sv);
    c.send("C0644 67108864 big.bin\n");
    c.expect("\0"sv);
    // A small part of the 67108864 bytes announced, so the receiver is left waiting for the rest.
    c.send(std::string(100000, 'x'));
    stopped = true;  // and sends nothing more until the run is over
    over.wait_for(std::chrono::seconds(20));
    c.readUntilClose();
  });
  winsock::SetHostOverride("peer", "peer.test", {peer.address()});
  // The flags start opposite to what is expected, so the checks fail if the callback never fills
  // them.
  struct {
    std::string sendText;
    bool sendEnabled = false, filesEnabled = true;
  } during;
  bool idleAfter = false;
  std::string log;
  When(StartUpDone, [&] {
    FillRemote("big.bin");
    win::testing::Click(win::GetDlgItem(app.mainWindow, IDC_RECEIVE));
    // During a run this field holds the byte counter, so anything but "0" means that data has been
    // counted. Before the run it shows the directory, which is why stopped is needed as well.
    When([&] { return stopped && winsock::WSAIsBlocking() && uitest::ItemText(app.mainWindow, IDC_CURDIR) != "0"; }, [&] {
      win::HWND send = win::GetDlgItem(app.mainWindow, IDC_SEND);
      during.sendText = uitest::WindowText(send);
      during.sendEnabled = win::IsWindowEnabled(send);
      during.filesEnabled = win::IsWindowEnabled(win::GetDlgItem(app.mainWindow, IDC_FILES));
      // The Send button doubles as Abort while a copy runs.
      win::testing::Click(send);
      When(Idle, [&] {
        idleAfter = true;
        // Taken before Exit, while the log control still exists.
        log = uitest::WindowText(app.logControl);
        runOver.set_value();
        win::testing::Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
      });
    });
  });
  EXPECT_EQ(uitest::RunWinMain(), 0);
  EXPECT_EQ(during.sendText, "Abort");
  EXPECT_TRUE(during.sendEnabled);
  EXPECT_FALSE(during.filesEnabled);
  EXPECT_TRUE(idleAfter);
  EXPECT_NE(log.find(" (67108864 bytes) \r\nrcp: aborted\r\n"), std::string::npos)
      << "the abort on a line of its own:\n" << log;
  EXPECT_EQ(log.find("Received "), std::string::npos) << "no summary after an abort";
  // Although 100000 bytes were sent, no partial file may remain under the final name.
  EXPECT_FALSE(fs::exists(tree.root() / "big.bin"));
  EXPECT_TRUE(peer.waitDone()) << peer.report();
}

// Null when no text window is open, and also when the open one has no text view.
QPlainTextEdit* HelpText() {
  QWidget* window = win::testing::TextWindow();
  return window ? window->findChild<QPlainTextEdit*>() : nullptr;
}

// Opens the window directly instead of through WINMAIN, so no loop is running and the test has to
// pump after each action.
TEST_F(WindowInUse, HelpAndF1OpenTheManualWhichCtrlFSearches) {
  ASSERT_NE(uitest::OpenListedMainWindow(), win::NULL_HWND);
  win::HWND help = win::GetDlgItem(app.mainWindow, IDC_HELP);
  EXPECT_TRUE(win::IsWindowEnabled(help)) << "before any copy";
  win::testing::Click(help);
  uitest::Pump();
  ASSERT_NE(HelpText(), nullptr);
  // A copy, because this window is deleted below and the text is compared with that of the next
  // one.
  QString text = HelpText()->toPlainText();
  EXPECT_TRUE(win::testing::TextWindow()->isVisible());
  // The multiline option lets ^ and $ match at any line of the manual, and the lone dot accepts
  // whatever single character separates the name from its summary.
  EXPECT_TRUE(text.contains(QRegularExpression("^NAME\\n +tarn . desktop client for the rcp remote file "
                                               "copy protocol$",
                                               QRegularExpression::MultilineOption)))
      << text.left(400).toStdString();

  // Ctrl+F and a word: the manual scrolls to it.
  QWidget* window = win::testing::TextWindow();
  // Qt routes shortcuts and focus by the active window, so it is made active by hand before the
  // key is pressed.
  QApplication::setActiveWindow(window);
  QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
  auto* find = window->findChild<QLineEdit*>();
  ASSERT_NE(find, nullptr);
  EXPECT_TRUE(find->isVisible());
  QTest::keyClicks(find, "EXIT STATUS");
  // No Enter was sent: the search follows the typing and leaves its match selected.
  EXPECT_EQ(HelpText()->textCursor().selectedText(), "EXIT STATUS");
  EXPECT_GT(HelpText()->textCursor().position(), text.indexOf("DESCRIPTION"));

  // F1 in the main window, wherever the focus is, opens the same window.
  delete window;
  // With the first window gone, one found after F1 must have been opened by that key.
  ASSERT_EQ(win::testing::TextWindow(), nullptr);
  QWidget* main = win::testing::WidgetOf(app.mainWindow);
  QApplication::setActiveWindow(main);
  // The key goes to the Host field, not to the main window, to show that F1 works from inside a
  // control.
  QTest::keyClick(win::testing::WidgetOf(win::GetDlgItem(app.mainWindow, IDC_RHOST)), Qt::Key_F1);
  uitest::Pump();
  ASSERT_NE(HelpText(), nullptr);
  EXPECT_EQ(HelpText()->toPlainText(), text);
}

// Nothing to minimise or maximise but the main window, which can be
// minimised only; a box is wide enough for its title.
TEST_F(WindowInUse, WindowsTellTheWindowManagerWhatTheyOffer) {
  ASSERT_NE(uitest::OpenListedMainWindow(), win::NULL_HWND);
  QWidget* main = win::testing::WidgetOf(app.mainWindow);
  Qt::WindowFlags flags = main->windowFlags();
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  // Equal minimum and maximum sizes leave the user nothing to resize.
  EXPECT_EQ(main->minimumSize(), main->maximumSize()) << "fixed size";

  std::vector<int> seen;
  // Stands in for the user in each dialog: it checks the flags, then has to get the dialog closed,
  // or DialogBoxParam would not return.
  win::testing::SetDialogHandler([&](win::HWND dialog, int templateNumber) {
    seen.push_back(templateNumber);
    Qt::WindowFlags dialogFlags = win::testing::WidgetOf(dialog)->windowFlags();
    EXPECT_TRUE(dialogFlags & Qt::CustomizeWindowHint) << templateNumber;
    EXPECT_FALSE(dialogFlags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint))
        << templateNumber;
    // Cancel and OK are both posted so that one handler can close all four dialogs, whichever of
    // the two each answers to.
    win::PostMessage(dialog, win::WM_COMMAND, win::IDCANCEL, 0);
    win::PostMessage(dialog, win::WM_COMMAND, win::IDOK, 0);
  });
  // Passed to the dialog by address, so it must outlive the loop below.
  LocalNamePrompt prompt{"archive.tar.gz", {}};
  const struct {
    int number;
    win::DLGPROC procedure;
    win::LPARAM param;
  } dialogs[] = {
      {ABOUT_TEMPLATE, ABOUTDLG, 0},
      {OPTIONS_TEMPLATE, OPTIONSDLG, 0},
      {PASSWORD_TEMPLATE, PASSWORDDLG, 0},
      {LOCALFILE_TEMPLATE, LOCALFILEDLG, reinterpret_cast<win::LPARAM>(&prompt)},
  };
  for (const auto& dialog : dialogs)
    win::DialogBoxParam(app.instance, dialog.number, app.mainWindow, dialog.procedure, dialog.param);
  // Without this count, the checks inside the handler would pass unnoticed if it were never
  // called.
  EXPECT_EQ(seen.size(), 4u);

  // A real box: the title's whole width fits in it.
  bool checked = false;
  // Queued first because MessageBox blocks; the timer fires inside the box's own event loop. A
  // failed ASSERT here leaves only the lambda, so checked stays false and the test still notices.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    Qt::WindowFlags boxFlags = box->windowFlags();
    EXPECT_FALSE(boxFlags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(boxFlags & Qt::WindowCloseButtonHint);
    // Measured in bold, in case the title is drawn heavier than the box's text.
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GT(box->width(), QFontMetrics(bold).horizontalAdvance(box->windowTitle()));
    checked = true;
    box->accept();
  });
  // With no handler set, a real box opens instead of an answer being given for it.
  win::testing::SetMessageBoxHandler(nullptr);
  win::MessageBox(app.mainWindow, "x", "A title much wider than the text of its box", win::MB_OK);
  // Boxes are answered with OK again, so a later one cannot wait for a user.
  win::testing::SetMessageBoxHandler([](const win::testing::BoxRecord&) { return win::IDOK; });
  EXPECT_TRUE(checked);
}

}  // namespace
