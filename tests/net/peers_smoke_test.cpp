// The two peers the protocol tests stand on, checked with a bare client so a
// fault in the program's own sockets cannot hide one in the peers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peers/raw_client.h"
#include "peers/real_peer.h"
#include "peers/scripted_peer.h"
#include "peers/ssh_peer.h"

using namespace std::literals;

namespace {

// A NUL is shown as \0, but as \x00 when a digit follows, because \01 would read as one octal
// escape. The test's own literal is split into two for the same reason.
TEST(PeersSmoke, EscapeSpellsBytesReadably) {
  struct Case {
    std::string_view bytes;
    std::string_view shown;
  } cases[] = {
      {"C0644 5 a.txt\n"sv, R"(C0644 5 a.txt\n)"sv},
      {"\0local\0"sv, R"(\0local\0)"sv},
      {"\0" "1"sv, R"(\x001)"sv},
      {"\x01\xff\\\""sv, R"(\x01\xff\\\")"sv},
  };
  for (const Case& c : cases) EXPECT_EQ(peers::Escape(c.bytes), c.shown) << c.shown;
}

// The script carries on after a mismatch, so one run yields two failures: a wrong record, then
// data cut short by the close.
TEST(PeersSmoke, ScriptedPeerReadsTheHandshakeAndReportsAMismatch) {
  PEERS_SKIP_UNLESS_PRIVILEGED();
  peers::ScriptedPeer peer("", [](peers::Connection& c) {
    c.readHandshake();
    c.send("\0"s);
    c.expect("C0644 5 a.txt\n");
    c.send("\0"s);
    c.expect("hello");
  });

  peers::RawClient client(peer.address(), 514, false);
  client.send("\0local\0tarnpeer\0rcp -t dir\0"s);
  EXPECT_EQ(client.read(1), "\0"s);
  // This has the same length as the expected record, so the bytes after it stay aligned.
  client.send("C0755 5 a.txt\n");
  EXPECT_EQ(client.read(1), "\0"s);
  client.send("hel");
  client.close();

  ASSERT_TRUE(peer.waitDone()) << peer.report();
  peers::Handshake hs = peer.handshake(0);
  EXPECT_TRUE(hs.complete);
  EXPECT_EQ(hs.secondPort, "");
  EXPECT_EQ(hs.localUser, "local");
  EXPECT_EQ(hs.remoteUser, "tarnpeer");
  EXPECT_EQ(hs.command, "rcp -t dir");
  EXPECT_EQ(peer.accepted(), 1u);
  EXPECT_EQ(peer.received(0), "\0local\0tarnpeer\0rcp -t dir\0C0755 5 a.txt\nhel"s);
  // The handshake takes 27 bytes, so the record starts at 27 and differs in its third byte, at 29.
  // Its 14 bytes put the data at 41.
  std::vector<std::string> expected = {
      R"(connection 0: at byte 27: expected "C0644 5 a.txt\n", got "C0755 5 a.txt\n" (first difference at byte 29))",
      R"(connection 0: at byte 41: expected "hello", got "hel" (the client closed after 3 bytes))",
  };
  EXPECT_EQ(peer.failures(), expected) << peer.report();
}

// On a machine without the programs a peer needs, a test of that peer fails
// at once, naming their Debian packages: never a skip that hides the gap,
// never a wait for a timeout. Each row runs one such test in a child of this
// binary whose peers look for their programs in an empty directory.
TEST(PeersSmoke, ATestWhosePeerLacksAProgramFailsAtOnceNamingItsPackage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: without it the peers' tests skip";
  char emptyDir[] = "/tmp/tarn-no-tools-XXXXXX";
  ASSERT_NE(::mkdtemp(emptyDir), nullptr);
  struct Case {
    const char* test;
    std::vector<std::string> env;
    std::vector<std::string> packages;
  } cases[] = {
      {"PeersSmoke.RealPeerTakesAFileFromAReservedPort", {}, {"rsh-server", "rsh-client", "socat"}},
      {"Servers/SshCopyTest.ATreeGoesOutAndComesBackWithItsTimes/Dropbear",
       {},
       {"dropbear-bin", "openssh-sftp-server", "openssh-client"}},
      {"Servers/SshCopyTest.ATreeGoesOutAndComesBackWithItsTimes/OpenSsh",
       {"TARN_TEST_SSHD=1"},
       {"openssh-server", "openssh-sftp-server", "openssh-client"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    std::vector<std::string> env = c.env;
    env.push_back(std::string("TARN_PEER_TOOLS=") + emptyDir);
    std::string output;
    const int status = peers::RunCommand({"/proc/self/exe", std::string("--gtest_filter=") + c.test}, &output, env);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("[  FAILED  ] " + std::string(c.test)), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    for (const std::string& package : c.packages)
      EXPECT_NE(output.find("(package " + package + ")"), std::string::npos) << package << " in\n" << output;
  }
  ::rmdir(emptyDir);
}

TEST(PeersSmoke, RealPeerTakesAFileFromAReservedPort) {
  PEERS_SKIP_UNLESS_REAL_PEER();
  peers::RealPeer peer;
  std::string dir = peer.freshDir("smoke");

  peers::RawClient client(peer.address(), 514, true);
  ASSERT_LT(client.localPort(), 1024);
  // The empty first field asks for no second connection for error output.
  client.send("\0"s + peer.clientUser() + "\0"s + peer.user() + "\0"s + "rcp -t " + dir + "\0"s);
  ASSERT_EQ(client.read(1), "\0"s) << "in.rshd refused: " << client.readUntilClose() << peer.log();
  // The first NUL came from in.rshd accepting the command; this one is rcp saying it is ready.
  ASSERT_EQ(client.read(1), "\0"s) << "rcp -t said: " << client.readUntilClose();
  client.send("C0644 5 a.txt\n");
  ASSERT_EQ(client.read(1), "\0"s);
  // Five bytes as the record announced, then a NUL that tells rcp the data was sent without error.
  client.send("hello\0"s);
  ASSERT_EQ(client.read(1), "\0"s);
  client.close();

  // rcp -t has written and closed the file before its last reply.
  std::ifstream file(dir + "/a.txt", std::ios::binary);
  ASSERT_TRUE(file) << dir << "/a.txt missing";
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "hello");
}

}  // namespace
