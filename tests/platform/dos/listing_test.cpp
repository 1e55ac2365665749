// Directory listings and DOS wildcards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/temp_tree.h"

namespace dos_test {
namespace {

// Checks wildcard matching on plain strings first, then directory searches on real files. The
// fixture builds one directory of names in mixed case, and the tests ask for it through DOS paths
// in other cases. Searches run through FindFiles, whose names are collected and sorted before they
// are compared, or through the open, next and close calls of a DirListing. Each test has its own
// tree, and a change of the working directory lasts until TearDown.
TEST(Wildcards, MatchAsOnDosRegardlessOfCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.*", "a.txt", true},
      {"*.*", "README", true},  // "*.*" is every name, also one without a dot
      {"*.*", ".hidden", true},
      {"*.*", "..", true},
      {"*", "archive.tar.gz", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "A.TXT", true},
      {"*.TXT", "notes.txt", true},
      {"*.txt", "archive.old.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "a.text", false},
      {"*.txt", "atxt", false},
      {"a?c", "abc", true},
      {"a?c", "aXc", true},
      {"A?C", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a?c", "abc.txt", false},
      {"*.t?t", "x.TXT", true},
      {"read*.*", "README", true},
      {"read*.*", "readme.1st", true},
      {"*.", "README", true},  // a trailing dot: names without an extension
      {"*.", "a.txt", false},
      {"report.txt", "Report.TXT", true},
      {"report.txt", "report.txt2", false},
      {"*a*", "banana", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dos::MatchesWildcard(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
  }
}

class ListingTest : public TempTree {
 protected:
  // The base SetUp has to run first: it makes root_, which MakeFile, MakeDir and SetMode build on.
  void SetUp() override {
    TempTree::SetUp();
    for (const char* name : {"a.txt", "B.TXT", "notes.txt.bak", "c.doc", "README", "abc", "aXc", ".hidden"}) {
      MakeFile(std::string("Dir/") + name);
    }
    MakeFile("Dir/ro.txt");
    // No write bit for anyone, which the attribute test expects to read back as A_RDONLY. The file
    // must exist by now, since fs::permissions throws for a missing path.
    SetMode("Dir/ro.txt", fs::perms(0444));
    MakeDir("Dir/Sub");
    MakeDir("Dir/.cfg");
  }

  // Sorts by byte value, so lists written by hand must be in that order: dots, then capitals, then
  // small letters. "aXc" comes before "abc" because 'X' is 88 and 'b' is 98.
  static std::vector<std::string> Names(const std::vector<dos::DirEntry>& entries) {
    std::vector<std::string> names;
    for (const dos::DirEntry& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // A search that matches nothing still has to succeed. EXPECT is used since ASSERT cannot return
  // from a function that has a result.
  std::vector<std::string> Find(const std::string& spec) {
    std::vector<dos::DirEntry> entries;
    EXPECT_TRUE(dos::FindFiles(spec, &entries)) << spec << ": " << std::strerror(errno);
    return Names(entries);
  }
};

using NameList = std::vector<std::string>;

TEST_F(ListingTest, FindFilesMatchesTheLastComponent) {
  const std::pair<const char*, NameList> cases[] = {
      {"*.*", {"..", ".cfg", ".hidden", "B.TXT", "README", "Sub", "a.txt", "aXc", "abc", "c.doc", "notes.txt.bak",
               "ro.txt"}},
      {"*.txt", {"B.TXT", "a.txt", "ro.txt"}},
      {"*.TXT", {"B.TXT", "a.txt", "ro.txt"}},
      {"a?c", {"aXc", "abc"}},
      {"*.", {"README", "Sub", "aXc", "abc"}},
      {"SUB", {"Sub"}},
      {"*.none", {}},
  };
  for (const auto& [pattern, expected] : cases) {
    // The directory is typed as "dir" while the disk has "Dir", so the path before the pattern is
    // matched without regard to case too. For "*." the names that start with a dot are not
    // expected.
    EXPECT_EQ(Find(DosBelow() + "\\dir\\" + pattern), expected) << pattern;
  }
  // The empty pattern matches no name in the Wildcards table, yet an empty last component lists
  // the directory.
  EXPECT_EQ(Find(DosBelow() + "\\DIR\\"), Find(DosBelow() + "\\Dir\\*.*"));  // no pattern: every name
}

TEST_F(ListingTest, FindFilesGivesTheAttributes) {
  std::vector<dos::DirEntry> entries;
  ASSERT_TRUE(dos::FindFiles(DosBelow() + "/Dir/*.*", &entries));
  std::map<std::string, unsigned> attributes;
  for (const dos::DirEntry& entry : entries) attributes[entry.name] = entry.attributes;
  const std::pair<const char*, unsigned> cases[] = {
      {"a.txt", dos::A_NORMAL},
      {"ro.txt", dos::A_RDONLY},
      {".hidden", dos::A_HIDDEN},
      {"Sub", dos::A_SUBDIR},
      {".cfg", dos::A_SUBDIR | dos::A_HIDDEN},
      {"..", dos::A_SUBDIR},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(attributes[name], expected) << name;
  // Indexing a map adds the key, so this count means something only because no case above asks for
  // ".".
  EXPECT_EQ(attributes.count("."), 0u);
}

TEST_F(ListingTest, FindFilesRelativeAndDriveRelative) {
  fs::current_path(root_ / "Dir");
  EXPECT_EQ(Find("*.txt"), (NameList{"B.TXT", "a.txt", "ro.txt"}));
  // No separator follows the colon, so the pattern applies to the current directory of the drive,
  // not to its root.
  EXPECT_EQ(Find("c:a?c"), (NameList{"aXc", "abc"}));
  EXPECT_EQ(Find("..\\DIR\\*.doc"), (NameList{"c.doc"}));
  // Sub holds no files, which leaves only the entry for its parent.
  EXPECT_EQ(Find("sub\\*.*"), (NameList{".."}));
}

TEST_F(ListingTest, TheRootHasNoParentEntry) {
  NameList names = Find("c:\\*.*");
  EXPECT_EQ(std::count(names.begin(), names.end(), ".."), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tmp"), 1);
}

TEST_F(ListingTest, FindFilesFailsForADirectoryThatIsNotThere) {
  std::vector<dos::DirEntry> entries;
  // A call that succeeds need not clear errno, so it is set to 0 before each call whose error is
  // checked.
  errno = 0;
  EXPECT_FALSE(dos::FindFiles(DosBelow() + "\\nowhere\\*.*", &entries));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(dos::FindFiles("q:\\*.*", &entries));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ListingTest, DirListingGivesEveryEntry) {
  dos::DirListing listing;
  ASSERT_TRUE(listing.open((DosBelow() + "\\DIR").c_str()));
  std::vector<dos::DirEntry> entries;
  for (dos::DirEntry entry; listing.next(&entry);) entries.push_back(entry);
  // Unlike FindFiles, a DirListing also gives ".".
  EXPECT_EQ(Names(entries), (NameList{".", "..", ".cfg", ".hidden", "B.TXT", "README", "Sub", "a.txt", "aXc", "abc",
                                   "c.doc", "notes.txt.bak", "ro.txt"}));
  dos::DirEntry entry;
  // Asking again past the end keeps failing, and so does asking after close.
  EXPECT_FALSE(listing.next(&entry));
  listing.close();
  EXPECT_FALSE(listing.next(&entry));

  errno = 0;
  EXPECT_FALSE(listing.open((DosBelow() + "\\a.txt\\x").c_str()));
  EXPECT_NE(errno, 0);
}

}  // namespace
}  // namespace dos_test
