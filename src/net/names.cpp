// The sockets boundary's name services: hosts and services of either address
// family, addresses as text, and byte order.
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
#include <optional>

#include "net/boundary.h"
#include "platform/dos/ascii.h"

#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace winsock {
using namespace detail;
namespace {

// getaddrinfo and getnameinfo failures to Windows Sockets codes; EAI_SYSTEM
// goes by errno.
constexpr std::pair<int, int> kLookupCodes[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND},
    {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},
    {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},
    {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {EAI_SERVICE, WSATYPE_NOT_FOUND},
    {EAI_BADFLAGS, WSAEINVAL},
    {EAI_MEMORY, WSAENOBUFS},
    {EAI_OVERFLOW, WSAEFAULT},
};

// The one service the program looks up, for systems without /etc/services.
struct KnownService {
  const char* name;
  const char* alias;
  // In host byte order; KnownServiceNamed converts it when it publishes the service.
  std::uint16_t port;
  const char* proto;
};
constexpr KnownService kKnownServices[] = {{"shell", "cmd", 514, "tcp"}};

// One address of a host: 4 bytes for AF_INET_, 16 for AF_INET6_.
struct HostAddress {
  short family = AF_INET_;
  // In network order. An IPv4 address leaves the last twelve bytes zero, so the defaulted
  // comparison finds equal addresses equal.
  std::array<unsigned char, 16> bytes{};
  std::uint32_t scope = 0;  // an IPv6 zone (link-local addresses)
  bool operator==(const HostAddress&) const = default;
};

// One getaddrinfo result; freeaddrinfo gives it back.
struct AddressEntry {
  // Must stay the first member: callers hold a pointer to info, and freeaddrinfo casts it back to
  // the whole entry.
  addrinfo info;
  sockaddr_storage address;
};

// Call it straight after the failed look-up, since EAI_SYSTEM reads errno and another call could
// change that. A failure the table does not hold counts as WSANO_RECOVERY.
int CodeOfLookup(int error) {
  if (error == EAI_SYSTEM) return CodeOf(errno);
  for (const auto& [posix, code] : kLookupCodes) {
    if (posix == error) return code;
  }
  return WSANO_RECOVERY;
}

// A failed look-up returns its code as well as leaving it.
int FailLookup(int code) {
  state.lastError = code;
  return code;
}

// A host's official name and its addresses of the family asked for, in the
// order the look-up gave them; error tells why there are none.
struct HostAnswer {
  std::string officialName;
  std::vector<HostAddress> addresses;
  // Stands unless a look-up sets a better reason, as for an empty name or one missing while only
  // overrides count.
  int error = WSAHOST_NOT_FOUND;
};

bool FamilyWanted(int wanted, short family) { return wanted == AF_UNSPEC_ || wanted == family; }

void AddAddress(HostAnswer* answer, const HostAddress& address) {
  auto& list = answer->addresses;
  // Drops repeats and keeps the first one's place, so the order of preference survives. The scope
  // is compared too: one link-local address on two links stays two entries.
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

// text as an address of either family, without a zone.
std::optional<HostAddress> ParseLiteral(const std::string& text) {
  HostAddress address;
  // IPv4 is tried first because a new HostAddress already has that family; only the second attempt
  // has to change it.
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  address.family = AF_INET6_;
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

// A name the override list holds has those addresses and no others; a name
// with some of another family only is there without data.
bool LookUpOverride(const std::string& name, int family, HostAnswer* answer) {
  auto it = state.hostOverrides.find(dos::Lowercased(name));
  // False sends LookUpHost on to the resolver. Once the name is found the result is true even
  // without a usable address, so an override never falls through to the real network.
  if (it == state.hostOverrides.end()) return false;
  answer->officialName = it->second.officialName;
  bool any = false;
  for (const std::string& text : it->second.addresses) {
    std::optional<HostAddress> address = ParseLiteral(text);
    if (!address) continue;
    any = true;
    if (FamilyWanted(family, address->family)) AddAddress(answer, *address);
  }
  if (any && answer->addresses.empty()) answer->error = WSANO_DATA;
  return true;
}

std::optional<HostAddress> FromPosix(const ::sockaddr* address) {
  HostAddress result;
  if (address->sa_family == AF_INET) {
    std::memcpy(result.bytes.data(), &reinterpret_cast<const ::sockaddr_in*>(address)->sin_addr, 4);
    return result;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const ::sockaddr_in6*>(address);
    result.family = AF_INET6_;
    std::memcpy(result.bytes.data(), &in6->sin6_addr, 16);
    result.scope = in6->sin6_scope_id;
    return result;
  }
  // Neither IPv4 nor IPv6: LookUpResolver leaves such an entry out.
  return std::nullopt;
}

// numericOnly: a literal only, the resolver asks no name service.
void LookUpResolver(const std::string& name, int family, bool numericOnly, HostAnswer* answer) {
  ::addrinfo hints{};
  // Needs a family PosixFamily knows: getaddrinfo has refused others by now, and gethostbyname
  // passes AF_INET_.
  hints.ai_family = *PosixFamily(family);
  // Without a socket type the system would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME | (numericOnly ? AI_NUMERICHOST : 0);
  ::addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found)) {
    answer->error = CodeOfLookup(error);
    return;
  }
  // The resolver may give no canonical name; the name asked for then stands in, so officialName is
  // not left empty.
  answer->officialName = found->ai_canonname != nullptr && *found->ai_canonname ? found->ai_canonname : name;
  for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (std::optional<HostAddress> address = FromPosix(entry->ai_addr)) AddAddress(answer, *address);
  }
  ::freeaddrinfo(found);
}

HostAnswer LookUpHost(const char* name, int family, bool numericOnly = false) {
  HostAnswer answer;
  if (name == nullptr || *name == '\0') return answer;
  // A numeric-only request passes the overrides by, since it asks for a literal and not for a
  // name.
  if (!numericOnly && LookUpOverride(name, family, &answer)) return answer;
  if (!state.overridesOnly) LookUpResolver(name, family, numericOnly, &answer);
  return answer;
}

// address with port (network byte order) as a sockaddr_in or sockaddr_in6;
// its length.
int FillAddress(const HostAddress& address, std::uint16_t port, sockaddr_storage* out) {
  // Clears the whole storage, as either address form fills only its beginning.
  std::memset(out, 0, sizeof *out);
  if (address.family == AF_INET_) {
    sockaddr_in in{};
    in.sin_family = AF_INET_;
    in.sin_port = port;
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
    // The address is built in a variable of its own type and copied as bytes, which avoids writing
    // to the storage through a pointer of another type.
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6_;
  in6.sin6_port = port;
  std::memcpy(in6.sin6_addr.u.Byte, address.bytes.data(), 16);
  in6.sin6_scope_id = address.scope;
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

// A service of getaddrinfo: none, or a port number.
std::optional<std::uint16_t> ServicePort(const char* service) {
  if (service == nullptr) return 0;
  unsigned long port = 0;
  const char* p = service;
  // The bound on port ends the loop before the number can overflow. "655360" stops at 65536 with a
  // digit left over and is refused by the next test.
  for (; *p >= '0' && *p <= '9' && port <= 0xFFFF; ++p) port = port * 10 + static_cast<unsigned long>(*p - '0');
  // The first test catches empty text and text without a leading digit, the second a tail as in
  // "80x". Service names such as "shell" are refused too.
  if (p == service || *p != '\0' || port > 0xFFFF) return std::nullopt;
  return htons(static_cast<std::uint16_t>(port));
}

// One stream entry per address; the list is the caller's to free.
addrinfo* PublishAddresses(const HostAnswer& answer, std::uint16_t port, int protocol, bool canonicalName) {
  addrinfo* first = nullptr;
  // Points at the pointer the next entry belongs in: first to begin with, then the ai_next of the
  // entry just added. The list keeps the order of the addresses without a special case for the
  // first.
  addrinfo** link = &first;
  for (const HostAddress& address : answer.addresses) {
    // The empty braces zero the entry, so ai_next ends the list and ai_canonname is null until
    // set.
    auto* entry = new AddressEntry{};
    entry->info.ai_family = address.family;
    entry->info.ai_socktype = SOCK_STREAM_;
    entry->info.ai_protocol = protocol;
    entry->info.ai_addrlen = static_cast<std::size_t>(FillAddress(address, port, &entry->address));
    // Points into the same allocation, so deleting the entry releases the address with it.
    entry->info.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
    *link = &entry->info;
    link = &entry->info.ai_next;
  }
  if (canonicalName) {
    // Only the first entry carries the name. There must be one: getaddrinfo returns early when the
    // answer has no addresses.
    first->ai_canonname = new char[answer.officialName.size() + 1];
    std::memcpy(first->ai_canonname, answer.officialName.c_str(), answer.officialName.size() + 1);
  }
  return first;
}

// Rebuilds the shared host results, so pointers from an earlier gethostbyname no longer hold. Each
// pointer list is filled only after its strings or addresses are complete, because a growing
// vector would move what the pointers refer to.
hostent* PublishHost(const std::string& asked, const HostAnswer& answer) {
  LookupResults& r = state.results;
  r.hostName = answer.officialName;
  r.hostAliases.clear();
  // The name asked for becomes an alias only when it differs from the official one by more than
  // case.
  if (!dos::EqualsIgnoringCase(asked, answer.officialName)) r.hostAliases.push_back(asked);
  r.hostAliasList.clear();
  for (std::string& alias : r.hostAliases) r.hostAliasList.push_back(alias.data());
  r.hostAliasList.push_back(nullptr);
  r.hostAddresses.clear();
  for (const HostAddress& address : answer.addresses) {
    std::array<char, 4> bytes;
    // Four bytes suffice, as gethostbyname looks up AF_INET_ addresses only.
    std::memcpy(bytes.data(), address.bytes.data(), 4);
    r.hostAddresses.push_back(bytes);
  }
  r.hostAddressList.clear();
  for (auto& bytes : r.hostAddresses) r.hostAddressList.push_back(bytes.data());
  r.hostAddressList.push_back(nullptr);
  r.host = hostent{r.hostName.data(), r.hostAliasList.data(), AF_INET_, 4, r.hostAddressList.data()};
  return &r.host;
}

// Copies everything into the shared results before taking pointers, so the caller's strings may go
// away afterwards. The next published service overwrites it.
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
    // A null proto accepts any protocol, as in getservbyname.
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
  // ERANGE means the scratch space was too small for the record; it doubles from 1024 bytes until
  // the record fits.
  while ((error = ::getservbyname_r(name, proto, &entry, scratch.data(), scratch.size(), &found)) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (error == 0 && found != nullptr) {
    std::vector<std::string> aliases;
    for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias) aliases.emplace_back(*alias);
    // The strings found still lie in scratch, which ends with this call; PublishService copies
    // them out.
    return PublishService(found->s_name, aliases, static_cast<std::uint16_t>(found->s_port), found->s_proto);
  }
  // The built-in table comes second, so an entry in the system's own database wins.
  if (servent* known = KnownServiceNamed(name, proto)) return known;
  Fail(WSANO_DATA);
  return nullptr;
}

hostent* gethostbyname(const char* name) {
  HostAnswer answer = LookUpHost(name, AF_INET_);
  if (answer.addresses.empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  // name cannot be null here, because LookUpHost finds no addresses for a null or empty one.
  return PublishHost(name, answer);
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (result == nullptr) return FailLookup(WSAEFAULT);
  *result = nullptr;
  const addrinfo none{};
  // Null hints count as zeroed ones: no flags, and no socket type or protocol asked for.
  const addrinfo& wanted = hints != nullptr ? *hints : none;
  if (!PosixFamily(wanted.ai_family)) return FailLookup(WSAEAFNOSUPPORT);
  if (wanted.ai_socktype != 0 && wanted.ai_socktype != SOCK_STREAM_) return FailLookup(WSAESOCKTNOSUPPORT);
  if (wanted.ai_flags & ~(AI_PASSIVE_ | AI_CANONNAME_ | AI_NUMERICHOST_)) return FailLookup(WSAEINVAL);
  // Checked before the host, so a bad service fails without waiting for a name look-up.
  std::optional<std::uint16_t> port = ServicePort(service);
  if (!port) return FailLookup(WSATYPE_NOT_FOUND);
  HostAnswer answer = LookUpHost(node, wanted.ai_family, (wanted.ai_flags & AI_NUMERICHOST_) != 0);
  if (answer.addresses.empty()) return FailLookup(answer.error);
  // An override may lack an official name; the host as given takes its place.
  if (answer.officialName.empty()) answer.officialName = node;
  *result = PublishAddresses(answer, *port, wanted.ai_protocol != 0 ? wanted.ai_protocol : IPPROTO_TCP_,
                             (wanted.ai_flags & AI_CANONNAME_) != 0);
  return 0;
}

void freeaddrinfo(addrinfo* list) {
  while (list != nullptr) {
    // Read before the entry that holds it is deleted.
    addrinfo* next = list->ai_next;
    delete[] list->ai_canonname;
    delete reinterpret_cast<AddressEntry*>(list);
    list = next;
  }
}

int getnameinfo(const sockaddr* address, int length, char* host, std::uint32_t hostLength, char* service,
                std::uint32_t serviceLength, int flags) {
  PosixAddress posix;
  if (int code = ToPosix(address, length, &posix)) return FailLookup(code);
  // Flags are translated one by one, so nothing depends on both sides using the same bits.
  int posixFlags = ((flags & NI_NOFQDN_) ? NI_NOFQDN : 0) | ((flags & NI_NUMERICHOST_) ? NI_NUMERICHOST : 0) |
                   ((flags & NI_NAMEREQD_) ? NI_NAMEREQD : 0) | ((flags & NI_NUMERICSERV_) ? NI_NUMERICSERV : 0);
  // A missing buffer goes in with length 0, whatever length the caller gave.
  if (int error = ::getnameinfo(posix.get(), posix.length, host, host != nullptr ? hostLength : 0, service,
                                service != nullptr ? serviceLength : 0, posixFlags))
    return FailLookup(CodeOfLookup(error));
  return 0;
}

const char* inet_ntop(int family, const void* address, char* text, std::size_t size) {
  std::optional<int> posix = PosixFamily(family);
  // AF_UNSPEC_ is fine for a look-up but says nothing about how an address is laid out, so it is
  // refused here.
  if (!posix || family == AF_UNSPEC_) {
    Fail(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (address == nullptr || text == nullptr) {
    Fail(WSAEFAULT);
    return nullptr;
  }
  if (::inet_ntop(*posix, address, text, static_cast<socklen_t>(size)) == nullptr) {
    // ENOSPC means text is too small for the address.
    Fail(errno == ENOSPC ? WSAEINVAL : CodeOf(errno));
    return nullptr;
  }
  return text;
}

int inet_pton(int family, const char* text, void* address) {
  std::optional<int> posix = PosixFamily(family);
  if (!posix || family == AF_UNSPEC_) return Fail(WSAEAFNOSUPPORT);
  if (text == nullptr || address == nullptr) return Fail(WSAEFAULT);
  // 1 means address was filled, 0 that text is no literal of this family; the latter leaves the
  // last error alone.
  return ::inet_pton(*posix, text, address);
}

char* inet_ntoa(in_addr address) {
  unsigned char bytes[4];
  // The bytes already lie in network order, first part first, so no swap is needed.
  std::memcpy(bytes, &address.s_addr, 4);
  char* text = state.results.dotted;
  std::snprintf(text, sizeof state.results.dotted, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// The leading :: matters: without it the function would call itself.
std::uint16_t htons(std::uint16_t value) { return ::htons(value); }
std::uint16_t ntohs(std::uint16_t value) { return ::ntohs(value); }
std::uint32_t htonl(std::uint32_t value) { return ::htonl(value); }

}  // namespace winsock
