// The sockets boundary's name services: hosts, services, dotted addresses
// and byte order.
#include "net/winsock.h"  // first: glibc's byte-order macros would rewrite it

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/boundary.h"
#include "platform/dos/ascii.h"

#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace winsock {
using namespace detail;
namespace {

// The one service the program looks up, for systems without /etc/services.
struct KnownService {
  const char* name;
  const char* alias;
  std::uint16_t port;
  const char* proto;
};
constexpr KnownService kKnownServices[] = {{"shell", "cmd", 514, "tcp"}};


struct HostAnswer {
  std::string officialName;
  std::vector<std::uint32_t> addresses;  // network byte order
};

bool ParseAddress(const std::string& dotted, std::uint32_t* out) {
  ::in_addr parsed{};
  if (::inet_pton(AF_INET, dotted.c_str(), &parsed) != 1) return false;
  *out = parsed.s_addr;
  return true;
}

bool LookUpOverride(const std::string& name, HostAnswer* answer) {
  auto it = state.hostOverrides.find(dos::Lowercased(name));
  if (it == state.hostOverrides.end()) return false;
  answer->officialName = it->second.officialName;
  for (const std::string& dotted : it->second.addresses) {
    std::uint32_t address;
    if (ParseAddress(dotted, &address)) answer->addresses.push_back(address);
  }
  return true;
}

void LookUpResolver(const std::string& name, HostAnswer* answer) {
  ::addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  ::addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return;
  answer->officialName = found->ai_canonname != nullptr && *found->ai_canonname ? found->ai_canonname : name;
  for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::uint32_t address = reinterpret_cast<const ::sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    auto& list = answer->addresses;
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  }
  ::freeaddrinfo(found);
}

hostent* PublishHost(const std::string& asked, const HostAnswer& answer) {
  LookupResults& r = state.results;
  r.hostName = answer.officialName;
  r.hostAliases.clear();
  if (!dos::EqualsIgnoringCase(asked, answer.officialName)) r.hostAliases.push_back(asked);
  r.hostAliasList.clear();
  for (std::string& alias : r.hostAliases) r.hostAliasList.push_back(alias.data());
  r.hostAliasList.push_back(nullptr);
  r.hostAddresses.clear();
  for (std::uint32_t address : answer.addresses) {
    std::array<char, 4> bytes;
    std::memcpy(bytes.data(), &address, 4);
    r.hostAddresses.push_back(bytes);
  }
  r.hostAddressList.clear();
  for (auto& bytes : r.hostAddresses) r.hostAddressList.push_back(bytes.data());
  r.hostAddressList.push_back(nullptr);
  r.host = hostent{r.hostName.data(), r.hostAliasList.data(), AF_INET_, 4, r.hostAddressList.data()};
  return &r.host;
}

servent* PublishService(const char* name, const std::vector<std::string>& aliases, std::uint16_t networkPort,
                        const char* proto) {
  LookupResults& r = state.results;
  r.serviceName = name;
  r.serviceAliases = aliases;
  r.serviceAliasList.clear();
  for (std::string& alias : r.serviceAliases) r.serviceAliasList.push_back(alias.data());
  r.serviceAliasList.push_back(nullptr);
  r.serviceProto = proto;
  r.service = servent{r.serviceName.data(), r.serviceAliasList.data(), networkPort, r.serviceProto.data()};
  return &r.service;
}

servent* KnownServiceNamed(const char* name, const char* proto) {
  for (const KnownService& known : kKnownServices) {
    bool named = std::strcmp(name, known.name) == 0 || std::strcmp(name, known.alias) == 0;
    if (named && (proto == nullptr || std::strcmp(proto, known.proto) == 0)) {
      return PublishService(known.name, {known.alias}, htons(known.port), known.proto);
    }
  }
  return nullptr;
}

}  // namespace

servent* getservbyname(const char* name, const char* proto) {
  if (name == nullptr) {
    Fail(WSANO_DATA);
    return nullptr;
  }
  ::servent entry{};
  ::servent* found = nullptr;
  std::vector<char> scratch(1024);
  int error;
  while ((error = ::getservbyname_r(name, proto, &entry, scratch.data(), scratch.size(), &found)) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (error == 0 && found != nullptr) {
    std::vector<std::string> aliases;
    for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias) aliases.emplace_back(*alias);
    return PublishService(found->s_name, aliases, static_cast<std::uint16_t>(found->s_port), found->s_proto);
  }
  if (servent* known = KnownServiceNamed(name, proto)) return known;
  Fail(WSANO_DATA);
  return nullptr;
}

hostent* gethostbyname(const char* name) {
  HostAnswer answer;
  if (name != nullptr && *name != '\0' && !LookUpOverride(name, &answer) && !state.overridesOnly)
    LookUpResolver(name, &answer);
  if (answer.addresses.empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  return PublishHost(name, answer);
}

char* inet_ntoa(in_addr address) {
  unsigned char bytes[4];
  std::memcpy(bytes, &address.s_addr, 4);
  char* text = state.results.dotted;
  std::snprintf(text, sizeof state.results.dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::uint16_t htons(std::uint16_t value) { return ::htons(value); }
std::uint16_t ntohs(std::uint16_t value) { return ::ntohs(value); }
std::uint32_t htonl(std::uint32_t value) { return ::htonl(value); }

}  // namespace winsock
