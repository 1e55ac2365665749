// The exit code of a copy given on the command line: 0 only when every file
// went through. Where the window stays open with the log, closing it later
// ends the program with the copy's code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "peers/real_peer.h"
#include "peers/scripted_peer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"
#include "ui_support.h"
#include "winmain_support.h"

namespace {

constexpr char REFUSING[] = "127.0.0.250";  // kept closed for refusals

void TakesTheFile(peers::Connection& c) {
  AcceptRcp(c);
  c.send("\0"sv);
  AcceptFile(c, "C0600 1 f\n", "1");
  c.readUntilClose();
}

void WarnsOfTheFile(peers::Connection& c) {
  AcceptRcp(c);
  c.send("\0"sv);
  c.expect("C0600 1 f\n");
  c.send("\x01no room\n"sv);
  c.readUntilClose();
}

// Escape sequences that would retitle and clear the terminal, a bare CR that
// would write over the line, C1 controls raw and in UTF-8, and a letter.
void WarnsInTerminalControls(peers::Connection& c) {
  AcceptRcp(c);
  c.send("\0"sv);
  c.expect("C0600 1 f\n");
  c.send("\x01\x1b]0;owned\x07\x1b[2Jno \x9b" "1Aroom\rfine\xc2\x9b" "2J \xc3\xa9\tok\n"sv);
  c.readUntilClose();
}

void GoesAwayAfterTheFileRecord(peers::Connection& c) {
  AcceptRcp(c);
  c.send("\0"sv);
  c.expect("C0600 1 f\n");
  c.close();
  c.readUntilClose();
}

std::atomic<bool> remoteStopped{false};

void StopsAnsweringAfterTheFileRecord(peers::Connection& c) {
  AcceptRcp(c);
  c.send("\0"sv);
  c.expect("C0600 1 f\n");
  remoteStopped = true;
  c.readUntilClose();  // until the user's close ends the run
}

class ExitCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCount = win::ArgCount();
    savedWords = win::ArgWords();
    dir = uitest::MakeTempDir("exit");
    testapp::WriteFile(dir + "/f", "1");
  }
  void TearDown() override {
    win::StartPlatform(savedCount, savedWords);
    winsock::ClearHostOverrides();
    win::testing::Reset();
    std::filesystem::remove_all(dir);
  }

  // Runs the program with these words; a window left open with the log is
  // closed as a user would, once the program waits for commands. closeWhen,
  // if given, closes it as soon as it holds instead.
  int RunProgram(std::vector<std::string> words, std::function<bool()> closeWhen = nullptr) {
    win::testing::Reset();
    ui = UiState{};
    settings = Settings{};
    transfer = TransferState{};
    uitest::WriteIni("[Tarn]\nluser=local\n");
    programWords.Give(std::move(words));

    windowStayed = false;
    QTimer user;
    user.setInterval(5);
    QObject::connect(&user, &QTimer::timeout, [&] {
      if (!win::IsWindow(app.mainWindow)) return;
      bool idle = uitest::StartUpDone();
      if (idle) windowStayed = true;
      if (idle || (closeWhen && closeWhen())) {
        user.stop();
        win::testing::WidgetOf(app.mainWindow)->close();
      }
    });
    user.start();
    return uitest::RunWinMain("words");
  }

  std::string dir;
  bool windowStayed = false;
  uitest::ProgramWords programWords;
  int savedCount = 0;
  char** savedWords = nullptr;
};

TEST_F(ExitCodes, EachCommandLineEndsWithTheCodeOfItsCopy) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  struct Case {
    const char* what;
    std::vector<std::string> words;  // "F" stands for the local file, "DIR" for its directory
    void (*remote)(peers::Connection&);
    int code;
    bool windowStays;
  } cases[] = {
      {"every file copied", {"F", "peer:dir"}, TakesTheFile, EXIT_COPIED, false},
      {"a local file that cannot be read", {"DIR/missing", "F", "peer:dir"}, TakesTheFile, EXIT_FAILED, false},
      {"an invalid user of a fetch", {"bad!user@peer:f", "DIR"}, nullptr, EXIT_FAILED, false},
      {"a local to local copy", {"F", "DIR"}, nullptr, EXIT_FAILED, false},
      {"an invalid user of a send", {"F", "bad.user@peer:dir"}, nullptr, EXIT_FAILED, true},
      {"a refused connection", {"F", "refused:dir"}, nullptr, EXIT_FAILED, true},
      {"the remote's warning", {"F", "peer:dir"}, WarnsOfTheFile, EXIT_FAILED, true},
      {"a lost connection", {"F", "peer:dir"}, GoesAwayAfterTheFileRecord, EXIT_FAILED, true},
      {"an unknown switch", {"-x", "F", "peer:dir"}, nullptr, EXIT_USAGE, true},
      {"too few words", {"F"}, nullptr, EXIT_USAGE, true},
  };
  winsock::SetHostOverride("refused", "refused.test", {REFUSING});
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> words;
    for (std::string word : row.words) {
      if (word == "F") word = dir + "/f";
      if (word.rfind("DIR", 0) == 0) word = dir + word.substr(3);
      words.push_back(word);
    }
    std::unique_ptr<peers::ScriptedPeer> peer;
    if (row.remote) {
      peer = std::make_unique<peers::ScriptedPeer>("", row.remote);
      winsock::SetHostOverride("peer", "peer.test", {peer->address()});
    }
    EXPECT_EQ(RunProgram(words), row.code);
    EXPECT_EQ(windowStayed, row.windowStays);
    if (peer) {
      EXPECT_TRUE(peer->waitDone()) << peer->report();
    }
  }
}

// What a file descriptor receives while the object lives (stdout, stderr).
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~CapturedOutput() {
    Restore();
    std::fclose(file_);
  }
  std::string Text() {
    Restore();
    std::rewind(file_);
    std::string text;
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

// With a display as well, the terminal that started a copy hears of its
// failures: the error lines of the log, each once, and nothing else.
TEST_F(ExitCodes, ACommandLineCopyWritesItsErrorLinesToStandardError) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  struct Case {
    const char* what;
    std::vector<std::string> words;
    void (*remote)(peers::Connection&);
    std::vector<std::string> errorLines;  // "DIR" stands for the files' directory
  } cases[] = {
      {"a local file that cannot be read", {"DIR/missing", "DIR/f", "peer:dir"}, TakesTheFile,
       {"rcp: DIR/missing: not a directory!.", "rcp: DIR/missing: No such file or directory"}},
      {"the remote's warning", {"DIR/f", "peer:dir"}, WarnsOfTheFile, {"no room"}},
      {"the remote's warning in terminal controls", {"DIR/f", "peer:dir"}, WarnsInTerminalControls,
       {"?]0;owned??[2Jno ?1Aroom?fine?2J \xc3\xa9\tok"}},
      {"a lost connection", {"DIR/f", "peer:dir"}, GoesAwayAfterTheFileRecord, {"rcp: lost connection"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> words;
    for (std::string word : row.words) {
      if (word.rfind("DIR", 0) == 0) word = dir + word.substr(3);
      words.push_back(word);
    }
    peers::ScriptedPeer peer("", row.remote);
    winsock::SetHostOverride("peer", "peer.test", {peer.address()});
    CapturedOutput errors(STDERR_FILENO);
    CapturedOutput output(STDOUT_FILENO);
    RunProgram(words);
    std::string expected;
    for (std::string line : row.errorLines) {
      if (line.find("DIR") != std::string::npos) line.replace(line.find("DIR"), 3, dir);
      expected += line + "\n";
    }
    std::string written = output.Text();
    EXPECT_EQ(errors.Text(), expected);
    EXPECT_EQ(written, "") << "with a display the log stays in the window";
    EXPECT_TRUE(peer.waitDone()) << peer.report();
  }
}

TEST_F(ExitCodes, ClosingTheWindowDuringTheCopyAbortsItWithItsOwnCode) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  remoteStopped = false;
  peers::ScriptedPeer peer("", StopsAnsweringAfterTheFileRecord);
  winsock::SetHostOverride("peer", "peer.test", {peer.address()});
  int code = RunProgram({dir + "/f", "peer:dir"},
                        [] { return remoteStopped && winsock::WSAIsBlocking(); });
  EXPECT_EQ(code, EXIT_ABORTED);
  EXPECT_FALSE(windowStayed) << "the close closed the window after the abort";
  EXPECT_FALSE(win::IsWindow(app.mainWindow));
  EXPECT_TRUE(peer.waitDone()) << peer.report();
}

// The program itself, as a user starts it: nothing copied is no success.
TEST(ExitCodesOfTheProgram, AFetchWithAnInvalidUserEndsWithAFailure) {
  std::string config = uitest::MakeTempDir("exit-config");
  std::string command = "QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=" + config + " " TARN_BINARY +
                        " 'bad!user@host:f' " + config + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  std::filesystem::remove_all(config);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EXIT_FAILED);
}

// The program against the real peer on [::1] (these tests hold the ctest lock
// "network"): both directions, with a user and without one, whose remote
// user is then the local one of tarn.ini.
TEST(ExitCodesOfTheProgram, CopiesByAnIpv6AddressInBrackets) {
  PEERS_SKIP_UNLESS_REAL_PEER();
  peers::RealPeer remote("::1");
  std::string remoteDir = remote.freshDir("program");
  std::string config = uitest::MakeTempDir("exit-config");
  std::string local = uitest::MakeTempDir("exit-local");
  std::filesystem::create_directories(config + "/tarn");
  std::ofstream(config + "/tarn/tarn.ini") << "[Tarn]\nluser=" << remote.user() << "\n";
  testapp::WriteFile(local + "/f", "over six");
  auto run = [&](const std::string& from, const std::string& to) {
    std::string command = "QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=" + config + " " TARN_BINARY " '" + from +
                          "' '" + to + "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(local + "/f", remote.user() + "@[::1]:" + remoteDir), EXIT_COPIED) << remote.log();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/f"), "over six");
  std::filesystem::create_directories(local + "/x");
  EXPECT_EQ(run("[::1]:" + remoteDir + "/f", local + "/x"), EXIT_COPIED) << remote.log();
  EXPECT_EQ(testapp::ReadFile(local + "/x/f"), "over six");
  std::filesystem::remove_all(config);
  std::filesystem::remove_all(local);
}

}  // namespace
