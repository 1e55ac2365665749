// known_hosts against the real servers, each row also put to OpenSSH's own
// ssh client with the same file: Tarn must let through exactly what OpenSSH
// lets through, refuse a revoked key naming its line, and offer trust only
// where OpenSSH would ask. Then the policy: strict checking, accept-new,
// hashed lines, the system's file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "net/ssh_fixture.h"
#include "net/ssh_known_hosts.h"
#include "net/ssh_terminal.h"
#include "ui/ssh_dialogs.h"

namespace {

using peers::SshServer;

// What OpenSSH's ssh made of the host key.
enum class OpenSsh { Accepted, Unknown, Changed, Revoked };

// Puts the expected answer into failure messages; the return after the switch serves a value
// outside the enum.
const char* Named(OpenSsh answer) {
  switch (answer) {
    case OpenSsh::Accepted: return "accepted";
    case OpenSsh::Unknown: return "unknown";
    case OpenSsh::Changed: return "changed";
    case OpenSsh::Revoked: return "revoked";
  }
  return "?";
}

// Keeps the peer's key and a second key of the same type, from which the rows build known_hosts
// lines that match or contradict. AskOpenSsh and CopyOnce then put the same server to OpenSSH's
// client and to Tarn.
class SshKnownHostsPeerTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (IsSkipped()) return;
    remote->authorize(clientKey);
    testapp::WriteFile(Path("f.txt"), "hello");
    // The line is "host type base64"; what follows the first space is the key, which rows put
    // behind host patterns of their own.
    const std::string& line = remote->knownHostsLine();
    peerKey = line.substr(line.find(' ') + 1);
    otherKey = MakeKey("other_ed25519", "");
    otherKey = otherKey.substr(0, otherKey.rfind(' '));  // without its comment
  }
  void TearDown() override {
    // Done here so that a test left early by an ASSERT does not hand its policy on to the next
    // one.
    SetKnownHostsPolicyForTests(nullptr);
    SshTest::TearDown();
  }

  std::string HostName() const { return "[" + remote->address() + "]:" + std::to_string(remote->port()); }
  // Covers the peer by pattern while the port stays exact; rows using it need the peer's address
  // to lie in 127.0.0.x.
  std::string Wildcard() const { return "[127.0.0.*]:" + std::to_string(remote->port()); }

  // OpenSSH's client, never asking, with file as the only known_hosts.
  // port 0: the peer's.
  OpenSsh AskOpenSsh(const std::string& file, const std::string& strict = "yes", unsigned port = 0) {
    std::string output;
    // With -F /dev/null the machine's own ssh settings stay out, and BatchMode makes ssh fail
    // where it would otherwise prompt. The remote command is true, so status 0 means that the key
    // was accepted and the login worked.
    int status = peers::RunCommand({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                    "StrictHostKeyChecking=" + strict, "-o", "UserKnownHostsFile=" + file, "-o",
                                    "GlobalKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i",
                                    sshDir + "/id_ed25519", "-p", std::to_string(port ? port : remote->port()),
                                    remote->user() + "@" + remote->address(), "true"},
                                   &output);
    // ssh exits with 255 whatever its reason for refusing, so its messages have to tell the cases
    // apart.
    if (output.find("marked as revoked") != std::string::npos) return OpenSsh::Revoked;
    if (output.find("HAS CHANGED") != std::string::npos) return OpenSsh::Changed;
    // ssh words it this way under strict checking, the default here; an unknown key under
    // accept-new would be accepted instead.
    if (output.find("host key is known for") != std::string::npos) return OpenSsh::Unknown;
    // With none of those messages the login must have succeeded. A failure for another reason,
    // such as a refused login, is reported here, although Accepted is still returned.
    EXPECT_EQ(status, 0) << output;
    return OpenSsh::Accepted;
  }

  struct Copy {
    RunOutcome outcome;
    bool asked = false;  // the trust dialog showed
    bool stopBox = false;
    std::string log;
  };
  // One copy; answer: the trust dialog's button, when it shows.
  Copy CopyOnce(int answer = win::IDCANCEL, const std::string& host = "peer") {
    // f.txt in this directory is taken below as proof that this very copy arrived, so each copy
    // asks for a fresh one.
    std::string remoteDir = remote->freshDir("kh");
    testapp::ClearLog();
    win::testing::MessageBoxes().clear();
    Copy copy;
    // The default answer is Cancel, so a dialog that a row did not expect trusts nothing and shows
    // up in asked.
    win::testing::SetDialogHandler([&](win::HWND dialog, int number) {
      EXPECT_EQ(number, SSH_HOSTKEY_TEMPLATE);
      copy.asked = true;
      win::testing::Click(win::GetDlgItem(dialog, answer));
    });
    // The returned flag is dropped because it cannot tell Failed from Aborted; transfer.outcome
    // can.
    Run({}, {Path("f.txt"), host + ":" + remoteDir});
    // The handler refers to the local copy, so it has to go before this function returns.
    win::testing::SetDialogHandler(nullptr);
    copy.outcome = transfer.outcome;
    copy.log = testapp::LogText();
    auto& boxes = win::testing::MessageBoxes();
    copy.stopBox = !boxes.empty() && (boxes[0].type & win::MB_ICONSTOP);
    EXPECT_EQ(testapp::Exists(remoteDir + "/f.txt"), copy.outcome == RunOutcome::Copied) << Why();
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
    return copy;
  }

  std::string peerKey, otherKey;  // "type base64"
};

// Each row writes known_hosts, puts it to OpenSSH and then to Tarn. The two have separate columns
// because their answers need not pair up: Unknown in OpenSSH means a question in Tarn, yet the
// @cert-authority row is Unknown there and refused here.
TEST_P(SshKnownHostsPeerTest, ReadAsOpenSshReadsIt) {
  // Copies expects Copied; Asks expects Aborted, since CopyOnce cancels the dialog; Refuses
  // expects Failed with a stop box and no dialog.
  enum class Tarn { Copies, Asks, Refuses };
  struct Row {
    const char* what;
    // Lines are written as they stand, apart from two forms: "#hash " in front has the rest
    // written and then hashed, and "#big" becomes 50 MB of filler.
    std::vector<std::string> lines;  // "=" a line of peer names with the peer's key, "~" with another key
    OpenSsh openssh;
    Tarn tarn;
    std::string logged;  // in Tarn's log
  };
  const std::string host = HostName(), wild = Wildcard(), key = peerKey, other = otherKey;
  const Row rows[] = {
      {"known", {"# c", host + " " + key}, OpenSsh::Accepted, Tarn::Copies, ""},
      {"known by a wildcard", {wild + " " + key}, OpenSsh::Accepted, Tarn::Copies, ""},
      {"known in a list", {"nothere," + host + " " + key}, OpenSsh::Accepted, Tarn::Copies, ""},
      {"known, hashed", {"#hash " + host + " " + key}, OpenSsh::Accepted, Tarn::Copies, ""},
      {"negated", {"!" + host + "," + wild + " " + key}, OpenSsh::Unknown, Tarn::Asks, ""},
      {"other host only", {"[127.0.0.1]:1 " + key}, OpenSsh::Unknown, Tarn::Asks, ""},
      {"revoked", {"# c", "@revoked " + host + " " + key}, OpenSsh::Revoked, Tarn::Refuses,
       "known_hosts, line 2"},
      {"revoked though known", {host + " " + key, "@revoked * " + key}, OpenSsh::Revoked, Tarn::Refuses,
       "is marked as revoked"},
      {"changed", {"# c", host + " " + other}, OpenSsh::Changed, Tarn::Refuses, "known_hosts, line 2"},
      {"changed, hashed", {"#hash " + host + " " + other}, OpenSsh::Changed, Tarn::Refuses, "line 1"},
      {"changed by a wildcard", {wild + " " + other}, OpenSsh::Changed, Tarn::Refuses, "line 1"},
      {"cert authority", {"@cert-authority " + wild + " " + other}, OpenSsh::Unknown, Tarn::Refuses,
       "@cert-authority line not supported"},
      {"a 50 MB file, changed on line 1", {host + " " + other, "#big"}, OpenSsh::Changed, Tarn::Refuses,
       "known_hosts, line 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // The enclosing block closes the stream, so the file is complete on disk before it is read
      // back and handed to the clients.
      std::ofstream out(KnownHosts(), std::ios::binary | std::ios::trunc);
      for (const std::string& line : row.lines) {
        if (line == "#big") {
          // Other hosts' lines, to 50 MB, after the one that matters.
          std::string filler = "[10.9.8.7]:2222 " + other + "\n";
          // The filler names another address and port, so it cannot match the peer. Writing stops
          // at the first total of 50,000,000 bytes or more.
          for (std::size_t written = 0; written < 50u * 1000 * 1000; written += filler.size()) out << filler;
        } else if (line.starts_with("#hash ")) {
          out << line.substr(6) << "\n";
          // ssh-keygen replaces the file, so the stream is closed first and reopened for
          // appending; truncating again would lose the hashed line.
          out.close();
          std::string output;
          ASSERT_EQ(peers::RunCommand({"ssh-keygen", "-H", "-f", KnownHosts()}, &output), 0) << output;
          // ssh-keygen -H leaves the unhashed original behind under this name.
          std::remove((KnownHosts() + ".old").c_str());
          out.open(KnownHosts(), std::ios::binary | std::ios::app);
        } else {
          out << line << "\n";
        }
      }
    }
    // Read after any hashing and before either client runs, so the comparison at the end of the
    // row covers both of them.
    const std::string before = testapp::ReadFile(KnownHosts());
    EXPECT_EQ(AskOpenSsh(KnownHosts()), row.openssh) << Named(row.openssh);

    Copy copy = CopyOnce();
    EXPECT_EQ(copy.outcome, row.tarn == Tarn::Copies  ? RunOutcome::Copied
                            : row.tarn == Tarn::Asks ? RunOutcome::Aborted
                                                     : RunOutcome::Failed)
        << copy.log;
    EXPECT_EQ(copy.asked, row.tarn == Tarn::Asks) << copy.log;
    EXPECT_EQ(copy.stopBox, row.tarn == Tarn::Refuses) << copy.log;
    if (!row.logged.empty()) {
      EXPECT_NE(copy.log.find(row.logged), std::string::npos) << copy.log;
    }
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch, up to
    // 50 MB each.
    EXPECT_TRUE(testapp::ReadFile(KnownHosts()) == before) << "known_hosts is left as it was";
  }
  std::remove(KnownHosts().c_str());  // 50 MB need not wait for the end of the run
}

// Each row sets up a user's and a system's file, has OpenSSH judge them where it reads the setting
// alike, then runs Tarn under the same policy. Besides the outcome it checks whether a line was
// added to the user's file, and in what form.
TEST_P(SshKnownHostsPeerTest, ThePolicyDecidesWhatIsAskedAndWhereALineGoes) {
  using Strict = KnownHostsPolicy::Strict;
  struct Row {
    const char* what;
    Strict strict;
    bool hash;
    std::string user, global;  // known_hosts' contents: "" none, "=" the peer's key, "~" another key
    const char* openSshStrict;  // null: OpenSSH reads this differently (said beside the row)
    RunOutcome outcome;
    bool asked;
    // False also where the system's file knows the peer: a key found there is not copied into the
    // user's file.
    bool remembered;  // the user's file then holds a line that knows the peer
  };
  // The last row shows that a match in either file is enough: the user's file holds another key,
  // the system's the right one, and the copy goes through without a question. The "ask: trusted
  // and hashed" row has no OpenSSH column because ssh in BatchMode cannot be answered.
  const Row rows[] = {
      {"yes: unknown is refused", Strict::Yes, false, "", "", "yes", RunOutcome::Failed, false, false},
      {"yes: known in the system's file", Strict::Yes, false, "", "=", "yes", RunOutcome::Copied, false, false},
      {"yes: changed in the system's file", Strict::Yes, false, "", "~", "yes", RunOutcome::Failed, false, false},
      {"accept-new: unknown is remembered", Strict::AcceptNew, false, "", "", "accept-new", RunOutcome::Copied,
       false, true},
      {"accept-new: hashed", Strict::AcceptNew, true, "", "", "accept-new", RunOutcome::Copied, false, true},
      {"accept-new: changed is refused", Strict::AcceptNew, false, "~", "", "accept-new", RunOutcome::Failed, false,
       false},
      // OpenSSH's "no" lets a changed key through; Tarn refuses it always.
      {"no: changed is refused", Strict::No, false, "~", "", nullptr, RunOutcome::Failed, false, false},
      {"no: unknown is remembered", Strict::No, false, "", "", "no", RunOutcome::Copied, false, true},
      {"ask: trusted and hashed", Strict::Ask, true, "", "", nullptr, RunOutcome::Copied, true, true},
      {"ask: changed in the user's, known in the system's", Strict::Ask, false, "~", "=", "yes", RunOutcome::Copied,
       false, false},
  };
  const std::string userFile = sshDir + "/user_known_hosts", globalFile = sshDir + "/global_known_hosts";
  auto contents = [&](const std::string& what) {
    if (what == "=") return HostName() + " " + peerKey + "\n";
    if (what == "~") return HostName() + " " + otherKey + "\n";
    return std::string();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Files of the previous row go first, so "" stands for a file that is missing, not an empty
    // one.
    for (const std::string* file : {&userFile, &globalFile}) std::remove(file->c_str());
    if (!row.user.empty()) testapp::WriteFile(userFile, contents(row.user));
    if (!row.global.empty()) testapp::WriteFile(globalFile, contents(row.global));
    const std::string userBefore = testapp::Exists(userFile) ? testapp::ReadFile(userFile) : "";

    if (row.openSshStrict) {
      // OpenSSH with the same two files, on a copy of the user's so it stays ours to check.
      std::string copy = sshDir + "/openssh_known_hosts";
      // Where the user has no file, this writes an empty one, which knows nobody either.
      testapp::WriteFile(copy, userBefore);
      std::string output;
      int status = peers::RunCommand(
          {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", std::string("StrictHostKeyChecking=") + row.openSshStrict,
           "-o", "UserKnownHostsFile=" + copy, "-o", "GlobalKnownHostsFile=" + globalFile, "-o", "IdentitiesOnly=yes",
           "-i", sshDir + "/id_ed25519", "-p", std::to_string(remote->port()), remote->user() + "@" + remote->address(),
           "true"},
          &output);
      EXPECT_EQ(status == 0, row.outcome == RunOutcome::Copied) << output;
      // OpenSSH must add a line in exactly the rows where Tarn is expected to; the form of the
      // line is not compared here.
      EXPECT_EQ(testapp::ReadFile(copy) != userBefore, row.remembered) << testapp::ReadFile(copy);
    }

    KnownHostsPolicy policy;
    // The second file does not exist: it must not stop the copy, and a new line is looked for in
    // the first.
    policy.userFiles = {userFile, sshDir + "/no_such_known_hosts"};
    policy.globalFiles = {globalFile};
    policy.strict = row.strict;
    policy.hash = row.hash;
    SetKnownHostsPolicyForTests(&policy);
    // The button is OK this time, so a question that should not have come up would trust the key,
    // and the check on asked catches it.
    Copy copy = CopyOnce(win::IDOK);
    EXPECT_EQ(copy.outcome, row.outcome) << copy.log;
    EXPECT_EQ(copy.asked, row.asked) << copy.log;
    std::string after = testapp::Exists(userFile) ? testapp::ReadFile(userFile) : "";
    EXPECT_EQ(after != userBefore, row.remembered) << after;
    if (row.remembered) {
      // Hashed names begin with "|1|" in known_hosts. The new line must follow the old contents
      // directly, so with an empty file before, the text itself starts with that mark.
      EXPECT_EQ(after.starts_with(userBefore + "|1|"), row.hash) << after;
      std::string output;
      // ssh-keygen -F finds plain and hashed names alike and exits with 0 when the host is there.
      EXPECT_EQ(peers::RunCommand({"ssh-keygen", "-F", HostName(), "-f", userFile}, &output), 0) << output;
      // This copy cancels any dialog, so under Ask it succeeds only if the new line is found
      // without a question.
      EXPECT_EQ(CopyOnce().outcome, RunOutcome::Copied) << "the remembered line is read back";
      EXPECT_EQ(AskOpenSsh(userFile), OpenSsh::Accepted) << "and by OpenSSH";
    }
  }
}

// A port of the peer's address that nothing listens on, for a server of the test's own.
unsigned FreePort(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose one; getsockname then tells which.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  socklen_t length = sizeof where;
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0)
    port = ntohs(where.sin_port);
  ::close(fd);
  // Still 0 when bind or getsockname failed, which the caller checks for.
  return port;
}

// A server with keys of two types is asked for the type known_hosts knows,
// however known_hosts names it, as OpenSSH asks: not for libssh's first.
TEST_P(SshKnownHostsPeerTest, AServerWithKeysOfTwoTypesIsAskedForTheKnownOne) {
  if (GetParam() != SshServer::Dropbear) GTEST_SKIP() << "the server of two keys is a dropbear of the test's own";
  std::string output;
  for (const char* type : {"ed25519", "ecdsa"})
    ASSERT_EQ(peers::RunCommand({"dropbearkey", "-t", type, "-f", sshDir + "/two_" + type}, &output), 0) << output;
  const unsigned port = FreePort(remote->address());
  ASSERT_NE(port, 0u);
  int log = -1;
  // -F keeps dropbear in the foreground, so the process started is the server itself and can be
  // stopped by its pid. Each -r adds one host key.
  pid_t server = peers::StartProcess({"dropbear", "-F", "-E", "-r", sshDir + "/two_ed25519", "-r", sshDir + "/two_ecdsa",
                                      "-P", sshDir + "/two.pid", "-p", remote->address() + ":" + std::to_string(port)},
                                     &log);
  std::string scanned;  // the server's keys, as known_hosts lines
  // The server may not be listening yet, so it is scanned up to 100 times with 50 ms between,
  // about 5 seconds of waiting plus the scans. The loop ends early once the ecdsa key shows.
  for (int i = 0; i < 100 && scanned.find("ecdsa") == std::string::npos; ++i) {
    peers::RunCommand({"ssh-keyscan", "-p", std::to_string(port), remote->address()}, &scanned);
    if (scanned.find("ecdsa") == std::string::npos) ::usleep(50 * 1000);
  }
  // Cuts "type base64" out of a scanned line. With the space before the type at 20 and the line
  // end at 100, it takes 79 characters from 21 to 99, leaving the newline out.
  auto keyOf = [&scanned](const std::string& type) {
    std::size_t at = scanned.find(" " + type + " ");
    return scanned.substr(at + 1, scanned.find('\n', at) - at - 1);
  };
  ASSERT_NE(scanned.find("ssh-ed25519"), std::string::npos) << scanned;
  const std::string ecdsa = keyOf("ecdsa-sha2-nistp256"), ed25519 = keyOf("ssh-ed25519");
  std::string otherEcdsa;
  ASSERT_EQ(peers::RunCommand({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", sshDir + "/other_ecdsa"}, &output), 0);
  otherEcdsa = testapp::ReadFile(sshDir + "/other_ecdsa.pub");
  otherEcdsa = otherEcdsa.substr(0, otherEcdsa.rfind(' '));
  // The alias "two" lets CopyOnce reach this server by name, while "peer" still means the
  // fixture's own.
  WriteConfig("Host two\n  HostName " + remote->address() + "\n  Port " + std::to_string(port) + "\n  User " +
              remote->user() + "\n");
  const std::string name = "[" + remote->address() + "]:" + std::to_string(port);
  const std::string wild = "[127.0.0.*]:" + std::to_string(port);
  struct Row {
    const char* what;
    std::string line;
    bool big;  // after 50 MB of other hosts' lines
    OpenSsh openssh;
  };
  // If the client let the server offer ed25519 in the "second type only" row, that key would not
  // match the ecdsa line and the copy would fail. The last row asks for ecdsa too, and finds a
  // different key.
  const Row rows[] = {
      {"the second type only", name + " " + ecdsa, false, OpenSsh::Accepted},
      {"the first type only", name + " " + ed25519, false, OpenSsh::Accepted},
      {"the second type by a wildcard", wild + " " + ecdsa, false, OpenSsh::Accepted},
      {"the second type after 50 MB", name + " " + ecdsa, true, OpenSsh::Accepted},
      {"another key of the second type", name + " " + otherEcdsa, false, OpenSsh::Changed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      std::ofstream out(KnownHosts(), std::ios::binary | std::ios::trunc);
      // The filler comes before the line that counts, so the known type is found only by reading
      // through all 50 MB. It carries the server's own ecdsa key under another host's name, which
      // must not count as knowing this one.
      std::string filler = "[10.9.8.7]:2222 " + ecdsa + "\n";
      if (row.big)
        for (std::size_t written = 0; written < 50u * 1000 * 1000; written += filler.size()) out << filler;
      out << row.line << "\n";
    }
    EXPECT_EQ(AskOpenSsh(KnownHosts(), "yes", port), row.openssh) << Named(row.openssh);
    Copy copy = CopyOnce(win::IDCANCEL, "two");
    EXPECT_EQ(copy.outcome, row.openssh == OpenSsh::Accepted ? RunOutcome::Copied : RunOutcome::Failed) << copy.log;
    // Holds for the changed key as well: that is refused outright, never offered for trust.
    EXPECT_FALSE(copy.asked);
  }
  peers::StopProcess(server);
  ::close(log);
}

// ssh_config names the files: the defaults are then not read, and OpenSSH
// with the same config agrees.
TEST_P(SshKnownHostsPeerTest, TheConfigNamesTheFilesRead) {
  const std::string user = sshDir + "/config_known_hosts", global = sshDir + "/config_global_known_hosts";
  // WriteConfig adds this text right after the peer's User line, with no Host line between, so
  // both options belong to "Host peer".
  WriteConfig("  UserKnownHostsFile " + user + "\n  GlobalKnownHostsFile " + global + "\n");
  struct Row {
    const char* what;
    const char* known;  // the file that holds the peer's key
    bool copied;
  };
  const Row rows[] = {
      {"the config's user file", "user", true},
      {"the config's system file", "global", true},
      {"only the default file", "default", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // All three files exist and are empty before one gets the key, so a successful copy shows
    // which file was read.
    for (const std::string& file : {user, global, KnownHosts()}) testapp::WriteFile(file, "");
    // KnownHosts() returns by value, so the whole conditional yields a temporary string, which
    // this reference keeps alive until the row ends.
    const std::string& file = std::string(row.known) == "user" ? user : std::string(row.known) == "global" ? global : KnownHosts();
    testapp::WriteFile(file, HostName() + " " + peerKey + "\n");
    std::string output;
    // The files are not named on the command line, since options there would override the config
    // under test.
    int status = peers::RunCommand({"ssh", "-F", sshDir + "/config", "-o", "BatchMode=yes", "-o",
                                    "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-i",
                                    sshDir + "/id_ed25519", "peer", "true"},
                                   &output);
    EXPECT_EQ(status == 0, row.copied) << output;
    Copy copy = CopyOnce();
    // Without the key, ssh refuses under strict checking while Tarn asks, and CopyOnce cancels:
    // hence Aborted, not Failed.
    EXPECT_EQ(copy.outcome, row.copied ? RunOutcome::Copied : RunOutcome::Aborted) << copy.log;
    EXPECT_EQ(copy.asked, !row.copied);
  }
}

// What a terminal showed from the host key's question to the end of the
// last prompt, line ends as LF.
std::string Question(const std::string& shown) {
  std::size_t start = shown.find("The authenticity of host");
  std::size_t end = std::string::npos;
  for (std::string marker : {"(yes/no/[fingerprint])? ", "or the fingerprint: "}) {
    std::size_t at = shown.rfind(marker);
    // Keeps the end that lies furthest on. After "maybe" ssh prompts again with "or the
    // fingerprint: ", so the second prompt is part of the compared text.
    if (at != std::string::npos && (end == std::string::npos || at + marker.size() > end)) end = at + marker.size();
  }
  // The whole output is returned with a mark in front, so a failed comparison shows what came
  // instead of the question.
  if (start == std::string::npos || end == std::string::npos || end < start) return "(no question) " + shown;
  std::string question = shown.substr(start, end - start);
  // A terminal turns each line end into CR LF; dropping the CRs leaves plain LF.
  std::erase(question, '\r');
  return question;
}

// Without a window, on a terminal: asked as OpenSSH's ssh asks, word for
// word, and answered as it takes answers.
TEST_P(SshKnownHostsPeerTest, OnTheTerminalAsOpenSshAsks) {
  // One row types this in place of "yes", which OpenSSH accepts when it matches the offered key.
  const std::string fingerprint = [&] {
    std::string file = sshDir + "/peer.pub", output;
    testapp::WriteFile(file, peerKey + "\n");
    peers::RunCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", file}, &output);
    std::size_t start = output.find("SHA256:");
    return output.substr(start, output.find(' ', start) - start);
  }();
  struct Row {
    const char* what;
    std::string known;  // known_hosts before
    std::vector<std::string> answers;
    bool trusted;
  };
  std::string others;  // the peer's key under other names: more than the question lists
  for (int i = 1; i <= 10; ++i) others += "other" + std::to_string(i) + ",alias " + peerKey + "\n";
  const Row rows[] = {
      {"yes", "", {"yes"}, true},
      {"YES, spaced", "", {"  YES "}, true},
      {"the fingerprint", "", {fingerprint}, true},
      {"something else, then no", "", {"maybe", "no"}, false},
      {"nothing typed", "", {""}, false},
      {"other names known", "# c\n" + others, {"no"}, false},
  };
  const std::string home = HomeWithSshDirectory(sshDir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testapp::WriteFile(KnownHosts(), row.known);
    // Both programs get the same answers, prompt endings and home, so a difference in the question
    // comes from the program.
    TerminalRun openssh = RunProgramOnTerminal(
        {"/usr/bin/ssh", "-F", sshDir + "/config", "-o", "UserKnownHostsFile=" + home + "/.ssh/known_hosts", "-o",
         "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=ask", "-o", "IdentitiesOnly=yes", "-i",
         sshDir + "/id_ed25519", "peer", "true"},
        home, row.answers, {"? ", "fingerprint: "});
    EXPECT_EQ(openssh.code == 0, row.trusted) << openssh.shown;
    // ssh adds the key to this file when it is trusted, so the row's contents are put back;
    // otherwise Tarn would know the host and not ask.
    testapp::WriteFile(KnownHosts(), row.known);

    std::string remoteDir = remote->freshDir("tty");
    TerminalRun tarn = RunOnTerminal(sshDir, {"-S", "ssh", Path("f.txt"), "peer:" + remoteDir}, row.answers, home,
                                     {"? ", "fingerprint: "});
    EXPECT_EQ(tarn.code, row.trusted ? EXIT_COPIED : EXIT_ABORTED) << tarn.shown << Why();
    EXPECT_EQ(testapp::Exists(remoteDir + "/f.txt"), row.trusted) << tarn.shown;
    // Only the question is compared, as what the programs print before and after it is their own.
    EXPECT_EQ(Question(tarn.shown), Question(openssh.shown));
    std::string known = testapp::ReadFile(KnownHosts());
    EXPECT_EQ(known == row.known, !row.trusted) << known;
    if (row.trusted) {
      // The line is expected in plain form because WriteConfig sets HashKnownHosts to no, and it
      // must come after the old contents.
      EXPECT_EQ(known, row.known + HostName() + " " + peerKey + "\n");
    }
  }
  // Nobody to ask: no terminal either, so nothing is asked and nothing trusted.
  testapp::WriteFile(KnownHosts(), "");
  // Both ways of asking have to be closed: NoTerminal takes the terminal, SetSomeoneToAsk(false)
  // the dialog. The result is Failed rather than Aborted, since nobody declined. TearDown turns
  // asking on again.
  NoTerminal noTerminal;
  win::testing::SetSomeoneToAsk(false);
  EXPECT_EQ(CopyOnce().outcome, RunOutcome::Failed);
  EXPECT_EQ(testapp::ReadFile(KnownHosts()), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, SshKnownHostsPeerTest, ::testing::Values(SshServer::Dropbear, SshServer::OpenSsh),
                         ServerName);

}  // namespace
