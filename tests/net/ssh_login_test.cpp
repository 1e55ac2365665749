// Logging in over ssh in OpenSSH's order: the agent, key files (with a
// passphrase asked for), the server's questions, the password; three tries;
// a refusal names the ways the server offers.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "net/ssh_fixture.h"
#include "net/ssh_terminal.h"
#include "ui/ssh_dialogs.h"

namespace {

using peers::SshServer;

// What the dialogs are asked and what the user types into them, in order.
struct Typing {
  // A dialog past the end of the list counts as cancelled too, so a test that is asked more often
  // than it expects ends instead of waiting for an answer.
  std::vector<std::string> answers;  // one per dialog; "" cancels
  std::vector<std::string> prompts = {};
  // Gets one entry for each dialog that opens, so its size is the number of questions asked, and
  // an empty list means that nobody was asked.
  std::vector<int> templates = {};
};

class SshLoginTest : public SshTest {
 protected:
  // The agent goes first and its variable is cleared, so the next test's login finds neither this
  // process nor a path to its socket. The agent stays at -1 in tests that start none, and the
  // guard then skips the stop.
  void TearDown() override {
    if (agent > 0) peers::StopProcess(agent);
    unsetenv("SSH_AUTH_SOCK");
    SshTest::TearDown();
  }

  // The handler keeps the pointer, so the Typing has to live until SendOne takes the handler away
  // again. Call this before SendOne.
  void TypeInto(Typing* typing) {
    win::testing::SetDialogHandler([typing](win::HWND dialog, int number) {
      typing->templates.push_back(number);
      typing->prompts.push_back(win::testing::WindowText(win::GetDlgItem(dialog, IDC_SSH_PROMPT)));
      // The prompt was just pushed, so the last index is this dialog's place in the order: at the
      // second dialog the size is 2, i is 1, and answers[1] is typed.
      size_t i = typing->prompts.size() - 1;
      std::string answer = i < typing->answers.size() ? typing->answers[i] : "";
      if (answer.empty()) {
        win::testing::Click(win::GetDlgItem(dialog, win::IDCANCEL));
        return;
      }
      win::testing::TypeText(win::GetDlgItem(dialog, IDC_SSH_ANSWER), answer);
      win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
    });
  }

  // One file to a fresh directory; the outcome.
  RunOutcome SendOne() {
    testapp::WriteFile(Path("f.txt"), "hello");
    remoteDir = remote->freshDir("login");
    // Run's own result is dropped, because the tests need to tell Aborted from Failed and only
    // transfer.outcome does that.
    Run({}, {Path("f.txt"), "peer:" + remoteDir});
    // The handler points into the calling test's local Typing, so it must not outlive this copy.
    win::testing::SetDialogHandler(nullptr);
    // The content is compared only after a reported success; any other outcome goes back for the
    // test to judge.
    if (transfer.outcome == RunOutcome::Copied) {
      EXPECT_EQ(testapp::ReadFile(remoteDir + "/f.txt"), "hello");
    }
    return transfer.outcome;
  }

  void StartAgentWith(const std::string& key) {
    std::string socket = sshDir + "/agent.sock";
    int output;
    // With -D the agent stays in the foreground, so this pid is the agent itself and TearDown can
    // stop it. It is stored before anything can fail, so a failed ssh-add below still leaves it to
    // be cleaned up.
    agent = peers::StartProcess({"ssh-agent", "-D", "-a", socket}, &output);
    // It says where it listens once it does.
    std::string said;
    char chunk[256];
    ssize_t n;
    // The text may come in pieces, so it is gathered until the variable's name shows up. The loop
    // also ends when the agent closes its output or the read fails, and ssh-add then reports the
    // trouble.
    while (said.find("SSH_AUTH_SOCK") == std::string::npos && (n = ::read(output, chunk, sizeof chunk)) > 0)
      said.append(chunk, static_cast<size_t>(n));
    ::close(output);
    std::string added;
    // ssh-add gets the socket through its own environment. This process's variable is set only
    // after the key is in, so the login under test cannot meet an empty agent. A failed assertion
    // returns from this helper only, not from the test that called it.
    ASSERT_EQ(peers::RunCommand({"ssh-add", sshDir + "/" + key}, &added, {"SSH_AUTH_SOCK=" + socket}), 0) << added;
    setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  }

  std::string remoteDir;
  pid_t agent = -1;
};

TEST_P(SshLoginTest, TheAgentsKeyLogsIn) {
  std::string key = MakeKey("in_agent", "");
  remote->authorize(key);
  StartAgentWith("in_agent");
  Typing typing;
  TypeInto(&typing);
  EXPECT_EQ(SendOne(), RunOutcome::Copied) << Why();
  // The copy alone would not prove that the agent was used without questions; no dialog may have
  // opened on the way.
  EXPECT_TRUE(typing.templates.empty());
}

TEST_P(SshLoginTest, AKeyWithAPassphraseIsAskedForItUntilItIsRight) {
  std::string key = MakeKey("id_locked", "open sesame");
  remote->authorize(key);
  WriteConfig("  IdentityFile " + sshDir + "/id_locked\n");
  // The first dialog gets "wrong" and the second the real passphrase, so exactly two dialogs are
  // expected below.
  Typing typing{{"wrong", "open sesame"}};
  TypeInto(&typing);
  EXPECT_EQ(SendOne(), RunOutcome::Copied) << Why();
  ASSERT_EQ(typing.templates.size(), 2u);
  EXPECT_EQ(typing.templates[0], SSH_MASKED_TEMPLATE);
  // The prompt has to name the key file, so that a user with several keys knows which passphrase
  // is meant.
  EXPECT_NE(typing.prompts[0].find(sshDir + "/id_locked"), std::string::npos) << typing.prompts[0];
  std::string log = testapp::LogText();
  EXPECT_NE(log.find("wrong passphrase"), std::string::npos) << log;
  // Only the right passphrase is looked for here: the other answer, "wrong", is part of the
  // message that the line above requires.
  EXPECT_EQ(log.find("open sesame"), std::string::npos) << log;
}

// Dropbear asks for the password itself; sshd here through PAM's
// keyboard-interactive question first.
TEST_P(SshLoginTest, APasswordGetsThreeTriesAndIsNeverLogged) {
  // No key is authorized in this test, so the password is what decides each row.
  remote->allowPassword("Tarn-test-8151");
  struct Case {
    std::vector<std::string> answers;
    RunOutcome outcome;
  } cases[] = {
      {{"Tarn-test-8151"}, RunOutcome::Copied},
      {{"nope", "Tarn-test-8151"}, RunOutcome::Copied},
      {{"nope", "nope", "nope", "nope", "nope", "nope"}, RunOutcome::Failed},
      {{""}, RunOutcome::Aborted},  // Cancel
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.answers.size());
    testapp::ClearLog();
    // Each row starts with empty records, so the templates counted below belong to this row's copy
    // alone.
    Typing typing{row.answers};
    TypeInto(&typing);
    EXPECT_EQ(SendOne(), row.outcome) << Why();
    for (int number : typing.templates) EXPECT_EQ(number, SSH_MASKED_TEMPLATE);
    std::string log = testapp::LogText();
    EXPECT_EQ(log.find("Tarn-test-8151"), std::string::npos) << log;
    // Wrong tries must stay out of the log as well, since a mistyped password is often close to
    // the real one.
    EXPECT_EQ(log.find("nope"), std::string::npos) << log;
    if (row.outcome == RunOutcome::Failed) {
      EXPECT_NE(log.find("permission denied; the server offers: "), std::string::npos) << log;
      EXPECT_NE(log.find("password"), std::string::npos) << log;
      // An upper bound on the dialogs: three tries for dropbear's password, and for sshd three at
      // PAM's question plus three at the password itself, 3 + 3 = 6. The failing row brings six
      // answers, so it does not run out and turn into a cancel within that bound.
      EXPECT_LE(typing.templates.size(), GetParam() == SshServer::OpenSsh ? 6u : 3u);
    }
  }
}

TEST_P(SshLoginTest, WithNobodyToAskOnlyKeysAreTriedAndTheRefusalNamesTheMethods) {
  remote->allowPassword("Tarn-test-8151");
  NoTerminal noTerminal;
  win::testing::SetSomeoneToAsk(false);
  Typing typing;
  // The handler is installed although no dialog should open: one that did would leave a template
  // behind and fail the check below.
  TypeInto(&typing);
  EXPECT_EQ(SendOne(), RunOutcome::Failed) << Why();
  EXPECT_TRUE(typing.templates.empty());
  EXPECT_NE(testapp::LogText().find("permission denied; the server offers: publickey"), std::string::npos)
      << Why();
}

// Without a display the terminal is asked, as OpenSSH's client asks there:
// the key's passphrase, the password (sshd's through PAM's question), never
// echoed; Ctrl-C at the question aborts the copy, the echo back on.
TEST_P(SshLoginTest, WithoutADisplayTheTerminalIsAskedAndNothingTypedIsShown) {
  std::string key = MakeKey("id_locked", "open sesame");
  // The two servers' questions differ in the first letter's case, and the search in the terminal's
  // output is case-sensitive.
  const std::string passwordPrompt = GetParam() == SshServer::OpenSsh ? "Password: " : "password: ";
  struct Case {
    const char* what;
    bool password;
    std::string answer, prompt;
    int code;
  } cases[] = {
      {"passphrase", false, "open sesame", "Passphrase for ", EXIT_COPIED},
      {"password", true, "Tarn-test-8151", passwordPrompt, EXIT_COPIED},
      {"interrupt", true, "\x03", passwordPrompt, EXIT_ABORTED},  // Ctrl-C
  };
  // The rows share one server, so what a row allows stays in force for the later ones. The
  // passphrase row comes first, before a password is allowed.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    if (row.password) {
      remote->allowPassword("Tarn-test-8151");  // and no key it offers is authorized
      WriteConfig("");
    } else {
      remote->authorize(key);
      WriteConfig("  IdentityFile " + sshDir + "/id_locked\n");
    }
    std::string remoteDir = remote->freshDir(std::string("tty-") + row.what);
    testapp::WriteFile(Path("t.txt"), row.what);
    TerminalRun run = RunOnTerminal(sshDir, {"-S", "ssh", Path("t.txt"), "peer:" + remoteDir}, {row.answer});
    EXPECT_EQ(run.code, row.code) << run.shown << Why();
    // One comparison covers both directions: the file must be there after a copy and must not be
    // there after the interrupt.
    EXPECT_EQ(std::filesystem::exists(remoteDir + "/t.txt"), row.code == EXIT_COPIED) << run.shown;
    if (row.code == EXIT_COPIED) {
      EXPECT_EQ(testapp::ReadFile(remoteDir + "/t.txt"), row.what) << run.shown;
    }
    EXPECT_NE(run.shown.find(row.prompt), std::string::npos) << run.shown;
    // The prompt was found in the same output just above, so a missing answer means that it was
    // not echoed, not that nothing was captured.
    EXPECT_EQ(run.shown.find(row.answer), std::string::npos) << run.shown;
    // Checked in every row, because the echo has to come back after an answer as well as after
    // Ctrl-C.
    EXPECT_TRUE(run.echoes);
    if (row.code == EXIT_ABORTED) {
      EXPECT_NE(run.shown.find("rcp: aborted"), std::string::npos) << run.shown;
    }
  }
}

// A batch run (-B) asks nothing on the terminal either: neither the key's
// passphrase nor the password; the copy fails with its code.
TEST_P(SshLoginTest, ABatchRunAsksNothingOnTheTerminal) {
  std::string key = MakeKey("id_locked", "open sesame");
  // Both ways in are open and both answers stand ready on the terminal, so asking either question
  // could let the copy succeed. The failure therefore shows that neither was asked.
  remote->authorize(key);
  remote->allowPassword("Tarn-test-8151");
  WriteConfig("  IdentityFile %d/id_locked\n");
  std::string remoteDir = remote->freshDir("tty-batch");
  testapp::WriteFile(Path("t.txt"), "batch");
  TerminalRun run =
      RunOnTerminal(sshDir, {"-B", "-S", "ssh", Path("t.txt"), "peer:" + remoteDir}, {"open sesame", "Tarn-test-8151"});
  EXPECT_EQ(run.code, EXIT_FAILED) << run.shown << Why();
  EXPECT_FALSE(std::filesystem::exists(remoteDir + "/t.txt")) << run.shown;
  // Without its first letter the second text matches both "Password: " and "password: ", so one
  // list serves both servers.
  for (const char* prompt : {"Passphrase for ", "assword: "})
    EXPECT_EQ(run.shown.find(prompt), std::string::npos) << run.shown;
  EXPECT_NE(run.shown.find("permission denied"), std::string::npos) << run.shown;
}

// Every test runs once against each server; GetParam picks the expectations that differ between
// them.
INSTANTIATE_TEST_SUITE_P(Servers, SshLoginTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

}  // namespace
