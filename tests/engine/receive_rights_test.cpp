// What a receive may not give away: the directories it entered stay the ones
// written into, whatever their paths name later; the remote's permission
// bits are kept and never widened; a directory's times come after its
// contents.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/engine_fixture.h"
#include "engine/ordinary_user.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    names.push_back(fs::relative(it->path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat StatusOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status;
}

unsigned ModeOf(const std::string& path) { return StatusOf(path).st_mode & 07777; }

void OfferRecord(peers::Connection& c, std::string_view record) {
  c.send(record);
  c.expect("\0"sv);
}

class ReceiveRightsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    savedMask = umask(022);
  }
  void TearDown() override {
    umask(savedMask);
    EngineTest::TearDown();
  }

  // Fetches host:remotePath into target with a script that starts after the
  // client's first 0x00; true when the run ended by an abort.
  bool Fetch(TransferFlags flags, const std::string& remotePath, const std::string& target,
             std::function<void(peers::Connection&)> script) {
    peer = std::make_unique<peers::ScriptedPeer>("", [script](peers::Connection& c) {
      AcceptRcp(c);
      if (!c.expect("\0"sv)) return;
      script(c);
    });
    bool aborted = Run(flags, {HostFor(*peer) + ":" + remotePath, target});
    EXPECT_TRUE(peer->waitDone()) << peer->report();
    EXPECT_TRUE(peer->ok()) << peer->report();
    return aborted;
  }

  std::unique_ptr<peers::ScriptedPeer> peer;
  mode_t savedMask = 022;
};

// Someone who may write in the target's tree swaps a level already entered
// (or the level above it, or the target itself) for a link between two
// records: every later record still lands in the directory entered, and
// nothing reaches where the link points.
TEST_F(ReceiveRightsTest, ASwappedDirectoryIsNeverFollowed) {
  struct Case {
    const char* swapped;  // below the target's parent; "t" is the target itself
    const char* movedTo;
    const char* landsIn;  // where sub's later entries are found afterwards
  } cases[] = {
      {"t/top/sub", "t/top/sub.moved", "t/top/sub.moved"},
      {"t/top", "t/top.moved", "t/top.moved/sub"},
      {"t", "t.moved", "t.moved/top/sub"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.swapped);
    std::string base = testapp::TempDir();
    std::string target = base + "/t";
    std::string elsewhere = testapp::TempDir();
    // The link's end has the same shape, so a path from the top would reach it.
    fs::create_directories(elsewhere + "/top/sub");
    fs::create_directories(elsewhere + "/sub");
    fs::create_directories(target);
    bool aborted = Fetch({.recursive = true}, "top", target, [&](peers::Connection& c) {
      OfferRecord(c, "D0755 0 top\n"sv);
      OfferRecord(c, "D0755 0 sub\n"sv);
      ProvideFile(c, "C0644 5 first\n", "first");
      std::string swapped = base + "/" + row.swapped;
      fs::rename(swapped, base + "/" + row.movedTo);
      fs::create_symlink(elsewhere, swapped);
      ProvideFile(c, "C0644 6 second\n", "second");
      OfferRecord(c, "D0755 0 deeper\n"sv);
      ProvideFile(c, "C0644 5 third\n", "third");
      OfferRecord(c, "E\n"sv);
      OfferRecord(c, "E\n"sv);
      ProvideFile(c, "C0644 4 last\n", "last");
      OfferRecord(c, "E\n"sv);
      c.close();
    });
    EXPECT_FALSE(aborted) << testapp::LogText();
    std::string landed = base + "/" + row.landsIn;
    EXPECT_EQ(testapp::ReadFile(landed + "/first"), "first");
    EXPECT_EQ(testapp::ReadFile(landed + "/second"), "second") << testapp::LogText();
    EXPECT_EQ(testapp::ReadFile(landed + "/deeper/third"), "third");
    EXPECT_EQ(testapp::ReadFile(landed + "/../last"), "last");
    EXPECT_EQ(TreeOf(elsewhere), (std::vector<std::string>{"sub", "top", "top/sub"}));
  }
}

// The remote's permission bits, never wider: a new entry takes them less the
// umask (022 here), an existing one keeps its own unless -p gives it the
// record's; set-id and sticky bits never arrive.
TEST_F(ReceiveRightsTest, ModesAreTheRemotesNeverWider) {
  struct Case {
    const char* what;
    char kind;          // 'C' or 'D'
    unsigned existing;  // the entry's mode before; 0: there is none
    std::string mode;   // the record's four digits
    bool preserve;
    unsigned after;
  } cases[] = {
      {"new private file", 'C', 0, "0600", false, 0600},
      {"new file, umask off", 'C', 0, "0666", false, 0644},
      {"new file, set-id bits", 'C', 0, "6755", true, 0755},
      {"new read-only file", 'C', 0, "0444", false, 0444},
      {"new private directory", 'D', 0, "0700", true, 0700},
      {"new directory without -p", 'D', 0, "0750", false, 0750},
      {"new directory, umask off", 'D', 0, "0777", false, 0755},
      {"new directory, sticky and set-gid", 'D', 0, "3775", true, 0755},
      {"new read-only directory, after its file", 'D', 0, "0555", false, 0555},
      {"existing file without -p", 'C', 0640, "0600", false, 0640},
      {"existing file without -p, never wider", 'C', 0600, "0644", false, 0600},
      {"existing file with -p, umask not applied", 'C', 0600, "0666", true, 0666},
      {"existing file with -p, narrower", 'C', 0644, "0600", true, 0600},
      {"existing directory without -p", 'D', 0755, "0700", false, 0755},
      {"existing directory with -p", 'D', 0755, "0700", true, 0700},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::string target = testapp::TempDir();
    std::string entry = target + "/x";
    if (row.existing != 0 && row.kind == 'C') testapp::WriteFile(entry, "old");
    if (row.existing != 0 && row.kind == 'D') mkdir(entry.c_str(), 0700);
    if (row.existing != 0) chmod(entry.c_str(), row.existing);
    bool aborted = Fetch({.preserve = row.preserve, .recursive = row.kind == 'D'}, "x", target,
                         [&](peers::Connection& c) {
                           if (row.kind == 'C') {
                             ProvideFile(c, "C" + row.mode + " 3 x\n", "new");
                           } else {
                             OfferRecord(c, "D" + row.mode + " 0 x\n");
                             ProvideFile(c, "C0644 3 f\n", "new");
                             OfferRecord(c, "E\n"sv);
                           }
                           c.close();
                         });
    EXPECT_FALSE(aborted) << testapp::LogText();
    EXPECT_EQ(testapp::ReadFile(row.kind == 'C' ? entry : entry + "/f"), "new") << testapp::LogText();
    EXPECT_EQ(ModeOf(entry), row.after) << std::oct << ModeOf(entry);
  }
}

// A replaced file keeps its owner and group where the process may set them
// (root), and its mode as above; an ordinary user who cannot keep the old
// group gives the group's bits up rather than hand them to a group of its
// own. The temporary has it all before it takes the name, so nobody could
// open it with wider rights on the way.
TEST_F(ReceiveRightsTest, AReplacedFileKeepsItsOwnerAndGroupWherePossible) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: files of another user";
  struct Case {
    const char* what;
    bool asNobody;
    gid_t oldGroup;
    bool preserve;
    uid_t owner;
    gid_t group;
    unsigned after;
  } cases[] = {
      {"root, without -p", false, kNogroup, false, kNobody, kNogroup, 0640},
      {"root, with -p", false, kNogroup, true, kNobody, kNogroup, 0600},
      {"nobody, a group it is not in", true, 0, false, kNobody, kNogroup, 0600},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    std::string target = testapp::TempDir();
    ASSERT_EQ(chown(target.c_str(), kNobody, kNogroup), 0);
    std::string file = target + "/x";
    testapp::WriteFile(file, "old");
    ASSERT_EQ(chown(file.c_str(), kNobody, row.oldGroup), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // The temporary as it waits for its data, before it takes the name.
    unsigned seenMode = 0;
    uid_t seenOwner = 0;
    auto script = [&](peers::Connection& c) {
      c.send("C0600 3 x\n"sv);
      c.expect("\0"sv);
      for (const auto& entry : fs::directory_iterator(target)) {
        if (!entry.path().filename().string().starts_with(".tarn-")) continue;
        struct stat status = StatusOf(entry.path());
        seenMode = status.st_mode & 07777;
        seenOwner = status.st_uid;
      }
      c.send("new\0"sv);
      c.expect("\0"sv);
      c.close();
    };
    bool aborted = true;
    if (row.asNobody) {
      OrdinaryUserThread user(kNobody);
      ASSERT_TRUE(user.ok()) << std::strerror(errno);
      aborted = Fetch({.preserve = row.preserve}, "x", target, script);
    } else {
      aborted = Fetch({.preserve = row.preserve}, "x", target, script);
    }
    EXPECT_FALSE(aborted) << testapp::LogText();
    struct stat status = StatusOf(file);
    EXPECT_EQ(testapp::ReadFile(file), "new") << testapp::LogText();
    EXPECT_EQ(status.st_uid, row.owner);
    EXPECT_EQ(status.st_gid, row.group);
    EXPECT_EQ(status.st_mode & 07777, row.after) << std::oct << (status.st_mode & 07777);
    EXPECT_EQ(seenMode, row.after) << std::oct << seenMode;
    EXPECT_EQ(seenOwner, row.owner);
  }
}

// With -p a T record before a D record gives that directory its times once
// its level has ended, after its contents moved them; pending times never
// reach the next entry.
TEST_F(ReceiveRightsTest, ADirectoryGetsItsTimesAfterItsContents) {
  std::string target = testapp::TempDir();
  mkdir((target + "/old").c_str(), 0755);
  bool aborted = Fetch({.preserve = true, .recursive = true}, "*", target, [](peers::Connection& c) {
    OfferRecord(c, "T5000 0 5100 0\n"sv);
    OfferRecord(c, "D0755 0 top\n"sv);
    OfferRecord(c, "T6000 0 6100 0\n"sv);
    OfferRecord(c, "D0555 0 sub\n"sv);
    OfferRecord(c, "T7000 0 7100 0\n"sv);
    ProvideFile(c, "C0644 1 f\n", "f");
    OfferRecord(c, "E\n"sv);
    ProvideFile(c, "C0644 1 g\n", "g");
    OfferRecord(c, "D0755 0 untimed\n"sv);
    OfferRecord(c, "E\n"sv);
    OfferRecord(c, "E\n"sv);
    OfferRecord(c, "T8000 0 8100 0\n"sv);
    OfferRecord(c, "D0755 0 old\n"sv);
    OfferRecord(c, "E\n"sv);
    c.close();
  });
  EXPECT_FALSE(aborted) << testapp::LogText();
  EXPECT_EQ(testapp::ModificationTime(target + "/top"), 5000);
  EXPECT_EQ(StatusOf(target + "/top").st_atime, 5100);
  EXPECT_EQ(testapp::ModificationTime(target + "/top/sub"), 6000);
  EXPECT_EQ(ModeOf(target + "/top/sub"), 0555u);
  EXPECT_EQ(testapp::ModificationTime(target + "/top/sub/f"), 7000);
  EXPECT_GT(testapp::ModificationTime(target + "/top/g"), 8100);
  EXPECT_GT(testapp::ModificationTime(target + "/top/untimed"), 8100);
  EXPECT_EQ(testapp::ModificationTime(target + "/old"), 8000);
}

}  // namespace
