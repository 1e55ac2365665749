// Received destinations: one resolution, no link followed at the entry, whole
// files only, and a cost per name that does not grow with the directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/temp_tree.h"

namespace dos_test {
namespace {

class EntryTest : public TempTree {
 protected:
  // Sorted, because directory_iterator promises no order. A temporary that has a name shows up
  // here too, which is how the tests notice one left behind.
  std::vector<std::string> Names(const std::string& relative = "") const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Linux(relative))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Follows links and gives "" for a file it cannot open, so tests check for a link separately.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Receives content into the entry the DOS path names, as the receiving side does.
  bool Receive(const std::string& dosPath, const std::string& content) {
    // Declared before file, so file is destroyed first and its handle is closed before the entry
    // goes.
    dos::Entry entry;
    if (!entry.resolve(dosPath.c_str())) return false;
    dos::File file(entry.createTemporary(0644, false));
    if (!file.isOpen()) return false;
    dos::write(file.get(), content.data(), static_cast<std::int64_t>(content.size()));
    // Closed first, so that a file whose close fails never takes the name.
    return file.close() == 0 && entry.replaceWithTemporary() == 0;
  }
};

// Two names differing in case show the order of matching: "Same.txt" is found exactly, while
// "same.txt" fits both and gets SAME.txt, the first in byte order. A name that fits nothing stays
// as typed.
TEST_F(EntryTest, ResolvesOnceExactNameFirstWithoutFollowingTheLink) {
  MakeFile("Pair/SAME.txt", "upper");
  MakeFile("Pair/Same.txt", "mixed");
  MakeFile("Outside/target", "outside");
  fs::create_symlink(Linux("Outside/target"), Linux("Pair/Link"));
  // Its target does not exist, yet status() must report the entry as existing: it describes the
  // link, not what it points to.
  fs::create_symlink(Linux("Outside/missing"), Linux("Pair/Dangling"));
  struct Case {
    const char* dos;  // below the root
    const char* name;
    bool exists;
    bool isLink;
  } cases[] = {
      {"pair\\Same.txt", "Same.txt", true, false},   {"pair\\same.txt", "SAME.txt", true, false},
      {"pair\\new.txt", "new.txt", false, false},    {"pair\\link", "Link", true, true},
      {"pair\\dangling", "Dangling", true, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.dos);
    dos::Entry entry;
    ASSERT_TRUE(entry.resolve(DosBelow(row.dos).c_str()));
    EXPECT_EQ(entry.name(), row.name);
    dos::Stat status;
    EXPECT_EQ(entry.status(&status), row.exists);
    if (row.exists) {
      EXPECT_EQ(status.isLink, row.isLink);
    }
  }
  // A drive's root has no last name to be an entry.
  dos::Entry root;
  EXPECT_FALSE(root.resolve("c:\\"));
  // Unlike new.txt above, whose directory exists, a missing parent directory makes resolve itself
  // fail.
  dos::Entry missing;
  EXPECT_FALSE(missing.resolve(DosBelow("nowhere\\file").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

// Three kinds of link stand at the name: to a read-only file, to nothing, and to a directory. Each
// must end up a plain file holding "new", with Outside untouched.
TEST_F(EntryTest, AWholeFileReplacesALinkItselfAndNothingElse) {
  MakeFile("Outside/ro", "keep");
  SetMode("Outside/ro", fs::perms::owner_read);
  MakeDir("Dir");
  fs::create_symlink(Linux("Outside/ro"), Linux("Dir/tofile"));
  fs::create_symlink(Linux("Outside/missing"), Linux("Dir/dangling"));
  fs::create_symlink(Linux("Outside"), Linux("Dir/todir"));
  for (const char* name : {"tofile", "dangling", "todir"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Receive(DosBelow(std::string("Dir\\") + name), "new"));
    EXPECT_FALSE(fs::is_symlink(Linux(std::string("Dir/") + name)));
    EXPECT_EQ(Slurp(Linux(std::string("Dir/") + name)), "new");
  }
  // A write through the dangling link would have created "missing" here.
  EXPECT_EQ(Names("Outside"), (std::vector<std::string>{"ro"}));
  EXPECT_EQ(Slurp(Linux("Outside/ro")), "keep");
  // Content and mode are both checked: root can write a read-only file, so the mode alone would
  // not hold back a write through the link.
  EXPECT_EQ(ModeOf("Outside/ro"), fs::perms::owner_read);
  // Exactly the three names, so no temporary was left beside them.
  EXPECT_EQ(Names("Dir"), (std::vector<std::string>{"dangling", "todir", "tofile"}));
}

// Replacing an existing file keeps the old one in place until the last step. With discard the
// temporary is dropped by request, without it by the end of the scope; both must leave "old".
TEST_F(EntryTest, ADiscardedOrAbandonedTemporaryLeavesTheOldFile) {
  MakeFile("Dir/f.txt", "old");
  for (bool discard : {true, false}) {
    SCOPED_TRACE(discard);
    {
      dos::Entry entry;
      ASSERT_TRUE(entry.resolve(DosBelow("dir\\F.TXT").c_str()));
      dos::File file(entry.createTemporary(0644, false));
      ASSERT_TRUE(file.isOpen());
      dos::write(file.get(), "partial", 7);
      // f.txt and the temporary; a new file, in the next test, shows no name at all at this stage.
      EXPECT_EQ(Names("Dir").size(), 2u);  // beside it until it is whole
      if (discard) entry.discardTemporary();
    }
    EXPECT_EQ(Names("Dir"), (std::vector<std::string>{"f.txt"}));
    EXPECT_EQ(Slurp(Linux("Dir/f.txt")), "old");
  }
}

// A new file has no name while it arrives, so nothing partial ever stands in
// the directory; whatever took the name meanwhile (a file, a link) is
// replaced by the whole file, and a link's target is never reached.
TEST_F(EntryTest, ANewFileHasNoNameUntilWholeThenTakesTheNameWhateverCameThere) {
  MakeFile("Outside/target", "theirs");
  struct Case {
    const char* meanwhile;  // what stands at the name when the file is whole
    bool discard;
  } cases[] = {{"nothing", false}, {"nothing", true}, {"file", false}, {"link", false}};
  // Each row receives "whole" into an empty directory, then puts a file, a link or nothing at the
  // name before the last step.
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.meanwhile) + (row.discard ? ", discarded" : ""));
    // Clears what the row before left; otherwise New.txt would exist already and the entry would
    // not be new.
    fs::remove_all(Linux("Dir"));
    MakeDir("Dir");
    {
      dos::Entry entry;
      ASSERT_TRUE(entry.resolve(DosBelow("dir\\New.txt").c_str()));
      dos::File file(entry.createTemporary(0640, false));
      ASSERT_TRUE(file.isOpen());
      dos::write(file.get(), "whole", 5);
      EXPECT_TRUE(Names("Dir").empty());
      // Closed before the name is taken, so the content is complete by then.
      ASSERT_EQ(file.close(), 0);
      if (std::string(row.meanwhile) == "file") MakeFile("Dir/New.txt", "theirs");
      // Made after resolve, so the entry cannot have known of the link; the target must still read
      // "theirs" below.
      if (std::string(row.meanwhile) == "link") fs::create_symlink(Linux("Outside/target"), Linux("Dir/New.txt"));
      if (row.discard) {
        entry.discardTemporary();
      } else {
        ASSERT_EQ(entry.replaceWithTemporary(), 0) << std::strerror(errno);
      }
    }
    if (row.discard) {
      EXPECT_TRUE(Names("Dir").empty());
      continue;
    }
    EXPECT_EQ(Names("Dir"), (std::vector<std::string>{"New.txt"}));
    EXPECT_FALSE(fs::is_symlink(Linux("Dir/New.txt")));
    EXPECT_EQ(Slurp(Linux("Dir/New.txt")), "whole");
    EXPECT_EQ(Slurp(Linux("Outside/target")), "theirs");
    // umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The mode asked for passes through the umask as for any new file: with 022 it stays 0640,
    // with 077 it becomes 0600.
    EXPECT_EQ(ModeOf("Dir/New.txt"), fs::perms(0640 & ~mask));
  }
}

TEST_F(EntryTest, TimesAndTheWriteBitReachTheEntryNotALinksTarget) {
  MakeDir("Dir/Sub");
  MakeDir("Outside");
  fs::create_symlink(Linux("Outside"), Linux("Dir/link"));
  ASSERT_TRUE(Receive(DosBelow("Dir\\file"), "x"));

  dos::Entry file;
  ASSERT_TRUE(file.resolve(DosBelow("dir\\FILE").c_str()));
  // Access time first, then modification time. Both lie beyond 2147483647, the end of signed
  // 32-bit time.
  ASSERT_EQ(file.setTimes(3000000000LL, 4000000000LL), 0);
  struct stat status;
  ASSERT_EQ(::stat(Linux("Dir/file").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 4000000000LL);

  dos::Entry sub;
  ASSERT_TRUE(sub.resolve(DosBelow("dir\\sub").c_str()));
  dos::Directory entered;
  ASSERT_TRUE(entered.enter(sub, false));
  // The set-user-ID bit in 04555 must not arrive: the directory gets 0555.
  ASSERT_EQ(entered.setMode(04555), 0);
  EXPECT_EQ(ModeOf("Dir/Sub"), fs::perms(0555));
  ASSERT_EQ(entered.setMode(0750), 0);
  EXPECT_EQ(ModeOf("Dir/Sub"), fs::perms(0750));

  dos::Entry link;
  ASSERT_TRUE(link.resolve(DosBelow("dir\\link").c_str()));
  fs::perms before = ModeOf("Outside");
  dos::Directory throughLink;
  // Entering must fail at the link itself, or a later setMode would reach Outside.
  EXPECT_FALSE(throughLink.enter(link, false));
  EXPECT_EQ(ModeOf("Outside"), before);
  // The name is taken by the link, so this is EEXIST even though the link leads to a directory.
  EXPECT_EQ(link.makeDirectory(0755), -1);
  EXPECT_EQ(errno, EEXIST);
}

// A directory is read whole once to find names regardless of case, then kept
// in step with our own changes; a change by another program is seen too.
TEST_F(EntryTest, NamesAreFoundWithoutRereadingTheDirectory) {
  MakeDir("Big");
  // Enough names that a listing per look-up would show in the count.
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Big/Old%04d.DAT", i);
    MakeFile(name);
  }
  // The count runs on across tests, so the difference is what matters.
  std::uint64_t before = dos::NameIndexListings();
  // Each round adds one file and looks up another in the wrong case. Reading the directory again
  // after each change would take some 500 listings; the limit below is two.
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "big\\new%04d.dat", i);
    ASSERT_TRUE(Receive(DosBelow(name), "n"));
    std::snprintf(name, sizeof name, "big\\old%04d.dat", i);
    char expected[32];
    std::snprintf(expected, sizeof expected, "Big/Old%04d.DAT", i);
    EXPECT_EQ(dos::ToLinuxPath(DosBelow(name)), Linux(expected));
  }
  EXPECT_LE(dos::NameIndexListings() - before, 2u);

  // Another program adds and removes names: the next look-up sees it.
  MakeFile("Big/Theirs.TXT");
  EXPECT_EQ(dos::ToLinuxPath(DosBelow("big\\theirs.txt")), Linux("Big/Theirs.TXT"));
  fs::remove(Linux("Big/Theirs.TXT"));
  fs::remove(Linux("Big/Old0001.DAT"));
  // With the file gone, the last part comes back as typed, in lower case, while the directory
  // keeps its real case "Big".
  EXPECT_EQ(dos::ToLinuxPath(DosBelow("big\\theirs.txt")), Linux("Big/theirs.txt"));
  EXPECT_EQ(dos::ToLinuxPath(DosBelow("big\\old0001.dat")), Linux("Big/old0001.dat"));
  // Lands in the existing Old0002.DAT despite the other spelling, so the count below does not
  // grow.
  ASSERT_TRUE(Receive(DosBelow("big\\OLD0002.DAT"), "replaced"));
  EXPECT_EQ(Slurp(Linux("Big/Old0002.DAT")), "replaced");
  // 3000 old names, less Old0001.DAT, plus 500 new ones: 3499. Theirs.TXT came and went.
  EXPECT_EQ(Names("Big").size(), 3000u - 1 + 500);
}

}  // namespace
}  // namespace dos_test
