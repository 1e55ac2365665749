// Host keys over ssh: known, unknown (trusted or cancelled), changed, of
// another type, and unknown with nobody to ask.
#include <QWidget>

#include "net/ssh_fixture.h"
#include "net/ssh_terminal.h"
#include "ui/ssh_dialogs.h"

namespace {

using peers::SshServer;

// Runs one copy to the peer for each state of known_hosts and checks whether the host key lets it
// through. Remembered says what the file holds beforehand, Answer which button the dialog handler
// clicks, and Case ties both to the expected result. For a row, Remember writes the file, Run
// copies f.txt, and the handler records what the dialog showed; outcome, log, message boxes and
// known_hosts are then compared with the row. The rows share one peer and one ssh directory, so
// the log, the boxes and the file are set afresh before each copy.
enum class Remembered { Same, Hashed, Nothing, OtherKey, OtherType };
enum class Answer { None, Trust, Cancel };

struct Case {
  const char* name;
  Remembered remembered;
  bool someoneToAsk;
  Answer answer;  // None: no dialog may show
  RunOutcome outcome;
  // Expected where the key contradicts a remembered one, not where the host is merely unknown.
  bool stopBox;
  bool remembersAfter;  // known_hosts then names the peer's own key
};

class SshHostKeyTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    remote->authorize(clientKey);
    testapp::WriteFile(Path("f.txt"), "hello");
  }

  // known_hosts writes a host on a port other than 22 as [address]:port, so a plain address would
  // not match the peer.
  std::string HostName() const { return "[" + remote->address() + "]:" + std::to_string(remote->port()); }

  // known_hosts as a case wants it: a comment first, so the line the
  // refusal names is line 2.
  void Remember(Remembered remembered) {
    std::string key;
    switch (remembered) {
      case Remembered::Same:
      case Remembered::Hashed:
        key = remote->knownHostsLine();
        break;
      case Remembered::Nothing:
        // Returns before the write below, so the file is missing rather than empty.
        std::remove(KnownHosts().c_str());
        return;
      case Remembered::OtherKey:
        // MakeKey gives "type base64 comment", so the host name in front makes it a whole
        // known_hosts line.
        key = HostName() + " " + MakeKey("other_ed25519", "");
        break;
      case Remembered::OtherType: {
        std::string output;
        peers::RunCommand({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", sshDir + "/other_ecdsa"}, &output);
        key = HostName() + " " + testapp::ReadFile(sshDir + "/other_ecdsa.pub");
        break;
      }
    }
    testapp::WriteFile(KnownHosts(), "# a comment\n" + key + "\n");
    if (remembered == Remembered::Hashed) {
      std::string output;
      ASSERT_EQ(peers::RunCommand({"ssh-keygen", "-H", "-f", KnownHosts()}, &output), 0) << output;
    }
  }

  // The fingerprint as OpenSSH shows the peer's key.
  std::string Fingerprint() {
    // ssh-keygen -l is given a public key file, so the leading host name is cut from the
    // known_hosts line first.
    std::string file = sshDir + "/peer.pub";
    std::string line = remote->knownHostsLine();
    testapp::WriteFile(file, line.substr(line.find(' ') + 1) + "\n");
    std::string output;
    peers::RunCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", file}, &output);
    // The output reads like "256 SHA256:abc comment (ED25519)"; the cut runs from "SHA256:" to the
    // next space and gives "SHA256:abc".
    size_t start = output.find("SHA256:");
    return output.substr(start, output.find(' ', start) - start);
  }
};

TEST_P(SshHostKeyTest, OnlyARememberedOrNewlyTrustedKeyGetsThrough) {
  const Case cases[] = {
      {"known", Remembered::Same, true, Answer::None, RunOutcome::Copied, false, true},
      {"known, hashed", Remembered::Hashed, true, Answer::None, RunOutcome::Copied, false, true},
      {"unknown, trusted", Remembered::Nothing, true, Answer::Trust, RunOutcome::Copied, false, true},
      {"unknown, cancelled", Remembered::Nothing, true, Answer::Cancel, RunOutcome::Aborted, false, false},
      {"unknown, nobody to ask", Remembered::Nothing, false, Answer::None, RunOutcome::Failed, false, false},
      {"changed", Remembered::OtherKey, true, Answer::None, RunOutcome::Failed, true, false},
      {"another type", Remembered::OtherType, true, Answer::None, RunOutcome::Failed, true, false},
  };
  const std::string fingerprint = Fingerprint();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string remoteDir = remote->freshDir("hostkey");
    Remember(row.remembered);
    testapp::ClearLog();
    win::testing::MessageBoxes().clear();
    win::testing::SetSomeoneToAsk(row.someoneToAsk);
    std::vector<std::string> shown;
    win::testing::SetDialogHandler([&](win::HWND dialog, int number) {
      ASSERT_EQ(number, SSH_HOSTKEY_TEMPLATE);
      for (int id : {IDC_HOSTKEY_HOST, IDC_HOSTKEY_TYPE, IDC_HOSTKEY_FINGERPRINT}) {
        shown.push_back(win::testing::WindowText(win::GetDlgItem(dialog, id)));
        // Shown whole: a fingerprint cut at the dialog's edge cannot be compared.
        const QWidget* line = win::testing::WidgetOf(win::GetDlgItem(dialog, id));
        EXPECT_LE(line->fontMetrics().horizontalAdvance(QString::fromStdString(shown.back())),
                  line->contentsRect().width())
            << shown.back();
      }
      // A row with Answer::None would get Cancel here, and the non-empty shown list then fails it
      // below.
      int button = row.answer == Answer::Trust ? win::IDOK : win::IDCANCEL;
      win::testing::Click(win::GetDlgItem(dialog, button));
    });

    // Nobody to ask is no terminal either: a developer's would be asked.
    std::unique_ptr<NoTerminal> noTerminal(row.someoneToAsk ? nullptr : new NoTerminal);
    bool aborted = Run({}, {Path("f.txt"), "peer:" + remoteDir});
    noTerminal.reset();
    win::testing::SetDialogHandler(nullptr);
    std::string log = testapp::LogText();
    EXPECT_EQ(transfer.outcome, row.outcome) << Why();
    // Run returns true for a failed copy as well as a cancelled one, so just the Copied rows
    // expect false.
    EXPECT_EQ(aborted, row.outcome != RunOutcome::Copied) << Why();
    EXPECT_EQ(testapp::Exists(remoteDir + "/f.txt"), row.outcome == RunOutcome::Copied) << Why();
    if (row.answer == Answer::None) {
      EXPECT_TRUE(shown.empty());
    } else {
      ASSERT_EQ(shown.size(), 3u);
      EXPECT_NE(shown[0].find(HostName()), std::string::npos) << shown[0];
      EXPECT_NE(shown[1].find("ssh-ed25519"), std::string::npos) << shown[1];
      EXPECT_NE(shown[2].find(fingerprint), std::string::npos) << shown[2] << " " << fingerprint;
    }
    auto& boxes = win::testing::MessageBoxes();
    EXPECT_EQ(!boxes.empty() && (boxes[0].type & win::MB_ICONSTOP), row.stopBox) << log;
    if (row.stopBox) {
      EXPECT_NE(log.find(KnownHosts() + ", line 2"), std::string::npos) << log;
      // This is the key the peer offered, not the one remembered: the user needs it to compare
      // with the server's.
      EXPECT_NE(log.find(fingerprint), std::string::npos) << log;
    }
    std::string known = testapp::Exists(KnownHosts()) ? testapp::ReadFile(KnownHosts()) : "";
    // Without the host name, the search finds the key however the name was written. After
    // "changed" the file still holds the other key alone, so nothing is found.
    std::string key = remote->knownHostsLine().substr(remote->knownHostsLine().find(' ') + 1);
    EXPECT_EQ(known.find(key) != std::string::npos || row.remembered == Remembered::Hashed, row.remembersAfter)
        << known;
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SshHostKeyTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

}  // namespace
