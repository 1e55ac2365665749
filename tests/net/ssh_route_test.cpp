// How a host is reached, as ssh_config says, against two real sshd: "inner"
// answers only inside a network of its own, which the outer server's
// forwarding (ProxyJump) and a command run there (ProxyCommand) reach and a
// direct connection does not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/ssh_fixture.h"

namespace {

using peers::SshServer;
namespace ws = winsock;

class SshRouteTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the servers are used.
    if (IsSkipped()) return;
    remote->authorize(clientKey);
    // A jump meets two host keys, the outer server's and then inner's, so both are written in one
    // go.
    testapp::WriteFile(KnownHosts(), remote->knownHostsLine() + "\n" + remote->innerKnownHostsLine() + "\n");
  }
  void TearDown() override {
    // The options are set outside the fixture, so a -J left by one test would otherwise route the
    // next test's copies.
    SetSshCommandLineOptions({});
    SshTest::TearDown();
  }

  // "outer" and "inner" as a user's aliases; extra comes first in inner's
  // block, so its values win.
  void WriteRoutes(const std::string& extra) {
    // ssh_config keeps the first value it finds for an option. "Host inner" is therefore opened
    // twice: first for extra, then for the defaults. With extra "  Port 9\n", inner's port is 9
    // and the later Port line has no effect. Extra may also open Host or Match blocks of its own,
    // which is why the defaults name their host again. It has to end with a line end, or "Host
    // outer" would run into its last line.
    testapp::WriteFile(sshDir + "/config", "Host inner\n" + extra + "Host outer\n  HostName " + remote->address() +
                                               "\n  Port " + std::to_string(remote->port()) + "\n  User " +
                                               remote->user() + "\nHost inner\n  HostName " + remote->innerAddress() + "\n  Port " +
                                               std::to_string(remote->innerPort()) + "\n  User " + remote->user() +
                                               "\n");
  }

  // Into the network only the outer server's sessions are in.
  std::string InNetwork(const std::string& command) const {
    // The command keeps its own files and user and changes only its network, so socat started this
    // way can connect to inner's address while this process cannot.
    return "nsenter --net=" + remote->innerNetwork() + " " + command;
  }

  // One file to inner; the outcome.
  RunOutcome SendToInner(const std::string& name) {
    // The content carries the name, so a file left by another row cannot pass for this one.
    testapp::WriteFile(Path(name), "routed " + name);
    remoteDir = remote->freshDir("route");
    Run({}, {Path(name), "inner:" + remoteDir});
    if (transfer.outcome == RunOutcome::Copied) {
      // The servers share this machine's file system, so the arrived file is read directly instead
      // of being copied back.
      EXPECT_EQ(testapp::ReadFile(remoteDir + "/" + name), "routed " + name);
    }
    return transfer.outcome;
  }

  std::string remoteDir;
};

TEST_P(SshRouteTest, TheInnerHostIsReachedByEveryRouteTheConfigNames) {
  struct Row {
    const char* what;
    std::string config;
    std::vector<std::string> commandLine;
    // A copy that arrives does not tell which way it went; this text in the log does.
    std::string logged;
  };
  // Spelled out in full, this jump host needs nothing from the "outer" block.
  const std::string outerAt =
      remote->user() + "@" + remote->address() + ":" + std::to_string(remote->port());
  // In the chain, inner is both the last jump and the target: the connection leaves outer for
  // inner, and inner then opens one to its own address, which is why the log has to name that
  // address. In the row with "ProxyCommand false" the command would end at once and fail the copy,
  // so success shows that -J won. The last row opens a block for its jump host inside extra, and
  // that host is reached by a command instead of a connection.
  const Row rows[] = {
      {"ProxyJump to an alias", "  ProxyJump outer\n", {}, "ssh: through the jump host "},
      {"ProxyJump as user@host:port", "  ProxyJump " + outerAt + "\n", {}, "ssh: through the jump host "},
      {"a chain: the outer host, then inner itself", "  ProxyJump outer,inner\n", {},
       "ssh: through the jump host " + remote->innerAddress()},
      {"-J from the command line", "", {"ProxyJump outer"}, "ssh: through the jump host "},
      {"-J before the config's ProxyCommand", "  ProxyCommand false\n", {"ProxyJump outer"},
       "ssh: through the jump host "},
      {"ProxyCommand through socat", "  ProxyCommand " + InNetwork("socat - TCP:%h:%p") + "\n", {},
       "ssh: ProxyCommand: nsenter"},
      {"the jump's own ProxyCommand", "  ProxyJump viaproxy\nHost viaproxy\n  HostName " + remote->innerAddress() +
                                          "\n  Port " + std::to_string(remote->innerPort()) + "\n  User " + remote->user() + "\n  ProxyCommand " +
                                          InNetwork("socat - TCP:%h:%p") + "\n",
       {}, "ssh: ProxyCommand: nsenter"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testapp::ClearLog();
    WriteRoutes(row.config);
    // Set for every row, also with an empty list, so that a -J from the row before does not carry
    // over.
    SetSshCommandLineOptions(row.commandLine);
    EXPECT_EQ(SendToInner("f" + std::to_string(++n) + ".txt"), RunOutcome::Copied) << Why();
    EXPECT_NE(testapp::LogText().find(row.logged), std::string::npos) << testapp::LogText();
  }
}

// A route that cannot be followed fails the copy, saying why: never a
// direct connection in its place.
TEST_P(SshRouteTest, ARouteThatCannotBeFollowedFailsAndSaysWhy) {
  struct Row {
    const char* what;
    std::string config;
    const char* logged;
    // Separates a route refused before the network is touched from one that fails on it. A
    // ProxyCommand does the connecting in its own process, so those rows expect no attempt here.
    bool connects;  // a TCP connection is tried
  };
  // The first row is the control for the whole suite: 10061 is Winsock's "connection refused", so
  // inner really is out of direct reach. In the refused forward, "Port 9" stands first in inner's
  // block and wins over the real port, so the login to outer works and only the channel to inner
  // fails. The second Match row applies to outer and not to inner, so it is met only when the jump
  // host's own settings are read.
  const Row rows[] = {
      {"no route: inner is not reached directly", "", "Socket Error 10061", true},
      {"a ProxyCommand that cannot run", "  ProxyCommand /nonexistent/proxy %h %p\n",
       "ProxyCommand exited with status 127", false},
      {"a ProxyCommand that ends at once", "  ProxyCommand sh -c 'echo no way >&2; exit 3'\n",
       "ssh: ProxyCommand: no way", false},
      {"a jump host that does not answer", "  ProxyJump closed\nHost closed\n  HostName 127.0.0.250\n  Port 9\n",
       "", true},
      {"a jump host that refuses the forward", "  ProxyJump outer\n  Port 9\n",
       "the jump host does not open a channel to", true},
      {"Match exec", "Match host inner exec true\n  ProxyJump outer\n", "Match exec is not supported", false},
      {"a jump host's own Match exec", "  ProxyJump outer\nMatch originalhost outer exec true\n",
       "Match exec is not supported", false},
      {"a jump chain that names itself", "  ProxyJump loop\nHost loop\n  ProxyJump loop\n",
       "ProxyJump hosts nest too deeply", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testapp::ClearLog();
    WriteRoutes(row.config);
    // The count runs on across copies; without the reset, a row that must not connect would see
    // the attempts of the rows before it.
    ws::ResetConnectAttemptCount();
    EXPECT_EQ(SendToInner("f.txt"), RunOutcome::Failed) << Why();
    EXPECT_NE(testapp::LogText().find(row.logged), std::string::npos) << testapp::LogText();
    // Compares yes with yes and no with no: several attempts count the same as one.
    EXPECT_EQ(ws::ConnectAttemptCount() > 0, row.connects) << testapp::LogText();
  }
}

// ConnectTimeout bounds the key exchange with a server that never speaks.
TEST_P(SshRouteTest, ConnectTimeoutEndsTheWaitForASilentServer) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::sockaddr_in address{};
  // The port stays zero from the initializer, so the kernel picks a free one at bind; getsockname
  // below reads it back for the config.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(0x7f0000f5);  // 127.0.0.245: accepted by the kernel, answered by no one
  // getsockname reads this as the room available before it writes the length, so it must be set
  // beforehand.
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<::sockaddr*>(&address), sizeof address), 0);
  // Nothing ever calls accept. The kernel completes the connection from the backlog, so connecting
  // succeeds and the wait falls in the key exchange, where the server's first line never comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<::sockaddr*>(&address), &size), 0);
  testapp::WriteFile(sshDir + "/config", "Host silent\n  HostName 127.0.0.245\n  Port " +
                                             std::to_string(::ntohs(address.sin_port)) + "\n  ConnectTimeout 1\n");
  testapp::WriteFile(Path("f.txt"), "x");
  // The target directory plays no part, since the session never gets as far as a command.
  Run({}, {Path("f.txt"), "silent:/tmp"});
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed) << Why();
  EXPECT_NE(testapp::LogText().find("no key exchange within the ConnectTimeout of 1 s"), std::string::npos)
      << testapp::LogText();
  ::close(listener);
}

// ServerAliveInterval: a link that goes dead under a waiting command is
// found after ServerAliveCountMax silent stretches; a live one that is
// only quiet is kept.
TEST_P(SshRouteTest, ServerAliveFindsADeadLinkAndKeepsAQuietOne) {
  // The remote command is silent for 4 seconds with an interval of 1. On the quiet link each
  // keepalive is answered, so even a limit of one unanswered stretch is not passed and "done"
  // arrives. On the frozen link nothing comes back, and the second stretch without an answer ends
  // it.
  struct Row {
    const char* what;
    bool freeze;  // the proxy stops carrying anything
    const char* countMax;
  } rows[] = {
      {"a quiet link, one keepalive allowed", false, "1"},
      {"a dead link", true, "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testapp::ClearLog();
    // The shell writes its own pid and then becomes nsenter, which in turn becomes socat; exec
    // keeps the pid, so the file names the process that carries the bytes.
    WriteRoutes("  ProxyCommand sh -c 'echo $$ > " + sshDir + "/proxy.pid; exec " + InNetwork("socat - TCP:%h:%p") +
                "'\n  ServerAliveInterval 1\n  ServerAliveCountMax " + row.countMax + "\n");
    ws::SOCKET s = SshConnect("inner", nullptr, "sleep 4; echo done");
    ASSERT_NE(s, ws::INVALID_SOCKET) << Why();
    pid_t proxy = std::stoi(testapp::ReadFile(sshDir + "/proxy.pid"));
    // A stopped process keeps its descriptors open, so the client sees silence and not an end of
    // file. It is continued again before the socket is closed, because a stopped process does not
    // act on a hang-up until it runs.
    if (row.freeze) ::kill(proxy, SIGSTOP);
    char text[16] = {};
    // One byte is held back so that the text stays terminated.
    int got = ws::recv(s, text, sizeof text - 1, 0);
    if (row.freeze) {
      // A link that ended in order would give 0 here; a dead one has to surface as an error with
      // the timeout code.
      EXPECT_EQ(got, ws::SOCKET_ERROR);
      EXPECT_EQ(ws::WSAGetLastError(), ws::WSAETIMEDOUT);
      EXPECT_NE(testapp::LogText().find("Timeout, server not responding"), std::string::npos) << Why();
      ::kill(proxy, SIGCONT);
    } else {
      // recv gives -1 on failure, which would turn into a huge length for the string; it is taken
      // as empty text and the comparison fails plainly.
      EXPECT_EQ(std::string(text, got > 0 ? got : 0), "done\n") << Why();
    }
    ws::closesocket(s);
  }
}

// These tests need the inner server, its address and its network, so they run against the pair
// only.
INSTANTIATE_TEST_SUITE_P(Servers, SshRouteTest, ::testing::Values(SshServer::OpenSshPair), ServerName);

}  // namespace
