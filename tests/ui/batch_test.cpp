// The program started from a terminal or a script with scp's -B and -q: a
// batch run makes no window and asks nothing whatever DISPLAY says; the
// progress line shows on a terminal and not in a pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "peers/process.h"
#include "peers/real_peer.h"
#include "peers/ssh_peer.h"
#include "support/app.h"
#include "ui/ui.h"
#include "ui_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned short TERMINAL_COLUMNS = 100;

struct Ran {
  int code = -1;  // 128 + signal; -1: still running when the test gave up
  std::string terminal;  // what reached the pseudo-terminal (standard error, and output unless piped)
  std::string piped;     // standard output when it is a pipe
};

// Reads fd into *text until it ends or has nothing; false at its end.
bool Drain(int fd, std::string* text) {
  char bytes[4096];
  ssize_t got = ::read(fd, bytes, sizeof bytes);
  if (got <= 0) return false;
  text->append(bytes, static_cast<size_t>(got));
  return true;
}

// The binary, run from dir on a pseudo-terminal of its own (standard input,
// error and output, or output into a pipe), with every display variable
// removed and environment set on top; until it ends or limit passes.
class TerminalRun {
 public:
  TerminalRun(const std::string& dir, std::vector<std::string> words, std::vector<std::string> environment,
              bool outputPiped) {
    words.insert(words.begin(), TARN_BINARY);
    int pipeEnds[2] = {-1, -1};
    if (outputPiped && ::pipe(pipeEnds) != 0) return;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = TERMINAL_COLUMNS;
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
      for (std::string& entry : environment) ::putenv(entry.data());
      if (outputPiped) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(120);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    if (outputPiped) {
      ::close(pipeEnds[1]);
      pipe_ = pipeEnds[0];
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
    if (pipe_ >= 0) ::close(pipe_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t pid() const { return pid_; }

  // What it wrote and how it ended; code -1 when it did not end in time.
  Ran finish(std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool terminalOpen = terminal_ >= 0, pipeOpen = pipe_ >= 0;
    while ((terminalOpen || pipeOpen) && std::chrono::steady_clock::now() < deadline) {
      pollfd watched[2] = {{terminalOpen ? terminal_ : -1, POLLIN, 0}, {pipeOpen ? pipe_ : -1, POLLIN, 0}};
      if (::poll(watched, 2, 100) <= 0) {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        // The pty reads EIO once the program and its children are gone.
        continue;
      }
      if (watched[0].revents && !Drain(terminal_, &ran_.terminal)) terminalOpen = false;
      if (watched[1].revents && !Drain(pipe_, &ran_.piped)) pipeOpen = false;
    }
    if (!ended_) {
      while (std::chrono::steady_clock::now() < deadline && !ended_) {
        ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
        if (!ended_) std::this_thread::sleep_for(10ms);
      }
    }
    if (ended_) ran_.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    return ran_;
  }

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  int pipe_ = -1;
  int status_ = 0;
  bool ended_ = false;
  Ran ran_;
};

// An X server of its own (package xvfb) on a display number it picks, for
// the life of the object, stopped by its pid.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int output = -1;
    pid_ = peers::SpawnWithOutput({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                                  &output);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (number_.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{output, POLLIN, 0};
      if (::poll(&entry, 1, 100) == 1 && !peers::ReadSome(output, &text)) break;
      for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number_ = line;
      }
    }
    output_ = output;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) peers::Stop(pid_);
    if (output_ >= 0) ::close(output_);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool running() const { return pid_ > 0 && !number_.empty(); }
  std::string name() const { return ":" + number_; }

  // The titles of the windows it shows (package x11-utils).
  std::string windows() const {
    std::string listing;
    peers::RunCommand({"xwininfo", "-display", name(), "-root", "-tree"}, &listing);
    return listing;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string number_;
};

bool Installed(const char* program) {
  std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class BatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    work = uitest::MakeTempDir("batch");
    config = work + "/config";
    fs::create_directories(config + "/tarn");
    testapp::WriteFile(work + "/f", "1");
  }
  void TearDown() override { fs::remove_all(work); }

  void Lock() const { std::ofstream(config + "/tarn/tarn.ini") << "[Tarn]\noptions=16\npasswd=TnAbCdEfGhIjK\n"; }

  std::string work;
  std::string config;
};

// A copy that fails (the kept-closed address refuses it) ends with its code
// under -B, where a window would otherwise stay open with the log.
TEST_F(BatchRun, NoWindowWhateverTheDisplaySays) {
  for (const char* program : {"Xvfb", "xwininfo"})
    ASSERT_TRUE(Installed(program)) << program << " is missing (packages xvfb, x11-utils)";
  VirtualDisplay display;
  ASSERT_TRUE(display.running());
  const std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + config, "DISPLAY=" + display.name()};
  const std::vector<std::string> copy = {"f", "127.0.0.250:dir"};

  // Without -B the window shows and stays with the failed copy's log.
  {
    std::vector<std::string> words = copy;
    TerminalRun run(work, words, environment, false);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (display.windows().find("\"Tarn\"") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(display.windows().find("\"Tarn\""), std::string::npos) << display.windows();
    EXPECT_EQ(run.finish(2s).code, -1) << "the window stays";
    ::kill(run.pid(), SIGTERM);
    // Closed while the failure's box is still up, the copy ends as aborted.
    const int code = run.finish().code;
    EXPECT_TRUE(code == EXIT_FAILED || code == EXIT_ABORTED) << code;
  }

  struct Case {
    const char* what;
    std::vector<std::string> environment;
  } cases[] = {
      {"on the X display", environment},
      {"on a platform named", {"XDG_CONFIG_HOME=" + config, "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"}},
      // Were Qt to open a display at all, a dead one would end it.
      {"on a display nobody runs", {"XDG_CONFIG_HOME=" + config, "DISPLAY=:6789", "QT_QPA_PLATFORM=xcb"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    for (const char* batch : {"-B", "-rB"}) {
      std::vector<std::string> words = copy;
      words.insert(words.begin(), batch);
      TerminalRun run(work, words, row.environment, false);
      Ran ran = run.finish();
      EXPECT_EQ(ran.code, EXIT_FAILED) << ran.terminal;
      EXPECT_NE(ran.terminal.find("could not connect to remote host"), std::string::npos) << ran.terminal;
      EXPECT_EQ(display.windows().find("\"Tarn\""), std::string::npos) << display.windows();
    }
  }
  // A usage error under -B ends the program too, with its own code.
  TerminalRun usage(work, {"-x", "-B", "f", "127.0.0.250:dir"}, environment, false);
  EXPECT_EQ(usage.finish().code, EXIT_USAGE);
}

// With the lock on, a batch run on a terminal asks for no password: the
// program ends, nothing copied.
TEST_F(BatchRun, TheLockAsksNothing) {
  Lock();
  TerminalRun run(work, {"-B", "f", "127.0.0.250:dir"}, {"XDG_CONFIG_HOME=" + config}, false);
  Ran ran = run.finish();
  EXPECT_EQ(ran.code, EXIT_FAILED) << ran.terminal;
  EXPECT_EQ(ran.terminal.find("password:"), std::string::npos) << ran.terminal;
  EXPECT_NE(ran.terminal.find("a batch run (-B) asks for no password"), std::string::npos) << ran.terminal;
  EXPECT_EQ(ran.terminal.find("rcp "), std::string::npos) << "no copy ran:\n" << ran.terminal;
}

class ProgressLine : public BatchRun {
 protected:
  void SetUp() override {
    PEERS_SKIP_UNLESS_REAL_PEER();
    BatchRun::SetUp();
    remote = std::make_unique<peers::RealPeer>();
    std::ofstream(config + "/tarn/tarn.ini") << "[Tarn]\nluser=" << remote->clientUser() << "\n";
  }
  std::unique_ptr<peers::RealPeer> remote;
};

TEST_F(ProgressLine, OnATerminalAndNotInAPipe) {
  std::string remoteDir = remote->freshDir("progress");
  testapp::WriteFile(remoteDir + "/big.bin", std::string(300000, 'x'));
  testapp::WriteFile(remoteDir + "/small.txt", std::string(3000, 'y'));
  const std::string source = remote->user() + "@" + remote->address() + ":" + remoteDir + "/*";
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    bool piped;
    bool progress;  // the lines of the progress meter
    bool banner;    // Tarn's first log line
  } cases[] = {
      {"a terminal", {}, false, true, true},
      {"a terminal, -B", {"-B"}, false, true, true},
      {"a terminal, -q", {"-q"}, false, false, false},
      {"a pipe", {}, true, false, true},
      {"a pipe, -q", {"-q"}, true, false, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::string into = uitest::MakeTempDir("progress-in");
    std::vector<std::string> words = row.switches;
    words.push_back(source);
    words.push_back(into);
    TerminalRun run(work, words, {"XDG_CONFIG_HOME=" + config}, row.piped);
    Ran ran = run.finish();
    const std::string& output = row.piped ? ran.piped : ran.terminal;
    EXPECT_EQ(ran.code, EXIT_COPIED) << ran.terminal << ran.piped << remote->log();
    EXPECT_EQ(testapp::ReadFile(into + "/big.bin"), std::string(300000, 'x'));
    EXPECT_EQ(output.find("Tarn Sockets") != std::string::npos, row.banner) << output;
    // Each file's whole line stays: name, 100%, bytes, rate, the time taken.
    for (const char* pattern : {"\rbig.bin +100% +293KB +[0-9.]+[KMG]?B/s +[0-9][0-9]:[0-9][0-9] *\r?\n",
                                "\rsmall.txt +100% +3000B +[0-9.]+[KMG]?B/s +[0-9][0-9]:[0-9][0-9] *\r?\n"}) {
      EXPECT_EQ(std::regex_search(output, std::regex(pattern)), row.progress) << pattern << " in\n" << output;
    }
    // The first line of a file names it at 0%, with the time left unknown or counted.
    EXPECT_EQ(std::regex_search(output, std::regex("\rbig.bin +0% +0B +[0-9.]+B/s +(--:--|[0-9:]+) ETA")),
              row.progress)
        << output;
    if (row.progress) {
      // The line fills the terminal less one column, and is no wider.
      std::smatch line;
      ASSERT_TRUE(std::regex_search(output, line, std::regex("\rbig.bin[^\r\n]*")));
      EXPECT_EQ(line.str().size(), 1u + TERMINAL_COLUMNS - 1) << line.str();
      EXPECT_EQ(output.find("(300000 bytes)"), std::string::npos) << "the log's lines stay in the log";
    } else {
      EXPECT_EQ(output.find('\r' + std::string("big.bin")), std::string::npos) << output;
    }
    // A pipe gets the log's lines; a terminal, -q or not, only the meter.
    EXPECT_EQ(output.find("big.bin (300000 bytes)") != std::string::npos, row.piped) << output;
    fs::remove_all(into);
  }
}

// A send shows its files' lines too, under the names they go by.
TEST_F(ProgressLine, ASendShowsItOnATerminal) {
  std::string remoteDir = remote->freshDir("progress-send");
  testapp::WriteFile(work + "/up.bin", std::string(300000, 'u'));
  TerminalRun run(work, {"up.bin", remote->user() + "@" + remote->address() + ":" + remoteDir},
                  {"XDG_CONFIG_HOME=" + config}, false);
  Ran ran = run.finish();
  EXPECT_EQ(ran.code, EXIT_COPIED) << ran.terminal << remote->log();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/up.bin"), std::string(300000, 'u'));
  EXPECT_TRUE(std::regex_search(ran.terminal, std::regex("\rup.bin +100% +293KB +[0-9.]+[KMG]?B/s +[0-9][0-9]:[0-9][0-9] *\r?\n")))
      << ran.terminal;
}

TEST(ProgressLineText, ShowsTheFileAsScpDoes) {
  struct Case {
    std::string name;
    std::int64_t size, bytes;
    std::uint32_t milliseconds;
    int width;
    std::string line;
  } cases[] = {
      {"big.bin", 1000, 0, 0, 60, "big.bin                       0%    0B     0.0B/s --:-- ETA"},
      {"big.bin", 100 << 20, 45 << 20, 4000, 60, "big.bin                      45%   45MB  11.2MB/s 00:04 ETA"},
      {"big.bin", 100 << 20, 100 << 20, 8000, 60, "big.bin                     100%  100MB  12.5MB/s 00:08    "},
      {"f", 9999, 9999, 1000, 40, "f       100% 9999B    9.8KB/s 00:01    "},
      // A long name is cut to make room for the counts.
      {"a-rather-long-name.txt", 4, 2, 1000, 40, "a-rathe  50%    2B     2.0B/s 00:01 ETA"},
      {"x", std::int64_t(5) << 40, std::int64_t(1) << 40, 3600000, 60,
       "x                          20% 1024GB 291.3MB/s 4:00:00 ETA"},
      {"empty", 0, 0, 0, 40, "empty   100%    0B     0.0B/s 00:00    "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.line);
    std::string line = TerminalProgressLine(row.name, row.size, row.bytes, row.milliseconds, row.width);
    EXPECT_EQ(line, row.line);
    EXPECT_EQ(static_cast<int>(line.size()), std::max(row.width - 1, static_cast<int>(row.line.size())));
  }
}

}  // namespace
