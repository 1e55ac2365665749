// The sending side against a scripted remote rcp -t: the exact bytes sent.
#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <thread>

#include "engine/engine_fixture.h"
#include "platform/win/testing.h"
#include "ui/ui.h"

namespace {

// Runs the client's send against a peer whose script plays the remote end, and checks the bytes on
// the wire, the log and the transfer state left behind. The script answers the handshake and sends
// a zero byte as ready; then each C, D, T or E record waits for a reply byte, and file data is
// followed by a status byte and one more reply. Error records starting with \x01 get no reply. Run
// returns true when the whole run was aborted; a file that was skipped or failed still gives
// false. The peer's results are read only after waitDone.
class SendTest : public EngineTest {};

TEST_F(SendTest, HandshakeCommandAndRecordsForThreeSources) {
  testapp::WriteFile(Path("a.txt"), "hello");
  testapp::WriteFile(Path("Empty"), "");
  mkdir(Path("sub").c_str(), 0755);
  testapp::WriteFile(Path("sub/Inner.TXT"), "xyz");
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    // The sv suffix keeps the zero byte; as a plain C string the literal would be empty and
    // nothing would go out.
    c.send("\0"sv);  // rcp -t is ready
    AcceptFile(c, "C0600 5 a.txt\n", "hello");
    AcceptFile(c, "C0600 0 Empty\n", "");
    AcceptRecord(c, "D0700 0 sub\n");
    c.expect("C0600 3 inner.txt\n");  // names from a listing go out in lower case
    c.send("\0"sv);
    // Data and the sender's zero status byte arrive together, with no reply between them; the
    // single reply that follows covers both.
    c.expect("xyz\0"sv);
    c.send("\0"sv);
    AcceptRecord(c, "E\n");
    c.readUntilClose();
  });
  std::string host = HostFor(peer);
  EXPECT_FALSE(Run({.recursive = true},
                   {Path("a.txt"), Path("Empty"), Path("sub"), host + ":dir"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  peers::Handshake handshake = peer.handshake(0);
  EXPECT_EQ(handshake.secondPort, "");
  EXPECT_EQ(handshake.localUser, "local");
  EXPECT_EQ(handshake.remoteUser, "local");
  EXPECT_EQ(handshake.command, "rcp -r -d -t dir");
  EXPECT_EQ(transfer.remoteSocket, winsock::INVALID_SOCKET);
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
  // Only file contents count: 5 for hello, 0 for the empty file and 3 for xyz. Records and status
  // bytes are left out.
  EXPECT_EQ(transfer.bytesMoved, 8);
  EXPECT_NE(testapp::LogText().find("rcp -r -d -t dir\n"), std::string::npos);
}

TEST_F(SendTest, ListedDirectoriesGoInLowerCaseAndLinksBackAreRefused) {
  mkdir(Path("top").c_str(), 0755);
  mkdir(Path("top/Mixed").c_str(), 0755);
  testapp::WriteFile(Path("top/Mixed/F.txt"), "f");
  ASSERT_EQ(symlink("..", Path("top/Mixed/Up").c_str()), 0);  // back to top: would repeat forever
  mkfifo(Path("top/Mixed/pipe").c_str(), 0644);
  // Error records name a listed entry by its local path, joined with a backslash and in its
  // original case, although the D record for the same directory says mixed.
  std::string mixed = Path("top") + "\\Mixed";
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptRecord(c, "D0700 0 top\n");
    AcceptRecord(c, "D0700 0 mixed\n");
    // The three entries come in the order of the listing.
    for (int entry = 0; entry < 3; ++entry) {
      // An error record must not be answered here: a stray zero byte would be taken as the reply
      // to the next record and put both sides out of step.
      std::string line = c.readLine();
      if (line == "C0600 1 f.txt\n") {
        c.send("\0"sv);
        c.expect("f\0"sv);
        c.send("\0"sv);
      } else if (line != "\x01rcp: " + mixed + "\\Up: " + std::strerror(ELOOP) + "\n" &&
                 line != "\x01rcp: " + mixed + "\\pipe: not a plain file\n") {
        c.fail("unexpected " + peers::Escape(line));
      }
    }
    // One E for each open directory, first for mixed and then for top.
    AcceptRecord(c, "E\n");
    AcceptRecord(c, "E\n");
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({.recursive = true}, {Path("top"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
}

TEST_F(SendTest, ALongErrorRecordIsCutButStillEndsItsLine) {
  // With the "rcp: " prefix, the two 300-character names alone pass 600 characters, so the cut
  // falls inside the path and the error text at the end never reaches the wire.
  std::string missing = Path(std::string(300, 'm')) + "/" + std::string(300, 'n');
  testapp::WriteFile(Path("after"), "a");
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    std::string text = "rcp: " + missing + ": " + std::strerror(ENOENT);
    // 1 byte of \x01, 510 of text and 1 newline make 512 bytes. Without the newline the remote
    // would read the following C record as part of this message.
    c.expect("\x01" + text.substr(0, 510) + "\n");
    AcceptFile(c, "C0600 1 after\n", "a");
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({}, {missing, Path("after"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
}

TEST_F(SendTest, AClickOnAbortEndsTheSendAtTheNextBlock) {
  constexpr std::int64_t SIZE = 64 * 1024 * 1024;
  // Writing one byte at offset SIZE - 1 gives the file its full size, 67108864 bytes, without
  // writing the rest. It has to be large so that the click arrives while data is still going out.
  std::string path = Path("large");
  { std::ofstream(path, std::ios::binary).seekp(SIZE - 1).put('x'); }
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptRecord(c, "C0600 67108864 large\n");
    c.readUntilClose();
  });
  win::HWND abortButton = win::GetDlgItem(app.mainWindow, IDC_SEND);
  win::EnableWindow(abortButton, win::TRUE_);
  // The user's click, as soon as Qt runs inside the transfer's pump.
  QTimer::singleShot(0, [&] { win::testing::Click(abortButton); });
  EXPECT_TRUE(Run({}, {path, HostFor(peer) + ":d"}));
  win::EnableWindow(abortButton, win::FALSE_);
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  // More than zero but less than SIZE shows that the abort came during the data, and the multiple
  // of 512 that it came between whole blocks.
  EXPECT_GT(transfer.bytesMoved, 0);
  EXPECT_LT(transfer.bytesMoved, SIZE);
  EXPECT_EQ(transfer.bytesMoved % 512, 0);
  EXPECT_EQ(transfer.remoteSocket, winsock::INVALID_SOCKET);
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

TEST_F(SendTest, UserAtHostWithEmptyPathSendsDotAndTheRemoteUser) {
  testapp::WriteFile(Path("f"), "1");
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 f\n", "1");
    c.readUntilClose();
  });
  // The part before the @ replaces the default remote user, and the empty path after the colon
  // turns into a dot in the command. A single plain source adds neither -r nor -d.
  EXPECT_FALSE(Run({}, {Path("f"), "ann@" + HostFor(peer) + ":"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_EQ(peer.handshake(0).remoteUser, "ann");
  EXPECT_EQ(peer.handshake(0).command, "rcp -t .");
}

TEST_F(SendTest, BlocksOf512AndTheCounterEverySecondBlock) {
  std::string content(1500, '\0');
  // Since 7 is odd, the values run through all 256 bytes, so zeros, newlines and bytes that look
  // like status codes must pass through as plain data.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  testapp::WriteFile(Path("big"), content);
  chmod(Path("big").c_str(), 0640);
  testapp::SetModificationTime(Path("big"), 1000000000);
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    // The modification time comes first and the access time second, each followed by its
    // microseconds. The T record needs its own reply before the C record is sent.
    AcceptRecord(c, "T1000000000 0 1000000000 0\n");
    AcceptRecord(c, "C0640 1500 big\n");
    c.expect(content);
    c.expect("\0"sv);
    c.send("\0"sv);
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({.preserve = true}, {Path("big"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  // The blocks are 512, 512 and 476 bytes. The counter skips 512, shows 1024 after the second
  // block and then the final 1500.
  EXPECT_EQ(testapp::CounterValues(), (std::vector<std::int64_t>{1024, 1500}));
  EXPECT_NE(testapp::LogText().find(Path("big") + " (1500 bytes) \n"), std::string::npos);
}

TEST_F(SendTest, ReadErrorStillSendsTheWholeSizeThenAnErrorRecord) {
  testapp::WriteFile(Path("shrinks"), std::string(1500, 'a'));
  std::string path = Path("shrinks");
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    // The record is expected and answered in separate steps because the sender waits in between:
    // the size is already fixed at 1500, but no data has been read yet.
    c.expect("C0600 1500 shrinks\n");
    EXPECT_EQ(truncate(path.c_str(), 600), 0);  // the file shrinks after its size went out
    c.send("\0"sv);
    // 600 real bytes plus 900 zeros make the promised 1500. The remote counts bytes to find the
    // end of the data, so sending fewer would make it swallow the error record as content.
    c.expect(std::string(600, 'a') + std::string(900, '\0'));
    // The error record takes the place of the zero status byte, and as such it does get a reply.
    c.expect("\x01rcp: " + path + ": " + std::strerror(EIO) + "\n");
    c.send("\0"sv);
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({}, {path, HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  // Run returned false because nothing was aborted; the read error shows up in the outcome
  // instead.
  EXPECT_EQ(transfer.outcome, RunOutcome::Failed);
}

TEST_F(SendTest, WarningsToTimesAndFileRecordsSkipThatFile) {
  testapp::WriteFile(Path("one"), "1");
  testapp::WriteFile(Path("two"), "2");
  testapp::WriteFile(Path("three"), "3");
  // With preserve the real bits go into the C record, so they are set explicitly rather than left
  // to the umask.
  for (const char* name : {"one", "two", "three"}) chmod(Path(name).c_str(), 0600);
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    // The T lines are read without comparing them, since they carry the times at which the files
    // were just created.
    c.readLine();  // T of one
    c.send("\x01no times\n"sv);
    // Refusing the times drops the whole file: no C record for one follows, and the next line is
    // already the T of two.
    c.expect("\x01no times\n");  // the warning comes back as an error record
    c.readLine();                // T of two
    c.send("\0"sv);
    c.expect("C0600 1 two\n");
    // A warning in reply to the C record means that no data and no status byte are sent for two.
    c.send("\x01no room\n"sv);
    c.expect("\x01no room\n");
    c.readLine();  // T of three
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 three\n", "3");
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({.preserve = true}, {Path("one"), Path("two"), Path("three"),
                                        HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  EXPECT_EQ(transfer.errorCount, 2);
}

// The C and D records the remote took, in order, answering every record.
std::vector<std::string> EntryRecordsTaken(peers::Connection& c) {
  std::vector<std::string> records;
  AcceptRcp(c);
  c.send("\0"sv);
  // An empty line, or one without its newline, means that the connection has ended.
  for (std::string line = c.readLine(); !line.empty() && line.back() == '\n'; line = c.readLine()) {
    c.send("\0"sv);
    if (line[0] == 'D') records.push_back(line);
    if (line[0] != 'C') continue;
    records.push_back(line);
    // The size stands after the first space: "C0600 1 open" gives 1, and one more byte is read for
    // the status after the data.
    c.readExactly(std::stoul(line.substr(line.find(' ') + 1)) + 1);
    c.send("\0"sv);
  }
  return records;
}

// With -p each file and directory goes with its own permission bits (never
// set-id or sticky ones); without it with the fixed 0600 and 0700.
TEST_F(SendTest, PermissionBitsGoOutWithPreserveOnly) {
  mkdir(Path("tree").c_str(), 0755);
  // A separate chmod is needed because mkdir applies the umask. The set-group-id bit in 02750 must
  // be gone from the record, which reads D0750.
  chmod(Path("tree").c_str(), 02750);
  testapp::WriteFile(Path("tree/run"), "r");
  chmod(Path("tree/run").c_str(), 04755);
  testapp::WriteFile(Path("open"), "o");
  chmod(Path("open").c_str(), 0664);
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve);
    std::vector<std::string> records;
    // The script fills records while Run is still going, so the list is compared only after
    // waitDone.
    peers::ScriptedPeer peer("", [&](peers::Connection& c) { records = EntryRecordsTaken(c); });
    EXPECT_FALSE(Run({.preserve = preserve, .recursive = true},
                     {Path("open"), Path("tree"), HostFor(peer) + ":d"}));
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    std::vector<std::string> expected = {"C0600 1 open\n", "D0700 0 tree\n", "C0600 1 run\n"};
    if (preserve) expected = {"C0664 1 open\n", "D0750 0 tree\n", "C0755 1 run\n"};
    EXPECT_EQ(records, expected);
  }
}

TEST_F(SendTest, MissingFileIsReportedAndTheNextOneSent) {
  testapp::WriteFile(Path("there"), "t");
  std::string missing = Path("missing");
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    // The remote gets the system's error text, while the local log checked below has a different
    // wording for the same file.
    c.expect("\x01rcp: " + missing + ": " + std::strerror(ENOENT) + "\n");
    AcceptFile(c, "C0600 1 there\n", "t");
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({}, {missing, Path("there"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  EXPECT_NE(testapp::LogText().find("rcp: " + missing + ": not a directory!."), std::string::npos);
}

TEST_F(SendTest, DirectoryWithoutRecurseAbortsAfterTheFilesBefore) {
  testapp::WriteFile(Path("first"), "f");
  mkdir(Path("tree").c_str(), 0755);
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 first\n", "f");
    c.readUntilClose();
  });
  // The directory ends the run instead of being skipped, so Run returns true, yet first has
  // already gone out complete.
  EXPECT_TRUE(Run({}, {Path("first"), Path("tree"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_NE(testapp::LogText().find("rcp: can't copy directory " + Path("tree") +
                                    " (recurse option off)\n"),
            std::string::npos);
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

TEST_F(SendTest, AgeFilterLeavesOutOlderFilesSilently) {
  std::int64_t now = time(nullptr);
  // One day is 86400 seconds: 86000 is 400 inside the limit and 87000 is 600 beyond it, which
  // leaves room for a slow run.
  struct Case {
    const char* name;
    std::int64_t age;
    bool sent;
  } cases[] = {{"young", 86000, true}, {"old", 87000, false}, {"older", 864000, false}};
  for (const auto& c : cases) {
    testapp::WriteFile(Path(c.name), "x");
    testapp::SetModificationTime(Path(c.name), now - c.age);
  }
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 young\n", "x");
    c.readUntilClose();
  });
  settings.newerThanDays = 1;
  EXPECT_FALSE(Run({}, {Path("young"), Path("old"), Path("older"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  // This one search covers both files, because "older" contains "old" too.
  EXPECT_EQ(peer.received(0).find("old"), std::string::npos);
}

// Each way a reply can end the run: the texts logged, nothing left open.
TEST_F(SendTest, FatalOtherAndLostRepliesAbortWithTheirTexts) {
  // A \x02 reply is logged without its first byte, whereas an unknown first byte such as X stays
  // in the text. The lone \x01 is a warning cut off before its newline. An errors value of 0 also
  // tells the script to close the connection.
  struct Case {
    std::string reply;
    std::string logged;
    int errors;
  } cases[] = {
      {"\x02rcp: d: permission denied\n", "rcp: d: permission denied\n", 1},
      {"Xyz\n", "Xyz\n", 1},
      {"\x01", "rcp: lost connection\n", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(peers::Escape(row.reply));
    // The three runs share one fixture, so the log and the error count are cleared to keep one
    // row's results out of the next.
    testapp::ClearLog();
    transfer.errorCount = 0;
    testapp::WriteFile(Path("f"), "1");
    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      AcceptRcp(c);
      c.send("\0"sv);
      c.expect("C0600 1 f\n");
      c.send(row.reply);
      // The client is still waiting for the rest of the warning, and only the close lets it find
      // out that the connection is lost.
      if (row.errors == 0) c.close();
      c.readUntilClose();
    });
    EXPECT_TRUE(Run({}, {Path("f"), HostFor(peer) + ":d"}));
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_NE(testapp::LogText().find(row.logged), std::string::npos) << testapp::LogText();
    EXPECT_EQ(transfer.errorCount, row.errors);
    EXPECT_EQ(transfer.remoteSocket, winsock::INVALID_SOCKET);
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
  // A further run after the aborts works.
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    AcceptFile(c, "C0600 1 f\n", "1");
    c.readUntilClose();
  });
  EXPECT_FALSE(Run({}, {Path("f"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
}

TEST_F(SendTest, FirstReplyWarningMeansNoResponseFromHost) {
  testapp::WriteFile(Path("f"), "1");
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcp(c);
    // The same \x01 that merely skips a file later on ends the run here, because it arrives in
    // place of the ready byte, before any record has been sent.
    c.send("\x01rcp: d: No such file or directory\n"sv);
    c.readUntilClose();
  });
  EXPECT_TRUE(Run({}, {Path("f"), HostFor(peer) + ":d"}));
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_NE(testapp::LogText().find("rcp: d: No such file or directory\nno response from host"),
            std::string::npos)
      << testapp::LogText();
}

}  // namespace
