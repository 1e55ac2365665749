// Whole copies against Debian's in.rshd and rcp on loopback.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "engine/engine_fixture.h"
#include "log/log.h"
#include "ui/testing.h"
#include "ui/ui.h"
#include "peers/real_peer.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

// Runs copies between the program and a live in.rshd with rcp. The peer's directories lie on this
// machine, so tests prepare and check the remote side with plain file calls, and the program
// itself touches it over the connection. SetUp maps the host name "real" to the peer's address,
// and Target builds words that use that name.
class RealPeerTest : public EngineTest {
 protected:
  void SetUp() override {
    PEERS_SKIP_UNLESS_REAL_PEER();
    EngineTest::SetUp();
    // The peer has to exist first: both the login name and the address set below are asked of it.
    remote = std::make_unique<peers::RealPeer>();
    settings.localUser = remote->clientUser();
    winsock::SetHostOverride("real", "real.test", {remote->address()});
  }
  void TearDown() override {
    // The settings outlive a test, and some tests change localUser themselves, so it is put back
    // here whatever they left in it.
    settings.localUser = "local";
    EngineTest::TearDown();
  }
  std::string Target(const std::string& remoteDir) {
    return remote->user() + "@real:" + remoteDir;
  }
  // A repeatable pattern of bytes from 0 to 250; seed 3 starts 3, 34, 65. It repeats after 251
  // bytes, which does not divide 512: a byte one block further on differs by 59 modulo 251, so a
  // lost, doubled or shifted block changes the content. Different seeds below 251 give different
  // data.
  std::string Content(size_t size, int seed) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31 + seed) % 251);
    return content;
  }
  std::unique_ptr<peers::RealPeer> remote;
};

TEST_F(RealPeerTest, SendsOneFileAndFiveInOneConnection) {
  std::string remoteDir = remote->freshDir("send");
  std::vector<std::string> words;
  for (int i = 0; i < 5; ++i) {
    std::string name = "f" + std::to_string(i) + ".dat";
    // Sizes 7, 1007, 2007, 3007 and 4007, each with its own seed, so files swapped or cut short
    // would show.
    testapp::WriteFile(Path(name), Content(1000 * i + 7, i));
    words.push_back(Path(name));
  }
  EXPECT_FALSE(Run({}, {words[0], Target(remoteDir)})) << testapp::LogText() << remote->log();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/f0.dat"), Content(7, 0));
  // The target is the last word, so it is added after the five sources. f0.dat goes out a second
  // time here, over the copy already there.
  words.push_back(Target(remoteDir));
  EXPECT_FALSE(Run({}, words)) << testapp::LogText() << remote->log();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(testapp::ReadFile(remoteDir + "/f" + std::to_string(i) + ".dat"), Content(1000 * i + 7, i));
  EXPECT_EQ(transfer.errorCount, 0);
}

TEST_F(RealPeerTest, SendsATreeWithTimes) {
  std::string remoteDir = remote->freshDir("tree");
  mkdir(Path("tree").c_str(), 0755);
  mkdir(Path("tree/sub").c_str(), 0755);
  testapp::WriteFile(Path("tree/a.txt"), "alpha");
  testapp::WriteFile(Path("tree/sub/b.bin"), Content(70000, 3));
  testapp::SetModificationTime(Path("tree/a.txt"), 1234567890);
  testapp::SetModificationTime(Path("tree/sub/b.bin"), 2200000000);  // past 2038
  EXPECT_FALSE(Run({.preserve = true, .recursive = true}, {Path("tree"), Target(remoteDir)}))
      << testapp::LogText() << remote->log();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/tree/a.txt"), "alpha");
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/tree/sub/b.bin"), Content(70000, 3));
  EXPECT_EQ(testapp::ModificationTime(remoteDir + "/tree/a.txt"), 1234567890);
  // 2200000000 is above 2147483647, the largest signed 32-bit value, so a time narrowed to that
  // type on the way would not compare equal.
  EXPECT_EQ(testapp::ModificationTime(remoteDir + "/tree/sub/b.bin"), 2200000000);
}

TEST_F(RealPeerTest, FetchesFilesTreesTimesAndEmptyFiles) {
  std::string remoteDir = remote->freshDir("fetch");
  testapp::WriteFile(remoteDir + "/one.txt", Content(5000, 9));
  testapp::WriteFile(remoteDir + "/zero", "");
  fs::create_directories(remoteDir + "/t/u");
  testapp::WriteFile(remoteDir + "/t/u/deep.dat", Content(1300, 1));
  testapp::SetModificationTime(remoteDir + "/t/u/deep.dat", 1111111111);
  // The directory's time is set last, because creating an entry in it would move the time again.
  testapp::SetModificationTime(remoteDir + "/t/u", 1222222222);

  EXPECT_FALSE(Run({}, {Target(remoteDir + "/one.txt"), dir})) << testapp::LogText();
  EXPECT_EQ(testapp::ReadFile(Path("one.txt")), Content(5000, 9));
  EXPECT_FALSE(Run({}, {Target(remoteDir + "/zero"), dir})) << testapp::LogText();
  // Existence is checked apart from the content, so the test does not rest on what ReadFile gives
  // for a missing file.
  EXPECT_TRUE(testapp::Exists(Path("zero")));
  EXPECT_EQ(testapp::ReadFile(Path("zero")), "");
  EXPECT_FALSE(Run({.preserve = true, .recursive = true}, {Target(remoteDir + "/t"), dir}))
      << testapp::LogText();
  EXPECT_EQ(testapp::ReadFile(Path("t/u/deep.dat")), Content(1300, 1));
  EXPECT_EQ(testapp::ModificationTime(Path("t/u/deep.dat")), 1111111111);
  EXPECT_EQ(testapp::ModificationTime(Path("t/u")), 1222222222);  // after its contents
  EXPECT_EQ(transfer.errorCount, 0);
}

// Many small files: each one's data, status byte and answer meet in the
// sockets boundary's buffers in every arrangement; each file must end whole,
// in both directions, sizes around the 512-byte block included.
TEST_F(RealPeerTest, SendsAndFetchesATreeOf300SmallFilesWhole) {
  constexpr int kFiles = 300;
  // File i takes size i % 9, so full, empty and one-byte files follow each other directly. Files
  // 251 apart share a seed pattern but not a size: f000 has 1024 bytes, f251 has 2048.
  const size_t sizes[] = {1024, 0, 1, 511, 512, 513, 1023, 1025, 2048};
  auto name = [](int i) {
    std::string digits = std::to_string(i);
    // Pads to three digits, so 7 becomes f007.dat. The number must stay below 1000: with four
    // digits the unsigned subtraction would wrap to a huge length.
    return "f" + std::string(3 - digits.size(), '0') + digits + ".dat";
  };
  auto size = [&sizes](int i) { return sizes[i % std::size(sizes)]; };
  mkdir(Path("small").c_str(), 0755);
  for (int i = 0; i < kFiles; ++i) testapp::WriteFile(Path("small/" + name(i)), Content(size(i), i));
  std::string remoteDir = remote->freshDir("small");
  EXPECT_FALSE(Run({.recursive = true}, {Path("small"), Target(remoteDir)})) << testapp::LogText();
  // The target directory exists beforehand, so the tree lands below it as back/small, where the
  // checks look.
  mkdir(Path("back").c_str(), 0755);
  EXPECT_FALSE(Run({.recursive = true}, {Target(remoteDir + "/small"), Path("back")})) << testapp::LogText();
  int whole = 0;
  for (int i = 0; i < kFiles; ++i) {
    bool sent = testapp::ReadFile(remoteDir + "/small/" + name(i)) == Content(size(i), i);
    bool fetched = testapp::ReadFile(Path("back/small/" + name(i))) == Content(size(i), i);
    // The first leg that failed is named: "arrived wrong" if the remote copy differs, even when
    // the fetched one differs too, and "came back wrong" if only the fetched one does.
    EXPECT_TRUE(sent && fetched) << name(i) << (sent ? " came back wrong" : " arrived wrong");
    whole += sent && fetched;
  }
  EXPECT_EQ(whole, kFiles);
  // Comparing known names cannot reveal extra ones, such as a file made from data mistaken for a
  // record, so the entries are counted as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("back/small")), fs::directory_iterator()), kFiles);
  EXPECT_EQ(transfer.errorCount, 0);
}

// The remote shell splits the path into words and globs each, bracket
// classes included: what it gives is received.
TEST_F(RealPeerTest, FetchesWhatTheShellMakesOfWordsAndClasses) {
  std::string remoteDir = remote->freshDir("words");
  // The class pattern must match ba and fa but leave out 1a, whose first character is a digit, and
  // fb, which does not end in a.
  for (const char* name : {"fa", "fb", "ba", "1a"}) testapp::WriteFile(remoteDir + "/" + name, name);
  struct Case {
    std::string request;
    std::vector<std::string> received;
  } cases[] = {
      {remoteDir + "/fa " + remoteDir + "/fb", {"fa", "fb"}},
      {remoteDir + "/[[:alpha:]]a", {"ba", "fa"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.request);
    // The row's index in the array gives into0 and into1, so no row sees files received by
    // another.
    std::string into = Path("into" + std::to_string(&row - cases));
    mkdir(into.c_str(), 0755);
    EXPECT_FALSE(Run({}, {Target(row.request), into})) << testapp::LogText() << remote->log();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(into)) names.push_back(entry.path().filename());
    // Directory order is unspecified; the names are sorted, and the expected lists must therefore
    // be written in sorted order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, row.received);
    EXPECT_EQ(transfer.errorCount, 0);
  }
}

TEST_F(RealPeerTest, RemoteErrorIsCountedAndTheRunGoesOn) {
  std::string remoteDir = remote->freshDir("missing");
  // Run returns whether the run was aborted, not whether all went well: a missing remote file
  // gives false here and shows up in errorCount.
  EXPECT_FALSE(Run({}, {Target(remoteDir + "/nothing"), dir}));
  EXPECT_EQ(transfer.errorCount, 1);
}

// A login name the remote user's ~/.rhosts does not name: in.rshd's own
// refusal, then where the trust is given.
TEST_F(RealPeerTest, AnUntrustedLoginNameIsToldWhereTrustIsGiven) {
  // Replaces the accepted name from SetUp. The same name must stand in the log text expected
  // below.
  settings.localUser = "untrusted";
  std::string remoteDir = remote->freshDir("untrusted");
  testapp::WriteFile(Path("f.txt"), "x");
  Run({}, {Path("f.txt"), Target(remoteDir)});
  std::string log = testapp::LogText();
  EXPECT_NE(log.find("Permission denied.\n"), std::string::npos) << log << remote->log();
  EXPECT_NE(log.find("rcmd: the remote user's ~/.rhosts (or the host's /etc/hosts.equiv) must name this host, "
                     "as the remote host finds its address, and the login name untrusted\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
  EXPECT_FALSE(std::filesystem::exists(remoteDir + "/f.txt"));
}

// Gives the permission bits with setuid, setgid and sticky, without the file type. A symbolic link
// is not followed. If lstat fails the zeroed struct gives 0, which matches none of the modes
// expected here.
unsigned ModeOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Private files stay private both ways: what the remote's rcp sends arrives
// with its bits (less the umask), and with -p ours go out with theirs.
TEST_F(RealPeerTest, PermissionBitsArriveAndGoNeverWider) {
  std::string remoteDir = remote->freshDir("modes");
  struct stat owner {};
  ASSERT_EQ(stat(remoteDir.c_str(), &owner), 0);
  fs::create_directories(remoteDir + "/private");
  testapp::WriteFile(remoteDir + "/id_rsa", "secret");
  testapp::WriteFile(remoteDir + "/private/key", "k");
  // The test made these files under its own user. They are given to the owner of the fresh
  // directory, since modes such as 0600 would otherwise shut out the remote user.
  for (const char* name : {"", "/private", "/id_rsa", "/private/key"})
    ASSERT_EQ(chown((remoteDir + name).c_str(), owner.st_uid, owner.st_gid), 0);
  chmod((remoteDir + "/id_rsa").c_str(), 0600);
  chmod((remoteDir + "/private").c_str(), 0700);
  chmod((remoteDir + "/private/key").c_str(), 0640);
  // The umask belongs to the whole process, so it is fixed for the runs and put back afterwards.
  // 022 removes write for group and others, which 0600, 0700 and 0640 do not have, so the modes
  // are expected unchanged.
  mode_t savedMask = umask(022);
  EXPECT_FALSE(Run({}, {Target(remoteDir + "/id_rsa"), dir})) << testapp::LogText();
  EXPECT_FALSE(Run({.preserve = true, .recursive = true}, {Target(remoteDir + "/private"), dir}))
      << testapp::LogText();
  EXPECT_EQ(ModeOf(Path("id_rsa")), 0600u);
  EXPECT_EQ(ModeOf(Path("private")), 0700u);
  EXPECT_EQ(ModeOf(Path("private/key")), 0640u);

  std::string back = remote->freshDir("modes-back");
  // Differs from the 0640 that was fetched, so the check on the far side proves that the file's
  // present bits were sent.
  chmod(Path("private/key").c_str(), 0604);
  EXPECT_FALSE(Run({.preserve = true, .recursive = true}, {Path("private"), Target(back)}))
      << testapp::LogText() << remote->log();
  umask(savedMask);
  EXPECT_EQ(testapp::ReadFile(back + "/private/key"), "k");
  EXPECT_EQ(ModeOf(back + "/private"), 0700u);
  EXPECT_EQ(ModeOf(back + "/private/key"), 0604u);
  EXPECT_EQ(transfer.errorCount, 0);
}

// The sockets the boundary held each time a file's byte count was shown.
std::vector<int> openSockets;
void RecordOpenSockets(int, std::int64_t) { openSockets.push_back(winsock::OpenSocketCount()); }

TEST_F(RealPeerTest, TwoSourcesInOneRunOneConnectionAtATimeAndNeverIntoAFile) {
  std::string remoteDir = remote->freshDir("two");
  testapp::WriteFile(remoteDir + "/one.txt", Content(3000, 1));
  testapp::WriteFile(remoteDir + "/two.txt", "2");

  // The vector is global, so it is emptied before the observer is set; the observer is removed
  // right after the run, and the later run adds nothing.
  openSockets.clear();
  SetNumberObserver(RecordOpenSockets);
  bool aborted = Run({}, {Target(remoteDir + "/one.txt"), Target(remoteDir + "/two.txt"), dir});
  SetNumberObserver(nullptr);
  EXPECT_FALSE(aborted) << testapp::LogText() << remote->log();
  EXPECT_EQ(testapp::ReadFile(Path("one.txt")), Content(3000, 1));
  EXPECT_EQ(testapp::ReadFile(Path("two.txt")), "2");
  // Counts shown during both files: the first connection was closed before
  // the second was opened.
  ASSERT_GE(openSockets.size(), 2u);
  // With no counts at all this comparison would hold trivially, hence the size check before it. A
  // 2 would mean that both connections were open at once.
  EXPECT_EQ(openSockets, std::vector<int>(openSockets.size(), 1));
  EXPECT_EQ(transfer.errorCount, 0);

  // The same two into a file: refused before the remote sends anything.
  std::string file = Path("plain");
  testapp::WriteFile(file, "keep");
  EXPECT_TRUE(Run({}, {Target(remoteDir + "/one.txt"), Target(remoteDir + "/two.txt"), file}));
  EXPECT_EQ(testapp::ReadFile(file), "keep");
  // The aborted run must have closed its sockets too.
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// The real peer on the IPv6 loopback address, which there is only one of:
// these tests hold the ctest lock "network".
class RealPeerIpv6Test : public RealPeerTest {
 protected:
  // Does not go through RealPeerTest::SetUp, which would start a peer on its default address. The
  // name "real" is not mapped here, so these tests write the host themselves instead of using
  // Target.
  void SetUp() override {
    PEERS_SKIP_UNLESS_REAL_PEER();
    EngineTest::SetUp();
    remote = std::make_unique<peers::RealPeer>("::1");
    settings.localUser = remote->clientUser();
  }
};

// A user before the brackets, or none: the remote user is then the local one.
TEST_F(RealPeerIpv6Test, SendsAndFetchesByTheAddressInBrackets) {
  std::string remoteDir = remote->freshDir("six");
  testapp::WriteFile(Path("f.dat"), Content(70000, 6));
  // The brackets keep the colons inside the address apart from the one that starts the path.
  EXPECT_FALSE(Run({.preserve = true}, {Path("f.dat"), remote->user() + "@[::1]:" + remoteDir}))
      << testapp::LogText() << remote->log();
  EXPECT_EQ(testapp::ReadFile(remoteDir + "/f.dat"), Content(70000, 6));

  settings.localUser = remote->user();
  mkdir(Path("back").c_str(), 0755);
  EXPECT_FALSE(Run({}, {"[::1]:" + remoteDir + "/f.dat", Path("back")})) << testapp::LogText() << remote->log();
  EXPECT_EQ(testapp::ReadFile(Path("back/f.dat")), Content(70000, 6));
  EXPECT_EQ(transfer.errorCount, 0);
}

TEST_F(RealPeerIpv6Test, ANameWithAnIpv6AddressOnlyOrAfterARefusingOne) {
  winsock::SetHostOverride("six", "six.test", {"::1"});
  // The refusing address stands first, so the copy succeeds only if the program goes on to the
  // second.
  winsock::SetHostOverride("both", "both.test", {"127.0.0.250", "::1"});
  for (const char* host : {"six", "both"}) {
    SCOPED_TRACE(host);
    // Clearing in each round leaves only the log of "both" after the loop. The two checks there
    // depend on it, so "both" must stay last.
    testapp::ClearLog();
    std::string remoteDir = remote->freshDir(host);
    testapp::WriteFile(Path("g.txt"), host);
    EXPECT_FALSE(Run({}, {Path("g.txt"), remote->user() + "@" + host + ":" + remoteDir}))
        << testapp::LogText() << remote->log();
    EXPECT_EQ(testapp::ReadFile(remoteDir + "/g.txt"), host);
  }
  // 10061 is the Windows sockets code for a refused connection.
  EXPECT_NE(testapp::LogText().find("connect to address 127.0.0.250: Socket Error 10061: "), std::string::npos)
      << testapp::LogText();
  EXPECT_NE(testapp::LogText().find("\nTrying ::1...\n"), std::string::npos)
      << testapp::LogText();
}

}  // namespace
