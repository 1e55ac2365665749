// The Windows Sockets 1.1 boundary on POSIX sockets, with the Windows
// Sockets 2 name services and addresses for IPv6: start-up, the last error,
// the blocking hook and what the streams and name services share.
//
// Underneath, every socket is non-blocking: a call that has to wait does so in
// poll(), in slices with the blocking hook called between them. The streams
// are streams.cpp, the name services names.cpp.
#include "net/winsock.h"  // first: glibc's byte-order macros would rewrite it

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "net/boundary.h"

namespace winsock {
namespace detail {
namespace {

// The hook runs at least this often in a blocking call, whether the peer
// keeps the call waiting or keeps it busy: well inside the 50 ms in which the
// window, Abort and the first signal must be served.
constexpr std::chrono::milliseconds kHookEvery{20};
// A wait for the answer to what we just sent is spent awake for this long
// when the last such answer came as soon: here, falling asleep and being
// woken costs more than such an answer takes.
constexpr std::chrono::microseconds kSpin{100};
// A wait for more of what the peer sends of its own accord (a file's data
// at its pace) spins only this long, and only when the last one ended as
// soon: a steady slow stream then sleeps between its pieces, as it must,
// rather than spinning through most of the time between them.
constexpr std::chrono::microseconds kStreamSpin{20};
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

// Address families: ours to POSIX.
constexpr std::pair<int, int> kFamilies[] = {
    {AF_UNSPEC_, AF_UNSPEC},
    {AF_INET_, AF_INET},
    {AF_INET6_, AF_INET6},
};

}  // namespace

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

std::optional<int> PosixFamily(int family) {
  for (const auto& [ours, posix] : kFamilies) {
    if (ours == family) return posix;
  }
  return std::nullopt;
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

namespace {

void CallHook() {
  struct Running {
    Running() { state.inHook = true; }
    ~Running() { state.inHook = false; }
  } running;
  state.hook();
}

using Clock = std::chrono::steady_clock;

Clock::time_point HookClockNow() { return state.hookClock ? state.hookClock() : Clock::now(); }

// How long poll may sleep before the hook is due: 0 when it is due now.
int MillisecondsToHook() {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(state.nextHook - HookClockNow());
  return static_cast<int>(std::clamp<std::chrono::milliseconds>(left, {}, kHookEvery).count());
}

// True once entry is ready, false when the spin ran out first.
bool SpinUntilReady(pollfd* entry, Clock::time_point start, Clock::duration spin) {
  do {
    if (::poll(entry, 1, 0) > 0) return true;
  } while (Clock::now() - start < spin);
  return false;
}

// How long a wait to read may spin: by what it waits for and how soon the
// last wait of that kind ended.
Clock::duration SpinFor(bool answer) {
  if (answer) return state.answersCameSoon ? kSpin : Clock::duration{};
  return state.streamCameSoon ? kStreamSpin : Clock::duration{};
}

void NoteReadWait(bool answer, Clock::duration took) {
  if (answer) state.answersCameSoon = took < kSpin;
  state.streamCameSoon = took < kStreamSpin;
}

}  // namespace

// Waits until fd is ready for events (or has failed: the next call on it
// tells how). 0, or a Windows Sockets code. The hook is served by time, also
// when fd is ready at once. A wait to read first spins a moment when the last
// one of its kind ended that soon (see kSpin, kStreamSpin); a slower one
// stops the spinning until one ends that soon again, so a distant peer, or
// a slow one, costs no processor time.
int Wait(int fd, short events, std::optional<Clock::time_point> until) {
  if (state.waitLimit && (!until || *state.waitLimit < *until)) until = state.waitLimit;
  if (int code = ServeHookWhenDue()) return code;
  pollfd entry{fd, events, 0};
  const bool reading = (events & POLLIN) != 0;
  const bool answer = reading && std::exchange(state.sentSinceRead, false);
  const Clock::time_point start = reading ? Clock::now() : Clock::time_point{};
  const Clock::duration spin = reading ? SpinFor(answer) : Clock::duration{};
  if (spin > Clock::duration{} && SpinUntilReady(&entry, start, spin)) {
    NoteReadWait(answer, Clock::now() - start);
    return 0;
  }
  for (;;) {
    int slice = state.hook != nullptr ? MillisecondsToHook() : -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return WSAETIMEDOUT;
      if (slice < 0 || left < slice) slice = static_cast<int>(left);
    }
    int ready = ::poll(&entry, 1, slice);
    if (ready > 0) {
      if (reading) NoteReadWait(answer, Clock::now() - start);
      return 0;
    }
    if (ready < 0 && errno != EINTR) return CodeOf(errno);
    if (int code = ServeHookWhenDue()) return code;
  }
}

// Sleeps until fd is readable or ms have passed, whichever is first; 0, or
// WSAEINTR when the hook (served when due) cancelled the call.
int WaitAWhile(int fd, int ms) {
  if (int code = ServeHookWhenDue()) return code;
  pollfd entry{fd, POLLIN, 0};
  ::poll(&entry, 1, state.hook != nullptr ? std::min(ms, MillisecondsToHook()) : ms);
  return ServeHookWhenDue();
}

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

void CloseWithoutFlush(Socket& socket) {
  if (socket.stream)
    socket.stream->Finish(true);
  else
    ::close(socket.fd);
}

SOCKET Register(int fd, bool connected) {
  auto socket = std::make_unique<Socket>();
  socket->fd = fd;
  socket->connected = connected;
  socket->in.resize(kBufferSize);
  socket->out.reserve(kBufferSize);
  state.sockets[fd] = std::move(socket);
  return fd;
}

}  // namespace detail

using namespace detail;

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

// The hook's time runs while calls follow each other: one that comes long
// after the hook was due (the boundary sat unused meanwhile) starts afresh.
int ServeHookWhenDue() {
  if (state.hook == nullptr || state.inHook) return 0;
  Clock::time_point now = HookClockNow();
  if (now < state.nextHook) return 0;
  const bool afresh = now - state.nextHook > kHookEvery;
  state.nextHook = now + kHookEvery;
  if (afresh) return 0;
  CallHook();
  return std::exchange(state.cancelRequested, false) ? WSAEINTR : 0;
}

int WaitForDescriptor(int fd, bool write) {
  if (state.inHook) return WSAEINPROGRESS;
  return Wait(fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)));
}

int WaitForDescriptorFor(int fd, bool write, int milliseconds) {
  if (state.inHook) return WSAEINPROGRESS;
  return Wait(fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)),
              Clock::now() + std::chrono::milliseconds(milliseconds));
}

bool WaitLimitPassed() { return state.waitLimit && Clock::now() >= *state.waitLimit; }

WaitLimit::WaitLimit(int milliseconds) : previous_(state.waitLimit) {
  Clock::time_point limit = Clock::now() + std::chrono::milliseconds(milliseconds);
  if (!state.waitLimit || limit < *state.waitLimit) state.waitLimit = limit;
}

WaitLimit::~WaitLimit() { state.waitLimit = previous_; }

}  // namespace winsock
