// The sockets boundary against real loopback sockets: Windows Sockets codes,
// start-up, host look-ups, and the buffering that must leave the bytes on the
// wire exactly as the program sent them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/testing.h"
#include "net/winsock.h"

namespace {

namespace ws = winsock;

constexpr int kPeerPatienceMs = 10000;  // a peer gives up after this, so a fault fails instead of hanging

// A POSIX socket of the test's own, bound to 127.0.0.1 (or any address) on an
// ephemeral port (or the port given); closed with the object.
class RawSocket {
 public:
  explicit RawSocket(bool anyAddress = false, std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = anyAddress ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int fd() const { return fd_; }
  bool bound() const { return bound_; }
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

 private:
  int fd_;
  bool bound_ = false;
};

bool WaitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, kPeerPatienceMs) > 0;
}

// Up to count bytes, fewer when the connection ends or stays silent too long.
std::string ReadExactly(int fd, std::size_t count) {
  std::string data;
  char block[4096];
  while (data.size() < count && WaitFor(fd, POLLIN)) {
    ssize_t got = ::read(fd, block, std::min(sizeof block, count - data.size()));
    if (got <= 0) break;
    data.append(block, got);
  }
  return data;
}

std::string ReadToEnd(int fd) { return ReadExactly(fd, std::string::npos); }

void WriteAll(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += n;
  }
}

// A listener on 127.0.0.1 whose one connection a thread hands to serve; the
// destructor waits for serve to finish.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int)> serve) {
    ::listen(listener_.fd(), 1);
    thread_ = std::thread([this, serve = std::move(serve)] {
      if (!WaitFor(listener_.fd(), POLLIN)) return;
      int connection = ::accept(listener_.fd(), nullptr, nullptr);
      if (connection < 0) return;
      serve(connection);
      ::close(connection);
    });
  }
  ~LoopbackPeer() { thread_.join(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  RawSocket listener_;
  std::thread thread_;
};

ws::sockaddr_in Loopback(std::uint16_t port) {
  ws::sockaddr_in address{};
  address.sin_family = ws::AF_INET_;
  address.sin_port = ws::htons(port);
  address.sin_addr.s_addr = ws::htonl(0x7F000001);
  return address;
}

ws::SOCKET ConnectTo(std::uint16_t port) {
  ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
  EXPECT_GE(s, 0);
  ws::sockaddr_in address = Loopback(port);
  EXPECT_EQ(ws::connect(s, &address, sizeof address), 0) << ws::WSAGetLastError();
  return s;
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return data;
}

std::string ReceiveAll(ws::SOCKET s, const std::vector<int>& sizes) {
  std::string data;
  std::vector<char> block(static_cast<std::size_t>(*std::max_element(sizes.begin(), sizes.end())));
  for (std::size_t i = 0;; ++i) {
    int got = ws::recv(s, block.data(), sizes[i % sizes.size()], 0);
    if (got <= 0) {
      EXPECT_EQ(got, 0) << ws::WSAGetLastError();
      return data;
    }
    data.append(block.data(), got);
  }
}

TEST(Winsock, StartupGrantsExactly11) {
  const std::pair<std::uint16_t, int> cases[] = {
      {0x0101, 0}, {0x0202, 0}, {0x0201, 0}, {0x0001, ws::WSAVERNOTSUPPORTED}, {0x0000, ws::WSAVERNOTSUPPORTED},
  };
  for (auto [requested, result] : cases) {
    ws::WSADATA data{};
    EXPECT_EQ(ws::WSAStartup(requested, &data), result) << requested;
    EXPECT_EQ(data.wHighVersion, ws::MAKEWORD(1, 1));
    if (result != 0) continue;
    EXPECT_EQ(data.wVersion, ws::MAKEWORD(1, 1));
    // Logged as one line, with nothing put between the two.
    EXPECT_EQ(std::string(data.szDescription) + data.szSystemStatus, "Tarn Sockets 1.1 on Linux. Running.");
    EXPECT_EQ(ws::WSACleanup(), 0);
  }
  EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
}

// Each row provokes one failure and names the code the program must see.
TEST(Winsock, FailuresGiveWindowsSocketsCodes) {
  struct Case {
    const char* name;
    std::function<int()> provoke;  // returns the failing call's result
    int code;
  };
  const Case cases[] = {
      {"refused",
       [] {
         RawSocket closed;  // bound, not listening: the kernel refuses
         ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
         ws::sockaddr_in address = Loopback(closed.port());
         int result = ws::connect(s, &address, sizeof address);
         int code = ws::WSAGetLastError();
         ws::closesocket(s);
         ws::WSASetLastError(code);
         return result;
       },
       ws::WSAECONNREFUSED},
      {"address in use",
       [] {
         RawSocket taken(/*anyAddress=*/true);
         ::listen(taken.fd(), 1);
         ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
         ws::sockaddr_in local{};
         local.sin_family = ws::AF_INET_;
         local.sin_addr.s_addr = ws::INADDR_ANY_;
         local.sin_port = ws::htons(taken.port());
         int result = ws::bind(s, &local, sizeof local);
         int code = ws::WSAGetLastError();
         ws::closesocket(s);
         ws::WSASetLastError(code);
         return result;
       },
       ws::WSAEADDRINUSE},
      {"not a socket", [] { return ws::send(12345, "x", 1, 0); }, ws::WSAENOTSOCK},
      {"not connected",
       [] {
         ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
         char byte;
         int result = ws::recv(s, &byte, 1, 0);
         int code = ws::WSAGetLastError();
         ws::closesocket(s);
         ws::WSASetLastError(code);
         return result;
       },
       ws::WSAENOTCONN},
      {"no such family", [] { return ws::socket(16, ws::SOCK_STREAM_, 0); }, ws::WSAEAFNOSUPPORT},  // AppleTalk
  };
  for (const Case& c : cases) {
    ws::WSASetLastError(0);
    EXPECT_EQ(c.provoke(), ws::SOCKET_ERROR) << c.name;
    errno = EBADF;  // the boundary keeps its own code, whatever errno says later
    EXPECT_EQ(ws::WSAGetLastError(), c.code) << c.name;
  }
}

TEST(Winsock, ReservedPortNeedsPrivilege) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind any port";
  RawSocket probe(/*anyAddress=*/true, 1023);
  if (probe.bound()) GTEST_SKIP() << "this system lets everyone bind port 1023";
  ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
  ws::sockaddr_in local{};
  local.sin_family = ws::AF_INET_;
  local.sin_port = ws::htons(1023);
  EXPECT_EQ(ws::bind(s, &local, sizeof local), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEACCES);
  ws::closesocket(s);
}

TEST(Winsock, CountsSocketsAndConnectAttempts) {
  RawSocket closed;
  int openBefore = ws::OpenSocketCount();
  ws::ResetConnectAttemptCount();
  ws::SOCKET s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
  EXPECT_EQ(ws::OpenSocketCount(), openBefore + 1);
  ws::sockaddr_in address = Loopback(closed.port());
  EXPECT_EQ(ws::connect(s, &address, sizeof address), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::closesocket(s), 0);
  EXPECT_EQ(ws::OpenSocketCount(), openBefore);
  s = ws::socket(ws::AF_INET_, ws::SOCK_STREAM_, 0);
  EXPECT_EQ(ws::connect(s, &address, sizeof address), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::ConnectAttemptCount(), 2);
  ws::closesocket(s);
  EXPECT_EQ(ws::closesocket(s), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
  EXPECT_EQ(ws::OpenSocketCount(), openBefore);
}

std::vector<std::string> Addresses(const ws::hostent* host) {
  std::vector<std::string> dotted;
  for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
    ws::in_addr address;
    std::memcpy(&address.s_addr, *entry, 4);
    dotted.push_back(ws::inet_ntoa(address));
  }
  return dotted;
}

TEST(Winsock, HostOverrideGivesEveryAddress) {
  ws::SetHostOverride("Alias", "official.example.org", {"127.0.0.2", "127.0.0.3", "10.1.2.3"});
  ws::SetHostOverride("nowhere", "nowhere", {});
  const ws::hostent* host = ws::gethostbyname("alias");
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host->h_name, "official.example.org");
  ASSERT_NE(host->h_aliases[0], nullptr);
  EXPECT_STREQ(host->h_aliases[0], "alias");
  EXPECT_EQ(host->h_aliases[1], nullptr);
  EXPECT_EQ(host->h_addrtype, ws::AF_INET_);
  EXPECT_EQ(host->h_length, 4);
  EXPECT_EQ(Addresses(host), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "10.1.2.3"}));

  ws::WSASetLastError(0);
  EXPECT_EQ(ws::gethostbyname("nowhere"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAHOST_NOT_FOUND);

  ws::ClearHostOverrides();
  ws::WSASetLastError(0);
  EXPECT_EQ(ws::gethostbyname("nowhere"), nullptr) << "the resolver knows a host called nowhere";
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAHOST_NOT_FOUND);
}

TEST(Winsock, ResolverLookUps) {
  ws::ClearHostOverrides();
  const ws::hostent* host = ws::gethostbyname("127.0.0.1");
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host->h_name, "127.0.0.1");
  EXPECT_EQ(Addresses(host), std::vector<std::string>{"127.0.0.1"});
  host = ws::gethostbyname("localhost");
  ASSERT_NE(host, nullptr);
  std::vector<std::string> addresses = Addresses(host);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());

  const ws::servent* service = ws::getservbyname("cmd", "tcp");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->s_port, ws::htons(514));
  EXPECT_STREQ(service->s_proto, "tcp");
  EXPECT_EQ(ws::getservbyname("no-such-service", "tcp"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSANO_DATA);
}

TEST(Winsock, ByteOrder) {
  EXPECT_EQ(ws::htons(0x1234), htons(0x1234));
  EXPECT_EQ(ws::ntohs(ws::htons(514)), 514);
  EXPECT_EQ(ws::htonl(0x7F000001), htonl(0x7F000001));
  EXPECT_STREQ(ws::inet_ntoa(ws::in_addr{ws::htonl(0xC0A80A01)}), "192.168.10.1");
}

// Many small sends, then a recv that must wait: the peer answers only once it
// has every byte, so the boundary has to flush before it waits.
TEST(Winsock, SmallSendsReachThePeerInOrderBeforeABlockingRecv) {
  const std::string sent = Pattern(200003);  // more than one write buffer
  std::string seen;
  {
    LoopbackPeer peer([&](int fd) {
      seen = ReadExactly(fd, sent.size());
      WriteAll(fd, "!");
    });
    ws::SOCKET s = ConnectTo(peer.port());
    const int pieces[] = {1, 7, 512, 3, 1, 1, 64};
    for (std::size_t done = 0, i = 0; done < sent.size(); ++i) {
      int length = static_cast<int>(std::min<std::size_t>(pieces[i % 7], sent.size() - done));
      EXPECT_EQ(ws::send(s, sent.data() + done, length, 0), length);
      done += length;
    }
    char answer = 0;
    EXPECT_EQ(ws::recv(s, &answer, 1, 0), 1);
    EXPECT_EQ(answer, '!');
    ws::closesocket(s);
  }
  EXPECT_EQ(seen.size(), sent.size());
  EXPECT_TRUE(seen == sent) << "the peer saw other bytes than were sent";
}

// Small recvs after a big write of the peer lose nothing and keep the order,
// also between large ones (which bypass the socket's buffer: one that comes
// while the buffer still holds bytes must take those first); after the
// peer's close, recv gives 0, and again 0.
TEST(Winsock, RecvsOfAnySizeLoseNothingAndEndWithZero) {
  const std::vector<int> patterns[] = {
      {1, 1, 512, 1, 3, 100, 1},
      {1, 200000, 7, 65536, 65535, 1, 1000000},
      {65536, 3, 65536},
  };
  const std::string written = Pattern(3000007);
  for (const std::vector<int>& sizes : patterns) {
    SCOPED_TRACE(sizes[1]);
    LoopbackPeer peer([&](int fd) { WriteAll(fd, written); });
    ws::SOCKET s = ConnectTo(peer.port());
    std::string received = ReceiveAll(s, sizes);
    EXPECT_EQ(received.size(), written.size());
    EXPECT_TRUE(received == written);
    char byte;
    EXPECT_EQ(ws::recv(s, &byte, 1, 0), 0);
    ws::closesocket(s);
  }
}

// recv delivers what is there and does not wait to fill the caller's buffer.
TEST(Winsock, RecvReturnsFewerBytesThanAsked) {
  std::atomic<bool> peerClosing{false};
  LoopbackPeer peer([&](int fd) {
    WriteAll(fd, "abc");
    ReadExactly(fd, 1);  // the client's go-ahead
    peerClosing = true;
  });
  ws::SOCKET s = ConnectTo(peer.port());
  char buffer[512];
  EXPECT_EQ(ws::recv(s, buffer, sizeof buffer, 0), 3);
  EXPECT_FALSE(peerClosing) << "recv waited for more than the peer had sent";
  EXPECT_EQ(std::string(buffer, 3), "abc");
  ws::send(s, "g", 1, 0);
  EXPECT_EQ(ws::recv(s, buffer, sizeof buffer, 0), 0);
  ws::closesocket(s);
}

struct HookRecord {
  int calls = 0;
  std::promise<void> release;  // the peer answers once it is kept
  ws::SOCKET socket = ws::INVALID_SOCKET;
  int nestedResult = 0;
  int nestedCode = 0;
};
HookRecord hookRecord;

bool CountingHook() {
  if (++hookRecord.calls == 3) {
    hookRecord.nestedResult = ws::send(hookRecord.socket, "q", 1, 0);
    hookRecord.nestedCode = ws::WSAGetLastError();
    hookRecord.release.set_value();
  }
  return false;
}

TEST(Winsock, BlockingHookRunsWhileRecvWaits) {
  hookRecord = HookRecord();
  std::future<void> released = hookRecord.release.get_future();
  LoopbackPeer peer([&released](int fd) {
    released.wait_for(std::chrono::milliseconds(kPeerPatienceMs));
    WriteAll(fd, "z");
    ReadToEnd(fd);
  });
  hookRecord.socket = ConnectTo(peer.port());
  EXPECT_EQ(ws::WSASetBlockingHook(CountingHook), nullptr);
  char byte = 0;
  EXPECT_EQ(ws::recv(hookRecord.socket, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'z');
  EXPECT_GE(hookRecord.calls, 3);
  // Windows Sockets 1.1: no socket call starts while a blocking call waits.
  EXPECT_EQ(hookRecord.nestedResult, ws::SOCKET_ERROR);
  EXPECT_EQ(hookRecord.nestedCode, ws::WSAEINPROGRESS);
  EXPECT_EQ(ws::WSAUnhookBlockingHook(), 0);
  EXPECT_EQ(ws::WSASetBlockingHook(nullptr), nullptr);
  ws::closesocket(hookRecord.socket);
}

// A remote that writes a file's data and its status byte apart waits for our
// acknowledgement of the data before the byte leaves it, so a receive that
// has to wait must not hold the acknowledgement back. The exchanges before
// put the socket in Linux's interactive (delayed acknowledgement) mode, which
// the option reads as 0; a receive that waited leaves it acknowledging at once.
struct QuickAckRecord {
  std::promise<void> waiting;  // kept by the hook: the receive is waiting
  bool kept = false;
};
QuickAckRecord quickAckRecord;

bool NoteWaiting() {
  if (!std::exchange(quickAckRecord.kept, true)) quickAckRecord.waiting.set_value();
  return false;
}

int QuickAckOption(ws::SOCKET s) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &value, &size);
  return value;
}

TEST(Winsock, AReceiveThatWaitsAcknowledgesAtOnce) {
  ws::SetHookClockForTests(nullptr);  // the hook's time starts afresh: it runs only in the wait
  quickAckRecord = QuickAckRecord();
  std::future<void> waiting = quickAckRecord.waiting.get_future();
  constexpr int kExchanges = 5;
  LoopbackPeer peer([&waiting](int fd) {
    for (int i = 0; i < kExchanges; ++i) {
      if (ReadExactly(fd, 1).empty()) return;
      WriteAll(fd, "a");
    }
    waiting.wait_for(std::chrono::milliseconds(kPeerPatienceMs));
    WriteAll(fd, "data");
    ReadToEnd(fd);
  });
  ws::SOCKET s = ConnectTo(peer.port());
  char byte = 0;
  for (int i = 0; i < kExchanges; ++i) {
    ws::send(s, "q", 1, 0);
    ASSERT_EQ(ws::recv(s, &byte, 1, 0), 1);
  }
  ws::send(s, "q", 1, 0);  // a reply to what just arrived: interactive again
  ws::WSASetBlockingHook(NoteWaiting);
  char data[4];
  EXPECT_EQ(ws::recv(s, data, sizeof data, 0), 4);
  ws::WSAUnhookBlockingHook();
  EXPECT_TRUE(quickAckRecord.kept) << "the receive did not wait";
  EXPECT_EQ(QuickAckOption(s), 1);
  ws::closesocket(s);
}

// A peer that has answered at once many times and then falls silent: the
// waiting receive still runs the hook and still ends at a cancel, and what
// the peer sends after the silence arrives whole and in order.
int silentHookCalls = 0;
bool CancelOnThirdCall() {
  if (++silentHookCalls == 3) ws::WSACancelBlockingCall();
  return false;
}

TEST(Winsock, AQuickPeerThatFallsSilentStillLetsTheWaitBeCancelled) {
  silentHookCalls = 0;
  constexpr int kExchanges = 200;
  std::promise<void> cancelled;
  std::future<void> resume = cancelled.get_future();
  LoopbackPeer peer([&resume](int fd) {
    for (int i = 0; i < kExchanges; ++i) {
      if (ReadExactly(fd, 1).empty()) return;
      WriteAll(fd, std::string(1, static_cast<char>('a' + i % 26)));
    }
    resume.wait_for(std::chrono::milliseconds(kPeerPatienceMs));
    WriteAll(fd, "after");
    ::shutdown(fd, SHUT_WR);
    ReadToEnd(fd);
  });
  ws::SOCKET s = ConnectTo(peer.port());
  std::string answers, expected;
  for (int i = 0; i < kExchanges; ++i) {
    char byte = 0;
    ws::send(s, "q", 1, 0);
    ASSERT_EQ(ws::recv(s, &byte, 1, 0), 1);
    answers += byte;
    expected += static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(answers, expected);
  ws::WSASetBlockingHook(CancelOnThirdCall);
  char data[8];
  EXPECT_EQ(ws::recv(s, data, sizeof data, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINTR);
  EXPECT_EQ(silentHookCalls, 3);
  ws::WSAUnhookBlockingHook();
  cancelled.set_value();
  EXPECT_EQ(ReceiveAll(s, {3, 8}), "after");
  ws::closesocket(s);
}

// What is still buffered goes out at close, also when it is more than the
// kernel takes at once and the peer reads slowly.
TEST(Winsock, CloseFlushes) {
  const std::string sent = Pattern(8 << 20) + "tail";
  std::string seen;
  {
    LoopbackPeer peer([&](int fd) {
      ReadExactly(fd, 1000);  // a slow start: the sender's kernel buffer fills meanwhile
      seen = ReadToEnd(fd);
    });
    ws::SOCKET s = ConnectTo(peer.port());
    for (char c : std::string("small")) ws::send(s, &c, 1, 0);
    ws::send(s, sent.data() + 5, static_cast<int>(sent.size() - 5), 0);
    EXPECT_EQ(ws::closesocket(s), 0);
  }
  EXPECT_EQ(seen.size() + 1000, sent.size());
  EXPECT_TRUE(seen == sent.substr(1000));
}

TEST(Winsock, PeerResetGivesConnectionReset) {
  LoopbackPeer peer([](int fd) {
    ReadExactly(fd, 1);  // a reset before this could fail the connect itself
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  });
  ws::SOCKET s = ConnectTo(peer.port());
  ws::send(s, "h", 1, 0);
  char byte;
  EXPECT_EQ(ws::recv(s, &byte, 1, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
  const std::string block(128 << 10, 'x');
  EXPECT_EQ(ws::send(s, block.data(), static_cast<int>(block.size()), 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
  EXPECT_EQ(ws::send(s, "y", 1, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
  ws::closesocket(s);
}

// A remote rcp explains a refusal and exits; the program, still sending,
// must read that text, not a write error.
TEST(Winsock, AFailedWriteDoesNotHideWhatThePeerSaid) {
  const std::string said = "\x01rcp: x: No such file or directory\n";
  LoopbackPeer peer([&](int fd) { WriteAll(fd, said); });
  ws::SOCKET s = ConnectTo(peer.port());
  const std::string block(512, 'd');
  int result = 0;
  for (int i = 0; i < 100000 && result != ws::SOCKET_ERROR; ++i) {
    result = ws::send(s, block.data(), static_cast<int>(block.size()), 0);
  }
  EXPECT_EQ(result, ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAECONNRESET);
  std::string received = ReceiveAll(s, {1});
  EXPECT_EQ(received, said);
  ws::closesocket(s);
}

// A time limit ends every kind of wait with WSAETIMEDOUT, the earliest
// limit standing; without one the same waits go on.
TEST(Winsock, AWaitLimitEndsEveryWaitInTime) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ws::SOCKET s = ws::AdoptConnectedSocket(pair[0]);
  char data[8];
  struct Row {
    const char* what;
    std::function<int()> wait;
  } rows[] = {
      {"recv", [&] { return ws::recv(s, data, sizeof data, 0) == ws::SOCKET_ERROR ? ws::WSAGetLastError() : 0; }},
      {"a descriptor", [&] { return ws::WaitForDescriptor(pair[0], false); }},
  };
  for (const Row& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    {
      ws::WaitLimit outer(150);
      ws::WaitLimit inner(10000);  // later and longer: the first stands
      EXPECT_EQ(row.wait(), ws::WSAETIMEDOUT) << row.what;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << row.what;
  }
  EXPECT_EQ(ws::WaitForDescriptorFor(pair[0], false, 50), ws::WSAETIMEDOUT);
  WriteAll(pair[1], "x");
  EXPECT_EQ(ws::WaitForDescriptorFor(pair[0], false, 10000), 0);
  {
    ws::WaitLimit gone(1);
  }
  EXPECT_EQ(ws::recv(s, data, sizeof data, 0), 1);  // the limit left with its object
  ws::closesocket(s);
  ::close(pair[1]);
}

// A stream with an idle time is told of each silent stretch, and its answer
// ends the wait or lets it go on.
TEST(Winsock, AStreamHearsOfEachSilentStretch) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct Quiet : ws::StreamEnd {
    int fd;
    int idles = 0;
    explicit Quiet(int descriptor) : fd(descriptor) {}
    ~Quiet() override { ::close(fd); }
    int Read(char*, int) override { return -ws::WSAEWOULDBLOCK; }
    int Write(const char*, int length) override { return length; }
    int Descriptor() const override { return fd; }
    bool WaitsToWrite() const override { return false; }
    int Finish(bool) override { return 0; }
    int IdleMilliseconds() const override { return 20; }
    int Idle() override { return ++idles == 3 ? ws::WSAETIMEDOUT : 0; }
  };
  auto stream = std::make_unique<Quiet>(pair[0]);
  Quiet* quiet = stream.get();
  ws::SOCKET s = ws::AdoptStream(std::move(stream));
  char data[8];
  EXPECT_EQ(ws::recv(s, data, sizeof data, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAETIMEDOUT);
  EXPECT_EQ(quiet->idles, 3);
  ws::closesocket(s);
  ::close(pair[1]);
}

}  // namespace
