// The Windows Sockets 1.1 services the program relies on, over POSIX sockets,
// and the Windows Sockets 2 name services and addresses it needs for IPv6.
//
// Blocking calls wait with poll() and call the blocking hook meanwhile.
// Reads and writes are buffered per socket; writes are flushed when the
// buffer is full, before every recv and before close, so the bytes on the
// wire are exactly what the program sent, in order. One thread, as on Windows
// 3.1: while the hook runs, socket calls fail with WSAEINPROGRESS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// glibc's <netinet/in.h> makes these macros when optimising, which would
// rewrite winsock::htons(x) in a file that includes both (a test peer):
// include this header after the POSIX ones. glibc's functions remain.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace winsock {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr short AF_UNSPEC_ = 0;
inline constexpr short AF_INET_ = 2;
inline constexpr short AF_INET6_ = 23;
inline constexpr int SOCK_STREAM_ = 1;
inline constexpr int IPPROTO_TCP_ = 6;
inline constexpr std::uint32_t INADDR_ANY_ = 0;

// Error codes: 10000 plus the BSD number. A send after the peer has gone
// gives WSAECONNRESET; a failure of the system without a Windows Sockets
// name gives WSASYSCALLFAILURE.
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSATYPE_NOT_FOUND = 10109;  // getaddrinfo: no such service
// Look-up failures: no such host; a temporary failure (try again); a failure
// of the name service itself; the name exists without an address of the
// family asked for (and getservbyname: no such service).
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;  // getservbyname: no such service

inline constexpr int SOL_SOCKET_ = 0xFFFF;
inline constexpr int SO_LINGER_ = 0x0080;

struct linger {
  std::uint16_t l_onoff;   // non-zero: linger on close
  std::uint16_t l_linger;  // seconds; 0 with l_onoff: a hard close
};

struct in_addr {
  std::uint32_t s_addr;  // network byte order
};

struct sockaddr_in {
  short sin_family;
  std::uint16_t sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};

struct in6_addr {
  union {
    std::uint8_t Byte[16];
    std::uint16_t Word[8];
  } u;
};

struct sockaddr {
  std::uint16_t sa_family;
  char sa_data[14];
};

struct sockaddr_in6 {
  short sin6_family;
  std::uint16_t sin6_port;  // network byte order
  std::uint32_t sin6_flowinfo;
  in6_addr sin6_addr;
  std::uint32_t sin6_scope_id;
};

// Room for an address of either family.
struct alignas(8) sockaddr_storage {
  short ss_family;
  char ss_pad[126];
};

// Text forms, terminator included: "255.255.255.255", and IPv6 with a zone.
inline constexpr int INET_ADDRSTRLEN_ = 22;
inline constexpr int INET6_ADDRSTRLEN_ = 65;
inline constexpr int NI_MAXHOST_ = 1025;

inline constexpr int AI_PASSIVE_ = 0x01;
inline constexpr int AI_CANONNAME_ = 0x02;
inline constexpr int AI_NUMERICHOST_ = 0x04;
inline constexpr int NI_NOFQDN_ = 0x01;
inline constexpr int NI_NUMERICHOST_ = 0x02;
inline constexpr int NI_NAMEREQD_ = 0x04;
inline constexpr int NI_NUMERICSERV_ = 0x08;

struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  std::size_t ai_addrlen;
  char* ai_canonname;  // the first entry's, with AI_CANONNAME
  sockaddr* ai_addr;
  addrinfo* ai_next;
};

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;  // null-terminated list of h_length-byte addresses
};

struct servent {
  char* s_name;
  char** s_aliases;
  std::uint16_t s_port;  // network byte order
  char* s_proto;
};

struct WSADATA {
  std::uint16_t wVersion;      // granted: low byte major, high byte minor
  std::uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};

inline constexpr std::uint16_t MAKEWORD(unsigned low, unsigned high) {
  return static_cast<std::uint16_t>((low & 0xFF) | ((high & 0xFF) << 8));
}

// Grants 1.1 to a request for 1.1 or later (0), fails a request below it
// (WSAVERNOTSUPPORTED); fills data either way.
int WSAStartup(std::uint16_t versionRequested, WSADATA* data);
// The last cleanup releases the sockets still open, dropping what they buffer.
int WSACleanup();
// The code of the boundary's own last failed call (errno is not consulted).
int WSAGetLastError();
void WSASetLastError(int code);

// The hook is called repeatedly while a blocking call waits.
using BlockingHook = bool (*)();
BlockingHook WSASetBlockingHook(BlockingHook hook);
int WSAUnhookBlockingHook();
// From inside the hook: the waiting call ends as soon as the hook returns,
// failing with WSAEINTR. Elsewhere WSAEINVAL: no call is waiting.
int WSACancelBlockingCall();
// True while a blocking call waits, that is while the hook runs.
bool WSAIsBlocking();

// Results live in static storage until the next call of the same kind.
// getservbyname knows "cmd"/"shell" on tcp (514) also without /etc/services.
servent* getservbyname(const char* name, const char* proto);
// IPv4 only. h_name is the canonical name, or the name as given; h_aliases
// holds the name as given when that differs. Failure: WSAHOST_NOT_FOUND,
// also for a name with IPv6 addresses only.
hostent* gethostbyname(const char* name);
// Every address of node (a name, or a literal of either family) in the order
// the system prefers, one entry per address of the families hints allows
// (AF_UNSPEC_: both; socket type and protocol are copied, stream when 0).
// service is null (port 0) or a port number. With
// AI_CANONNAME the first entry's ai_canonname is the official name, or node
// as given. 0, or the failure code (also WSAGetLastError), 11001-11004 for a
// host that cannot be found; a node is required.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);
// The host's name (numeric with NI_NUMERICHOST_: dotted decimal or the IPv6
// text form) and the port. 0, or the failure code.
int getnameinfo(const sockaddr* address, int length, char* host, std::uint32_t hostLength, char* service,
                std::uint32_t serviceLength, int flags);
// address is an in_addr (AF_INET_) or in6_addr (AF_INET6_). text, or null
// (WSAEAFNOSUPPORT, or WSAEINVAL when size is too small).
const char* inet_ntop(int family, const void* address, char* text, std::size_t size);
// 1 with *address filled, 0 when text is no address of family, -1 for an
// unknown family (WSAEAFNOSUPPORT).
int inet_pton(int family, const char* text, void* address);

// AF_INET_ or AF_INET6_; an IPv6 socket takes IPv6 only, as on Windows.
SOCKET socket(int af, int type, int protocol);
// address is a sockaddr_in or a sockaddr_in6, of the socket's family.
int bind(SOCKET s, const sockaddr* address, int length);
int connect(SOCKET s, const sockaddr* address, int length);
inline int bind(SOCKET s, const sockaddr_in* address, int length) {
  return bind(s, reinterpret_cast<const sockaddr*>(address), length);
}
inline int bind(SOCKET s, const sockaddr_in6* address, int length) {
  return bind(s, reinterpret_cast<const sockaddr*>(address), length);
}
inline int connect(SOCKET s, const sockaddr_in* address, int length) {
  return connect(s, reinterpret_cast<const sockaddr*>(address), length);
}
inline int connect(SOCKET s, const sockaddr_in6* address, int length) {
  return connect(s, reinterpret_cast<const sockaddr*>(address), length);
}
// flags must be 0. send accepts the whole buffer and returns length; a write
// that fails fails this send (if it filled the buffer) or the next one.
int send(SOCKET s, const char* data, int length, int flags);
// At least one byte, at most length, from the socket's read buffer; 0 when
// the peer has closed and nothing is buffered.
int recv(SOCKET s, char* buffer, int length, int flags);
// Flushes, then releases the socket (also when the flush fails). With
// SO_LINGER on and a time of 0 it never waits: what the kernel takes at once
// still goes out, the rest is dropped and the connection reset.
int closesocket(SOCKET s);
// Only SOL_SOCKET's SO_LINGER (value: a linger; only on with a time of 0
// changes the close); other options fail with WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
char* inet_ntoa(in_addr address);
std::uint16_t htons(std::uint16_t value);
std::uint16_t ntohs(std::uint16_t value);
std::uint32_t htonl(std::uint32_t value);

// A connected byte stream that is no kernel socket of ours (an ssh channel).
// The boundary serves send, recv and closesocket from it through the same
// buffers, and waits on its descriptor with the blocking hook, so the
// engine reads and writes it as any socket.
class StreamEnd {
 public:
  virtual ~StreamEnd() = default;
  // Bytes read (at most length), 0 at the end, or minus a code;
  // -WSAEWOULDBLOCK: nothing yet, wait on Descriptor(); -WSAEINPROGRESS:
  // no data yet but the remote's other output was taken, call again (the
  // boundary serves its hook in between).
  virtual int Read(char* buffer, int length) = 0;
  // Bytes taken (0: none for now, wait), or minus a code.
  virtual int Write(const char* data, int length) = 0;
  virtual int Descriptor() const = 0;
  // Something is queued for the descriptor: wait until it can be written too.
  virtual bool WaitsToWrite() const = 0;
  // How long a wait on the descriptor may see nothing before Idle is called
  // (milliseconds; 0: for ever).
  virtual int IdleMilliseconds() const { return 0; }
  // The wait saw nothing that long: 0 waits on, a code ends the wait with it.
  virtual int Idle() { return 0; }
  // Every byte was taken: end the stream (hard: without waiting on the
  // peer). 0, or a code.
  virtual int Finish(bool hard) = 0;
};
// The stream as a connected socket; closesocket finishes and frees it.
SOCKET AdoptStream(std::unique_ptr<StreamEnd> stream);
// Takes a connected socket's descriptor out of the boundary: the caller owns
// it from now on. -1 (and the code) when s is no socket of the boundary's.
int ReleaseDescriptor(SOCKET s);
// Runs the blocking hook when it has not run for 20 ms of calls following
// each other, so a call that never has to wait (a peer that never pauses, a
// stream busy with other output) still serves the window. 0, or WSAEINTR
// when the hook cancelled the call.
int ServeHookWhenDue();
// Waits with the blocking hook until fd is readable, or writable too when
// write. 0, or a code: WSAEINTR when the user cancelled.
int WaitForDescriptor(int fd, bool write);
// As WaitForDescriptor, but WSAETIMEDOUT once milliseconds have passed.
int WaitForDescriptorFor(int fd, bool write, int milliseconds);

// While it lives, every wait of the boundary (connect, send, recv, a wait
// for a descriptor) fails with WSAETIMEDOUT once milliseconds have passed;
// an earlier limit already set stands.
// True when a WaitLimit is set and its time has passed.
bool WaitLimitPassed();

class WaitLimit {
 public:
  explicit WaitLimit(int milliseconds);
  ~WaitLimit();
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

}  // namespace winsock
