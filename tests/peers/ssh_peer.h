// The ssh peers: dropbear or OpenSSH's sshd on a loopback address and port
// of their own, started by tests/peers/ssh-peer.sh for the life of one
// object and stopped by its pid. The remote command is OpenSSH's scp, run as
// the test user user(), whose authorized_keys the peer writes.
//
// One peer at a time on the machine: the test user is shared, so the object
// holds a lock on it while it lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace peers {

// OpenSshPair: two sshd, the inner one reachable only through the outer
// one (its forwarding, or a command run in the inner one's network).
enum class SshServer { Dropbear, OpenSsh, OpenSshPair };

class SshPeer {
 public:
  // False, with the reason, when this machine does not run this server's
  // tests: not root; sshd also unless CI=true or TARN_TEST_SSHD=1
  // (installing openssh-server starts a system sshd, so only CI has it).
  // A test skips then.
  static bool Available(SshServer server, std::string* why);
  // What this machine lacks to run the server: each program missing with
  // its Debian package (ssh-peer.sh check); empty when nothing is. A test
  // fails then, at once.
  static std::string Missing(SshServer server);

  // Starts the server on address (empty: its own IPv4 loopback address;
  // "::1" for IPv6) and returns once it accepts connections; throws
  // std::runtime_error with the script's output when it cannot.
  // withoutSftp: dropbear finds no sftp-server, as on many small routers.
  explicit SshPeer(SshServer server, const std::string& address = "", bool withoutSftp = false);
  ~SshPeer();
  SshPeer(const SshPeer&) = delete;
  SshPeer& operator=(const SshPeer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  std::string user() const;
  const std::string& home() const { return home_; }
  // The server's host key as a known_hosts line for [address]:port (as
  // ssh-keyscan reads it from the running server).
  const std::string& knownHostsLine() const { return knownHostsLine_; }

  // OpenSshPair: the inner server as the outer one reaches it, its
  // known_hosts line, and its network namespace (for nsenter --net=).
  const std::string& innerAddress() const { return innerAddress_; }
  std::uint16_t innerPort() const { return innerPort_; }
  const std::string& innerKnownHostsLine() const { return innerKnownHostsLine_; }
  const std::string& innerNetwork() const { return innerNetwork_; }

  // Lets a client key in: one line of authorized_keys, with options such
  // as command="..." in front of it, in place of the key's earlier line.
  void authorize(const std::string& publicKey, const std::string& options = "");
  // Password logins with word, until the peer goes.
  void allowPassword(const std::string& word);
  // A new empty directory in the user's home, owned by the user, removed
  // with the peer; its absolute path.
  std::string freshDir(const std::string& name);
  // sshd's account for SFTP alone (ForceCommand internal-sftp, chrooted to
  // its home): its name, its key, and a fresh directory in it as the
  // server's path (under /) and as this machine's.
  static std::string sftpOnlyUser();
  void authorizeSftpOnly(const std::string& publicKey);
  std::string freshSftpOnlyDir(const std::string& name, std::string* local);
  // What the server has logged so far.
  std::string log() const;

 private:
  void writeAuthorizedKeys();
  void drain();

  SshServer server_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::string stateDir_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int lock_ = -1;
  pid_t pid_ = -1;
  int output_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::string knownHostsLine_;
  std::string innerAddress_;
  std::uint16_t innerPort_ = 0;
  std::string innerKnownHostsLine_;
  std::string innerNetwork_;
  std::vector<std::string> authorized_;
  std::vector<std::string> dirs_;
  bool passwordSet_ = false;
  std::thread drainer_;
  mutable std::mutex mutex_;
  std::string log_;
};

// Run one command (argv[0] searched in PATH) to its end: its exit status,
// and its stdout and stderr together in *output.
int RunCommand(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env = {});

// Starts a command in the background with its stdout and stderr into a pipe
// (read end in *output); stop it by the pid returned.
pid_t StartProcess(const std::vector<std::string>& argv, int* output, const std::vector<std::string>& env = {});
// Stops a process StartProcess started: SIGTERM, then waits for it.
void StopProcess(pid_t pid);

}  // namespace peers

// Skips a test where this server's tests do not run; fails it at once where
// they do but a program is missing.
#define PEERS_SKIP_UNLESS_SSH_PEER(server)                                        \
  do {                                                                             \
    std::string peers_why_;                                                        \
    if (!::peers::SshPeer::Available(server, &peers_why_)) GTEST_SKIP() << peers_why_; \
    peers_why_ = ::peers::SshPeer::Missing(server);                                \
    if (!peers_why_.empty()) GTEST_FAIL() << peers_why_;                           \
  } while (0)
