// The receiving side against a scripted remote rcp -f.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <csignal>

#include <cerrno>
#include <cstring>

#include "engine/engine_fixture.h"
#include "engine/ordinary_user.h"
#include "engine/fetch_filter.h"
#include "platform/win/testing.h"

namespace {

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool IsLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

unsigned ModeOf(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// The remote, as the source, sends one record and sees it accepted.
void OfferRecord(peers::Connection& c, std::string_view record) {
  c.send(record);
  c.expect("\0"sv);
}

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
    OfferRecord(c, "T100 0 200 0\n"sv);
    OfferRecord(c, "C0644 512 data.bin\n"sv);
    c.send(content.substr(0, 100));
    c.send(content.substr(100));
    OfferRecord(c, "\0"sv);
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
      // A NUL would cut the name short: somefile\0/../x is not somefile.
      {"C0644 1 somefile\0/../x\n"s, "unexpected filename"},
      {"C0644 1 a\0\n"s, "unexpected filename"},
      {"D0755 0 \0\n"s, "unexpected filename"},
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
  EXPECT_FALSE(testapp::Exists(Path("somefile")));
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
    OfferRecord(c, "T1 0 1 0\n"sv);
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

// Only the top level may end with the connection; inside a directory the
// remote is gone before its end, and the run says so and fails.
TEST_F(ReceiveTest, ACloseInsideADirectoryIsALostConnection) {
  struct Case {
    int depth;  // directory levels open when the remote closes
    bool lost;
  } cases[] = {{0, false}, {1, true}, {2, true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.depth);
    testapp::ClearLog();
    transfer.errorCount = 0;
    transfer.outcome = RunOutcome::Copied;
    std::string target = testapp::TempDir();
    bool aborted = Fetch({.recursive = true}, "top", [&](peers::Connection& c) {
      OfferRecord(c, "D0755 0 top\n"sv);
      ProvideFile(c, "C0644 2 f\n", "hi");
      OfferRecord(c, "D0755 0 inner\n"sv);
      OfferRecord(c, "E\n"sv);
      if (row.depth == 0) {
        OfferRecord(c, "E\n"sv);
      }
      if (row.depth == 2) {
        OfferRecord(c, "D0755 0 second\n"sv);
      }
      c.close();
    }, target);
    EXPECT_EQ(aborted, row.lost) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_EQ(testapp::ReadFile(target + "/top/f"), "hi");
    std::string log = testapp::LogText();
    EXPECT_EQ(log.find("rcp: lost connection") != std::string::npos, row.lost) << log;
    EXPECT_EQ(transfer.errorCount != 0, row.lost);
    EXPECT_EQ(transfer.outcome != RunOutcome::Copied, row.lost);
  }
}

// A command-line copy whose remote closes inside a directory does not end as
// a clean copy.
TEST_F(ReceiveTest, ACloseInsideADirectoryFailsTheCommandLineCopy) {
  transfer.outcome = RunOutcome::Copied;
  peer = std::make_unique<peers::ScriptedPeer>("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.expect("\0"sv);
    OfferRecord(c, "D0755 0 top\n"sv);
    c.close();
  });
  storage = {"tarn", "-r", HostFor(*peer) + ":top", dir};
  pointers.clear();
  for (auto& word : storage) pointers.push_back(word.data());
  int clean = -1;
  try {
    clean = ParseCommandLineWords(static_cast<int>(pointers.size()), pointers.data());
  } catch (const win::Throw&) {
    clean = 0;
  }
  EXPECT_EQ(clean, 0);
  EXPECT_NE(transfer.outcome, RunOutcome::Copied);
  ASSERT_TRUE(peer->waitDone());
}

// A remote that nests directories without end meets the path limit: that
// D record is refused, and the levels close again in step.
TEST_F(ReceiveTest, DirectoriesNestedPastThePathLimitAreRefused) {
  int accepted = 0;
  bool aborted = Fetch({.recursive = true}, "a", [&](peers::Connection& c) {
    for (; accepted < 5000; ++accepted) {
      c.send("D0755 0 a\n"sv);
      if (c.readExactly(1) != "\0"sv) break;
    }
    std::string error = c.readLine();
    // The error record is cut to its 511 characters, line end kept.
    EXPECT_EQ(error.rfind("rcp: " + dir + "/a/a/", 0), 0u) << peers::Escape(error);
    EXPECT_EQ(error.back(), '\n');
    for (int level = 0; level < accepted; ++level) OfferRecord(c, "E\n"sv);
    c.close();
  });
  EXPECT_FALSE(aborted) << testapp::LogText().substr(0, 2000);
  ASSERT_TRUE(peer->waitDone());
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 2100);
  EXPECT_TRUE(peer->ok()) << peer->report();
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

// The path as the Local filename dialog hands it back.
std::string DosForm(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

// The log shows the target in lower case unless lower case names another
// directory, looked at again when a run begins.
TEST_F(ReceiveTest, TheTargetKeepsItsCaseWhenLowerCaseNamesAnotherDirectory) {
  mkdir(Path("Work").c_str(), 0755);
  for (bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "beside work" : "alone");
    if (twin) mkdir(Path("work").c_str(), 0755);
    testapp::ClearLog();
    bool aborted = Fetch({}, "f", [](peers::Connection& c) {
      ProvideFile(c, "C0644 1 f\n", "1");
      c.close();
    }, Path("Work"));
    EXPECT_FALSE(aborted);
    ASSERT_TRUE(peer->waitDone());
    std::string shown = DosForm(Path("Work/f"));
    if (twin) {
      shown = Path("Work/f");
      for (char& c : shown)
        if (c == '/') c = '\\';
    }
    EXPECT_NE(testapp::LogText().find(shown + " (1 bytes)"), std::string::npos) << testapp::LogText();
    EXPECT_TRUE(testapp::Exists(Path("Work/f")));
    EXPECT_FALSE(testapp::Exists(Path("work/f")));
  }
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

TEST_F(ReceiveTest, WriteErrorDrainsTheDataThenAnswersWithTheError) {
  // A file size limit makes the second block's write come up short.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = 600;
  setrlimit(RLIMIT_FSIZE, &limit);
  testapp::WriteFile(Path("big"), "the old file");
  std::string expected = "\x01rcp: " + DosForm(Path("big")) + ": " + std::strerror(EFBIG) + "\n";
  bool aborted = Fetch({}, "*", [&](peers::Connection& c) {
    OfferRecord(c, "C0644 1000 big\n"sv);
    c.send(std::string(1000, 'z'));
    c.send("\0"sv);
    c.expect(expected);
    c.send("C0644 2 next\n"sv);  // the stream is still in step
    c.expect("\0"sv);
    OfferRecord(c, "ok\0"sv);
    c.close();
  });
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(aborted) << testapp::LogText();
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();
  EXPECT_EQ(testapp::ReadFile(Path("next")), "ok");
  EXPECT_EQ(testapp::ReadFile(Path("big")), "the old file");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"big", "next"}));
}

TEST_F(ReceiveTest, RemoteClosingMidFileReportsTheShortfall) {
  bool aborted = Fetch({}, "cut", [](peers::Connection& c) {
    OfferRecord(c, "C0644 1000 cut\n"sv);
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
      // The remote shell's words: each may name what is received.
      {"d/fa fb", "fb", true},          {"fa\tfb", "fa", true},
      {"fa fb", "fa fb", false},        {"fa 'f b'", "f b", true},
      {"fa ~", "whatever", true},       {"fa \"$X\"", "whatever", true},
      // Only an unquoted "~" that starts a word is the shell's home.
      {"'~'", "whatever", false},       {"/d/~x", "whatever", false},
      // Bracket classes as the shell's glob reads them.
      {"[[:alpha:]]a", "ba", true},     {"[[:alpha:]]a", "1a", false},
      {"[![:digit:]]*", "x1", true},    {"[![:digit:]]*", "1x", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.request + " <- " + row.name);
    std::string target = testapp::TempDir();
    bool aborted = Fetch({}, row.request, [&](peers::Connection& c) {
      c.send("C0644 1 " + row.name + "\n");
      if (row.accepted) {
        c.expect("\0"sv);
        OfferRecord(c, "1\0"sv);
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

// No wildcard or set of the shell's glob matches a leading dot: a remote
// asked for "*" that sends .ssh (with -r, authorized_keys in it) is refused.
// Without a display the name prompt answers itself, so a name let through
// would arrive.
TEST_F(ReceiveTest, HiddenNamesAreRefusedUnlessTheWordStartsWithADot) {
  struct Case {
    const char* request;
    const char* record;
  } cases[] = {
      {"dir/*", "D0700 0 .ssh\n"},       {"*", "C0644 1 .profile\n"},
      {"?profile", "C0644 1 .profile\n"}, {"[.]profile", "C0644 1 .profile\n"},
      {"[![:alpha:]]*", "C0644 1 .x\n"},  {"{a,b,*}", "C0644 1 .x\n"},
  };
  win::testing::SetSomeoneToAsk(false);
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.request) + " <- " + row.record);
    std::string target = testapp::TempDir();
    bool aborted = Fetch({.recursive = true}, row.request, [&](peers::Connection& c) {
      c.send(row.record);
      c.expect("\x01rcp: protocol screwup: filename does not match request\n");
      c.readUntilClose();
    }, target);
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_TRUE(std::filesystem::is_empty(target)) << testapp::LogText();
  }
  win::testing::SetSomeoneToAsk(true);
}

// The remote shell makes two words of "fa fb": the remote sends both, as
// Debian's rcp receives them.
TEST_F(ReceiveTest, ARequestOfTwoWordsReceivesBoth) {
  bool aborted = Fetch({}, "d/fa fb", [](peers::Connection& c) {
    ProvideFile(c, "C0644 1 fa\n", "a");
    ProvideFile(c, "C0644 1 fb\n", "b");
    c.close();
  });
  EXPECT_FALSE(aborted) << testapp::LogText();
  ASSERT_TRUE(peer->waitDone());
  EXPECT_TRUE(peer->ok()) << peer->report();
  EXPECT_EQ(testapp::ReadFile(Path("fa")), "a");
  EXPECT_EQ(testapp::ReadFile(Path("fb")), "b");
}

// A link standing where a received entry goes is never followed: a file
// replaces the link itself, a directory record is refused.
TEST_F(ReceiveTest, ReceivedEntriesNeverGoThroughALink) {
  enum class Points { Nowhere, ReadOnlyFile, Directory };
  struct Case {
    Points points;
    char record;
  } cases[] = {
      {Points::Nowhere, 'C'},   {Points::ReadOnlyFile, 'C'}, {Points::Directory, 'C'},
      {Points::Nowhere, 'D'},   {Points::ReadOnlyFile, 'D'}, {Points::Directory, 'D'},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(1, row.record) + " " + std::to_string(static_cast<int>(row.points)));
    std::string target = testapp::TempDir();
    std::string outside = testapp::TempDir();
    std::string pointed = outside + "/x";
    if (row.points == Points::ReadOnlyFile) {
      testapp::WriteFile(pointed, "keep");
      chmod(pointed.c_str(), 0444);
    }
    if (row.points == Points::Directory) mkdir(pointed.c_str(), 0755);
    ASSERT_EQ(symlink(pointed.c_str(), (target + "/link").c_str()), 0);
    bool aborted = Fetch({.recursive = true}, "*", [&](peers::Connection& c) {
      if (row.record == 'C') {
        ProvideFile(c, "C0644 5 link\n", "hello");
      } else {
        c.send("D0755 0 link\n"sv);
        c.expect("\x01rcp: " + target + "/link: " + std::strerror(ENOTDIR) + "\n");
        ProvideFile(c, "C0644 1 after\n", "a");
      }
      c.close();
    }, target);
    EXPECT_FALSE(aborted) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    if (row.record == 'C') {
      EXPECT_FALSE(IsLink(target + "/link"));
      EXPECT_EQ(testapp::ReadFile(target + "/link"), "hello");
    } else {
      EXPECT_TRUE(IsLink(target + "/link"));
      EXPECT_EQ(testapp::ReadFile(target + "/after"), "a");
    }
    // Nothing outside changed: no file made, no mode reset, nothing entered.
    std::vector<std::string> expected;
    if (row.points != Points::Nowhere) expected.push_back("x");
    EXPECT_EQ(Names(outside), expected);
    if (row.points == Points::ReadOnlyFile) {
      EXPECT_EQ(testapp::ReadFile(pointed), "keep");
      EXPECT_EQ(ModeOf(pointed), 0444u);
    }
    if (row.points == Points::Directory) {
      EXPECT_TRUE(Names(pointed).empty());
    }
  }
}

// The target the user names may be a link to a directory: their own choice.
TEST_F(ReceiveTest, TheTargetMayBeALinkToADirectory) {
  std::string real = testapp::TempDir();
  ASSERT_EQ(symlink(real.c_str(), Path("there").c_str()), 0);
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive);
    bool aborted = Fetch({.recursive = recursive}, "*", [](peers::Connection& c) {
      ProvideFile(c, "C0644 1 f\n", "1");
      c.close();
    }, Path("there"));
    EXPECT_FALSE(aborted) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_EQ(testapp::ReadFile(real + "/f"), "1");
    EXPECT_TRUE(IsLink(Path("there")));
  }
}

// One resolution per received name: the file replaced is the file written,
// and its times land on it too.
TEST_F(ReceiveTest, EachNameIsResolvedOnce) {
  struct Case {
    std::vector<std::string> existing;
    std::string replaced;  // the one that gets the new contents
  } cases[] = {
      {{"README.TXT", "Readme.txt"}, "README.TXT"},  // the first in byte order
      {{"Readme.txt", "readme.txt"}, "readme.txt"},  // the exact name first
      {{"Readme.txt"}, "Readme.txt"},
      {{}, "readme.txt"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.replaced);
    std::string target = testapp::TempDir();
    for (const auto& name : row.existing) testapp::WriteFile(target + "/" + name, "old " + name);
    bool aborted = Fetch({.preserve = true}, "*", [](peers::Connection& c) {
      OfferRecord(c, "T4000 0 4000 0\n"sv);
      ProvideFile(c, "C0644 3 readme.txt\n", "new");
      c.close();
    }, target);
    EXPECT_FALSE(aborted) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    std::vector<std::string> names = row.existing;
    if (names.empty()) names.push_back("readme.txt");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Names(target), names);
    for (const auto& name : names) {
      bool replaced = name == row.replaced;
      EXPECT_EQ(testapp::ReadFile(target + "/" + name), replaced ? "new" : "old " + name) << name;
      if (replaced) {
        EXPECT_EQ(testapp::ModificationTime(target + "/" + name), 4000);
      }
    }
  }
}

// A file replaces what stands at its name only when all of it arrived and
// its status was 0x00; otherwise the old file stays exactly as it was and
// nothing else is left behind.
TEST_F(ReceiveTest, OnlyAWholeFileReplacesTheOldOne) {
  constexpr int kSize = 1000;
  const int kWarning = -1;  // all data arrives, the status is a warning
  struct Case {
    int cutAt;
    bool oldFile;
  } cases[] = {{0, false},    {1, false},    {300, false},   {999, false},   {kWarning, false},
               {0, true},     {1, true},     {300, true},    {999, true},    {kWarning, true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.cutAt) + (row.oldFile ? " over an old file" : ""));
    testapp::ClearLog();
    std::string target = testapp::TempDir();
    std::string file = target + "/f.dat";
    if (row.oldFile) {
      testapp::WriteFile(file, "good old contents");
      chmod(file.c_str(), 0640);
      testapp::SetModificationTime(file, 1234);
    }
    bool aborted = Fetch({}, "*", [&](peers::Connection& c) {
      OfferRecord(c, "C0644 1000 f.dat\n"sv);
      if (row.cutAt == kWarning) {
        c.send(std::string(kSize, 'n'));
        c.send("\x01read error\n"sv);
        c.expect("\x01read error\n"sv);
        ProvideFile(c, "C0644 1 next\n", "1");
      } else {
        c.send(std::string(row.cutAt, 'n'));
      }
      c.close();
    }, target);
    EXPECT_EQ(aborted, row.cutAt != kWarning) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    std::vector<std::string> names;
    if (row.cutAt == kWarning) names.push_back("next");
    if (row.oldFile) names.push_back("f.dat");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Names(target), names);
    if (row.oldFile) {
      EXPECT_EQ(testapp::ReadFile(file), "good old contents");
      EXPECT_EQ(ModeOf(file), 0640u);
      EXPECT_EQ(testapp::ModificationTime(file), 1234);
    }
    std::string log = testapp::LogText();
    EXPECT_NE(log.find("rcp: " + DosForm(file) + ": not received"), std::string::npos) << log;
  }
}

// A warning longer than a line buffer is one message: the records after it
// are read in step.
TEST_F(ReceiveTest, ALongWarningIsOneMessage) {
  for (std::size_t length : {509u, 510u, 511u, 600u, 3000u}) {
    SCOPED_TRACE(length);
    transfer.errorCount = 0;
    bool aborted = Fetch({}, "*", [&](peers::Connection& c) {
      OfferRecord(c, "T1 0 1 0\n"sv);
      c.send("\x01" + std::string(length, 'w') + "\n");
      ProvideFile(c, "C0644 3 next\n", "abc");
      c.close();
    });
    EXPECT_FALSE(aborted) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_EQ(testapp::ReadFile(Path("next")), "abc");
    EXPECT_EQ(transfer.errorCount, 1);
  }
}

// A warning as a file's data status is answered once, by its echo.
TEST_F(ReceiveTest, AWarningStatusIsAnsweredOnce) {
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve);
    bool aborted = Fetch({.preserve = preserve}, "*", [&](peers::Connection& c) {
      if (preserve) {
        OfferRecord(c, "T100 0 100 0\n"sv);
      }
      OfferRecord(c, "C0644 2 w\n"sv);
      c.send("ab\x01no good\n"sv);
      c.expect("\x01no good\n"sv);
      c.close();
    });
    EXPECT_FALSE(aborted) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    std::string received = peer->received(0);
    std::string tail = "\x01no good\n\x01rcp: done!\n";
    ASSERT_GE(received.size(), tail.size());
    EXPECT_EQ(received.substr(received.size() - tail.size()), tail) << peers::Escape(received);
  }
}

// A directory record is a protocol error in a fetch without -r; nothing is made.
TEST_F(ReceiveTest, ADirectoryWithoutRecursionIsRefused) {
  struct Case {
    TransferFlags flags;
    bool targetExists;
  } cases[] = {{{}, true}, {{}, false}, {{.preserve = true}, true}};
  for (const auto& row : cases) {
    std::string parent = testapp::TempDir();
    std::string target = row.targetExists ? parent : parent + "/somefile";
    bool aborted = Fetch(row.flags, "somefile", [](peers::Connection& c) {
      c.send("D0755 0 somefile\n"sv);
      c.expect("\x01rcp: protocol screwup: received directory without -r\n"sv);
      c.readUntilClose();
    }, target);
    EXPECT_TRUE(aborted);
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_TRUE(Names(parent).empty());
  }
}

// With -r -p a directory's read-only mode goes on when its level ends, so its
// files still arrive for a user without root's override.
TEST_F(ReceiveTest, AReadOnlyDirectoryStillReceivesItsFiles) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    unsigned existing;  // the directory's mode before the fetch; 0: none yet
    std::string record;
    unsigned after;
  } cases[] = {
      {0755, "D0555 0 sub\n", 0555},
      {0555, "D0555 0 sub\n", 0555},
      {0555, "D0755 0 sub\n", 0755},
      {0, "D0555 0 sub\n", 0555},  // a new one too, less the umask
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.existing) + " " + row.record);
    std::string target = testapp::TempDir();
    ASSERT_EQ(chown(target.c_str(), kNobody, kNobody), 0);
    std::string sub = target + "/sub";
    if (row.existing != 0) {
      ASSERT_EQ(mkdir(sub.c_str(), row.existing), 0);
      ASSERT_EQ(chown(sub.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(chmod(sub.c_str(), row.existing), 0);
    }
    mode_t savedMask = umask(022);
    bool aborted = true;
    {
      OrdinaryUserThread user(kNobody);
      ASSERT_TRUE(user.ok()) << std::strerror(errno);
      // The override is really gone: root could write here.
      if (row.existing != 0 && row.existing != 0755) {
        EXPECT_EQ(open((sub + "/probe").c_str(), O_WRONLY | O_CREAT, 0644), -1);
      }
      aborted = Fetch({.preserve = true, .recursive = true}, "sub", [&](peers::Connection& c) {
        OfferRecord(c, row.record);
        ProvideFile(c, "C0644 2 f\n", "hi");
        OfferRecord(c, "E\n"sv);
        c.close();
      }, target);
    }
    umask(savedMask);
    EXPECT_FALSE(aborted) << testapp::LogText();
    ASSERT_TRUE(peer->waitDone());
    EXPECT_TRUE(peer->ok()) << peer->report();
    EXPECT_EQ(testapp::ReadFile(sub + "/f"), "hi") << testapp::LogText();
    EXPECT_EQ(ModeOf(sub), row.after);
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
      {"[[:digit:]x]", "5", true}, {"[[:digit:]x]", "x", true},  {"[[:digit:]x]", "y", false},
      {"[![:alpha:]]", "a", false}, {"[^[:alpha:]]", "_", true},
      {"[[:upper:][:punct:]]", "Q", true}, {"[[:upper:][:punct:]]", "-", true},
      {"[[:upper:][:punct:]]", "q", false}, {"[[:space:]]", "\t", true},
      {"[[:xdigit:]]", "F", true}, {"[[:xdigit:]]", "g", false},
      {"[[:alnum:]]", "\xc3", false},  // the C locale's classes: ASCII
      {"[\\]a]", "a", true},     {"[\\]a]", "]", true},       {"[\\]a]", "\\", false},
      {"[[.a.]-c]", "b", true},    {"[[=b=]]", "b", true},        {"[[=b=]]", "c", false},
      {"[[:a]", "a", true},        {"[[:a]", ":", true},          // no class: "[" and ":" are members
      // What we cannot read as the shell would cannot refuse a name.
      {"[[:nope:]]", "x", true},   {"[[.space.]]y", "zz", true}, {"[a-[:alpha:]]", "q", true},
      {"[[:alp(-[:alpha:]", ";", true},  // "[:" unclosed: glibc reads "(-[" as a range
      // A leading dot is matched by a dot alone, as the shell's glob has it.
      {"*", ".a", false},          {"[[:nope:]]a", ".a", false}, {"[.]a", ".a", false},
      {".*", ".a", true},          {"\\.*", ".a", true},         {"{x,.}a", ".a", true},
      {"a*", "a.b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesShellPattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

}  // namespace
