// DOS paths on the Linux tree: drive c: is the root, existing components are
// found regardless of case (an exact match first), new names stay as given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/temp_tree.h"

namespace dos_test {
namespace {

// Checks how DOS paths become Linux paths, and that calls taking such paths follow the same rules.
// The fixture makes a few files with mixed-case names; each case gives a DOS spelling and the path
// expected below the root. Expand puts the temporary root into absolute cases, while relative ones
// first move the working directory into the tree. Later tests go through open, stat, chdir and
// getcurdir, where a failure is read from both the result and errno.
class PathsTest : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    MakeFile("Docs/Report.TXT");
    MakeFile("Pair/SAME.txt");
    // Differs from the file above only in case, so the tree needs a file system that tells the two
    // apart.
    MakeFile("Pair/Same.txt");
    MakeFile("Space Dir/Inner/File.txt");
  }

  // {R} in text stands for the root in DOS form (c:\...), {r} for the same
  // without its drive (\...).
  std::string Expand(std::string text) const {
    // With a root of /tmp/x, {R} becomes c:\tmp\x and {r} becomes \tmp\x, as substr(2) drops the
    // drive letter and colon.
    std::string dosRoot = DosBelow();
    for (auto [key, value] : {std::pair<std::string, std::string>{"{R}", dosRoot}, {"{r}", dosRoot.substr(2)}}) {
      // Replaces until the key is gone, which ends only because the value put in does not contain
      // the key itself.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
  }
};

struct PathCase {
  const char* dos;
  const char* expected;  // below the root
};

TEST_F(PathsTest, AbsolutePathsFindExistingComponentsRegardlessOfCase) {
  const PathCase cases[] = {
      {"{R}\\Docs\\Report.TXT", "Docs/Report.TXT"},
      {"{R}\\docs\\report.txt", "Docs/Report.TXT"},
      {"{R}/DOCS/REPORT.TXT", "Docs/Report.TXT"},
      {"{R}\\docs/Report.txt", "Docs/Report.TXT"},
      {"{r}\\docs\\report.txt", "Docs/Report.TXT"},
      {"{R}\\space dir\\INNER\\file.TXT", "Space Dir/Inner/File.txt"},
      // An exact match wins; otherwise the first in byte order.
      {"{R}\\Pair\\SAME.txt", "Pair/SAME.txt"},
      {"{R}\\Pair\\Same.txt", "Pair/Same.txt"},
      {"{R}\\pair\\same.TXT", "Pair/SAME.txt"},
      // New names, and everything after one, are kept as given.
      {"{R}\\docs\\New.TXT", "Docs/New.TXT"},
      {"{R}\\DOCS\\NewDir\\Report.TXT", "Docs/NewDir/Report.TXT"},
      // ".", "..", doubled and trailing separators.
      {"{R}\\docs\\.\\..\\Docs\\\\report.txt", "Docs/Report.TXT"},
      {"{R}\\docs\\", "Docs"},
  };
  // For "{R}\\pair\\same.TXT" neither file matches exactly, and SAME.txt wins because 'A' (65)
  // sorts before 'a' (97).
  for (const PathCase& c : cases) EXPECT_EQ(dos::ToLinuxPath(Expand(c.dos)), Linux(c.expected)) << c.dos;
  // The cases above give the root in its true case; here the temporary directory's own name is
  // upper-cased as well, so every component has to be looked up.
  std::string upper = Expand("{R}\\DOCS\\REPORT.TXT");
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  EXPECT_EQ(dos::ToLinuxPath(upper), Linux("Docs/Report.TXT")) << upper;
}

TEST_F(PathsTest, RelativePathsStartAtTheCurrentDirectory) {
  fs::current_path(root_ / "Docs");
  std::string rootName = root_.filename().string();
  const PathCase cases[] = {
      {"report.txt", "Docs/Report.TXT"},
      {"c:REPORT.TXT", "Docs/Report.TXT"},
      {"C:.\\Report.txt", "Docs/Report.TXT"},
      {"..\\pair\\SAME.txt", "Pair/SAME.txt"},
      {"../PAIR/same.txt", "Pair/SAME.txt"},
      {"c:", "Docs"},
      {".", "Docs"},
      {"new.txt", "Docs/new.txt"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(dos::ToLinuxPath(c.dos), Linux(c.expected)) << c.dos;
  // Climbs from Docs past the root to its parent and comes back down by name, so a relative path
  // may leave the tree and return.
  EXPECT_EQ(dos::ToLinuxPath("..\\..\\" + rootName + "\\docs"), Linux("Docs"));
}

// An empty result means that there is no Linux path, as for drives other than c: and for an empty
// string. Going up from the root stays at the root.
TEST(Paths, RootAndOtherDrives) {
  const std::pair<const char*, const char*> cases[] = {
      {"c:\\", "/"}, {"C:/", "/"}, {"\\", "/"}, {"c:\\..\\..", "/"}, {"/..", "/"},
      {"d:\\x", ""}, {"A:", ""}, {"z:relative", ""}, {"", ""},
  };
  for (auto [dosPath, linuxPath] : cases) EXPECT_EQ(dos::ToLinuxPath(dosPath), linuxPath) << dosPath;
}

TEST_F(PathsTest, CallsOnOtherDrivesFailWithNoSuchFile) {
  errno = 0;
  EXPECT_EQ(dos::open("d:\\report.txt", dos::O_RDONLY_), -1);
  EXPECT_EQ(errno, ENOENT);
  dos::Stat status;
  errno = 0;
  EXPECT_EQ(dos::stat("x:\\docs", &status), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathsTest, DriveAndCurrentDirectory) {
  // Drives are numbered from 1 for a:, so c: is 3.
  EXPECT_EQ(dos::getdrive(), 3);
  EXPECT_EQ(dos::chdrive(3), 0);
  EXPECT_EQ(dos::chdrive(1), -1);
  EXPECT_EQ(dos::chdrive(4), -1);
  EXPECT_EQ(dos::Drives(), std::vector<char>{'c'});

  ASSERT_EQ(dos::chdir((DosBelow() + "\\SPACE DIR\\inner").c_str()), 0);
  EXPECT_EQ(fs::current_path(), root_ / "Space Dir/Inner");
  std::string dir;
  ASSERT_TRUE(dos::getcurdir(3, &dir));
  // Also shows that the directory comes back in its case on disk, although chdir was given
  // another.
  EXPECT_EQ(dir, DosBelow("Space Dir/Inner").substr(3));  // no "c:\"
  std::string same;
  // Drive 0 stands for the current drive, so it gives the same answer as 3.
  ASSERT_TRUE(dos::getcurdir(0, &same));
  EXPECT_EQ(same, dir);
  EXPECT_FALSE(dos::getcurdir(1, &same));

  ASSERT_EQ(dos::chdir("..\\.."), 0);
  EXPECT_EQ(fs::current_path(), root_);
  ASSERT_EQ(dos::chdir("c:\\"), 0);
  ASSERT_TRUE(dos::getcurdir(3, &dir));
  // The root is "c:\\", and without these three characters nothing is left.
  EXPECT_EQ(dir, "");
  errno = 0;
  EXPECT_EQ(dos::chdir((DosBelow() + "\\missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Paths as long as Linux allows: nothing is cut to DOS's 64 or 128 characters.
TEST_F(PathsTest, LongPathsWork) {
  std::string relative;
  // Makes 14 names of 200 letters joined by 13 slashes, 2813 characters in all, so the check below
  // holds whatever the root's length. Each name stays under the 255 bytes Linux commonly allows
  // for one.
  for (int level = 0; level < 14; ++level) relative += (level ? "/" : "") + std::string(200, static_cast<char>('a' + level));
  MakeDir(relative);
  ASSERT_GT(Linux(relative).size(), 2800u);

  std::string upper = DosBelow() + "\\";
  // The directories are asked for in capitals although they exist in small letters, so each of the
  // 14 levels needs a lookup without regard to case.
  for (char c : relative) upper += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string file = upper + "\\NEW FILE.TXT";
  dos::File created(dos::open(file.c_str(), dos::O_WRONLY_ | dos::O_CREAT_ | dos::O_TRUNC_ | dos::O_BINARY_));
  ASSERT_TRUE(created.isOpen()) << std::strerror(errno);
  // The existing directories keep their small letters, while the new file has the capitals it was
  // given.
  EXPECT_TRUE(fs::exists(Linux(relative + "/NEW FILE.TXT")));

  ASSERT_EQ(dos::chdir(upper.c_str()), 0);
  std::string dir;
  ASSERT_TRUE(dos::getcurdir(3, &dir));
  EXPECT_EQ(dir, DosBelow(relative).substr(3));
}

}  // namespace
}  // namespace dos_test
