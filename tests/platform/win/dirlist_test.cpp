// Directory lists: files that match, subdirectories as [name], the parent as
// [..] but not at the root, drives as [-c-]; the path shown; the directory
// made current; only the pattern left in the buffer.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <string>

#include "platform/win/fixture.h"

namespace wintest {
namespace {

// Puts the drive in front and turns each slash round: /tmp/x becomes c:\tmp\x. Letter case is
// kept. A backslash already in a Linux name stays as it is and then looks like a separator.
std::string DosForm(const QString& linuxPath) {
  std::string path = "c:" + linuxPath.toStdString();
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Gives each test a fresh directory tree with known entries. Listing a directory changes the
// current directory of the whole process, so the fixture also notes the old one and goes back to
// it.
class DirListTest : public WinTest {
 protected:
  void SetUp() override {
    WinTest::SetUp();
    previous_ = QDir::currentPath();
    ASSERT_TRUE(tree_.isValid());
    QDir root(tree_.path());
    // The names with a leading dot are hidden on Linux and must not turn up in the lists below.
    for (const char* directory : {"sub", ".hidden_dir"}) ASSERT_TRUE(root.mkdir(directory));
    for (const char* file : {"a.txt", "B.TXT", "note.doc", ".hidden.txt", "locked.txt"}) {
      QFile made(root.filePath(file));
      ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    // Without write permission the file counts as read-only, so it is listed only when
    // DDL_READONLY is given.
    QFile::setPermissions(root.filePath("locked.txt"), QFileDevice::ReadOwner);
  }
  void TearDown() override {
    // The process leaves the temporary tree before tree_ is destroyed and the directory removed.
    QDir::setCurrent(previous_);
    WinTest::TearDown();
  }

  // Reads a list box or a combo box, depending on the two messages passed, in index order, so
  // comparisons check the order too. A count of zero or less gives an empty vector.
  std::vector<std::string> Entries(int id, UINT count, UINT get) const {
    std::vector<std::string> entries;
    HWND control = Item(id);
    auto n = SendMessage(control, count, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      // The message carries no buffer size, so an entry and its terminator must fit into these 512
      // bytes.
      char text[512];
      SendMessage(control, get, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      entries.emplace_back(text);
    }
    return entries;
  }

  QTemporaryDir tree_;
  QString previous_;
};

TEST_F(DirListTest, ListsMatchingFilesAndEverySubdirectory) {
  std::string spec = DosForm(tree_.path()) + "\\*.txt";
  // DlgDirList writes to the buffer it is given, so it gets a writable copy with its own
  // terminator.
  std::vector<char> buffer(spec.begin(), spec.end());
  buffer.push_back('\0');
  ASSERT_NE(DlgDirList(main, buffer.data(), ID_LIST, ID_LABEL, DDL_READONLY | DDL_DIRECTORY), 0);
  // The pattern applies to files only: sub is listed, note.doc is not. It ignores case, as B.TXT
  // shows, and so does the order, which puts B.TXT between a.txt and locked.txt.
  EXPECT_EQ(Entries(ID_LIST, LB_GETCOUNT, LB_GETTEXT),
            (std::vector<std::string>{"[..]", "[sub]", "a.txt", "B.TXT", "locked.txt"}));
  EXPECT_STREQ(buffer.data(), "*.txt") << "only the pattern is left";
  // The canonical path is compared because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(QDir::currentPath(), QDir(tree_.path()).canonicalPath());
  char shown[512];
  GetDlgItemText(main, ID_LABEL, shown, sizeof shown);
  EXPECT_EQ(std::string(shown), DosForm(QDir(tree_.path()).canonicalPath()));
  EXPECT_TRUE(Commands().empty()) << "filling the list is no user action";
}

TEST_F(DirListTest, ReadOnlyFilesOnlyWhenAsked) {
  std::string spec = DosForm(tree_.path()) + "\\*.*";
  std::vector<char> buffer(spec.begin(), spec.end());
  buffer.push_back('\0');
  // No flags, so neither directories nor locked.txt are listed; a label number of 0 means that no
  // control shows the path.
  ASSERT_NE(DlgDirList(main, buffer.data(), ID_LIST, 0, 0), 0);
  EXPECT_EQ(Entries(ID_LIST, LB_GETCOUNT, LB_GETTEXT),
            (std::vector<std::string>{"a.txt", "B.TXT", "note.doc"}));
}

// No DOS path names an entry with a backslash in its name: a pick from the
// list would reach another file (sub\f is f in sub), so none is listed.
TEST_F(DirListTest, NamesWithABackslashAreNotListed) {
  QDir root(tree_.path());
  // On Linux this makes one directory whose name contains a backslash, beside sub and not inside
  // it. The file below is made the same way and would match the pattern.
  ASSERT_TRUE(root.mkdir("sub\\dir"));
  QFile made(root.filePath("sub\\f.txt"));
  ASSERT_TRUE(made.open(QIODevice::WriteOnly));
  std::string spec = DosForm(tree_.path()) + "\\*.txt";
  std::vector<char> buffer(spec.begin(), spec.end());
  buffer.push_back('\0');
  ASSERT_NE(DlgDirList(main, buffer.data(), ID_LIST, 0, DDL_READONLY | DDL_DIRECTORY), 0);
  EXPECT_EQ(Entries(ID_LIST, LB_GETCOUNT, LB_GETTEXT),
            (std::vector<std::string>{"[..]", "[sub]", "a.txt", "B.TXT", "locked.txt"}));
}

TEST_F(DirListTest, NoParentAtTheRoot) {
  char spec[] = "c:\\*.*";
  ASSERT_NE(DlgDirList(main, spec, ID_LIST, ID_LABEL, DDL_READONLY | DDL_DIRECTORY), 0);
  std::vector<std::string> entries = Entries(ID_LIST, LB_GETCOUNT, LB_GETTEXT);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "[..]"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "[.]"), 0);
  // Finding tmp shows that the root really was listed, so the zero counts above are not those of
  // an empty list.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "[tmp]"), 1);
  char shown[16];
  GetDlgItemText(main, ID_LABEL, shown, sizeof shown);
  EXPECT_STREQ(shown, "c:\\");
}

TEST_F(DirListTest, TheDriveListHasOneEntryPerDrive) {
  char spec[] = "*.*";
  ASSERT_NE(DlgDirListComboBox(main, spec, ID_COMBO, 0, DDL_DRIVES), 0);
  // With DDL_DRIVES alone the pattern adds no files, and the whole Linux tree is the single drive
  // c.
  EXPECT_EQ(Entries(ID_COMBO, CB_GETCOUNT, CB_GETLBTEXT), (std::vector<std::string>{"[-c-]"}));
  // A start of -1 searches from the first entry, and the result is the index of the match, here 0.
  EXPECT_EQ(SendMessage(Item(ID_COMBO), CB_SELECTSTRING, static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>("[-c-]")),
            0);
}

TEST_F(DirListTest, ADirectoryThatCannotBeReadGivesZeroAndChangesNothing) {
  // An entry already in the list would be lost if the list were emptied before the directory
  // proved readable.
  SendMessage(Item(ID_LIST), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("kept"));
  std::string spec = DosForm(tree_.path()) + "\\gone\\*.*";
  std::vector<char> buffer(spec.begin(), spec.end());
  buffer.push_back('\0');
  QString before = QDir::currentPath();
  EXPECT_EQ(DlgDirList(main, buffer.data(), ID_LIST, ID_LABEL, DDL_READONLY | DDL_DIRECTORY), 0);
  EXPECT_EQ(Entries(ID_LIST, LB_GETCOUNT, LB_GETTEXT), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(QDir::currentPath(), before);
}

}  // namespace
}  // namespace wintest
