// Addresses of both families in the sockets boundary: look-ups in the order
// they were given, the text forms, and IPv6 sockets on ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/address.h"
#include "net/testing.h"
#include "net/winsock.h"

namespace {

namespace ws = winsock;

using Entries = std::vector<std::pair<int, std::string>>;  // family, printed form

// Checks address look-up, address text and sockets for IPv4 and IPv6 through the winsock layer.
// The look-up tests install host overrides, and LookUp flattens the resulting list into a Found
// that can be compared with a table row. The text tests parse and print addresses without any
// socket. The socket tests set plain system sockets against the layer's own, over loopback and on
// ports the kernel picks. Overrides are shared by the whole process, so the Addresses fixture
// removes them after each test.
struct Found {
  int code = 0;
  std::string officialName;
  Entries entries;
};

Found LookUp(const char* node, int family, int flags = ws::AI_CANONNAME_, const char* service = nullptr) {
  ws::addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = ws::SOCK_STREAM_;
  hints.ai_flags = flags;
  ws::addrinfo* list = nullptr;
  Found found;
  // Cleared first, so the check below proves that this failing call set the last error itself and
  // did not find an old code there.
  ws::WSASetLastError(0);
  found.code = ws::getaddrinfo(node, service, &hints, &list);
  if (found.code != 0) {
    EXPECT_EQ(ws::WSAGetLastError(), found.code) << node;
    EXPECT_EQ(list, nullptr) << node;
    return found;
  }
  // The name hangs on the first entry only. It is null when AI_CANONNAME_ was not asked for, and
  // officialName then stays empty.
  if (list->ai_canonname != nullptr) found.officialName = list->ai_canonname;
  for (const ws::addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
    found.entries.emplace_back(entry->ai_family, PrintedAddress(*entry));
  // Names and addresses have been copied into found by now; the list must not be read after this.
  ws::freeaddrinfo(list);
  return found;
}

// Copies the address into a struct of its family before reading it, which avoids assumptions about
// the alignment of ai_addr. The port comes back in host order, so 514 compares as 514.
std::uint16_t PortOf(const ws::addrinfo& entry) {
  if (entry.ai_family == ws::AF_INET6_) {
    ws::sockaddr_in6 address;
    std::memcpy(&address, entry.ai_addr, sizeof address);
    return ws::ntohs(address.sin6_port);
  }
  ws::sockaddr_in address;
  std::memcpy(&address, entry.ai_addr, sizeof address);
  return ws::ntohs(address.sin_port);
}

class Addresses : public ::testing::Test {
 protected:
  void TearDown() override {
    ws::ClearHostOverrides();
    // Left on, this switch would make literals such as "::1" unknown to later tests.
    ws::SetOverridesOnly(false);
  }
};

constexpr int V4 = ws::AF_INET_;
constexpr int V6 = ws::AF_INET6_;

TEST_F(Addresses, LookUpsGiveEveryAddressOfTheFamiliesAskedInOrder) {
  ws::SetHostOverride("dual", "dual.test", {"::1", "127.0.0.2", "2001:db8::5"});
  ws::SetHostOverride("six", "six.test", {"::1"});
  // An override without addresses stands for a host that does not exist.
  ws::SetHostOverride("gone", "", {});
  const Entries dual{{V6, "::1"}, {V4, "127.0.0.2"}, {V6, "2001:db8::5"}};
  struct Case {
    const char* node;
    int family;
    int flags;
    int code;
    const char* officialName;
    // The codes keep two failures apart: "six" asked for IPv4 exists but has no such address,
    // giving WSANO_DATA, while "gone" gives WSAHOST_NOT_FOUND. Filtering by family keeps the given
    // order, so "dual" asked for IPv6 gives "::1" and then "2001:db8::5". Brackets are not part of
    // a literal, so "[::1]" is unknown here.
    Entries entries;
  } cases[] = {
      {"dual", ws::AF_UNSPEC_, ws::AI_CANONNAME_, 0, "dual.test", dual},
      {"DUAL", ws::AF_UNSPEC_, ws::AI_CANONNAME_, 0, "dual.test", dual},
      {"dual", V4, ws::AI_CANONNAME_, 0, "dual.test", {{V4, "127.0.0.2"}}},
      {"dual", V6, 0, 0, "", {{V6, "::1"}, {V6, "2001:db8::5"}}},
      {"six", ws::AF_UNSPEC_, ws::AI_CANONNAME_, 0, "six.test", {{V6, "::1"}}},
      {"six", V4, ws::AI_CANONNAME_, ws::WSANO_DATA, "", {}},
      {"gone", ws::AF_UNSPEC_, ws::AI_CANONNAME_, ws::WSAHOST_NOT_FOUND, "", {}},
      {"", ws::AF_UNSPEC_, ws::AI_CANONNAME_, ws::WSAHOST_NOT_FOUND, "", {}},
      // A literal is its own official name; a numeric look-up skips the names.
      {"::1", ws::AF_UNSPEC_, ws::AI_CANONNAME_, 0, "::1", {{V6, "::1"}}},
      {"127.0.0.1", ws::AF_UNSPEC_, ws::AI_CANONNAME_, 0, "127.0.0.1", {{V4, "127.0.0.1"}}},
      {"::1", V4, ws::AI_CANONNAME_, ws::WSANO_DATA, "", {}},
      {"2001:db8::1", ws::AF_UNSPEC_, ws::AI_NUMERICHOST_, 0, "", {{V6, "2001:db8::1"}}},
      {"dual", ws::AF_UNSPEC_, ws::AI_NUMERICHOST_, ws::WSAHOST_NOT_FOUND, "", {}},
      {"[::1]", ws::AF_UNSPEC_, ws::AI_NUMERICHOST_, ws::WSAHOST_NOT_FOUND, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " family " + std::to_string(c.family));
    Found found = LookUp(c.node, c.family, c.flags);
    EXPECT_EQ(found.code, c.code);
    EXPECT_EQ(found.officialName, c.officialName);
    EXPECT_EQ(found.entries, c.entries);
  }
  // The Windows Sockets 1.1 look-up sees the IPv4 addresses only.
  const ws::hostent* host = ws::gethostbyname("dual");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  EXPECT_EQ(host->h_addr_list[1], nullptr);
  EXPECT_EQ(host->h_length, 4);
  ws::WSASetLastError(0);
  // Here a host with IPv6 addresses only counts as not found, unlike the WSANO_DATA that
  // getaddrinfo gives for it.
  EXPECT_EQ(ws::gethostbyname("six"), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAHOST_NOT_FOUND);
}

TEST_F(Addresses, OverridesOnlyLeaveLiteralsUnknownToo) {
  ws::SetOverridesOnly(true);
  EXPECT_EQ(LookUp("::1", ws::AF_UNSPEC_).code, ws::WSAHOST_NOT_FOUND);
  // Once it has an override of its own, the literal is found again even in this mode.
  ws::SetHostOverride("::1", "::1", {"::1"});
  EXPECT_EQ(LookUp("::1", ws::AF_UNSPEC_).entries, (Entries{{V6, "::1"}}));
}

TEST_F(Addresses, EveryEntryCarriesThePortAskedFor) {
  ws::SetHostOverride("dual", "dual.test", {"::1", "127.0.0.2"});
  // The port goes in already in network order; PortOf turns it back for the comparison.
  AddressList list = LookUpHostAddresses("dual", ws::htons(514));
  ASSERT_TRUE(list);
  EXPECT_STREQ(list->ai_canonname, "dual.test");
  int count = 0;
  for (const ws::addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next, ++count) {
    EXPECT_EQ(PortOf(*entry), 514);
    EXPECT_EQ(entry->ai_socktype, ws::SOCK_STREAM_);
    // The length must match the family of the entry, since a caller hands it on to connect or bind
    // together with the address.
    EXPECT_EQ(entry->ai_addrlen, entry->ai_family == V6 ? sizeof(ws::sockaddr_in6) : sizeof(ws::sockaddr_in));
  }
  // Without the count, a list that had lost one of its two entries would still pass the loop.
  EXPECT_EQ(count, 2);
  // A failed look-up gives a list that tests as false.
  EXPECT_FALSE(LookUpHostAddresses("gone", ws::htons(514)));

  struct Refused {
    int family;
    const char* service;
    // A service must be a number that fits a port: the name "shell" is refused, and so is 70000,
    // which is above 65535. LookUp also checks that each refusal sets the last error and leaves
    // the list null.
    int code;
  } refused[] = {
      {16, nullptr, ws::WSAEAFNOSUPPORT},
      {ws::AF_UNSPEC_, "shell", ws::WSATYPE_NOT_FOUND},
      {ws::AF_UNSPEC_, "70000", ws::WSATYPE_NOT_FOUND},
  };
  for (const Refused& r : refused) EXPECT_EQ(LookUp("dual", r.family, 0, r.service).code, r.code) << r.service;
}

TEST(AddressText, BothFamiliesBothWays) {
  struct Case {
    int family;
    const char* text;
    // Follows the usual inet_pton results: 1 for parsed, 0 for text that does not fit the family,
    // and -1, tested after the loop, for an unknown family.
    int parsed;
    const char* printed;
  } cases[] = {
      {V6, "::1", 1, "::1"},
      {V6, "2001:DB8:0:0:0:0:0:1", 1, "2001:db8::1"},
      {V6, "::ffff:127.0.0.1", 1, "::ffff:127.0.0.1"},
      {V4, "10.1.2.3", 1, "10.1.2.3"},
      {V6, "[::1]", 0, nullptr},
      {V6, "127.0.0.1", 0, nullptr},
      {V6, "::1%lo", 0, nullptr},
      {V4, "::1", 0, nullptr},
      {V4, "1.2.3", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Sixteen bytes hold an IPv6 address; an IPv4 address fills only the first four.
    unsigned char address[16] = {};
    ASSERT_EQ(ws::inet_pton(c.family, c.text, address), c.parsed);
    // Refused text leaves no address to print, and its expected form is null.
    if (!c.parsed) continue;
    char text[ws::INET6_ADDRSTRLEN_];
    EXPECT_STREQ(ws::inet_ntop(c.family, address, text, sizeof text), c.printed);
  }
  unsigned char address[16] = {};
  EXPECT_EQ(ws::inet_pton(16, "::1", address), -1);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
  ASSERT_EQ(ws::inet_pton(V6, "2001:db8::1", address), 1);
  // "2001:db8::1" needs 12 bytes with its NUL, so eight must be refused with an error, not filled
  // with a cut address.
  char tooSmall[8];
  EXPECT_EQ(ws::inet_ntop(V6, address, tooSmall, sizeof tooSmall), nullptr);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
}

// Both brackets must be there with nothing outside them, and an IPv6 address inside. A zone after
// "%" may hold letters, digits, "-", "." and "_", as in "br-lan.5", but may not be empty or
// contain a blank, "/", ":" or another "%". The refused 16-character zone is one longer than a
// Linux interface name can be.
TEST(AddressText, BracketsHoldAnIpv6AddressOnly) {
  for (const char* host : {"[::1]", "[2001:db8::1]", "[::ffff:1.2.3.4]", "[fe80::1%eth0]", "[fe80::1%2]",
                           "[fe80::a:b%br-lan.5]", "[fe80::1%enp0s31f6_long]"})
    EXPECT_TRUE(IsBracketedIpv6(host)) << host;
  for (const char* host : {"::1", "[::1", "::1]", "[name]", "[127.0.0.1]", "[]", "[::1]:", "[[::1]]", "x[::1]",
                           "[fe80::1%]", "[%eth0]", "[name%eth0]", "[fe80::1%eth0%1]", "[fe80::1%a b]",
                           "[fe80::1%a/b]", "[fe80::1%a:b]", "[fe80::1%0123456789abcdef]", "fe80::1%eth0"})
    EXPECT_FALSE(IsBracketedIpv6(host)) << host;
}

// A listener of the test's own on [::1], on an ephemeral port or the one given.
class Ipv6Listener {
 public:
  // Port 0 lets the kernel choose a free port. A failed bind or listen does not throw; it only
  // leaves bound() false, so a test has to check that before it uses port().
  explicit Ipv6Listener(std::uint16_t port = 0) : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
  }
  // The port stays taken for as long as the object lives.
  ~Ipv6Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  bool bound() const { return bound_; }
  // Asks the socket instead of remembering the constructor's argument, because after port 0 only
  // the kernel knows the number.
  std::uint16_t port() const {
    sockaddr_in6 address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin6_port);
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Takes the port in host order and stores it in network order; 0 stays 0 and leaves the choice to
// the kernel.
ws::sockaddr_in6 Ipv6Loopback(std::uint16_t port) {
  ws::sockaddr_in6 address{};
  address.sin6_family = ws::AF_INET6_;
  address.sin6_port = ws::htons(port);
  ws::inet_pton(ws::AF_INET6_, "::1", &address.sin6_addr);
  return address;
}

TEST(Ipv6Sockets, ConnectSendAndReceiveOnLoopback) {
  Ipv6Listener listener;
  ASSERT_TRUE(listener.bound());
  // The listener is already listening, so the connect below can succeed before this thread reaches
  // accept.
  std::thread peer([&] {
    pollfd ready{listener.fd(), POLLIN, 0};
    // The wait ends after ten seconds, so a connection that never arrives cannot hang the join.
    if (::poll(&ready, 1, 10000) != 1) return;
    int connection = ::accept(listener.fd(), nullptr, nullptr);
    char word[5];
    // MSG_WAITALL gathers the word even if it arrives in parts. MSG_NOSIGNAL turns a connection
    // closed early into an error instead of a signal that would end the test program.
    if (::recv(connection, word, sizeof word, MSG_WAITALL) == 5) ::send(connection, "olleh", 5, MSG_NOSIGNAL);
    ::close(connection);
  });
  ws::SOCKET s = ws::socket(ws::AF_INET6_, ws::SOCK_STREAM_, 0);
  ASSERT_GE(s, 0);
  ws::sockaddr_in6 remote = Ipv6Loopback(listener.port());
  EXPECT_EQ(ws::connect(s, &remote, sizeof remote), 0) << ws::WSAGetLastError();
  ws::send(s, "hello", 5, 0);
  char answer[5] = {};
  int got = 0;
  // TCP may deliver the answer in pieces, so reading goes on until five bytes are in. A closed
  // connection (0) or an error (-1) ends it early, and the comparison then shows what did arrive.
  for (int n; got < 5 && (n = ws::recv(s, answer + got, 5 - got, 0)) > 0;) got += n;
  EXPECT_EQ(std::string(answer, got), "olleh");
  EXPECT_EQ(ws::closesocket(s), 0);
  peer.join();

  char host[ws::NI_MAXHOST_], service[8];
  // The numeric flags ask for the address and port as digits, so no name or service look-up can
  // change the result.
  ASSERT_EQ(ws::getnameinfo(reinterpret_cast<const ws::sockaddr*>(&remote), sizeof remote, host, sizeof host, service,
                            sizeof service, ws::NI_NUMERICHOST_ | ws::NI_NUMERICSERV_),
            0);
  EXPECT_STREQ(host, "::1");
  EXPECT_EQ(std::string(service), std::to_string(listener.port()));
}

// An IPv6 socket holds its port among the IPv6 ports alone, so the reserved
// port search of each family goes its own way.
TEST(Ipv6Sockets, APortTakenInOneFamilyIsFreeInTheOther) {
  int taken4 = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken4, reinterpret_cast<sockaddr*>(&any4), sizeof any4), 0);
  ::listen(taken4, 1);
  socklen_t size = sizeof any4;
  ::getsockname(taken4, reinterpret_cast<sockaddr*>(&any4), &size);
  const std::uint16_t port4 = ntohs(any4.sin_port);
  Ipv6Listener taken6;
  ASSERT_TRUE(taken6.bound());

  struct Case {
    const char* what;
    int family;
    const char* address;
    std::uint16_t port;
    // The first row uses the wildcard "::" on purpose. A Linux socket serving both families would
    // also claim the IPv4 port there and fail, so success shows that the layer's IPv6 sockets keep
    // to IPv6.
    int code;
  } cases[] = {
      {"IPv6, where IPv4 holds the port", V6, "::", port4, 0},
      {"IPv4, where IPv4 holds it", V4, "0.0.0.0", port4, ws::WSAEADDRINUSE},
      {"IPv6, where IPv6 holds it", V6, "::1", taken6.port(), ws::WSAEADDRINUSE},
  };
  for (const Case& c : cases) {
    ws::SOCKET s = ws::socket(c.family, ws::SOCK_STREAM_, 0);
    ASSERT_GE(s, 0);
    int result;
    if (c.family == V6) {
      ws::sockaddr_in6 local = Ipv6Loopback(c.port);
      // Replaces the loopback address with the one of the row, which matters for "::".
      ws::inet_pton(V6, c.address, &local.sin6_addr);
      result = ws::bind(s, &local, sizeof local);
    } else {
      ws::sockaddr_in local{};
      local.sin_family = ws::AF_INET_;
      local.sin_port = ws::htons(c.port);
      result = ws::bind(s, &local, sizeof local);
    }
    // The last error is read only after a failure, since a successful bind need not clear an older
    // code.
    EXPECT_EQ(result == 0 ? 0 : ws::WSAGetLastError(), c.code) << c.what;
    ws::closesocket(s);
  }
  ::close(taken4);

  ws::SOCKET s = ws::socket(V6, ws::SOCK_STREAM_, 0);
  // With port 0 no other socket can be in the way, so the short length is the only reason left for
  // bind to fail.
  ws::sockaddr_in6 local = Ipv6Loopback(0);
  EXPECT_EQ(ws::bind(s, reinterpret_cast<const ws::sockaddr*>(&local), sizeof(ws::sockaddr_in)), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);  // an IPv6 address needs its whole length
  ws::closesocket(s);
}

}  // namespace
