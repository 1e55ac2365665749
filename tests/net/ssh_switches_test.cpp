// scp's switches on the command line against the ssh peers: -P and -o pick
// the port over the config's, -i the key, and an option Tarn cannot honour
// (-J among them for now) ends the copy before anything is connected.
#include <string>
#include <vector>

#include "net/ssh_fixture.h"
#include "ui/ssh_dialogs.h"

namespace {

using peers::SshServer;

// A port of the peer's address where nothing listens.
constexpr const char* CLOSED_PORT = "9";
// The kept-closed address of the tests: a connection tried there is refused.
constexpr const char* CLOSED_ADDRESS = "127.0.0.250";

class SshSwitchesTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    // A key under a name Tarn does not try by itself.
    otherKey = MakeKey("elsewhere", "");
    remote->authorize(otherKey);
    // A refused key would end in a password dialog otherwise.
    win::testing::SetSomeoneToAsk(false);
  }

  // "peer" in the config, with the parts of its block given.
  void Config(const std::string& address, const std::string& port, const std::string& extra = "") {
    testapp::WriteFile(sshDir + "/config", "Host peer\n  HostName " + address + "\n  Port " + port + "\n  User " +
                                               remote->user() + "\n  IdentityFile " + sshDir + "/id_ed25519\n" +
                                               extra);
  }
  std::string Port() const { return std::to_string(remote->port()); }

  // tarn -S ssh SWITCHES f.txt peer:DIR; true when the file arrived.
  bool Send(std::vector<std::string> switches) {
    testapp::ClearLog();
    remoteDir = remote->freshDir("switches" + std::to_string(++runs));
    testapp::WriteFile(Path("f.txt"), "switched");
    storage = {"tarn", "-S", "ssh"};
    storage.insert(storage.end(), switches.begin(), switches.end());
    storage.push_back(Path("f.txt"));
    storage.push_back("peer:" + remoteDir);
    pointers.clear();
    for (auto& word : storage) pointers.push_back(word.data());
    try {
      ParseCommandLineWords(static_cast<int>(pointers.size()), pointers.data());
    } catch (const win::Throw&) {
    }
    return transfer.outcome == RunOutcome::Copied && testapp::ReadFile(remoteDir + "/f.txt") == "switched";
  }

  std::string otherKey;
  std::string remoteDir;
  int runs = 0;
};

TEST_P(SshSwitchesTest, PortAndKeyComeBeforeTheConfig) {
  const std::string key = sshDir + "/elsewhere";
  struct Case {
    const char* what;
    std::string configPort;
    std::vector<std::string> switches;
    bool copied;
  } cases[] = {
      {"the config's port, no key it offers", Port(), {}, false},
      {"-i offers the key", Port(), {"-i", key}, true},
      {"-i with ~ and the key", Port(), {"-i", "~/nothing-here", "-i" + key}, true},
      {"-o IdentityFile", Port(), {"-o", "IdentityFile=" + key}, true},
      {"-P over a wrong port", CLOSED_PORT, {"-P", Port(), "-i", key}, true},
      {"-P to a closed port over the right one", Port(), {"-P", CLOSED_PORT, "-i", key}, false},
      {"-o Port over a wrong port", CLOSED_PORT, {"-o", "Port=" + Port(), "-i", key}, true},
      {"the first Port wins", Port(), {"-o", "Port " + std::string(CLOSED_PORT), "-o", "Port=" + Port(), "-i", key},
       false},
      {"-o Ciphers", Port(), {"-o", "Ciphers=aes128-ctr", "-i", key}, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    Config(remote->address(), row.configPort);
    EXPECT_EQ(Send(row.switches), row.copied) << Why();
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
  // -o UserKnownHostsFile over ~/.ssh/known_hosts, which does not know the peer.
  Config(remote->address(), Port());
  testapp::WriteFile(KnownHosts(), "");
  testapp::WriteFile(sshDir + "/other_known_hosts", remote->knownHostsLine() + "\n");
  EXPECT_FALSE(Send({"-i", key})) << Why();
  EXPECT_TRUE(Send({"-o", "UserKnownHostsFile=" + sshDir + "/other_known_hosts", "-i", key})) << Why();
  testapp::WriteFile(KnownHosts(), remote->knownHostsLine() + "\n");
  // -o HostName over the config's.
  Config(CLOSED_ADDRESS, Port());
  EXPECT_TRUE(Send({"-o", "HostName=" + remote->address(), "-i", key})) << Why();
  // The options were the copy's alone: the next one goes by the config again.
  Config(remote->address(), Port());
  EXPECT_FALSE(Send({})) << Why();
}

TEST_P(SshSwitchesTest, AnOptionTarnCannotHonourConnectsNothing) {
  // Were anything connected, the closed address would refuse it and say so.
  Config(CLOSED_ADDRESS, Port());
  struct Case {
    std::vector<std::string> switches;
    std::string told;
  } cases[] = {
      {{"-J", "nobody@"}, "ProxyJump nobody@: no host\n"},
      {{"-o", "ProxyJump=" + remote->address() + ":0"}, "bad port\n"},
      {{"-o", "ProxyCommand=/nonexistent/proxy %h %p"}, "ssh: ProxyCommand exited with status 127\n"},
      {{"-o", "ConnectTimeout=soon"}, "bad value for ConnectTimeout: soon\n"},
      {{"-o", "NoSuchOption=1"}, "ssh: the option NoSuchOption is not supported\n"},
      {{"-o", "Port=ssh"}, "bad value for Port: ssh\n"},
      {{"-o", "Compression=maybe"}, "ssh: bad value for Compression: maybe\n"},
      {{"-o", "Ciphers=rot13"}, "ssh: bad value for Ciphers: rot13"},
      {{"-o", "StrictHostKeyChecking=perhaps"}, "bad value for StrictHostKeyChecking: perhaps\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.told);
    EXPECT_FALSE(Send(row.switches));
    EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
    std::string log = testapp::LogText();
    EXPECT_NE(log.find(row.told), std::string::npos) << log;
    EXPECT_EQ(log.find("10061"), std::string::npos) << log;
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
  // ProxyJump none is a direct connection, as the config says.
  Config(remote->address(), Port());
  EXPECT_TRUE(Send({"-J", "none", "-i", sshDir + "/elsewhere"})) << Why();
}

// The config's ciphers and the like reach libssh as -o's do, the command
// line's first.
TEST_P(SshSwitchesTest, TheConfigsAlgorithmsAreTheSessions) {
  const std::string key = sshDir + "/elsewhere";
  struct Case {
    const char* what;
    std::string config;
    std::vector<std::string> switches;
    bool copied;
    std::string told;  // a part of the log, or ""
  } cases[] = {
      {"a cipher both sides have", "  Ciphers aes256-ctr\n  MACs hmac-sha2-256\n", {"-i", key}, true, ""},
      {"a list libssh cannot read", "  Ciphers rot13\n", {"-i", key}, true,
       "ssh: Ciphers rot13 of the config is not one libssh can use: its own list stays"},
      {"a key exchange the server does not offer", "  KexAlgorithms diffie-hellman-group1-sha1\n", {"-i", key},
       false, "ssh: "},
      {"the command line's first", "  Ciphers rot13\n", {"-o", "Ciphers=aes128-ctr", "-i", key}, true, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    Config(remote->address(), Port(), row.config);
    EXPECT_EQ(Send(row.switches), row.copied) << Why();
    std::string log = testapp::LogText();
    EXPECT_NE(log.find(row.told), std::string::npos) << log;
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
}

// -o BatchMode=yes asks nobody: no passphrase, no unknown host key to trust.
TEST_P(SshSwitchesTest, BatchModeAsksNothing) {
  MakeKey("locked", "secret");
  remote->authorize(testapp::ReadFile(sshDir + "/locked.pub"));
  win::testing::SetSomeoneToAsk(true);
  int asked = 0;
  win::testing::SetDialogHandler([&asked](win::HWND dialog, int) {
    ++asked;
    win::HWND answer = win::GetDlgItem(dialog, IDC_SSH_ANSWER);
    if (answer != win::NULL_HWND) win::testing::TypeText(answer, "secret");
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  Config(remote->address(), Port());
  const std::string locked = sshDir + "/locked";
  struct Case {
    std::vector<std::string> switches;
    bool knownHost;
    int asked;
    bool copied;
  } cases[] = {
      {{"-i", locked}, true, 1, true},
      {{"-o", "BatchMode=no", "-i", locked}, true, 1, true},
      {{"-o", "BatchMode=yes", "-i", locked}, true, 0, false},
      {{"-o", "BatchMode yes", "-i", sshDir + "/elsewhere"}, false, 0, false},
      {{"-i", sshDir + "/elsewhere"}, false, 1, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.switches[1]);
    testapp::WriteFile(KnownHosts(), row.knownHost ? remote->knownHostsLine() + "\n" : "");
    asked = 0;
    EXPECT_EQ(Send(row.switches), row.copied) << Why();
    EXPECT_EQ(asked, row.asked) << Why();
  }
  win::testing::SetDialogHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Servers, SshSwitchesTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

}  // namespace
