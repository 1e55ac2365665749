#include "peers/real_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "peers/process.h"

extern char** environ;

namespace peers {
namespace {

constexpr const char* kScript = TARN_SOURCE_DIR "/tests/peers/real-peer.sh";
// Kept in step with real-peer.sh.
constexpr const char* kUser = "tarnpeer";
constexpr const char* kClientUser = "local";
constexpr int kFirstHost = 200;
constexpr int kLastHost = 239;  // 240 up belongs to real-peer.sh and closed ports
constexpr const char* kReady = "listening on";

[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs the script with stdout and stderr into a new pipe, whose read end is
// returned through *output.
pid_t SpawnScript(std::vector<std::string> args, int* output) {
  args.insert(args.begin(), {"/bin/bash", kScript});
  return SpawnWithOutput(args, output);
}

// Whether nobody listens on 127.0.0.N:514 yet; the listener decides for good.
bool LooksFree(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(514);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return free;
}

}  // namespace

bool RealPeer::Available(std::string* why) {
  std::string reason;
  if (::geteuid() != 0) reason = "needs root: port 514, reserved ports, a user of its own";
  if (why) *why = reason;
  return reason.empty();
}

std::string RealPeer::Missing() {
  static const std::string missing = [] {
    if (::access(kScript, R_OK) != 0) return std::string(kScript) + ": " + std::strerror(errno);
    int output;
    pid_t pid = SpawnScript({"check"}, &output);
    std::string text;
    while (ReadSome(output, &text)) {
    }
    ::close(output);
    int status = Reap(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    return text.empty() ? std::string("real-peer.sh check failed") : text;
  }();
  return missing;
}

void RealPeer::openWake() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) Throw("pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
}

RealPeer::RealPeer() {
  openWake();
  std::string output;
  for (int host = kFirstHost; host <= kLastHost && pid_ < 0; ++host) {
    std::string candidate = "127.0.0." + std::to_string(host);
    if (!LooksFree(candidate)) continue;
    output.clear();
    if (startOn(candidate, &output)) break;
    // Someone else took it between the look and the listen: try the next.
    if (output.find("Address already in use") == std::string::npos) break;
  }
  finishStart(std::move(output));
}

RealPeer::RealPeer(const std::string& address) {
  openWake();
  std::string output;
  startOn(address, &output);
  finishStart(std::move(output));
}

void RealPeer::finishStart(std::string output) {
  if (pid_ < 0) {
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw std::runtime_error("the real peer did not start:\n" + output);
  }
  // Needs no lock, as the drainer does not exist yet. The startup output thus opens the log, and
  // waitForLog counts matches in it too.
  log_ = std::move(output);
  // The script has made the user by the time it listens.
  if (passwd* pw = ::getpwnam(kUser)) {
    home_ = pw->pw_dir;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  } else {
    // A throwing constructor skips the destructor, so the running child and the three descriptors
    // are released by hand.
    Stop(pid_);
    ::close(output_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw std::runtime_error(std::string("no user ") + kUser + " after real-peer.sh setup");
  }
  drainer_ = std::thread([this] { drain(); });
}

bool RealPeer::startOn(const std::string& address, std::string* output) {
  int fd;
  pid_t pid = SpawnScript({"serve", address}, &fd);
  // The listener says when it is ready; its end of file means it gave up.
  while (output->find(kReady) == std::string::npos) {
    if (!ReadSome(fd, output)) {
      ::close(fd);
      Reap(pid);
      return false;
    }
  }
  pid_ = pid;
  output_ = fd;
  address_ = address;
  return true;
}

// The listener logs every connection; reading keeps it from blocking on a
// full pipe.
void RealPeer::drain() {
  for (;;) {
    pollfd fds[2] = {{output_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // The wake pipe is looked at first, so output still unread at shutdown is dropped.
    if (fds[1].revents != 0) return;
    std::string text;
    bool more = ReadSome(output_, &text);
    std::lock_guard lock(mutex_);
    log_ += text;
    logged_.notify_all();
    if (!more) return;
  }
}

bool RealPeer::waitForLog(const std::string& text, int times, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  auto count = [&] {
    int found = 0;
    // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++found;
    return found;
  };
  return logged_.wait_for(lock, limit, [&] { return count() >= times; });
}

RealPeer::~RealPeer() {
  // The drainer must be joined before the descriptors are closed, since it polls both output_ and
  // wakeRead_.
  StopChildAndDrainer(pid_, wakeWrite_, &drainer_);
  ::close(output_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  std::error_code ignored;
  for (const std::string& dir : dirs_) std::filesystem::remove_all(dir, ignored);
}

std::string RealPeer::user() const { return kUser; }

std::string RealPeer::clientUser() const { return kClientUser; }

std::string RealPeer::freshDir(std::string name) const {
  // The path built from this name is removed recursively, so a slash or a leading dot is refused
  // to keep it directly below home_.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
    throw std::invalid_argument("freshDir wants a plain name: " + name);
  std::string path = home_ + "/" + name + "-" + std::to_string(::getpid());
  // Clears what an earlier run with the same process id left. A second call with the same name in
  // one process therefore empties the first call's directory.
  std::filesystem::remove_all(path);
  if (::mkdir(path.c_str(), 0755) != 0) Throw("mkdir " + path);
  if (::chown(path.c_str(), uid_, gid_) != 0) Throw("chown " + path);
  dirs_.push_back(path);
  return path;
}

std::string RealPeer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace peers
