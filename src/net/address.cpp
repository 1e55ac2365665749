#include "net/address.h"

using namespace winsock;

AddressList LookUpHostAddresses(const char* host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC_;
  hints.ai_socktype = SOCK_STREAM_;
  hints.ai_flags = AI_CANONNAME_;
  addrinfo* found = nullptr;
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

bool IsBracketedIpv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  std::string inside(host.substr(1, host.size() - 2));
  in6_addr address;
  return inet_pton(AF_INET6_, inside.c_str(), &address) == 1;
}
