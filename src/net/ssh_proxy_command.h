// A ProxyCommand, run as OpenSSH's client runs it: "exec COMMAND" through the
// user's shell, in a process group of its own, its standard input and output
// one end of a socket pair whose other end the session talks over. What it
// says on stderr goes to the log line by line.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Each stderr line is cut here, and no more lines than this wait to be logged.
constexpr std::size_t kProxyLineBytes = 1024;
constexpr std::size_t kProxyPendingLines = 200;

class ProxyCommand {
 public:
  // Null after the reason was logged.
  static std::unique_ptr<ProxyCommand> Start(const std::string& command);
  // Ends the process group (a hang-up, then a kill), reaps the command.
  ~ProxyCommand();
  ProxyCommand(const ProxyCommand&) = delete;
  ProxyCommand& operator=(const ProxyCommand&) = delete;

  // Our end of the pair, for the session; the caller's to close from now on.
  int TakeSocket();
  pid_t pid() const { return pid_; }
  // Logs the stderr lines that arrived since the last call, and how the
  // command ended when it has.
  void LogStderr();
  // Ends the command as the destructor does, and logs what it still said.
  void Finish();

 private:
  ProxyCommand() = default;
  void ReadStderr();
  void Keep(std::string line);
  bool End(siginfo_t* info);

  pid_t pid_ = -1;     // the command, leader of its group; -1 once reaped
  int socket_ = -1;
  int stderr_ = -1;    // the reader's: the read end of the command's stderr
  int stop_ = -1;      // eventfd: the destructor tells the reader to go
  std::thread reader_;
  std::mutex mutex_;   // guards what follows
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  std::string partial_;  // the reader's
  bool exitLogged_ = false;
};
