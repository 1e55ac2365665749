// Start-up, the lock gate, and the recovery point as WINMAIN runs them. The
// user acts from Qt timers, which only queue input as a real user's would.
#include <gtest/gtest.h>

#include <QTimer>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "net/winsock.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"
#include "ui_support.h"
#include "winmain_support.h"

namespace {

constexpr char USAGE[] =
    "\r\nCommand line usage:\r\nrcp [-p] f1 f2;\r\nrcp [-r] [-p] [-d] f1 ... fn directory\r\n";

std::function<void()> engineRun;  // what the fake engine does, once
int engineRuns = 0;
bool engineReturned = false;

int ScriptedRunRcp(TransferFlags, ArgList) {
  ++engineRuns;
  if (engineRun) {
    auto run = std::move(engineRun);
    engineRun = nullptr;
    run();
  }
  engineReturned = true;
  return 0;
}

// The engine's pump, as the sending side runs it between blocks.
void PumpAsTheEngineDoes() {
  for (int i = 0; i < 1000; ++i) {
    win::MSG msg;
    if (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
  }
}

using uitest::RunWinMain;
using uitest::StartUpDone;
using uitest::When;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::FreshProgram(ScriptedRunRcp);
    std::filesystem::remove(uitest::IniPath());
    engineRun = nullptr;
    engineRuns = 0;
    engineReturned = false;
  }
  void TearDown() override { uitest::EndProgram(); }

  // Once the loop waits: fills the required fields, picks a.txt and, when
  // the program has enabled Send for it, presses Send.
  static void StartASend() {
    When(StartUpDone, [] {
      win::HWND window = app.mainWindow;
      win::testing::TypeText(win::GetDlgItem(window, IDC_RHOST), "far.example");
      win::testing::TypeText(win::GetDlgItem(window, IDC_RDIR), "in");
      win::HWND files = win::GetDlgItem(window, IDC_FILES);
      win::testing::SelectItems(files, {uitest::IndexOf(uitest::ListItems(files), "a.txt")});
      win::HWND send = win::GetDlgItem(window, IDC_SEND);
      When([send] { return win::IsWindowEnabled(send) != 0; },
           [send] { win::testing::Click(send); });
    });
  }

  uitest::LocalTree tree;
};

TEST_F(Startup, TheLogShowsTheSocketsLineThenTheUsage) {
  win::PostQuitMessage(0);  // ends the loop as soon as it starts
  EXPECT_EQ(RunWinMain(), 0);

  winsock::WSADATA sockets{};
  ASSERT_EQ(winsock::WSAStartup(0x0101, &sockets), 0);
  winsock::WSACleanup();
  EXPECT_EQ(uitest::WindowText(app.logControl),
            std::string(sockets.szDescription) + sockets.szSystemStatus + "\r\n" + USAGE);
  win::HWND window = app.mainWindow;
  EXPECT_EQ(uitest::ItemText(window, IDC_PATTERN), "*.*");
  EXPECT_EQ(uitest::ItemText(window, IDC_CURDIR_LABEL), "Cur dir:");
  EXPECT_FALSE(win::IsWindowEnabled(win::GetDlgItem(window, IDC_SEND)));
  EXPECT_GE(uitest::IndexOf(uitest::ListItems(win::GetDlgItem(window, IDC_FILES)), "a.txt"), 0);
}

// Cancel, or a termination signal while the lock waits: the program ends
// as when the password is refused.
TEST_F(Startup, TheLockEndsTheProgramWhenThePasswordIsNotGiven) {
  win::testing::TerminationSignalsTaken signalsTaken;
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "a signal" : "Cancel");
    uitest::FreshProgram(ScriptedRunRcp);
    uitest::WriteIni("[Tarn]\nrhost=far.example\noptions=16\npasswd=TnAbCdEfGhIjK\n");
    std::vector<int> opened;
    bool windowShown = false;
    std::string host;
    win::testing::SetDialogHandler([&](win::HWND dialog, int number) {
      opened.push_back(number);
      windowShown = win::IsWindowVisible(app.mainWindow);
      host = uitest::ItemText(app.mainWindow, IDC_RHOST);
      if (bySignal)
        raise(SIGTERM);
      else
        win::testing::Click(win::GetDlgItem(dialog, win::IDCANCEL));
    });
    EXPECT_EQ(RunWinMain(), 1);
    EXPECT_EQ(opened, std::vector<int>{PASSWORD_TEMPLATE});
    EXPECT_TRUE(windowShown);
    EXPECT_EQ(host, "far.example") << "the settings are loaded behind the lock";
    EXPECT_EQ(uitest::WindowText(app.logControl), "");
    EXPECT_EQ(engineRuns, 0);
    signalsTaken.again();
  }
}

TEST_F(Startup, AnAbortedSendLeavesTheWindowIdleAgain) {
  struct {
    std::string sendText, counter, log;
    bool allEnabled = false;
    int argCount = -1;
  } after;
  StartASend();
  engineRun = [&] {
    QTimer::singleShot(0, [&] {
      win::HWND window = app.mainWindow;
      after.sendText = uitest::ItemText(window, IDC_SEND);
      after.counter = uitest::ItemText(window, IDC_CURDIR);
      after.log = uitest::WindowText(app.logControl);
      after.argCount = ui.runningArgs.count;
      after.allEnabled = win::IsWindowEnabled(window);
      for (int id = FIRST_MAIN_CONTROL; id <= LAST_MAIN_CONTROL; ++id)
        after.allEnabled = after.allEnabled && win::IsWindowEnabled(win::GetDlgItem(window, id));
      win::testing::Click(win::GetDlgItem(window, IDC_EXIT));
    });
    AbortTransfer(1);
  };
  EXPECT_EQ(RunWinMain(), 0);

  EXPECT_EQ(engineRuns, 1);
  EXPECT_FALSE(engineReturned);
  EXPECT_EQ(after.sendText, "Send");
  EXPECT_EQ(after.counter, ui.currentPath);
  EXPECT_TRUE(after.allEnabled) << "Help included";
  EXPECT_EQ(after.argCount, 0);
  EXPECT_EQ(after.log.find("Sent "), std::string::npos) << "no summary after an abort";
  EXPECT_EQ(after.log.rfind(USAGE), after.log.find(USAGE)) << "the usage is logged once";
  // The default options (sound when done) ask for the exclamation beep.
  EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{win::MB_ICONEXCLAMATION});
}

TEST_F(Startup, ClosingTheWindowDuringASendAbortsItThenCloses) {
  StartASend();
  engineRun = [] {
    win::PostMessage(app.mainWindow, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
    PumpAsTheEngineDoes();
  };
  EXPECT_EQ(RunWinMain(), 0);

  EXPECT_EQ(engineRuns, 1);
  EXPECT_FALSE(engineReturned) << "the close aborted the transfer";
  EXPECT_FALSE(win::IsWindow(app.mainWindow));
  EXPECT_FALSE(ui.closeAfterAbort);
  EXPECT_NE(uitest::ReadFile(uitest::IniPath()).find("options="), std::string::npos)
      << "the settings were saved on the way out";
}

// A termination signal is the window's close, whether a copy runs or not:
// the copy is aborted first, and the settings are written on the way out.
TEST_F(Startup, ATerminationSignalClosesAsTheWindowsCloseDoes) {
  win::testing::TerminationSignalsTaken signalsTaken;
  for (bool duringASend : {false, true}) {
    SCOPED_TRACE(duringASend ? "during a send" : "while idle");
    uitest::FreshProgram(ScriptedRunRcp);
    std::filesystem::remove(uitest::IniPath());
    engineRuns = 0;
    engineReturned = false;
    if (duringASend) {
      StartASend();
      engineRun = [] {
        raise(SIGTERM);
        // The engine's pumps, until the close they dispatch aborts the run.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
          win::MSG msg;
          if (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
        }
      };
    } else {
      When(StartUpDone, [] { raise(SIGTERM); });
    }
    EXPECT_EQ(RunWinMain(), 0);
    EXPECT_EQ(engineRuns, duringASend ? 1 : 0);
    EXPECT_FALSE(engineReturned) << "the signal aborted the transfer";
    EXPECT_FALSE(win::IsWindow(app.mainWindow));
    EXPECT_NE(uitest::ReadFile(uitest::IniPath()).find("options="), std::string::npos)
        << "the settings were saved on the way out";
    signalsTaken.again();
  }
}

}  // namespace
