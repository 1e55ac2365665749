// The ssh_config reader on real files: each row a config (the user's file,
// perhaps a system-wide one and files it includes), a host, and what OpenSSH's
// client makes of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/ssh_config.h"
#include "support/app.h"

namespace {

struct Files {
  std::string user;      // ~/.ssh/config
  std::string system;    // /etc/ssh/ssh_config's stand-in
  // Read creates just the last directory of such a path, so a name may have one level below
  // ~/.ssh, as in conf.d/10-a.conf.
  std::vector<std::pair<std::string, std::string>> more;  // relative to ~/.ssh: name, text
};

class SshConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // New directories for each test, so no real config of the account running it is read.
    home = testapp::TempDir();
    ssh = home + "/.ssh";
    system = testapp::TempDir();
    ::mkdir(ssh.c_str(), 0700);
  }

  // Writes the files anew and asks for one host. Both main files are written even when empty, so
  // nothing of an earlier call stays in them. Files from more do stay until the test ends: a later
  // row in the same loop still finds them, and a pattern meant to match nothing must avoid their
  // names.
  SshConfigResult Read(const Files& files, const std::string& host, const std::string& remoteUser = "",
                       std::vector<std::string> lines = {}) {
    testapp::WriteFile(ssh + "/config", files.user);
    testapp::WriteFile(system + "/ssh_config", files.system);
    for (const auto& [name, text] : files.more) {
      // For a plain name such as "extra" the parent is ~/.ssh itself, where mkdir fails because it
      // exists; the result is ignored for that reason.
      std::string path = ssh + "/" + name;
      ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
      testapp::WriteFile(path, text);
    }
    SshConfigQuery query;
    query.host = host;
    query.remoteUser = remoteUser;
    // A fixed name, so that %u, Match localuser and the default user do not depend on who runs the
    // tests.
    query.localUser = "ann";
    query.home = home;
    query.sshDirectory = ssh;
    query.lines = std::move(lines);
    // The order is the precedence: the first value obtained wins, so the user's file has to come
    // before the system's.
    query.files = {{ssh + "/config", ssh}, {system + "/ssh_config", system}};
    return ReadSshConfig(query);
  }

  std::string home, ssh, system;
};

// Where a host is reached: HostName, Port, User.
struct WhereRow {
  const char* what;
  Files files;
  const char* host;
  // Empty when the caller names no user; then User from the config decides, and after it the local
  // user.
  const char* remoteUser;
  const char* hostName;
  unsigned port;
  const char* user;
};

TEST_F(SshConfigTest, HostAndMatchBlocksDecideWhereAHostIsReached) {
  // In the first row "Host peer" supplies port 2201, so 2202 under "Host *" comes too late, but
  // User x is still free and is taken. With "Match host p*,!peer" the negation rules the first
  // block out for peer, and "o*,p*" lets the second one in. A comma separates patterns in Match,
  // while in a Host line it is part of the pattern and spaces separate.
  const WhereRow rows[] = {
      {"the first value obtained wins", {"Host peer\n  Port 2201\nHost *\n  Port 2202\n  User x\n", "", {}},
       "peer", "", "peer", 2201, "x"},
      {"the user's file before the system's", {"Host *\n  User mine\n", "Host *\n  User theirs\n  Port 2203\n", {}},
       "peer", "", "peer", 2203, "mine"},
      {"keywords in any case, = or spaces", {"HOST peer\nhostname=real.example\n  PORT = 2204\nuSeR\tbob\n", "", {}},
       "peer", "", "real.example", 2204, "bob"},
      {"no block: the host, 22 and the local user", {"Host other\n  Port 1\n", "", {}}, "peer", "", "peer", 22, "ann"},
      {"the caller's user before User", {"Host *\n  User cfg\n", "", {}}, "peer", "given", "peer", 22, "given"},
      {"* and ? in Host patterns", {"Host ?eer\n  Port 2205\nHost p*\n  User star\n", "", {}},
       "peer", "", "peer", 2205, "star"},
      {"? is one character", {"Host ?eer\n  Port 2205\n", "", {}}, "speer", "", "speer", 22, "ann"},
      {"Host patterns without regard to case", {"Host PEER.Example.COM\n  Port 2206\n", "", {}},
       "peer.example.com", "", "peer.example.com", 2206, "ann"},
      {"a matching negation ignores the whole Host line",
       {"Host *.example.com !bad.example.com\n  Port 2207\n", "", {}}, "bad.example.com", "", "bad.example.com", 22,
       "ann"},
      {"the other names of that line still match", {"Host *.example.com !bad.example.com\n  Port 2207\n", "", {}},
       "good.example.com", "", "good.example.com", 2207, "ann"},
      {"a Host of negations alone matches nothing", {"Host !other\n  Port 2208\n", "", {}}, "peer", "", "peer", 22,
       "ann"},
      {"a comma is part of a Host pattern", {"Host peer,other\n  Port 2209\n", "", {}}, "peer", "", "peer", 22, "ann"},
      {"Host names a list separated by spaces", {"Host other peer\n  Port 2209\n", "", {}}, "peer", "", "peer", 2209,
       "ann"},
      {"Match host sees the HostName obtained so far",
       {"Host peer\n  HostName real.example\nMatch host real.*\n  User matched\n", "", {}}, "peer", "", "real.example",
       22, "matched"},
      {"Match originalhost sees the name given",
       {"Host peer\n  HostName real.example\nMatch originalhost peer\n  Port 2210\n", "", {}}, "peer", "",
       "real.example", 2210, "ann"},
      {"Match host takes a pattern list with negation", {"Match host p*,!peer\n  Port 2211\nMatch host o*,p*\n  User l\n",
                                                          "", {}},
       "peer", "", "peer", 22, "l"},
      {"Match user sees the caller's user", {"Match user given\n  Port 2212\n", "", {}}, "peer", "given", "peer", 2212,
       "given"},
      {"Match user sees the User obtained so far", {"Host peer\n  User cfg\nMatch user cfg\n  Port 2213\n", "", {}},
       "peer", "", "peer", 2213, "cfg"},
      {"Match localuser", {"Match localuser ann\n  Port 2214\nMatch localuser bob\n  User no\n", "", {}}, "peer", "",
       "peer", 2214, "ann"},
      {"Match all and negated criteria", {"Match !host peer\n  Port 1\nMatch all\n  Port 2215\n", "", {}}, "peer", "",
       "peer", 2215, "ann"},
      {"every criterion of a Match must hold", {"Match host peer user bob\n  Port 1\n", "", {}}, "peer", "", "peer", 22,
       "ann"},
      {"Match final applies in a second reading, after the rest",
       {"Match final\n  Port 2216\n  User fin\nHost peer\n  User first\n", "", {}}, "peer", "", "peer", 2216, "first"},
      {"what only the first reading matched stays", {"Match !final\n  Port 2217\nMatch final\n  Port 1\n", "", {}},
       "peer", "", "peer", 2217, "ann"},
      {"Match canonical: Tarn canonicalizes no names", {"Match canonical all\n  Port 1\n", "", {}}, "peer", "", "peer",
       22, "ann"},
      {"%h in HostName", {"Host peer\n  HostName %h.example.org\n", "", {}}, "peer", "", "peer.example.org", 22, "ann"},
      {"a comment after the value", {"Host peer # the lab\n  Port 2218 # moved\n", "", {}}, "peer", "", "peer", 2218,
       "ann"},
      {"Include: relative to ~/.ssh, globs in lexical order",
       {"Host peer\n  Include conf.d/*.conf\n", "", {{"conf.d/20-b.conf", "Port 2\nUser b\n"},
                                                       {"conf.d/10-a.conf", "Port 2219\n"}}},
       "peer", "", "peer", 2219, "b"},
      {"Include in a block that does not match is not read",
       {"Host other\n  Include extra\nHost *\n  Port 2220\n", "", {{"extra", "Port 1\n"}}}, "peer", "", "peer", 2220,
       "ann"},
      {"an included file's blocks end with it",
       {"Host peer\n  Include extra\n  User after\n", "", {{"extra", "Host other\n  Port 1\n"}}}, "peer", "", "peer", 22,
       "after"},
      {"an Include that matches no file", {"Include none-such*\nPort 2221\n", "", {}}, "peer", "", "peer", 2221, "ann"},
  };
  // The rows on Match final rest on two readings that share their values. User "first" is obtained
  // in the first reading, so in the second the final block can add port 2216 but not its user
  // "fin". The other way round, "Match !final" sets port 2217 in the first reading, and the final
  // block's port 1 then comes too late.
  for (const WhereRow& row : rows) {
    SshConfigResult result = Read(row.files, row.host, row.remoteUser);
    SCOPED_TRACE(row.what);
    // An error stops the whole test here, since the fields of a refused config say nothing.
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.config.hostName, row.hostName);
    EXPECT_EQ(result.config.port, row.port);
    EXPECT_EQ(result.config.user, row.user);
  }
}

TEST_F(SshConfigTest, CommandLineLinesComeBeforeEveryFile) {
  // Port and User hold one value, so the command line's 2300 and "cli" shut out the file's.
  // IdentityFile collects instead: both keys stay, the command line's in front. The lines may use
  // "=" or a space, as in a file.
  SshConfigResult result = Read({"Host peer\n  Port 2201\n  User file\n  IdentityFile /k/file\n", "", {}}, "peer", "",
                                {"Port=2300", "User cli", "IdentityFile /k/cli", "ProxyJump j1"});
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.config.port, 2300u);
  EXPECT_EQ(result.config.user, "cli");
  EXPECT_EQ(result.config.identityFiles, (std::vector<std::string>{"/k/cli", "/k/file"}));
  ASSERT_EQ(result.config.proxyJump.size(), 1u);
  EXPECT_EQ(result.config.proxyJump[0].host, "j1");
}

// What libssh takes itself (ciphers and the like) is read as the rest is:
// the first value of each keyword, the command line's first, any spelling.
TEST_F(SshConfigTest, TheAlgorithmsGoToLibsshAsFirstObtained) {
  using Algorithms = std::vector<std::pair<std::string, std::string>>;
  // Three sources at once: the command line's Compression=no beats the file's yes, the aes256-ctr
  // of "Host peer" beats the later Ciphers, and the system file adds what nobody has set before.
  SshConfigResult result =
      Read({"Host peer\n  ciphers aes256-ctr\n  KEXALGORITHMS curve25519-sha256\n  Compression yes\n"
            "Host *\n  Ciphers chacha20-poly1305@openssh.com\n  MACs hmac-sha2-256\n",
            "HostKeyAlgorithms ssh-ed25519\n", {}},
           "peer", "", {"Compression=no"});
  ASSERT_EQ(result.error, "");
  // The list is in the order in which the keywords were first obtained, not sorted, and each has
  // its usual spelling whatever the file wrote: "ciphers" becomes "Ciphers".
  EXPECT_EQ(result.config.algorithms, (Algorithms{{"Compression", "no"},
                                                  {"Ciphers", "aes256-ctr"},
                                                  {"KexAlgorithms", "curve25519-sha256"},
                                                  {"MACs", "hmac-sha2-256"},
                                                  {"HostKeyAlgorithms", "ssh-ed25519"}}));
  // A block for another host leaves nothing behind, not even an empty entry.
  EXPECT_EQ(Read({"Host other\n  Ciphers aes256-ctr\n", "", {}}, "peer").config.algorithms, Algorithms{});
}

TEST_F(SshConfigTest, PathsAndProxiesTakeTheirTokens) {
  ::setenv("TARN_CONFIG_TEST_KEYS", "/keys", 1);
  // The tokens come out as %d home, %r the remote user bob, %h the HostName real.example, %p 2222,
  // %u the local user ann and %n the name as typed, peer. The variable has to be set before this
  // call, and may go right after it because the paths are expanded by then.
  SshConfigResult result =
      Read({"Host peer\n  HostName real.example\n  Port 2222\n  User bob\n"
            "  IdentityFile %d/.ssh/id_%r@%h:%p-%u\n  IdentityFile ~/second\n"
            "  IdentityFile \"/with space/key\"\n  IdentityFile ${TARN_CONFIG_TEST_KEYS}/%n\n"
            "  IdentityFile ~/second\n  CertificateFile ~root/cert-%%\n"
            "  ProxyCommand socat - TCP:%h:%p # %r %n %%\n",
            "", {}},
           "peer");
  ::unsetenv("TARN_CONFIG_TEST_KEYS");
  ASSERT_EQ(result.error, "");
  // Four paths from five lines: the second ~/second is a duplicate and is dropped, the first
  // keeping its place.
  EXPECT_EQ(result.config.identityFiles,
            (std::vector<std::string>{home + "/.ssh/id_bob@real.example:2222-ann", home + "/second",
                                      "/with space/key", "/keys/peer"}));
  // "~root" is the home of that account, so this expects root's home to be /root on the machine
  // running the test.
  EXPECT_EQ(result.config.certificateFiles, (std::vector<std::string>{"/root/cert-%"}));
  // In a ProxyCommand "#" starts no comment: the rest of the line belongs to the command, and
  // tokens after the "#" are replaced too.
  EXPECT_EQ(result.config.proxyCommand, "socat - TCP:real.example:2222 # bob peer %");
}

TEST_F(SshConfigTest, ProxyCommandAndProxyJumpExcludeEachOther) {
  // Whichever of the two keywords is obtained first shuts out the other, and "none" counts as
  // obtained: after "ProxyCommand none" the jump to a is ignored, leaving neither. In the last row
  // the block for another host does not count, so b,c gives two hops.
  struct Row {
    const char* config;
    const char* command;
    std::size_t jumps;
  } rows[] = {
      {"ProxyJump a\nProxyCommand nc %h %p\n", "", 1},
      {"ProxyCommand nc %h %p\nProxyJump a\n", "nc peer 22", 0},
      {"ProxyCommand none\nProxyJump a\n", "", 0},
      {"ProxyJump none\nProxyCommand nc %h %p\n", "", 0},
      {"Host other\n  ProxyJump a\nHost *\n  ProxyJump b,c\n", "", 2},
  };
  for (const Row& row : rows) {
    SshConfigResult result = Read({row.config, "", {}}, "peer");
    SCOPED_TRACE(row.config);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.config.proxyCommand, row.command);
    EXPECT_EQ(result.config.proxyJump.size(), row.jumps);
  }
}

TEST(SshJumpsTest, EachHopIsUserHostAndPort) {
  struct Row {
    const char* text;
    // A port of 0 in a hop means that the text gave none. That is why "host:0" has to be refused:
    // it could not be told from a plain "host".
    std::vector<SshJump> hops;  // empty with ok false: refused
    bool ok;
  } rows[] = {
      {"bastion", {{"", "bastion", 0}}, true},
      {"u@bastion:2200,inner", {{"u", "bastion", 2200}, {"", "inner", 0}}, true},
      {"ssh://u@[::1]:2222", {{"u", "::1", 2222}}, true},
      {"[::1]", {{"", "::1", 0}}, true},
      {"::1", {{"", "::1", 0}}, true},
      {"a@b@host", {{"a@b", "host", 0}}, true},
      {"none", {}, true},
      {"host:0", {}, false},
      {"host:99999", {}, false},
      {"host:", {}, false},
      {"@host", {}, false},
      {"", {}, false},
      {"a,,b", {}, false},
      {"[::1", {}, false},
  };
  // The less obvious splits: "a@b@host" divides at the last "@", so the user is "a@b". A bare
  // "::1" is an address and not a host with a port; brackets are needed to add one, as in
  // "[::1]:2222". "none" succeeds with no hops, while an empty text or an empty hop, as in "a,,b",
  // is refused.
  for (const Row& row : rows) {
    std::vector<SshJump> hops;
    std::string why;
    SCOPED_TRACE(row.text);
    ASSERT_EQ(ParseSshJumps(row.text, &hops, &why), row.ok) << why;
    if (!row.ok) {
      // A refusal has to bring its reason. The hops are not looked at then, so the test promises
      // nothing about what they hold.
      EXPECT_NE(why, "");
      continue;
    }
    ASSERT_EQ(hops.size(), row.hops.size());
    for (std::size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].user, row.hops[i].user);
      EXPECT_EQ(hops[i].host, row.hops[i].host);
      EXPECT_EQ(hops[i].port, row.hops[i].port);
    }
  }
}

TEST_F(SshConfigTest, TheConnectionsSettingsReadAsOpenSshReadsThem) {
  // With nothing configured the result shows the defaults. The two zeros mean that no timeout and
  // no keepalive interval was set, and the known_hosts lists are already filled with their usual
  // paths.
  SshConfigResult plain = Read({"", "", {}}, "peer");
  ASSERT_EQ(plain.error, "");
  const SshHostConfig& defaults = plain.config;
  EXPECT_EQ(defaults.connectTimeout, 0);
  EXPECT_EQ(defaults.serverAliveInterval, 0);
  EXPECT_EQ(defaults.serverAliveCountMax, 3);
  EXPECT_FALSE(defaults.identitiesOnly);
  EXPECT_TRUE(defaults.identityFiles.empty());
  EXPECT_EQ(defaults.strictHostKeys, SshStrictHostKeys::Ask);
  EXPECT_FALSE(defaults.hashKnownHosts);
  EXPECT_EQ(defaults.userKnownHostsFiles, (std::vector<std::string>{ssh + "/known_hosts", ssh + "/known_hosts2"}));
  EXPECT_EQ(defaults.globalKnownHostsFiles,
            (std::vector<std::string>{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}));

  // 1m30s is 60 + 30 = 90 seconds, and the 5 under "Host *" comes too late to replace it. The
  // known-hosts keywords take several paths on one line; with no HostName set, %h in them is the
  // name given, so %d/kh-%h ends in kh-peer.
  SshConfigResult set = Read({"Host peer\n  ConnectTimeout 1m30s\n  ServerAliveInterval 15\n"
                              "  ServerAliveCountMax 2\n  IdentitiesOnly yes\n  StrictHostKeyChecking accept-new\n"
                              "  HashKnownHosts yes\n  UserKnownHostsFile ~/kh1 %d/kh-%h\n"
                              "  GlobalKnownHostsFile /g1 /g2\nHost *\n  ConnectTimeout 5\n",
                              "", {}},
                             "peer");
  ASSERT_EQ(set.error, "");
  EXPECT_EQ(set.config.connectTimeout, 90);
  EXPECT_EQ(set.config.serverAliveInterval, 15);
  EXPECT_EQ(set.config.serverAliveCountMax, 2);
  EXPECT_TRUE(set.config.identitiesOnly);
  EXPECT_EQ(set.config.strictHostKeys, SshStrictHostKeys::AcceptNew);
  EXPECT_TRUE(set.config.hashKnownHosts);
  EXPECT_EQ(set.config.userKnownHostsFiles, (std::vector<std::string>{home + "/kh1", home + "/kh-peer"}));
  EXPECT_EQ(set.config.globalKnownHostsFiles, (std::vector<std::string>{"/g1", "/g2"}));

  // "none" is not the same as leaving the keyword out: it empties the list, where an unset keyword
  // gives the two default files.
  SshConfigResult none = Read({"UserKnownHostsFile none\nGlobalKnownHostsFile none\n", "", {}}, "peer");
  ASSERT_EQ(none.error, "");
  EXPECT_TRUE(none.config.userKnownHostsFiles.empty());
  EXPECT_TRUE(none.config.globalKnownHostsFiles.empty());

  struct Strict {
    const char* value;
    SshStrictHostKeys strict;
  } stricts[] = {{"yes", SshStrictHostKeys::Yes}, {"no", SshStrictHostKeys::No}, {"off", SshStrictHostKeys::No},
                 {"ASK", SshStrictHostKeys::Ask}, {"accept-new", SshStrictHostKeys::AcceptNew}};
  // "off" is another word for "no", and the value, like the keywords, is read in any case: "ASK"
  // gives Ask.
  for (const Strict& row : stricts) {
    SshConfigResult result = Read({std::string("StrictHostKeyChecking ") + row.value + "\n", "", {}}, "peer");
    ASSERT_EQ(result.error, "") << row.value;
    EXPECT_EQ(result.config.strictHostKeys, row.strict) << row.value;
  }
}

// A config that cannot be followed is refused, its file and line named:
// never read as if the line were not there.
TEST_F(SshConfigTest, WhatCannotBeFollowedIsAnErrorThatNamesTheLine) {
  struct Row {
    Files files;
    // Lines as from the command line; they may not open a block, so "Host peer" is an error there.
    std::vector<std::string> lines;
    const char* error;  // a part of the message
  } rows[] = {
      {{"Host peer\n  Match exec \"test -f /x\"\n", "", {}}, {}, "config line 2: Match exec is not supported"},
      {{"Match host peer exec true\n", "", {}}, {}, "Match exec is not supported"},
      {{"Match address 127.0.0.1\n", "", {}}, {}, "Match address is not supported"},
      {{"Match host\n", "", {}}, {}, "Match host needs a pattern list"},
      {{"Match all host peer\n", "", {}}, {}, "Match all goes alone"},
      {{"Port 0\n", "", {}}, {}, "bad value for Port: 0"},
      {{"\n\nPort 22 23\n", "", {}}, {}, "config line 3: Port takes one value"},
      {{"User\n", "", {}}, {}, "User needs a value"},
      {{"ConnectTimeout soon\n", "", {}}, {}, "bad value for ConnectTimeout"},
      {{"IdentitiesOnly maybe\n", "", {}}, {}, "bad value for IdentitiesOnly"},
      {{"StrictHostKeyChecking perhaps\n", "", {}}, {}, "bad value for StrictHostKeyChecking"},
      {{"IdentityFile \"/open\n", "", {}}, {}, "unterminated quote"},
      {{"IdentityFile /k/%z\n", "", {}}, {}, "the token %z is not known here"},
      {{"HostName %p.example\n", "", {}}, {}, "the token %p is not known here"},
      {{"IdentityFile ${TARN_CONFIG_TEST_UNSET}/k\n", "", {}}, {}, "the environment has no TARN_CONFIG_TEST_UNSET"},
      {{"ProxyJump host:0\n", "", {}}, {}, "ProxyJump host:0: bad port"},
      {{"Include loop\n", "", {{"loop", "Include loop\n"}}}, {}, "Include nested too deeply"},
      {{"", "Match exec true\n", {}}, {}, "ssh_config line 1: Match exec is not supported"},
      {{"", "", {}}, {"Host peer"}, "the command line: Host and Match belong in a file"},
  };
  for (const Row& row : rows) {
    SshConfigResult result = Read(row.files, "peer", "", row.lines);
    SCOPED_TRACE(row.files.user + row.files.system);
    // A part is enough, because the full message may also carry the path, which lies in a
    // temporary directory and changes from run to run.
    EXPECT_NE(result.error.find(row.error), std::string::npos) << result.error;
  }
}

// A name typed by the user goes into a shell's command line only when the
// shell reads nothing in it but the name.
TEST_F(SshConfigTest, ANameAShellWouldReadNeverReachesProxyCommand) {
  // The user is checked as well as the host, even though the command below uses just %h and %p:
  // "`id`" as the user is refused with a plain host. A leading "-" is refused because a program
  // could take the name for an option. Colons, dots, "_" and an inner "-" pass, so IPv6 addresses
  // and common user names still work.
  struct Row {
    const char* host;
    const char* user;
    bool taken;
  } rows[] = {
      {"peer", "", true},          {"host.example.org", "ann", true}, {"::1", "a.b-c_d", true},
      {"peer;reboot", "", false},  {"$(id)", "", false},              {"peer", "`id`", false},
      {"-oops", "", false},        {"a b", "", false},                {"peer", "ann|x", false},
  };
  for (const Row& row : rows) {
    // The pattern "*" makes the command apply to each of these hosts, so the outcome depends on
    // the names alone.
    SshConfigResult result = Read({"Host *\n  ProxyCommand socat - TCP:%h:%p\n", "", {}}, row.host, row.user);
    SCOPED_TRACE(row.host + std::string(" ") + row.user);
    EXPECT_EQ(result.error.empty(), row.taken) << result.error;
    // Without a command nothing is run, and any name is the resolver's business.
    EXPECT_EQ(Read({"", "", {}}, row.host, row.user).error, "");
  }
}

}  // namespace
