// The real peer: Debian's in.rshd and rcp on port 514 of a loopback address,
// started by tests/peers/real-peer.sh for the life of one object.
//
// Each instance takes a free address of its own from 127.0.0.200-239, so
// test processes running side by side do not meet, or the one IPv6 loopback
// address ::1 (tests that use it hold the ctest lock "network").
// Connections are accepted from a reserved local port only, with
// clientUser(), "root" or user() itself as the local user and user() as the
// remote one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace peers {

class RealPeer {
 public:
  // False, with the reason, when this machine does not run the peer's tests
  // (not root). A test skips then.
  static bool Available(std::string* why);
  // What this machine lacks to run the peer: each program missing with its
  // Debian package (real-peer.sh check); empty when nothing is. A test fails
  // then, at once.
  static std::string Missing();

  // Starts the listener and returns once it accepts connections. Throws
  // std::runtime_error, with the script's output, when it cannot.
  RealPeer();
  // On exactly this address: "::1".
  explicit RealPeer(const std::string& address);
  ~RealPeer();
  RealPeer(const RealPeer&) = delete;
  RealPeer& operator=(const RealPeer&) = delete;

  std::string address() const { return address_; }
  std::string user() const;
  std::string clientUser() const;
  std::string home() const { return home_; }

  // A new empty directory in the user's home, owned by the user, removed
  // again with the peer. The name gets this process's id appended so test
  // runs side by side do not share it; the absolute path is returned.
  std::string freshDir(std::string name) const;

  // What the listener has logged so far (one line per connection), for the
  // message of a failing test.
  std::string log() const;
  // Whether the listener's log holds text at least times times within limit.
  // It logs "childdied" once a connection's in.rshd has ended.
  bool waitForLog(const std::string& text, int times = 1,
                  std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  void openWake();
  void finishStart(std::string output);
  bool startOn(const std::string& address, std::string* output);
  void drain();

  std::string address_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;  // the listener's stdout and stderr
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread drainer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::string log_;
  mutable std::vector<std::string> dirs_;
};

}  // namespace peers

// Skips a test where the peer's tests do not run; fails it at once where
// they do but a program is missing.
#define PEERS_SKIP_UNLESS_REAL_PEER()                                   \
  do {                                                                  \
    std::string peers_why_;                                             \
    if (!::peers::RealPeer::Available(&peers_why_)) GTEST_SKIP() << peers_why_; \
    peers_why_ = ::peers::RealPeer::Missing();                          \
    if (!peers_why_.empty()) GTEST_FAIL() << peers_why_;                \
  } while (0)
