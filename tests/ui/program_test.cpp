// The program as a process of its own, as a user or a service manager runs
// it: odd things in tarn.ini's place, and termination signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "peers/scripted_peer.h"
#include "ui/ui.h"
#include "ui_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One run of the binary, offscreen, with its settings in a directory of its
// own and its standard error kept.
class Program {
 public:
  Program(const std::string& configHome, std::vector<std::string> words)
      : errors_(configHome + "/stderr") {
    std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen",
                                            "XDG_CONFIG_HOME=" + configHome};
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      if (text.rfind("QT_QPA_PLATFORM=", 0) != 0 && text.rfind("XDG_CONFIG_HOME=", 0) != 0)
        environment.push_back(text);
    }
    words.insert(words.begin(), TARN_BINARY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = Pointers(words);
    std::vector<char*> envp = Pointers(environment);
    if (posix_spawn(&pid_, TARN_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Program() {
    if (status_ == NOT_ENDED && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidFd_ >= 0) close(pidFd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0 && pidFd_ >= 0; }
  void signal(int number) const { kill(pid_, number); }

  // Its wait status; one that did not end within the limit is killed, and
  // the result says it hung.
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (status_ != NOT_ENDED) return status_;
    pollfd entry{pidFd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count() * 1000)) != 1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      return status_ = HUNG;
    }
    waitpid(pid_, &status_, 0);
    return status_;
  }

  std::string errors() const { return uitest::ReadFile(errors_); }

  static constexpr int HUNG = -2;

 private:
  static constexpr int NOT_ENDED = -1;
  static std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  std::string errors_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int status_ = NOT_ENDED;
};

std::string Describe(int status) {
  if (status == Program::HUNG) return "hung";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class TheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    config = uitest::MakeTempDir("program");
    ini = config + "/tarn/tarn.ini";
    fs::create_directories(config + "/tarn");
  }
  void TearDown() override { fs::remove_all(config); }

  std::string config;
  std::string ini;
};

// A copy that ends the program by itself, before it connects anywhere.
const std::vector<std::string> ENDS_AT_ONCE = {"bad!user@host:f", "/nonexistent"};

TEST_F(TheProgram, StartsAsWithoutATarnIniThatIsNoRegularFileAndLeavesItAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    mode_t kind;  // of what stands there, links followed
    const char* problem;
  } cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       S_IFIFO, "not a regular file but a FIFO"},
      {"a link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, S_IFCHR,
       "not a regular file but a device"},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       S_IFDIR, "not a regular file but a directory"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    fs::remove_all(ini);
    row.make(ini);
    struct stat before {};
    ASSERT_EQ(stat(ini.c_str(), &before), 0);

    Program program(config, ENDS_AT_ONCE);
    ASSERT_TRUE(program.started());
    int status = program.wait();
    EXPECT_EQ(ExitCodeOf(status), EXIT_FAILED) << Describe(status) << "\n" << program.errors();
    EXPECT_NE(program.errors().find("tarn: settings not read from " + ini + ": " + row.problem +
                                    "; starting without them\n"),
              std::string::npos)
        << program.errors();

    struct stat after {};
    ASSERT_EQ(stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, row.kind);
    EXPECT_EQ(after.st_ino, before.st_ino);
    struct stat link {};
    ASSERT_EQ(lstat(ini.c_str(), &link), 0);
    EXPECT_EQ(S_ISLNK(link.st_mode), S_ISLNK(before.st_mode) || row.kind == S_IFCHR);
  }
}

// The remote's side of a fetch of f that stalls in the middle of its data,
// once the temporary file exists (our answer to the C record says so).
class StallingSource {
 public:
  void operator()(peers::Connection& c) {
    AcceptRcp(c);
    c.expect("\0"sv);
    c.send("C0644 1000 f\n"sv);
    c.expect("\0"sv);
    c.send(std::string(300, 'n'));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stalled_ = true;
    }
    changed_.notify_all();
    c.readUntilClose();
  }
  bool waitStalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return stalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// A termination signal in the middle of a file is the window's close: the
// copy is aborted, only the old file stays, and the program ends with the
// code of an aborted copy. A second signal ends it at once.
TEST_F(TheProgram, ASignalDuringACopyAbortsItAsTheWindowsCloseDoes) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  struct Case {
    std::vector<int> sent;  // signals sent together, while the program is stopped
    int exitCode;              // or, for -1, killed by the last signal it took
  } cases[] = {
      {{SIGTERM}, EXIT_ABORTED},
      {{SIGINT}, EXIT_ABORTED},
      {{SIGHUP}, EXIT_ABORTED},
      {{SIGTERM, SIGINT}, -1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(strsignal(row.sent.front()) + std::string(row.sent.size() > 1 ? " twice" : ""));
    testapp::WriteFile(ini, "[Tarn]\nluser=local\n");
    std::string target = uitest::MakeTempDir("signal-target");
    testapp::WriteFile(target + "/f", "the old file");
    StallingSource source;
    peers::ScriptedPeer peer("", std::ref(source));

    Program program(config, {peer.address() + ":f", target});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(source.waitStalled()) << peer.report();
    if (row.sent.size() > 1) program.signal(SIGSTOP);
    for (int number : row.sent) program.signal(number);
    if (row.sent.size() > 1) program.signal(SIGCONT);
    int status = program.wait();

    if (row.exitCode >= 0) {
      EXPECT_EQ(ExitCodeOf(status), row.exitCode) << Describe(status) << "\n" << program.errors();
      EXPECT_EQ(Names(target), std::vector<std::string>{"f"});
      EXPECT_TRUE(peer.waitDone()) << peer.report();
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << Describe(status);
      EXPECT_NE(std::find(row.sent.begin(), row.sent.end(), WTERMSIG(status)),
                row.sent.end());
    }
    EXPECT_EQ(testapp::ReadFile(target + "/f"), "the old file");
    fs::remove_all(target);
  }
}

}  // namespace
