// The runtime's file calls: handles, 64-bit sizes and times, the read-only
// attribute as the owner's write bit, strerror's texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/temp_tree.h"

namespace dos_test {
namespace {

using fs::perms;

// Each test works in a directory tree of its own and reaches it both ways: by DOS paths through
// the calls under test, and by Linux paths to check the result.
class FilesTest : public TempTree {
 protected:
  // The mask can be read only by replacing it, so it is 0 for a moment and then put back.
  static unsigned Umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  std::string ReadAll(const std::string& dosPath) {
    dos::File file(dos::open(dosPath.c_str(), dos::O_RDONLY_ | dos::O_BINARY_));
    EXPECT_TRUE(file.isOpen()) << dosPath << ": " << std::strerror(errno);
    std::string content;
    // Smaller than the test data on purpose of joining blocks: 17 bytes arrive as 7, 7 and 3, and
    // the next read returns 0 and ends the loop. An error, -1, ends it as well.
    char block[7];
    for (std::int64_t got; (got = dos::read(file.get(), block, sizeof block)) > 0;) content.append(block, got);
    return content;
  }
};

// Creates the file or empties an existing one, for writing without translation.
constexpr int kCreate = dos::O_WRONLY_ | dos::O_CREAT_ | dos::O_TRUNC_ | dos::O_BINARY_;

TEST_F(FilesTest, CreateWriteReadRoundTripIsBinary) {
  // The length is given because the text holds a NUL: without it the string would end after 11 of
  // the 17 bytes. The line ends and the Ctrl-Z, which DOS text mode treats as end of file, must
  // come back unchanged.
  const std::string bytes("line\r\nnext\n\0\x1a end", 17);
  std::string path = DosBelow() + "\\New.Bin";
  {
    dos::File file(dos::open(path.c_str(), kCreate));
    ASSERT_TRUE(file.isOpen()) << std::strerror(errno);
    EXPECT_EQ(dos::write(file.get(), bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(file.close(), 0);
    EXPECT_FALSE(file.isOpen());
  }
  EXPECT_TRUE(fs::exists(Linux("New.Bin")));
  // Read back under another spelling, so finding the file regardless of case is tested along with
  // the content.
  EXPECT_EQ(ReadAll(DosBelow() + "\\NEW.BIN"), bytes);
  dos::Stat status;
  ASSERT_EQ(dos::stat(path.c_str(), &status), 0);
  // A new file asks for 0666 and the umask takes its bits away: 0644 with a mask of 022.
  EXPECT_EQ(status.mode, 0666u & ~Umask());
  EXPECT_TRUE(status.isRegular);
  EXPECT_FALSE(status.isDirectory);
  EXPECT_EQ(status.size, static_cast<std::int64_t>(bytes.size()));
}

TEST_F(FilesTest, OpenFlags) {
  struct Case {
    const char* name;
    int flags;
    std::string contentAfter;  // after writing "XY"
  };
  // Two bytes written over "abcdef" tell the flags apart: with truncation "XY" is all that is
  // left, otherwise "cdef" survives. O_CREAT_ alone must not empty a file that exists.
  const Case cases[] = {
      {"truncate", dos::O_WRONLY_ | dos::O_TRUNC_, "XY"},
      {"overwrite", dos::O_WRONLY_, "XYcdef"},
      {"read-write", dos::O_RDWR_ | dos::O_BINARY_, "XYcdef"},
      {"create existing", dos::O_WRONLY_ | dos::O_CREAT_, "XYcdef"},
  };
  for (const Case& c : cases) {
    // Restores the six letters, since the row before wrote over them.
    MakeFile("f.txt", "abcdef");
    dos::File file(dos::open((DosBelow() + "\\F.TXT").c_str(), c.flags));
    ASSERT_TRUE(file.isOpen()) << c.name;
    EXPECT_EQ(dos::write(file.get(), "XY", 2), 2) << c.name;
    // Closed before ReadAll opens the same file.
    file.close();
    EXPECT_EQ(ReadAll(DosBelow("f.txt")), c.contentAfter) << c.name;
  }
  MakeFile("f.txt", "abcdef");
  dos::File readOnly(dos::open(DosBelow("f.txt").c_str(), dos::O_RDONLY_));
  ASSERT_TRUE(readOnly.isOpen());
  // The open succeeds and the write is what fails, with EBADF because the handle was not opened
  // for writing.
  EXPECT_EQ(dos::write(readOnly.get(), "XY", 2), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FilesTest, FailuresLeaveTheReasonInErrno) {
  MakeDir("Sub");
  struct Case {
    std::string path;
    int flags;
    int error;
  };
  // The last two rows need more than Linux gives: its open() accepts a directory for reading, so
  // EISDIR there has to come from the dos layer.
  const Case cases[] = {
      {DosBelow() + "\\missing.txt", dos::O_RDONLY_, ENOENT},
      {DosBelow() + "\\nodir\\new.txt", kCreate, ENOENT},
      {DosBelow() + "\\SUB", dos::O_RDONLY_ | dos::O_BINARY_, EISDIR},  // DOS opens no directory
      {DosBelow() + "\\sub", kCreate, EISDIR},
  };
  for (const Case& c : cases) {
    // Cleared first, so an error left by the row before cannot pass for this one.
    errno = 0;
    EXPECT_EQ(dos::open(c.path.c_str(), c.flags), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  errno = 0;
  dos::open((DosBelow() + "\\missing.txt").c_str(), dos::O_RDONLY_);
  EXPECT_STREQ(std::strerror(errno), "No such file or directory");
}

TEST_F(FilesTest, FileOwnsItsHandle) {
  MakeFile("a.txt", "a");
  int handle;
  {
    dos::File file(dos::open(DosBelow("a.txt").c_str(), dos::O_RDONLY_));
    handle = file.get();
    ASSERT_GE(handle, 0);
    // The move hands the handle over and leaves file closed, so the end of the block closes it
    // once, through moved.
    dos::File moved(std::move(file));
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(moved.get(), handle);
  }
  dos::Stat status;
  errno = 0;
  // The number must be dead now. Nothing may be opened between the block and this line, or the
  // kernel could give out the same number again.
  EXPECT_EQ(dos::fstat(handle, &status), -1);
  EXPECT_EQ(errno, EBADF);

  dos::File released(dos::open(DosBelow("a.txt").c_str(), dos::O_RDONLY_));
  // After release the caller owns the handle, so it is still open here and has to be closed by
  // hand.
  int kept = released.release();
  EXPECT_FALSE(released.isOpen());
  EXPECT_EQ(dos::fstat(kept, &status), 0);
  EXPECT_EQ(dos::close(kept), 0);
}

TEST_F(FilesTest, SizesBeyondFourGibibytes) {
  // 5368709123 bytes; cut to 32 bits this would read 1073741827, so a narrow size field cannot
  // pass.
  const std::int64_t size = (std::int64_t{5} << 30) + 3;
  MakeFile("Big.dat");
  std::error_code error;
  // Sets the length without writing data; a file system that refuses skips the test instead of
  // failing it.
  fs::resize_file(root_ / "Big.dat", size, error);  // sparse
  if (error) GTEST_SKIP() << "no sparse file of 5 GiB here: " << error.message();

  dos::Stat status;
  ASSERT_EQ(dos::stat((DosBelow() + "\\big.DAT").c_str(), &status), 0);
  EXPECT_EQ(status.size, size);
  dos::File file(dos::open(DosBelow("Big.dat").c_str(), dos::O_RDONLY_ | dos::O_BINARY_));
  ASSERT_TRUE(file.isOpen());
  ASSERT_EQ(dos::fstat(file.get(), &status), 0);
  EXPECT_EQ(status.size, size);
}

TEST_F(FilesTest, TimesRoundTripPast2038) {
  MakeFile("t.txt");
  // Access time, then modification time. The two differ in each row, so swapped fields would show;
  // the last row puts the modification one second before the access.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 86400},
      {1000000000, 1000000001},
      {2147483647, 2147483648},    // the last second of 32-bit time, and the next
      {4102444800, 4102444799},    // 2100-01-01 and the second before
  };
  for (auto [atime, mtime] : cases) {
    ASSERT_EQ(dos::utime((DosBelow() + "\\T.TXT").c_str(), atime, mtime), 0) << std::strerror(errno);
    dos::Stat status;
    ASSERT_EQ(dos::stat(DosBelow("t.txt").c_str(), &status), 0);
    EXPECT_EQ(status.atime, atime);
    EXPECT_EQ(status.mtime, mtime);
  }
  errno = 0;
  EXPECT_EQ(dos::utime((DosBelow() + "\\none.txt").c_str(), 1, 1), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, TimeIsNow) {
  // Two readings of the system clock enclose the one under test, so it needs no tolerance.
  std::int64_t before = std::time(nullptr);
  std::int64_t now = dos::time();
  EXPECT_GE(now, before);
  EXPECT_LE(now, static_cast<std::int64_t>(std::time(nullptr)));
}

// Only the owner's write bit carries a DOS attribute; every other bit stays.
TEST_F(FilesTest, ReadOnlyIsTheOwnerWriteBit) {
  MakeFile("f.txt");
  struct Case {
    const char* name;
    perms before;
    // A lambda without captures converts to this plain pointer, so one table covers both calls.
    int (*apply)(const char* path);
    perms after;
  };
  // Each result is the old mode with 0200 set or cleared. 0664 made read-only is 0464; hidden and
  // archive carry no read-only bit, so 0444 becomes 0644. chmod takes just the write bit from its
  // argument: 0555 on 0644 gives 0444, not 0555.
  const Case cases[] = {
      {"attributes read-only", perms(0664), [](const char* p) { return dos::setFileAttributes(p, dos::A_RDONLY); },
       perms(0464)},
      {"attributes none", perms(0464), [](const char* p) { return dos::setFileAttributes(p, dos::A_NORMAL); },
       perms(0664)},
      {"attributes hidden, archive", perms(0444),
       [](const char* p) { return dos::setFileAttributes(p, dos::A_HIDDEN | dos::A_ARCH); }, perms(0644)},
      {"chmod read", perms(0751), [](const char* p) { return dos::chmod(p, dos::S_IREAD_); }, perms(0551)},
      {"chmod read write", perms(0551), [](const char* p) { return dos::chmod(p, dos::S_IREAD_ | dos::S_IWRITE_); },
       perms(0751)},
      {"chmod 0555 octal", perms(0644), [](const char* p) { return dos::chmod(p, 0555); }, perms(0444)},
      {"chmod 0755 octal", perms(0444), [](const char* p) { return dos::chmod(p, 0755); }, perms(0644)},
  };
  for (const Case& c : cases) {
    SetMode("f.txt", c.before);
    EXPECT_EQ(c.apply((DosBelow() + "\\F.txt").c_str()), 0) << c.name;
    EXPECT_EQ(ModeOf("f.txt"), c.after) << c.name;
  }
  MakeDir("Dir");
  SetMode("Dir", perms(0755));
  // The same rule on a directory: 0755 without 0200 is 0555.
  EXPECT_EQ(dos::chmod(DosBelow("Dir").c_str(), 0555), 0);
  EXPECT_EQ(ModeOf("Dir"), perms(0555));
  errno = 0;
  EXPECT_EQ(dos::setFileAttributes((DosBelow() + "\\gone").c_str(), dos::A_NORMAL), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, MakeDirectoryAndDelete) {
  ASSERT_EQ(dos::mkdir((DosBelow() + "\\NewDir").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "NewDir"));
  dos::Stat status;
  ASSERT_EQ(dos::stat((DosBelow() + "\\newdir").c_str(), &status), 0);
  EXPECT_TRUE(status.isDirectory);
  // Directories ask for 0777 where files ask for 0666, so a mask of 022 gives 0755.
  EXPECT_EQ(status.mode, 0777u & ~Umask());
  errno = 0;
  // Another spelling of an existing name is the same directory, so no second one appears beside
  // it.
  EXPECT_EQ(dos::mkdir((DosBelow() + "\\NEWDIR").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(dos::unlink((DosBelow() + "\\newdir").c_str()), -1);  // as DOS: no deleting a directory
  // Just some error is required, not a particular one.
  EXPECT_NE(errno, 0);

  MakeFile("Old.txt", "x");
  SetMode("Old.txt", perms(0444));
  // Takes the read-only attribute off before deleting, each call with its own spelling of the
  // name.
  EXPECT_EQ(dos::setFileAttributes((DosBelow() + "\\old.txt").c_str(), dos::A_NORMAL), 0);
  EXPECT_EQ(dos::unlink((DosBelow() + "\\OLD.TXT").c_str()), 0);
  EXPECT_FALSE(fs::exists(root_ / "Old.txt"));
  errno = 0;
  EXPECT_EQ(dos::unlink((DosBelow() + "\\old.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace dos_test
