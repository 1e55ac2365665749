/*
 * Accepts connections on port 514 of a loopback address and plays a test's script against each,
 * recording what the client sent and what went wrong. The acceptor thread makes a Record per
 * connection and starts a thread that runs serve: script first, then finish, then the done flag
 * that waitDone counts. A Connection's buffer and close flags are used by its own thread only,
 * while records and failures are shared under mutex_. Threads block in poll on their socket
 * together with the wake pipe, so one byte from the destructor releases them all.
 */
#include "peers/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace peers {
namespace {

constexpr uint16_t kServicePort = 514;
constexpr int kFirstAutoHost = 10;   // 127.0.0.10 ..
constexpr int kLastAutoHost = 199;   // .. 127.0.0.199; the real peer uses 200 up
constexpr size_t kReportBytes = 2000;

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Keeps an IPv4 or IPv6 address with its true length, so that Listen can use one bind call for
// both families.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// 127.0.0.N or ::1, the loopback addresses.
Address LoopbackAddress(const std::string& address, uint16_t port) {
  Address result;
  if (address == "::1") {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&result.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_loopback;
    result.length = sizeof *sa;
    return result;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&result.storage);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1)
    throw std::runtime_error("neither an IPv4 address nor ::1: " + address);
  if ((ntohl(sa->sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("the peer listens on loopback addresses only: " + address);
  result.length = sizeof *sa;
  return result;
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Listening socket on address:514, or -1 with errno set.
int Listen(const std::string& address) {
  Address sa = LoopbackAddress(address, kServicePort);
  int fd = ::socket(sa.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets the next test take the port while this one's connections sit in
  // TIME_WAIT; a live listener still refuses a second bind.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sa.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, sa.get(), sa.length) == 0 && ::listen(fd, 16) == 0)
    return fd;
  // close may overwrite errno, and listenOn needs the value from bind or listen to tell an address
  // in use from a real error.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// Cuts before escaping, so the result can be longer than the limit: 2500 bytes become the first
// 2000, escaped, and "... (2500 bytes)".
std::string Clip(std::string_view bytes) {
  std::string text = Escape(bytes.substr(0, kReportBytes));
  if (bytes.size() > kReportBytes) text += "... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

}  // namespace

std::string Escape(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte such as 0xff could be negative where char is signed, and would print
    // as \xffffffff instead of \xff. The cast also keeps the result within the four characters
    // that hex has room for.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0':
        // "\0" followed by a digit would read as an octal number.
        if (i + 1 < bytes.size() && bytes[i + 1] >= '0' && bytes[i + 1] <= '7')
          out += "\\x00";
        else
          out += "\\0";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
  }
  return out;
}

bool CanListenOn514() {
  static const bool can = [] {
    Address sa = LoopbackAddress("127.0.0.1", kServicePort);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The privilege check comes before the in-use check, so a port someone
    // else holds still proves we could have had it.
    bool ok = ::bind(fd, sa.get(), sa.length) == 0 || errno == EADDRINUSE;
    ::close(fd);
    return ok;
  }();
  return can;
}

// ---- Connection ----

Connection::Connection(ScriptedPeer& peer, size_t index, int fd, uint16_t clientPort)
    : peer_(peer), index_(index), fd_(fd), clientPort_(clientPort) {}

// Waits for the client or the wake pipe; -1 as the guard means no time limit. A timeout is
// recorded as a failure and then handled like a close, as is a wake-up, so later reads return at
// once with what is buffered instead of waiting out another guard.
Connection::Wait Connection::waitReadable(bool guarded) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {peer_.wakeRead_, POLLIN, 0}};
  int guard = guarded ? static_cast<int>(peer_.options_.readGuard.count()) : -1;
  int n;
  do n = ::poll(fds, 2, guard);
  while (n < 0 && errno == EINTR);
  if (n > 0 && fds[1].revents == 0) return Wait::Ready;
  if (n == 0)
    fail("nothing from the client for " + std::to_string(guard) + " ms; the peer gives up");
  clientClosed_ = true;
  return Wait::Closed;
}

bool Connection::fill(bool guarded) {
  if (fd_ < 0 || clientClosed_ || waitReadable(guarded) == Wait::Closed) return false;
  char chunk[16384];
  ssize_t n;
  do n = ::recv(fd_, chunk, sizeof chunk, 0);
  while (n < 0 && errno == EINTR);
  // A receive error, such as a reset by the client, ends the stream just as end of file does and
  // is not recorded as a failure.
  if (n <= 0) {
    clientClosed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  // Recorded on arrival, not when the script takes the bytes, so received() also shows data the
  // script never asked for.
  peer_.appendReceived(index_, std::string_view(chunk, static_cast<size_t>(n)));
  return true;
}

// Asking for more than is buffered gives what there is, and consumed_ advances by that real
// amount, so it stays the stream offset of the first byte in buffer_.
std::string Connection::take(size_t n) {
  n = std::min(n, buffer_.size());
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  consumed_ += n;
  return out;
}

Handshake Connection::readHandshake() {
  Handshake hs;
  std::string* fields[] = {&hs.secondPort, &hs.localUser, &hs.remoteUser, &hs.command};
  int got = 0;
  // Each field ends at a NUL, which is taken but not stored: "0\0u\0v\0ls\0" gives 0, u, v and ls.
  // Bytes after the fourth NUL stay in buffer_ for the script's next read.
  for (std::string* field : fields) {
    size_t nul;
    while ((nul = buffer_.find('\0')) == std::string::npos && fill()) {
    }
    // The stream ended inside this field. The part that came is kept for the report, the remaining
    // fields stay empty, and got stays below 4.
    if (nul == std::string::npos) {
      *field = take(buffer_.size());
      break;
    }
    *field = take(nul);
    take(1);
    ++got;
  }
  hs.complete = got == 4;
  if (!hs.complete)
    fail("the client closed inside the handshake after " + std::to_string(got) + " of 4 fields");
  peer_.setHandshake(index_, hs);
  return hs;
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0 && !weClosed_) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {peer_.wakeRead_, POLLIN, 0}};
    // The guard runs anew for each wait, so a slow client is fine as long as it keeps making room.
    int n = ::poll(fds, 2, static_cast<int>(peer_.options_.readGuard.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) fail("the client stopped reading; " + std::to_string(bytes.size()) + " bytes unsent");
    if (n <= 0 || fds[1].revents != 0) return;
    // Writable means room for some bytes, not for all of them. MSG_DONTWAIT makes send take what
    // fits, where a blocking call could sleep on the rest, out of reach of both the guard and the
    // wake pipe.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent < 0) return;  // the client is gone; what it saw is in its own result
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

std::string Connection::readExactly(size_t n) {
  while (buffer_.size() < n && fill()) {
  }
  return take(n);
}

std::string Connection::readLine() {
  size_t lf;
  while ((lf = buffer_.find('\n')) == std::string::npos && fill()) {
  }
  // The LF is part of the line: for "ls\n" lf is 2 and three bytes are taken.
  return take(lf == std::string::npos ? buffer_.size() : lf + 1);
}

std::string Connection::readUntilClose() {
  while (fill()) {
  }
  return take(buffer_.size());
}

bool Connection::expect(std::string_view bytes) {
  // Saved before the read, which moves consumed_ past the bytes being compared.
  size_t offset = consumed_;
  std::string got = readExactly(bytes.size());
  if (got == bytes) return true;
  // Stops at the shorter of the two. With offset 10 and "abcd" expected, "abXd" differs at index 2
  // and is reported as byte 12, while "ab" matches to its end and is reported as cut short after 2
  // bytes.
  auto diff = std::mismatch(got.begin(), got.end(), bytes.begin(), bytes.end());
  size_t at = static_cast<size_t>(diff.first - got.begin());
  std::string what = "at byte " + std::to_string(offset) + ": expected \"" + Escape(bytes) +
                     "\", got \"" + Escape(got) + "\"";
  if (got.size() < bytes.size() && at == got.size())
    what += " (the client closed after " + std::to_string(got.size()) + " bytes)";
  else
    what += " (first difference at byte " + std::to_string(offset + at) + ")";
  fail(what);
  return false;
}

void Connection::fail(std::string message) {
  peer_.addFailure("connection " + std::to_string(index_) + ": " + message);
}

void Connection::close() {
  // Shuts down only the sending side: the client reads end of file, yet what it still sends can be
  // received and recorded. weClosed_ turns later sends into no-ops.
  if (fd_ >= 0 && !weClosed_) ::shutdown(fd_, SHUT_WR);
  weClosed_ = true;
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset
  // instead of an orderly end.
  linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd_);
  fd_ = -1;
  // With both flags set and fd_ at -1, a script that goes on after the reset gets buffered bytes
  // or nothing from its reads, and finish has nothing left to do.
  weClosed_ = clientClosed_ = true;
}

void Connection::stall() {
  // Unguarded, so a long silence is no failure here; the client's close or the peer's destructor
  // ends it.
  while (fill(false)) {
  }
}

void Connection::finish() {
  if (fd_ < 0) return;
  close();
  // Closing with unread bytes would send a reset and could cost the client
  // the replies still in flight, so wait for its close instead.
  while (fill()) {
  }
  ::close(fd_);
  fd_ = -1;
}

// ---- ScriptedPeer ----

ScriptedPeer::ScriptedPeer(std::string address, Script script)
    : ScriptedPeer(std::move(address), std::move(script), Options{}) {}

ScriptedPeer::ScriptedPeer(std::string address, Script script, Options options)
    : ScriptedPeer(std::move(address), std::vector<Script>{std::move(script)}, options, true) {}

ScriptedPeer::ScriptedPeer(std::string address, std::vector<Script> scripts)
    : ScriptedPeer(std::move(address), std::move(scripts), Options{}, false) {}

ScriptedPeer::ScriptedPeer(std::string address, std::vector<Script> scripts, Options options)
    : ScriptedPeer(std::move(address), std::move(scripts), options, false) {}

// The other constructors all end here. oneScriptForAll tells a single script meant for every
// connection from a list that happens to hold one script for the first connection.
ScriptedPeer::ScriptedPeer(std::string address, std::vector<Script> scripts, Options options,
                           bool oneScriptForAll)
    : scripts_(std::move(scripts)), oneScriptForAll_(oneScriptForAll), options_(options) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe"));
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  try {
    listenOn(address);
  } catch (...) {
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw;
  }
  // Started last, when the listener and the pipe are ready. A constructor that throws earlier
  // therefore leaves no running thread behind.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void ScriptedPeer::listenOn(const std::string& address) {
  if (!address.empty()) {
    listener_ = Listen(address);
    if (listener_ < 0) throw std::runtime_error(ErrnoText(("listen on " + address + ":514").c_str()));
    address_ = address;
    return;
  }
  for (int host = kFirstAutoHost; host <= kLastAutoHost; ++host) {
    std::string candidate = "127.0.0." + std::to_string(host);
    listener_ = Listen(candidate);
    if (listener_ >= 0) {
      address_ = candidate;
      return;
    }
    // Only an address in use is worth passing over; anything else, such as a missing privilege,
    // would fail on the next one too.
    if (errno != EADDRINUSE) throw std::runtime_error(ErrnoText(("listen on " + candidate + ":514").c_str()));
  }
  throw std::runtime_error("no free loopback address for the scripted peer");
}

ScriptedPeer::~ScriptedPeer() {
  // Nobody reads this byte, so the pipe stays readable and wakes every thread that polls it, now
  // or later, not just the first.
  char stop = 1;
  while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
  // The acceptor goes first because it alone adds records and starts their threads. The
  // descriptors are closed after all joins, as the threads poll them until they end.
  acceptor_.join();
  // No new records once the acceptor is gone, so the list can be walked unlocked.
  for (auto& record : records_)
    if (record->thread.joinable()) record->thread.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void ScriptedPeer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      addFailure(ErrnoText("poll on the listener"));
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      addFailure(ErrnoText("accept"));
      return;
    }
    // Held until the record is stored and its thread assigned. serve takes the same lock first, so
    // it cannot look for its record too early.
    std::lock_guard lock(mutex_);
    size_t index = records_.size();
    auto record = std::make_unique<Record>();
    // Connection's constructor is private and open to this class as a friend, which
    // std::make_unique could not use.
    record->connection.reset(new Connection(*this, index, fd, PortOf(from)));
    records_.push_back(std::move(record));
    records_.back()->thread = std::thread([this, index] { serve(index); });
    changed_.notify_all();
  }
}

void ScriptedPeer::serve(size_t index) {
  // The lock covers the lookup, since the acceptor may be growing the vector. The pointer stays
  // good without it, because the vector holds pointers and growing it does not move the
  // Connection.
  Connection* connection;
  {
    std::lock_guard lock(mutex_);
    connection = records_[index]->connection.get();
  }
  const Script* script = nullptr;
  if (oneScriptForAll_)
    script = &scripts_.front();
  else if (index < scripts_.size())
    script = &scripts_[index];
  else
    connection->fail("not expected: the test gave scripts for " + std::to_string(scripts_.size()) +
                     " connections");
  // An exception that left the thread's function would end the whole test process, so it becomes a
  // failure of this connection.
  try {
    if (script && *script) (*script)(*connection);
  } catch (const std::exception& e) {
    connection->fail(std::string("the script threw: ") + e.what());
  }
  {
    std::lock_guard lock(mutex_);
    records_[index]->scriptReturned = true;
  }
  // Called without the lock: finish reads on, and each read takes mutex_ in appendReceived, which
  // would deadlock on a mutex already held by this thread.
  connection->finish();
  std::lock_guard lock(mutex_);
  records_[index]->done = true;
  changed_.notify_all();
}

bool ScriptedPeer::waitDone(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] {
    // Counts finished connections whatever their order, including ones that had no script. With
    // two expected, one finished and one still open keeps the wait going until the limit.
    size_t done = std::count_if(records_.begin(), records_.end(), [](auto& r) { return r->done; });
    return done >= options_.expectedConnections;
  });
}

size_t ScriptedPeer::accepted() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::string ScriptedPeer::received(size_t i) const {
  std::lock_guard lock(mutex_);
  // An index with no connection gives an empty string, so a test may ask about a connection that
  // never came.
  return i < records_.size() ? records_[i]->received : std::string();
}

Handshake ScriptedPeer::handshake(size_t i) const {
  std::lock_guard lock(mutex_);
  return i < records_.size() ? records_[i]->handshake : Handshake{};
}

std::vector<std::string> ScriptedPeer::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::string ScriptedPeer::report() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const std::string& failure : failures_) out += failure + "\n";
  for (size_t i = 0; i < records_.size(); ++i) {
    // Other threads may still be running. The lock keeps the record's text and flags steady, and
    // the client port is const, so it can be read at any time.
    const Record& r = *records_[i];
    const char* state = r.done             ? ""
                        : r.scriptReturned ? " (the client has not closed it yet)"
                                           : " (its script is still running)";
    out += "connection " + std::to_string(i) + " from port " +
           std::to_string(r.connection->clientPort()) + state + " sent \"" + Clip(r.received) + "\"\n";
  }
  if (records_.size() < options_.expectedConnections)
    out += std::to_string(records_.size()) + " of " + std::to_string(options_.expectedConnections) +
           " expected connections accepted\n";
  return out;
}

// Takes mutex_ itself, so neither this method nor Connection::fail may be called with the lock
// held; acceptLoop and serve report their failures outside their locked parts.
void ScriptedPeer::addFailure(std::string message) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(message));
}

void ScriptedPeer::appendReceived(size_t index, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  records_[index]->received.append(bytes);
}

void ScriptedPeer::setHandshake(size_t index, Handshake handshake) {
  std::lock_guard lock(mutex_);
  // Stored even when incomplete, so handshake() can show the fields that did arrive.
  records_[index]->handshake = std::move(handshake);
}

}  // namespace peers
