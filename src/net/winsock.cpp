// The Windows Sockets 1.1 boundary on POSIX sockets.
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
  std::unique_ptr<StreamEnd> stream;  // AdoptStream: reads and writes go to it, not to fd
};

struct HostOverride {
  std::string officialName;
  std::vector<std::string> addresses;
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

// A stream waits for its descriptor to be readable (what it waits for comes
// in: data, or room in the peer's window), and writable while it has bytes
// queued for it.
int WaitOnStream(const StreamEnd& stream) {
  return Wait(stream.Descriptor(), static_cast<short>(POLLIN | (stream.WaitsToWrite() ? POLLOUT : 0)));
}

// One write of the buffered bytes: the count taken, 0 when nothing can be
// taken now, or minus the code.
long WriteSome(Socket& socket) {
  if (socket.stream)
    return socket.stream->Write(socket.out.data(), static_cast<int>(socket.out.size()));
  for (;;) {
    ssize_t sent = ::send(socket.fd, socket.out.data(), socket.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) return static_cast<long>(sent);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -CodeOf(sent < 0 ? errno : EPIPE);
  }
}

// Hands every buffered byte to the kernel. 0, or the code; after a failure
// the rest is dropped (it can no longer arrive in order) and the socket
// refuses further sends with the code. Without wait, what the kernel will
// not take at once is such a failure (WSAEWOULDBLOCK).
int Flush(Socket& socket, bool wait = true) {
  while (!socket.out.empty()) {
    long sent = WriteSome(socket);
    if (sent > 0) {
      // Sent bytes leave the buffer at once, so an exception from the hook in
      // a later wait cannot make them go out twice.
      socket.out.erase(socket.out.begin(), socket.out.begin() + sent);
      continue;
    }
    int code = sent < 0               ? static_cast<int>(-sent)
               : !wait                ? WSAEWOULDBLOCK
               : socket.stream        ? WaitOnStream(*socket.stream)
                                      : Wait(socket.fd, POLLOUT);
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
    ssize_t got = socket.stream ? socket.stream->Read(socket.in.data(), static_cast<int>(socket.in.size()))
                                : ::recv(socket.fd, socket.in.data(), socket.in.size(), MSG_DONTWAIT);
    if (got >= 0) {
      socket.inStart = 0;
      socket.inEnd = static_cast<std::size_t>(got);
      return static_cast<int>(got);
    }
    if (socket.stream) {
      if (got != -WSAEWOULDBLOCK) return Fail(static_cast<int>(-got));
      if (int code = WaitOnStream(*socket.stream)) return Fail(code);
      continue;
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
  if (socket.stream) {
    Flush(socket, false);
    socket.stream->Finish(true);
    return;
  }
  if (Flush(socket, false) != 0) {
    ::linger reset{1, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(socket.fd);
}

::sockaddr_in ToPosix(const sockaddr_in& address) {
  ::sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = address.sin_port;
  result.sin_addr.s_addr = address.sin_addr.s_addr;
  return result;
}

int CheckAddress(const sockaddr_in* address, int length) {
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
  if (address->sin_family != AF_INET_) return WSAEAFNOSUPPORT;
  return 0;
}

void CloseWithoutFlush(Socket& socket) {
  if (socket.stream)
    socket.stream->Finish(true);
  else
    ::close(socket.fd);
}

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
  auto it = state.hostOverrides.find(Lower(name));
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
  if (Lower(asked) != Lower(answer.officialName)) r.hostAliases.push_back(asked);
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
  HostAnswer answer;
  if (name != nullptr && *name != '\0' && !LookUpOverride(name, &answer) && !state.overridesOnly)
    LookUpResolver(name, &answer);
  if (answer.addresses.empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  return PublishHost(name, answer);
}

SOCKET socket(int af, int type, int protocol) {
  if (state.inHook) return Fail(WSAEINPROGRESS);
  if (af != AF_INET_) return Fail(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM_) return Fail(WSAESOCKTNOSUPPORT);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailWithErrno();
  KeepKernelQueueShort(fd);
  return Register(fd, false);
}

// No SO_REUSEADDR: rcmd relies on WSAEADDRINUSE for a port that is taken.
int bind(SOCKET s, const sockaddr_in* address, int length) {
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (int code = CheckAddress(address, length)) return Fail(code);
  ::sockaddr_in local = ToPosix(*address);
  if (::bind(socket->fd, reinterpret_cast<const ::sockaddr*>(&local), sizeof local) != 0) return FailWithErrno();
  return 0;
}

int connect(SOCKET s, const sockaddr_in* address, int length) {
  ++state.connectAttempts;
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (socket->connected) return Fail(WSAEISCONN);
  if (int code = CheckAddress(address, length)) return Fail(code);
  ::sockaddr_in remote = ToPosix(*address);
  if (::connect(socket->fd, reinterpret_cast<const ::sockaddr*>(&remote), sizeof remote) != 0) {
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
  if (socket->stream) {
    // The stream's end is part of the close: its last bytes, its peer's answer.
    int finished = socket->stream->Finish(code != 0);
    if (code == 0) code = finished;
  } else {
    CloseWithoutFlush(*socket);
  }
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

SOCKET AdoptStream(std::unique_ptr<StreamEnd> stream) {
  SOCKET s = Register(stream->Descriptor(), true);
  state.sockets[s]->stream = std::move(stream);
  return s;
}

int ReleaseDescriptor(SOCKET s) {
  Socket* socket = Enter(s);
  if (socket == nullptr) return SOCKET_ERROR;
  if (socket->stream) return Fail(WSAENOTSOCK);
  int fd = socket->fd;
  state.sockets.erase(s);
  return fd;
}

int WaitForDescriptor(int fd, bool write) {
  if (state.inHook) return WSAEINPROGRESS;
  return Wait(fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)));
}

int OpenSocketCount() { return static_cast<int>(state.sockets.size()); }

int ConnectAttemptCount() { return state.connectAttempts; }

void ResetConnectAttemptCount() { state.connectAttempts = 0; }

}  // namespace winsock
