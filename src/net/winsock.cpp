// The Windows Sockets 1.1 boundary on POSIX sockets, with the Windows
// Sockets 2 name services and addresses for IPv6.
//
// Underneath, every socket is non-blocking: a call that has to wait does so in
// poll(), in slices with the blocking hook called between them. Each socket
// has a write buffer, flushed when full, before every recv and at close, and
// a read buffer that every recv is served from, so the bytes on the wire are
// exactly the program's, in order, and nothing read ahead is lost. Two TCP
// options of its own keep many small files and big ones moving: an
// acknowledgement at once before every wait, and a short unsent queue.
#include "net/winsock.h"  // first: glibc's byte-order macros would rewrite it

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace winsock {
namespace {

// 64 KiB stays in the processor's cache between the copies; larger buffers
// measured no faster.
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kUnsentInKernel = 16 * 1024;
constexpr int kHookSliceMs = 20;
// Start-up logs the two strings with nothing between them.
constexpr char kDescription[] = "Tarn Sockets 1.1 on Linux. ";
constexpr char kStatus[] = "Running.";

// Linux errno to Windows Sockets code: 10000 plus the classic BSD number.
constexpr std::pair<int, int> kErrorCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},  // a firewall's refusal
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // the peer went away; we never shut down ourselves
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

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

// Address families: ours to POSIX.
constexpr std::pair<int, int> kFamilies[] = {
    {AF_UNSPEC_, AF_UNSPEC},
    {AF_INET_, AF_INET},
    {AF_INET6_, AF_INET6},
};

// The one service the program looks up, for systems without /etc/services.
struct KnownService {
  const char* name;
  const char* alias;
  std::uint16_t port;
  const char* proto;
};
constexpr KnownService kKnownServices[] = {{"shell", "cmd", 514, "tcp"}};

// One socket's buffers.
struct Socket {
  int fd = -1;
  bool connected = false;          // set by a successful connect
  std::vector<char> out;           // accepted by send, not yet taken by the kernel
  std::vector<char> in;            // kBufferSize bytes; [inStart, inEnd) not yet delivered
  std::size_t inStart = 0;
  std::size_t inEnd = 0;
  int writeError = 0;              // set by a failed flush; every later send fails with it
  bool hardClose = false;          // setsockopt SO_LINGER on with 0: closesocket never waits
};

struct HostOverride {
  std::string officialName;
  std::vector<std::string> addresses;
};

// One address of a host: 4 bytes for AF_INET_, 16 for AF_INET6_.
struct HostAddress {
  short family = AF_INET_;
  std::array<unsigned char, 16> bytes{};
  std::uint32_t scope = 0;  // an IPv6 zone (link-local addresses)
  bool operator==(const HostAddress&) const = default;
};

// One getaddrinfo result; freeaddrinfo gives it back.
struct AddressEntry {
  addrinfo info;
  sockaddr_storage address;
};

// What gethostbyname, getservbyname and inet_ntoa hand out; each call
// overwrites its own part, as Windows Sockets does.
struct LookupResults {
  std::string hostName;
  std::vector<std::string> hostAliases;
  std::vector<char*> hostAliasList;
  std::vector<std::array<char, 4>> hostAddresses;
  std::vector<char*> hostAddressList;
  hostent host{};
  std::string serviceName;
  std::vector<std::string> serviceAliases;
  std::vector<char*> serviceAliasList;
  std::string serviceProto;
  servent service{};
  char dotted[16] = {};
};

struct Boundary {
  int lastError = 0;                  // set by each failed call and WSASetLastError
  int startups = 0;                   // WSAStartup adds one, WSACleanup takes one off
  BlockingHook hook = nullptr;        // WSASetBlockingHook sets, WSAUnhookBlockingHook clears
  bool inHook = false;                // true while the hook runs inside a blocking call
  bool cancelRequested = false;       // WSACancelBlockingCall sets in the hook; the waiting call takes it
  int connectAttempts = 0;            // connect adds one, ResetConnectAttemptCount clears
  std::map<SOCKET, std::unique_ptr<Socket>> sockets;  // socket adds, closesocket removes
  std::map<std::string, HostOverride> hostOverrides;  // keyed by lower-case name; tests set
  bool overridesOnly = false;         // SetOverridesOnly; tests set
  LookupResults results;
};
Boundary state;

int CodeOf(int error) {
  for (const auto& [posix, code] : kErrorCodes) {
    if (posix == error) return code;
  }
  return WSASYSCALLFAILURE;
}

int Fail(int code) {
  state.lastError = code;
  return SOCKET_ERROR;
}

int FailWithErrno() { return Fail(CodeOf(errno)); }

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

std::optional<int> PosixFamily(int family) {
  for (const auto& [ours, posix] : kFamilies) {
    if (ours == family) return posix;
  }
  return std::nullopt;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The socket s names, or null with the call's failure code set. While the
// hook runs, no socket call may start (WSAEINPROGRESS, as Windows Sockets
// 1.1 has it), so the waiting call's socket cannot change under it.
Socket* Enter(SOCKET s) {
  if (state.inHook) {
    Fail(WSAEINPROGRESS);
    return nullptr;
  }
  auto it = state.sockets.find(s);
  if (it == state.sockets.end()) {
    Fail(WSAENOTSOCK);
    return nullptr;
  }
  return it->second.get();
}

void CallHook() {
  struct Running {
    Running() { state.inHook = true; }
    ~Running() { state.inHook = false; }
  } running;
  state.hook();
}

// Waits until fd is ready for events (or has failed: the next call on it
// tells how). 0, or a Windows Sockets code.
int Wait(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, state.hook != nullptr ? kHookSliceMs : -1);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return CodeOf(errno);
    if (ready == 0) {
      CallHook();
      if (std::exchange(state.cancelRequested, false)) return WSAEINTR;
    }
  }
}

// Hands every buffered byte to the kernel. 0, or the code; after a failure
// the rest is dropped (it can no longer arrive in order) and the socket
// refuses further sends with the code. Without wait, what the kernel will
// not take at once is such a failure (WSAEWOULDBLOCK).
int Flush(Socket& socket, bool wait = true) {
  while (!socket.out.empty()) {
    ssize_t sent = ::send(socket.fd, socket.out.data(), socket.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      // Sent bytes leave the buffer at once, so an exception from the hook in
      // a later wait cannot make them go out twice.
      socket.out.erase(socket.out.begin(), socket.out.begin() + sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    int code = !full ? CodeOf(sent < 0 ? errno : EPIPE) : wait ? Wait(socket.fd, POLLOUT) : WSAEWOULDBLOCK;
    if (code != 0) {
      socket.writeError = code;
      socket.out.clear();
    }
  }
  return socket.writeError;
}

// A big send keeps only a little unsent data in the kernel: the rest waits
// here until the peer has taken nearly all of it. A deep kernel queue on
// loopback is pushed out by the peer's acknowledgements, on the peer's time,
// in pieces as small as its window, which slows a remote rcp that is busy
// writing the file to its disk.
void KeepKernelQueueShort(int fd) {
  int bytes = kUnsentInKernel;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// A remote that writes a file's data and then its status byte apart holds the
// byte back until the data is acknowledged (Nagle), and a delayed
// acknowledgement would hold that up by tens of milliseconds per file. Linux
// clears the setting again by itself, so it is set before every wait; setting
// it also sends an acknowledgement that is due.
void AcknowledgeAtOnce(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Fills the empty read buffer with what the kernel has, waiting for at least
// one byte. The count, 0 when the peer has closed, or SOCKET_ERROR.
int Refill(Socket& socket) {
  for (;;) {
    ssize_t got = ::recv(socket.fd, socket.in.data(), socket.in.size(), MSG_DONTWAIT);
    if (got >= 0) {
      socket.inStart = 0;
      socket.inEnd = static_cast<std::size_t>(got);
      return static_cast<int>(got);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailWithErrno();
    AcknowledgeAtOnce(socket.fd);
    if (int code = Wait(socket.fd, POLLIN)) return Fail(code);
  }
}

// A close that never waits on the peer: whatever the kernel would not take
// is dropped, and then the connection is reset rather than left half-sent.
void CloseHard(Socket& socket) {
  if (Flush(socket, false) != 0) {
    ::linger reset{1, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(socket.fd);
}

// A POSIX socket address.
struct PosixAddress {
  ::sockaddr_storage storage{};
  socklen_t length = 0;
  const ::sockaddr* get() const { return reinterpret_cast<const ::sockaddr*>(&storage); }
};

// address (a sockaddr_in or sockaddr_in6 of length bytes) in POSIX form; 0,
// or the code.
int ToPosix(const sockaddr* address, int length, PosixAddress* out) {
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
  short family;
  std::memcpy(&family, address, sizeof family);
  if (family == AF_INET_) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    auto* posix = reinterpret_cast<::sockaddr_in*>(&out->storage);
    posix->sin_family = AF_INET;
    posix->sin_port = in.sin_port;
    posix->sin_addr.s_addr = in.sin_addr.s_addr;
    out->length = sizeof *posix;
    return 0;
  }
  if (family == AF_INET6_) {
    if (length < static_cast<int>(sizeof(sockaddr_in6))) return WSAEFAULT;
    sockaddr_in6 in;
    std::memcpy(&in, address, sizeof in);
    auto* posix = reinterpret_cast<::sockaddr_in6*>(&out->storage);
    posix->sin6_family = AF_INET6;
    posix->sin6_port = in.sin6_port;
    posix->sin6_flowinfo = in.sin6_flowinfo;
    std::memcpy(&posix->sin6_addr, in.sin6_addr.u.Byte, 16);
    posix->sin6_scope_id = in.sin6_scope_id;
    out->length = sizeof *posix;
    return 0;
  }
  return WSAEAFNOSUPPORT;
}

void CloseWithoutFlush(Socket& socket) { ::close(socket.fd); }

// Takes fd into the boundary's table with both buffers ready; fd is the handle.
SOCKET Register(int fd, bool connected) {
  auto socket = std::make_unique<Socket>();
  socket->fd = fd;
  socket->connected = connected;
  socket->in.resize(kBufferSize);
  socket->out.reserve(kBufferSize);
  state.sockets[fd] = std::move(socket);
  return fd;
}

// ---- Name services ----

// A host's official name and its addresses of the family asked for, in the
// order the look-up gave them; error tells why there are none.
struct HostAnswer {
  std::string officialName;
  std::vector<HostAddress> addresses;
  int error = WSAHOST_NOT_FOUND;
};

bool FamilyWanted(int wanted, short family) { return wanted == AF_UNSPEC_ || wanted == family; }

void AddAddress(HostAnswer* answer, const HostAddress& address) {
  auto& list = answer->addresses;
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

// text as an address of either family, without a zone.
std::optional<HostAddress> ParseLiteral(const std::string& text) {
  HostAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) return address;
  address.family = AF_INET6_;
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

// A name the override list holds has those addresses and no others; a name
// with some of another family only is there without data.
bool LookUpOverride(const std::string& name, int family, HostAnswer* answer) {
  auto it = state.hostOverrides.find(Lower(name));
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
  return std::nullopt;
}

// numericOnly: a literal only, the resolver asks no name service.
void LookUpResolver(const std::string& name, int family, bool numericOnly, HostAnswer* answer) {
  ::addrinfo hints{};
  hints.ai_family = *PosixFamily(family);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME | (numericOnly ? AI_NUMERICHOST : 0);
  ::addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found)) {
    answer->error = CodeOfLookup(error);
    return;
  }
  answer->officialName = found->ai_canonname != nullptr && *found->ai_canonname ? found->ai_canonname : name;
  for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (std::optional<HostAddress> address = FromPosix(entry->ai_addr)) AddAddress(answer, *address);
  }
  ::freeaddrinfo(found);
}

HostAnswer LookUpHost(const char* name, int family, bool numericOnly = false) {
  HostAnswer answer;
  if (name == nullptr || *name == '\0') return answer;
  if (!numericOnly && LookUpOverride(name, family, &answer)) return answer;
  if (!state.overridesOnly) LookUpResolver(name, family, numericOnly, &answer);
  return answer;
}

// address with port (network byte order) as a sockaddr_in or sockaddr_in6;
// its length.
int FillAddress(const HostAddress& address, std::uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (address.family == AF_INET_) {
    sockaddr_in in{};
    in.sin_family = AF_INET_;
    in.sin_port = port;
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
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
  for (; *p >= '0' && *p <= '9' && port <= 0xFFFF; ++p) port = port * 10 + static_cast<unsigned long>(*p - '0');
  if (p == service || *p != '\0' || port > 0xFFFF) return std::nullopt;
  return htons(static_cast<std::uint16_t>(port));
}

// One stream entry per address; the list is the caller's to free.
addrinfo* PublishAddresses(const HostAnswer& answer, std::uint16_t port, int protocol, bool canonicalName) {
  addrinfo* first = nullptr;
  addrinfo** link = &first;
  for (const HostAddress& address : answer.addresses) {
    auto* entry = new AddressEntry{};
    entry->info.ai_family = address.family;
    entry->info.ai_socktype = SOCK_STREAM_;
    entry->info.ai_protocol = protocol;
    entry->info.ai_addrlen = static_cast<std::size_t>(FillAddress(address, port, &entry->address));
    entry->info.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
    *link = &entry->info;
    link = &entry->info.ai_next;
  }
  if (canonicalName) {
    first->ai_canonname = new char[answer.officialName.size() + 1];
    std::memcpy(first->ai_canonname, answer.officialName.c_str(), answer.officialName.size() + 1);
  }
  return first;
}

hostent* PublishHost(const std::string& asked, const HostAnswer& answer) {
  LookupResults& r = state.results;
  r.hostName = answer.officialName;
  r.hostAliases.clear();
  if (Lower(asked) != Lower(answer.officialName)) r.hostAliases.push_back(asked);
  r.hostAliasList.clear();
  for (std::string& alias : r.hostAliases) r.hostAliasList.push_back(alias.data());
  r.hostAliasList.push_back(nullptr);
  r.hostAddresses.clear();
  for (const HostAddress& address : answer.addresses) {
    std::array<char, 4> bytes;
    std::memcpy(bytes.data(), address.bytes.data(), 4);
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

int WSAStartup(std::uint16_t versionRequested, WSADATA* data) {
  if (state.inHook) return WSAEINPROGRESS;
  if (data == nullptr) return WSAEFAULT;
  *data = WSADATA{};
  data->wVersion = MAKEWORD(1, 1);
  data->wHighVersion = MAKEWORD(1, 1);
  std::snprintf(data->szDescription, sizeof data->szDescription, "%s", kDescription);
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "%s", kStatus);
  unsigned major = versionRequested & 0xFF;
  unsigned minor = versionRequested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  ++state.startups;
  return 0;
}

// The last cleanup releases every socket still open, dropping what is
// buffered, as Windows Sockets resets them.
int WSACleanup() {
  if (state.inHook) return Fail(WSAEINPROGRESS);
  if (state.startups == 0) return Fail(WSANOTINITIALISED);
  if (--state.startups == 0) {
    for (auto& [s, socket] : state.sockets) CloseWithoutFlush(*socket);
    state.sockets.clear();
  }
  return 0;
}

int WSAGetLastError() { return state.lastError; }

void WSASetLastError(int code) { state.lastError = code; }

BlockingHook WSASetBlockingHook(BlockingHook hook) { return std::exchange(state.hook, hook); }

int WSAUnhookBlockingHook() {
  state.hook = nullptr;
  return 0;
}

int WSACancelBlockingCall() {
  if (!state.inHook) return Fail(WSAEINVAL);
  state.cancelRequested = true;
  return 0;
}

bool WSAIsBlocking() { return state.inHook; }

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
  HostAnswer answer = LookUpHost(name, AF_INET_);
  if (answer.addresses.empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  return PublishHost(name, answer);
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (result == nullptr) return FailLookup(WSAEFAULT);
  *result = nullptr;
  const addrinfo none{};
  const addrinfo& wanted = hints != nullptr ? *hints : none;
  if (!PosixFamily(wanted.ai_family)) return FailLookup(WSAEAFNOSUPPORT);
  if (wanted.ai_socktype != 0 && wanted.ai_socktype != SOCK_STREAM_) return FailLookup(WSAESOCKTNOSUPPORT);
  if (wanted.ai_flags & ~(AI_PASSIVE_ | AI_CANONNAME_ | AI_NUMERICHOST_)) return FailLookup(WSAEINVAL);
  std::optional<std::uint16_t> port = ServicePort(service);
  if (!port) return FailLookup(WSATYPE_NOT_FOUND);
  HostAnswer answer = LookUpHost(node, wanted.ai_family, (wanted.ai_flags & AI_NUMERICHOST_) != 0);
  if (answer.addresses.empty()) return FailLookup(answer.error);
  if (answer.officialName.empty()) answer.officialName = node;
  *result = PublishAddresses(answer, *port, wanted.ai_protocol != 0 ? wanted.ai_protocol : IPPROTO_TCP_,
                             (wanted.ai_flags & AI_CANONNAME_) != 0);
  return 0;
}

void freeaddrinfo(addrinfo* list) {
  while (list != nullptr) {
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
  int posixFlags = ((flags & NI_NOFQDN_) ? NI_NOFQDN : 0) | ((flags & NI_NUMERICHOST_) ? NI_NUMERICHOST : 0) |
                   ((flags & NI_NAMEREQD_) ? NI_NAMEREQD : 0) | ((flags & NI_NUMERICSERV_) ? NI_NUMERICSERV : 0);
  if (int error = ::getnameinfo(posix.get(), posix.length, host, host != nullptr ? hostLength : 0, service,
                                service != nullptr ? serviceLength : 0, posixFlags))
    return FailLookup(CodeOfLookup(error));
  return 0;
}

const char* inet_ntop(int family, const void* address, char* text, std::size_t size) {
  std::optional<int> posix = PosixFamily(family);
  if (!posix || family == AF_UNSPEC_) {
    Fail(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (address == nullptr || text == nullptr) {
    Fail(WSAEFAULT);
    return nullptr;
  }
  if (::inet_ntop(*posix, address, text, static_cast<socklen_t>(size)) == nullptr) {
    Fail(errno == ENOSPC ? WSAEINVAL : CodeOf(errno));
    return nullptr;
  }
  return text;
}

int inet_pton(int family, const char* text, void* address) {
  std::optional<int> posix = PosixFamily(family);
  if (!posix || family == AF_UNSPEC_) return Fail(WSAEAFNOSUPPORT);
  if (text == nullptr || address == nullptr) return Fail(WSAEFAULT);
  return ::inet_pton(*posix, text, address);
}

// An IPv6 socket is IPv6 only, as Windows makes it: a reserved port is then
// searched among the IPv6 ports alone.
SOCKET socket(int af, int type, int protocol) {
  if (state.inHook) return Fail(WSAEINPROGRESS);
  if (af != AF_INET_ && af != AF_INET6_) return Fail(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM_) return Fail(WSAESOCKTNOSUPPORT);
  int fd = ::socket(*PosixFamily(af), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailWithErrno();
  if (af == AF_INET6_) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  KeepKernelQueueShort(fd);
  return Register(fd, false);
}

// No SO_REUSEADDR: rcmd relies on WSAEADDRINUSE for a port that is taken.
int bind(SOCKET s, const sockaddr* address, int length) {
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  PosixAddress local;
  if (int code = ToPosix(address, length, &local)) return Fail(code);
  if (::bind(socket->fd, local.get(), local.length) != 0) return FailWithErrno();
  return 0;
}

int connect(SOCKET s, const sockaddr* address, int length) {
  ++state.connectAttempts;
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (socket->connected) return Fail(WSAEISCONN);
  PosixAddress remote;
  if (int code = ToPosix(address, length, &remote)) return Fail(code);
  if (::connect(socket->fd, remote.get(), remote.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return FailWithErrno();
    if (int code = Wait(socket->fd, POLLOUT)) return Fail(code);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return FailWithErrno();
    if (error != 0) return Fail(CodeOf(error));
  }
  socket->connected = true;
  return 0;
}

// The whole buffer is accepted; the kernel gets it when the buffer is full,
// at the next recv, or at close.
int send(SOCKET s, const char* data, int length, int flags) {
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (flags != 0) return Fail(WSAEOPNOTSUPP);
  if (!socket->connected) return Fail(WSAENOTCONN);
  if (length < 0 || (length > 0 && data == nullptr)) return Fail(WSAEFAULT);
  if (socket->writeError != 0) return Fail(socket->writeError);
  int taken = 0;
  while (taken < length) {
    std::size_t room = kBufferSize - socket->out.size();
    std::size_t part = std::min(room, static_cast<std::size_t>(length - taken));
    socket->out.insert(socket->out.end(), data + taken, data + taken + part);
    taken += static_cast<int>(part);
    if (socket->out.size() == kBufferSize && Flush(*socket) != 0) return Fail(socket->writeError);
  }
  return length;
}

// Served from the read buffer; only an empty one goes to the kernel, for as
// much as it has. First, what the program sent goes out: the peer may be
// waiting for it before it answers. A failed write leaves reading alone (the
// next send reports it), so what the peer said before it went away is read.
int recv(SOCKET s, char* buffer, int length, int flags) {
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (flags != 0) return Fail(WSAEOPNOTSUPP);
  if (!socket->connected) return Fail(WSAENOTCONN);
  if (length < 0 || (length > 0 && buffer == nullptr)) return Fail(WSAEFAULT);
  if (!socket->out.empty()) Flush(*socket);
  if (length == 0) return 0;
  if (socket->inStart == socket->inEnd) {
    int got = Refill(*socket);
    if (got <= 0) return got;
  }
  std::size_t part = std::min(static_cast<std::size_t>(length), socket->inEnd - socket->inStart);
  std::memcpy(buffer, socket->in.data() + socket->inStart, part);
  socket->inStart += part;
  return static_cast<int>(part);
}

// What is buffered goes out first; the socket is released even if that fails.
int closesocket(SOCKET s) {
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (socket->hardClose) {
    CloseHard(*socket);
    state.sockets.erase(s);
    return 0;
  }
  int code = socket->out.empty() ? 0 : Flush(*socket);
  CloseWithoutFlush(*socket);
  state.sockets.erase(s);
  return code != 0 ? Fail(code) : 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (level != SOL_SOCKET_ || name != SO_LINGER_) return Fail(WSAENOPROTOOPT);
  if (value == nullptr || length < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
  linger option;
  std::memcpy(&option, value, sizeof option);
  socket->hardClose = option.l_onoff != 0 && option.l_linger == 0;
  return 0;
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

void SetHostOverride(const std::string& name, const std::string& officialName,
                     const std::vector<std::string>& addresses) {
  state.hostOverrides[Lower(name)] = HostOverride{officialName, addresses};
}

void ClearHostOverrides() { state.hostOverrides.clear(); }

void SetOverridesOnly(bool on) { state.overridesOnly = on; }

SOCKET AdoptConnectedSocket(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (fd < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno();
  return Register(fd, true);
}

int OpenSocketCount() { return static_cast<int>(state.sockets.size()); }

int ConnectAttemptCount() { return state.connectAttempts; }

void ResetConnectAttemptCount() { state.connectAttempts = 0; }

}  // namespace winsock
