// How a session reaches its host, as ssh_config decides: a TCP socket of
// the boundary's, a ProxyCommand's standard input and output, or a
// direct-tcpip channel of the jump host before it (ProxyJump), each jump a
// session of Tarn's own with its key checked and its login done as the
// target's. libssh never runs a proxy itself: it gets one descriptor.
//
// A jump's channel is carried to and from a socket pair by a pump on a
// thread of its own, which has that session from its start until it is
// stopped; every other session stays on the caller's thread.
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/address.h"
#include "net/connect.h"
#include "net/ssh_config.h"
#include "net/ssh_proxy_command.h"
#include "net/transport.h"

#undef htons

using namespace winsock;
using namespace sshcore;

namespace sshcore {

// Carries a direct-tcpip channel's bytes to and from one end of a socket
// pair. Each way holds at most kPumpBuffer bytes; the thread looks at its
// stop at least every kPumpSliceMs.
class JumpPump {
 public:
  static constexpr std::size_t kPumpBuffer = 64 * 1024;
  static constexpr int kPumpSliceMs = 50;

  JumpPump(std::unique_ptr<Link> link, Channel channel, int socket)
      : link_(std::move(link)), channel_(std::move(channel)), socket_(socket) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }

  // The stop is seen within a slice; then the channel and the jump's
  // session go here, on the caller's thread.
  ~JumpPump() {
    std::uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    if (!reason_.empty()) LogError("ssh: the jump host's channel: %s\r\n", reason_.c_str());
    channel_.reset();
    link_.reset();
    ::close(socket_);
    ::close(stop_);
  }
  JumpPump(const JumpPump&) = delete;
  JumpPump& operator=(const JumpPump&) = delete;

 private:
  // The pump's thread: only the jump's session, the channel, its end of the
  // pair and reason_ are its.
  void Run() {
    ssh_session session = link_->session.get();
    ssh_channel channel = channel_.get();
    std::vector<char> toSocket, toChannel;
    bool socketDone = false;  // our end of the pair was read to its end
    char chunk[16 * 1024];
    for (;;) {
      bool moved = false;
      if (toSocket.size() < kPumpBuffer) {
        int got = ssh_channel_read_nonblocking(channel, chunk,
                                               static_cast<std::uint32_t>(std::min(sizeof chunk, kPumpBuffer - toSocket.size())), 0);
        if (got == SSH_ERROR) return Stop(ssh_get_error(session));
        if (got > 0) {
          toSocket.insert(toSocket.end(), chunk, chunk + got);
          moved = true;
        } else if (ssh_channel_is_eof(channel) && toSocket.empty()) {
          return Stop("");  // the far host closed: the session over it sees the end
        }
      }
      if (!toSocket.empty()) {
        ssize_t sent = ::send(socket_, toSocket.data(), toSocket.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return Stop("");
        if (sent > 0) {
          toSocket.erase(toSocket.begin(), toSocket.begin() + sent);
          moved = true;
        }
      }
      if (!socketDone && toChannel.size() < kPumpBuffer) {
        ssize_t got = ::recv(socket_, chunk, std::min(sizeof chunk, kPumpBuffer - toChannel.size()), MSG_DONTWAIT);
        if (got > 0) {
          toChannel.insert(toChannel.end(), chunk, chunk + got);
          moved = true;
        } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          socketDone = true;
        }
      }
      if (!toChannel.empty()) {
        int taken = ssh_channel_write(channel, toChannel.data(), static_cast<std::uint32_t>(toChannel.size()));
        if (taken == SSH_ERROR) return Stop(ssh_get_error(session));
        if (taken > 0) {
          toChannel.erase(toChannel.begin(), toChannel.begin() + taken);
          moved = true;
        }
      }
      if (socketDone && toChannel.empty()) {
        ssh_channel_send_eof(channel);
        return Stop("");  // the session over us has ended
      }
      if (ssh_channel_poll(channel, 0) == SSH_ERROR) return Stop(ssh_get_error(session));
      if (moved) continue;
      if (!Wait(session, !toSocket.empty(), !socketDone && toChannel.size() < kPumpBuffer)) return;
    }
  }

  // False once the stop was asked.
  bool Wait(ssh_session session, bool socketOut, bool socketIn) {
    pollfd entries[3] = {
        {stop_, POLLIN, 0},
        {socket_, static_cast<short>((socketIn ? POLLIN : 0) | (socketOut ? POLLOUT : 0)), 0},
        {ssh_get_fd(session), static_cast<short>(POLLIN | ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0},
    };
    int count = entries[2].fd == SSH_INVALID_SOCKET ? 2 : 3;
    if (::poll(entries, static_cast<nfds_t>(count), kPumpSliceMs) < 0 && errno != EINTR) {
      Stop(std::strerror(errno));
      return false;
    }
    return entries[0].revents == 0;
  }

  // Shuts our end, so the session over it sees the end at once; then waits
  // for the stop.
  void Stop(const std::string& reason) {
    reason_ = reason;
    ::shutdown(socket_, SHUT_RDWR);
    pollfd entry{stop_, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
  }

  std::unique_ptr<Link> link_;
  Channel channel_;
  int socket_ = -1;
  int stop_ = -1;
  std::string reason_;  // the thread's until it is joined
  std::thread thread_;
};

void PumpEnd::operator()(JumpPump* pump) const { delete pump; }

}  // namespace sshcore

namespace {

constexpr int kMaxJumpDepth = 8;  // a jump host's own ProxyJump, and so on

// The boundary keeps a socket's unsent queue short for rcp's small writes;
// libssh writes whole packets and waits for room between them, which a short
// queue turns into a wait per packet.
void LetTheKernelQueueGrow(int fd) {
  unsigned unlimited = UINT_MAX;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unlimited, sizeof unlimited);
}

bool ReadConfig(const std::string& host, const std::string& remoteUser, const std::vector<std::string>& lines,
                SshHostConfig* config) {
  SshConfigResult result = ReadSshConfig(ConfigQuery(host, remoteUser, lines));
  if (!result.error.empty()) {
    LogError("ssh: %s\r\n", result.error.c_str());
    return false;
  }
  *config = std::move(result.config);
  return true;
}

bool Reach(Link& link, const std::string& host, const SshHostConfig& config, int depth);

// The session's descriptor is one end of a pair; the pump has the other.
bool OverChannel(Link& link, std::unique_ptr<Link> previous, const SshHostConfig& config) {
  ssh_session session = previous->session.get();
  Channel channel(ssh_channel_new(session));
  if (!channel) return false;
  const std::string target(WithoutZone(config.hostName));
  int rc = Drive(session, SSH_AGAIN, [&] {
    return ssh_channel_open_forward(channel.get(), target.c_str(), static_cast<int>(config.port), "127.0.0.1", 0);
  });
  if (rc != SSH_OK) {
    if (!Cancelled()) {
      LogError("ssh: the jump host does not open a channel to %s port %u\r\n", target.c_str(), config.port);
      LogSshError(session);
    }
    return false;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    LogError("ssh: no socket pair for the jump: %s\r\n", std::strerror(errno));
    return false;
  }
  link.Hand(pair[0]);
  link.pump.reset(new JumpPump(std::move(previous), std::move(channel), pair[1]));
  return true;
}

// Each hop after the first is reached through the one before it, its own
// proxies set aside, as OpenSSH's client reaches it with -J.
bool ThroughJumps(Link& link, const SshHostConfig& config, int depth) {
  if (depth >= kMaxJumpDepth) {
    LogError("ssh: ProxyJump hosts nest too deeply\r\n");
    return false;
  }
  std::unique_ptr<Link> previous;
  for (std::size_t i = 0; i < config.proxyJump.size(); ++i) {
    const SshJump& jump = config.proxyJump[i];
    std::vector<std::string> lines;
    if (jump.port) lines.push_back("Port " + std::to_string(jump.port));
    SshHostConfig hop;
    if (!ReadConfig(jump.host, jump.user, lines, &hop)) return false;
    auto next = std::make_unique<Link>();
    if (i > 0) {
      hop.proxyJump.clear();
      hop.proxyCommand.clear();
      if (!OverChannel(*next, std::move(previous), hop)) return false;
    } else if (!Reach(*next, jump.host, hop, depth + 1)) {
      return false;
    }
    LogPrintf("ssh: through the jump host %s\r\n", hop.hostName.c_str());
    if (!StartSession(*next, hop)) return false;
    previous = std::move(next);
  }
  return OverChannel(link, std::move(previous), config);
}

// Gives link the descriptor it talks over.
bool Reach(Link& link, const std::string& host, const SshHostConfig& config, int depth) {
  if (!config.proxyJump.empty()) return ThroughJumps(link, config, depth);
  if (!config.proxyCommand.empty()) {
    std::unique_ptr<ProxyCommand> proxy = ProxyCommand::Start(config.proxyCommand);
    if (!proxy) return false;
    link.Hand(proxy->TakeSocket());
    link.proxy = std::move(proxy);
    return true;
  }
  // libssh takes no zone in a host; the connection keeps it.
  std::string official = config.hostName == WithoutZone(host) ? host : config.hostName;
  std::optional<WaitLimit> limit;
  if (config.connectTimeout > 0) limit.emplace(config.connectTimeout * 1000);
  SOCKET tcp = ConnectToHost(&official, winsock::htons(static_cast<std::uint16_t>(config.port)), LocalPort::Any,
                             SSH_TRANSPORT.connectionAdvice);
  if (tcp == INVALID_SOCKET) return false;
  link.Hand(ReleaseDescriptor(tcp));
  LetTheKernelQueueGrow(link.fd);
  return true;
}

}  // namespace

namespace sshcore {

std::unique_ptr<Link> LoggedIn(const std::string& host, const char* remoteUser) {
  WSASetLastError(0);
  SshHostConfig config;
  if (!ReadConfig(std::string(WithoutZone(host)), remoteUser ? remoteUser : "", CommandLineLines(), &config))
    return nullptr;
  auto link = std::make_unique<Link>();
  if (!link->session) {
    LogPrintf("ssh: out of memory\r\n");
    return nullptr;
  }
  // The command line's options for libssh itself apply to the target alone,
  // and are checked before anything is connected.
  if (!ApplyCommandLineOptions(link->session.get()) || !TakeHostName(link->session.get(), config.hostName))
    return nullptr;
  if (!Reach(*link, host, config, 0) || !StartSession(*link, config)) return nullptr;
  return link;
}

}  // namespace sshcore
