// The Browse dialog's listing over ssh: SFTP against dropbear (which runs
// OpenSSH's sftp-server) and sshd, names and attributes as the server gives
// them, the paths the dialog asks for, a receive of two listed files and a
// cancel while the server stalls.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "net/listing.h"
#include "net/recorded_listing.h"
#include "net/ssh_fixture.h"

namespace {

namespace fs = std::filesystem;
using peers::SshServer;

bool NoCancel() { return false; }

class SshListingTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    remote->authorize(clientKey);
    remoteDir = remote->freshDir("list");
  }

  ListingResult List(const std::string& path, Recorded* listed, bool (*cancelWanted)() = NoCancel) {
    return ListOverSsh({.host = "peer", .localUser = {}, .remoteUser = {}, .path = path}, listed, cancelWanted);
  }
  static std::map<std::string, RemoteEntry> ByName(const Recorded& listed) {
    std::map<std::string, RemoteEntry> byName;
    for (const RemoteEntry& entry : listed.entries) byName[entry.name] = entry;
    return byName;
  }

  std::string remoteDir;
};

ListedTime LocalParts(std::time_t seconds) {
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min};
}

// Blanks, quotes, a line end, UTF-8 and all dots arrive byte for byte; the
// kind, size and time come from the attributes, a link's kind from its
// target.
TEST_P(SshListingTest, TrickyNamesAndTheirAttributesArriveAsTheServerGivesThem) {
  struct Case {
    std::string name;
    RemoteKind kind;
    std::int64_t size;
  };
  const Case cases[] = {
      {"a b", RemoteKind::File, 3},          {"it's", RemoteKind::File, 4},
      {"new\nline", RemoteKind::File, 8},    {"caf\xC3\xA9", RemoteKind::File, 5},
      {"...", RemoteKind::File, 3},          {"\"q\"", RemoteKind::File, 3},
      {" ", RemoteKind::File, 1},            {"sub", RemoteKind::Directory, -1},
      {"to-file", RemoteKind::Link, -1},     {"to-sub", RemoteKind::LinkToDirectory, -1},
      {"fifo", RemoteKind::Other, -1},
  };
  for (const Case& c : cases) {
    const std::string path = remoteDir + "/" + c.name;
    if (c.kind == RemoteKind::File) testapp::WriteFile(path, std::string(static_cast<std::size_t>(c.size), 'x'));
  }
  fs::create_directory(remoteDir + "/sub");
  fs::create_symlink("a b", remoteDir + "/to-file");
  fs::create_directory_symlink("sub", remoteDir + "/to-sub");
  ASSERT_EQ(::mkfifo((remoteDir + "/fifo").c_str(), 0644), 0);
  testapp::SetModificationTime(remoteDir + "/a b", 1700000000);

  Recorded listed;
  ListingResult result = List(remoteDir, &listed);
  ASSERT_EQ(result.end, ListingEnd::Complete) << result.message << "\n" << Why();
  EXPECT_EQ(listed.directory, fs::canonical(remoteDir).string());
  std::map<std::string, RemoteEntry> byName = ByName(listed);
  EXPECT_EQ(byName.size(), std::size(cases));  // no . or ..
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(byName.count(c.name), 1u) << Why();
    const RemoteEntry& entry = byName[c.name];
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_FALSE(entry.nameCut);
    EXPECT_TRUE(entry.modified.has_value());
  }
  EXPECT_EQ(byName["a b"].modified, LocalParts(1700000000));
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// What the dialog asks for: the home when empty, entering and leaving a
// directory, a file's directory, a relative path (from the home); a path
// the server refuses fails with its reason.
TEST_P(SshListingTest, ThePathShownIsTheServersCanonicalOne) {
  fs::create_directory(remoteDir + "/sub");
  testapp::WriteFile(remoteDir + "/sub/inner", "i");
  testapp::WriteFile(remoteDir + "/file", "f");
  fs::create_directory(remoteDir + "/closed");
  ::chmod((remoteDir + "/closed").c_str(), 0700);  // root's: the peer's user may not read it
  const std::string canonical = fs::canonical(remoteDir).string();
  struct Case {
    std::string path;
    ListingEnd end;
    std::string listed;  // the directory, or a part of the failure's message
  };
  const Case cases[] = {
      {"", ListingEnd::Complete, fs::canonical(remote->home()).string()},
      {remoteDir + "/sub", ListingEnd::Complete, canonical + "/sub"},
      {remoteDir + "/sub/..", ListingEnd::Complete, canonical},
      {remoteDir + "/file", ListingEnd::Complete, canonical},
      {fs::path(remoteDir).filename().string() + "/sub", ListingEnd::Complete, canonical + "/sub"},
      {remoteDir + "/missing/x", ListingEnd::Failed, "no such directory"},
      {remoteDir + "/closed", ListingEnd::Failed, "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorded listed;
    ListingResult result = List(c.path, &listed);
    ASSERT_EQ(result.end, c.end) << result.message << "\n" << Why();
    if (c.end == ListingEnd::Complete) {
      EXPECT_EQ(listed.directory, c.listed);
    } else {
      EXPECT_NE(result.message.find(c.listed), std::string::npos) << result.message;
    }
  }
  Recorded sub;
  ASSERT_EQ(List(remoteDir + "/sub", &sub).end, ListingEnd::Complete);
  ASSERT_EQ(sub.entries.size(), 1u);
  EXPECT_EQ(sub.entries[0].name, "inner");
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// Two files chosen from a listing are received over scp as listed.
TEST_P(SshListingTest, TwoListedFilesAreReceived) {
  testapp::WriteFile(remoteDir + "/one", "first");
  testapp::WriteFile(remoteDir + "/two", "second");
  testapp::WriteFile(remoteDir + "/three", "third");
  Recorded listed;
  ASSERT_EQ(List(remoteDir, &listed).end, ListingEnd::Complete) << Why();
  std::map<std::string, RemoteEntry> byName = ByName(listed);
  ASSERT_EQ(byName.count("one") + byName.count("two"), 2u);
  std::string back = Path("back");
  fs::create_directories(back);
  ASSERT_FALSE(Run({}, {"peer:" + listed.directory + "/one", "peer:" + listed.directory + "/two", back})) << Why();
  EXPECT_EQ(transfer.outcome, RunOutcome::Copied) << Why();
  EXPECT_EQ(testapp::ReadFile(back + "/one"), "first");
  EXPECT_EQ(testapp::ReadFile(back + "/two"), "second");
  EXPECT_FALSE(fs::exists(back + "/three"));
}

std::string stallMark;  // exists once the stalled server's command runs
bool ServerStalls() { return fs::exists(stallMark); }

// A server that never answers the SFTP handshake (the key's command reads
// and says nothing, its output left open): a cancel ends the wait, nothing is left open.
TEST_P(SshListingTest, ACancelEndsTheWaitForAStalledServer) {
  stallMark = remoteDir + "/stalled";
  remote->authorize(clientKey, "command=\"touch " + stallMark + "; cat >/dev/null\"");
  Recorded listed;
  ListingResult result = List(remoteDir, &listed, ServerStalls);
  EXPECT_EQ(result.end, ListingEnd::Cancelled) << result.message << "\n" << Why();
  EXPECT_TRUE(fs::exists(stallMark)) << Why();
  EXPECT_TRUE(listed.directory.empty());
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// A dropbear that finds no sftp-server (as on many small routers): the
// listing says so at once, nothing waits on, nothing is left open.
class SftpMissingTest : public SshTest {
 protected:
  void SetUp() override {
    StartPeer(SshServer::Dropbear, "", true);
    if (IsSkipped() || HasFatalFailure()) return;
    remote->authorize(clientKey);
  }
};

TEST_F(SftpMissingTest, TheListingSaysTheHostOffersNoWorkingSftp) {
  Recorded listed;
  ListingResult result = ListOverSsh({.host = "peer", .localUser = {}, .remoteUser = {}, .path = {}}, &listed, NoCancel);
  EXPECT_EQ(result.end, ListingEnd::Failed) << Why();
  EXPECT_NE(result.message.find("the host offers no working SFTP"), std::string::npos) << result.message;
  EXPECT_TRUE(listed.directory.empty());
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SshListingTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

}  // namespace
