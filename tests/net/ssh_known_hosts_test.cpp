// The known_hosts reader on its own: host patterns and hashed names (each
// row also asked of OpenSSH's ssh-keygen -F), lines, verdicts over files,
// files too big or unreadable, and the line that remembers a key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "net/ssh_known_hosts.h"
#include "peers/ssh_peer.h"
#include "support/app.h"

namespace {

// Holds just the public half of a key; ssh-keygen leaves the private half in the suite's directory
// and no test reads it. Line() gives the "type base64" form, so a test makes a known_hosts line by
// putting a host field and a blank before it.
struct KeyPair {
  PublicKeyText text;
  std::string Line() const { return text.type + " " + text.base64; }
};

// A fresh key of type ("ed25519", "ecdsa") made by ssh-keygen in dir.
KeyPair MakeKey(const std::string& dir, const std::string& name, const std::string& type) {
  std::string output;
  // The empty -N makes a key without a passphrase, so ssh-keygen does not stop to ask for one. The
  // check is EXPECT because gtest's ASSERT cannot be used in a function that returns a value;
  // after a failure the code below still runs.
  EXPECT_EQ(peers::RunCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "c", "-f", dir + "/" + name}, &output), 0)
      << output;
  std::string line = testapp::ReadFile(dir + "/" + name + ".pub");
  // A .pub line is "type base64 comment", and the -C above makes sure there is a second blank to
  // search for. For "ssh-ed25519 AAAA c" the blanks are at 11 and 16, so the type is the first 11
  // characters and the base64 starts at 12 and is 16 - 11 - 1 = 4 long.
  std::size_t space = line.find(' ');
  KeyPair key;
  key.text.type = line.substr(0, space);
  key.text.base64 = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  return key;
}

// Makes its keys once for the whole suite, since each costs a run of ssh-keygen. Where a verdict
// is asked for, A is the key the host offers; B is of A's type but differs, which gives Changed,
// and C is of another type, which gives OtherType.
class KnownHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to come first, as MakeKey writes its files into it.
    dir_ = new std::string(testapp::TempDir());
    a_ = new KeyPair(MakeKey(*dir_, "a", "ed25519"));
    b_ = new KeyPair(MakeKey(*dir_, "b", "ed25519"));
    c_ = new KeyPair(MakeKey(*dir_, "c", "ecdsa"));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
    delete dir_;
  }
  const std::string& Dir() const { return *dir_; }
  const KeyPair& A() const { return *a_; }
  const KeyPair& B() const { return *b_; }
  const KeyPair& C() const { return *c_; }

  // OpenSSH's own answer: does known_hosts text name name?
  bool KeygenFinds(const std::string& text, const std::string& name) {
    // The same file is overwritten at each call, so an answer depends on the text just given. The
    // exit status is the answer: 0 means that a line names the host.
    std::string file = Dir() + "/keygen";
    testapp::WriteFile(file, text);
    std::string output;
    return peers::RunCommand({"ssh-keygen", "-F", name, "-f", file}, &output) == 0;
  }

  // Static because gtest builds a new fixture object for each test. They point to something only
  // between SetUpTestSuite and TearDownTestSuite, and the accessors dereference them unchecked.
  static std::string* dir_;
  static KeyPair *a_, *b_, *c_;
};
std::string* KnownHostsTest::dir_ = nullptr;
KeyPair *KnownHostsTest::a_ = nullptr, *KnownHostsTest::b_ = nullptr, *KnownHostsTest::c_ = nullptr;

TEST_F(KnownHostsTest, HostPatternsMatchAsOpenSshMatchesThem) {
  struct Row {
    const char* hosts;
    const char* name;
    HostMatch expected;
  };
  // A negated pattern that matches outweighs a positive one whatever their order, and gives
  // Negated even when it stands alone, as in "!h*". One that does not match adds nothing, so
  // "!other" leaves host at None. In "*a*b*c" the last star has to reach the final c: it may
  // stretch over "xxb" in the first name, but the trailing d of the second cannot be covered.
  const Row rows[] = {
      {"host", "host", HostMatch::Match},
      {"host", "HOST", HostMatch::Match},
      {"HoSt", "host", HostMatch::Match},
      {"host", "hos", HostMatch::None},
      {"host", "hostx", HostMatch::None},
      {"host", "[host]:2222", HostMatch::None},
      {"[host]:2222", "[host]:2222", HostMatch::Match},
      {"[host]:2222", "[host]:22222", HostMatch::None},
      {"[host]:2222", "host", HostMatch::None},
      {"*", "[host]:2222", HostMatch::Match},
      {"*.example.com", "a.example.com", HostMatch::Match},
      {"*.example.com", "example.com", HostMatch::None},
      {"*.example.com", "a.example.com.evil", HostMatch::None},
      {"h?st", "host", HostMatch::Match},
      {"h?st", "hst", HostMatch::None},
      {"h?st", "hoost", HostMatch::None},
      {"[127.0.0.*]:2222", "[127.0.0.9]:2222", HostMatch::Match},
      {"[127.0.0.*]:*", "[127.0.0.9]:2222", HostMatch::Match},
      {"*a*b*c", "xxaxxbxxbc", HostMatch::Match},
      {"*a*b*c", "xxaxxbxxbcd", HostMatch::None},
      {"one,two,three", "two", HostMatch::Match},
      {"one,two,three", "four", HostMatch::None},
      {"one,,two", "two", HostMatch::Match},
      {"!bad.example.com,*.example.com", "a.example.com", HostMatch::Match},
      {"!bad.example.com,*.example.com", "bad.example.com", HostMatch::Negated},
      {"*.example.com,!bad.example.com", "bad.example.com", HostMatch::Negated},
      {"![127.0.0.9]:2222,[127.0.0.*]:2222", "[127.0.0.9]:2222", HostMatch::Negated},
      {"![127.0.0.9]:2222,[127.0.0.*]:2222", "[127.0.0.8]:2222", HostMatch::Match},
      {"!other", "host", HostMatch::None},
      {"!h*", "host", HostMatch::Negated},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.hosts) + " / " + row.name);
    EXPECT_EQ(MatchKnownHostsHosts(row.hosts, row.name), row.expected);
    // Our matcher gets the name as the row spells it, ssh-keygen gets it in lower case. The HOST
    // row therefore tests case folding of the name in our code alone, while the HoSt row tests
    // folding of the pattern in both.
    std::string lowered = row.name;
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char first.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // ssh-keygen answers yes or no, so None and Negated both have to come out as not found. The
    // key is there just to make the line complete.
    EXPECT_EQ(KeygenFinds(std::string(row.hosts) + " " + A().Line() + "\n", lowered), row.expected == HostMatch::Match);
  }
}

TEST_F(KnownHostsTest, HashedNamesMatchOnlyTheirHostBothWays) {
  const char* names[] = {"host", "[127.0.0.9]:2222", "a.example.com"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Hashes in one direction first: our hashed name has to be recognised by our matcher and by
    // ssh-keygen. The second half of the loop turns it round.
    std::string ours = HashedHostName(name);
    ASSERT_TRUE(ours.starts_with("|1|")) << ours;
    EXPECT_NE(ours, HashedHostName(name));  // a fresh salt each time
    EXPECT_EQ(MatchKnownHostsHosts(ours, name), HostMatch::Match);
    EXPECT_EQ(MatchKnownHostsHosts(ours, std::string(name) + "x"), HostMatch::None);
    EXPECT_TRUE(KeygenFinds(ours + " " + A().Line() + "\n", name));

    // ssh-keygen -H's hashing read by ours.
    std::string file = Dir() + "/hashed";
    // ssh-keygen -H rewrites the file in place, so the hashed line is read back from the same
    // path. One line went in, so the whole text can be handed to the line parser.
    testapp::WriteFile(file, std::string(name) + " " + A().Line() + "\n");
    std::string output;
    ASSERT_EQ(peers::RunCommand({"ssh-keygen", "-H", "-f", file}, &output), 0) << output;
    std::string hashed = testapp::ReadFile(file);
    KnownHostsEntry entry;
    ASSERT_TRUE(ParseKnownHostsLine(hashed, &entry)) << hashed;
    EXPECT_TRUE(entry.hosts.starts_with("|1|")) << hashed;
    EXPECT_EQ(MatchKnownHostsHosts(entry.hosts, name), HostMatch::Match);
    EXPECT_EQ(MatchKnownHostsHosts(entry.hosts, "other"), HostMatch::None);
  }
  // Damaged hashed fields count as naming nobody rather than as an error. "YWJj" is valid base64
  // but decodes to the three bytes "abc", while the HMAC-SHA1 stored in such a field has 20, so it
  // can equal no host's hash.
  for (const char* broken : {"|1|", "|1|abc", "|1|!!!!|!!!!", "|1|YWJj|YWJj", "|2|YWJj|YWJj"})
    EXPECT_EQ(MatchKnownHostsHosts(broken, "host"), HostMatch::None) << broken;
}

TEST_F(KnownHostsTest, LinesSplitIntoMarkerHostsAndKey) {
  struct Row {
    const char* line;
    bool entry;
    KnownHostsMarker marker;
    const char* hosts;
    const char* key;
  };
  // A marker has to be spelled exactly, case included: "@revoke" and "@REVOKED" make the line no
  // entry, instead of being taken for a host name. Runs of blanks and tabs separate fields, a
  // closing carriage return is dropped, and what follows the key is ignored.
  const Row rows[] = {
      {"", false, {}, "", ""},
      {"   \t ", false, {}, "", ""},
      {"# host ssh-ed25519 AAAA", false, {}, "", ""},
      {"  # indented comment", false, {}, "", ""},
      {"host", false, {}, "", ""},
      {"host ssh-ed25519", false, {}, "", ""},
      {"host ssh-ed25519 AAAA", true, KnownHostsMarker::None, "host", "AAAA"},
      {"host ssh-ed25519 AAAA a comment", true, KnownHostsMarker::None, "host", "AAAA"},
      {"\thost\t ssh-ed25519  AAAA\r", true, KnownHostsMarker::None, "host", "AAAA"},
      {"@revoked * ssh-ed25519 AAAA", true, KnownHostsMarker::Revoked, "*", "AAAA"},
      {"@cert-authority *.example.com ssh-ed25519 AAAA", true, KnownHostsMarker::CertAuthority, "*.example.com",
       "AAAA"},
      {"@revoke * ssh-ed25519 AAAA", false, {}, "", ""},
      {"@REVOKED * ssh-ed25519 AAAA", false, {}, "", ""},
      {"@revoked", false, {}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    KnownHostsEntry entry;
    ASSERT_EQ(ParseKnownHostsLine(row.line, &entry), row.entry);
    // For a refused line the row's other fields are mere fillers, so nothing is compared with
    // them.
    if (!row.entry) continue;
    EXPECT_EQ(entry.marker, row.marker);
    EXPECT_EQ(entry.hosts, row.hosts);
    // Every accepted row uses this type, so it has no column of its own.
    EXPECT_EQ(entry.keyType, "ssh-ed25519");
    EXPECT_EQ(entry.key, row.key);
  }
}

TEST_F(KnownHostsTest, VerdictsOverTheLinesThatNameTheHost) {
  const std::string name = "[127.0.0.9]:2222";
  struct Row {
    const char* what;
    std::vector<std::string> lines;  // of one file; {} between files starts the second
    HostKeyVerdict verdict;
    std::vector<long long> places;
  };
  const std::string a = A().Line(), b = B().Line(), c = C().Line();
  // The rows fix which verdict wins when lines disagree. Revoked beats Known even when the
  // revoking line comes later, and Known beats Changed, OtherType and CertAuthority. The places
  // are those of the winning lines: "changed, then known" reports 2 and not 1. Lines with a bad
  // key, an unknown marker or a type that differs from the one inside the key blob count as
  // absent.
  const Row rows[] = {
      {"no file", {}, HostKeyVerdict::Unknown, {}},
      {"known", {"# x", name + " " + a}, HostKeyVerdict::Known, {2}},
      {"known by a wildcard", {"[127.0.0.*]:2222 " + a}, HostKeyVerdict::Known, {1}},
      {"known in a list", {"other,[127.0.0.9]:2222 " + a}, HostKeyVerdict::Known, {1}},
      {"another host only", {"[127.0.0.8]:2222 " + a}, HostKeyVerdict::Unknown, {}},
      {"the port matters", {"127.0.0.9 " + a}, HostKeyVerdict::Unknown, {}},
      {"negated", {"!" + name + ",[127.0.0.*]:2222 " + a}, HostKeyVerdict::Unknown, {}},
      {"changed", {name + " " + b}, HostKeyVerdict::Changed, {1}},
      {"changed, then known", {name + " " + b, name + " " + a}, HostKeyVerdict::Known, {2}},
      {"changed by a wildcard", {"x " + a, "* " + b}, HostKeyVerdict::Changed, {2}},
      {"other type only", {name + " " + c}, HostKeyVerdict::OtherType, {1}},
      {"other type and known", {name + " " + c, name + " " + a}, HostKeyVerdict::Known, {2}},
      {"revoked", {"@revoked " + name + " " + a}, HostKeyVerdict::Revoked, {1}},
      {"revoked by a wildcard though known", {name + " " + a, "@revoked * " + a}, HostKeyVerdict::Revoked, {2}},
      {"revoked for another host", {name + " " + a, "@revoked other " + a}, HostKeyVerdict::Known, {1}},
      {"another key revoked", {name + " " + a, "@revoked * " + b}, HostKeyVerdict::Known, {1}},
      {"cert authority only", {"@cert-authority * " + a}, HostKeyVerdict::CertAuthority, {1}},
      {"cert authority and known", {"@cert-authority * " + b, name + " " + a}, HostKeyVerdict::Known, {2}},
      {"cert authority elsewhere", {"@cert-authority other " + a}, HostKeyVerdict::Unknown, {}},
      {"unknown marker", {"@trusted " + name + " " + a}, HostKeyVerdict::Unknown, {}},
      {"key of another type than named", {name + " ecdsa-sha2-nistp256 " + A().text.base64}, HostKeyVerdict::Unknown, {}},
      {"key not base64", {name + " ssh-ed25519 AAAA!"}, HostKeyVerdict::Unknown, {}},
      {"no newline at the end", {"# x", name + " " + b + "\x01"}, HostKeyVerdict::Changed, {2}},
      {"second file", {"x " + a, "", name + " " + a}, HostKeyVerdict::Known, {1}},
      {"changed in the first, known in the second", {name + " " + b, "", name + " " + a}, HostKeyVerdict::Known, {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> files = {Dir() + "/kh1", Dir() + "/kh2"};
    // Files of the row before must not leak into this one, and the "no file" row needs both paths
    // to be missing.
    std::remove(files[0].c_str());
    std::remove(files[1].c_str());
    std::string text[2];
    int at = 0;
    for (const std::string& line : row.lines) {
      if (line.empty()) {
        at = 1;
      } else if (line.ends_with('\x01')) {
        text[at] += line.substr(0, line.size() - 1);
      } else {
        text[at] += line + "\n";
      }
    }
    // A row with lines writes both files, the second often empty, which must not alter the
    // verdict. A row without lines writes neither, and missing files have to give Unknown, not
    // Unreadable.
    if (!row.lines.empty())
      for (int i = 0; i < 2; ++i) testapp::WriteFile(files[i], text[i]);
    HostKeyCheck check = CheckKnownHosts(files, name, A().text);
    EXPECT_EQ(check.verdict, row.verdict) << check.error;
    std::vector<long long> places;
    // Line numbers alone are compared; they start again at 1 in each file.
    for (const KnownHostsPlace& place : check.places) places.push_back(place.line);
    EXPECT_EQ(places, row.places);
  }
}

TEST_F(KnownHostsTest, TheKeyTypesAskedForFirstAreTheOnesTheLinesKnow) {
  const std::string name = "[127.0.0.9]:2222", file = Dir() + "/types";
  const std::string a = A().Line(), c = C().Line();
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> types;
  };
  // In the second row the first line gives C's type, the wildcard line adds ssh-ed25519, and the
  // third line repeats C's type, which is not listed again.
  const Row rows[] = {
      {"none", "", {}},
      {"in file order, once each", name + " " + c + "\n* " + a + "\n" + name + " " + c + "\n",
       {C().text.type, "ssh-ed25519"}},
      {"other hosts and negated lines are not asked for",
       "other " + c + "\n!" + name + ",* " + c + "\n" + name + " " + a + "\n", {"ssh-ed25519"}},
      {"neither are marked lines", "@revoked * " + c + "\n@cert-authority * " + c + "\n", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testapp::WriteFile(file, row.text);
    // The second path does not exist and must neither add a type nor spoil those found in the
    // first.
    EXPECT_EQ(KnownKeyTypes({file, Dir() + "/no-such-file"}, name), row.types);
  }
}

TEST_F(KnownHostsTest, AFileIsReadWholeOrNotAtAll) {
  const std::string name = "[127.0.0.9]:2222";
  const std::string file = Dir() + "/big";
  {
    // 50 MB: the changed key on line 1, then lines of other hosts.
    std::ofstream out(file, std::ios::binary);
    out << name << " " << B().Line() << "\n";
    std::string filler = "[10.0.0.1]:2222 " + B().Line() + "\n";
    // Counts bytes before each write, so the filler ends at or just past 50 MB. It uses B's key
    // under another host, so a reader that ignored the host field would report more than one
    // place.
    for (std::size_t written = 0; written < 50u * 1000 * 1000; written += filler.size()) out << filler;
  }
  HostKeyCheck check = CheckKnownHosts({file}, name, A().text);
  EXPECT_EQ(check.verdict, HostKeyVerdict::Changed) << check.error;
  ASSERT_EQ(check.places.size(), 1u);
  // One place, although B's key stands on every line of the file.
  EXPECT_EQ(check.places[0].line, 1);

  // The key at the very end of it is found too.
  { std::ofstream(file, std::ios::binary | std::ios::app) << name << " " << A().Line(); }
  // The appended line has no newline, so this covers an unterminated last line too. The Changed
  // line at the top is still there; finding the right key far below it has to turn the verdict to
  // Known.
  check = CheckKnownHosts({file}, name, A().text);
  EXPECT_EQ(check.verdict, HostKeyVerdict::Known) << check.error;

  struct Row {
    const char* what;
    std::string path;
    std::string errorPart;
  };
  const std::string longLine = Dir() + "/long";
  // The host field alone exceeds the cap by one character. The short comment before it makes the
  // long line number 2, which the error has to name.
  testapp::WriteFile(longLine, "# x\n" + std::string(kKnownHostsLineCap + 1, 'h') + " " + A().Line() + "\n");
  const std::string directory = Dir() + "/a-directory";
  ::mkdir(directory.c_str(), 0700);
  const Row rows[] = {
      {"a line beyond the cap", longLine, longLine + ", line 2: longer than"},
      {"a directory", directory, directory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The big file, which holds the matching key, comes second. The verdict must still be
    // Unreadable: a key found elsewhere does not make up for a file that could not be read, since
    // that one might have revoked it.
    check = CheckKnownHosts({row.path, file}, name, A().text);
    EXPECT_EQ(check.verdict, HostKeyVerdict::Unreadable);
    EXPECT_NE(check.error.find(row.errorPart), std::string::npos) << check.error;
  }
  // Frees the 50 MB now rather than leaving them for as long as the directory lasts.
  std::remove(file.c_str());
}

TEST_F(KnownHostsTest, ARememberedLineIsReadBackAndKeepsTheFileWhole) {
  const std::string name = "[127.0.0.9]:2222";
  struct Row {
    const char* what;
    const char* before;  // null: no file
    bool hash;
    const char* kept;  // what comes before the new line
  };
  // In the last row the old text lacks its newline, so the append has to supply one first.
  // Otherwise the new entry would be glued to "# x" and read as part of the comment.
  const Row rows[] = {
      {"new file", nullptr, false, ""},
      {"new file, hashed", nullptr, true, ""},
      {"after a whole line", "# x\n", false, "# x\n"},
      {"after a line without its newline", "# x", true, "# x\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = Dir() + "/remembered";
    // Each row starts afresh, and a null before needs the file to be absent, so that the append
    // itself creates it.
    std::remove(file.c_str());
    if (row.before) testapp::WriteFile(file, row.before);
    std::string line = KnownHostsLineFor(name, A().text, row.hash);
    EXPECT_EQ(line.starts_with("|1|"), row.hash) << line;
    EXPECT_EQ(line.ends_with(" " + A().Line()), true) << line;
    std::string error;
    ASSERT_TRUE(AppendKnownHostsLine(file, line, &error)) << error;
    std::string text = testapp::ReadFile(file);
    EXPECT_EQ(text, row.kept + line + "\n");
    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mode is checked just where the append created the file; in the other rows WriteFile did.
    // The mask drops the file type bits and leaves the permissions, read and write for the owner
    // alone.
    if (!row.before) {
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(CheckKnownHosts({file}, name, A().text).verdict, HostKeyVerdict::Known);
    EXPECT_TRUE(KeygenFinds(text, name));
  }
  std::string error;
  // Missing parent directories are not created; the append fails and passes on the system's
  // reason.
  EXPECT_FALSE(AppendKnownHostsLine(Dir() + "/no/such/dir/known_hosts", "x", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  // The lengths 0 to 4 cover each remainder of division by three, and so no padding, one "=" and
  // two. The last string is given its length because its zero byte would otherwise end it early.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abcd"), std::string("\xff\x00\x10", 3)}) {
    std::string decoded;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), &decoded));
    EXPECT_EQ(decoded, bytes);
  }
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  std::string decoded;
  // In turn: a group of three without its padding, a character outside the alphabet, a single
  // character that carries just 6 bits and so no whole byte, and padding after a group that is
  // already full.
  for (const char* bad : {"YWJ", "YW!j", "Y===", "YWJj="}) EXPECT_FALSE(Base64Decode(bad, &decoded)) << bad;
}

}  // namespace
