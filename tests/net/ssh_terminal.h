// The terminal side of ssh tests: standard input kept from the tests'
// terminal, and the program run on a terminal of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app.h"

// Standard input from /dev/null while it lives: ctest hands a developer's
// terminal to the tests, and a terminal would be asked.
struct NoTerminal {
  NoTerminal() {
    int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(none, STDIN_FILENO);
    ::close(none);
  }
  ~NoTerminal() {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
  NoTerminal(const NoTerminal&) = delete;
  NoTerminal& operator=(const NoTerminal&) = delete;
  int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
};

struct TerminalRun {
  int code = -1;
  std::string shown;  // everything the terminal showed
  bool echoes = false;  // the terminal echoes again at the end
};

// A new home whose .ssh is sshDir.
inline std::string HomeWithSshDirectory(const std::string& sshDir) {
  std::string home = testapp::TempDir();
  std::filesystem::create_directory_symlink(sshDir, home + "/.ssh");
  return home;
}

// argv (argv[0] a path) on a terminal of its own without a display, HOME
// and XDG_CONFIG_HOME home: each answer is typed once the next prompt (any
// of prompts) shows.
inline TerminalRun RunProgramOnTerminal(std::vector<std::string> argv, const std::string& home,
                                        const std::vector<std::string>& answers,
                                        const std::vector<std::string>& prompts) {
  std::vector<char*> args;
  for (std::string& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(121);
  }
  TerminalRun run;
  std::size_t answered = 0, seen = 0;
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 30000) <= 0) break;  // the program is stuck: its status says so
    char bytes[512];
    ssize_t got = ::read(terminal, bytes, sizeof bytes);
    if (got <= 0) break;  // the program has ended and closed the terminal
    run.shown.append(bytes, static_cast<std::size_t>(got));
    std::size_t prompt = std::string::npos, end = 0;
    for (const std::string& marker : prompts) {
      std::size_t at = run.shown.find(marker, seen);
      if (at < prompt) {
        prompt = at;
        end = at + marker.size();
      }
    }
    if (prompt != std::string::npos && answered < answers.size()) {
      std::string line = answers[answered++] + "\n";
      EXPECT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      seen = end;
    }
  }
  ::kill(pid, SIGTERM);  // only if it is stuck: a program that ended is gone already
  int status = 0;
  ::waitpid(pid, &status, 0);
  termios after{};
  run.echoes = ::tcgetattr(terminal, &after) == 0 && (after.c_lflag & ECHO);
  ::close(terminal);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Tarn from a terminal without a display, sshDir as ~/.ssh (or home's
// .ssh): each answer is typed once the next prompt (a line ending in ": ")
// shows.
inline TerminalRun RunOnTerminal(const std::string& sshDir, const std::vector<std::string>& words,
                                 const std::vector<std::string>& answers, const std::string& home = "",
                                 const std::vector<std::string>& prompts = {": "}) {
  std::vector<std::string> argv = {TARN_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunProgramOnTerminal(argv, home.empty() ? HomeWithSshDirectory(sshDir) : home, answers, prompts);
}
