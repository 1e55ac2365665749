// An ssh peer, a client's stand-in for ~/.ssh and the main window, for
// copies over the ssh transport.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "net/ssh.h"
#include "app/app.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "peers/ssh_peer.h"
#include "peers/watchdog.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "support/app.h"
#include "ui/ui.h"

class SshTest : public ::testing::TestWithParam<peers::SshServer> {
 protected:
  void SetUp() override { StartPeer(GetParam()); }

  // address, withoutSftp: as SshPeer takes them (empty: the server's own IPv4 address).
  void StartPeer(peers::SshServer server, const std::string& address = "", bool withoutSftp = false) {
    PEERS_SKIP_UNLESS_SSH_PEER(server);
    testapp::EnsureMainWindow();
    testapp::ClearLog();
    win::testing::MessageBoxes().clear();
    dir = testapp::TempDir();
    sshDir = testapp::TempDir();
    transfer.errorCount = 0;
    transfer.bytesMoved = 0;
    // The peer first: it waits for the test run before it that holds the
    // servers. Then the watchdog, far beyond the slowest login (sshd's
    // failed-password delays).
    remote = std::make_unique<peers::SshPeer>(server, address, withoutSftp);
    watchdog = std::make_unique<peers::Watchdog>(120, [this] { return remote ? remote->log() : std::string(); });
    SetSshDirectory(sshDir);
    SetSshSystemConfigForTests(sshDir + "/no-system-config");
    InstallSshDialogs();
    clientKey = MakeKey("id_ed25519", "");
    WriteConfig("");
    testapp::WriteFile(KnownHosts(), remote->knownHostsLine() + "\n");
  }
  void TearDown() override {
    win::testing::SetDialogHandler(nullptr);
    win::testing::SetSomeoneToAsk(true);
    SetSshDirectory("");
    SetSshSystemConfigForTests("");
    watchdog.reset();
    remote.reset();
  }

  // A new key pair in the ssh directory; its public line.
  std::string MakeKey(const std::string& name, const std::string& passphrase) {
    std::string output;
    int status = peers::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "tarn-test", "-f",
                                    sshDir + "/" + name},
                                   &output);
    EXPECT_EQ(status, 0) << output;
    std::string line = testapp::ReadFile(sshDir + "/" + name + ".pub");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // "peer" names the server in the config, as a user's alias would. The
  // last block keeps the machine's own ssh_config from hashing remembered
  // lines (Debian's says HashKnownHosts yes) for the program run by itself.
  void WriteConfig(const std::string& extra) {
    testapp::WriteFile(sshDir + "/config", "Host peer\n  HostName " + remote->address() + "\n  Port " +
                                               std::to_string(remote->port()) + "\n  User " + remote->user() + "\n" +
                                               extra + "\nHost *\n  HashKnownHosts no\n");
  }
  std::string KnownHosts() const { return sshDir + "/known_hosts"; }

  // Runs one copy over ssh; true when it ended by an abort.
  bool Run(TransferFlags flags, std::vector<std::string> words) {
    flags.transport = Transport::Ssh;
    return testapp::RunWords(flags, std::move(words), &storage, &pointers);
  }

  std::string Why() const { return testapp::LogText() + "\n--- peer:\n" + remote->log(); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
  std::string sshDir;
  std::string clientKey;
  std::unique_ptr<peers::Watchdog> watchdog;
  std::unique_ptr<peers::SshPeer> remote;
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

inline std::string ServerName(const ::testing::TestParamInfo<peers::SshServer>& info) {
  return info.param == peers::SshServer::Dropbear ? "Dropbear" : "OpenSsh";
}
