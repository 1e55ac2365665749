// Local names as the sending side puts them into records: a name that holds
// a line end never goes into one, and a source is sent under its last
// non-empty component.
#include <sys/stat.h>

#include <cstdlib>

#include "engine/engine_fixture.h"

namespace {

class LocalNamesTest : public EngineTest {
 protected:
  // Runs the send and gives every byte after the handshake and the remote's
  // ready reply, as the remote read them.
  std::string Sent(TransferFlags flags, std::vector<std::string> sources) {
    peers::ScriptedPeer peer("", AcceptEverything);
    return SendThrough(peer, flags, std::move(sources), &aborted);
  }

  // The remote as a sink that takes every record and every file.
  static void AcceptEverything(peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    for (std::string line = c.readLine(); !line.empty(); line = c.readLine()) {
      if (line[0] == '\x01') continue;  // our error record: no answer
      c.send("\0"sv);
      if (line[0] != 'C') continue;
      std::size_t size = std::strtoull(line.c_str() + 6, nullptr, 10);
      c.readExactly(size + 1);  // the data and its status byte
      c.send("\0"sv);
    }
  }

  bool aborted = false;
};

// Each name is followed by an ordinary file: the stream must still be in step.
TEST_F(LocalNamesTest, ANameWithALineEndIsAnErrorRecordAndTheNextFileGoesOut) {
  struct Case {
    std::string name;   // made in the test directory
    bool directory;
    std::string shown;  // how the error record and the log show it
  } cases[] = {
      {"a\nC0600 1 x", false, "a\\nC0600 1 x"},
      {"cr\rD0700 0 y", false, "cr\\rD0700 0 y"},
      {"\n", false, "\\n"},
      {"tree\nE", true, "tree\\nE"},
  };
  testapp::WriteFile(Path("after"), "a");
  for (const auto& row : cases) {
    SCOPED_TRACE(peers::Escape(row.name));
    testapp::ClearLog();
    if (row.directory) {
      mkdir(Path(row.name).c_str(), 0755);
      testapp::WriteFile(Path(row.name) + "/inner", "i");
    } else {
      testapp::WriteFile(Path(row.name), "hello");
    }
    std::string sent = Sent({.recursive = true}, {Path(row.name), Path("after")});
    EXPECT_FALSE(aborted);
    EXPECT_EQ(peers::Escape(sent),
              peers::Escape("\x01rcp: " + Path(row.shown) + ": name holds a line end, not sent\n"
                            "C0600 1 after\na\0"s));
    std::string log = testapp::LogText();
    EXPECT_NE(log.find(Path(row.shown)), std::string::npos) << log;
    EXPECT_EQ(log.find(Path(row.name)), std::string::npos) << "a raw line end from the name: " << log;
    EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
  }
}

// The names met inside a tree: an entry with a line end is refused, its
// siblings go out; a directory path with one is shown safely in the log.
TEST_F(LocalNamesTest, InsideATreeOnlyTheEntryWithALineEndIsLeftOut) {
  std::string top = Path("odd\ndir");
  mkdir(top.c_str(), 0755);
  testapp::WriteFile(top + "/bad\nC0600 9 z", "b");
  testapp::WriteFile(top + "/good", "g");
  std::string sent = Sent({.recursive = true}, {top});
  // The top directory itself holds the line end: it is refused whole.
  EXPECT_EQ(peers::Escape(sent),
            peers::Escape("\x01rcp: " + Path("odd\\ndir") + ": name holds a line end, not sent\n"));

  std::string plain = Path("plain");
  mkdir(plain.c_str(), 0755);
  testapp::WriteFile(plain + "/bad\nC0600 9 z", "b");
  testapp::WriteFile(plain + "/good", "g");
  sent = Sent({.recursive = true}, {plain});
  EXPECT_NE(sent.find("\x01rcp: " + plain + "\\bad\\nC0600 9 z: name holds a line end, not sent\n"),
            std::string::npos)
      << peers::Escape(sent);
  EXPECT_EQ(sent.find("\nC0600 9 z"), std::string::npos) << peers::Escape(sent);
  EXPECT_NE(sent.find("C0600 1 good\ng\0"s), std::string::npos) << peers::Escape(sent);
  EXPECT_EQ(sent.rfind("D0700 0 plain\n", 0), 0u) << peers::Escape(sent);
  EXPECT_EQ(sent.substr(sent.size() - 2), "E\n");
}

// A file below a directory whose name holds a line end goes out under its
// own name; the log line shows the path safely.
TEST_F(LocalNamesTest, AFileBelowAnOddDirectoryIsSentAndLoggedSafely) {
  std::string odd = Path("p\nq");
  mkdir(odd.c_str(), 0755);
  testapp::WriteFile(odd + "/f", "1");
  std::string sent = Sent({}, {odd + "/f"});
  EXPECT_EQ(peers::Escape(sent), peers::Escape("C0600 1 f\n1\0"s));
  std::string log = testapp::LogText();
  EXPECT_NE(log.find(Path("p\\nq") + "/f (1 bytes) "), std::string::npos) << log;
  EXPECT_EQ(log.find(odd), std::string::npos) << log;
}

TEST_F(LocalNamesTest, ASourceEndingInASeparatorGoesUnderItsLastName) {
  mkdir(Path("dir").c_str(), 0755);
  testapp::WriteFile(Path("dir") + "/f", "x");
  struct Case {
    std::string source;
    std::string sent;
  } cases[] = {
      {Path("dir") + "/", "D0700 0 dir\nC0600 1 f\nx\0E\n"s},
      {Path("dir") + "//", "D0700 0 dir\nC0600 1 f\nx\0E\n"s},
      {Path("dir") + "\\", "D0700 0 dir\nC0600 1 f\nx\0E\n"s},
      {"/", "\x01rcp: /: no name to send it under\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.source);
    EXPECT_EQ(peers::Escape(Sent({.recursive = true}, {row.source})), peers::Escape(row.sent));
  }
}

}  // namespace
