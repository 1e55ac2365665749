// Copies over SFTP on real servers: OpenSSH's account that allows SFTP
// alone (ForceCommand internal-sftp, chrooted), reached with the ssh
// transport, which goes on over SFTP on the same session.
#include <sys/stat.h>

#include <filesystem>

#include "net/ssh_fixture.h"

namespace {

namespace fs = std::filesystem;
using peers::SshServer;

// Fills byte i with (i * 37 + seed) % 253, so seed 1 gives 1, 38, 75 and so on, wrapping at i = 7
// from 260 to 7. The pattern repeats every 253 bytes, an odd length, so a block lost, repeated or
// written at the wrong offset by a power of two changes the bytes and the comparison fails.
std::string Content(size_t size, int seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 37 + seed) % 253);
  return content;
}

// The search resumes one byte past the start of the last match, not past its end, so overlapping
// matches count: "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class SftpOnlyAccountTest : public SshTest {
 protected:
  // The tests on this fixture are TEST_F and carry no server parameter, so the server is fixed
  // here.
  void SetUp() override {
    StartPeer(SshServer::OpenSsh);
    // A skip raised inside StartPeer returns only from StartPeer. Without this check the set-up
    // would go on to use a peer that was never made ready.
    if (IsSkipped()) return;
    remote->authorizeSftpOnly(clientKey);
    // One call gives two names for the same directory: the returned one goes into copy arguments,
    // the one stored in localDir lets the test write and check files directly on disk.
    remoteDir = remote->freshSftpOnlyDir("tree", &localDir);
  }
  std::string At(const std::string& path) const { return peers::SshPeer::sftpOnlyUser() + "@peer:" + path; }

  std::string remoteDir;  // as the server names it
  std::string localDir;   // the same, on this machine
};

// A tree goes out with -r -p and comes back byte for byte with its times;
// the log says once that SFTP took over.
TEST_F(SftpOnlyAccountTest, ATreeGoesOutAndComesBackWithItsTimesOverSsh) {
  fs::create_directories(Path("tree/sub/deeper"));
  // The odd 3 bytes past 5 MiB make the size no multiple of a power-of-two block, so the last
  // piece of the transfer is a short one.
  const std::string big = Content(5 * 1024 * 1024 + 3, 1);
  testapp::WriteFile(Path("tree/a.txt"), "alpha");
  testapp::WriteFile(Path("tree/empty"), "");
  testapp::WriteFile(Path("tree/sub/big.bin"), big);
  testapp::WriteFile(Path("tree/sub/deeper/c"), "c");
  // Times are set after the contents are written, since writing would move them to now. Both lie
  // years in the past, so a copy that dropped them could not match by chance.
  testapp::SetModificationTime(Path("tree/a.txt"), 1234567890);
  testapp::SetModificationTime(Path("tree/sub/big.bin"), 1600000000);
  ::chmod(Path("tree/a.txt").c_str(), 0640);

  // A false return alone does not mean success: the copy of a missing file further down returns
  // false too, with the outcome Failed. That is why the outcome is checked separately.
  ASSERT_FALSE(Run({.preserve = true, .recursive = true}, {Path("tree"), At(remoteDir)})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(Count(testapp::LogText(), "goes on over SFTP"), 1u) << Why();
  EXPECT_EQ(testapp::ReadFile(localDir + "/tree/a.txt"), "alpha");
  EXPECT_EQ(testapp::ReadFile(localDir + "/tree/sub/big.bin"), big);
  EXPECT_EQ(testapp::ReadFile(localDir + "/tree/sub/deeper/c"), "c");
  EXPECT_TRUE(fs::exists(localDir + "/tree/empty"));
  EXPECT_EQ(testapp::ModificationTime(localDir + "/tree/a.txt"), 1234567890);
  EXPECT_EQ(testapp::ModificationTime(localDir + "/tree/sub/big.bin"), 1600000000);
  // The mask keeps only the nine rwx bits and the three checked here are 0640, so the file type
  // and set-id bits play no part.
  EXPECT_EQ(fs::status(localDir + "/tree/a.txt").permissions() & fs::perms::all, fs::perms(0640));
  // rfind with position 0 can match only at the start of the name, so npos means that no temporary
  // was left behind anywhere in the tree.
  for (const auto& entry : fs::recursive_directory_iterator(localDir))
    EXPECT_EQ(entry.path().filename().string().rfind(".tarn-", 0), std::string::npos) << entry.path();

  // Emptied so that the count of 1 below belongs to the fetch alone; the send's own message would
  // otherwise make it 2.
  testapp::ClearLog();
  const std::string back = Path("back");
  fs::create_directories(back);
  ASSERT_FALSE(Run({.preserve = true, .recursive = true}, {At(remoteDir + "/tree"), back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(Count(testapp::LogText(), "goes on over SFTP"), 1u) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/tree/a.txt"), "alpha");
  EXPECT_EQ(testapp::ReadFile(back + "/tree/sub/big.bin"), big);
  EXPECT_EQ(testapp::ReadFile(back + "/tree/sub/deeper/c"), "c");
  EXPECT_TRUE(fs::exists(back + "/tree/empty"));
  EXPECT_EQ(testapp::ModificationTime(back + "/tree/a.txt"), 1234567890);
  EXPECT_EQ(testapp::ModificationTime(back + "/tree/sub/big.bin"), 1600000000);
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// A send replaces the old remote file only when whole; a missing remote
// file is the copy's error.
TEST_F(SftpOnlyAccountTest, ASendReplacesTheOldFileAndAMissingFileFails) {
  // Placed through the directory's local name, so the old file exists before any copy has run.
  testapp::WriteFile(localDir + "/f", "old");
  testapp::WriteFile(Path("f"), "new contents");
  ASSERT_FALSE(Run({}, {Path("f"), At(remoteDir + "/f")})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(localDir + "/f"), "new contents");

  const std::string back = Path("back");
  fs::create_directories(back);
  EXPECT_FALSE(Run({}, {At(remoteDir + "/no-such-file"), back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed) << Why();
  EXPECT_NE(testapp::LogText().find("no-such-file: no such file or directory"), std::string::npos) << Why();
}

// -S sftp on every peer, the ordinary account: a tree with -r -p both ways.
class SftpCopyTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    remote->authorize(clientKey);
  }
  // flags is a copy, so forcing the transport leaves the caller's value alone.
  bool RunSftp(TransferFlags flags, std::vector<std::string> words) {
    flags.transport = Transport::Sftp;
    return testapp::RunWords(flags, std::move(words), &storage, &pointers);
  }
};

TEST_P(SftpCopyTest, ATreeGoesOutAndComesBackWithItsTimes) {
  // The account is not chrooted here, so this one path serves both in the copy's words and for
  // direct access on disk.
  const std::string remoteDir = remote->freshDir("sftp");
  fs::create_directories(Path("tree/sub"));
  const std::string big = Content(3 * 1024 * 1024 + 11, 2);
  // The space in the name must survive both directions as part of one path.
  testapp::WriteFile(Path("tree/a b.txt"), "alpha");
  testapp::WriteFile(Path("tree/sub/big.bin"), big);
  testapp::WriteFile(Path("tree/sub/empty"), "");
  testapp::SetModificationTime(Path("tree/a b.txt"), 1234567890);
  testapp::SetModificationTime(Path("tree/sub/big.bin"), 1500000000);
  testapp::WriteFile(remoteDir + "/tree-old", "");

  ASSERT_FALSE(RunSftp({.preserve = true, .recursive = true}, {Path("tree"), "peer:" + remoteDir})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/tree/a b.txt"), "alpha");
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/tree/sub/big.bin"), big);
  EXPECT_TRUE(fs::exists(remoteDir + "/tree/sub/empty"));
  EXPECT_EQ(testapp::ModificationTime(remoteDir + "/tree/a b.txt"), 1234567890);
  EXPECT_EQ(testapp::ModificationTime(remoteDir + "/tree/sub/big.bin"), 1500000000);
  for (const auto& entry : fs::recursive_directory_iterator(remoteDir))
    EXPECT_EQ(entry.path().filename().string().rfind(".tarn-", 0), std::string::npos) << entry.path();

  const std::string back = Path("back");
  fs::create_directories(back);
  ASSERT_FALSE(RunSftp({.preserve = true, .recursive = true}, {"peer:" + remoteDir + "/tree", back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/tree/a b.txt"), "alpha");
  EXPECT_EQ(testapp::ReadFile(back + "/tree/sub/big.bin"), big);
  EXPECT_TRUE(fs::exists(back + "/tree/sub/empty"));
  EXPECT_EQ(testapp::ModificationTime(back + "/tree/a b.txt"), 1234567890);
  EXPECT_EQ(testapp::ModificationTime(back + "/tree/sub/big.bin"), 1500000000);
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
  // The log is not cleared between the two copies, so this covers the send and the fetch.
  EXPECT_EQ(testapp::LogText().find("goes on over SFTP"), std::string::npos) << Why();
}

// A link to a directory is not followed when fetching a tree (the log says
// so); a link to a file is fetched as the file.
TEST_P(SftpCopyTest, ALinkToADirectoryIsNotFollowed) {
  const std::string remoteDir = remote->freshDir("links");
  fs::create_directories(remoteDir + "/tree/sub");
  testapp::WriteFile(remoteDir + "/tree/file", "data");
  // Both link targets are relative and resolve from the directory that holds the link, here
  // remoteDir/tree.
  fs::create_symlink("file", remoteDir + "/tree/to-file");
  fs::create_directory_symlink("sub", remoteDir + "/tree/to-sub");
  const std::string back = Path("back");
  fs::create_directories(back);
  ASSERT_FALSE(RunSftp({.recursive = true}, {"peer:" + remoteDir + "/tree", back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/tree/to-file"), "data");
  // Reading the contents cannot settle this: a copied link would point at the fetched "file"
  // beside it and read "data" as well. is_symlink looks at the entry itself.
  EXPECT_FALSE(fs::is_symlink(back + "/tree/to-file"));
  EXPECT_FALSE(fs::exists(back + "/tree/to-sub"));
  EXPECT_NE(testapp::LogText().find("to-sub: a link to a directory, not followed"), std::string::npos) << Why();
}

// Each TEST_P above runs once per server, and ServerName supplies the last part of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Servers, SftpCopyTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh), ServerName);

// -S sftp on the SFTP-only account needs no fallback.
TEST_F(SftpOnlyAccountTest, DashSSftpSendsAndFetchesWithoutTheFallback) {
  testapp::WriteFile(Path("f"), "over sftp");
  TransferFlags flags;
  flags.transport = Transport::Sftp;
  ASSERT_FALSE(testapp::RunWords(flags, {Path("f"), At(remoteDir)}, &storage, &pointers)) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(localDir + "/f"), "over sftp");
  const std::string back = Path("back");
  fs::create_directories(back);
  ASSERT_FALSE(testapp::RunWords(flags, {At(remoteDir + "/f"), back}, &storage, &pointers)) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/f"), "over sftp");
  EXPECT_EQ(testapp::LogText().find("goes on over SFTP"), std::string::npos) << Why();
}

}  // namespace
