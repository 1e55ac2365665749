// Cancelling a blocking call from the blocking hook, and the close that never
// waits on a peer after an abort.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "net/testing.h"
#include "net/winsock.h"

namespace {

namespace ws = winsock;

// A listening POSIX socket on 127.0.0.1 and the one connection it accepts.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = address.sin_port;
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  int peer() const { return peer_; }
  ws::SOCKET Connect() {
    ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
    ws::sockaddr_in remote{};
    remote.sin_family = ws::AF_INET_;
    remote.sin_port = port_;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(ws::connect(s, &remote, sizeof remote), 0);
    peer_ = ::accept(fd_, nullptr, nullptr);
    return s;
  }
  // Everything until the client's end; *reset when that end was a reset.
  std::string ReadToEnd(bool* reset) {
    std::string got;
    char buffer[65536];
    for (;;) {
      pollfd entry{peer_, POLLIN, 0};
      if (::poll(&entry, 1, 10000) <= 0) break;
      ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        *reset = n < 0 && errno == ECONNRESET;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

int hookCalls = 0;
bool blockingSeenInHook = false;

bool CancellingHook() {
  ++hookCalls;
  blockingSeenInHook = ws::WSAIsBlocking();
  ws::WSACancelBlockingCall();
  return false;
}

// The time the boundary sees when it decides whether the hook is due.
std::chrono::steady_clock::time_point fakeNow{std::chrono::hours(1)};
std::chrono::steady_clock::time_point FakeClock() { return fakeNow; }

bool CountingHook() {
  ++hookCalls;
  return false;
}

// Writes a counting byte pattern to fd as fast as the reader takes it, never
// pausing, until it is stopped or the reader goes.
class EndlessWriter {
 public:
  explicit EndlessWriter(int fd)
      : thread_([this, fd] {
          char block[16384];
          while (!stop_) {
            for (char& c : block) c = static_cast<char>(next_++);
            for (std::size_t at = 0; at < sizeof block && !stop_;) {
              pollfd entry{fd, POLLOUT, 0};
              if (::poll(&entry, 1, 100) <= 0) continue;
              ssize_t n = ::send(fd, block + at, sizeof block - at, MSG_NOSIGNAL);
              if (n <= 0) return;
              at += static_cast<std::size_t>(n);
            }
          }
        }) {}
  ~EndlessWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::uint8_t next_ = 0;
  std::thread thread_;
};

class Cancel : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::WSADATA data;
    ASSERT_EQ(ws::WSAStartup(0x0101, &data), 0);
    hookCalls = 0;
    blockingSeenInHook = false;
  }
  void TearDown() override {
    ws::WSAUnhookBlockingHook();
    ws::SetHookClockForTests(nullptr);
    ws::WSACleanup();
  }

  void HardClose(ws::SOCKET s) {
    ws::linger hard{1, 0};
    ASSERT_EQ(ws::setsockopt(s, ws::SOL_SOCKET_, ws::SO_LINGER_, reinterpret_cast<const char*>(&hard),
                             sizeof hard),
              0);
    EXPECT_EQ(ws::closesocket(s), 0);
  }

  Listener listener;
};

TEST_F(Cancel, OutsideTheHookThereIsNothingToCancel) {
  EXPECT_EQ(ws::WSACancelBlockingCall(), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
  EXPECT_FALSE(ws::WSAIsBlocking());
}

TEST_F(Cancel, AWaitingRecvFailsWithWsaeintrOnceTheHookCancelsIt) {
  ws::SOCKET s = listener.Connect();
  ws::WSASetBlockingHook(CancellingHook);
  char byte;
  EXPECT_EQ(ws::recv(s, &byte, 1, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINTR);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_TRUE(blockingSeenInHook);
  EXPECT_FALSE(ws::WSAIsBlocking());
  EXPECT_EQ(ws::closesocket(s), 0);
  EXPECT_EQ(ws::OpenSocketCount(), 0);
}

TEST_F(Cancel, OptionsOtherThanLingerAreRefused) {
  ws::SOCKET s = listener.Connect();
  int on = 1;
  EXPECT_EQ(ws::setsockopt(s, ws::SOL_SOCKET_, 0x0008, reinterpret_cast<const char*>(&on), sizeof on),
            ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOPROTOOPT);
  ws::closesocket(s);
}

// What the kernel takes at once still goes out: the error record that tells
// the remote why the run ended reaches it, in an orderly close.
TEST_F(Cancel, AHardCloseStillSendsWhatTheKernelTakes) {
  ws::SOCKET s = listener.Connect();
  const std::string record = "\x01rcp: aborting\n";
  ASSERT_EQ(ws::send(s, record.data(), static_cast<int>(record.size()), 0),
            static_cast<int>(record.size()));
  HardClose(s);
  bool reset = false;
  EXPECT_EQ(listener.ReadToEnd(&reset), record);
  EXPECT_FALSE(reset);
  EXPECT_EQ(ws::OpenSocketCount(), 0);
}

// A peer that stopped reading: the send waits until the hook cancels it, and
// the close after it neither waits nor leaves the cut stream looking whole.
TEST_F(Cancel, AfterACancelledSendTheHardCloseResetsAtOnce) {
  ws::SOCKET s = listener.Connect();
  ws::WSASetBlockingHook(CancellingHook);
  std::string block(65536, 'x');
  std::size_t accepted = 0;
  while (ws::send(s, block.data(), static_cast<int>(block.size()), 0) != ws::SOCKET_ERROR)
    accepted += block.size();
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINTR);
  EXPECT_EQ(hookCalls, 1);
  HardClose(s);
  bool reset = false;
  std::string got = listener.ReadToEnd(&reset);
  EXPECT_TRUE(reset) << got.size() << " bytes, then an orderly end";
  EXPECT_LE(got.size(), accepted + block.size());
}

// A peer that never pauses never makes a read wait: the hook is served by
// the clock all the same, as often as its time comes and no more often.
TEST_F(Cancel, TheHookIsServedByTimeWhileAPeerNeverPauses) {
  struct Case {
    std::chrono::milliseconds perRead;  // the clock's advance before each read
    int reads;
    int fewestCalls, mostCalls;
  } cases[] = {
      {std::chrono::milliseconds(25), 200, 199, 200},  // the first read starts the hook's time
      {std::chrono::milliseconds(1), 200, 9, 11},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.perRead.count());
    Listener peer;
    ws::SOCKET s = peer.Connect();
    EndlessWriter writer(peer.peer());
    ws::SetHookClockForTests(FakeClock);
    ws::WSASetBlockingHook(CountingHook);
    hookCalls = 0;
    std::string block(65536, '\0');
    for (int i = 0; i < row.reads; ++i) {
      fakeNow += row.perRead;
      ASSERT_GT(ws::recv(s, block.data(), static_cast<int>(block.size()), 0), 0);
    }
    EXPECT_GE(hookCalls, row.fewestCalls);
    EXPECT_LE(hookCalls, row.mostCalls);
    ws::WSAUnhookBlockingHook();
    HardClose(s);
  }
}

// Abort while the bytes keep coming: the read fails at once, and nothing
// the peer sent is lost to the next read.
TEST_F(Cancel, ACancelWhileAPeerNeverPausesLosesNoByte) {
  ws::SOCKET s = listener.Connect();
  EndlessWriter writer(listener.peer());
  ws::SetHookClockForTests(FakeClock);
  ws::WSASetBlockingHook(CountingHook);  // the clock stands still: not due
  char byte = 0;
  ASSERT_EQ(ws::recv(s, &byte, 1, 0), 1);
  std::uint8_t expected = 1;
  std::string block(65536, '\0');
  for (int i = 0; i < 50; ++i) {
    int got = ws::recv(s, block.data(), static_cast<int>(block.size()), 0);
    ASSERT_GT(got, 0);
    for (int j = 0; j < got; ++j, ++expected) ASSERT_EQ(static_cast<std::uint8_t>(block[j]), expected);
  }
  ws::WSASetBlockingHook(CancellingHook);
  fakeNow += std::chrono::milliseconds(25);
  EXPECT_EQ(ws::recv(s, block.data(), static_cast<int>(block.size()), 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINTR);
  EXPECT_EQ(hookCalls, 1);
  ws::WSAUnhookBlockingHook();
  int got = ws::recv(s, block.data(), static_cast<int>(block.size()), 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(static_cast<std::uint8_t>(block[0]), expected);
  HardClose(s);
}

// A stream that trickles in is let gather between bulk reads; its last few
// bytes, fewer than it gathers for, still arrive at once, and the answer to
// them goes out. A hook that gives up after two seconds keeps a stall from
// hanging the test.
int patientHookCalls = 0;
bool CancelAfterTwoSeconds() {
  if (++patientHookCalls == 100) ws::WSACancelBlockingCall();
  return false;
}

TEST_F(Cancel, ATricklingStreamsLastBytesArriveAndItsAnswerGoesOut) {
  ws::SOCKET s = listener.Connect();
  const int pieces = 40;
  std::thread peer([fd = listener.peer()] {
    std::string piece(1024, 't');
    for (int i = 0; i < pieces; ++i) {
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::send(fd, "tail", 4, MSG_NOSIGNAL);
    char answer = 0;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) > 0 && ::recv(fd, &answer, 1, 0) == 1 && answer == '?')
      ::send(fd, "done", 4, MSG_NOSIGNAL);
  });
  patientHookCalls = 0;
  ws::WSASetBlockingHook(CancelAfterTwoSeconds);
  std::string got;
  std::string block(1 << 20, '\0');
  while (got.size() < pieces * 1024u + 4) {
    int n = ws::recv(s, block.data(), static_cast<int>(block.size()), 0);
    if (n <= 0) break;
    got.append(block.data(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, std::string(pieces * 1024, 't') + "tail");
  ASSERT_EQ(ws::send(s, "?", 1, 0), 1);
  char done[4] = {};
  EXPECT_EQ(ws::recv(s, done, sizeof done, 0), 4) << ws::WSAGetLastError();
  EXPECT_EQ(std::string(done, 4), "done");
  peer.join();
  ws::WSAUnhookBlockingHook();
  EXPECT_EQ(ws::closesocket(s), 0);
}

}  // namespace
