// Command-line words, arguments and the driver's refusals.
#include <filesystem>

#include "engine/engine_fixture.h"
#include "platform/dos/dos.h"
#include "platform/win/testing.h"

namespace {

class CommandLineTest : public EngineTest {
 protected:
  // Parses tarn's words; the peer records what the remote was asked to run.
  int Parse(std::vector<std::string> words) {
    storage = std::move(words);
    storage.insert(storage.begin(), "tarn");
    pointers.clear();
    for (auto& word : storage) pointers.push_back(word.data());
    try {
      return ParseCommandLineWords(static_cast<int>(pointers.size()), pointers.data());
    } catch (const win::Throw&) {
      return -1;
    }
  }
};

// The remote answers the handshake and refuses every record with a warning.
void RefuseEverything(peers::Connection& c) {
  AcceptRcp(c);
  c.send("\0"sv);
  for (std::string line = c.readLine(); !line.empty(); line = c.readLine()) {
    if (line[0] == '\x01') continue;  // our echo of the warning
    c.send("\x01no\n"sv);
  }
}

TEST_F(CommandLineTest, SwitchWordsAndSources) {
  testapp::WriteFile(Path("f"), "1");
  struct Case {
    std::vector<std::string> words;
    std::string command;
    std::string records;  // what reached the remote after the handshake
  } cases[] = {
      {{"-rp", Path("f"), "peer:dir"}, "rcp -r -p -t dir", "T"},
      {{"-", Path("f"), "peer:dir"}, "rcp -t dir", "C0600 1 f\n"},
      {{Path("f"), "-r", "peer:dir"}, "rcp -d -t dir", "C0600 1 f\n"},
      {{"-d", "-p", "-pp", Path("f"), "peer:"}, "rcp -p -d -t .", "T"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.command);
    peers::ScriptedPeer peer("", RefuseEverything);
    HostFor(peer);
    EXPECT_EQ(Parse(row.words), 0);  // the refusals are counted errors
    ASSERT_TRUE(peer.waitDone());
    EXPECT_EQ(peer.handshake(0).command, row.command);
    std::string after = peer.received(0).substr(peer.received(0).find(row.command) + row.command.size() + 1);
    EXPECT_EQ(after.substr(0, row.records.size()), row.records);
  }
  // f -r peer:dir: -r is a second source, a file that does not exist.
  EXPECT_NE(testapp::LogText().find("rcp: -r: not a directory!."), std::string::npos);
}

// The remote takes every record of a send, and each file's data.
void TakeEverything(peers::Connection& c) {
  AcceptRcp(c);
  c.send("\0"sv);
  for (std::string line = c.readLine(); !line.empty(); line = c.readLine()) {
    c.send("\0"sv);
    if (line[0] != 'C') continue;
    std::size_t size = std::stoul(line.substr(6));
    c.readExactly(size + 1);
    c.send("\0"sv);
  }
}

// -N keeps the names of a send as they are, combined with the other
// letters, for its copy alone; names=native does the same for every copy.
TEST_F(CommandLineTest, NKeepsTheNamesOfThatCopy) {
  std::filesystem::create_directories(Path("Tree"));
  testapp::WriteFile(Path("Tree/Mixed.TXT"), "1");
  struct Case {
    bool setting;
    std::vector<std::string> switches;
    std::string fileRecord;  // its end: the name sent
  } cases[] = {
      {false, {"-rpN"}, " 1 Mixed.TXT\n"},
      {false, {"-r", "-N"}, " 1 Mixed.TXT\n"},
      {false, {"-r"}, " 1 mixed.txt\n"},
      {true, {"-r"}, " 1 Mixed.TXT\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.switches[0] + (row.setting ? " names=native" : ""));
    settings.nativeNames = row.setting;
    peers::ScriptedPeer peer("", TakeEverything);
    HostFor(peer);
    std::vector<std::string> words = row.switches;
    words.push_back(Path("Tree"));
    words.push_back("peer:dir");
    EXPECT_EQ(Parse(words), 1) << testapp::LogText();
    ASSERT_TRUE(peer.waitDone());
    EXPECT_NE(peer.received(0).find(" 0 Tree\n"), std::string::npos) << peer.received(0);
    EXPECT_NE(peer.received(0).find(row.fileRecord), std::string::npos) << peer.received(0);
    EXPECT_EQ(settings.nativeNames, row.setting) << "the setting stays as it was";
    EXPECT_FALSE(dos::NamesFoundExactly()) << "names are found as before once the copy ends";
  }
  settings.nativeNames = false;
}

TEST_F(CommandLineTest, UnknownSwitchRunsNothing) {
  EXPECT_EQ(Parse({"-rx", "f", "peer:dir"}), 0);
  EXPECT_EQ(testapp::LogText(), "Unknown command line option (x)\n");
}

TEST_F(CommandLineTest, CleanCopyReturnsOne) {
  testapp::WriteFile(Path("f"), "1");
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 f\n", "1");
    c.readUntilClose();
  });
  HostFor(peer);
  EXPECT_EQ(Parse({Path("f"), "peer:dir"}), 1);
  ASSERT_TRUE(peer.waitDone());
}

TEST_F(CommandLineTest, TooFewArgumentsShowTheUsage) {
  EXPECT_EQ(Parse({"only"}), -1);
  EXPECT_EQ(testapp::LogText(), "usage: rcp [-p] f1 f2; or: rcp [-rp] f1 ... fn directory\n");
}

TEST_F(CommandLineTest, InvalidUserNamesAreRefusedBeforeConnecting) {
  EXPECT_EQ(Parse({"f", "bad.user@peer:dir"}), -1);
  EXPECT_EQ(testapp::LogText(), "rcp: invalid user name bad.user\ninvalid user name\n");
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

TEST(FindRemoteColon, Table) {
  struct Case {
    std::string argument;
    int colon;  // -1: local
  } cases[] = {
      {"host:dir", 4}, {"host:a:b", 4}, {"dir/x:y", -1}, {"c:\\temp", -1},
      {"X:\\TEMP", 1}, {"plain", -1},   {"u@h:", 3},     {":x", 0},
      // An IPv6 address in brackets holds the colons of the host.
      {"[::1]:d", 5}, {"u@[::1]:a:b", 7}, {"[2001:db8::1]:", 13}, {"@[::1]:d", 6},
      {"u@[fe80::1%eth0]:d", 16},
      // Anything else in brackets goes by the first colon, as before.
      {"[::1]", 1}, {"[::1:d", 1}, {"[name]:d", 6}, {"[::1]x:d", 1}, {"[::1]/x:y", 1}, {"d/[::1]:x", -1},
  };
  for (auto& c : cases) {
    std::string argument = c.argument;
    char* found = FindRemoteColon(argument.data());
    EXPECT_EQ(found ? static_cast<int>(found - argument.data()) : -1, c.colon) << c.argument;
  }
}

TEST_F(CommandLineTest, FetchWithoutHostPartWarnsAndGoesOn) {
  win::testing::MessageBoxes().clear();
  EXPECT_EQ(Parse({"localonly", dir}), 1);
  ASSERT_EQ(win::testing::MessageBoxes().size(), 1u);
  EXPECT_EQ(win::testing::MessageBoxes()[0].text.rfind("local to local not supported!: (", 0), 0u);
  EXPECT_EQ(transfer.errorCount, 0);
}

// The IPv6 loopback address as typed, with and without a user, both ways;
// brackets that hold no IPv6 address name no host. The tests that use ::1
// hold the ctest lock "network".
TEST_F(CommandLineTest, AnIpv6AddressInBrackets) {
  testapp::WriteFile(Path("f"), "1");
  auto take = [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 f\n", "1");
    c.readUntilClose();
  };
  auto give = [](peers::Connection& c) {
    AcceptRcp(c);
    c.expect("\0"sv);
    ProvideFile(c, "C0644 2 g\n", "ab");
  };
  struct Case {
    std::vector<std::string> words;
    peers::Script script;
    std::string remoteUser, command;
  } cases[] = {
      {{Path("f"), "[::1]:d"}, take, "local", "rcp -t d"},
      {{Path("f"), "bob@[::1]:d"}, take, "bob", "rcp -t d"},
      {{"[::1]:g", dir}, give, "local", "rcp -f g"},
      {{"bob@[::1]:g", dir}, give, "bob", "rcp -f g"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.words[0] + " " + row.words[1]);
    peers::ScriptedPeer peer("::1", row.script);
    EXPECT_EQ(Parse(row.words), 1) << testapp::LogText();
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    EXPECT_EQ(peer.handshake(0).remoteUser, row.remoteUser);
    EXPECT_EQ(peer.handshake(0).command, row.command);
  }
  EXPECT_EQ(testapp::ReadFile(Path("g")), "ab");

  struct Refused {
    std::string target, logged;
  } refused[] = {
      {"[::1:d", "error: host [ unknown"},
      {"[peer]:d", "error: host [peer] unknown"},
  };
  winsock::SetHostOverride("peer", "peer.test", {"127.0.0.250"});
  for (const Refused& row : refused) {
    testapp::ClearLog();
    EXPECT_EQ(Parse({Path("f"), row.target}), -1);
    EXPECT_EQ(testapp::LogText().rfind(row.logged, 0), 0u) << testapp::LogText();
  }
}

}  // namespace
