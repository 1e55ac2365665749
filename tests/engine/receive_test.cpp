// The receiving side against a scripted remote rcp -f.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cerrno>
#include <cstring>

#include "engine/engine_fixture.h"
#include "engine/fetch_filter.h"

namespace {

class ReceiveTest : public EngineTest {
 protected:
  // Fetches host:remotePath into the test's directory with a script that
  // starts after the client's first 0x00.
  bool Fetch(TransferFlags flags, const std::string& remotePath,
             std::function<void(peers::Connection&)> script, std::string target = "") {
    peer = std::make_unique<peers::ScriptedPeer>("", [script](peers::Connection& c) {
      AcceptRcp(c);
      if (!c.expect("\0"sv)) return;
      script(c);
    });
    return Run(flags, {HostFor(*peer) + ":" + remotePath, target.empty() ? dir : target});
  }
  std::unique_ptr<peers::ScriptedPeer> peer;
};

TEST_F(ReceiveTest, FileWithTimesInPiecesAndTheRecordAfterIt) {
  std::string content(512, 'q');
  bool aborted = Fetch({.preserve = true}, "*", [&](peers::Connection& c) {
    c.send("T100 0 200 0\n"sv);
    c.expect("\0"sv);
    c.send("C0644 512 data.bin\n"sv);
    c.expect("\0"sv);
    c.send(content.substr(0, 100));
    c.send(content.substr(100));
    c.send("\0"sv);
    c.expect("\0"sv);
    ProvideFile(c, "C0644 3 next\n", "abc");
    c.close();
  });
  EXPECT_FALSE(aborted) << testapp::LogText();
  ASSERT_TRUE(peer->waitDone()) << peer->report();
  EXPECT_TRUE(peer->ok()) << peer->report();
  EXPECT_EQ(peer->handshake(0).command, "rcp -p -f *");
  EXPECT_EQ(testapp::ReadFile(Path("data.bin")), content);
  EXPECT_EQ(testapp::ModificationTime(Path("data.bin")), 100);
  EXPECT_EQ(testapp::ReadFile(Path("next")), "abc");
  EXPECT_EQ(transfer.bytesMoved, 515);
  EXPECT_NE(testapp::LogText().find("rcp: done!\n"), std::string::npos);
}

TEST_F(ReceiveTest, MalformedRecordsAbortWithTheirReasons) {
  struct Case {
    std::string record;
    std::string reason;
  } cases[] = {
      {"\n", "unexpected <newline>"},
      {"T100 0 200\n", "atime.sec not delimited"},
      {"T100 0 200 0x\n", "atime.usec not delimited"},
      {"T1x\n", "mtime.sec not delimited"},
      {"T1 2x\n", "mtime.usec not delimited"},
      {"T99999999999999999999 0 0 0\n", "mtime.sec not delimited"},
      {"C644 10 a\n", "bad mode"},
      {"C0648 10 a\n", "bad mode"},
      {"C0644x10 a\n", "mode not delimited"},
      {"C0644 10\n", "size not delimited"},
      {"C0644 10 ../x\n", "unexpected filename"},
      {"C0644 10 a/b\n", "unexpected filename"},
      {"C0644 10 a\\b\n", "unexpected filename"},
      {"C0644 10 \n", "unexpected filename"},
      {"D0755 0 ..\n", "unexpected filename"},
      {"D0755 0 .\n", "unexpected filename"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(peers::Escape(row.record));
    testapp::ClearLog();
    std::string expected = "\x01rcp: protocol screwup: " + row.reason + "\n";
    bool aborted = Fetch({}, "*", [&](peers::Connection& c) {
      c.send("T1 0 1 0\n"sv);  // a first record, so the next is no plain text
      c.expect("\0"sv);
      c.send(row.record);
      c.expect(expected);
      c.readUntilClose();
    });
    EXPECT_TRUE(aborted);
    ASSERT_TRUE(peer->waitDone()) << peer->report();
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
  EXPECT_FALSE(testapp::Exists(Path("a")));
  EXPECT_FALSE(testapp::Exists(dir + "/../x"));
}

TEST_F(ReceiveTest, PlainTextFirstIsTheRemoteComplainingLaterAProtocolError) {
  bool aborted = Fetch({}, "*", [](peers::Connection& c) {
    c.send("sh: rcp: not found\n"sv);
    c.expect("\x01sh: rcp: not found\n");
    c.readUntilClose();
  });
  EXPECT_TRUE(aborted);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();

  aborted = Fetch({}, "*", [](peers::Connection& c) {
    c.send("\x01warning first\n"sv);
    c.send("sh: later\n"sv);
    c.expect("\x01rcp: protocol screwup: expected control record\n");
    c.readUntilClose();
  });
  EXPECT_TRUE(aborted);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();
  EXPECT_EQ(transfer.errorCount, 1);
}

TEST_F(ReceiveTest, LongLineIsReadAsTwoRecords) {
  std::string line = "D0755 0 " + std::string(600, 'n') + "\n";
  std::string cut = Path(std::string(511 - 8, 'n'));
  bool aborted = Fetch({.recursive = true}, "*", [&](peers::Connection& c) {
    c.send("T1 0 1 0\n"sv);
    c.expect("\0"sv);
    c.send(line);
    // The first 511 bytes are one record, whose name is too long to make;
    // the rest of the line is then read as the next record.
    // Error texts stop at 511 characters and still end their line.
    c.expect("\x01" + ("rcp: " + cut + ": " + std::strerror(ENAMETOOLONG)).substr(0, 510) + "\n");
    c.expect("\x01rcp: protocol screwup: expected control record\n");
    c.readUntilClose();
  });
  EXPECT_TRUE(aborted);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();
}

TEST_F(ReceiveTest, NestedLevelsEndingTwoDeepSayDoneThreeTimes) {
  bool aborted = Fetch({.recursive = true}, "top", [](peers::Connection& c) {
    c.send("D0755 0 top\n"sv);
    c.expect("\0"sv);
    c.send("D0755 0 inner\n"sv);
    c.expect("\0"sv);
    ProvideFile(c, "C0644 2 f\n", "hi");
    c.send("E\n"sv);
    c.expect("\0"sv);
    c.send("D0755 0 second\n"sv);
    c.expect("\0"sv);
    c.send("Exyz\n"sv);
    c.expect("\0"sv);
    c.send("D0755 0 third\n"sv);
    c.expect("\0"sv);
    c.close();
  });
  EXPECT_FALSE(aborted) << testapp::LogText();
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();
  EXPECT_EQ(testapp::ReadFile(Path("top/inner/f")), "hi");
  std::string log = testapp::LogText();
  size_t done = 0;
  for (size_t at = log.find("rcp: done!"); at != std::string::npos; at = log.find("rcp: done!", at + 1))
    ++done;
  EXPECT_EQ(done, 3u);
}

TEST_F(ReceiveTest, TimesApplyToFilesNotDirectories) {
  bool aborted = Fetch({.preserve = true, .recursive = true}, "d", [](peers::Connection& c) {
    c.send("T5000 0 5000 0\n"sv);
    c.expect("\0"sv);
    c.send("D0755 0 d\n"sv);
    c.expect("\0"sv);
    c.send("E\n"sv);
    c.expect("\0"sv);
    c.close();
  });
  EXPECT_FALSE(aborted);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(testapp::Exists(Path("d")));
  EXPECT_NE(testapp::ModificationTime(Path("d")), 5000);
}

TEST_F(ReceiveTest, DirectoryRecordForAnExistingFileIsRefused) {
  testapp::WriteFile(Path("plain"), "keep");
  bool aborted = Fetch({.recursive = true}, "*", [&](peers::Connection& c) {
    c.send("D0755 0 plain\n"sv);
    c.expect("\x01rcp: " + Path("plain") + ": " + std::strerror(ENOTDIR) + "\n");
    ProvideFile(c, "C0644 1 other\n", "o");
    c.close();
  });
  EXPECT_FALSE(aborted);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();
  EXPECT_EQ(testapp::ReadFile(Path("plain")), "keep");
  EXPECT_EQ(testapp::ReadFile(Path("other")), "o");
}

TEST_F(ReceiveTest, TheTargetKeepsItsCaseWhenLowerCaseNamesAnotherDirectory) {
  mkdir(Path("Work").c_str(), 0755);
  mkdir(Path("work").c_str(), 0755);
  bool aborted = Fetch({}, "f", [](peers::Connection& c) {
    ProvideFile(c, "C0644 1 f\n", "1");
    c.close();
  }, Path("Work"));
  EXPECT_FALSE(aborted);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(testapp::Exists(Path("Work/f")));
  EXPECT_FALSE(testapp::Exists(Path("work/f")));
}

TEST_F(ReceiveTest, ReadOnlyFileIsReplaced) {
  testapp::WriteFile(Path("ro"), "old");
  chmod(Path("ro").c_str(), 0444);
  bool aborted = Fetch({}, "ro", [](peers::Connection& c) {
    ProvideFile(c, "C0644 3 ro\n", "new");
    c.close();
  });
  EXPECT_FALSE(aborted);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_EQ(testapp::ReadFile(Path("ro")), "new");
}

// The path as the Local filename dialog hands it back.
std::string DosForm(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

TEST_F(ReceiveTest, WriteErrorDrainsTheDataThenAnswersWithTheError) {
  // A file size limit makes the second block's write come up short.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = 600;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string expected = "\x01rcp: " + DosForm(Path("big")) + ": " + std::strerror(EFBIG) + "\n";
  bool aborted = Fetch({}, "*", [&](peers::Connection& c) {
    c.send("C0644 1000 big\n"sv);
    c.expect("\0"sv);
    c.send(std::string(1000, 'z'));
    c.send("\0"sv);
    c.expect(expected);
    c.send("C0644 2 next\n"sv);  // the stream is still in step
    c.expect("\0"sv);
    c.send("ok\0"sv);
    c.expect("\0"sv);
    c.close();
  });
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(aborted) << testapp::LogText();
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();
  EXPECT_EQ(testapp::ReadFile(Path("next")), "ok");
}

TEST_F(ReceiveTest, RemoteClosingMidFileReportsTheShortfall) {
  bool aborted = Fetch({}, "cut", [](peers::Connection& c) {
    c.send("C0644 1000 cut\n"sv);
    c.expect("\0"sv);
    c.send(std::string(300, 'c'));
    c.close();
  });
  EXPECT_TRUE(aborted);
  ASSERT_TRUE(peer->waitDone());
  std::string log = testapp::LogText();
  EXPECT_NE(log.find("rcp: insufficient copy!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("rcp: copy mismatch (1000,300,700)"), std::string::npos) << log;
  EXPECT_NE(log.find("rcp: lost connection"), std::string::npos) << log;
}

TEST_F(ReceiveTest, NamesTheRequestDidNotAskForAreRefused) {
  struct Case {
    std::string request;
    std::string name;
    bool accepted;
  } cases[] = {
      {"dir/f.txt", "f.txt", true},     {"dir/f.txt", "evil.sh", false},
      {"dir/*.txt", "a.txt", true},     {"dir/*.txt", "a.sh", false},
      {"dir/{a,b}.txt", "b.txt", true}, {"dir/{a,b}.txt", "c.txt", false},
      {"dir/", "anything", false},      {"~/x", "x", true},
      {".", "whatever", true},          {"~", "whatever", true},
      {"'my file.txt'", "my file.txt", true}, {"\"a*b\"", "axb", false},
      {"\"a*b\"", "a*b", true},         {"d/a\\ b", "a b", true},
      {"$HOME", "anything", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.request + " <- " + row.name);
    std::string target = testapp::TempDir();
    bool aborted = Fetch({}, row.request, [&](peers::Connection& c) {
      c.send("C0644 1 " + row.name + "\n");
      if (row.accepted) {
        c.expect("\0"sv);
        c.send("1\0"sv);
        c.expect("\0"sv);
        c.close();
      } else {
        c.expect("\x01rcp: protocol screwup: filename does not match request\n");
        c.readUntilClose();
      }
    }, target);
    EXPECT_EQ(aborted, !row.accepted);
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_EQ(testapp::Exists(target + "/" + row.name), row.accepted);
  }
}

TEST(ShellPattern, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*", "a", true},          {"*.txt", "a.txt", true}, {"*.txt", "a.txt.sh", false},
      {"a?c", "abc", true},      {"a?c", "ac", false},     {"[ab]x", "bx", true},
      {"[!ab]x", "bx", false},   {"[a-c]", "b", true},     {"{x,y}*", "yes", true},
      {"{x,y}*", "no", false},   {"a\\*", "a*", true},     {"a\\*", "ab", false},
      {"{a,{b,c}}d", "cd", true}, {"x{", "x{", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesShellPattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

}  // namespace
