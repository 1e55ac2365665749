// Whole runs from the real main window against a scripted remote and the
// real one: the Local filename dialog ending a fetch, the recovery after an
// aborted Receive or drop, and minimising and sound around a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "log/log.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "peers/real_peer.h"
#include "peers/scripted_peer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/testing.h"
#include "ui/ui.h"
#include "ui_support.h"
#include "winmain_support.h"

namespace {

using namespace std::literals;
namespace fs = std::filesystem;
using uitest::RunWinMain;
using uitest::StartUpDone;
using uitest::When;
using win::testing::Click;

// The main window as the user finds it once a run is over.
struct WindowState {
  // The defaults of windowEnabled, controlsEnabled, iconic, argCount and dropHeld are values
  // ExpectIdle rejects, so a test whose callback never took its snapshot fails instead of passing
  // on an empty state.
  bool windowEnabled = false;
  bool controlsEnabled = false;  // 101 to 119 but Send, Help included
  bool sendEnabled = false;
  bool iconic = true;
  std::string sendText, label, counter, log;
  int argCount = -1;
  bool dropHeld = true;
};

// Reads the live controls of app.mainWindow, so take it before clicking Exit. The result is a copy
// that can be checked after RunWinMain has returned.
WindowState Snapshot() {
  win::HWND window = app.mainWindow;
  WindowState state;
  state.windowEnabled = win::IsWindowEnabled(window);
  // Starts true and is ANDed over the range, so a single disabled control makes it false. Send is
  // left out because its state legitimately differs after a Receive.
  state.controlsEnabled = true;
  for (int id = FIRST_MAIN_CONTROL; id <= LAST_MAIN_CONTROL; ++id)
    if (id != IDC_SEND)
      state.controlsEnabled = state.controlsEnabled && win::IsWindowEnabled(win::GetDlgItem(window, id));
  state.sendEnabled = win::IsWindowEnabled(win::GetDlgItem(window, IDC_SEND));
  state.iconic = win::IsIconic(window);
  state.sendText = uitest::ItemText(window, IDC_SEND);
  state.label = uitest::ItemText(window, IDC_CURDIR_LABEL);
  state.counter = uitest::ItemText(window, IDC_CURDIR);
  state.log = uitest::WindowText(app.logControl);
  state.argCount = ui.runningArgs.count;
  // A held drop is any handle other than the null one; a finished or aborted drop must have put
  // the null handle back.
  state.dropHeld = ui.heldDrop != win::HDROP{};
  return state;
}

// Send is left enabled by a recovery and a Send, disabled by the refresh
// that follows a Receive.
void ExpectIdle(const WindowState& state, bool sendEnabled = true) {
  EXPECT_TRUE(state.windowEnabled);
  EXPECT_TRUE(state.controlsEnabled);
  EXPECT_EQ(state.sendEnabled, sendEnabled);
  EXPECT_FALSE(state.iconic);
  EXPECT_EQ(state.sendText, "Send");
  EXPECT_EQ(state.label, "Cur dir:");
  // ui.currentPath is read when this check runs, not when the snapshot was taken, so call
  // ExpectIdle before ui is reset or another run changes the directory.
  EXPECT_EQ(state.counter, ui.currentPath);
  EXPECT_EQ(state.argCount, 0);
  EXPECT_FALSE(state.dropHeld);
}

// The window while a file's bytes move, seen each time the count is shown.
struct DuringRun {
  // The flags gather over a run: iconic by OR, windowEnabled by AND, so one deviating moment is
  // enough to flip them. With no call at all they keep their defaults, so a test should also check
  // seen.
  bool seen = false, iconic = false, windowEnabled = true;
};
// Shared between the observer and the tests. Assign DuringRun{} before a run whose values are
// checked, or an earlier run's flags stay in it.
DuringRun during;
// Both arguments are ignored: the call only marks a moment at which data is moving.
void RecordDuringRun(int, std::int64_t) {
  during.seen = true;
  during.iconic = during.iconic || win::IsIconic(app.mainWindow);
  during.windowEnabled = during.windowEnabled && win::IsWindowEnabled(app.mainWindow);
}

// The remote's side of a connection up to the rcp's first reply.
void AcceptRcp(peers::Connection& c) {
  c.readHandshake();
  // The sv suffix matters: it keeps the length, so one zero byte is sent. As a plain C string "\0"
  // would be empty.
  c.send("\0"sv);
}

// The same for rcp -f, up to the client's 0x00 that starts the source.
void AcceptRcpAndStart(peers::Connection& c) {
  AcceptRcp(c);
  c.expect("\0"sv);
}

// The next C record a sending client sends, its T record answered on the
// way (Preserve may be ticked by the defaults).
std::string NextFileRecord(peers::Connection& c) {
  // Returns the C record unanswered; the caller decides whether to accept or refuse it. If the
  // first line starts with T it gets a zero byte and the line after it is returned, otherwise the
  // first line is already the record.
  std::string line = c.readLine();
  if (line.rfind("T", 0) != 0) return line;
  c.send("\0"sv);
  return c.readLine();
}

// The remote rcp -t takes the one file of a send, then waits for the close.
void TakeSentFile(peers::Connection& c, const std::string& name, const std::string& data) {
  AcceptRcp(c);
  // A second zero byte after the one in AcceptRcp: the first accepts the command, this one is the
  // receiving rcp saying it is ready for records.
  c.send("\0"sv);
  // Mode bits are not compared, only size and name. For b.txt holding "data\n" the record must end
  // in " 5 b.txt\n"; the leading blank keeps a size such as 15 from matching.
  if (!NextFileRecord(c).ends_with(" " + std::to_string(data.size()) + " " + name + "\n"))
    c.fail("not the record of " + name);
  c.send("\0"sv);
  // The sender ends a file's data with a zero byte, which is expected together with the data and
  // then answered by the reply below.
  c.expect(data + '\0');
  c.send("\0"sv);
  c.readUntilClose();
}

// Works on app.mainWindow, so the window must exist: call it from a StartUpDone step or after
// OpenListedMainWindow.
void FillRemote(const std::string& user, const std::string& host, const std::string& dir,
                const std::string& localUser) {
  win::HWND window = app.mainWindow;
  uitest::Fill(window, IDC_RUSER, user);
  uitest::Fill(window, IDC_RHOST, host);
  uitest::Fill(window, IDC_RDIR, dir);
  uitest::Fill(window, IDC_LUSER, localUser);
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order; sorting makes two listings comparable with ==.
  std::sort(names.begin(), names.end());
  return names;
}

class RunPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    PEERS_SKIP_UNLESS_PRIVILEGED();
    // Installs the real engine, so these tests open real connections to the peers.
    uitest::FreshProgram(RunRcp);
    // A settings file left by an earlier test would otherwise be there for the next start-up to
    // read.
    fs::remove(uitest::IniPath());
    transfer.bytesMoved = 0;
    during = DuringRun{};
    SetNumberObserver(RecordDuringRun);
    // Taken before the test body runs; tests that expect nothing to be written compare against it.
    // A test that adds its own files needs a later listing.
    treeBefore = Entries(tree.root());
  }
  // Runs even when SetUp skipped or failed, so the steps here must not depend on a window or a
  // run.
  void TearDown() override {
    SetNumberObserver(nullptr);
    winsock::ClearHostOverrides();
    // Dialog handlers capture locals of the test by reference. Left installed, one would be called
    // in a later test with dangling references.
    win::testing::SetDialogHandler(nullptr);
    win::testing::Reset();
  }

  std::string HostFor(const std::string& address) {
    winsock::SetHostOverride("peer", "peer.test", {address});
    return "peer";
  }

  // A Receive of remotePath whose name the dialog asks for; the user ends
  // the dialog with answer. The state once the program waits again.
  WindowState FetchEndedInTheDialog(const std::string& user, const std::string& host,
                                    const std::string& remotePath, const std::string& localUser,
                                    std::uint16_t options, std::function<void(win::HWND)> answer) {
    bool asked = false;
    // Both start at the value that the checks below do not want in the minimising case, and for
    // enabledWhileAsked in every case, so the handler has to have run for them to pass.
    bool iconicWhileAsked = false, enabledWhileAsked = true;
    win::testing::SetDialogHandler([&](win::HWND dialog, int number) {
      EXPECT_EQ(number, LOCALFILE_TEMPLATE);
      asked = true;
      iconicWhileAsked = win::IsIconic(app.mainWindow);
      enabledWhileAsked = win::IsWindowEnabled(app.mainWindow);
      answer(dialog);
    });
    WindowState after;
    // Nothing happens yet: the steps are only registered here and run inside RunWinMain, which is
    // why locals captured by reference are still alive when they execute.
    When(StartUpDone, [&] {
      settings.optionMask = options;
      win::testing::Beeps().clear();
      FillRemote(user, host, remotePath, localUser);
      Click(win::GetDlgItem(app.mainWindow, IDC_RECEIVE));
      // Both halves are needed. The argument count is also 0 before the Receive starts, and asked
      // is already true while the dialog is still open.
      When([&] { return asked && ui.runningArgs.count == 0; }, [&] {
        after = Snapshot();
        Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
      });
    });
    EXPECT_EQ(RunWinMain(), 0);
    EXPECT_TRUE(asked);
    // Only the retrieve bit counts here; the sound bit alone must leave the window unminimised.
    EXPECT_EQ(iconicWhileAsked, (options & OPT_MINIMISE_ON_RETRIEVE) != 0);
    EXPECT_FALSE(enabledWhileAsked) << "a Receive disables the whole window";
    return after;
  }

  uitest::LocalTree tree;
  std::vector<std::string> treeBefore;
};

// Two ways out of the same dialog, by its button 203 and by the keyboard; the tests expect the
// same abort from both.
void PressAbort(win::HWND dialog) { Click(win::GetDlgItem(dialog, 203)); }
void PressEscape(win::HWND dialog) { win::testing::PressKey(dialog, Qt::Key_Escape); }

TEST_F(RunPaths, AbortAndEscapeInTheLocalFilenameDialogEndARealFetch) {
  struct Case {
    const char* name;
    std::function<void(win::HWND)> answer;
    std::uint16_t options;
  } cases[] = {
      {"Abort", PressAbort, 0},
      {"Escape", PressEscape, 0},
      {"Abort, minimised, with sound", PressAbort, OPT_MINIMISE_ON_RETRIEVE | OPT_SOUND_WHEN_DONE},
      {"Escape, with sound", PressEscape, OPT_SOUND_WHEN_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each further start of the program needs its own
    // fresh ui state and no settings file from the case before.
    ui = UiState{};
    fs::remove(uitest::IniPath());
    peers::ScriptedPeer peer("", [](peers::Connection& conn) {
      AcceptRcpAndStart(conn);
      // The name has a base of 12 characters and an extension of 4, too long for 8.3, which is
      // what makes the dialog appear.
      conn.send("C0644 5 VeryLongName.text\n"sv);
      conn.expect("\x01rcp: aborting"sv);
      // The abort message must be the last thing the client sends; any byte after it fails the
      // peer.
      std::string more = conn.readUntilClose();
      if (!more.empty()) conn.fail("after the abort: " + peers::Escape(more));
    });
    WindowState after =
        FetchEndedInTheDialog("", HostFor(peer.address()), "VeryLongName.text", "ann", c.options, c.answer);
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    ExpectIdle(after);
    EXPECT_EQ(Entries(tree.root()), treeBefore) << "nothing written";
    EXPECT_NE(after.log.find("rcp: aborting"), std::string::npos) << after.log;
    EXPECT_EQ(after.log.find("Received "), std::string::npos) << "no summary after an abort";
    // An abort still beeps when sound is asked for, exactly once. With the option off the list
    // must be empty.
    EXPECT_EQ(win::testing::Beeps(), (c.options & OPT_SOUND_WHEN_DONE)
                                         ? std::vector<win::UINT>{win::MB_ICONEXCLAMATION}
                                         : std::vector<win::UINT>{});
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
}

TEST_F(RunPaths, EscapeInTheLocalFilenameDialogEndsAFetchFromTheRealPeer) {
  PEERS_SKIP_UNLESS_REAL_PEER();
  peers::RealPeer remote;
  std::string remoteDir = remote.freshDir("prompt");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the fetch starts.
  std::ofstream(remoteDir + "/VeryLongName.text") << "data";
  winsock::SetHostOverride("real", "real.test", {remote.address()});
  WindowState after = FetchEndedInTheDialog(remote.user(), "real", remoteDir + "/VeryLongName.text",
                                            remote.clientUser(), 0, PressEscape);
  ExpectIdle(after);
  EXPECT_EQ(Entries(tree.root()), treeBefore) << "nothing written";
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// A name whose right-to-left override would show "rloexe.txt" for an .exe:
// the dialog and the log show the override as a symbol, and the name the
// user accepts is the one shown.
TEST_F(RunPaths, ARightToLeftOverrideShowsAsASymbolInTheDialogAndTheLog) {
  // UTF-8 for U+202E, the right-to-left override, and for U+FFFD, the replacement character. Each
  // takes three bytes, which counts in the shortening below.
  const std::string override = "\xE2\x80\xAE", symbol = "\xEF\xBF\xBD";
  peers::ScriptedPeer peer("", [&](peers::Connection& conn) {
    AcceptRcpAndStart(conn);
    conn.send("C0644 5 rlo" + override + "txt.exe\n");
    conn.expect("\0"sv);
    conn.send("hello\0"sv);
    conn.expect("\0"sv);
    conn.close();
  });
  std::string shownText;
  WindowState after = FetchEndedInTheDialog("", HostFor(peer.address()), "rlo" + override + "txt.exe", "ann", 0,
                                            [&](win::HWND dialog) {
    // Read before the first OK, because that click changes the name in the field.
    shownText = uitest::ItemText(dialog, 202);
    Click(win::GetDlgItem(dialog, win::IDOK));  // shortens the base to eight bytes
    Click(win::GetDlgItem(dialog, win::IDOK));
  });
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  EXPECT_TRUE(shownText.ends_with("rlo" + symbol + "txt.exe")) << shownText;
  EXPECT_EQ(after.log.find(override), std::string::npos) << after.log;
  EXPECT_NE(after.log.find("rlo" + symbol), std::string::npos) << after.log;
  // The base "rlo", symbol, "txt" is 3 + 3 + 3 = 9 bytes; cut to eight it loses its last t, giving
  // "tx.exe". The limit counts bytes, not characters.
  EXPECT_EQ(uitest::ReadFile((tree.root() / ("rlo" + symbol + "tx.exe")).string()), "hello");
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

// A termination signal while the Local filename dialog waits is the
// window's close: the dialog ends as its Cancel does (the fetch is aborted,
// an abort as any signal makes it: a command-line copy ends with 3), then the
// close goes ahead; the file the name would replace stays whole.
TEST_F(RunPaths, ATerminationSignalEndsTheLocalFilenameDialogThenTheWindow) {
  // Must be in place before the signal is raised: the default action of SIGTERM would end the
  // whole test process.
  win::testing::TerminationSignalsTaken signalsTaken;
  // This is the 8.3 form of VeryLongName.text, so accepting the dialog would replace this file.
  // The listing is taken after creating it, since treeBefore does not contain it.
  std::ofstream(tree.root() / "verylong.tex") << "the old file";
  std::vector<std::string> before = Entries(tree.root());
  peers::ScriptedPeer peer("", [](peers::Connection& conn) {
    AcceptRcpAndStart(conn);
    conn.send("C0644 5 VeryLongName.text\n"sv);
    conn.expect("\x01rcp: aborting"sv);
    conn.readUntilClose();
  });
  std::string host = HostFor(peer.address());
  bool asked = false;
  win::testing::SetDialogHandler([&](win::HWND, int number) {
    EXPECT_EQ(number, LOCALFILE_TEMPLATE);
    asked = true;
    // The handler presses nothing, so only the signal can end the dialog.
    raise(SIGTERM);
  });
  // No step clicks Exit: RunWinMain returning at all shows that the signal closed the window.
  When(StartUpDone, [&] {
    FillRemote("", host, "VeryLongName.text", "ann");
    Click(win::GetDlgItem(app.mainWindow, IDC_RECEIVE));
  });
  EXPECT_EQ(RunWinMain(), 0);

  EXPECT_TRUE(asked);
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();
  EXPECT_FALSE(win::IsWindow(app.mainWindow)) << "the close went ahead";
  EXPECT_EQ(transfer.outcome, RunOutcome::Aborted);
  EXPECT_EQ(Entries(tree.root()), before) << "nothing written, no temporary left";
  EXPECT_EQ(uitest::ReadFile((tree.root() / "verylong.tex").string()), "the old file");
  EXPECT_EQ(winsock::OpenSocketCount(), 0);
}

TEST_F(RunPaths, AfterAnAbortedDropTheWindowIsEnabledAndTheDropFinishedOnce) {
  // The first drop is refused at its file, the second goes through.
  auto refuse = [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\0"sv);
    if (NextFileRecord(c).rfind("C", 0) != 0) c.fail("no file record");
    // In the rcp protocol a reply starting with byte 2 is a fatal error, so the client gives up
    // the copy instead of going on to another file.
    c.send("\x02no room\n"sv);
    c.readUntilClose();
  };
  auto accept = [](peers::Connection& c) { TakeSentFile(c, "b.txt", "data\n"); };
  peers::ScriptedPeer::Options options;
  // One peer serves both drops, the first connection with refuse and the second with accept.
  options.expectedConnections = 2;
  peers::ScriptedPeer peer("", {refuse, accept}, options);

  WindowState afterAbort, afterNext;
  std::vector<win::HDROP> finishedAfterAbort;
  std::vector<win::UINT> beepsAfterAbort;
  When(StartUpDone, [&] {
    settings.optionMask = OPT_MINIMISE_ON_SEND | OPT_MINIMISE_ON_RETRIEVE | OPT_SOUND_WHEN_DONE;
    win::testing::Beeps().clear();
    FillRemote("", HostFor(peer.address()), "in", "ann");
    win::testing::DropFiles(app.mainWindow, {(tree.root() / "a.txt").string()});
    When([] { return !win::testing::DropFinishes().empty() && ui.runningArgs.count == 0; }, [&] {
      afterAbort = Snapshot();
      // Copied now, because the recorded list goes on growing with the second drop.
      finishedAfterAbort = win::testing::DropFinishes();
      beepsAfterAbort = win::testing::Beeps();
      // Drops what the refused drop recorded, so the checks at the end speak of the second drop
      // only.
      during = DuringRun{};
      win::testing::DropFiles(app.mainWindow, {(tree.root() / "b.txt").string()});
      // The list of finishes is cumulative, so the second drop is over at two entries, not one.
      When([] { return win::testing::DropFinishes().size() >= 2 && ui.runningArgs.count == 0; }, [&] {
        afterNext = Snapshot();
        Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
      });
    });
  });
  EXPECT_EQ(RunWinMain(), 0);
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();

  ExpectIdle(afterAbort);
  EXPECT_EQ(afterAbort.log.find("Sent "), std::string::npos) << "no summary after an abort";
  ASSERT_EQ(finishedAfterAbort.size(), 1u);
  // The recovery's own rule: any option shows the window, sound beeps.
  EXPECT_EQ(beepsAfterAbort, std::vector<win::UINT>{win::MB_ICONEXCLAMATION});

  ExpectIdle(afterNext);
  EXPECT_NE(afterNext.log.find("Sent 5 bytes in "), std::string::npos) << afterNext.log;
  std::vector<win::HDROP> finished = win::testing::DropFinishes();
  ASSERT_EQ(finished.size(), 2u) << "each drop finished exactly once";
  EXPECT_NE(finished[1], finished[0]);
  EXPECT_TRUE(during.seen);
  EXPECT_FALSE(during.windowEnabled) << "a drop disables the whole window";
  EXPECT_FALSE(during.iconic) << "a drop never minimises";
  // The beeps are not cleared between the drops: an unchanged list means the second one added
  // none, although OPT_SOUND_WHEN_DONE is set.
  EXPECT_EQ(win::testing::Beeps(), beepsAfterAbort) << "a drop gives no sound";
}

TEST_F(RunPaths, AnAbortedReceiveLeavesTheWholeWindowEnabled) {
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    AcceptRcpAndStart(c);
    // Announces 10 bytes but sends 5 before closing, so the client loses the connection while it
    // still waits for data. The name fits 8.3, so no dialog comes between.
    c.send("C0644 10 f.txt\n"sv);
    c.expect("\0"sv);
    c.send("12345"sv);
    c.close();  // the remote is gone in the middle of the data
  });
  WindowState after;
  When(StartUpDone, [&] {
    settings.optionMask = 0;
    win::testing::Beeps().clear();
    FillRemote("", HostFor(peer.address()), "f.txt", "ann");
    Click(win::GetDlgItem(app.mainWindow, IDC_RECEIVE));
    // The log text shows that the failure was noticed, the zero count that the recovery is
    // through. The count alone would already hold before the Receive begins.
    auto recovered = [] {
      return uitest::WindowText(app.logControl).find("lost connection") != std::string::npos &&
             ui.runningArgs.count == 0;
    };
    When(recovered, [&] {
      after = Snapshot();
      Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
    });
  });
  EXPECT_EQ(RunWinMain(), 0);
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  ExpectIdle(after);
  EXPECT_EQ(after.log.find("Received "), std::string::npos);
  EXPECT_TRUE(win::testing::Beeps().empty()) << "options 0: neither shown nor beeped";
}

// A normal run from the window, Send or Receive, against a scripted remote.
// With names=native in tarn.ini a Receive from the window takes the real
// peer's names byte for byte, asks nothing, logs the Linux paths, and the
// file list then shows the names as they are.
TEST_F(RunPaths, KeptNamesArriveFromTheWindowAndAreListedAsTheyAre) {
  PEERS_SKIP_UNLESS_REAL_PEER();
  peers::RealPeer remote;
  std::string remoteDir = remote.freshDir("kept");
  // Two names differ only in case, one is 251 + 4 = 255 bytes, the longest a Linux file name can
  // be, and the last is not valid UTF-8. The literal is split before c and d because both are hex
  // digits and would be read into the escape before them.
  const std::vector<std::string> names = {"backup-2026-01-01.tar.gz", "longfilename.conf", "Makefile",
                                          "makefile", "\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9.txt",
                                          std::string(251, 'n') + ".txt", "bytes-\xFF\xFE.bin"};
  // Each file holds its own name, so a mix-up such as Makefile overwritten by makefile shows in
  // the contents.
  for (const std::string& name : names) std::ofstream(remoteDir + "/" + name) << name;
  winsock::SetHostOverride("real", "real.test", {remote.address()});
  uitest::WriteIni("[Tarn]\nnames=native\npreserve=0\n");
  int asked = 0;
  // No dialog is expected. If one appears, Escape ends it, so the test fails on the count instead
  // of waiting for an answer.
  win::testing::SetDialogHandler([&](win::HWND dialog, int) {
    ++asked;
    win::testing::PressKey(dialog, Qt::Key_Escape);
  });
  WindowState after;
  std::vector<std::string> listed;
  When(StartUpDone, [&] {
    FillRemote(remote.user(), "real", remoteDir + "/*", remote.clientUser());
    Click(win::GetDlgItem(app.mainWindow, IDC_RECEIVE));
    auto done = [] {
      return uitest::WindowText(app.logControl).find("Received ") != std::string::npos &&
             ui.runningArgs.count == 0;
    };
    When(done, [&] {
      after = Snapshot();
      listed = uitest::ListItems(win::GetDlgItem(app.mainWindow, IDC_FILES));
      Click(win::GetDlgItem(app.mainWindow, IDC_EXIT));
    });
  });
  EXPECT_EQ(RunWinMain(), 0);
  EXPECT_EQ(asked, 0);
  ExpectIdle(after, false);
  // ExpectIdle only compares the field with ui.currentPath; this pins it to the Linux path.
  EXPECT_EQ(after.counter, tree.root().string());
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    EXPECT_EQ(uitest::ReadFile((tree.root() / name).string()), name);
    // The name with invalid UTF-8 is checked on disk only, since window text cannot carry those
    // bytes unchanged.
    if (name.find('\xFF') == std::string::npos) {
      EXPECT_GE(uitest::IndexOf(listed, name), 0);
      EXPECT_NE(after.log.find(tree.root().string() + "/" + name + " ("), std::string::npos) << after.log;
    }
  }
}

// Opens the main window directly instead of going through RunWinMain, so the tests drive events
// with Pump and one window serves all cases of a table.
class WindowAroundARun : public RunPaths {
 protected:
  void SetUp() override {
    RunPaths::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before a window is opened.
    if (IsSkipped()) return;
    window = uitest::OpenListedMainWindow();
    ASSERT_NE(window, win::NULL_HWND);
  }
  win::HWND window{};
};

TEST_F(WindowAroundARun, MinimisedOnlyForItsOwnCommandAndTheSoundOnlyWhenAsked) {
  struct Case {
    int command;  // IDC_SEND or IDC_RECEIVE
    std::uint16_t options;
  } cases[] = {
      {IDC_SEND, 0},
      {IDC_SEND, OPT_MINIMISE_ON_SEND},
      {IDC_SEND, OPT_MINIMISE_ON_RETRIEVE},
      {IDC_SEND, OPT_SOUND_WHEN_DONE},
      {IDC_SEND, OPT_MINIMISE_ON_SEND | OPT_MINIMISE_ON_RETRIEVE | OPT_SOUND_WHEN_DONE},
      {IDC_RECEIVE, 0},
      {IDC_RECEIVE, OPT_MINIMISE_ON_RETRIEVE},
      {IDC_RECEIVE, OPT_MINIMISE_ON_SEND},
      {IDC_RECEIVE, OPT_SOUND_WHEN_DONE},
      {IDC_RECEIVE, OPT_MINIMISE_ON_SEND | OPT_MINIMISE_ON_RETRIEVE | OPT_SOUND_WHEN_DONE},
  };
  for (const Case& c : cases) {
    const bool send = c.command == IDC_SEND;
    SCOPED_TRACE(std::string(send ? "Send" : "Receive") + " with options " + std::to_string(c.options));
    peers::ScriptedPeer peer("", [send](peers::Connection& conn) {
      if (send) {
        TakeSentFile(conn, "a.txt", "data\n");
      } else {
        AcceptRcpAndStart(conn);
        conn.send("C0644 3 got.txt\n"sv);
        conn.expect("\0"sv);
        conn.send("abc\0"sv);
        conn.expect("\0"sv);
        conn.close();
        conn.readUntilClose();
      }
    });
    settings.optionMask = c.options;
    FillRemote("", HostFor(peer.address()), send ? "in" : "got.txt", "ann");
    if (send) {
      win::HWND files = win::GetDlgItem(window, IDC_FILES);
      win::testing::SelectItems(files, {uitest::IndexOf(uitest::ListItems(files), "a.txt")});
    }
    uitest::Pump();
    // Cleared after the pump, so sounds from filling the fields or selecting a file do not count
    // towards the run.
    win::testing::Beeps().clear();
    during = DuringRun{};

    Click(win::GetDlgItem(window, c.command));
    uitest::Pump();

    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    EXPECT_TRUE(during.seen);
    // The other command's bit must have no effect: a Send with only OPT_MINIMISE_ON_RETRIEVE set
    // is expected to stay unminimised.
    std::uint16_t minimiseBit = send ? OPT_MINIMISE_ON_SEND : OPT_MINIMISE_ON_RETRIEVE;
    EXPECT_EQ(during.iconic, (c.options & minimiseBit) != 0);
    WindowState after = Snapshot();
    // send doubles as the expected state of the Send button: enabled after a Send, disabled after
    // a Receive.
    ExpectIdle(after, send);
    EXPECT_TRUE(win::IsWindowVisible(window));
    EXPECT_NE(after.log.find(send ? "Sent " : "Received "), std::string::npos) << after.log;
    EXPECT_EQ(win::testing::Beeps(), (c.options & OPT_SOUND_WHEN_DONE)
                                         ? std::vector<win::UINT>{win::MB_ICONEXCLAMATION}
                                         : std::vector<win::UINT>{});
    if (!send) {
      EXPECT_EQ(uitest::ReadFile(tree.root() / "got.txt"), "abc");
    }
  }
}

}  // namespace
