// The Remote files dialog from the real main window, against a scripted
// remote and the real one: what it lists and shows, walking the tree, what
// Ok and Cancel leave in Dir / File, Cancel in each wait, a listing without
// end, and a Receive of what was chosen, over rsh and over ssh (SFTP).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/app.h"
#include "engine/fetch_filter.h"
#include "net/listing.h"
#include "net/ssh.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "peers/real_peer.h"
#include "peers/scripted_peer.h"
#include "peers/ssh_peer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/browse.h"
#include "ui/commands.h"
#include "ui/ui.h"
#include "ui_support.h"
#include "winmain_support.h"

namespace {

using namespace std::literals;
namespace fs = std::filesystem;
using uitest::When;
using win::testing::Click;

// One entry as the scripted remote reports it. kind is copied unchanged into the E record; the
// tests below expect d to be shown as "dir", L as "dir link" and f as "file".
struct Listed {
  std::string kind;  // f, d, l, L, o
  std::string name;
};

// Builds the text a remote answers to the listing command: a header, the listed directory, one E
// record per entry, then Z. Names travel as hex bytes closed by a line with a dot, so a newline
// inside a name cannot break the records apart. The entries' dates carry no year; the rows the
// tests expect show 2024, the year in the N line.
std::string ListingOutput(const std::string& dir, const std::vector<Listed>& entries, bool end = true) {
  std::string out = "TARN-LIST 1\nN 2024 3\nD\n" + testapp::OdHex(dir) + ".\n";
  for (const Listed& entry : entries)
    out += "E " + entry.kind + " 7 Jan 2 10:30\n" + testapp::OdHex(entry.name) + ".\n";
  // With end false the closing Z is left out, so the client has to go on waiting for more entries.
  return end ? out + "Z\n" : out;
}

// The remote side of one listing: the handshake accepted, then output.
peers::Script Serve(std::string output) {
  // Captures output by value, because the script runs after Serve has returned.
  return [output](peers::Connection& c) {
    c.readHandshake();
    // The zero byte tells an rsh client that its request was accepted, and it must precede the
    // output. The sv suffix keeps it: as a plain C string this literal would have length zero.
    c.send("\0"sv);
    c.send(output);
    c.close();
  };
}

// Reads the dialog's controls at the moment of the call. The tests therefore copy rows, path and
// status into locals before they press a button that closes the dialog.
struct BrowseRun {
  win::HWND dialog{};
  std::string status() const { return uitest::ItemText(dialog, IDC_BROWSE_STATUS); }
  std::string path() const { return uitest::ItemText(dialog, IDC_BROWSE_PATH); }
  win::HWND list() const { return win::GetDlgItem(dialog, IDC_BROWSE_LIST); }
  std::vector<std::string> rows() const { return uitest::ListItems(list()); }
  // A listing has ended: the status says how (Ok is back).
  bool listed() const {
    // Polled from before the dialog opens until after it has closed, hence the checks for a null
    // and for a destroyed window. A failed listing enables Ok again too, so this means ended, not
    // succeeded.
    return dialog != win::NULL_HWND && win::IsWindow(dialog) &&
           win::IsWindowEnabled(win::GetDlgItem(dialog, win::IDOK));
  }
  // Finds a row by its whole first column: row("a b") takes "a b\tfile..." but not "a
  // bc\tfile...". The "[..]" row has no further columns, so an exact match counts as well. Returns
  // -1 when there is no such row.
  int row(const std::string& start) const {
    std::vector<std::string> all = rows();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(start + "\t", 0) == 0 || all[i] == start) return static_cast<int>(i);
    return -1;
  }
};

// Drives the whole program from inside its own message loop. The dialog handler only records the
// Remote files window in run; the steps registered with When then wait for a state, act on it and
// register the next step. Host overrides and the dialog handler outlive a single test, so TearDown
// takes them back.
class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    PEERS_SKIP_UNLESS_PRIVILEGED();
    uitest::FreshProgram(RunRcp);
    // Without this, settings saved by an earlier test would be read at the next start.
    fs::remove(uitest::IniPath());
    win::testing::SetDialogHandler([this](win::HWND dialog, int number) {
      if (number == REMOTE_FILES_TEMPLATE) run.dialog = dialog;
    });
  }
  void TearDown() override {
    winsock::ClearHostOverrides();
    win::testing::SetDialogHandler(nullptr);
    win::testing::Reset();
  }

  // Fills the remote fields, presses Browse, lets user act in the dialog
  // and ends the program once it is closed again.
  void BrowseFrom(const std::string& address, const std::string& dir, std::function<void()> user,
                  const std::string& remoteUser = "ann") {
    // Lets the name typed into the host field lead to the address of this test's peer.
    winsock::SetHostOverride("peer", "peer.test", {address});
    // The steps are nested so that each waits for the one before: start-up done, first listing
    // ended, dialog gone. user must close the dialog in the end, directly or through later steps,
    // or the program never gets to its exit and RunWinMain does not return.
    When(uitest::StartUpDone, [=, this] {
      uitest::Fill(app.mainWindow, IDC_RUSER, remoteUser);
      uitest::Fill(app.mainWindow, IDC_RHOST, "peer");
      uitest::Fill(app.mainWindow, IDC_RDIR, dir);
      uitest::Fill(app.mainWindow, IDC_LUSER, "local");
      Click(win::GetDlgItem(app.mainWindow, IDC_BROWSE));
      When([this] { return run.listed(); }, [=, this] {
        user();
        When([this] { return !win::IsWindow(run.dialog); },
             [this] {
               dirFile = DirFile();
               if (afterDialog) afterDialog();
               else Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
             });
      });
    });
    EXPECT_EQ(uitest::RunWinMain(), 0);
  }
  // Once the listing under way has ended, then.
  void AfterListing(std::function<void()> then) {
    // Call this after the action that starts a listing. Were Ok still enabled when the condition
    // is checked, then would run against the old rows.
    When([this] { return run.listed(); }, then);
  }
  std::string DirFile() const { return uitest::ItemText(app.mainWindow, IDC_RDIR); }
  void ListTrickyNamesAndReceiveTwo(const std::string& address, const std::string& dir,
                                    const std::string& remoteUser, const std::function<std::string()>& log);
  void BrowseOverSsh(peers::SshServer server);

  BrowseRun run;
  // When set, it runs in place of the click on Exit, so it has to end the program itself.
  std::function<void()> afterDialog;
  std::string dirFile;  // Dir / File once the dialog has closed
};

TEST_F(Browse, ListsDirectoriesFirstByNameWithTheLogsRulesAndCancelChangesNothing) {
  // The entries are sent out of order, with directories between files, so that the sorting shows.
  // The odd names hold a newline, an escape character, a byte that is not UTF-8 and a Unicode line
  // separator.
  peers::ScriptedPeer peer("", Serve(ListingOutput("/srv/data", {
      {"f", "b.txt"}, {"d", "zed"}, {"f", "A.txt"}, {"d", "Alpha dir"}, {"f", "new\nline"},
      {"f", "\x1b[31mred"}, {"f", "caf\xC3\xA9"}, {"f", "\xFF"}, {"L", "to dir"}, {"f", "l\xE2\x80\xA8s"}})));
  std::vector<std::string> rows;
  std::string path, status;
  BrowseFrom(peer.address(), "/srv/data/file.txt", [&] {
    rows = run.rows();
    path = run.path();
    status = run.status();
    Click(win::GetDlgItem(run.dialog, win::IDCANCEL));
  });
  EXPECT_TRUE(peer.waitDone()) << peer.report();
  // The command lists the directory part of what Dir / File names.
  EXPECT_EQ(peer.handshake(0).command, RshListingCommand("/srv/data/file.txt"));
  EXPECT_EQ(peer.handshake(0).remoteUser, "ann");
  EXPECT_EQ(path, "/srv/data");
  // The "[..]" row is not counted: ten entries make eleven rows.
  EXPECT_EQ(status, "10 entries");
  // Directories and links to directories come first, and their size column stays empty. Order
  // follows the real name, not the text shown: the escape character sorts before "A", although the
  // symbol drawn for it would sort after "z". A name that cannot be shown as it is gets marked
  // unusable, while valid UTF-8 such as the accented one stays usable.
  const std::vector<std::string> expected = {
      "[..]",
      "Alpha dir\tdir\t\t2024-01-02 10:30",
      "to dir\tdir link\t\t2024-01-02 10:30",
      "zed\tdir\t\t2024-01-02 10:30",
      "\xE2\x90\x9B[31mred\tfile (unusable)\t7\t2024-01-02 10:30",
      "A.txt\tfile\t7\t2024-01-02 10:30",
      "b.txt\tfile\t7\t2024-01-02 10:30",
      "caf\xC3\xA9\tfile\t7\t2024-01-02 10:30",
      "l\xE2\x90\xA4s\tfile (unusable)\t7\t2024-01-02 10:30",
      "new\\nline\tfile (unusable)\t7\t2024-01-02 10:30",
      "\xEF\xBF\xBD\tfile (unusable)\t7\t2024-01-02 10:30",
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(dirFile, "/srv/data/file.txt");
  EXPECT_EQ(settings.remoteDir, "");  // a transfer takes the field, a Browse does not
}

TEST_F(Browse, EntersAndLeavesDirectoriesAndOkWritesTheChosenFilesAsWords) {
  const std::string top = ListingOutput("/srv", {{"d", "sub dir"}, {"f", "top.txt"}});
  const std::string sub = ListingOutput("/srv/sub dir", {{"f", "a b"}, {"f", "it's"}, {"f", "c"}});
  // Each listing is a connection of its own, so walking down, up and down again takes four,
  // answered in this order.
  peers::ScriptedPeer peer("", std::vector<peers::Script>{Serve(top), Serve(sub), Serve(top), Serve(sub)},
                           {.expectedConnections = 4});
  std::vector<std::string> paths;
  BrowseFrom(peer.address(), "", [&] {
    paths.push_back(run.path());
    win::testing::DoubleClickItem(run.list(), run.row("sub dir"));
    AfterListing([&] {
      paths.push_back(run.path());
      // Going up asks for the parent of the directory listed, here "/srv" from "/srv/sub dir".
      win::testing::DoubleClickItem(run.list(), run.row("[..]"));
      AfterListing([&] {
        paths.push_back(run.path());
        // Enter on a directory enters it.
        win::testing::SelectItems(run.list(), {run.row("sub dir")});
        win::testing::PressKey(run.dialog, Qt::Key_Return);
        AfterListing([&] {
          paths.push_back(run.path());
          win::testing::SelectItems(run.list(), {run.row("a b"), run.row("it's")});
          Click(win::GetDlgItem(run.dialog, win::IDOK));
        });
      });
    });
  });
  EXPECT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_EQ(paths, (std::vector<std::string>{"/srv", "/srv/sub dir", "/srv", "/srv/sub dir"}));
  // Only the first command comes from the field, which is empty. The later ones are built from the
  // directory the remote reported, so the second asks for "/srv/sub dir" with its full path.
  EXPECT_EQ(peer.handshake(0).command, RshListingCommand(""));
  EXPECT_EQ(peer.handshake(1).command, RshListingCommand("/srv/sub dir"));
  EXPECT_EQ(peer.handshake(2).command, RshListingCommand("/srv"));
  // Each path is one word in shell quoting. An apostrophe closes the quotes, is added with a
  // backslash, and opens them again, so it's ends as 'it'\''s'.
  const std::string words = "'/srv/sub dir/a b' '/srv/sub dir/it'\\''s'";
  EXPECT_EQ(dirFile, words);
  EXPECT_EQ(settings.remoteDir, "");
  // A Receive of these words takes exactly the two names.
  SetFetchRequest(words);
  // The filter takes the bare names the remote will send, though the words hold full paths. "c"
  // stands in the same directory but was not chosen, so it must be refused.
  EXPECT_TRUE(FetchNameAllowed("a b"));
  EXPECT_TRUE(FetchNameAllowed("it's"));
  EXPECT_FALSE(FetchNameAllowed("c"));
  // The request is kept outside the fixture and TearDown does not clear it, so it would still
  // apply to a later test.
  ClearFetchRequest();
}

TEST_F(Browse, OkWithNothingChosenWritesTheListedDirectoryAndAnUnusableNameIsRefused) {
  const std::string listing = ListingOutput("/srv/o'k", {{"f", "bad\nname"}});
  // The dialog is opened twice, and each opening asks the remote anew.
  peers::ScriptedPeer peer("", std::vector<peers::Script>{Serve(listing), Serve(listing)},
                           {.expectedConnections = 2});
  std::string refusal;
  BrowseFrom(peer.address(), "x", [&] {
    win::testing::SelectItems(run.list(), {run.row("bad\\nname")});
    Click(win::GetDlgItem(run.dialog, win::IDOK));
    // A refusal starts no listing and leaves the dialog open, so the step waits for the status
    // text instead of for listed().
    When([&] { return run.status().find("cannot be written") != std::string::npos; }, [&] {
      refusal = run.status();
      Click(win::GetDlgItem(run.dialog, win::IDCANCEL));
    });
  });
  EXPECT_EQ(refusal, "bad\\nname cannot be written into Dir / File");
  EXPECT_EQ(dirFile, "x");
  EXPECT_FALSE(win::testing::Beeps().empty());

  // Forgets the first dialog's window, so that the steps of the second run wait for the new one.
  run = BrowseRun{};
  BrowseFrom(peer.address(), "x", [&] { Click(win::GetDlgItem(run.dialog, win::IDOK)); });
  EXPECT_TRUE(peer.waitDone()) << peer.report();
  // With no row selected the directory itself is written, quoted because of its apostrophe.
  EXPECT_EQ(dirFile, "'/srv/o'\\''k'");
}

// A Browse is no transfer: with "Save remote options" on, what it read from
// the fields and what its Ok wrote into Dir / File are not what tarn.ini
// keeps at the end, whether the listing worked or not.
TEST_F(Browse, NeitherAListingNorAFailedOneChangesWhatTarnIniKeeps) {
  peers::ScriptedPeer peer("", Serve(ListingOutput("/srv", {{"f", "a.txt"}})));
  struct Case {
    const char* what;
    std::string address;
    bool lists;
  } cases[] = {
      {"a listing taken with Ok", peer.address(), true},
      {"a host where nothing listens", "127.0.0.250", false},
  };
  // These values differ from everything BrowseFrom types into the same fields, so a value that
  // leaks into the file can be told apart.
  const std::vector<std::string> kept = {"rhost=kept.example", "ruser=kept", "rdir=/kept", "luser=keptlocal"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ini = "[Tarn]\n";
    for (const std::string& line : kept) ini += line + "\n";
    uitest::WriteIni(ini + "options=8\n");
    run = BrowseRun{};
    std::string status;
    // For the host where nothing listens this still gets to the user step, since a failed listing
    // also enables Ok; only Cancel is pressed then.
    BrowseFrom(c.address, "/srv", [&] {
      status = run.status();
      if (c.lists) win::testing::SelectItems(run.list(), {run.row("a.txt")});
      Click(win::GetDlgItem(run.dialog, c.lists ? win::IDOK : win::IDCANCEL));
    });
    // A path without special characters is written without quotes. After Cancel the field keeps
    // what was typed.
    EXPECT_EQ(dirFile, c.lists ? "/srv/a.txt" : "/srv") << status;
    const std::string saved = uitest::ReadFile(uitest::IniPath());
    for (const std::string& line : kept) EXPECT_NE(saved.find(line + "\n"), std::string::npos) << line << " in\n" << saved;
    // "peer" is the host name typed for the Browse, and none of the kept lines contains it.
    EXPECT_EQ(saved.find("peer"), std::string::npos) << saved;
  }
  EXPECT_TRUE(peer.waitDone()) << peer.report();
}

TEST_F(Browse, AListingWithoutEndStopsAtItsLimit) {
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    c.readHandshake();
    c.send("\0"sv);
    c.send(ListingOutput("/big", {}, false));
    // A complete record for a file named "x" (hex 78). The same name is repeated throughout, since
    // only the number of entries matters here.
    const std::string entry = "E f 1 Jan 1 2000\n 78\n.\n";
    std::string block;
    for (int i = 0; i < 500; ++i) block += entry;
    // More than the client takes: it closes at its limit, and this ends.
    for (std::size_t sent = 0; sent < MAX_LISTED_ENTRIES + 5000; sent += 500) c.send(block);
  });
  std::size_t rows = 0;
  std::string status;
  BrowseFrom(peer.address(), "/big", [&] {
    rows = run.rows().size();
    status = run.status();
    Click(win::GetDlgItem(run.dialog, win::IDCANCEL));
  });
  // The extra row is "[..]", which does not count towards the limit.
  EXPECT_EQ(rows, MAX_LISTED_ENTRIES + 1);
  EXPECT_EQ(status, "Stopped at " + std::to_string(MAX_LISTED_ENTRIES) + " entries: the rest is not listed");
}

struct StallCase {
  const char* what;
  bool beforeStatusByte;  // the wait of the handshake, else of the listing
  bool byCloseBox;        // the dialog's close box, else its Cancel button
};

// BrowseFrom cannot be used here: it waits for a listing to end, and these never do. The steps are
// therefore written out, and the dialog is closed while its status still reads "Listing...".
TEST_F(Browse, CancelAndTheCloseBoxEndEveryWaitOfAStalledListing) {
  const StallCase cases[] = {
      {"Cancel while the handshake waits", true, false},
      {"the close box while the listing waits", false, true},
      {"Cancel while the listing waits", false, false},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.what);
    const bool before = c.beforeStatusByte;
    peers::ScriptedPeer peer("", [before](peers::Connection& conn) {
      conn.readHandshake();
      // Accepts the request and begins a listing, but stops before naming the directory, so the
      // client is left in the middle of its reading.
      if (!before) conn.send("\0TARN-LIST 1\nN 2024 3\n"sv);
      conn.stall();
    });
    run = BrowseRun{};
    std::string status;
    winsock::SetHostOverride("peer", "peer.test", {peer.address()});
    When(uitest::StartUpDone, [&] {
      uitest::Fill(app.mainWindow, IDC_RHOST, "peer");
      uitest::Fill(app.mainWindow, IDC_RDIR, "keep");
      uitest::Fill(app.mainWindow, IDC_LUSER, "local");
      Click(win::GetDlgItem(app.mainWindow, IDC_BROWSE));
      // Waiting for the peer to have the complete handshake makes sure that the connection exists
      // and the request has gone out before the dialog is closed.
      When([&] { return run.dialog != win::NULL_HWND && peer.handshake(0).complete; }, [&] {
        status = run.status();
        if (c.byCloseBox)
          win::PostMessage(run.dialog, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
        else
          Click(win::GetDlgItem(run.dialog, win::IDCANCEL));
        When([&] { return !win::IsWindow(run.dialog); }, [&] {
          dirFile = DirFile();
          Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
        });
      });
    });
    EXPECT_EQ(uitest::RunWinMain(), 0);
    EXPECT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_EQ(status, "Listing...");
    EXPECT_EQ(dirFile, "keep");
    // Closing the dialog must also close the connection it was waiting on.
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
    // SetUp runs once per test, not once per case, so the next round gets its fresh program and
    // the recording handler here.
    uitest::FreshProgram(RunRcp);
    win::testing::SetDialogHandler([this](win::HWND dialog, int number) {
      if (number == REMOTE_FILES_TEMPLATE) run.dialog = dialog;
    });
  }
}

// Tricky names made in dir of a real remote are listed, sub entered and
// left, and two chosen files received; log: the remote's, for a failure.
void Browse::ListTrickyNamesAndReceiveTwo(const std::string& address, const std::string& dir,
                                          const std::string& remoteUser, const std::function<std::string()>& log) {
  // A blank, both kinds of quote, a newline, UTF-8 and three dots, which is an ordinary name and
  // must not be taken for the parent directory.
  const std::vector<std::string> names = {"a b", "it's", "new\nline", "caf\xC3\xA9", "...", "\"q\""};
  for (const std::string& name : names) std::ofstream(dir + "/" + name) << "data of " << name;
  fs::create_directory(dir + "/sub");
  std::ofstream(dir + "/sub/inner") << "inner";

  std::vector<std::string> rows, subRows;
  std::string path, status;
  uitest::LocalTree tree;
  const fs::path first = tree.root() / "a b", second = tree.root() / "it's";
  // The Receive uses the words that Ok has just written into Dir / File. Both files existing is
  // not enough to go on, since a file exists before its content is complete; the transfer must
  // have ended too.
  afterDialog = [&] {
    Click(win::GetDlgItem(app.mainWindow, IDC_RECEIVE));
    When([&] { return fs::exists(first) && fs::exists(second) && !TransferRunning(); },
         [] { Click(win::GetDlgItem(app.mainWindow, IDC_EXIT)); });
  };
  BrowseFrom(address, dir, [&] {
    rows = run.rows();
    path = run.path();
    status = run.status();
    win::testing::DoubleClickItem(run.list(), run.row("sub"));
    AfterListing([&] {
      subRows = run.rows();
      win::testing::DoubleClickItem(run.list(), run.row("[..]"));
      AfterListing([&] {
        win::testing::SelectItems(run.list(), {run.row("a b"), run.row("it's")});
        Click(win::GetDlgItem(run.dialog, win::IDOK));
      });
    });
  }, remoteUser);
  // The dialog shows the directory as the remote resolves it, so symbolic links in the path are
  // followed before comparing.
  EXPECT_EQ(path, fs::canonical(dir).string()) << log();
  // One more than the files, for the directory "sub".
  EXPECT_EQ(status, std::to_string(names.size() + 1) + " entries") << uitest::WindowText(app.logControl);
  auto listed = [&](const std::string& start) {
    return std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
             return r.rfind(start + "\t", 0) == 0;
           }) != rows.end();
  };
  for (const char* name : {"\"q\"", "...", "a b", "caf\xC3\xA9", "it's", "sub"}) EXPECT_TRUE(listed(name)) << name;
  EXPECT_TRUE(listed("new\\nline\tfile (unusable)"));
  // "[..]" and "inner". This has to stop the test when it fails, because the next line reads the
  // second row.
  ASSERT_EQ(subRows.size(), 2u);
  EXPECT_EQ(subRows[1].substr(0, subRows[1].find('\t')), "inner");
  EXPECT_EQ(uitest::ReadFile(first), "data of a b") << uitest::WindowText(app.logControl);
  EXPECT_EQ(uitest::ReadFile(second), "data of it's");
}

TEST_F(Browse, TheRealPeerListsTrickyNamesAndTwoChosenFilesAreReceived) {
  PEERS_SKIP_UNLESS_REAL_PEER();
  peers::RealPeer remote;
  ListTrickyNamesAndReceiveTwo(remote.address(), remote.freshDir("browse"), remote.user(), [&] { return remote.log(); });
}

// A key of our own that remote takes, its host key known, "peer" naming it
// and ssh chosen.
void TrustAndChoose(peers::SshPeer& remote) {
  // Must run before BrowseFrom, because the program reads the transport from tarn.ini when it
  // starts. The directory set here stays in force afterwards, so callers reset it once they are
  // done.
  const std::string sshDir = uitest::MakeTempDir("ssh");
  std::string output;
  ASSERT_EQ(peers::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", sshDir + "/id_ed25519"}, &output),
            0) << output;
  std::string key = uitest::ReadFile(sshDir + "/id_ed25519.pub");
  remote.authorize(key.substr(0, key.find('\n')));
  // Maps the name typed into the host field to the server's address and port.
  std::ofstream(sshDir + "/config") << "Host peer\n  HostName " << remote.address() << "\n  Port " << remote.port()
                                    << "\n";
  // With the host key already on record, ssh has no reason to ask whether to accept it.
  std::ofstream(sshDir + "/known_hosts") << remote.knownHostsLine() << "\n";
  SetSshDirectory(sshDir);
  uitest::WriteIni("[Tarn]\ntransport=ssh\n");
}

// Over ssh the same dialog lists through SFTP; the chosen files come back
// over scp.
void Browse::BrowseOverSsh(peers::SshServer server) {
  PEERS_SKIP_UNLESS_SSH_PEER(server);
  peers::SshPeer remote(server);
  TrustAndChoose(remote);
  // The login name is the remote's own user, the one the new key was authorized for.
  ListTrickyNamesAndReceiveTwo(remote.address(), remote.freshDir("browse"), remote.user(), [&] { return remote.log(); });
  SetSshDirectory("");
}

TEST_F(Browse, OverSshDropbearListsTrickyNamesAndTwoChosenFilesAreReceived) {
  BrowseOverSsh(peers::SshServer::Dropbear);
}

TEST_F(Browse, OverSshSshdListsTrickyNamesAndTwoChosenFilesAreReceived) {
  BrowseOverSsh(peers::SshServer::OpenSsh);
}

// A dropbear without sftp-server (as on many small routers): the dialog
// says so once the server has closed the subsystem, and Cancel closes it.
TEST_F(Browse, OverSshAHostWithoutSftpIsSaidToOfferNone) {
  PEERS_SKIP_UNLESS_SSH_PEER(peers::SshServer::Dropbear);
  peers::SshPeer remote(peers::SshServer::Dropbear, "", true);
  TrustAndChoose(remote);
  std::string status;
  // The failed listing ends like any other, with Ok enabled, so this step runs and can read the
  // reason from the status.
  BrowseFrom(remote.address(), "", [&] {
    status = run.status();
    Click(win::GetDlgItem(run.dialog, win::IDCANCEL));
  }, remote.user());
  SetSshDirectory("");
  EXPECT_NE(status.find("the host offers no working SFTP"), std::string::npos) << status << "\n" << remote.log();
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

}  // namespace
