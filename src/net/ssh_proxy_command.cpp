#include "net/ssh_proxy_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "log/log.h"

extern char** environ;

namespace {

// A command that ignores the hang-up gets this long before it is killed.
constexpr std::chrono::milliseconds kHangUpGrace{500};
constexpr std::chrono::milliseconds kSettle{100};
constexpr int kReaderSliceMs = 200;

struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

std::string Shell() {
  const char* shell = std::getenv("SHELL");
  return shell && *shell ? shell : "/bin/sh";
}

void CloseIf(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

std::unique_ptr<ProxyCommand> ProxyCommand::Start(const std::string& command) {
  int pair[2];
  int errors[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    LogError("ssh: ProxyCommand: no socket pair: %s\r\n", std::strerror(errno));
    return nullptr;
  }
  if (::pipe2(errors, O_CLOEXEC) != 0 || ::fcntl(errors[0], F_SETFL, O_NONBLOCK) != 0) {
    LogError("ssh: ProxyCommand: no pipe: %s\r\n", std::strerror(errno));
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  std::unique_ptr<ProxyCommand> proxy(new ProxyCommand);
  proxy->socket_ = pair[0];
  proxy->stderr_ = errors[0];
  proxy->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  Spawn spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, pair[1], 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, errors[1], 2);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  posix_spawnattr_setpgroup(&spawn.attributes, 0);  // its own group: ended as one
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string shell = Shell();
  const std::string line = "exec " + command;
  std::vector<char*> argv{const_cast<char*>(shell.c_str()), const_cast<char*>("-c"), const_cast<char*>(line.c_str()),
                          nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, shell.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
  ::close(pair[1]);
  ::close(errors[1]);
  if (rc != 0) {
    LogError("ssh: ProxyCommand: %s cannot be run: %s\r\n", shell.c_str(), std::strerror(rc));
    return nullptr;  // the destructor closes our ends; there is nothing to reap
  }
  proxy->pid_ = pid;
  LogPrintf("ssh: ProxyCommand: %s\r\n", command.c_str());
  proxy->reader_ = std::thread([p = proxy.get()] { p->ReadStderr(); });
  return proxy;
}

int ProxyCommand::TakeSocket() { return std::exchange(socket_, -1); }

namespace {
// True once the command has ended; it stays unreaped, so its number (and
// its group's) cannot be taken by another process meanwhile.
bool Ended(pid_t pid, siginfo_t* info) {
  *info = {};
  return ::waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | WNOHANG | WNOWAIT) == 0 && info->si_pid == pid;
}

void LogEnd(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED)
    LogError("ssh: ProxyCommand exited with status %d\r\n", info.si_status);
  else
    LogError("ssh: ProxyCommand ended by signal %d\r\n", info.si_status);
}
}  // namespace

ProxyCommand::~ProxyCommand() { Finish(); }

void ProxyCommand::Finish() {
  CloseIf(&socket_);  // the end of its input: most proxies leave at once
  siginfo_t ended{};
  const bool endedItself = End(&ended);
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();  // it takes what the pipe still holds first
  }
  CloseIf(&stderr_);
  CloseIf(&stop_);
  LogStderr();
  if (endedItself && !exitLogged_) LogEnd(ended);
  exitLogged_ = true;
}

// As OpenSSH ends its proxy: a hang-up; then, for one that stays, a kill.
// What the command left in its group goes before the command is reaped.
// True when it had ended by itself (*info says how).
bool ProxyCommand::End(siginfo_t* info) {
  if (pid_ < 0) return false;
  // Its input is closed: one that was ending anyway gets a moment to say how.
  const auto settle = std::chrono::steady_clock::now() + kSettle;
  bool endedItself = Ended(pid_, info);
  while (!endedItself && std::chrono::steady_clock::now() < settle) {
    ::usleep(5 * 1000);
    endedItself = Ended(pid_, info);
  }
  if (!endedItself) {
    ::kill(-pid_, SIGHUP);
    const auto give_up = std::chrono::steady_clock::now() + kHangUpGrace;
    siginfo_t ignored;
    while (!Ended(pid_, &ignored) && std::chrono::steady_clock::now() < give_up) ::usleep(10 * 1000);
  }
  ::kill(-pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return endedItself;
}

void ProxyCommand::Keep(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines_.size() >= kProxyPendingLines) {
    ++dropped_;
    return;
  }
  lines_.push_back(std::move(line));
}

// The reader's thread: only the pipe, the stop and the queue are its.
void ProxyCommand::ReadStderr() {
  bool cut = false;
  for (;;) {
    pollfd entries[2] = {{stderr_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int ready = ::poll(entries, 2, kReaderSliceMs);
    if (ready < 0 && errno != EINTR) return;
    const bool stopping = entries[1].revents != 0;  // then what is left, without waiting
    if (!stopping && (ready <= 0 || !entries[0].revents)) continue;
    char chunk[1024];
    ssize_t got = ::read(stderr_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        Keep(std::move(partial_) + (cut ? " (cut)" : ""));
        partial_.clear();
        cut = false;
      } else if (chunk[i] != '\r') {
        if (partial_.size() < kProxyLineBytes) partial_ += chunk[i]; else cut = true;
      }
    }
  }
  if (!partial_.empty()) Keep(std::move(partial_) + (cut ? " (cut)" : ""));
}

void ProxyCommand::LogStderr() {
  std::deque<std::string> lines;
  std::size_t dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.swap(lines_);
    dropped = dropped_;
    dropped_ = 0;
  }
  for (const std::string& line : lines) LogError("ssh: ProxyCommand: %s\r\n", line.c_str());
  if (dropped) LogError("ssh: ProxyCommand: %zu more lines of its stderr cut\r\n", dropped);
  siginfo_t info;
  if (pid_ < 0 || exitLogged_ || !Ended(pid_, &info)) return;
  exitLogged_ = true;
  LogEnd(info);
}
