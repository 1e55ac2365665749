// Private profile files: the Windows rules as tables, the cache, and the way a
// flush replaces the file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/win/testing.h"
#include "platform/win/win.h"

namespace {

using namespace win;

// Checks the private profile calls against a file in a temporary config home. Writes go to a cache
// and reach the disk with a flush, so the tests compare two views: Read asks the profile calls,
// while Contents opens the file itself. ForgetProfiles drops the cache where a test needs the next
// read to come from disk. ProfileCounters tells how often the file was read or replaced, which the
// text alone cannot show.
constexpr const char* INI = "test.ini";

// Mixes the cases that the read rules are about: spaces around the equals sign, names in mixed
// case, an empty value, digits followed by letters, and the same key in two sections. Some tests
// compare the whole file with this text, so a change here changes what they expect.
const char* const SAMPLE =
    "; settings of a test\n"
    "[Tarn]\n"
    "rhost = alpha.example\n"
    "Ruser=ann\n"
    "empty=\n"
    "spaced =  two words  \n"
    "number= 42xyz\n"
    "negative=-3\n"
    "\n"
    "[Other]\n"
    "rhost=beta\n";

// Gives each test a config home of its own. The environment variable and the profile cache belong
// to the whole process and would carry over from test to test, so SetUp and TearDown both see to
// them.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    const char* old = std::getenv("XDG_CONFIG_HOME");
    hadOld_ = old != nullptr;
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    setenv("XDG_CONFIG_HOME", home_.path().toLocal8Bit().constData(), 1);
    directory_ = home_.path() + "/tarn";
    path_ = directory_ + "/" + INI;
    // Comes after the variable is set, so that nothing cached for an earlier directory answers for
    // this one.
    win::testing::ForgetProfiles();
  }
  void TearDown() override {
    win::testing::ForgetProfiles();
    if (hadOld_) {
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Writes to the disk directly, past the cache. The directory is made first because QFile does
  // not create it, and the file is closed as the method ends, so the bytes are there for the next
  // read.
  void WriteSample() {
    QDir().mkpath(directory_);
    QFile file(path_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(SAMPLE);
  }

  // Three null pointers and a file name are the Windows way to ask that the cached file be written
  // out. The result is passed on because some tests expect it to fail.
  static BOOL Flush() { return WritePrivateProfileString(nullptr, nullptr, nullptr, INI); }

  std::string Contents() const {
    QFile file(path_);
    // A marker and not an empty string, so that a file that cannot be opened differs from an empty
    // one.
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll().toStdString();
  }

  // The size is only what the call is told: it may be smaller than the buffer, to test cutting,
  // but must not exceed its 256 bytes. The returned count must equal the length of the text
  // without its zero, also when the text was cut. A call that writes nothing shows up as
  // "untouched".
  static std::string Read(const char* section, const char* key, const char* fallback = "dflt",
                          DWORD size = 256) {
    char buffer[256] = "untouched";
    DWORD count = GetPrivateProfileString(section, key, fallback, buffer, size, INI);
    EXPECT_EQ(count, std::string(buffer).size());
    return buffer;
  }

  QTemporaryDir home_;
  QString directory_;
  QString path_;
  // Tells a variable that was not set from one set to an empty string, which old_ alone could not.
  // TearDown removes the variable in the first case and restores it in the second.
  bool hadOld_ = false;
  std::string old_;
};

TEST_F(ProfileTest, TheWindowsDirectoryIsTarnInTheConfigHome) {
  EXPECT_EQ(WindowsDirectory(), directory_.toStdString());
  struct stat status;
  // The test does not make the directory itself, so it has to exist through the layer alone. The
  // mask 0777 keeps just the permission bits, and 0700 shuts out everyone but the owner.
  ASSERT_EQ(::stat(directory_.toLocal8Bit().constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ProfileTest, ReadsFollowTheWindowsRules) {
  WriteSample();
  struct Row {
    const char* section;
    const char* key;
    // Counts the terminating zero: 6 leaves room for the five characters "alpha", and 3 cuts the
    // default "dflt" to "df" by the same rule.
    DWORD size;
    const char* expected;
  };
  const Row rows[] = {
      {"Tarn", "rhost", 256, "alpha.example"},   // spaces around = do not count
      {"TARN", "RHOST", 256, "alpha.example"},   // names regardless of case
      {"tarn", "ruser", 256, "ann"},
      {"Tarn", "empty", 256, ""},                // present but empty: empty, not the default
      {"Tarn", "spaced", 256, "two words"},
      {"Tarn", "missing", 256, "dflt"},          // no such key
      {"Nowhere", "rhost", 256, "dflt"},         // no such section
      {"Other", "rhost", 256, "beta"},
      {"Tarn", "rhost", 6, "alpha"},             // cut to the size less one
      {"Tarn", "missing", 3, "df"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    EXPECT_EQ(Read(row.section, row.key, "dflt", row.size), row.expected);
  }
}

TEST_F(ProfileTest, AMissingFileGivesTheDefaults) {
  // The fallback differs from the "dflt" that Read uses by itself, which shows that the caller's
  // own default comes back.
  EXPECT_EQ(Read("Tarn", "rhost", "fallback"), "fallback");
  EXPECT_EQ(GetPrivateProfileInt("Tarn", "options", 4, INI), 4u);
}

TEST_F(ProfileTest, IntegersAreALeadingDecimalNumberElseTheDefault) {
  WriteSample();
  struct Row {
    const char* key;
    UINT expected;
  };
  // "42xyz" gives 42 because reading stops at the first character that is no digit. "ann" and the
  // empty value have no number in front, so they give 7 just as a missing key does. The result is
  // unsigned, so -3 comes back as 4294967293.
  const Row rows[] = {
      {"number", 42}, {"ruser", 7}, {"missing", 7}, {"empty", 7}, {"negative", static_cast<UINT>(-3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(GetPrivateProfileInt("tarn", row.key, 7, INI), row.expected);
  }
}

TEST_F(ProfileTest, AWriteKeepsEveryOtherLine) {
  WriteSample();
  // The three writes go to three places. RUSER matches the existing line regardless of case and
  // changes only its value, so the name stays "Ruser". The new key luser goes after the last key
  // of its section, ahead of the blank line. The new section goes to the end of the file, after a
  // blank line of its own.
  ASSERT_TRUE(WritePrivateProfileString("TARN", "RUSER", "bob", INI));
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "luser", "carol", INI));
  ASSERT_TRUE(WritePrivateProfileString("New", "options", "4", INI));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Contents(),
            "; settings of a test\n"
            "[Tarn]\n"
            "rhost = alpha.example\n"
            "Ruser=bob\n"
            "empty=\n"
            "spaced =  two words  \n"
            "number= 42xyz\n"
            "negative=-3\n"
            "luser=carol\n"
            "\n"
            "[Other]\n"
            "rhost=beta\n"
            "\n"
            "[New]\n"
            "options=4\n");
  EXPECT_EQ(Read("Tarn", "ruser"), "bob");
  EXPECT_EQ(Read("new", "OPTIONS"), "4");
}

TEST_F(ProfileTest, AWriteCreatesTheFileWithModeSixHundred) {
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "passwd", "abJnggxhB/yWI", INI));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Contents(), "[Tarn]\npasswd=abJnggxhB/yWI\n");
  struct stat status;
  ASSERT_EQ(::stat(path_.toLocal8Bit().constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Replacing an existing file that others could read gives it the same mode.
  QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ReadOther);
  // A flush with nothing new replaces nothing, so a write is needed before the mode can change.
  // The empty value also shows that the key stays: the read below gives "" and not "dflt".
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "passwd", "", INI));
  ASSERT_TRUE(Flush());
  ASSERT_EQ(::stat(path_.toLocal8Bit().constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(Read("Tarn", "passwd"), "");
}

TEST_F(ProfileTest, AFlushReplacesTheFileAtOnce) {
  WriteSample();
  struct stat before;
  // The inode number tells the two ways of writing apart: a file rewritten in place keeps its
  // number, while one renamed over it brings another.
  ASSERT_EQ(::stat(path_.toLocal8Bit().constData(), &before), 0);
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "rhost", "gamma", INI));
  ASSERT_TRUE(Flush());
  struct stat after;
  ASSERT_EQ(::stat(path_.toLocal8Bit().constData(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
  // Hidden files are listed too, since a temporary name may start with a dot.
  EXPECT_EQ(QDir(directory_).entryList(QDir::Files | QDir::Hidden), QStringList{INI})
      << "no temporary file left behind";
}

TEST_F(ProfileTest, AFlushThatCannotCompleteLeavesTheOldFileWhole) {
  WriteSample();
  std::string large(4096, 'x');
  // A file size limit makes the write stop part way, as a full disk would.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with EFBIG instead, the error checked below.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old;
  // Only the soft limit is lowered, because a process may raise it again up to the hard limit. The
  // value of 4096 bytes is sure to pass these 1024.
  limit.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "rhost", large.c_str(), INI));
  BOOL written = Flush();
  // The limit and the signal's handling apply to the whole process, so both are put back before
  // the outcome is checked; a report that gtest writes to a file would fall under the limit too.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EFBIG));
  EXPECT_EQ(Contents(), SAMPLE);
  EXPECT_EQ(QDir(directory_).entryList(QDir::Files | QDir::Hidden), QStringList{INI});
}

TEST_F(ProfileTest, NullValueRemovesAKeyAndNullKeyASection) {
  WriteSample();
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "number", nullptr, INI));
  EXPECT_EQ(Read("Tarn", "number"), "dflt");
  // With a null key the whole section goes. There is no flush here, so the reads show that both
  // removals count in the cache at once, and that the key of the same name in [Tarn] stays.
  ASSERT_TRUE(WritePrivateProfileString("Other", nullptr, nullptr, INI));
  EXPECT_EQ(Read("Other", "rhost"), "dflt");
  EXPECT_EQ(Read("Tarn", "rhost"), "alpha.example");
}

TEST_F(ProfileTest, ANullKeyListsTheKeysOfASection) {
  WriteSample();
  char buffer[64];
  DWORD count = GetPrivateProfileString("Other", nullptr, "", buffer, sizeof buffer, INI);
  // Each key ends in its own zero and one more zero closes the list. The count includes the first
  // but not the second: "rhost" and its zero make 6, and buffer[6] is the closing one. The length
  // is given to std::string because it would otherwise stop at the first zero.
  EXPECT_EQ(std::string(buffer, count), std::string("rhost\0", 6));
  EXPECT_EQ(buffer[count], '\0');
}

TEST_F(ProfileTest, WritesStayInTheCacheUntilAFlushReplacesTheFileOnce) {
  WriteSample();
  EXPECT_EQ(Read("Tarn", "rhost"), "alpha.example");
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "options", "20", INI));
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "passwd", "Tnabcdefghijk", INI));
  EXPECT_EQ(Contents(), SAMPLE) << "nothing reaches the file before the flush";
  EXPECT_EQ(Read("Tarn", "passwd"), "Tnabcdefghijk");
  EXPECT_EQ(win::testing::ProfileCounters().replaces, 0);

  ASSERT_TRUE(Flush());
  ASSERT_TRUE(Flush());  // nothing new: no second replace
  EXPECT_EQ(win::testing::ProfileCounters().replaces, 1);
  // The first Read loaded the file, and the writes, the later Read and both flushes worked from
  // that copy. Contents goes around the profile calls and is not counted.
  EXPECT_EQ(win::testing::ProfileCounters().reads, 1);
  const std::string text = Contents();
  EXPECT_NE(text.find("negative=-3\noptions=20\npasswd=Tnabcdefghijk\n\n[Other]"),
            std::string::npos)
      << text;
}

TEST_F(ProfileTest, AFileChangedOnDiskIsReadAgainUnlessTheCacheHoldsChanges) {
  WriteSample();
  EXPECT_EQ(Read("Tarn", "rhost"), "alpha.example");
  // Changes the file behind the cache's back, as an editor would.
  auto replaceByHand = [this](const char* text) {
    QFile file(path_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  };
  replaceByHand("[Tarn]\nrhost=by-hand\n");
  EXPECT_EQ(Read("Tarn", "rhost"), "by-hand");

  // From here the cache holds a change that is not on disk, so the next edit by hand is not taken
  // up and the flush writes over it: "later" is gone, while "by-hand" and "bob" stay.
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "ruser", "bob", INI));
  replaceByHand("[Tarn]\nrhost=later\n");
  EXPECT_EQ(Read("Tarn", "rhost"), "by-hand") << "the cache's own changes win";
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Contents(), "[Tarn]\nrhost=by-hand\nruser=bob\n");
  // One read for the sample and one for "by-hand"; the text with "later" was never loaded.
  EXPECT_EQ(win::testing::ProfileCounters().reads, 2);
}

TEST_F(ProfileTest, AValueWithALineEndIsStoredCutThere) {
  struct Row {
    const char* value;
    const char* stored;
  };
  // The last row shows what the cut prevents: stored whole, the value would add a line options=16
  // that a later read takes for a setting. Its first character is the line end, so an empty value
  // is stored.
  const Row rows[] = {
      {"pasted.host\n", "pasted.host"},
      {"two\r\nlines", "two"},
      {"carriage\rreturn", "carriage"},
      {"\n[Tarn]\noptions=16", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // Each row starts without file or cache, so the expected text is just the one section and key.
    QFile::remove(path_);
    win::testing::ForgetProfiles();
    ASSERT_TRUE(WritePrivateProfileString("Tarn", "rhost", row.value, INI));
    EXPECT_EQ(Read("Tarn", "rhost"), row.stored);
    ASSERT_TRUE(Flush());
    EXPECT_EQ(Contents(), std::string("[Tarn]\nrhost=") + row.stored + "\n");
    win::testing::ForgetProfiles();
    EXPECT_EQ(Read("Tarn", "rhost"), row.stored) << "read back from the file";
  }
}

TEST_F(ProfileTest, ALinkedFileHasItsTargetReplaced) {
  QDir().mkpath(directory_);
  const QString target = directory_ + "/kept-elsewhere.ini";
  {
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Tarn]\nrhost=alpha\n");
  }
  ASSERT_TRUE(QFile::link(target, path_));
  ASSERT_TRUE(WritePrivateProfileString("Tarn", "rhost", "beta", INI));
  ASSERT_TRUE(Flush());
  // A rename over the link itself would leave a plain file here and the old text in the target.
  // Contents follows the link, so the two checks together show that the target has changed.
  EXPECT_TRUE(QFileInfo(path_).isSymLink());
  EXPECT_EQ(Contents(), "[Tarn]\nrhost=beta\n");
}

// What stands in the file's place and cannot be read as settings: the
// defaults are read without blocking or reading without end, the reason is
// told, and the thing itself is never written to or replaced.
TEST_F(ProfileTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    // What GetLastError gives after the refused write.
    DWORD error;
    const char* problem;
    mode_t kind;  // of what stands there afterwards, links followed
  } cases[] = {
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       EISDIR, "not a regular file but a directory", S_IFDIR},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       EINVAL, "not a regular file but a FIFO", S_IFIFO},
      {"a link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, EINVAL,
       "not a regular file but a device", S_IFCHR},
      {"a file past 64 MiB",  // sparse: it takes no room
       [](const std::string& path) {
         ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         // 64 << 20 is 67108864, so the file is one byte past the limit. truncate extends it
         // without writing data.
         ASSERT_EQ(truncate(path.c_str(), (off_t{64} << 20) + 1), 0);
       },
       EFBIG, "larger than 64 MiB", S_IFREG},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    win::testing::ForgetProfiles();
    QDir(directory_).removeRecursively();
    QDir().mkpath(directory_);
    const std::string path = path_.toStdString();
    row.make(path);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Opening a FIFO to read normally waits for a writer, and /dev/zero has no end, so a fault in
    // these rows would show as a test that hangs here.
    EXPECT_EQ(Read("Tarn", "rhost"), "dflt");
    EXPECT_EQ(ProfileReadProblem(INI), row.problem);
    // The write is refused at once and not at the flush. Nothing has entered the cache, which is
    // why the flush below succeeds with nothing to do.
    EXPECT_FALSE(WritePrivateProfileString("Tarn", "rhost", "beta", INI));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_TRUE(Flush());
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, row.kind);
    // The same inode number and size as before mean that the thing was neither replaced nor
    // written to.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(win::testing::ProfileCounters().replaces, 0);
  }
}

TEST_F(ProfileTest, AReadFileOrAMissingOneHasNoProblem) {
  EXPECT_EQ(Read("Tarn", "rhost"), "dflt");
  // A missing file counts as one without settings, not as one that cannot be read, so no reason is
  // given.
  EXPECT_EQ(ProfileReadProblem(INI), "");
  WriteSample();
  win::testing::ForgetProfiles();
  EXPECT_EQ(Read("Tarn", "rhost"), "alpha.example");
  EXPECT_EQ(ProfileReadProblem(INI), "");
}

}  // namespace
