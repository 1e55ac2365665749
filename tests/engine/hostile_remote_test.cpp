// Texts and names that a hostile remote or someone else's tree puts in front
// of the user: none may fake a line of the log, none may cost a file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <map>
#include <set>

#include "engine/engine_fixture.h"
#include "platform/win/testing.h"
#include "log/log.h"
#include "ui/testing.h"
#include "ui/ui.h"

namespace {

// A summary line as the program writes it after a run.
const std::string FAKE_SUMMARY = "Sent 999999 bytes in 1 seconds";

bool LogHasLineStartingWith(const std::string& start) {
  std::string log = "\n" + testapp::LogText();
  return log.find("\n" + start) != std::string::npos;
}

// Characters that a text view would take for the end of a line although the
// log never ends one there.
struct Separator {
  const char* what;
  std::string utf8;
};
const Separator SEPARATORS[] = {
    {"line separator", "\xe2\x80\xa8"},
    {"paragraph separator", "\xe2\x80\xa9"},
    {"beginning of frame", "\xef\xb7\x90"},
    {"end of frame", "\xef\xb7\x91"},
};

class HostileTextTest : public EngineTest {
 protected:
  void Fetch(std::function<void(peers::Connection&)> script) {
    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      AcceptRcp(c);
      if (!c.expect("\0"sv)) return;
      script(c);
    });
    Run({}, {HostFor(peer) + ":*", dir});
    ASSERT_TRUE(peer.waitDone()) << peer.report();
  }
};

TEST_F(HostileTextTest, ARemoteWarningCannotStartALineOfTheLog) {
  for (const Separator& separator : SEPARATORS) {
    SCOPED_TRACE(separator.what);
    testapp::ClearLog();
    Fetch([&](peers::Connection& c) {
      c.send("\x01rcp: x" + separator.utf8 + FAKE_SUMMARY + "\n");
      c.close();
    });
    EXPECT_FALSE(LogHasLineStartingWith(FAKE_SUMMARY)) << testapp::LogText();
    EXPECT_NE(testapp::LogText().find("rcp: x"), std::string::npos) << testapp::LogText();
  }
}

TEST_F(HostileTextTest, ALocalNameCannotStartALineOfTheLog) {
  for (const Separator& separator : SEPARATORS) {
    SCOPED_TRACE(separator.what);
    testapp::ClearLog();
    std::string name = "n" + separator.utf8 + FAKE_SUMMARY;
    testapp::WriteFile(Path(name), "z");
    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      AcceptRcp(c);
      c.send("\0"sv);
      AcceptFile(c, "C0600 1 " + name + "\n", "z");
      c.readUntilClose();
    });
    EXPECT_FALSE(Run({}, {Path(name), HostFor(peer) + ":d"}));
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    EXPECT_FALSE(LogHasLineStartingWith(FAKE_SUMMARY)) << testapp::LogText();
  }
}

// A NUL cuts a remote's text short; the echo and the log line still end.
TEST_F(HostileTextTest, AWarningWithANulStillEndsItsEchoAndItsLogLine) {
  testapp::WriteFile(Path("one"), "1");
  testapp::WriteFile(Path("two"), "2");
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    c.expect("C0600 1 one\n");
    c.send("\x01no room\0tail\n"sv);
    c.expect("\x01no room\n");
    AcceptFile(c, "C0600 1 two\n", "2");
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({}, {Path("one"), Path("two"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  EXPECT_TRUE(LogHasLineStartingWith(Path("two") + " (1 bytes)")) << testapp::LogText();

  testapp::ClearLog();
  Fetch([](peers::Connection& c) {
    c.send("\x01gone\0hidden\n"sv);
    c.close();
  });
  EXPECT_TRUE(LogHasLineStartingWith("rcp: done!")) << testapp::LogText();
}

// Bytes held by files that are still arriving in the test's directory: a
// named temporary there, or a file without a name that this process holds
// open in it (its descriptor's link reads "directory/#inode (deleted)").
std::int64_t PartialBytes(const std::string& directory) {
  std::int64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.path().filename().string().starts_with(".tarn-")) total += entry.file_size();
  std::set<ino_t> counted;
  for (const auto& held : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(held.path(), error).string();
    if (error || !target.starts_with(directory + "/#") || !target.ends_with(" (deleted)")) continue;
    struct stat status {};
    if (stat(held.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        counted.insert(status.st_ino).second)
      total += status.st_size;
  }
  return total;
}

std::string watchedDirectory;
std::vector<std::pair<std::int64_t, std::int64_t>> partialWhileCounting;  // counter, bytes

void WatchPartialFiles(int controlId, std::int64_t value) {
  if (controlId == IDC_CURDIR) partialWhileCounting.emplace_back(value, PartialBytes(watchedDirectory));
}

// A file larger than the room left: once a write has failed the file is not
// kept, so its space goes back at once, not after the rest has been drained.
TEST_F(HostileTextTest, AFileThatDoesNotFitGivesItsSpaceBackAtTheFirstFailedWrite) {
  // Room for the first of the mebibyte pieces written, not for the second.
  constexpr std::int64_t ROOM = 1536 * 1024;
  constexpr std::int64_t SIZE = 8 * 1024 * 1024;
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = ROOM;  // a full disk as far as this process can tell
  setrlimit(RLIMIT_FSIZE, &limit);
  watchedDirectory = dir;
  partialWhileCounting.clear();
  SetNumberObserver(WatchPartialFiles);
  std::string error;
  Fetch([&](peers::Connection& c) {
    c.send("C0644 " + std::to_string(SIZE) + " big\n");
    c.expect("\0"sv);
    c.send(std::string(SIZE, 'z') + '\0');
    error = c.readLine();
    c.close();
  });
  SetNumberObserver(nullptr);
  setrlimit(RLIMIT_FSIZE, &saved);
  testapp::WatchCounter();
  ASSERT_FALSE(partialWhileCounting.empty());
  std::int64_t most = 0, mostInSecondHalf = 0;
  for (auto [counter, bytes] : partialWhileCounting) {
    most = std::max(most, bytes);
    if (counter >= SIZE / 2) mostInSecondHalf = std::max(mostInSecondHalf, bytes);
  }
  EXPECT_GT(most, 0);
  EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << peers::Escape(error);
  EXPECT_EQ(mostInSecondHalf, 0);
  EXPECT_FALSE(testapp::Exists(Path("big")));
  EXPECT_EQ(PartialBytes(dir), 0);
}

// A received tree deeper than the descriptors allow: each level holds its
// directory open, and the levels stop being entered while the window, the
// socket and the files still have descriptors to work with, not when none is left.
class DeepTreeTest : public EngineTest {
 protected:
  static constexpr int DEEPEST = 400;

  // Room for about 150 more descriptors than the test holds now.
  void SetUp() override {
    EngineTest::SetUp();
    int lowestFree = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree) + 150;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  void TearDown() override {
    setrlimit(RLIMIT_NOFILE, &saved);
    EngineTest::TearDown();
  }

  // How many of 40 descriptors can still be opened after the run.
  static std::size_t SpareDescriptors() {
    std::vector<int> spare;
    for (int fd; spare.size() < 40 && (fd = open("/dev/null", O_RDONLY)) >= 0;) spare.push_back(fd);
    for (int fd : spare) close(fd);
    return spare.size();
  }

  struct rlimit saved {};
};

TEST_F(DeepTreeTest, AFetchedTreeIsRefusedWhereTheDescriptorsRunShort) {
  int entered = 0;
  std::string refusal;
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    if (!c.expect("\0"sv)) return;
    for (; entered < DEEPEST; ++entered) {
      c.send(entered == 0 ? "D0755 0 deep\n" : "D0755 0 d\n");
      std::string reply = c.readExactly(1);
      if (reply != "\0"s) {
        refusal = reply + c.readLine();
        break;
      }
    }
    for (int level = 0; level < entered; ++level) {
      c.send("E\n");
      if (!c.expect("\0"sv)) return;
    }
    c.close();
  });
  Run({.recursive = true}, {HostFor(peer) + ":deep", dir});
  EXPECT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_EQ(SpareDescriptors(), 40u);
  EXPECT_GT(entered, 50);
  EXPECT_LT(entered, DEEPEST);
  EXPECT_NE(refusal.find(std::strerror(EMFILE)), std::string::npos) << peers::Escape(refusal);
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
}

// The remote as a sink that takes every record: the C records' names, in order.
std::vector<std::string> TakeEverything(peers::Connection& c) {
  std::vector<std::string> names;
  AcceptRcp(c);
  c.send("\0"sv);
  for (;;) {
    std::string line = c.readLine();
    if (line.empty() || line.back() != '\n') return names;
    c.send("\0"sv);
    if (line[0] != 'C') continue;
    std::size_t sizeStart = line.find(' ') + 1;
    std::size_t nameStart = line.find(' ', sizeStart) + 1;
    std::size_t size = std::stoul(line.substr(sizeStart, nameStart - 1 - sizeStart));
    names.push_back(line.substr(nameStart, line.size() - 1 - nameStart));
    c.readExactly(size + 1);
    c.send("\0"sv);
  }
}

class ListedNamesTest : public EngineTest {};

// Listed names go in lower case, but two that differ only in case would
// arrive as one file at the remote: each of those keeps its own name.
TEST_F(ListedNamesTest, ListedNamesThatDifferOnlyInCaseKeepTheirOwnNames) {
  mkdir(Path("top").c_str(), 0755);
  testapp::WriteFile(Path("top/README.TXT"), "upper");
  testapp::WriteFile(Path("top/readme.txt"), "lower");
  testapp::WriteFile(Path("top/ReadMe.Txt"), "mixed");
  testapp::WriteFile(Path("top/Other.TXT"), "other");
  std::vector<std::string> names;
  peers::ScriptedPeer peer("", [&](peers::Connection& c) { names = TakeEverything(c); });
  EXPECT_FALSE(Run({.recursive = true}, {Path("top"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  std::multiset<std::string> sent(names.begin(), names.end());
  EXPECT_EQ(sent, (std::multiset<std::string>{"README.TXT", "ReadMe.Txt", "other.txt", "readme.txt"}))
      << testapp::LogText();
}

// A name with a backslash (a Windows archive unpacked here makes such names)
// cannot be reached through a DOS path: it would name another file, which
// would go out in its place.
TEST_F(ListedNamesTest, AListedNameWithABackslashIsRefusedNotTakenForAPath) {
  mkdir(Path("top").c_str(), 0755);
  mkdir(Path("top/sub").c_str(), 0755);
  testapp::WriteFile(Path("top/sub/f"), "the file in sub");
  testapp::WriteFile(Path("top/sub\\f"), "the file named with a backslash");
  std::string refused = "\x01rcp: " + Path("top") + "\\sub\\f: name holds a backslash, not sent\n";
  std::vector<std::string> names;
  std::string received;
  peers::ScriptedPeer peer("", [&](peers::Connection& c) { names = TakeEverything(c); });
  EXPECT_FALSE(Run({.recursive = true}, {Path("top"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_EQ(names, (std::vector<std::string>{"f"})) << peer.report();
  EXPECT_NE(peer.received(0).find(refused), std::string::npos) << peer.report();
}

// README.TXT and readme.txt are two files at the remote and one name here:
// the second never replaces the first; the prompt proposes a free name.
class CaseOnlyNamesTest : public EngineTest {
 protected:
  void TearDown() override {
    win::testing::SetDialogHandler(nullptr);
    EngineTest::TearDown();
  }
};

TEST_F(CaseOnlyNamesTest, ASecondFileOnTheSameLocalNameIsAskedFor) {
  struct Case {
    const char* what;
    std::function<void(win::HWND, const std::string& dir)> answer;  // null: never asked
    std::string firstName, secondName;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"another name", [](win::HWND d, const std::string& dir) {
         win::SetDlgItemText(d, 202, (dir + "/readme2.txt").c_str());
         win::testing::Click(win::GetDlgItem(d, win::IDOK));
       }, "README.TXT", "readme.txt", {{"readme.txt", "abc"}, {"readme2.txt", "xyz"}}},
      {"the proposal", [](win::HWND d, const std::string&) {
         win::testing::Click(win::GetDlgItem(d, win::IDOK));
       }, "README.TXT", "readme.txt", {{"readme.txt", "abc"}, {"readme~1.txt", "xyz"}}},
      {"the taken name typed again", [](win::HWND d, const std::string& dir) {
         win::SetDlgItemText(d, 202, (dir + "/readme.txt").c_str());
         win::testing::Click(win::GetDlgItem(d, win::IDOK));
         win::testing::Click(win::GetDlgItem(d, win::IDOK));
       }, "README.TXT", "readme.txt", {{"readme.txt", "abc"}, {"readme~1.txt", "xyz"}}},
      {"different names", nullptr, "README.TXT", "other.txt",
       {{"readme.txt", "abc"}, {"other.txt", "xyz"}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    testapp::ClearLog();
    dir = testapp::TempDir();
    int asked = 0;
    win::testing::SetDialogHandler([&](win::HWND dialog, int number) {
      ++asked;
      if (row.answer) row.answer(dialog, dir);
      else win::testing::PressKey(dialog, Qt::Key_Escape);
    });
    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      AcceptRcp(c);
      if (!c.expect("\0"sv)) return;
      ProvideFile(c, "C0644 3 " + row.firstName + "\n", "abc");
      ProvideFile(c, "C0644 3 " + row.secondName + "\n", "xyz");
      c.close();
    });
    EXPECT_FALSE(Run({}, {HostFor(peer) + ":*", dir})) << testapp::LogText();
    ASSERT_TRUE(peer.waitDone());
    EXPECT_TRUE(peer.ok()) << peer.report();
    EXPECT_EQ(asked, row.answer ? 1 : 0);
    bool told = testapp::LogText().find("already received a file of that name") != std::string::npos;
    EXPECT_EQ(told, row.answer != nullptr) << testapp::LogText();
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      found[entry.path().filename().string()] = testapp::ReadFile(entry.path().string());
    EXPECT_EQ(found, row.expected);
  }
}

// Thirty long names that shorten to one: each dialog answered with OK until
// it closes, every file arrives under a name of its own, and each log line
// names the file written.
TEST_F(CaseOnlyNamesTest, NamesThatShortenAlikeNeverReplaceEachOther) {
  win::testing::SetDialogHandler([&](win::HWND dialog, int) {
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
    win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
  });
  auto remoteName = [](int day) {
    char name[32];
    std::snprintf(name, sizeof name, "report-2026-01-%02d.csv", day);
    return std::string(name);
  };
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    if (!c.expect("\0"sv)) return;
    c.send("D0755 0 reports\n"sv);
    c.expect("\0"sv);
    for (int day = 1; day <= 30; ++day) ProvideFile(c, "C0644 2 " + remoteName(day) + "\n", std::to_string(day % 10) + "\n");
    c.send("E\n"sv);
    c.expect("\0"sv);
    c.close();
  });
  EXPECT_FALSE(Run({.recursive = true}, {HostFor(peer) + ":reports", dir})) << testapp::LogText();
  ASSERT_TRUE(peer.waitDone());
  EXPECT_TRUE(peer.ok()) << peer.report();
  std::map<std::string, std::string> expected;
  for (int day = 1; day <= 30; ++day) {
    std::string suffix = "~" + std::to_string(day - 1);
    std::string local = day == 1 ? "report-2.csv" : std::string("report").substr(0, 8 - suffix.size()) + suffix + ".csv";
    expected[local] = std::to_string(day % 10) + "\n";
    EXPECT_NE(testapp::LogText().find("\\" + local + " (2 bytes)"), std::string::npos) << local;
  }
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(Path("reports")))
    found[entry.path().filename().string()] = testapp::ReadFile(entry.path().string());
  EXPECT_EQ(found, expected) << testapp::LogText();
}

// A later run replaces what an earlier one received, as before, unasked.
TEST_F(CaseOnlyNamesTest, ALaterRunReplacesUnasked) {
  int asked = 0;
  win::testing::SetDialogHandler([&](win::HWND dialog, int) {
    ++asked;
    win::testing::PressKey(dialog, Qt::Key_Escape);
  });
  for (const char* content : {"abc", "xyz"}) {
    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      AcceptRcp(c);
      if (!c.expect("\0"sv)) return;
      ProvideFile(c, "C0644 3 README.TXT\n", content);
      c.close();
    });
    EXPECT_FALSE(Run({}, {HostFor(peer) + ":*", dir})) << testapp::LogText();
    ASSERT_TRUE(peer.waitDone());
  }
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(testapp::ReadFile(Path("readme.txt")), "xyz");
}

}  // namespace
