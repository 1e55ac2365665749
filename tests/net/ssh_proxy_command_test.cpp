// A ProxyCommand as a real process: its standard input and output are the
// socket, its stderr reaches the log line by line within its caps, and its
// end takes its whole process group, however it treats a hang-up.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "net/ssh_proxy_command.h"
#include "support/app.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// Logs what the command said until the log holds text (or patience runs out).
bool LogComes(ProxyCommand& proxy, const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    proxy.LogStderr();
    if (testapp::LogText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Our end of the pair, closed with the test.
struct End {
  int fd;
  explicit End(ProxyCommand& proxy) : fd(proxy.TakeSocket()) {}
  ~End() { ::close(fd); }
};

std::string ReadSome(int fd, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10000) <= 0) break;
    char chunk[256];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Gone, or a zombie no one has reaped yet: in neither case running.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProxyCommandTest, ItsInputAndOutputAreTheSocketAndItsStderrIsLogged) {
  testapp::EnsureMainWindow();
  testapp::ClearLog();
  auto proxy = ProxyCommand::Start("sh -c 'echo one >&2; printf \"two\\r\\n\" >&2; exec cat'");
  ASSERT_TRUE(proxy);
  End end(*proxy);
  ASSERT_EQ(::write(end.fd, "hello", 5), 5);
  EXPECT_EQ(ReadSome(end.fd, 5), "hello");
  EXPECT_TRUE(LogComes(*proxy, "ssh: ProxyCommand: two\n")) << testapp::LogText();
  EXPECT_NE(testapp::LogText().find("ssh: ProxyCommand: one\n"), std::string::npos);
}

TEST(ProxyCommandTest, ItsStderrIsCutToItsCaps) {
  testapp::EnsureMainWindow();
  testapp::ClearLog();
  const std::string lines = std::to_string(kProxyPendingLines + 50);
  auto proxy = ProxyCommand::Start("sh -c 'head -c 5000 /dev/zero | tr \"\\0\" x >&2; echo >&2; i=1; while [ $i -lt " +
                                   lines + " ]; do echo line$i >&2; i=$((i+1)); done; echo done'");
  ASSERT_TRUE(proxy);
  End end(*proxy);
  EXPECT_EQ(ReadSome(end.fd, 5), "done\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader takes what the pipe still holds
  ASSERT_TRUE(LogComes(*proxy, "exited with status 0")) << testapp::LogText();
  std::string log = testapp::LogText();
  EXPECT_NE(log.find("ProxyCommand: " + std::string(kProxyLineBytes, 'x') + " (cut)\n"), std::string::npos);
  EXPECT_NE(log.find("line199\n"), std::string::npos);
  EXPECT_EQ(log.find("line200\n"), std::string::npos);
  EXPECT_NE(log.find("50 more lines of its stderr cut"), std::string::npos) << log;
}

TEST(ProxyCommandTest, HowItEndedIsLogged) {
  testapp::EnsureMainWindow();
  struct Row {
    const char* command;
    const char* said;
  } rows[] = {
      {"sh -c 'exit 3'", "ProxyCommand exited with status 3"},
      {"sh -c 'kill -TERM $$'", "ProxyCommand ended by signal 15"},
      {"/nonexistent/proxy", "ProxyCommand exited with status 127"},
  };
  for (const Row& row : rows) {
    testapp::ClearLog();
    auto proxy = ProxyCommand::Start(row.command);
    ASSERT_TRUE(proxy) << row.command;
    EXPECT_TRUE(LogComes(*proxy, row.said)) << testapp::LogText();
  }
}

TEST(ProxyCommandTest, AShellThatCannotBeRunIsSaid) {
  testapp::EnsureMainWindow();
  testapp::ClearLog();
  const char* shell = std::getenv("SHELL");
  const std::string saved = shell ? shell : "";
  ::setenv("SHELL", "/nonexistent/shell", 1);
  auto proxy = ProxyCommand::Start("cat");
  if (shell) ::setenv("SHELL", saved.c_str(), 1); else ::unsetenv("SHELL");
  EXPECT_FALSE(proxy);
  EXPECT_NE(testapp::LogText().find("/nonexistent/shell cannot be run"), std::string::npos) << testapp::LogText();
}

// A command that ignores the hang-up, and a child it started, both end
// with it, in bounded time.
TEST(ProxyCommandTest, ItsEndTakesItsWholeGroup) {
  testapp::EnsureMainWindow();
  const std::string dir = testapp::TempDir();
  auto proxy = ProxyCommand::Start("sh -c 'trap \"\" HUP; sleep 300 & echo $! > " + dir +
                                   "/child; echo ready; while :; do sleep 1; done'");
  ASSERT_TRUE(proxy);
  End end(*proxy);
  ASSERT_EQ(ReadSome(end.fd, 6), "ready\n");
  pid_t leader = proxy->pid();
  pid_t child = std::stoi(testapp::ReadFile(dir + "/child"));
  ASSERT_TRUE(Running(leader));
  ASSERT_TRUE(Running(child));
  const auto start = std::chrono::steady_clock::now();
  proxy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  EXPECT_FALSE(Running(leader));
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (Running(child) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Running(child));
}

}  // namespace
