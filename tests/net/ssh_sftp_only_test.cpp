// An account whose server runs SFTP alone (OpenSSH's internal-sftp forced on
// it): a copy over scp goes on over SFTP on the same session and says so,
// instead of failing on the server's notice; output that only starts like
// the notice still reaches the engine.
#include <filesystem>
#include <string>
#include <vector>

#include "net/ssh_fixture.h"

namespace {

using peers::SshServer;

class SshSftpOnlyTest : public SshTest {
 protected:
  // What OpenSSH's ForceCommand internal-sftp does for the account, on its key.
  void Force(const std::string& command) { remote->authorize(clientKey, "command=\"" + command + "\""); }
};

TEST_P(SshSftpOnlyTest, AnSftpOnlyAccountIsNamedAndOtherOutputPassesWhole) {
  testapp::WriteFile(Path("f.txt"), "hello");
  const std::string sftpOnly = "ssh: the account allows SFTP only; the copy goes on over SFTP on the same session";
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> words;
    RunOutcome outcome;
    std::string logged, notLogged;
  } cases[] = {
      {"send", "internal-sftp", {Path("f.txt"), "peer:d"}, RunOutcome::Copied, sftpOnly, "This service"},
      {"fetch of a missing file", "internal-sftp", {"peer:no-such.txt", Path("back.txt")}, RunOutcome::Failed,
       sftpOnly, "protocol screwup"},
      // Held while they could be the notice, then handed on as they came.
      {"its start, then the end", "printf \\'This service\\'", {"peer:f.txt", Path("back.txt")},
       RunOutcome::Failed, "rcp: protocol screwup: lost connection", "SFTP"},
      {"more than it", "echo This service allows sftp connections only. Not", {"peer:f.txt", Path("back.txt")},
       RunOutcome::Failed, "rcp: protocol screwup: mtime.sec not delimited", "SFTP"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    Force(row.command);
    testapp::ClearLog();
    Run({}, row.words);
    std::string log = testapp::LogText();
    EXPECT_EQ(transfer.outcome, row.outcome) << Why();
    EXPECT_NE(log.find(row.logged), std::string::npos) << Why();
    EXPECT_EQ(log.find(row.notLogged), std::string::npos) << Why();
    EXPECT_FALSE(std::filesystem::exists(Path("back.txt")));
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SshSftpOnlyTest, ::testing::Values(SshServer::OpenSsh), ServerName);

}  // namespace
