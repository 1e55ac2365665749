/*
 * Starts an SSH server through a shell script, keeps it for the life of one SshPeer, and holds the
 * helpers that run and stop commands. The constructor goes in a fixed order: lock, user setup,
 * port, spawn, wait for the ready text, connect, read the host key, then start the drainer thread.
 * Until that thread runs the constructor reads the server's output itself; afterwards the thread
 * is its reader, and log_ is shared with log() under mutex_. The destructor stops server and
 * thread first, then undoes the test user's password, keys and directories, and lets go of the
 * lock last.
 */
#include "peers/ssh_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "peers/process.h"

extern char** environ;

namespace peers {
namespace {

constexpr const char* kScript = TARN_SOURCE_DIR "/tests/peers/ssh-peer.sh";
constexpr const char* kUser = "tarnssh";  // kept in step with ssh-peer.sh
// flock locks the file's inode, so the file has to stay in place: removed and made anew, it would
// let two peers run at once.
constexpr const char* kLock = "/tmp/tarn-ssh-peer.lock";
// Between the real peers (200-239, 240) and the closed addresses (250 up).
constexpr const char* kDropbearAddress = "127.0.0.241";
constexpr const char* kSshdAddress = "127.0.0.242";
// The pair's outer server; the inner one's address is in its own network.
constexpr const char* kPairAddress = "127.0.0.243";
constexpr const char* kInnerAddress = "127.0.0.244";
constexpr int kBridgeTries = 500;  // 10 ms apart: socat listens at once

// Reads errno, so call it straight after the call that failed, before another one can replace the
// reason.
[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A socket address for a literal of either family ("127.0.0.241", "::1").
struct Address {
  sockaddr_storage storage{};
  // The size of the family's own structure, which bind and connect expect, not that of storage.
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

Address AddressOf(const std::string& text, std::uint16_t port) {
  Address address;
  if (text.find(':') != std::string::npos) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&address.storage);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &six->sin6_addr);
    address.length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&address.storage);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &four->sin_addr);
    address.length = sizeof *four;
  }
  return address;
}

std::uint16_t PortOf(const Address& address) {
  return ntohs(address.family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port
                                            : reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

// A port nobody listens on at address, as the kernel hands one out.
std::uint16_t FreePort(const std::string& text) {
  // Port 0 lets the kernel choose at bind; getsockname then writes the chosen port over it, where
  // PortOf reads it.
  Address address = AddressOf(text, 0);
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t size = sizeof address.storage;
  if (fd < 0 || ::bind(fd, address.get(), address.length) != 0 || ::getsockname(fd, address.get(), &size) != 0)
    Throw("a free port on " + text);
  ::close(fd);
  return PortOf(address);
}

bool Accepts(const std::string& text, std::uint16_t port) {
  Address address = AddressOf(text, port);
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, address.get(), address.length) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A file that cannot be opened reads as empty; no error is raised.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) Throw("chown " + path);
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env) {
  int fd;
  pid_t pid = SpawnWithOutput(argv, &fd, env);
  std::string text;
  // Reads to the end of file before reaping: a child that fills the pipe would block, never exit,
  // and leave the wait hanging.
  while (ReadSome(fd, &text)) {
  }
  ::close(fd);
  if (output) *output = text;
  int status = Reap(pid);
  // A command ended by a signal gives 128 plus its number, as a shell reports it: SIGKILL, 9,
  // gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t StartProcess(const std::vector<std::string>& argv, int* output, const std::vector<std::string>& env) {
  return SpawnWithOutput(argv, output, env);
}

void StopProcess(pid_t pid) {
  Stop(pid);
}

bool SshPeer::Available(SshServer server, std::string* why) {
  std::string reason;
  if (::geteuid() != 0) {
    reason = "needs root: a test user of its own";
  } else if (server != SshServer::Dropbear) {
    const char* ci = std::getenv("CI");
    const char* enabled = std::getenv("TARN_TEST_SSHD");
    // Both values are compared exactly: CI=1 does not count, nor does TARN_TEST_SSHD=true.
    if (!(ci && std::strcmp(ci, "true") == 0) && !(enabled && std::strcmp(enabled, "1") == 0))
      reason =
          "sshd tests run only with CI=true or TARN_TEST_SSHD=1: installing openssh-server also starts a "
          "system sshd, so only CI installs it";
  }
  if (why) *why = reason;
  return reason.empty();
}

std::string SshPeer::Missing(SshServer server) {
  auto check = [](const char* kind) {
    std::string output;
    if (RunCommand({"/bin/bash", kScript, "check", kind}, &output) == 0) return std::string();
    // Empty means that nothing is missing, so a check that fails without a word still needs a
    // text.
    return output.empty() ? std::string("ssh-peer.sh check failed") : output;
  };
  // All three checks run once, on the first call, and are kept for the process. The enum value is
  // the index, so this order must follow SshServer: Dropbear 0, OpenSsh 1, OpenSshPair 2.
  static const std::string missing[3] = {check("dropbear"), check("sshd"), check("pair")};
  return missing[static_cast<int>(server)];
}

SshPeer::SshPeer(SshServer server, const std::string& address, bool withoutSftp) : server_(server) {
  lock_ = ::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Waits here until another peer is gone. A second SshPeer in the same process opens the file
  // anew and waits too, so a thread that already holds one would wait for itself.
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) Throw(std::string("lock ") + kLock);
  std::string output;
  if (RunCommand({"/bin/bash", kScript, "setup"}, &output) != 0) {
    ::close(lock_);
    throw std::runtime_error("ssh-peer.sh setup: " + output);
  }
  passwd* pw = ::getpwnam(kUser);
  if (!pw) {
    ::close(lock_);
    throw std::runtime_error(std::string("no user ") + kUser);
  }
  // Copied now, because getpwnam may reuse its result on the next call.
  home_ = pw->pw_dir;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  // authorized_ is still empty, so this clears keys a run that ended early may have left.
  writeAuthorizedKeys();

  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dirTemplate[] = "/tmp/tarn-ssh-peer-XXXXXX";
  if (!::mkdtemp(dirTemplate)) Throw("mkdtemp");
  stateDir_ = dirTemplate;
  const bool pair = server == SshServer::OpenSshPair;
  address_ = !address.empty()                ? address
             : server == SshServer::Dropbear ? kDropbearAddress
             : pair                          ? kPairAddress
                                             : kSshdAddress;
  port_ = FreePort(address_);
  const char* kind = server == SshServer::Dropbear ? "dropbear" : "sshd";
  if (pair) {
    innerAddress_ = kInnerAddress;
    innerPort_ = FreePort(innerAddress_);  // its namespace is new: every port there is free
    pid_ = SpawnWithOutput({"/bin/bash", kScript, "serve-pair", stateDir_, address_, std::to_string(port_),
                            innerAddress_, std::to_string(innerPort_)},
                           &output_, {});
  } else {
    pid_ = SpawnWithOutput({"/bin/bash", kScript, "serve", kind, address_, std::to_string(port_), stateDir_}, &output_,
                           withoutSftp ? std::vector<std::string>{"TARN_PEER_NO_SFTP=1"} : std::vector<std::string>{});
  }
  // Both say when they listen: sshd "Server listening on", dropbear "Not
  // backgrounding" after its sockets are open; end of file means they gave up.
  const char* ready = server == SshServer::Dropbear ? "Not backgrounding" : "Server listening on";
  // A constructor that throws gets no destructor call, so this releases the process, pipe,
  // directory and lock by hand. The message carries log_, which says why the server failed.
  auto giveUp = [this](const std::string& why) {
    Stop(pid_);
    ::close(output_);
    std::error_code ignored;
    std::filesystem::remove_all(stateDir_, ignored);
    ::close(lock_);
    throw std::runtime_error(why + ":\n" + log_);
  };
  // Output comes in pieces, so the whole log is searched after each read. A pair has to print both
  // texts, in either order.
  while (log_.find(ready) == std::string::npos || (pair && log_.find("inner namespace ") == std::string::npos)) {
    if (!ReadSome(output_, &log_)) giveUp("the ssh peer did not start");
  }
  bool accepts = Accepts(address_, port_);
  // Only a pair is tried again, for about five seconds (500 times 10 ms); a single server has one
  // try, since its ready text comes after it listens.
  for (int i = 0; pair && !accepts && i < kBridgeTries; ++i) {
    ::usleep(10 * 1000);
    accepts = Accepts(address_, port_);
  }
  if (!accepts) giveUp("the ssh peer does not accept");
  if (pair) {
    std::size_t at = log_.find("inner namespace ");
    // The label is 16 characters long, so the value starts at at + 16: with the label at 100 and
    // the newline at 140, 24 characters are taken from 116.
    if (at != std::string::npos) innerNetwork_ = log_.substr(at + 16, log_.find('\n', at) - at - 16);
    std::string key = ReadWhole(stateDir_ + "/inner/ssh_host_ed25519_key.pub");
    // Cuts the key's trailing comment at the last space. The brackets are the known_hosts form for
    // a port other than 22.
    innerKnownHostsLine_ = "[" + innerAddress_ + "]:" + std::to_string(innerPort_) + " " + key.substr(0, key.rfind(' '));
  }
  std::string scanned;
  RunCommand({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(port_), address_}, &scanned);
  for (size_t start = 0; start < scanned.size();) {
    size_t end = scanned.find('\n', start);
    std::string line = scanned.substr(start, end - start);
    // RunCommand mixes stderr into the text, so ssh-keyscan's lines starting with # are passed
    // over; the last other line is kept.
    if (!line.empty() && line[0] != '#') knownHostsLine_ = line;
    start = end == std::string::npos ? scanned.size() : end + 1;
  }
  if (knownHostsLine_.empty()) giveUp("ssh-keyscan read no host key: " + scanned);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) Throw("pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // Started once the constructor has read all it needs: two readers would split the output between
  // them.
  drainer_ = std::thread([this] { drain(); });
}

// The server goes first, by its pid; then what it was let do.
SshPeer::~SshPeer() {
  StopChildAndDrainer(pid_, wakeWrite_, &drainer_);
  ::close(output_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  if (passwordSet_) RunCommand({"/bin/bash", kScript, "nopassword"}, nullptr);
  authorized_.clear();
  writeAuthorizedKeys();
  // With an error code remove_all does not throw, so a directory that cannot be removed does not
  // keep the rest from being cleaned up.
  std::error_code ignored;
  for (const std::string& dir : dirs_) std::filesystem::remove_all(dir, ignored);
  std::filesystem::remove_all(stateDir_, ignored);
  ::close(lock_);
}

std::string SshPeer::user() const { return kUser; }

void SshPeer::authorize(const std::string& publicKey, const std::string& options) {
  // Servers take a key's first line: an earlier one would keep its options.
  std::erase_if(authorized_, [&](const std::string& line) { return line.ends_with(publicKey); });
  authorized_.push_back(options.empty() ? publicKey : options + " " + publicKey);
  writeAuthorizedKeys();
}

// Rewrites the whole file from authorized_. The inner block closes the stream first; mode and
// owner matter because sshd by default refuses a key file that others can write or a stranger
// owns.
void SshPeer::writeAuthorizedKeys() {
  std::string path = home_ + "/.ssh/authorized_keys";
  {
    std::ofstream file(path, std::ios::trunc);
    for (const std::string& line : authorized_) file << line << "\n";
  }
  ::chmod(path.c_str(), 0600);
  Chown(path, uid_, gid_);
}

void SshPeer::allowPassword(const std::string& word) {
  std::string output;
  if (RunCommand({"/bin/bash", kScript, "password", word}, &output) != 0)
    throw std::runtime_error("ssh-peer.sh password: " + output);
  // Set only on success; it tells the destructor to take the password back.
  passwordSet_ = true;
}

// The process id keeps names apart: "in" in process 1234 ends in "in-1234". Asking twice for one
// name in a process empties and returns the same directory.
std::string SshPeer::freshDir(const std::string& name) {
  std::string path = home_ + "/" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(path);
  if (::mkdir(path.c_str(), 0755) != 0) Throw("mkdir " + path);
  Chown(path, uid_, gid_);
  dirs_.push_back(path);
  return path;
}

std::string SshPeer::sftpOnlyUser() { return "tarnsftp"; }  // kept in step with ssh-peer.sh

void SshPeer::authorizeSftpOnly(const std::string& publicKey) {
  passwd* pw = ::getpwnam(sftpOnlyUser().c_str());
  if (!pw) throw std::runtime_error("no user " + sftpOnlyUser());
  std::string path = std::string(pw->pw_dir) + "/.ssh/authorized_keys";
  // Replaces the account's keys with this one, unlike authorize, which keeps the others. The
  // temporary stream is closed at the end of the statement, before the mode is set.
  std::ofstream(path, std::ios::trunc) << publicKey << "\n";
  ::chmod(path.c_str(), 0600);
  Chown(path, pw->pw_uid, pw->pw_gid);
}

// The account's home is the server's root, so one directory has two paths: "/files/up-1234" is
// returned, and *local, which must not be null, gets the home in front of it.
std::string SshPeer::freshSftpOnlyDir(const std::string& name, std::string* local) {
  passwd* pw = ::getpwnam(sftpOnlyUser().c_str());
  if (!pw) throw std::runtime_error("no user " + sftpOnlyUser());
  const std::string remote = "/files/" + name + "-" + std::to_string(::getpid());
  *local = std::string(pw->pw_dir) + remote;
  std::filesystem::remove_all(*local);
  if (::mkdir(local->c_str(), 0755) != 0) Throw("mkdir " + *local);
  Chown(*local, pw->pw_uid, pw->pw_gid);
  // Cleanup runs outside the chroot, so it needs the local path.
  dirs_.push_back(*local);
  return remote;
}

// Reading keeps the server from blocking on a full pipe. Its sessions may
// outlive it for a moment and hold the pipe: the destructor wakes us.
void SshPeer::drain() {
  std::string text;
  for (;;) {
    pollfd fds[2] = {{output_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // Looked at before the output, so a wake ends the thread even while a session goes on writing.
    if (fds[1].revents != 0) return;
    text.clear();
    // Reads into a local string without the lock, so log() never waits on a read. Text that came
    // before the end of file is still added.
    bool more = ReadSome(output_, &text);
    std::lock_guard lock(mutex_);
    log_ += text;
    if (!more) return;
  }
}

std::string SshPeer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace peers
