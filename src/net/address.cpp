/*
 * Turns a typed host into addresses to connect to, and strips the brackets or zone an IPv6 literal
 * may carry. The stripping functions return views into their argument, so the caller's string must
 * outlive the result. They cut only when inet_pton accepts the bare address; other text comes back
 * unchanged.
 */
#include "net/address.h"

#include <algorithm>
#include <cctype>

using namespace winsock;

AddressList LookUpHostAddresses(const char* host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC_;
  hints.ai_socktype = SOCK_STREAM_;
  hints.ai_flags = AI_CANONNAME_;
  addrinfo* found = nullptr;
  // getaddrinfo takes the port as decimal text in host order, hence ntohs first.
  if (getaddrinfo(host, std::to_string(ntohs(port)).c_str(), &hints, &found) != 0) return AddressList();
  return AddressList(found);
}

std::string PrintedAddress(const addrinfo& entry) {
  char text[NI_MAXHOST_];
  if (getnameinfo(entry.ai_addr, static_cast<int>(entry.ai_addrlen), text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST_) != 0)
    return "?";
  return text;
}

namespace {

// A zone names the link of a link-local address: an interface ("eth0") or
// its number, as getaddrinfo takes it.
bool IsZone(std::string_view zone) {
  constexpr std::size_t kLongestInterfaceName = 15;
  if (zone.empty() || zone.size() > kLongestInterfaceName) return false;
  return std::all_of(zone.begin(), zone.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool IsIpv6Literal(std::string_view text) {
  in6_addr address;
  // The copy supplies the terminator inet_pton needs; a view cut from a longer string has none.
  return inet_pton(AF_INET6_, std::string(text).c_str(), &address) == 1;
}

}  // namespace

bool IsBracketedIpv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inside = host.substr(1, host.size() - 2);
  return IsIpv6Literal(WithoutZone(inside));  // a '%' left is no literal's
}

std::string_view WithoutBrackets(std::string_view host) {
  return IsBracketedIpv6(host) ? host.substr(1, host.size() - 2) : host;
}

// In "fe80::1%eth0" the '%' is at 7, "eth0" passes as a zone and "fe80::1" parses, so 7 characters
// remain; "name%eth0" stays whole.
std::string_view WithoutZone(std::string_view host) {
  std::size_t percent = host.find('%');
  if (percent == std::string_view::npos || !IsZone(host.substr(percent + 1)) ||
      !IsIpv6Literal(host.substr(0, percent)))
    return host;
  return host.substr(0, percent);
}
