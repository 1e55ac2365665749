// Whole copies over ssh against dropbear and OpenSSH's sshd, with OpenSSH's
// scp at the far end.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "net/ssh_fixture.h"
#include "support/linux_names.h"

namespace {

namespace fs = std::filesystem;
using peers::SshServer;

std::string Content(size_t size, int seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31 + seed) % 251);
  return content;
}

class SshCopyTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    remote->authorize(clientKey);
  }
};

// A tree goes out with -r -p and comes back the same, times kept both ways.
TEST_P(SshCopyTest, ATreeGoesOutAndComesBackWithItsTimes) {
  std::string remoteDir = remote->freshDir("tree");
  fs::create_directories(Path("tree/sub"));
  testapp::WriteFile(Path("tree/a.txt"), "alpha");
  testapp::WriteFile(Path("tree/empty"), "");
  testapp::WriteFile(Path("tree/sub/b.bin"), Content(3 * 1024 * 1024 + 17, 3));
  testapp::SetModificationTime(Path("tree/a.txt"), 1234567890);
  testapp::SetModificationTime(Path("tree/sub/b.bin"), 2200000000);  // past 2038

  ASSERT_FALSE(Run({.preserve = true, .recursive = true}, {Path("tree"), "peer:" + remoteDir})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_NE(testapp::LogText().find("scp -r -p -t " + remoteDir), std::string::npos) << Why();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/tree/a.txt"), "alpha");
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/tree/sub/b.bin"), Content(3 * 1024 * 1024 + 17, 3));
  EXPECT_TRUE(testapp::Exists(remoteDir + "/tree/empty"));
  EXPECT_EQ(testapp::ModificationTime(remoteDir + "/tree/a.txt"), 1234567890);
  EXPECT_EQ(testapp::ModificationTime(remoteDir + "/tree/sub/b.bin"), 2200000000);

  std::string back = Path("back");
  fs::create_directories(back);
  ASSERT_FALSE(Run({.preserve = true, .recursive = true}, {"peer:" + remoteDir + "/tree", back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/tree/a.txt"), "alpha");
  EXPECT_EQ(testapp::ReadFile(back + "/tree/sub/b.bin"), Content(3 * 1024 * 1024 + 17, 3));
  EXPECT_EQ(testapp::ModificationTime(back + "/tree/a.txt"), 1234567890);
  EXPECT_EQ(testapp::ModificationTime(back + "/tree/sub/b.bin"), 2200000000);
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
  // The closing record of the fetch meets a remote that has ended: no error.
  EXPECT_EQ(testapp::LogText().find("ssh: "), std::string::npos) << Why();
}

// scp's own complaint is counted, and its exit status fails the copy.
TEST_P(SshCopyTest, AMissingRemoteFileIsTheRemotesErrorAndItsExitStatusIsLogged) {
  std::string back = Path("back");
  fs::create_directories(back);
  EXPECT_FALSE(Run({}, {"peer:no-such-file", back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
  EXPECT_EQ(transfer.errorCount, 1);
  std::string log = testapp::LogText();
  EXPECT_NE(log.find("no-such-file"), std::string::npos) << log;
  EXPECT_NE(log.find("ssh: the remote command exited with status 1"), std::string::npos) << log;
}

// A Linux user's names out and back over scp: with native names byte for
// byte both ways; with DOS names, nobody to ask, every file still arrives.
TEST_P(SshCopyTest, NamesAsLinuxHasThemGoAndComeBackExactly) {
  using namespace testnames;
  const std::map<std::string, std::string> expected = ExpectedTree();
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "dos");
    std::string remoteDir = remote->freshDir(native ? "native" : "dos");
    std::string local = Path(native ? "native" : "dos");
    WriteTree(local + "/Sent");
    ASSERT_FALSE(Run({.recursive = true, .nativeNames = native}, {local + "/Sent", "peer:" + remoteDir}))
        << Why();
    if (native) {
      EXPECT_EQ(TreeFiles(remoteDir + "/Sent"), expected);
    } else {
      EXPECT_EQ(Contents(TreeFiles(remoteDir + "/Sent")), Contents(expected));
    }

    std::string back = local + "/back";
    fs::create_directories(back);
    win::testing::SetSomeoneToAsk(false);
    bool failed = Run({.recursive = true, .nativeNames = native}, {"peer:" + remoteDir + "/Sent", back});
    win::testing::SetSomeoneToAsk(true);
    ASSERT_FALSE(failed) << Why();
    std::string arrived = back + "/Sent";  // directories keep their names in both modes
    if (native) {
      EXPECT_EQ(TreeFiles(arrived), expected) << Why();
    } else {
      EXPECT_EQ(Contents(TreeFiles(arrived)), Contents(expected)) << Why();
    }
  }
}

// A name with a line end fares alike in both modes: nothing of that name
// arrives or goes out, and the copy is not a success.
TEST_P(SshCopyTest, ANameWithALineEndFaresAlikeInBothModes) {
  std::string remoteDir = remote->freshDir("newline");
  testapp::WriteFile(remoteDir + "/line\nbreak", "x");
  testapp::WriteFile(Path("line\nbreak"), "x");
  std::vector<RunOutcome> fetches;
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "dos");
    std::string back = Path(native ? "back-native" : "back-dos");
    fs::create_directories(back);
    win::testing::SetSomeoneToAsk(false);
    Run({.nativeNames = native}, {"peer:" + remoteDir + "/line*", back});
    win::testing::SetSomeoneToAsk(true);
    fetches.push_back(transfer.outcome);
    EXPECT_TRUE(fs::is_empty(back)) << Why();
    Run({.nativeNames = native}, {Path("line\nbreak"), "peer:" + remoteDir + "/sent"});
    EXPECT_EQ(transfer.outcome, RunOutcome::Failed) << Why();
    EXPECT_FALSE(fs::exists(remoteDir + "/sent"));
  }
  EXPECT_EQ(fetches[0], fetches[1]);
  EXPECT_NE(fetches[0], RunOutcome::Copied);
}

// The server on ::1 alone: a host written as an IPv6 literal in brackets is
// reached through the same address loop as rsh's; the config's Host block
// for ::1 gives the port and the user.
class SshIpv6Test : public SshTest {
 protected:
  void SetUp() override {
    StartPeer(GetParam(), "::1");
    if (IsSkipped() || HasFatalFailure()) return;
    remote->authorize(clientKey);
    testapp::WriteFile(sshDir + "/config", "Host ::1 ::1%1\n  Port " + std::to_string(remote->port()) + "\n  User " +
                                               remote->user() + "\n");
  }

  // The program from the command line without a display, with sshDir as
  // ~/.ssh; its exit status.
  int RunProgram(const std::vector<std::string>& words) {
    std::string home = testapp::TempDir();
    fs::create_directory_symlink(sshDir, home + "/.ssh");
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=" + home +
                          " XDG_CONFIG_HOME=" + home + " " TARN_BINARY;
    for (const std::string& word : words) command += " '" + word + "'";
    command += " </dev/null >" + home + "/out 2>&1";
    int status = std::system(command.c_str());
    output = testapp::ReadFile(home + "/out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string output;
};

TEST_P(SshIpv6Test, ABracketedIpv6HostIsReachedBothWaysAndFromTheCommandLine) {
  std::string remoteDir = remote->freshDir("six");
  testapp::WriteFile(Path("f.txt"), Content(70000, 6));
  ASSERT_FALSE(Run({}, {Path("f.txt"), remote->user() + "@[::1]:" + remoteDir})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/f.txt"), Content(70000, 6));

  std::string back = Path("back");
  fs::create_directories(back);
  ASSERT_FALSE(Run({}, {"[::1]:" + remoteDir + "/f.txt", back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/f.txt"), Content(70000, 6));
  EXPECT_EQ(winsock::OpenSocketCount(), 0);

  // With a zone, as a link-local address needs one (by number: the
  // system takes an interface's name for link-local addresses only).
  fs::remove(back + "/f.txt");
  ASSERT_FALSE(Run({}, {"[::1%1]:" + remoteDir + "/f.txt", back})) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/f.txt"), Content(70000, 6));
  // The zone is looked up with the address: a link that is not there is named.
  EXPECT_TRUE(Run({}, {"[fe80::1%nosuch0]:f.txt", back}));
  EXPECT_NE(testapp::LogText().find("host fe80::1%nosuch0 unknown"), std::string::npos) << Why();

  testapp::WriteFile(Path("g.txt"), "over six");
  EXPECT_EQ(RunProgram({"-S", "ssh", Path("g.txt"), remote->user() + "@[::1]:" + remoteDir}), 0) << output;
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/g.txt"), "over six") << output;
}

INSTANTIATE_TEST_SUITE_P(Servers, SshIpv6Test, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

INSTANTIATE_TEST_SUITE_P(Servers, SshCopyTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

}  // namespace
