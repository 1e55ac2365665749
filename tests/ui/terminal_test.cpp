// The program as a user starts it from a terminal: --help and --version,
// and copies without a display, with every display variable removed.
#include <gtest/gtest.h>
#include <pty.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/real_peer.h"
#include "support/app.h"
#include "support/linux_names.h"
#include "ui/ui.h"
#include "ui_support.h"

namespace {

namespace fs = std::filesystem;

struct Finished {
  int code = -1;
  std::string output, errors;
};

std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { work = uitest::MakeTempDir("terminal"); }
  void TearDown() override { fs::remove_all(work); }

  // Runs the binary from dir with no display named; environment holds what
  // is set on top (e.g. "QT_QPA_PLATFORM=xcb"). Standard input is not a
  // terminal.
  Finished Run(const std::vector<std::string>& words, const std::string& environment = "",
               const std::string& dir = "") {
    std::string command = "cd " + Quoted(dir.empty() ? work : dir) +
                          " && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME=" +
                          Quoted(Config()) + " " + environment + " " TARN_BINARY;
    for (const std::string& word : words) command += " " + Quoted(word);
    command += " </dev/null >" + Quoted(work + "/out") + " 2>" + Quoted(work + "/err");
    int status = std::system(command.c_str());
    Finished finished;
    finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    finished.output = uitest::ReadFile(work + "/out");
    finished.errors = uitest::ReadFile(work + "/err");
    return finished;
  }
  std::string Config() const { return work + "/config"; }

  std::string work;
};

TEST_F(Terminal, HelpAndVersionAnswerWithoutMakingAWindow) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"}, {"Usage: tarn [-S rsh|ssh|sftp] [-r] [-p] [-d] [-N] [-q] [-B] source... target", "tarn.ini", "XDG_CONFIG_HOME",
                    "  2  the words could not be run", "  3  the copy was aborted"}},
      {{"--version"}, {"tarn 0.91\n"}},
      {{"-r", "--help", "host:dir", "."}, {"Usage: tarn"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.words[0]);
    // Qt's X11 platform without a display ends the program at once: any
    // window, even the application object, would show here.
    Finished finished = Run(row.words, "QT_QPA_PLATFORM=xcb");
    EXPECT_EQ(finished.code, 0) << finished.errors;
    EXPECT_EQ(finished.errors, "");
    for (const std::string& text : row.shown)
      EXPECT_NE(finished.output.find(text), std::string::npos) << text << " in\n" << finished.output;
    EXPECT_FALSE(fs::exists(Config())) << "nothing was read or written";
  }
}

// An X display number nobody serves here: no socket of either kind, no
// lock file, nothing on its TCP port. Empty when none is found.
std::string UnservedDisplay() {
  for (int n = 71; n < 200; ++n) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(path) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path + 1, path.data(), path.size());  // the abstract name
    const bool abstractServed =
        ::connect(fd, reinterpret_cast<sockaddr*>(&local), offsetof(sockaddr_un, sun_path) + 1 + path.size()) == 0;
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool tcpServed = ::connect(fd, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp) == 0;
    ::close(fd);
    if (!abstractServed && !tcpServed) return ":" + std::to_string(n);
  }
  return "";
}

// A display named that does not answer (a closed ssh -X session, a stale
// DISPLAY): Qt's abort never comes. A copy runs as without a display, with
// the same output and exit code; without a copy the program says it cannot
// reach the display, in one line, and ends with 1.
TEST_F(Terminal, ADisplayThatDoesNotAnswerIsAsNone) {
  const std::string display = UnservedDisplay();
  ASSERT_FALSE(display.empty()) << "every display number from :71 to :199 is served";
  std::ofstream(work + "/a") << "a\n";
  const std::vector<std::vector<std::string>> copies = {
      {"only"},                               // too few words: usage, 2
      {"bad!user@host:f", work + "/x"},       // an invalid user: 1
      {work + "/a", work + "/b"},             // local to local: a box, on the terminal
      {"-S", "telnet", work + "/a", "h:d"},  // no such transport: 2
  };
  for (const std::vector<std::string>& words : copies) {
    SCOPED_TRACE(words[0]);
    Finished without = Run(words);
    Finished unanswered = Run(words, "DISPLAY=" + display);
    EXPECT_EQ(unanswered.code, without.code) << unanswered.errors;
    EXPECT_NE(unanswered.code, 128 + SIGABRT);
    EXPECT_EQ(unanswered.output, without.output);
    EXPECT_EQ(unanswered.errors, without.errors);
  }
  Finished bare = Run({}, "DISPLAY=" + display);
  EXPECT_EQ(bare.code, EXIT_FAILED) << bare.errors;
  EXPECT_EQ(bare.output, "");
  EXPECT_EQ(bare.errors, "tarn: cannot reach the display (DISPLAY=" + display +
                             ") for the window, and no copy given: see tarn --help\n");
}

TEST_F(Terminal, WithoutADisplayOrACopyItSaysSoInOneLine) {
  Finished finished = Run({});
  EXPECT_EQ(finished.code, EXIT_FAILED);
  EXPECT_EQ(finished.output, "");
  ASSERT_FALSE(finished.errors.empty());
  EXPECT_EQ(finished.errors.find('\n'), finished.errors.size() - 1) << finished.errors;
  EXPECT_NE(finished.errors.find("display"), std::string::npos) << finished.errors;
}

// The lock asks on the terminal without a display; with standard input no
// terminal there is nobody to ask, and nothing is copied.
TEST_F(Terminal, TheLockWithoutADisplayOrATerminalEndsTheProgram) {
  fs::create_directories(Config() + "/tarn");
  std::ofstream(Config() + "/tarn/tarn.ini") << "[Tarn]\noptions=16\npasswd=TnAbCdEfGhIjK\n";
  testapp::WriteFile(work + "/f", "1");
  Finished finished = Run({"f", "127.0.0.250:dir"});
  EXPECT_EQ(finished.code, EXIT_FAILED);
  EXPECT_NE(finished.errors.find("password lock"), std::string::npos) << finished.errors;
  EXPECT_EQ(finished.output.find("rcp "), std::string::npos) << "no copy ran:\n" << finished.output;
}

// The lock asks on a terminal: a termination signal ends the question at
// once, the terminal's echo back on, and no copy runs. (A read that missed
// the first signal let only a second one end the program, by that signal,
// with the echo left off.)
TEST_F(Terminal, ASignalAtThePasswordPromptEndsItWithTheEchoBack) {
  fs::create_directories(Config() + "/tarn");
  std::ofstream(Config() + "/tarn/tarn.ini") << "[Tarn]\noptions=16\npasswd=TnAbCdEfGhIjK\n";
  testapp::WriteFile(work + "/f", "1");
  std::string config = "XDG_CONFIG_HOME=" + Config();
  std::vector<std::string> argv = {TARN_BINARY, work + "/f", "127.0.0.250:dir"};
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    int terminal = -1;
    pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("QT_QPA_PLATFORM");
      ::putenv(config.data());
      ::execv(args[0], args.data());
      ::_exit(121);
    }
    // The prompt goes out once the echo is off.
    std::string shown;
    while (shown.find("password: ") == std::string::npos) {
      char bytes[256];
      ssize_t got = ::read(terminal, bytes, sizeof bytes);
      ASSERT_GT(got, 0) << shown;
      shown.append(bytes, static_cast<size_t>(got));
    }
    termios asking{};
    ASSERT_EQ(::tcgetattr(terminal, &asking), 0);
    EXPECT_FALSE(asking.c_lflag & ECHO);
    ASSERT_EQ(::kill(pid, number), 0);
    // A guard only: the signal ends the program.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ADD_FAILURE() << "the first signal did not end the program";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_FAILED) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "the terminal echoes again";
    ::close(terminal);
  }
}

// Other words keep their meaning: "--helpme" is the switch letters - h e...
// and an empty word is a word, so `tarn ""` is a copy with too few words.
TEST_F(Terminal, OtherWordsAreTheCopysWords) {
  struct Case {
    std::vector<std::string> words;
    int code;
    const char* error;
  } cases[] = {
      {{"--helpme", "a", "b"}, EXIT_USAGE, "Unknown command line option (-)\n"},
      {{""}, EXIT_USAGE, "usage: rcp"},
      {{"f"}, EXIT_USAGE, "usage: rcp"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.words[0]);
    Finished finished = Run(row.words);
    EXPECT_EQ(finished.code, row.code) << finished.errors;
    EXPECT_NE(finished.errors.find(row.error), std::string::npos) << finished.errors;
    EXPECT_EQ(finished.output.find(row.error), std::string::npos) << "an error line goes to one place";
  }
}

class TerminalCopy : public Terminal {
 protected:
  void SetUp() override {
    PEERS_SKIP_UNLESS_REAL_PEER();
    Terminal::SetUp();
    remote = std::make_unique<peers::RealPeer>();
    fs::create_directories(Config() + "/tarn");
    std::ofstream(Config() + "/tarn/tarn.ini") << "[Tarn]\nluser=" << remote->clientUser() << "\n";
  }
  std::string Remote(const std::string& path) const {
    return remote->user() + "@" + remote->address() + ":" + path;
  }
  static std::string Content(std::size_t size, int seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 37 + seed) % 253);
    return content;
  }
  std::unique_ptr<peers::RealPeer> remote;
};

TEST_F(TerminalCopy, ACopyWithoutADisplayRunsOnTheTerminal) {
  std::string remoteDir = remote->freshDir("terminal");
  fs::create_directories(remoteDir + "/tree/sub");
  testapp::WriteFile(remoteDir + "/tree/a.txt", Content(3000, 1));
  testapp::WriteFile(remoteDir + "/tree/sub/big.bin", Content(300000, 2));
  fs::create_directories(work + "/in");

  Finished fetch = Run({"-r", Remote(remoteDir + "/tree"), work + "/in"});
  EXPECT_EQ(fetch.code, EXIT_COPIED) << fetch.output << fetch.errors << remote->log();
  EXPECT_EQ(fetch.errors, "");
  EXPECT_EQ(testapp::ReadFile(work + "/in/tree/a.txt"), Content(3000, 1));
  EXPECT_EQ(testapp::ReadFile(work + "/in/tree/sub/big.bin"), Content(300000, 2));
  for (const char* line : {"rcp -r -f ", "\\in\\tree\\sub\\big.bin (300000 bytes) \n"})
    EXPECT_NE(fetch.output.find(line), std::string::npos) << line << " in\n" << fetch.output;

  testapp::WriteFile(work + "/report.txt", Content(5000, 3));
  Finished send = Run({"report.txt", Remote(remoteDir)});
  EXPECT_EQ(send.code, EXIT_COPIED) << send.output << send.errors;
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/report.txt"), Content(5000, 3));
  EXPECT_NE(send.output.find("report.txt (5000 bytes) \n"), std::string::npos) << send.output;
}

// Without anyone to ask, the prompt takes what it would propose: the 8.3
// form of the name, one this copy has not received yet.
TEST_F(TerminalCopy, TheNamePromptAnswersForItselfWithoutADisplay) {
  std::string remoteDir = remote->freshDir("names");
  testapp::WriteFile(remoteDir + "/verylongname.text", "long");
  testapp::WriteFile(remoteDir + "/archive.tar.gz", "archive");
  testapp::WriteFile(remoteDir + "/README.TXT", "upper");
  testapp::WriteFile(remoteDir + "/readme.txt", "lower");
  struct Case {
    const char* remote;
    int code;
    const char* localName;  // null: nothing arrives
    const char* told;       // on standard output, or on standard error with a failure
  } cases[] = {
      {"verylongname.text", EXIT_COPIED, "verylong.tex", "received as "},
      {"archive.tar.gz", EXIT_COPIED, "archivet.gz", "received as "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.remote);
    std::string into = uitest::MakeTempDir("names-in");
    Finished finished = Run({Remote(remoteDir + "/" + row.remote), into});
    EXPECT_EQ(finished.code, row.code) << finished.output << finished.errors;
    const std::string& told = row.code == EXIT_COPIED ? finished.output : finished.errors;
    EXPECT_NE(told.find(row.told), std::string::npos) << finished.output << finished.errors;
    std::vector<std::string> arrived;
    for (const auto& entry : fs::directory_iterator(into)) arrived.push_back(entry.path().filename());
    EXPECT_EQ(arrived, row.localName ? std::vector<std::string>{row.localName} : std::vector<std::string>{});
    fs::remove_all(into);
  }

  // The remote's glob gives README.TXT first: readme.txt must not replace it.
  std::string into = uitest::MakeTempDir("names-in");
  Finished both = Run({Remote(remoteDir + "/[Rr][Ee]*"), into});
  EXPECT_EQ(both.code, EXIT_COPIED) << both.output << both.errors;
  EXPECT_EQ(testapp::ReadFile(into + "/readme.txt"), "upper");
  EXPECT_EQ(testapp::ReadFile(into + "/readme~1.txt"), "lower");
  EXPECT_NE(both.output.find("\\readme~1.txt (no display to ask)"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("\\readme~1.txt (5 bytes)"), std::string::npos) << both.output;
  fs::remove_all(into);
}

// The names a Linux user has, fetched and sent as a tree in both modes: -N
// keeps every one byte for byte; the DOS names lose none of them either.
TEST_F(TerminalCopy, NamesAsLinuxHasThemGoAndArriveExactlyWithN) {
  using namespace testnames;
  const std::map<std::string, std::string> expected = ExpectedTree();
  struct Case {
    const char* switches;
    bool exact;  // names byte for byte; else as many files, each content once
  } cases[] = {{"-rN", true}, {"-rpN", true}, {"-r", false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.switches);
    std::string remoteDir = remote->freshDir("native");
    WriteTree(remoteDir + "/tree");
    std::string into = uitest::MakeTempDir("native-in");
    Finished fetch = Run({row.switches, Remote(remoteDir + "/tree"), into});
    EXPECT_EQ(fetch.code, EXIT_COPIED) << fetch.output << fetch.errors;
    std::map<std::string, std::string> fetched = TreeFiles(into + "/tree");
    if (row.exact) {
      EXPECT_EQ(fetched, expected) << fetch.output;
      EXPECT_EQ(fetch.output.find("received as"), std::string::npos) << fetch.output;
    } else {
      EXPECT_EQ(Contents(fetched), Contents(expected)) << fetch.output;
    }

    std::string local = uitest::MakeTempDir("native-out");
    WriteTree(local + "/Sent");
    fs::create_directories(remoteDir + "/back");
    fs::permissions(remoteDir + "/back", fs::perms::all);
    Finished send = Run({row.switches, local + "/Sent", Remote(remoteDir + "/back")});
    EXPECT_EQ(send.code, EXIT_COPIED) << send.output << send.errors;
    if (row.exact) {
      EXPECT_EQ(TreeFiles(remoteDir + "/back/Sent"), expected);
      EXPECT_NE(send.output.find(local + "/Sent/SubDir/MidFile.Txt ("), std::string::npos) << send.output;
    } else {
      EXPECT_EQ(TreeFiles(remoteDir + "/back/Sent").size(), expected.size());
    }
    fs::remove_all(into);
    fs::remove_all(local);
  }
}

// A name with a line end: the same answer in both modes, and nothing of
// that name arrives or goes out.
TEST_F(TerminalCopy, ANameWithALineEndFaresAlikeInBothModes) {
  std::string remoteDir = remote->freshDir("newline");
  testapp::WriteFile(remoteDir + "/line\nbreak", "x");
  std::string local = uitest::MakeTempDir("newline-out");
  testapp::WriteFile(local + "/line\nbreak", "x");
  std::vector<int> fetchCodes, sendCodes;
  for (const char* switches : {"-N", "-p"}) {
    SCOPED_TRACE(switches);
    std::string into = uitest::MakeTempDir("newline-in");
    Finished fetch = Run({switches, Remote(remoteDir + "/line*"), into});
    fetchCodes.push_back(fetch.code);
    EXPECT_TRUE(fs::is_empty(into)) << fetch.output << fetch.errors;
    Finished send = Run({switches, local + "/line\nbreak", Remote(remoteDir + "/sent")});
    sendCodes.push_back(send.code);
    EXPECT_NE(send.errors.find("name holds a line end, not sent"), std::string::npos) << send.errors;
    EXPECT_FALSE(fs::exists(remoteDir + "/sent"));
    fs::remove_all(into);
  }
  EXPECT_EQ(fetchCodes[0], fetchCodes[1]);
  EXPECT_NE(fetchCodes[0], EXIT_COPIED);
  EXPECT_EQ(sendCodes, (std::vector<int>{EXIT_FAILED, EXIT_FAILED}));
  fs::remove_all(local);
}

}  // namespace
