// The sending side when the local files do not hold still or are odd: files
// that change size while they go out, very long names, sizes past 4 GiB,
// links in a tree, and directories an ordinary user may not read.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "engine/engine_fixture.h"
#include "engine/ordinary_user.h"

namespace {

class UnluckySendTest : public EngineTest {
 protected:
  // Sends sources to a sink that takes every record and every file. onFile
  // runs once a C record has arrived, before the remote answers it.
  std::string Sent(TransferFlags flags, std::vector<std::string> sources,
                   std::function<void(const std::string&)> onFile = nullptr) {
    peers::ScriptedPeer peer("", [onFile](peers::Connection& c) {
      AcceptRcp(c);
      c.send("\0"sv);
      for (std::string line = c.readLine(); !line.empty(); line = c.readLine()) {
        if (line[0] == '\x01') continue;  // our error record: no answer
        if (line[0] == 'C' && onFile) onFile(line);
        c.send("\0"sv);
        if (line[0] != 'C') continue;
        std::size_t size = std::strtoull(line.c_str() + 6, nullptr, 10);
        c.readExactly(size);
        std::string status = c.readExactly(1);
        if (status == "\x01") c.readLine();
        c.send("\0"sv);
      }
    });
    return SendThrough(peer, flags, std::move(sources), &aborted);
  }

  bool aborted = false;
};

// The record keeps the size taken when the file was opened, and exactly that
// many bytes follow; a file cut short is made up with zeros and an error.
TEST_F(UnluckySendTest, AFileThatChangesSizeWhileSentKeepsTheStreamInStep) {
  const std::string data(200000, 'a');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string expectedData, expectedStatus;
  } cases[] = {
      {"grows", [&](const std::string&) { testapp::WriteFile(Path("f"), data + "more"); }, data,
       "\0"s},
      {"truncated to 0", [&](const std::string&) { EXPECT_EQ(truncate(Path("f").c_str(), 0), 0); },
       std::string(data.size(), '\0'), "\x01rcp: " + Path("f") + ": " + std::strerror(EIO) + "\n"},
      {"shrinks", [&](const std::string&) { EXPECT_EQ(truncate(Path("f").c_str(), 100), 0); },
       std::string(100, 'a') + std::string(data.size() - 100, '\0'),
       "\x01rcp: " + Path("f") + ": " + std::strerror(EIO) + "\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testapp::WriteFile(Path("f"), data);
    testapp::WriteFile(Path("after"), "z");
    bool changed = false;
    std::string sent = Sent({}, {Path("f"), Path("after")}, [&](const std::string& line) {
      if (!changed && line.ends_with(" f\n")) row.change(line);
      changed = true;
    });
    EXPECT_FALSE(aborted);
    EXPECT_EQ(peers::Escape(sent), peers::Escape("C0600 200000 f\n" + row.expectedData +
                                                 row.expectedStatus + "C0600 1 after\nz\0"s));
  }
}

// A name of 255 bytes goes whole; a size past 4 GiB is written in full.
TEST_F(UnluckySendTest, ALongNameAndASizePast4GiBGoIntoTheRecordWhole) {
  const std::string longName(255, 'n');
  testapp::WriteFile(Path(longName), "x");
  const long long big = 5LL << 30;
  {
    int fd = open(Path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, big), 0);
    close(fd);
  }
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 " + longName + "\n", "x");
    c.expect("C0600 " + std::to_string(big) + " big\n");
    c.close();  // the rest is not worth 5 GiB of loopback
  });
  Run({}, {Path(longName), Path("big"), HostFor(peer) + ":d"});
  EXPECT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  unlink(Path("big").c_str());
}

// -r follows a link as rcp does (the file outside the tree goes out under the
// link's name); a link back to a directory being sent is refused once.
TEST_F(UnluckySendTest, LinksInATreeAreFollowedAndALoopIsRefused) {
  std::string outside = testapp::TempDir();
  testapp::WriteFile(outside + "/secret", "s");
  mkdir(Path("tree").c_str(), 0755);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), Path("tree/link").c_str()), 0);
  ASSERT_EQ(symlink(".", Path("tree/self").c_str()), 0);
  std::string sent = Sent({.recursive = true}, {Path("tree")});
  EXPECT_FALSE(aborted);
  // The entries go in the directory's own order.
  for (const std::string& expected :
       {"C0600 1 link\ns\0"s, "\x01rcp: " + Path("tree") + "\\self: " + std::strerror(ELOOP) + "\n"})
    EXPECT_NE(sent.find(expected), std::string::npos) << peers::Escape(expected) << " in " << peers::Escape(sent);
  EXPECT_EQ(sent.size(), "D0700 0 tree\nC0600 1 link\ns\0E\n"s.size() + 1 +
                             ("rcp: " + Path("tree") + "\\self: " + std::strerror(ELOOP) + "\n").size());
}

// As an ordinary user: an unreadable directory or file is an error record of
// its own; its siblings still go out and the levels stay in step.
TEST_F(UnluckySendTest, WhatAnOrdinaryUserMayNotReadIsAnErrorAndTheRestGoesOut) {
  constexpr uid_t kNobody = 65534;
  chmod(dir.c_str(), 0755);
  mkdir(Path("tree").c_str(), 0755);
  testapp::WriteFile(Path("tree/a"), "1");
  mkdir(Path("tree/locked").c_str(), 0755);
  testapp::WriteFile(Path("tree/locked/x"), "2");
  mkdir(Path("tree/unsearchable").c_str(), 0755);
  testapp::WriteFile(Path("tree/unsearchable/y"), "3");
  testapp::WriteFile(Path("tree/private"), "4");
  testapp::WriteFile(Path("tree/z"), "5");
  chmod(Path("tree/locked").c_str(), 0);
  chmod(Path("tree/unsearchable").c_str(), 0644);
  chmod(Path("tree/private").c_str(), 0);
  std::string sent;
  {
    OrdinaryUserThread user(kNobody);
    ASSERT_TRUE(user.ok()) << std::strerror(errno);
    ASSERT_EQ(open(Path("tree/private").c_str(), O_RDONLY), -1) << "root's override is still there";
    sent = Sent({.recursive = true}, {Path("tree")});
  }
  EXPECT_FALSE(aborted);
  std::string denied = std::strerror(EACCES);
  std::string tree = "\x01rcp: " + Path("tree") + "\\";
  // The entries go in the directory's own order.
  for (const std::string& expected :
       {"C0600 1 a\n1\0"s, tree + "locked: " + denied + "\n",
        "D0700 0 unsearchable\n"s + tree + "unsearchable\\y: " + denied + "\nE\n",
        tree + "private: " + denied + "\n", "C0600 1 z\n5\0"s})
    EXPECT_NE(sent.find(expected), std::string::npos) << peers::Escape(expected) << " in " << peers::Escape(sent);
  EXPECT_TRUE(sent.starts_with("D0700 0 tree\n")) << peers::Escape(sent);
  EXPECT_TRUE(sent.ends_with("E\n")) << peers::Escape(sent);
}

}  // namespace
