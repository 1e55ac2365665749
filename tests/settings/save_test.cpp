// tarn.ini written once and whole: files written by someone else are read
// safely, the lock bit never reaches the file without its hash, a save cut
// short keeps the old file and says why, and one exit replaces the file once.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace settings_test {
namespace {

using Save = SettingsTest;

// What a load is expected to leave in the global settings. The tests here write a file, load it,
// save it and look at the result on disk, often loading again as the next start would. Counters of
// reads and replacements, kept by the profile layer, show how often the file itself was touched.
struct Loaded {
  std::string remoteHost;
  std::string remoteUser;
  std::string localUser;
  std::uint16_t optionMask;
  std::string passwordHash;
};

void ExpectLoaded(const Loaded& expected) {
  EXPECT_EQ(settings.remoteHost, expected.remoteHost);
  EXPECT_EQ(settings.remoteUser, expected.remoteUser);
  EXPECT_EQ(settings.localUser, expected.localUser);
  EXPECT_EQ(settings.optionMask, expected.optionMask);
  EXPECT_EQ(settings.passwordHash, expected.passwordHash);
}

struct Hostile {
  const char* name;
  std::string text;
  Loaded loaded;
  std::vector<std::string> kept;  // bytes the save leaves in the file as they were
};

// GoogleTest finds this by argument type when it prints a parameter. The name alone keeps texts of
// several megabytes out of the output.
void PrintTo(const Hostile& row, std::ostream* out) { *out << row.name; }

// The step of 7 has no factor in common with 256, so each run of 256 bytes holds every byte value
// once, zero and line ends included. Seed 3 gives 3, 10, 17 and so on, the second already a line
// feed. Different seeds start at different values, which lets a chunk in the wrong place be
// noticed.
std::string BinaryBytes(std::size_t count, int seed) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 256);
  return bytes;
}

// Each row gives the file's text, the settings it must load as, and the pieces that must survive a
// save. A missing luser is expected to load as "local".
std::vector<Hostile> HostileFiles() {
  const std::string longComment = "; " + std::string(3 << 20, 'q') + "\n";
  const std::string binary = BinaryBytes(4096, 3) + "\n";
  // A host of 1,048,576 letters is cut to 255, and one with a zero byte ends there, as "al"; the
  // explicit length 32 carries the text past that byte. With duplicates, options=8 beats
  // options=16, so the lock is off and the stored hash is not loaded. In the repeated section, "[
  // tarn ]" still counts as Tarn's and its 24 is 8 + 16. The last row wants added lines to end in
  // a carriage return and line feed too.
  return {
      {"VeryLongLines",
       "[Tarn]\nrhost=" + std::string(1 << 20, 'h') + "\n" + longComment + "luser=bob\noptions=8\n",
       {std::string(255, 'h'), "", "bob", OPT_SAVE_REMOTE, ""},
       {longComment}},
      {"BinaryBytes",
       "[Tarn]\n" + binary + std::string("rhost=al\0pha\nruser=\xff\xfe\noptions=8\n", 32),
       {"al", "\xff\xfe", "local", OPT_SAVE_REMOTE, ""},
       {binary}},
      {"MissingFinalLineEnd", "[Tarn]\nrhost=alpha\noptions=8", {"alpha", "", "local", 8, ""}, {}},
      {"DuplicateKeysFirstWins",
       "[Tarn]\nrhost=first\nRHOST=second\noptions=8\noptions=16\npasswd=Tnabcdefghijk\n",
       {"first", "", "local", OPT_SAVE_REMOTE, ""},
       {"RHOST=second\n", "options=16\n"}},
      {"RepeatedSection",
       "[Tarn]\nrhost=alpha\n[Other]\nrhost=beta\n[ tarn ]\noptions=24\npasswd=Tnabcdefghijk\n",
       {"alpha", "", "local", OPT_SAVE_REMOTE | OPT_PASSWORD, "Tnabcdefghijk"},
       {"[Other]\nrhost=beta\n[ tarn ]\n"}},
      {"LinesBeforeAnySection",
       "stray=1\nno equals sign\n\x01\x02\x03\n[Tarn]\nrhost=alpha\noptions=8\n",
       {"alpha", "", "local", OPT_SAVE_REMOTE, ""},
       {"stray=1\nno equals sign\n\x01\x02\x03\n[Tarn]\n"}},
      {"CarriageReturnLineFeed", "[Tarn]\r\nrhost=alpha\r\noptions=8\r\n",
       {"alpha", "", "local", OPT_SAVE_REMOTE, ""},
       {"[Tarn]\r\n", "luser=local\r\n", "passwd=\r\n"}},
  };
}

class SaveHostile : public SettingsTest, public ::testing::WithParamInterface<Hostile> {};

// A start reads the file once, the end writes it once and keeps what Tarn
// does not know, and the next start reads what the end wrote.
TEST_P(SaveHostile, IsReadOnceAndWrittenBackWhole) {
  const Hostile& row = GetParam();
  WriteIni(row.text);
  LoadSettings();
  ExpectLoaded(row.loaded);
  EXPECT_EQ(win::testing::ProfileCounters().reads, 1);

  SaveSettings();
  EXPECT_EQ(win::testing::ProfileCounters().replaces, 1);
  // Still one: the save works from what the load read and does not open the file for reading
  // again.
  EXPECT_EQ(win::testing::ProfileCounters().reads, 1);
  const std::string saved = ReadIni();
  // A piece may be megabytes long, so a failure shows its first 60 bytes.
  for (const std::string& kept : row.kept)
    EXPECT_NE(saved.find(kept), std::string::npos) << kept.substr(0, 60);

  // Together with the fresh Settings this stands for a new start, so the second load has to work
  // from the saved file.
  win::testing::ForgetProfiles();
  settings = Settings{};
  LoadSettings();
  ExpectLoaded(row.loaded);
}

INSTANTIATE_TEST_SUITE_P(Files, SaveHostile, ::testing::ValuesIn(HostileFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest file read: just under 64 MiB (a larger one is not read at all).
TEST_F(Save, AFileJustUnderTheLimitIsReadOnceAndKeptWhole) {
  // 63 chunks of 1 MiB are 66,060,288 bytes. The 36 bytes of head and the final line end bring the
  // file to 66,060,325, under the 67,108,864 of 64 MiB.
  constexpr int CHUNKS = 63;
  constexpr std::size_t CHUNK = 1 << 20;
  const std::string head = "[Tarn]\nrhost=alpha\noptions=8\n[Junk]\n";
  {
    // The stream lives in a block of its own, so it is flushed and closed before the file is
    // loaded.
    fs::create_directories(IniPath().parent_path());
    std::ofstream out(IniPath(), std::ios::binary);
    out << head;
    for (int i = 0; i < CHUNKS; ++i) out << BinaryBytes(CHUNK, i);
    out << '\n';
  }
  LoadSettings();
  EXPECT_EQ(settings.remoteHost, "alpha");
  EXPECT_EQ(settings.optionMask, OPT_SAVE_REMOTE);
  settings.remoteHost = "beta";
  SaveSettings();
  EXPECT_EQ(win::testing::ProfileCounters().reads, 1);
  EXPECT_EQ(win::testing::ProfileCounters().replaces, 1);

  // The junk is the file's tail, byte for byte.
  std::ifstream in(IniPath(), std::ios::binary);
  const std::uintmax_t size = fs::file_size(IniPath());
  // Checked before the subtraction below, which is unsigned and would wrap around for a shorter
  // file.
  ASSERT_GT(size, CHUNKS * CHUNK + 1);
  // Counted from the end, since the save may change the length of the Tarn section in front. The
  // extra 1 is the line end after the junk.
  in.seekg(static_cast<std::streamoff>(size - CHUNKS * CHUNK - 1));
  std::string chunk(CHUNK, '\0');
  for (int i = 0; i < CHUNKS; ++i) {
    in.read(chunk.data(), CHUNK);
    // Comparing inside ASSERT_TRUE keeps a failure from printing two chunks of a mebibyte each.
    ASSERT_TRUE(chunk == BinaryBytes(CHUNK, i)) << "chunk " << i;
  }
  win::testing::ForgetProfiles();
  settings = Settings{};
  LoadSettings();
  EXPECT_EQ(settings.remoteHost, "beta");
}

// Whenever the file is replaced, it holds the lock bit only together with the
// hash that opens it.
TEST_F(Save, TheLockBitNeverReachesTheFileWithoutItsHash) {
  std::vector<std::string> faults;
  int replaces = 0;
  // Looks at the file at each replacement, so a moment with the lock bit but the wrong hash is
  // caught even if a later write would mend it.
  win::testing::SetProfileReplaceHook([&](const std::string&) {
    ++replaces;
    // Without an options line the mask counts as 4, which does not contain the lock bit, 16.
    const unsigned mask = std::stoul(IniValue("options").value_or("4"));
    const std::string hash = IniValue("passwd").value_or("<none>");
    const std::string wanted = (mask & OPT_PASSWORD) ? settings.passwordHash : "";
    if (hash != wanted) faults.push_back(ReadIni());
  });
  WriteIni("[Tarn]\noptions=4\n");
  LoadSettings();

  struct Step {
    const char* name;
    std::uint16_t mask;
    const char* hash;
  };
  // The steps turn the lock on, change the hash while it stays on, turn it off and turn it on
  // again, so bit and hash change both together and apart.
  const Step steps[] = {
      {"LockOn", OPT_SOUND_WHEN_DONE | OPT_PASSWORD, "Tnabcdefghijk"},
      {"NewPassword", OPT_PASSWORD, "Tnzyxwvutsrqp"},
      {"LockOff", OPT_SOUND_WHEN_DONE, ""},
      {"OnAgain", OPT_SAVE_REMOTE | OPT_PASSWORD, "Tnabcdefghijk"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    settings.optionMask = step.mask;
    settings.passwordHash = step.hash;
    const int before = replaces;
    SaveSettings();
    // Exactly one replacement: bit and hash must arrive in the same write.
    EXPECT_EQ(replaces, before + 1);
    settings = Settings{};
    LoadSettings();  // the next start
    EXPECT_EQ(settings.optionMask, step.mask);
    EXPECT_EQ(settings.passwordHash, step.hash);
  }
  // The message is evaluated only when the check fails, and then the list has a first element.
  EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST_F(Save, OneExitReplacesTheFileOnce) {
  WriteIni("[Tarn]\nrhost=alpha\noptions=8\n[Other]\nkept=1\n");
  struct stat before {};
  ASSERT_EQ(stat(IniPath().c_str(), &before), 0);
  LoadSettings();
  settings.optionMask = OPT_SAVE_REMOTE | OPT_PASSWORD;
  settings.passwordHash = "Tnabcdefghijk";

  win::SendMessage(mainWindow, win::WM_CLOSE, 0, 0);
  Settle();

  EXPECT_FALSE(win::IsWindow(mainWindow));
  EXPECT_EQ(win::testing::ProfileCounters().replaces, 1);
  EXPECT_EQ(win::testing::ProfileCounters().reads, 1);
  struct stat after {};
  ASSERT_EQ(stat(IniPath().c_str(), &after), 0);
  // Another inode means that a new file took over the name; rewriting the old one in place would
  // have kept the number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(IniValue("options"), "24");
  EXPECT_EQ(IniValue("passwd"), "Tnabcdefghijk");
  EXPECT_EQ(ReadIni().find("[Other]\nkept=1\n") != std::string::npos, true);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(IniPath().parent_path()))
    names.push_back(entry.path().filename().string());
  // A temporary file left beside the ini would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"tarn.ini"});
}

// Ways a save is cut short.

// Holds writes to a few bytes per file; root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which the
    // save can report.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Lowers the soft limit alone. The hard limit stays, so the destructor may raise the soft one
    // again without being root.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes first: while it holds, the signal must stay ignored.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// A small file system of its own, so that it can be filled.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const fs::path& where) : where_(where) {
    fs::create_directories(where);
    // A failed mount is kept as an error number rather than reported here, so that the test can
    // skip itself.
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) error_ = errno;
  }
  ~SmallTmpfs() {
    // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree even if something
    // on it is still in use.
    if (error_ == 0) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  int error() const { return error_; }

  // Writes a filler file until no block is left.
  void Fill() const {
    std::FILE* filler = std::fopen((where_ / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    // Unbuffered, so a full disk shows at the fwrite that meets it, not later when a buffer is
    // flushed.
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }

 private:
  fs::path where_;
  int error_ = 0;
};

constexpr uid_t NOBODY = 65534;

enum class Cut { FileSizeLimit, FullDisk, ReadOnlyDirectory };

struct CutShort {
  const char* name;
  Cut how;
  // The system's text for the expected error, which must follow the file's path in the message.
  const char* reason;
};

void PrintTo(const CutShort& row, std::ostream* out) { *out << row.name; }

class SaveCutShort : public SettingsTest, public ::testing::WithParamInterface<CutShort> {
 protected:
  std::string SaveCapturingStderr() {
    ::testing::internal::CaptureStderr();
    SaveSettings();
    return ::testing::internal::GetCapturedStderr();
  }

  // Root writes into any directory: the save runs in a child that is nobody,
  // owning the file and its read-only directory.
  std::string SaveInReadOnlyDirectory() {
    const fs::path directory = IniPath().parent_path();
    // Without write permission on the directory no new file can be created in it, even by its
    // owner.
    fs::permissions(directory, fs::perms(0555));
    if (geteuid() != 0) return SaveCapturingStderr();
    // Opens the directory above, so that nobody can pass through it to the ini's own directory.
    fs::permissions(ConfigHome(), fs::perms(0755));
    EXPECT_EQ(::chown(directory.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(::chown(IniPath().c_str(), NOBODY, NOBODY), 0);
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    // The child starts with a copy of the settings already loaded and changed, so it only has to
    // save them. Its messages come back through the pipe.
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipeFds[1], STDERR_FILENO);
      ::close(pipeFds[0]);
      // The user id goes last: once it is given up, the process may no longer change its groups.
      // Exit code 2 reaches the parent as the failed expectation below.
      if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
        ::_exit(2);
      // Followed by _exit, so the child neither goes on running tests nor flushes output buffers
      // copied from the parent.
      SaveSettings();
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string said;
    char buffer[512];
    // Reading ends when no write end is open any more, which is why the parent closed its own copy
    // first.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    // Waited for after the pipe is drained, so that a child with much to say cannot block on a
    // full pipe.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
    return said;
  }
};

TEST_P(SaveCutShort, LeavesTheOldFileWholeAndSaysWhy) {
  const CutShort& row = GetParam();
  std::optional<SmallTmpfs> tmpfs;
  if (row.how == Cut::FullDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, and mounting one needs root";
    // Mounted before WriteIni, so that the ini lies on the small file system, and held in the
    // optional until the test ends.
    tmpfs.emplace(IniPath().parent_path());
    if (tmpfs->error() != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(tmpfs->error());
  }
  std::string before = "[Tarn]\nrhost=alpha\noptions=8\n[Other]\n";
  // 200 lines make the file 5127 bytes long, about ten times the 512 allowed in the size limit
  // case, so the new file is sure to be cut short.
  for (int i = 0; i < 200; ++i) before += "line" + std::to_string(i) + "=some text to keep\n";
  WriteIni(before);
  // Filled after the old file is in place and before the save, which then finds no free block for
  // a new one.
  if (tmpfs) tmpfs->Fill();
  LoadSettings();
  settings.remoteHost = "beta";

  std::string said;
  switch (row.how) {
    case Cut::FileSizeLimit: {
      // Lives for this case block only, so the limit is gone before the checks below run.
      FileSizeLimit limit(512);
      said = SaveCapturingStderr();
      break;
    }
    case Cut::FullDisk:
      said = SaveCapturingStderr();
      break;
    case Cut::ReadOnlyDirectory:
      said = SaveInReadOnlyDirectory();
      break;
  }
  // Gives the directory its write permission back, so that it can be cleaned up.
  fs::permissions(IniPath().parent_path(), fs::perms(0700));

  // A whole comparison: the old host "alpha" must still be there, with no trace of "beta".
  EXPECT_EQ(ReadIni(), before);
  EXPECT_NE(said.find("tarn: settings not saved to " + IniPath().string() + ": " + row.reason),
            std::string::npos)
      << said;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(IniPath().parent_path()))
    if (entry.path().filename() != "filler") names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tarn.ini"}) << "no temporary file left behind";
}

const CutShort CUTS[] = {
    {"FileSizeLimit", Cut::FileSizeLimit, "File too large"},
    {"FullDisk", Cut::FullDisk, "No space left on device"},
    {"ReadOnlyDirectory", Cut::ReadOnlyDirectory, "Permission denied"},
};

INSTANTIATE_TEST_SUITE_P(Ways, SaveCutShort, ::testing::ValuesIn(CUTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace settings_test
