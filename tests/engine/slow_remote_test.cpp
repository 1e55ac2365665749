// While the engine waits for a slow remote, Qt still runs: the window paints.
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/engine_fixture.h"
#include "ui/ui.h"

namespace {

class SlowRemoteTest : public EngineTest {
 protected:
  void TearDown() override {
    winsock::WSAUnhookBlockingHook();
    EngineTest::TearDown();
  }
};

TEST_F(SlowRemoteTest, QtRunsWhileTheEngineWaits) {
  std::atomic<bool> qtRanDuringTheWait{false};
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    c.expect("\0"sv);
    // Say nothing until Qt has run in the client, or give up after a while.
    for (int i = 0; i < 500 && !qtRanDuringTheWait; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ProvideFile(c, "C0644 1 x\n", "z");
    c.close();
  });
  winsock::WSASetBlockingHook(KeepWindowPainted);
  QTimer::singleShot(50, [&] {
    if (transfer.remoteSocket != winsock::INVALID_SOCKET) qtRanDuringTheWait = true;
  });
  EXPECT_FALSE(Run({}, {HostFor(peer) + ":x", dir}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(qtRanDuringTheWait);
}

}  // namespace
