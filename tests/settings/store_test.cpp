// tarn.ini: defaults, what a start reads and what the end writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "settings_fixture.h"

namespace settings_test {
namespace {

using Store = SettingsTest;

// SetUp makes a new, empty configuration directory for each test, so LoadSettings finds no file
// here. The local user is the one text whose default is not blank.
TEST_F(Store, WithoutFileTheDefaultsApply) {
  LoadSettings();

  EXPECT_EQ(TextOf(mainWindow, IDC_RHOST), "");
  EXPECT_EQ(TextOf(mainWindow, IDC_RUSER), "");
  EXPECT_EQ(TextOf(mainWindow, IDC_RDIR), "");
  EXPECT_EQ(TextOf(mainWindow, IDC_LUSER), "local");
  EXPECT_EQ(settings.localUser, "local");
  EXPECT_FALSE(Checked(mainWindow, IDC_RECURSE));
  EXPECT_TRUE(Checked(mainWindow, IDC_PRESERVE));
  EXPECT_FALSE(Checked(mainWindow, IDC_DESTDIR));
  EXPECT_EQ(settings.optionMask, OPT_SOUND_WHEN_DONE);
  EXPECT_EQ(settings.passwordHash, "");
}

TEST_F(Store, LoadFillsFieldsAndSwitches) {
  // options=24 is 8 + 16, the two bits expected below. The password bit has to be in the mask,
  // because passwd is ignored without it. recurse=2 shows that a number other than 1 also ticks a
  // box.
  WriteIni("[Tarn]\nrhost=alpha\nruser=ann\nrdir=/srv/data\nluser=bob\n"
           "recurse=2\npreserve=0\ndestbedir=1\noptions=24\npasswd=Tnabcdefghijk\n");
  LoadSettings();

  EXPECT_EQ(TextOf(mainWindow, IDC_RHOST), "alpha");
  EXPECT_EQ(TextOf(mainWindow, IDC_RUSER), "ann");
  EXPECT_EQ(TextOf(mainWindow, IDC_RDIR), "/srv/data");
  EXPECT_EQ(TextOf(mainWindow, IDC_LUSER), "bob");
  EXPECT_EQ(settings.remoteHost, "alpha");
  EXPECT_EQ(settings.remoteUser, "ann");
  EXPECT_EQ(settings.remoteDir, "/srv/data");
  EXPECT_EQ(settings.localUser, "bob");
  EXPECT_TRUE(Checked(mainWindow, IDC_RECURSE));
  EXPECT_FALSE(Checked(mainWindow, IDC_PRESERVE));
  EXPECT_TRUE(Checked(mainWindow, IDC_DESTDIR));
  EXPECT_EQ(settings.optionMask, OPT_SAVE_REMOTE | OPT_PASSWORD);
  EXPECT_EQ(settings.passwordHash, "Tnabcdefghijk");
}

TEST_F(Store, OverlongValuesAreCutToTheirFields) {
  const std::string longText(400, 'x');
  // Each value is 400 characters long, more than its field holds. options=16 sets the password
  // bit, without which the hash would stay empty and its cut could not be seen.
  WriteIni("[Tarn]\nrhost=" + longText + "\nruser=" + longText + "\nrdir=" + longText +
           "\nluser=" + longText + "\noptions=16\npasswd=" + longText + "\n");
  LoadSettings();

  EXPECT_EQ(settings.remoteHost, std::string(255, 'x'));
  EXPECT_EQ(settings.remoteUser, std::string(63, 'x'));
  EXPECT_EQ(settings.remoteDir, std::string(255, 'x'));
  EXPECT_EQ(settings.localUser, std::string(63, 'x'));
  EXPECT_EQ(settings.passwordHash, std::string(PASSWORD_HASH_MAX_CHARS, 'x'));
  // TextOf reads up to 511 characters, so 255 here is the length in the control and not a limit of
  // the reading.
  EXPECT_EQ(TextOf(mainWindow, IDC_RHOST), std::string(255, 'x'));
}

// A start reads the file, the end writes it back without anything changed
// in between.
struct RoundTrip {
  // Becomes part of the test's name, so it must be unique among the rows and made of letters and
  // digits.
  const char* name;
  // The whole text of the file. An empty text still creates the file, with nothing in it.
  const char* before;
  // The keys to compare, with their values after the save; other keys are not looked at. An
  // expected "" means that the key is there with nothing after the equals sign, since a missing
  // key gives nullopt and fails.
  std::vector<std::pair<const char*, const char*>> after;
};

class StoreRoundTrip : public SettingsTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(StoreRoundTrip, WritesBackWhatTheRulesKeep) {
  WriteIni(GetParam().before);
  LoadSettings();
  SaveSettings();
  // IniValue reads the file again for each key, so this compares what is on disk and not what is
  // left in settings.
  for (const auto& [key, value] : GetParam().after)
    EXPECT_EQ(IniValue(key), std::optional<std::string>(value)) << key;
}

// In these masks 4 is the sound bit, 8 saves the remote fields and 16 is the password lock, so 20
// is lock and sound. Without bit 8 the four texts, luser among them, are written empty. 40960 does
// not fit a signed 16-bit number and comes out as 40960 - 65536 = -24576.
const RoundTrip ROUND_TRIPS[] = {
    {"NoFile", "",
     {{"rhost", ""}, {"ruser", ""}, {"rdir", ""}, {"luser", ""}, {"recurse", "0"},
      {"preserve", "1"}, {"destbedir", "0"}, {"options", "4"}, {"passwd", ""}}},
    {"RemoteFieldsNeedSaveRemote", "[Tarn]\nrhost=alpha\nruser=ann\nrdir=d\nluser=bob\noptions=4\n",
     {{"rhost", ""}, {"ruser", ""}, {"rdir", ""}, {"luser", ""}}},
    {"RemoteFieldsKeptWithSaveRemote",
     "[Tarn]\nrhost=alpha\nruser=ann\nrdir=d\nluser=bob\noptions=8\n",
     {{"rhost", "alpha"}, {"ruser", "ann"}, {"rdir", "d"}, {"luser", "bob"}, {"options", "8"}}},
    {"EmptyLocalUserStaysEmpty", "[Tarn]\nluser=\noptions=8\n", {{"luser", ""}}},
    {"UnknownBitsKeptUntilOptionsOk", "[Tarn]\noptions=255\n", {{"options", "255"}}},
    // The 16-bit mask is written as a signed number, and read back the same.
    {"HighBitWrittenAsSignedDecimal", "[Tarn]\noptions=40960\n", {{"options", "-24576"}}},
    {"SignedMaskKept", "[Tarn]\noptions=-24576\n", {{"options", "-24576"}}},
    {"AnyNonZeroSwitchIsOne", "[Tarn]\nrecurse=2\npreserve=0\ndestbedir=7\n",
     {{"recurse", "1"}, {"preserve", "0"}, {"destbedir", "1"}}},
    {"HashIgnoredWithoutLock", "[Tarn]\noptions=4\npasswd=Tnabcdefghijk\n", {{"passwd", ""}}},
    {"HashKeptWithLock", "[Tarn]\noptions=20\npasswd=Tnabcdefghijk\n",
     {{"passwd", "Tnabcdefghijk"}, {"options", "20"}}},
    {"KeysFoundWhateverTheirCase", "[tarn]\nRHOST=alpha\nOptions=8\n",
     {{"rhost", "alpha"}, {"options", "8"}}},
    {"AnIpv6AddressAsTyped", "[Tarn]\nrhost=[2001:db8::1]\noptions=8\n", {{"rhost", "[2001:db8::1]"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StoreRoundTrip, ::testing::ValuesIn(ROUND_TRIPS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, HashNotReadWhileLockBitClear) {
  // 4 has the lock bit clear, so the hash must be dropped at the load already, not just left out
  // by the save.
  WriteIni("[Tarn]\noptions=4\npasswd=Tnabcdefghijk\n");
  LoadSettings();
  EXPECT_EQ(settings.passwordHash, "");
}

TEST_F(Store, TextsComeFromTheLastTransferAndSwitchesFromTheWindow) {
  // options=8 is needed for rhost to be written at all; without it the check for alpha would find
  // an empty value.
  WriteIni("[Tarn]\nrhost=alpha\noptions=8\nrecurse=0\n");
  LoadSettings();

  // Typed after the last transfer started: never copied into the settings.
  win::SetDlgItemText(mainWindow, IDC_RHOST, "");
  win::testing::TypeText(win::GetDlgItem(mainWindow, IDC_RHOST), "beta");
  // The box starts clear from recurse=0, so one click ticks it. SaveSettings asks the window for
  // it, while the host comes from settings.remoteHost.
  win::testing::Click(win::GetDlgItem(mainWindow, IDC_RECURSE));
  Settle();
  SaveSettings();

  EXPECT_EQ(IniValue("rhost"), "alpha");
  EXPECT_EQ(IniValue("recurse"), "1");
}

TEST_F(Store, OtherLinesOfTheFileAreKept) {
  WriteIni("; kept by hand\n[Other]\nname=value\n\n[Tarn]\nrhost=alpha\nextra=yes\n"
           "options=8\n[Last]\nz=1\n");
  LoadSettings();
  SaveSettings();

  const std::string text = ReadIni();
  // Looks only for the presence of each line; its place in the file is not checked.
  for (const char* line : {"; kept by hand", "[Other]", "name=value", "extra=yes", "[Last]", "z=1"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(IniValue("rhost"), "alpha");
  EXPECT_EQ(IniValue("extra"), "yes");
}

TEST_F(Store, NextStartSeesWhatTheEndWrote) {
  LoadSettings();
  // Texts are put straight into settings, because SaveSettings takes them from there. The switches
  // have to be set in the window instead.
  settings.remoteHost = "alpha";
  settings.remoteUser = "ann";
  settings.remoteDir = "/srv";
  settings.localUser = "bob";
  // 0x100 has no named constant here and stands for a bit that must survive the save and the next
  // load unchanged.
  settings.optionMask = OPT_SAVE_REMOTE | OPT_MINIMISE_ON_SEND | 0x100;
  win::CheckDlgButton(mainWindow, IDC_PRESERVE, 0);
  win::CheckDlgButton(mainWindow, IDC_DESTDIR, 1);
  SaveSettings();

  // Wipes the settings and turns both boxes the other way, so the checks below pass only if
  // LoadSettings restores each value from the file.
  settings = Settings{};
  win::CheckDlgButton(mainWindow, IDC_PRESERVE, 1);
  win::CheckDlgButton(mainWindow, IDC_DESTDIR, 0);
  LoadSettings();

  EXPECT_EQ(TextOf(mainWindow, IDC_RHOST), "alpha");
  EXPECT_EQ(settings.remoteUser, "ann");
  EXPECT_EQ(settings.remoteDir, "/srv");
  EXPECT_EQ(settings.localUser, "bob");
  EXPECT_EQ(settings.optionMask, OPT_SAVE_REMOTE | OPT_MINIMISE_ON_SEND | 0x100);
  EXPECT_FALSE(Checked(mainWindow, IDC_PRESERVE));
  EXPECT_TRUE(Checked(mainWindow, IDC_DESTDIR));
}

TEST_F(Store, ClosingTheMainWindowWritesTheFile) {
  LoadSettings();
  settings.optionMask = OPT_SAVE_REMOTE;
  settings.remoteHost = "alpha";
  win::CheckDlgButton(mainWindow, IDC_RECURSE, 1);
  // SaveSettings is not called here: destroying the window has to do the writing.
  win::DestroyWindow(mainWindow);

  EXPECT_EQ(IniValue("rhost"), "alpha");
  EXPECT_EQ(IniValue("recurse"), "1");
  EXPECT_EQ(IniValue("options"), "8");
}

// Where the file lives and how it is replaced: the window layer's part, which
// the settings rely on.

TEST_F(Store, FileIsPrivateAndMadeWithItsDirectory) {
  // Makes sure that the save creates the directory as well; SetUp makes only its parent.
  ASSERT_FALSE(fs::exists(IniPath().parent_path()));
  LoadSettings();
  SaveSettings();

  ASSERT_TRUE(fs::exists(IniPath()));
  struct stat info {};
  ASSERT_EQ(stat(IniPath().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Store, ReplacedFileIsPrivateToo) {
  WriteIni("[Tarn]\noptions=20\npasswd=Tnabcdefghijk\n");
  // Opened to group and others first, so that 0600 after the save cannot be a leftover of the old
  // file's mode.
  fs::permissions(IniPath(), fs::perms(0644));
  LoadSettings();
  SaveSettings();

  struct stat info {};
  ASSERT_EQ(stat(IniPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Store, WithoutXdgConfigHomeTheFileIsUnderHome) {
  const char* oldHome = std::getenv("HOME");
  // Copied because the setenv below may invalidate the text getenv returned. Afterwards oldHome
  // only tells whether HOME was set at all.
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", ConfigHome().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  LoadSettings();
  SaveSettings();
  // Kept in a variable so that the environment is restored before the result is checked.
  const bool there = fs::exists(ConfigHome() / ".config" / "tarn" / "tarn.ini");

  // Back before anything else writes: closing the window saves too.
  if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
  setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
  EXPECT_TRUE(there);
}

// The old file is never rewritten in place: a second name for it still
// shows the old text whole after the save.
TEST_F(Store, SaveReplacesTheFileInsteadOfRewritingIt) {
  const std::string before = "[Tarn]\nrhost=alpha\noptions=8\n";
  WriteIni(before);
  const fs::path second = ConfigHome() / "second-name.ini";
  // Both names now lead to the same file data. Rewriting in place would change what the second
  // name shows, while a new file put under the first name leaves it alone.
  fs::create_hard_link(IniPath(), second);
  LoadSettings();
  settings.remoteHost = "beta";
  SaveSettings();

  std::ifstream in(second, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), before);
  EXPECT_EQ(IniValue("rhost"), "beta");
}

}  // namespace
}  // namespace settings_test
