// Fetches whose local target is not a directory, and fetches of more than one
// remote source, against a scripted remote rcp -f.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/engine_fixture.h"
#include "log/log.h"
#include "ui/testing.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

// The path as the Local filename dialog hands it back.
std::string DosForm(std::string path) {
  // Both the separators and the ASCII capitals change, so "/tmp/A/x.txt" comes out as
  // "\tmp\a\x.txt"; other bytes pass through untouched.
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

// Looks one level deep only. Directory iteration has no fixed order, so the names are sorted to
// compare with a literal list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The sockets the boundary held each time a file's byte count was shown.
std::vector<int> openSockets;
// Both arguments are ignored; only the moment of the call matters. The samples collect in a
// file-level vector, so a test must clear it before installing this observer.
void RecordOpenSockets(int, std::int64_t) { openSockets.push_back(winsock::OpenSocketCount()); }

class FetchPathsTest : public EngineTest {};

// Each case reaches the same refusal by one of two routes: the explicit flag, or two sources with
// the flag left off. Either way the remote command carries -d.
TEST_F(FetchPathsTest, ATargetThatMustBeADirectoryAndIsNotAbortsBeforeTheFirstOk) {
  struct Case {
    const char* name;
    bool targetIsFile;          // else it does not exist
    std::vector<std::string> sources;
    bool dashD;                 // else forced by the sources
  } cases[] = {
      {"-d, a file", true, {"a.txt"}, true},
      {"-d, nothing there", false, {"a.txt"}, true},
      {"two sources, a file", true, {"a.txt", "b.txt"}, false},
      {"two sources, nothing there", false, {"a.txt", "b.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testapp::ClearLog();
    std::string local = testapp::TempDir();
    std::string target = local + "/x.txt";
    if (c.targetIsFile) testapp::WriteFile(target, "old");
    peers::ScriptedPeer peer("", [](peers::Connection& c) {
      AcceptRcp(c);
      // No 0x00 ahead of it: the remote source never starts.
      c.expect("\x01rcp: target is not directory!"sv);
      // The expected record has no newline at its end. Reading on to the close catches a stray
      // newline, a late 0x00 or a second message, any of which would make this string non-empty.
      std::string more = c.readUntilClose();
      if (!more.empty()) c.fail("after the error record: " + peers::Escape(more));
    });
    std::vector<std::string> words;
    for (const auto& source : c.sources) words.push_back(HostFor(peer) + ":" + source);
    words.push_back(target);
    EXPECT_TRUE(Run({.targetMustBeDir = c.dashD}, words));
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    // In the two-source cases a run that carried on to b.txt would open a second connection and
    // make this 2.
    EXPECT_EQ(peer.accepted(), 1u) << "the run ends with the first source";
    EXPECT_EQ(peer.handshake(0).command, "rcp -d -f a.txt");
    EXPECT_NE(testapp::LogText().find("rcp: " + target + ": not a directory!.\n"), std::string::npos)
        << testapp::LogText();
    // A target that was missing must still be missing, so the listing is empty rather than holding
    // a new x.txt.
    EXPECT_EQ(Entries(local), c.targetIsFile ? std::vector<std::string>{"x.txt"}
                                             : std::vector<std::string>{});
    if (c.targetIsFile) {
      EXPECT_EQ(testapp::ReadFile(target), "old");
    }
    // The abort leaves the run early, and the socket must be closed on that path too.
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
}

TEST_F(FetchPathsTest, ATargetThatIsNotADirectoryTakesTheFileItselfOrRefusesItsEntries) {
  struct Case {
    const char* name;
    bool recursive;
    bool targetExists;
    std::string content;  // of the target afterwards
  } cases[] = {
      {"a file, without -r", false, true, "new"},
      {"nothing there, without -r", false, false, "new"},
      {"a file, with -r", true, true, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string local = testapp::TempDir();
    std::string target = local + "/x.txt";
    if (c.targetExists) testapp::WriteFile(target, "old");
    // With -r the record's name is joined to the target, giving a path beneath a plain file, hence
    // ENOTDIR. The message shows that path in its DOS form.
    std::string refused = "\x01rcp: " + DosForm(target) + "\\remote.txt: " + std::strerror(ENOTDIR) + "\n";
    peers::ScriptedPeer peer("", [&](peers::Connection& conn) {
      AcceptRcp(conn);
      conn.expect("\0"sv);
      if (!c.recursive) {
        ProvideFile(conn, "C0644 3 remote.txt\n", "new");
      } else {
        // The record announces 3 bytes that are never sent. A client that still waited for them
        // and the status byte would swallow "C064" from the second record, and the second refusal
        // would not arrive.
        conn.send("C0644 3 remote.txt\n"sv);
        conn.expect(refused);  // in place of the answer: no data follows
        conn.send("C0644 3 remote.txt\n"sv);
        conn.expect(refused);  // the next record is read in step
      }
      // The client's last record is expected after this close, so the peer must still be able to
      // read once it has finished sending.
      conn.close();
      conn.expect("\x01rcp: done!\n"sv);
    });
    // Refused entries do not abort the run, so false is expected in the -r case as well.
    EXPECT_FALSE(Run({.recursive = c.recursive}, {HostFor(peer) + ":remote.txt", target}))
        << testapp::LogText();
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    EXPECT_EQ(Entries(local), std::vector<std::string>{"x.txt"}) << "the remote name is not used";
    EXPECT_EQ(testapp::ReadFile(target), c.content);
  }
}

TEST_F(FetchPathsTest, TwoRemoteSourcesTakeOneConnectionEachInTurn) {
  // Builds the script for one connection. The inner lambda copies name and data because the
  // parameters are gone by the time the peer runs it.
  auto source = [](std::string name, std::string data) {
    return [name, data](peers::Connection& c) {
      AcceptRcp(c);
      c.expect("\0"sv);
      ProvideFile(c, "C0644 " + std::to_string(data.size()) + " " + name + "\n", data);
      c.close();
      c.expect("\x01rcp: done!\n"sv);
    };
  };
  peers::ScriptedPeer::Options options;
  options.expectedConnections = 2;
  peers::ScriptedPeer peer("", {source("a.txt", std::string(1500, 'a')), source("b.txt", "bee")},
                           options);
  openSockets.clear();
  SetNumberObserver(RecordOpenSockets);
  bool aborted = Run({}, {HostFor(peer) + ":a.txt", HostFor(peer) + ":dir/b.txt", dir});
  // Removed before the first assertion that can return from the test, so that no later test runs
  // with it installed.
  SetNumberObserver(nullptr);
  EXPECT_FALSE(aborted) << testapp::LogText();
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  ASSERT_EQ(peer.accepted(), 2u);
  // No flag was passed to Run; the second source alone puts -d into both commands.
  EXPECT_EQ(peer.handshake(0).command, "rcp -d -f a.txt");
  EXPECT_EQ(peer.handshake(1).command, "rcp -d -f dir/b.txt");
  EXPECT_EQ(testapp::ReadFile(Path("a.txt")), std::string(1500, 'a'));
  // The file lands under the name in the C record, b.txt, without the dir/ of the requested path.
  EXPECT_EQ(testapp::ReadFile(Path("b.txt")), "bee");
  // Counts shown during both files: the first connection was closed before
  // the second was opened.
  ASSERT_GE(openSockets.size(), 2u);
  // Compares with a list of equal length holding only ones: a 2 anywhere would mean that the
  // connections overlapped.
  EXPECT_EQ(openSockets, std::vector<int>(openSockets.size(), 1));
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
  // 1500 bytes of a.txt plus 3 of b.txt; record lines and status bytes are not counted. SetUp
  // zeroed the total.
  EXPECT_EQ(transfer.bytesMoved, 1503);
}

}  // namespace
