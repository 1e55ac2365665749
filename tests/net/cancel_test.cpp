// Cancelling a blocking call from the blocking hook, and the close that never
// waits on a peer after an abort.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace
