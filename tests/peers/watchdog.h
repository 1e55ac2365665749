// A guard against a test that waits forever: after its time it writes what
// every thread of the test and every process below it is waiting in, and
// what the peer has to say, then ends the test program, so a hang shows
// where it is.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace peers {

class Watchdog {
 public:
  Watchdog(int seconds, std::function<std::string()> peerLog);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace peers
