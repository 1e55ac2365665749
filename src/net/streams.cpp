// The sockets boundary's streams: socket, bind, connect, send, recv, close.
//
// Each socket has a write buffer, flushed when full, before every recv and at
// close, and a read buffer that every recv is served from, so the bytes on the
// wire are exactly the program's, in order, and nothing read ahead is lost.
// Two TCP options of its own keep many small files and big ones moving: an
// acknowledgement at once before every wait, and a short unsent queue. An
// adopted stream (an ssh channel) is read and written through the same buffers.
#include "net/winsock.h"  // first: glibc's byte-order macros would rewrite it

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/boundary.h"

namespace winsock {
using namespace detail;
namespace {

constexpr int kUnsentInKernel = 16 * 1024;
// A bulk read that finds less than this has drained a stream that comes in
// slower than we take it.
constexpr std::size_t kTrickle = 16 * 1024;
// How long such a stream is let gather before it is read: a bulk read's
// caller has nothing to do with the bytes sooner.
constexpr int kGatherMs = 1;

// A stream waits for its descriptor to be readable (what it waits for comes
// in: data, or room in the peer's window), and writable while it has bytes
// queued for it.
// A stream with an idle time hears of each such stretch of nothing.
int WaitOnStream(StreamEnd& stream) {
  for (;;) {
    const int idle = stream.IdleMilliseconds();
    const auto until = idle > 0 ? std::optional(std::chrono::steady_clock::now() + std::chrono::milliseconds(idle))
                                : std::nullopt;
    int code = Wait(stream.Descriptor(), static_cast<short>(POLLIN | (stream.WaitsToWrite() ? POLLOUT : 0)), until);
    if (code != WSAETIMEDOUT || !until || std::chrono::steady_clock::now() < *until) return code;
    if ((code = stream.Idle()) != 0) return code;
  }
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
// not take at once is such a failure (WSAEWOULDBLOCK), and the hook is not
// served.
int Flush(Socket& socket, bool wait = true) {
  while (!socket.out.empty()) {
    int due = wait ? ServeHookWhenDue() : 0;  // a peer that takes everything at once
    long sent = due != 0 ? -due : WriteSome(socket);
    if (sent == -WSAEINPROGRESS) continue;  // busy with the remote's other output
    if (sent > 0) {
      state.sentSinceRead = true;  // the peer's answer to it may come soon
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

// Sleeps until kTrickle bytes have come or kGatherMs have passed; 0, or the
// code. The mark is set only for this sleep, so no other wait can miss the
// last few bytes of a file.
int GatherTrickle(int fd) {
  int mark = static_cast<int>(kTrickle);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
  int code = WaitAWhile(fd, kGatherMs);
  mark = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
  return code;
}

// Reads what the kernel has into into (at most length bytes), waiting for at
// least one byte. The count, 0 when the peer has closed, or SOCKET_ERROR.
// A peer that never pauses never makes it wait: the hook is served by time
// before each read all the same. A bulk read is one into the caller's own
// buffer (a file's data, at least kBufferSize).
int ReadSome(Socket& socket, char* into, std::size_t length, bool bulk = false) {
  // A stream that trickles in (the last bulk read found little) is let
  // gather for a moment: woken for each small piece, we would spend more
  // on waking than on the data.
  if (bulk && !socket.stream && std::exchange(socket.trickling, false)) {
    if (int code = GatherTrickle(socket.fd)) return Fail(code);
  }
  for (;;) {
    if (int code = ServeHookWhenDue()) return Fail(code);
    ssize_t got = socket.stream ? socket.stream->Read(into, static_cast<int>(length))
                                : ::recv(socket.fd, into, length, MSG_DONTWAIT);
    if (got >= 0) {
      socket.trickling = bulk && got > 0 && static_cast<std::size_t>(got) < kTrickle;
      return static_cast<int>(got);
    }
    if (socket.stream) {
      if (got == -WSAEINPROGRESS) continue;  // busy with the remote's other output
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

// Fills the empty read buffer; as ReadSome.
int Refill(Socket& socket) {
  int got = ReadSome(socket, socket.in.data(), socket.in.size());
  socket.inStart = 0;
  socket.inEnd = got > 0 ? static_cast<std::size_t>(got) : 0;
  return got;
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

}  // namespace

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
    // A file's data goes straight to the caller: the copy through our buffer
    // and its many small reads would cost as much as the kernel's own work.
    if (static_cast<std::size_t>(length) >= socket->in.size())
      return ReadSome(*socket, buffer, static_cast<std::size_t>(length), true);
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

SOCKET AdoptStream(std::unique_ptr<StreamEnd> stream) {
  while (state.sockets.count(state.nextStreamHandle)) ++state.nextStreamHandle;
  const SOCKET s = state.nextStreamHandle++;
  auto socket = std::make_unique<Socket>();
  socket->fd = stream->Descriptor();
  socket->connected = true;
  socket->in.resize(kBufferSize);
  socket->out.reserve(kBufferSize);
  socket->stream = std::move(stream);
  state.sockets[s] = std::move(socket);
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

}  // namespace winsock
