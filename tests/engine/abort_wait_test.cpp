// A remote that stops answering or stops reading holds the engine in a
// blocking call; a click on Abort or a close of the main window, queued
// while it waits, must end the run as the user's abort.
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>

#include "engine/engine_fixture.h"
#include "platform/win/testing.h"
#include "ui/ui.h"

namespace {

enum class Remote { SilentAfterHandshake, SilentAfterFileRecord, StopsReadingMidFile };
enum class User { ClicksAbort, ClosesWindow };

constexpr std::int64_t LARGE = 64 * 1024 * 1024;  // far more than the sockets buffer

class AbortWaitTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    winsock::WSASetBlockingHook(KeepWindowPainted);
    abortButton = win::GetDlgItem(app.mainWindow, IDC_SEND);
    win::EnableWindow(abortButton, win::TRUE_);
    win::testing::MessageBoxes().clear();
  }
  void TearDown() override {
    winsock::WSAUnhookBlockingHook();
    win::EnableWindow(abortButton, win::FALSE_);
    // What the user queued is not the next test's.
    win::MSG msg;
    while (win::PeekMessage(&msg, app.mainWindow, 0, 0, win::PM_REMOVE)) {
    }
    EngineTest::TearDown();
  }

  static peers::Script ScriptFor(Remote remote, std::atomic<bool>* stopped,
                                 std::shared_future<void> runOver) {
    return [=](peers::Connection& c) {
      c.readHandshake();
      if (remote != Remote::SilentAfterHandshake) {
        c.send("\0"sv);
        c.send("\0"sv);  // rcp -t is ready
        c.expect("C0600 67108864 large\n");
        if (remote == Remote::StopsReadingMidFile) c.send("\0"sv);
      }
      *stopped = true;
      // Neither a word nor a read until the client's run is over.
      if (runOver.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        c.fail("the client's run did not end");
      c.readUntilClose();
    };
  }

  // The user acts once the remote has stopped and the engine waits in a
  // blocking call (not in a pump, which would see the click anyway).
  void ActWhenBlocked(User user, const std::atomic<bool>& stopped) {
    timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QObject::connect(timer.get(), &QTimer::timeout, [this, user, &stopped] {
      if (!stopped || !winsock::WSAIsBlocking()) return;
      timer->stop();
      actedWhileBlocked = true;
      if (user == User::ClicksAbort) {
        win::testing::Click(abortButton);
      } else {
        win::testing::WidgetOf(app.mainWindow)->close();
      }
    });
    timer->start();
  }

  win::HWND abortButton{};
  std::unique_ptr<QTimer> timer;
  bool actedWhileBlocked = false;
};

TEST_F(AbortWaitTest, AQueuedAbortOrCloseEndsTheWaitAsTheUsersAbort) {
  std::string path = Path("large");
  { std::ofstream(path, std::ios::binary).seekp(LARGE - 1).put('x'); }
  struct Case {
    Remote remote;
    User user;
  } cases[] = {
      {Remote::SilentAfterHandshake, User::ClicksAbort},
      {Remote::SilentAfterHandshake, User::ClosesWindow},
      {Remote::SilentAfterFileRecord, User::ClicksAbort},
      {Remote::SilentAfterFileRecord, User::ClosesWindow},
      {Remote::StopsReadingMidFile, User::ClicksAbort},
      {Remote::StopsReadingMidFile, User::ClosesWindow},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::Message() << "remote " << static_cast<int>(row.remote) << ", user "
                                    << static_cast<int>(row.user));
    ASSERT_TRUE(win::IsWindow(app.mainWindow));
    testapp::ClearLog();
    transfer.bytesMoved = 0;
    std::atomic<bool> stopped{false};
    std::promise<void> over;
    peers::ScriptedPeer peer("", ScriptFor(row.remote, &stopped, over.get_future().share()));
    actedWhileBlocked = false;
    ActWhenBlocked(row.user, stopped);

    bool aborted = Run({}, {path, HostFor(peer) + ":d"});
    timer.reset();
    over.set_value();
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(actedWhileBlocked);
    EXPECT_EQ(transfer.outcome, RunOutcome::Aborted);
    EXPECT_EQ(transfer.remoteSocket, winsock::INVALID_SOCKET);
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
    EXPECT_TRUE(win::testing::MessageBoxes().empty()) << win::testing::MessageBoxes()[0].text;
    std::string log = testapp::LogText();
    EXPECT_EQ(log.find("lost connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not connect"), std::string::npos) << log;
    EXPECT_NE(log.find("rcp: aborted"), std::string::npos) << log;
    if (row.remote == Remote::StopsReadingMidFile) {
      EXPECT_GT(transfer.bytesMoved, 0);
      EXPECT_LT(transfer.bytesMoved, LARGE);
    }
    // The click or the close is still queued for the window to carry out.
    win::MSG msg;
    EXPECT_TRUE(win::PeekMessage(&msg, app.mainWindow, 0, 0, win::PM_REMOVE));
    EXPECT_TRUE(msg.hwnd == abortButton || msg.message == win::WM_SYSCOMMAND);
    ASSERT_TRUE(peer.waitDone(std::chrono::seconds(30))) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
  }
}

// The remote goes away in the middle of a large file: the first send the
// sockets layer refuses ends the file and the run; nothing after it counts.
TEST_F(AbortWaitTest, ADeadConnectionEndsTheFileAtOnce) {
  std::string path = Path("large");
  { std::ofstream(path, std::ios::binary).seekp(LARGE - 1).put('x'); }
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptRecord(c, "C0600 67108864 large\n");
    c.readExactly(4096);
    c.reset();
  });
  EXPECT_TRUE(Run({}, {path, HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_NE(testapp::LogText().find("rcp: lost connection"), std::string::npos) << testapp::LogText();
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
  EXPECT_LT(transfer.bytesMoved, LARGE / 2);
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// A refused connection is tried again after a pause that dispatches what is
// queued: a click on Abort there ends the run, before the next attempt.
TEST_F(AbortWaitTest, AnAbortClickDuringTheBackOffEndsTheConnectionAttempt) {
  testapp::WriteFile(Path("f"), "1");
  winsock::SetHostOverride("refusing", "refusing.test", {"127.0.0.250"});
  ui.runningArgs.count = 2;  // a Send from the window: the button reads Abort
  win::testing::Click(abortButton);
  winsock::ResetConnectAttemptCount();
  bool aborted = Run({}, {Path("f"), "refusing:d"});
  ui.runningArgs.count = 0;
  EXPECT_TRUE(aborted);
  EXPECT_EQ(transfer.outcome, RunOutcome::Aborted);
  EXPECT_EQ(winsock::ConnectAttemptCount(), 1);
  EXPECT_TRUE(win::testing::MessageBoxes().empty());
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

}  // namespace
