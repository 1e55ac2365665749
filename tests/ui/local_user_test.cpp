// Who Tarn says it is: anyone but root sends their login name as the local
// user of the handshake, whatever the field, tarn.ini or the command line
// hold; root names whom it likes. Run by the test's own thread as an
// ordinary user (real and effective ids), against the scripted peer, and by
// the real binary with the capability against the real peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPalette>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/ordinary_user.h"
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

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kNoPasswdEntry = 54321;
constexpr char REFUSAL[] = "\x01not trusted here\n";

void Own(const fs::path& top, uid_t user) {
  EXPECT_EQ(::chown(top.c_str(), user, user), 0) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    EXPECT_EQ(::chown(entry.path().c_str(), user, user), 0) << entry.path();
}

// The remote reads the handshake and refuses it: what was sent is recorded.
void Refuses(peers::Connection& c) {
  c.readHandshake();
  c.send(REFUSAL);
}

// A program run with a tarn.ini and a working directory of its own, both
// the user's, who runs it from the test's thread.
class LocalUser : public ::testing::Test {
 protected:
  void SetUp() override {
    PEERS_SKIP_UNLESS_PRIVILEGED();
    savedCount = win::ArgCount();
    savedWords = win::ArgWords();
    savedDir = fs::current_path();
    dir = uitest::MakeTempDir("luser");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    if (dir.empty()) return;
    win::StartPlatform(savedCount, savedWords);
    winsock::ClearHostOverrides();
    win::testing::Reset();
    win::testing::ForgetProfiles();
    setenv("XDG_CONFIG_HOME", uitest::ConfigHome().c_str(), 1);
    fs::current_path(savedDir);
    fs::remove_all(dir);
  }

  std::string Ini() const { return uitest::ReadFile(fs::path(dir) / "tarn" / "tarn.ini"); }

  // Runs the program as user with this tarn.ini and these words (none: the
  // window, where act plays the user once start-up is done, then presses
  // Receive). Once the log holds closeWhen and no copy runs, the log is kept
  // in finalLog and the window closed. WINMAIN's result.
  int RunAs(uid_t user, const std::string& ini, std::vector<std::string> words,
            std::function<void(win::HWND)> act = nullptr,
            std::string closeWhen = "not trusted here") {
    win::testing::Reset();
    win::testing::ForgetProfiles();
    ui = UiState{};
    settings = Settings{};
    transfer = TransferState{};
    fs::create_directories(fs::path(dir) / "tarn");
    std::ofstream(fs::path(dir) / "tarn" / "tarn.ini") << ini;
    Own(dir, user);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    fs::current_path(dir);
    const bool fromWindow = words.empty();
    programWords.Give(std::move(words));
    finalLog.clear();
    uitest::When(uitest::StartUpDone, [this, act, closeWhen, fromWindow] {
      win::HWND window = app.mainWindow;
      if (fromWindow) {
        if (act) act(window);
        win::SetDlgItemText(window, IDC_RHOST, "peer");
        win::SetDlgItemText(window, IDC_RDIR, "f");
        win::testing::Click(win::GetDlgItem(window, IDC_RECEIVE));
      }
      uitest::When(
          [closeWhen] {
            return ui.runningArgs.count == 0 &&
                   uitest::WindowText(app.logControl).find(closeWhen) != std::string::npos;
          },
          [this] {
            finalLog = uitest::WindowText(app.logControl);
            win::testing::WidgetOf(app.mainWindow)->close();
          });
    });
    const std::string commandLine = fromWindow ? "" : "words";
    if (user == 0) return uitest::RunWinMain(commandLine);
    OrdinaryUserThread thread(user, OrdinaryUserThread::Ids::RealToo, user);
    EXPECT_TRUE(thread.ok());
    return uitest::RunWinMain(commandLine);
  }

  std::string finalLog;
  std::string dir;
  fs::path savedDir;
  uitest::ProgramWords programWords;
  int savedCount = 0;
  char** savedWords = nullptr;
};

std::string LuserLine(const std::string& ini) {
  std::smatch match;
  return std::regex_search(ini, match, std::regex("luser=[^\n]*")) ? match.str() : "";
}

TEST_F(LocalUser, AnOrdinaryUserSendsTheLoginNameRootTheNameItGives) {
  struct Case {
    const char* what;
    uid_t user;
    std::string luser;               // in tarn.ini
    std::string field;               // typed, then put into the Local user field; "" leaves it
    std::vector<std::string> words;  // a command line; none: Receive in the window
    std::string sent;                // the handshake's local (and remote) user
    std::string luserAfter;          // tarn.ini's luser line at the end
  } cases[] = {
      {"an ordinary user, luser=root in tarn.ini", kNobody, "root", "", {}, "nobody", "luser=root"},
      {"an ordinary user, a name for the field", kNobody, "local", "root", {}, "nobody",
       "luser=local"},
      {"an ordinary user, the command line", kNobody, "root", "", {"peer:f", "."}, "nobody",
       "luser=root"},
      {"root, a name typed into the field", 0, "local", "ann", {}, "ann", "luser=ann"},
      {"root, the command line", 0, "root", "", {"peer:f", "."}, "root", "luser=root"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const bool ordinary = row.user != 0;
    peers::ScriptedPeer peer("", Refuses);
    winsock::SetHostOverride("peer", "peer.test", {peer.address()});
    std::string shown, typed;
    bool readOnly = false, looksReadOnly = false;
    auto act = [&](win::HWND window) {
      shown = uitest::ItemText(window, IDC_LUSER);
      if (row.field.empty()) return;
      win::HWND field = win::GetDlgItem(window, IDC_LUSER);
      uitest::Fill(window, IDC_LUSER, row.field);
      typed = uitest::ItemText(window, IDC_LUSER);
      win::SetDlgItemText(window, IDC_LUSER, row.field.c_str());  // what no user could type
      auto* edit = static_cast<QLineEdit*>(win::testing::WidgetOf(field));
      QWidget* host = win::testing::WidgetOf(win::GetDlgItem(window, IDC_RHOST));
      readOnly = edit->isReadOnly();
      looksReadOnly = edit->palette().color(QPalette::Base) != host->palette().color(QPalette::Base);
    };
    int code = RunAs(row.user, "[Tarn]\nluser=" + row.luser + "\noptions=12\n", row.words, act);
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_EQ(peer.handshake(0).localUser, row.sent);
    EXPECT_EQ(peer.handshake(0).remoteUser, row.sent);
    EXPECT_EQ(code, row.words.empty() ? EXIT_COPIED : EXIT_FAILED);
    EXPECT_EQ(LuserLine(Ini()), row.luserAfter) << Ini();
    if (row.words.empty()) {
      EXPECT_EQ(shown, ordinary ? "nobody" : row.luser);
    }
    if (!row.field.empty()) {
      EXPECT_EQ(typed, ordinary ? "" : row.field) << "only root can type into the field";
      EXPECT_EQ(readOnly, ordinary);
      EXPECT_EQ(looksReadOnly, ordinary) << "a field that takes no typing looks it";
    }
  }
}

// A user id that the passwd file does not know has no name to send.
TEST_F(LocalUser, WithoutAPasswdEntryNothingConnects) {
  if (::getpwuid(kNoPasswdEntry)) GTEST_SKIP() << "user id " << kNoPasswdEntry << " has an entry here";
  peers::ScriptedPeer peer("", Refuses);
  winsock::SetHostOverride("peer", "peer.test", {peer.address()});
  EXPECT_EQ(RunAs(kNoPasswdEntry, "[Tarn]\nluser=root\n", {"peer:f", "."}, nullptr, "passwd entry"),
            EXIT_FAILED);
  EXPECT_EQ(peer.accepted(), 0u);
  size_t first = finalLog.find("passwd entry");
  EXPECT_NE(first, std::string::npos) << finalLog;
  EXPECT_EQ(finalLog.find("passwd entry", first + 1), std::string::npos) << finalLog;
}

// The real binary, given the capability, run by a user that the real peer
// does not trust: luser=root in its tarn.ini gets it nothing. Root's run of
// the same binary and file fetches it.
TEST(LocalUserOfTheProgram, WithTheCapabilityAnOrdinaryUserCannotSpeakAsRoot) {
  PEERS_SKIP_UNLESS_REAL_PEER();
  if (std::system("command -v setcap >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "setcap (package libcap2-bin) is missing";
  peers::RealPeer remote;
  std::string remoteDir = remote.freshDir("private");
  std::string secret = remoteDir + "/secret";
  testapp::WriteFile(secret, "the peer user's own\n");
  passwd* owner = ::getpwnam(remote.user().c_str());
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(::chown(secret.c_str(), owner->pw_uid, owner->pw_gid), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

  // A copy of the binary that every user can run, with the capability.
  fs::path top = uitest::MakeTempDir("capability");
  fs::permissions(top, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                           fs::perms::group_read | fs::perms::others_read);
  fs::path binary = top / "tarn";
  fs::copy_file(TARN_BINARY, binary);
  ASSERT_EQ(std::system(("setcap cap_net_bind_service=+ep " + binary.string()).c_str()), 0);

  struct Case {
    const char* what;
    uid_t user;
    bool fetched;
  } cases[] = {
      {"an ordinary user", kNobody, false},
      {"root", 0, true},
  };
  int connections = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    fs::path home = top / ("user-" + std::to_string(row.user));
    fs::create_directories(home / "config" / "tarn");
    fs::create_directories(home / "runtime");
    fs::create_directories(home / "into");
    std::ofstream(home / "config" / "tarn" / "tarn.ini") << "[Tarn]\nluser=root\noptions=12\n";
    fs::permissions(home / "runtime", fs::perms::owner_all);
    Own(home, row.user);
    std::string source = remote.user() + "@" + remote.address() + ":" + secret;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                    "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> argv = {binary.string(), source, (home / "into").string()};
    std::vector<char*> envp, args;
    for (auto& word : env) envp.push_back(word.data());
    for (auto& word : argv) args.push_back(word.data());
    envp.push_back(nullptr);
    args.push_back(nullptr);
    std::string output = (home / "output").string();

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(home.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(row.user) != 0 || ::setuid(row.user) != 0)
        ::_exit(120);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(121);
    }
    // The peer says when its in.rshd is done with the connection; what it
    // sent of a file has reached the directory by then.
    ++connections;
    EXPECT_TRUE(remote.waitForLog("childdied", connections)) << remote.log();
    int status = 0;
    if (row.fetched) {
      // A guard only: the copy's end ends the program.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGTERM);  // a refused copy leaves the window open
      ::waitpid(pid, &status, 0);
    }
    if (row.fetched) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_COPIED)
          << status << uitest::ReadFile(output);
      EXPECT_EQ(uitest::ReadFile(home / "into" / "secret"), "the peer user's own\n");
    } else {
      EXPECT_TRUE(fs::is_empty(home / "into")) << "nothing of the file arrived";
    }
  }
  // Each connection came from a reserved port: the capability did its part
  // and the remote turned the name down.
  std::regex accepted("accepting connection from AF=2 [0-9.]+:([0-9]+)");
  std::string log = remote.log();
  int seen = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), accepted), end; it != end; ++it, ++seen)
    EXPECT_LT(std::stoi((*it)[1]), 1024) << log;
  EXPECT_EQ(seen, connections) << log;
  fs::remove_all(top);
}

}  // namespace

namespace {

// The environment an ordinary user may give the binary with the capability:
// a plugin path of their own and a theme of that name. Without a display
// the program only says that the words are too few, and ends; it never loads
// the user's code, which would hold the right to reserved ports.
TEST(LocalUserOfTheProgram, WithTheCapabilityAUsersPluginsAreNotLoaded) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  if (std::system("command -v setcap >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "setcap (package libcap2-bin) is missing";
  fs::path top = uitest::MakeTempDir("plugins");
  fs::permissions(top, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                           fs::perms::group_read | fs::perms::others_read);
  fs::path binary = top / "tarn";
  fs::copy_file(TARN_BINARY, binary);
  fs::path home = top / "home";
  fs::create_directories(home / "config");
  fs::copy(TARN_UNTRUSTED_PLUGINS, home / "plugins", fs::copy_options::recursive);
  Own(home, kNobody);
  fs::path mark = home / "loaded";

  struct Case {
    const char* what;
    const char* capability;  // setcap's word, or none
    bool loaded;
  } cases[] = {
      {"without the capability, the user's own environment", nullptr, true},
      {"with the capability", "cap_net_bind_service=+ep", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    fs::remove(mark);
    if (row.capability) {
      ASSERT_EQ(std::system(("setcap " + std::string(row.capability) + " " + binary.string()).c_str()), 0);
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_RUNTIME_DIR=" + home.string(),
                                    "QT_PLUGIN_PATH=" + (home / "plugins").string(),
                                    "QT_QPA_PLATFORMTHEME=untrusted",
                                    "TARN_PLUGIN_MARK=" + mark.string(),
                                    "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> argv = {binary.string(), "only-one-word"};
    std::vector<char*> envp, args;
    for (auto& word : env) envp.push_back(word.data());
    for (auto& word : argv) args.push_back(word.data());
    envp.push_back(nullptr);
    args.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(home.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0)
        ::_exit(120);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // With the capability the process cannot read its own /proc environ,
    // where a sanitizer build looks for its options: its leak check may end
    // it with 1 instead.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    if (!row.capability) {
      EXPECT_EQ(WEXITSTATUS(status), EXIT_USAGE) << status;
    }
    EXPECT_EQ(fs::exists(mark), row.loaded) << (fs::exists(mark) ? uitest::ReadFile(mark) : "");
  }
  fs::remove_all(top);
}

}  // namespace
