// What the remote end does over ssh: a remote command that is missing, one
// that falls silent or stops reading (Abort ends the wait), a session that
// dies mid-file, and the exact bytes a scripted remote sees.
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/engine_fixture.h"
#include "net/ssh_fixture.h"
#include "peers/scripted_peer.h"

namespace {

using peers::SshServer;
using namespace std::literals;

constexpr std::int64_t LARGE = 64 * 1024 * 1024;  // far more than the channel's window

class SshRemoteTest : public SshTest {
 protected:
  void TearDown() override {
    winsock::WSAUnhookBlockingHook();
    win::MSG msg;
    while (win::PeekMessage(&msg, app.mainWindow, 0, 0, win::PM_REMOVE)) {
    }
    winsock::ClearHostOverrides();
    SshTest::TearDown();
  }
  // The client's key runs command whatever the client asks for.
  void Force(const std::string& command) { remote->authorize(clientKey, "command=\"" + command + "\""); }

  // Clicks Abort once the engine waits in a blocking call.
  void AbortWhenBlocked() {
    winsock::WSASetBlockingHook(KeepWindowPainted);
    abortButton = win::GetDlgItem(app.mainWindow, IDC_SEND);
    win::EnableWindow(abortButton, win::TRUE_);
    timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QObject::connect(timer.get(), &QTimer::timeout, [this] {
      if (!winsock::WSAIsBlocking() || transfer.bytesMoved < minimumMoved) return;
      if (!awaitLogged.empty() && testapp::LogText().find(awaitLogged) == std::string::npos) return;
      timer->stop();
      win::testing::Click(abortButton);
    });
    timer->start();
  }

  win::HWND abortButton{};
  std::unique_ptr<QTimer> timer;
  std::int64_t minimumMoved = 0;
  std::string awaitLogged;  // and Abort waits until the log shows it
};

TEST_P(SshRemoteTest, AMissingScpShowsItsStderrAndFailsTheCopy) {
  Force("scp-is-not-here -t x");
  testapp::WriteFile(Path("f.txt"), "hello");
  EXPECT_TRUE(Run({}, {Path("f.txt"), "peer:d"}));
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
  EXPECT_NE(testapp::LogText().find("scp-is-not-here: not found"), std::string::npos) << Why();
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

TEST_P(SshRemoteTest, AbortEndsTheWaitForASilentRemoteAndForOneThatStopsReading) {
  std::string large = Path("large");
  { std::ofstream(large, std::ios::binary).seekp(LARGE - 1).put('x'); }
  struct Case {
    const char* name;
    const char* command;
    std::int64_t moved;  // bytes sent before Abort is clicked
  } cases[] = {
      {"silent", "sleep 30", 0},
      // Ready, takes the file's record, then reads no more.
      {"stops reading", "printf '\\000'; head -n 1 >/dev/null; printf '\\000'; exec sleep 30", 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    remote->authorize(clientKey, std::string("command=\"") + row.command + "\"");
    testapp::ClearLog();
    transfer.bytesMoved = 0;
    minimumMoved = row.moved;
    AbortWhenBlocked();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Run({}, {large, "peer:d"}));
    timer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(transfer.outcome, RunOutcome::Aborted) << Why();
    EXPECT_NE(testapp::LogText().find("rcp: aborted"), std::string::npos) << Why();
    EXPECT_LT(transfer.bytesMoved, LARGE);
    EXPECT_GE(transfer.bytesMoved, row.moved);
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
    winsock::WSAUnhookBlockingHook();
    win::MSG msg;
    while (win::PeekMessage(&msg, app.mainWindow, 0, 0, win::PM_REMOVE)) {
    }
  }
}

// This process's resident memory at its peak since the last ResetPeakMemory, in KiB.
long PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The sanitizer's quarantine keeps what libssh frees per packet: resident
// memory says nothing about our own buffers there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEMORY_MEASURABLE = false;
#else
constexpr bool MEMORY_MEASURABLE = true;
#endif

// 100 MB of stderr without a line end before scp runs: one line of it is
// logged, cut, the copy goes through, and the line never costs its length.
TEST_P(SshRemoteTest, StderrWithoutALineEndIsCutAndTheCopyGoesOn) {
  Force("head -c 100000000 /dev/zero | tr '\\000' A >&2; eval $SSH_ORIGINAL_COMMAND");
  std::string remoteDir = remote->freshDir("flood");
  testapp::WriteFile(Path("f.txt"), "hello");
  ResetPeakMemory();
  long before = PeakMemoryKiB();
  ASSERT_FALSE(Run({}, {Path("f.txt"), "peer:" + remoteDir})) << Why();
  long grown = PeakMemoryKiB() - before;
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/f.txt"), "hello");
  std::string log = testapp::LogText();
  EXPECT_NE(log.find(std::string(511, 'A') + "... (cut: the line goes on)\n"), std::string::npos)
      << log.substr(0, 2000);
  EXPECT_EQ(log.find(std::string(512, 'A')), std::string::npos);
  EXPECT_LT(log.size(), 2000u);
  if (MEMORY_MEASURABLE) {
    EXPECT_LT(grown, 48 * 1024) << "KiB";
  }
}

// A remote that floods stderr and never ends: Abort is seen and ends the
// copy, and the log holds a bounded part of the flood.
TEST_P(SshRemoteTest, AbortEndsACopyWhoseRemoteFloodsStderr) {
  struct Case {
    const char* name;
    const char* command;
    const char* logged;
  } cases[] = {
      {"no line end", "tr '\\000' A </dev/zero >&2", "... (cut: the line goes on)\n"},
      {"short lines", "yes >&2", "ssh: the remote's stderr goes on past 1000 lines; the rest is not logged\n"},
  };
  testapp::WriteFile(Path("f.txt"), "hello");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Force(row.command);
    testapp::ClearLog();
    minimumMoved = 0;
    awaitLogged = row.logged;
    ResetPeakMemory();
    long before = PeakMemoryKiB();
    AbortWhenBlocked();
    EXPECT_TRUE(Run({}, {Path("f.txt"), "peer:d"}));
    long grown = PeakMemoryKiB() - before;
    timer.reset();
    EXPECT_EQ(transfer.outcome, RunOutcome::Aborted) << Why();
    std::string log = testapp::LogText();
    EXPECT_NE(log.find(row.logged), std::string::npos) << log.substr(0, 2000);
    EXPECT_LT(log.size(), 64u * 1024u);
    if (MEMORY_MEASURABLE) {
      EXPECT_LT(grown, 48 * 1024) << "KiB";
    }
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
    awaitLogged.clear();
    winsock::WSAUnhookBlockingHook();
    win::MSG msg;
    while (win::PeekMessage(&msg, app.mainWindow, 0, 0, win::PM_REMOVE)) {
    }
  }
}

// The session dies mid-file: the connection is lost (closed by dropbear,
// reset by sshd), and the file it would have replaced stays whole.
TEST_P(SshRemoteTest, ASessionKilledMidFileIsALostConnectionAndTheOldFileStays) {
  Force("head -c 1 >/dev/null; printf 'C0644 67108864 big\\n'; head -c 1 >/dev/null; "
        "head -c 1000000 /dev/zero; kill -9 $PPID");
  std::string back = Path("back");
  std::filesystem::create_directories(back);
  testapp::WriteFile(back + "/big", "the old content");
  EXPECT_TRUE(Run({}, {"peer:big", back}));
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed) << Why();
  std::string log = testapp::LogText();
  EXPECT_TRUE(log.find("rcp: lost connection") != std::string::npos ||
              log.find("rcp: socket recv error (10054)") != std::string::npos)
      << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/big"), "the old content");
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SshRemoteTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

// Over ssh the scripted peer sees every byte: the command line OpenSSH's scp
// would send, then the records, as over rsh.
class SshExactBytesTest : public SshTest {};

std::string ReadCommandLine(peers::Connection& c) {
  std::string line;
  for (std::string byte; (byte = c.readExactly(1)).size() == 1 && byte[0] != '\0';) line += byte;
  return line;
}

TEST_P(SshExactBytesTest, TheRemoteCommandAndTheRecordsAreScpsOwn) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  testapp::WriteFile(Path("a.txt"), "hello");
  testapp::WriteFile(Path("b.txt"), "");
  using File = std::pair<std::string, std::string>;  // C record, data
  struct Case {
    TransferFlags flags;
    std::vector<std::string> sources;
    std::string target;
    std::string command;
    std::vector<File> files;
  } cases[] = {
      {{}, {"a.txt"}, "d", "scp -t d", {{"C0600 5 a.txt\n", "hello"}}},
      {{.recursive = true}, {"a.txt", "b.txt"}, "", "scp -r -d -t .",
       {{"C0600 5 a.txt\n", "hello"}, {"C0600 0 b.txt\n", ""}}},
      {{}, {"a.txt"}, "-odd", "scp -t -- -odd", {{"C0600 5 a.txt\n", "hello"}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.command);
    std::string command;
    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      command = ReadCommandLine(c);
      c.send("\0"sv);
      for (const File& file : row.files) AcceptFile(c, file.first, file.second);
      c.expect("");  // nothing more before the end
    });
    remote->authorize(clientKey, "command=\"" TARN_SOURCE_DIR "/tests/peers/ssh-forward.sh " + peer.address() + "\"");
    std::vector<std::string> words;
    for (const std::string& source : row.sources) words.push_back(Path(source));
    words.push_back("peer:" + row.target);
    EXPECT_FALSE(Run(row.flags, words)) << Why();
    EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    EXPECT_EQ(command, row.command);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SshExactBytesTest, ::testing::Values(SshServer::Dropbear), ServerName);

}  // namespace
