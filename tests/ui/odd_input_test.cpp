// The main window with odd things typed or pasted into its fields: the
// remote argument the engine is given names exactly the host, user and path
// the user typed, or the field is refused.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "peers/scripted_peer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/testing.h"
#include "ui/ui.h"
#include "ui_support.h"

namespace {

using win::testing::Click;

std::vector<std::vector<std::string>> runs;

int RecordingRunRcp(TransferFlags, ArgList args) {
  std::vector<std::string> run;
  for (int i = 0; i < args.count; ++i) run.push_back(args.items[i]);
  runs.push_back(run);
  return 0;
}

class OddInput : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::FreshProgram(RecordingRunRcp);
    runs.clear();
    window = uitest::OpenListedMainWindow();
    ASSERT_NE(window, win::NULL_HWND);
  }
  void TearDown() override { uitest::EndProgram(); }

  // Pastes text into a field as a user does with the clipboard.
  void Paste(int id, const std::string& text) {
    win::SetDlgItemText(window, id, "");
    auto* edit = qobject_cast<QLineEdit*>(win::testing::WidgetOf(win::GetDlgItem(window, id)));
    ASSERT_NE(edit, nullptr);
    QApplication::clipboard()->setText(QString::fromStdString(text));
    edit->paste();
    uitest::Pump();
  }

  uitest::LocalTree tree;
  win::HWND window{};
};

// What reaches the remote: the command and the user of the handshake.
struct Seen {
  std::string command, remoteUser;
};

// Runs the real engine; the run ends at the connection, which the peer
// closes once it has read the handshake.
int EngineRunRcp(TransferFlags flags, ArgList args) {
  RecordingRunRcp(flags, args);
  try {
    return RunRcp(flags, args);
  } catch (const win::Throw&) {
    return 1;
  }
}

TEST_F(OddInput, ALineEndOrAFieldSeparatorInAFieldIsRefused) {
  const std::string longPath = "/srv/" + std::string(250, 'd') + "/x";  // 256
  const std::string longHost = std::string(252, 'h') + ".com";            // 256
  const std::string longUser(64, 'u');
  struct Case {
    const char *user, *host, *dir;
    int failing;
  } cases[] = {
      // Pasted text that runs on: the remote shell would run the rest.
      {"", "far.example", "d\nrm -rf x", IDC_RDIR},
      {"", "far.example", "d\r", IDC_RDIR},
      {"", "far.example\n", "d", IDC_RHOST},
      {"bob\nx", "far.example", "d", IDC_RUSER},
      // Would be cut elsewhere: host "bob", path "x@far.example:d".
      {"bob:x", "far.example", "d", IDC_RUSER},
      {"bob@x", "far.example", "d", IDC_RUSER},
      {"bob/x", "far.example", "d", IDC_RUSER},
      // Host "far", path "x:d"; and a '/' that makes it a local name.
      {"", "far:x", "d", IDC_RHOST},
      {"", "far/x", "d", IDC_RHOST},
      // A ':' only inside brackets that hold an IPv6 address, and brackets
      // only around one.
      {"", "::1", "d", IDC_RHOST},
      {"", "[::1", "d", IDC_RHOST},
      {"", "[::1]:x", "d", IDC_RHOST},
      {"", "[far]", "d", IDC_RHOST},
      {"", "[127.0.0.1]", "d", IDC_RHOST},
      {"", "[fe80::1%eth/0]", "d", IDC_RHOST},
      // Longer than a field holds: cut short it would name another place.
      {"", "far.example", longPath.c_str(), IDC_RDIR},
      {"", longHost.c_str(), "d", IDC_RHOST},
      {longUser.c_str(), "far.example", "d", IDC_RUSER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.user) + "|" + c.host + "|" + c.dir));
    for (int button : {IDC_RECEIVE, IDC_SEND}) {
      runs.clear();
      uitest::Fill(window, IDC_LUSER, "ann");
      Paste(IDC_RUSER, c.user);
      Paste(IDC_RHOST, c.host);
      Paste(IDC_RDIR, c.dir);
      ASSERT_EQ(uitest::ItemText(window, IDC_RDIR), c.dir);
      win::testing::SelectItems(win::GetDlgItem(window, IDC_FILES),
                                {uitest::IndexOf(uitest::ListItems(win::GetDlgItem(window, IDC_FILES)), "a.txt")});
      uitest::Pump();
      win::testing::Beeps().clear();
      Click(win::GetDlgItem(window, button));
      uitest::Pump();
      EXPECT_TRUE(runs.empty());
      EXPECT_EQ(win::testing::Beeps(), std::vector<win::UINT>{0xFFFF});
      EXPECT_EQ(win::testing::WidgetOf(window)->focusWidget(),
                win::testing::WidgetOf(win::GetDlgItem(window, c.failing)));
    }
  }
}

// An IPv6 address is typed in brackets and kept so, in the remote argument
// and in the settings.
TEST_F(OddInput, AnIpv6AddressInBracketsIsTheHost) {
  struct Case {
    const char *user, *host;
    int button;
    std::string remote;
  } cases[] = {
      {"bob", "[::1]", IDC_RECEIVE, "bob@[::1]:d"},
      {"", "[2001:db8::1]", IDC_SEND, "[2001:db8::1]:d"},
      {"", "[fe80::1%eth0]", IDC_RECEIVE, "[fe80::1%eth0]:d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    runs.clear();
    uitest::Fill(window, IDC_LUSER, "ann");
    Paste(IDC_RUSER, c.user);
    Paste(IDC_RHOST, c.host);
    Paste(IDC_RDIR, "d");
    win::testing::SelectItems(win::GetDlgItem(window, IDC_FILES),
                              {uitest::IndexOf(uitest::ListItems(win::GetDlgItem(window, IDC_FILES)), "a.txt")});
    uitest::Pump();
    Click(win::GetDlgItem(window, c.button));
    uitest::Pump();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(c.button == IDC_RECEIVE ? runs[0].front() : runs[0].back(), c.remote);
    EXPECT_EQ(settings.remoteHost, c.host);
  }
}

// Shell characters, quotes and blanks are the remote's to read: the command
// holds the path exactly as typed, after "rcp -f ".
TEST_F(OddInput, AReceivesCommandHoldsTheTypedPathExactly) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  runRcpForTests = EngineRunRcp;
  const std::string longest = "/srv/" + std::string(248, 'd') + "/x";  // 255, what the field holds
  struct Case {
    const char *user, *dir, *remoteUser;
  } cases[] = {
      {"bob", "my dir/a b", "bob"},
      {"", "'quoted' \"twice\"", "ann"},
      {"bob", "a;b", "bob"},
      {"bob", "$(id)`id`", "bob"},
      {"bob", "x:y@z", "bob"},
      {"", " lead and trail ", "ann"},
      {"bob", longest.c_str(), "bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto seen = std::make_shared<Seen>();
    peers::ScriptedPeer peer("", [seen](peers::Connection& conn) {
      peers::Handshake h = conn.readHandshake();
      seen->command = h.command;
      seen->remoteUser = h.remoteUser;
    });
    winsock::SetHostOverride("peer", "peer.test", {peer.address()});
    runs.clear();
    uitest::Fill(window, IDC_LUSER, "ann");
    Paste(IDC_RUSER, c.user);
    Paste(IDC_RHOST, "peer");
    Paste(IDC_RDIR, c.dir);
    Click(win::GetDlgItem(window, IDC_RECEIVE));
    uitest::Pump();
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(seen->command, std::string("rcp -f ") + c.dir);
    EXPECT_EQ(seen->remoteUser, c.remoteUser);
    winsock::ClearHostOverrides();
  }
}

// The pattern field holds a pattern: a path or a directory typed into it
// must not move the list to another directory than the one a Receive writes
// into (each refresh climbed one level with "..").
TEST_F(OddInput, APatternWithAPathListsTheCurrentDirectory) {
  win::HWND files = win::GetDlgItem(window, IDC_FILES);
  win::testing::DoubleClickItem(files, uitest::IndexOf(uitest::ListItems(files), "[docs]"));
  uitest::Pump();
  const std::string docs = tree.DosLower("docs");
  for (const char* pattern : {"..\\*.*", "../*", "\\*.*", "c:*.txt", "..\\..\\..\\*", "..", "..\\", "\\"}) {
    SCOPED_TRACE(pattern);
    uitest::Fill(window, IDC_PATTERN, pattern);
    uitest::Pump();
    RefreshFileList(0);
    std::string shown = ui.currentPath;
    for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(shown, docs);
    EXPECT_EQ(uitest::ItemText(window, IDC_CURDIR), ui.currentPath);
    EXPECT_EQ(std::filesystem::current_path(), tree.root() / "docs");
    EXPECT_GE(uitest::IndexOf(uitest::ListItems(files), "inner.txt"), 0);
  }
}

}  // namespace
