// The remote command connection against scripted servers and closed ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/engine_fixture.h"
#include "net/rcmd.h"
#include "platform/win/testing.h"

namespace {

class RcmdTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    win::testing::MessageBoxes().clear();
    ResetPumpHistoryForTests();
    winsock::ResetConnectAttemptCount();
  }
  winsock::SOCKET Call(std::string* host, const char* command = "rcp -t x") {
    return rcmd(host, winsock::htons(514), "local", "ann", command);
  }
  std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : win::testing::MessageBoxes()) texts.push_back(box.text);
    return texts;
  }
};

// An address of the loopback range where nothing listens on 514.
const char* const CLOSED = "127.0.0.250";

TEST_F(RcmdTest, HandshakeFieldsAndTheOfficialName) {
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.readUntilClose();
  });
  winsock::SetHostOverride("alias", "official.test", {peer.address()});
  std::string host = "alias";
  winsock::SOCKET s = Call(&host);
  ASSERT_NE(s, winsock::INVALID_SOCKET);
  EXPECT_EQ(host, "official.test");
  winsock::closesocket(s);
  ASSERT_TRUE(peer.waitDone());
  EXPECT_EQ(peers::Escape(peer.received(0)), peers::Escape("\0local\0ann\0rcp -t x\0"sv));
  EXPECT_TRUE(peer.handshake(0).complete);
}

TEST_F(RcmdTest, RefusalBacksOffSixAttemptsThenNamesTheHost) {
  winsock::SetHostOverride("closed", "closed.test", {CLOSED});
  std::string host = "closed";
  EXPECT_EQ(Call(&host), winsock::INVALID_SOCKET);
  EXPECT_EQ(host, "closed.test");  // replaced even though the call failed
  EXPECT_EQ(winsock::ConnectAttemptCount(), 6);
  EXPECT_EQ(PumpHistoryForTests(), "1 2 4 8 16 ");
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"closed.test: (10061)"});
  EXPECT_EQ(win::testing::MessageBoxes()[0].caption, "Socket Error");
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

TEST_F(RcmdTest, NextAddressAfterTheRefusalsOfTheFirst) {
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.readUntilClose();
  });
  winsock::SetHostOverride("multi", "multi.test", {CLOSED, "127.0.0.251", peer.address()});
  std::string host = "multi";
  winsock::SOCKET s = Call(&host);
  ASSERT_NE(s, winsock::INVALID_SOCKET);
  winsock::closesocket(s);
  // Six attempts at the first address, one at each further one.
  EXPECT_EQ(winsock::ConnectAttemptCount(), 8);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Socket Error: (10061)", "Socket Error: (10061)"}));
  // Each box's meaning ends the row that names the failed address.
  const std::string refused = "Socket Error 10061: connection refused: ";
  std::string log = testapp::LogText();
  EXPECT_NE(log.find("connect to address 127.0.0.250: " + refused), std::string::npos) << log;
  EXPECT_NE(log.find("\nTrying 127.0.0.251...\nconnect to address 127.0.0.251: " + refused),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nTrying " + peer.address() + "...\n"), std::string::npos) << log;
}

TEST_F(RcmdTest, PortInUseTakesTheNextLowerPort) {
  // Hold the highest reserved port that is free now (earlier connections may
  // keep the ones above it in TIME_WAIT): the connection must go below it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int held = 1023;
  for (; held > 512; --held) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(held));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) break;
  }
  ASSERT_GT(held, 513);
  std::uint16_t port = 0;
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    port = c.clientPort();
    AcceptRcp(c);
    c.readUntilClose();
  });
  winsock::SetHostOverride("peer", "peer.test", {peer.address()});
  std::string host = "peer";
  winsock::SOCKET s = Call(&host);
  ASSERT_NE(s, winsock::INVALID_SOCKET);
  winsock::closesocket(s);
  ASSERT_TRUE(peer.waitDone());
  ::close(holder);
  EXPECT_LT(port, held);
  EXPECT_GT(port, 512);
}

TEST_F(RcmdTest, RefusedCommandLogsTheServersText) {
  struct Case {
    std::string answer;
    bool closeAfter;
    std::string logged;
  } cases[] = {
      {"\x01Permission denied.\n", false,
       "Permission denied.\n\nrcmd: the remote user's ~/.rhosts (or the host's /etc/hosts.equiv) must name "
       "this host, as the remote host finds its address, and the login name local\n"},
      {"\x01Permission denied.!\n", false, "Permission denied.!\n\n"},
      {"\x01no\0pe"s, true, "nope\n"},
      {"\x01" + std::string(511, 'x') + "\n", false, std::string(511, 'x') + "\n\n"},
      // A text without end is cut, NULs counted, and the socket closed.
      {"\x01" + std::string(8 << 20, 'A'), false,
       std::string(511, 'A') + "... (cut: the server's text goes on past 511 bytes)\n"},
      {"\x01" + std::string(8 << 20, '\0'), false, "... (cut: the server's text goes on past 511 bytes)\n"},
  };
  for (const auto& row : cases) {
    testapp::ClearLog();
    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      c.readHandshake();
      c.send(row.answer);
      if (row.closeAfter) c.close();
      c.readUntilClose();
    });
    winsock::SetHostOverride("peer", "peer.test", {peer.address()});
    std::string host = "peer";
    EXPECT_EQ(Call(&host), winsock::INVALID_SOCKET);
    ASSERT_TRUE(peer.waitDone());
    EXPECT_EQ(testapp::LogText(), row.logged);
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
}

// No call failed, so no code is shown (the last one would be another
// call's): the box and the log say what happened.
TEST_F(RcmdTest, NoStatusByteSaysTheServerClosedTheConnection) {
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    c.readHandshake();
    c.close();
  });
  winsock::SetHostOverride("peer", "peer.test", {peer.address()});
  std::string host = "peer";
  EXPECT_EQ(Call(&host), winsock::INVALID_SOCKET);
  ASSERT_TRUE(peer.waitDone());
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"peer.test: the server closed the connection"});
  EXPECT_EQ(testapp::LogText(), "peer.test: the server closed the connection\n");
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

TEST_F(RcmdTest, UnknownHostIsLogged) {
  winsock::SetHostOverride("nowhere", "", {});
  std::string host = "nowhere";
  EXPECT_EQ(Call(&host), winsock::INVALID_SOCKET);
  EXPECT_EQ(host, "nowhere");
  EXPECT_EQ(testapp::LogText(), "error: host nowhere unknown\n");
}

// The one IPv6 loopback address; the tests that use it hold the ctest lock
// "network".
const char* const IPV6_LOOPBACK = "::1";

// The highest reserved port free now in family (earlier connections may keep
// the ones above it in TIME_WAIT), held by a socket of the test's own.
struct HeldPort {
  explicit HeldPort(int family) : fd(::socket(family, SOCK_STREAM, 0)) {
    int on = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    for (port = 1023; port > 512; --port) {
      sockaddr_in6 local6{};
      local6.sin6_family = AF_INET6;
      local6.sin6_port = htons(static_cast<std::uint16_t>(port));
      sockaddr_in local4{};
      local4.sin_family = AF_INET;
      local4.sin_port = htons(static_cast<std::uint16_t>(port));
      int bound = family == AF_INET6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&local6), sizeof local6)
                                     : ::bind(fd, reinterpret_cast<sockaddr*>(&local4), sizeof local4);
      if (bound == 0) break;
    }
  }
  ~HeldPort() { ::close(fd); }
  int fd;
  int port;
};

// A host with an IPv6 address only: the handshake goes out from a reserved
// IPv6 port below one that is taken, and the host takes its official name.
TEST_F(RcmdTest, AHostWithAnIpv6AddressOnly) {
  HeldPort held(AF_INET6);
  ASSERT_GT(held.port, 513);
  std::uint16_t port = 0;
  peers::ScriptedPeer peer(IPV6_LOOPBACK, [&](peers::Connection& c) {
    port = c.clientPort();
    AcceptRcp(c);
    c.readUntilClose();
  });
  winsock::SetHostOverride("six", "six.test", {IPV6_LOOPBACK});
  std::string host = "six";
  winsock::SOCKET s = Call(&host);
  ASSERT_NE(s, winsock::INVALID_SOCKET) << testapp::LogText();
  EXPECT_EQ(host, "six.test");
  winsock::closesocket(s);
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_EQ(peers::Escape(peer.received(0)), peers::Escape("\0local\0ann\0rcp -t x\0"sv));
  EXPECT_LT(port, held.port);
  EXPECT_GT(port, 512);
  EXPECT_EQ(testapp::LogText(), "");
}

// Each address is named in its own form; refusals at the first take the six
// attempts, the next address one.
TEST_F(RcmdTest, BothFamiliesWhereTheFirstRefuses) {
  struct Case {
    const char* closed;
    const char* listening;  // "" for a 127.0.0.N of the peer's choice
  } cases[] = {
      {IPV6_LOOPBACK, ""},
      {CLOSED, IPV6_LOOPBACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    testapp::ClearLog();
    win::testing::MessageBoxes().clear();
    winsock::ResetConnectAttemptCount();
    peers::ScriptedPeer peer(c.listening, [](peers::Connection& conn) {
      AcceptRcp(conn);
      conn.readUntilClose();
    });
    winsock::SetHostOverride("both", "both.test", {c.closed, peer.address()});
    std::string host = "both";
    winsock::SOCKET s = Call(&host);
    ASSERT_NE(s, winsock::INVALID_SOCKET) << testapp::LogText();
    winsock::closesocket(s);
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_EQ(winsock::ConnectAttemptCount(), 7);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Socket Error: (10061)"});
    // The box's meaning ends the row that names the refusing address.
    EXPECT_EQ(testapp::LogText(), "connect to address " + std::string(c.closed) +
                                      ": Socket Error 10061: connection refused: the host runs no rsh "
                                      "service on that port; start one there (Debian: rsh-server) or "
                                      "check the host name\nTrying " +
                                      peer.address() + "...\n");
  }
}

}  // namespace
