// The Password dialog: setting the lock password and checking an entry.
#include <gtest/gtest.h>

#include <QLineEdit>

#include <crypt.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings_fixture.h"

// crypt_rn as libcrypt has it, unless a test makes it fail. Defined here, it
// takes the place of the library's for the program under test.
namespace {
// Lets a test choose what a hashing call gives back: a working hash, a null pointer, or a failure
// token in place of a hash. The crypt_rn below reads the choice at each call, so the dialog and
// the Crypt helper are both subject to it. RunPassword with a null pointer runs the dialog in set
// mode, and with a stored hash in check mode.
enum class CryptFault { None, NullResult, StarResult };
CryptFault cryptFault = CryptFault::None;
}  // namespace

extern "C" char* crypt_rn(const char* phrase, const char* setting, void* data, int size) {
  switch (cryptFault) {
    case CryptFault::NullResult:
      return nullptr;
    case CryptFault::StarResult: {
      // The caller's buffer has to be a crypt_data, as it is in Crypt. The result points into that
      // buffer, so it lives as long as the caller's work area.
      auto* work = static_cast<crypt_data*>(data);
      std::strcpy(work->output, "*0");
      return work->output;
    }
    case CryptFault::None:
      break;
  }
  // Asked of the library itself: the link may have left it out, this
  // definition taking the only reference.
  using CryptRn = char* (*)(const char*, const char*, void*, int);
  // Looked up once, at the first call without a fault. The handle is not closed, which keeps the
  // function pointer valid for the rest of the run.
  static const CryptRn real = [] {
    void* library = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<CryptRn>(dlsym(library, "crypt_rn")) : nullptr;
  }();
  // Giving back null here would look like a failed hash, and the tests that expect a failure could
  // then pass for the wrong reason.
  if (real == nullptr) {
    std::fprintf(stderr, "libcrypt.so.1 not found: %s\n", dlerror());
    std::abort();
  }
  return real(phrase, setting, data, size);
}

namespace settings_test {
namespace {

using Password = SettingsTest;

// An entry as the dialog takes it: in lower case, at most 14 characters.
std::string AsTaken(std::string typed) {
  typed.resize(std::min<size_t>(typed.size(), 14));
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast to unsigned char first.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return typed;
}

// Handing in a whole hash as the setting makes crypt take method and salt from it, so the right
// phrase gives the same hash again. A null result becomes an empty string. The text is copied out
// before the work area it points into goes away.
std::string Crypt(const std::string& phrase, const std::string& setting) {
  crypt_data work{};
  const char* hash = crypt_rn(phrase.c_str(), setting.c_str(), &work, sizeof work);
  return hash ? hash : "";
}

// Two entries in set mode: the same (after the edit's rules) sets the hash,
// different ones start over.
struct SetCase {
  // Becomes the end of the test's name, so it must be unique within the table and made of letters
  // and digits.
  const char* name;
  const char* first;
  const char* second;
  bool sets;
};

class PasswordSet : public SettingsTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(PasswordSet, SameEntriesSetTheHashDifferentOnesStartOver) {
  const SetCase& c = GetParam();
  settings.passwordHash = "before";
  bool startedOver = false;
  // Registered before RunPassword, because the handler acts on the dialog which that call opens.
  OnDialogs({[&](win::HWND dialog) {
    EXPECT_EQ(win::testing::Beeps(), Beeps{STANDARD_BEEP}) << "a beep at every opening";
    Type(dialog, IDC_PASSWORD_EDIT, c.first);
    Click(dialog, win::IDOK);
    EXPECT_EQ(TextOf(dialog, win::IDOK), "Verify");
    EXPECT_EQ(TextOf(dialog, IDC_PASSWORD_EDIT), "");
    Type(dialog, IDC_PASSWORD_EDIT, c.second);
    Click(dialog, win::IDOK);
    // A matching second entry has ended the dialog, so its controls are not looked at again.
    if (c.sets) return;
    startedOver = true;
    // One beep from the opening and one from the mismatch.
    EXPECT_EQ(win::testing::Beeps(), (Beeps{STANDARD_BEEP, STANDARD_BEEP}));
    EXPECT_EQ(TextOf(dialog, win::IDOK), "&Ok");
    EXPECT_EQ(TextOf(dialog, IDC_PASSWORD_EDIT), "");
    EXPECT_EQ(settings.passwordHash, "before");
    // Both entries are asked anew: the first of the next pair is a first entry.
    Type(dialog, IDC_PASSWORD_EDIT, "again");
    Click(dialog, win::IDOK);
    EXPECT_EQ(TextOf(dialog, win::IDOK), "Verify");
    Click(dialog, win::IDCANCEL);
  }});

  const win::LRESULT result = RunPassword(nullptr);

  if (c.sets) {
    EXPECT_EQ(result, win::IDOK);
    // rfind with position 0 can match at the very start only, so this is a test for the yescrypt
    // prefix.
    EXPECT_EQ(settings.passwordHash.rfind("$y$", 0), 0u) << settings.passwordHash;
    // The dialog hashed the entry as the edit took it: for "abcdefghijklmnXY" that is
    // "abcdefghijklmn", so the raw text would not give this hash.
    EXPECT_EQ(Crypt(AsTaken(c.second), settings.passwordHash), settings.passwordHash)
        << "crypt(3) reads it back as any of its hashes";
  } else {
    // Without this flag, a handler that left early would skip its checks and go unnoticed.
    EXPECT_TRUE(startedOver);
    EXPECT_EQ(result, win::IDCANCEL);
    EXPECT_EQ(settings.passwordHash, "before");
  }
}

// The entries "abcdefgh1" and "abcdefgh2" part at the ninth character, which a DES hash would
// ignore. The two 16-character entries differ from the fifteenth on, so both are cut to
// "abcdefghijklmn" and count as the same. An empty pair still has to yield a real hash, not an
// empty string.
const SetCase SET_CASES[] = {
    {"Same", "secret", "secret", true},
    {"Different", "one", "two", false},
    {"DifferentAfterEighthCharacter", "abcdefgh1", "abcdefgh2", false},
    {"OnlyFourteenCharactersTaken", "abcdefghijklmnop", "abcdefghijklmnXY", true},
    {"EmptyIsAPassword", "", "", true},
    {"UpperCaseArrivesLower", "SeCrEt", "secret", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PasswordSet, ::testing::ValuesIn(SET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A password set from one entry, then one check with another.
struct CheckCase {
  const char* name;
  const char* set;
  const char* typed;
  bool matches;
};

class PasswordCheck : public SettingsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PasswordCheck, MatchEndsWithOneMismatchBeepsAndStays) {
  const CheckCase& c = GetParam();
  SetPassword(c.set);
  // A copy, so that the last check can tell whether the dialog wrote through the pointer it was
  // given.
  const std::string hash = settings.passwordHash;
  OnDialogs({[&](win::HWND dialog) {
    EXPECT_EQ(win::testing::Beeps(), Beeps{STANDARD_BEEP}) << "a beep at every opening";
    Type(dialog, IDC_PASSWORD_EDIT, c.typed);
    Click(dialog, win::IDOK);
    if (c.matches) return;
    // The beep says the dialog stays: a match ends it without one.
    EXPECT_EQ(win::testing::Beeps(), (Beeps{STANDARD_BEEP, STANDARD_BEEP}));
    // Compared with the raw text of the row, so a mismatching row must already be in lower case
    // and within 14 characters, as "secret1" and "x" are.
    EXPECT_EQ(TextOf(dialog, IDC_PASSWORD_EDIT), c.typed) << "the edit keeps its text";
    Click(dialog, win::IDCANCEL);
  }});

  EXPECT_EQ(RunPassword(&settings.passwordHash), c.matches ? win::IDOK : win::IDCANCEL);
  EXPECT_EQ(settings.passwordHash, hash) << "a check never changes the hash";
}

const CheckCase CHECK_CASES[] = {
    {"Same", "secret", "secret", true},
    {"Wrong", "secret", "secret1", false},
    {"Shorter", "secret", "secre", false},
    {"EveryCharacterCounts", "abcdefgh1", "abcdefgh2", false},
    {"TypedWithShift", "secret", "SECRET", true},
    {"Empty", "", "", true},
    {"NotEmpty", "", "x", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PasswordCheck, ::testing::ValuesIn(CHECK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Password, EachSetTakesASaltOfItsOwn) {
  SetPassword("secret");
  const std::string first = settings.passwordHash;
  SetPassword("secret");
  EXPECT_NE(settings.passwordHash, first);
  // The braces copy both hashes before the loop starts, so assigning to settings.passwordHash in
  // the body does not disturb the second one.
  for (const std::string& hash : {first, settings.passwordHash}) {
    settings.passwordHash = hash;
    OnDialogs({[](win::HWND dialog) {
      Type(dialog, IDC_PASSWORD_EDIT, "secret");
      Click(dialog, win::IDOK);
    }});
    EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDOK) << hash;
  }
}

// A lock set by an older Tarn holds a DES hash with the fixed salt "Tn": it
// opens as it always did, and the next password set replaces it.
TEST_F(Password, AnOldDesHashStillOpensUntilTheNextSet) {
  // The value 16 is the lock bit alone.
  WriteIni("[Tarn]\noptions=16\npasswd=" + Crypt("abcdefgh", "Tn") + "\nmine=kept\n");
  LoadSettings();
  // A DES hash is two characters of salt and eleven of hash. Stopping here keeps a libcrypt that
  // refuses DES, for which Crypt gives an empty string, from being mistaken for a dialog fault.
  ASSERT_EQ(settings.passwordHash.size(), 13u);
  for (const char* typed : {"abcdefgh", "abcdefghij"}) {  // DES takes 8 characters
    OnDialogs({[typed](win::HWND dialog) {
      Type(dialog, IDC_PASSWORD_EDIT, typed);
      Click(dialog, win::IDOK);
    }});
    EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDOK) << typed;
  }
  // The last letter is the eighth character, still within what DES compares, so this entry must
  // fail. The dialog stays open after it and has to be cancelled.
  OnDialogs({[](win::HWND dialog) {
    Type(dialog, IDC_PASSWORD_EDIT, "abcdefgx");
    Click(dialog, win::IDOK);
    Click(dialog, win::IDCANCEL);
  }});
  EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDCANCEL);

  SetPassword("abcdefghij");
  SaveSettings();
  // Emptied so that the values checked next can come from LoadSettings alone.
  settings = Settings{};
  LoadSettings();
  EXPECT_EQ(settings.passwordHash.rfind("$y$", 0), 0u) << settings.passwordHash;
  EXPECT_EQ(Crypt("abcdefghij", settings.passwordHash), settings.passwordHash);
  // The first eight characters were enough for the old hash and must not be for the new one.
  EXPECT_NE(Crypt("abcdefgh", settings.passwordHash), settings.passwordHash);
  EXPECT_NE(ReadIni().find("mine=kept\n"), std::string::npos) << "nothing else changes";
}

TEST_F(Password, WrongEntryCanBeFollowedByTheRightOne) {
  SetPassword("secret");
  OnDialogs({[](win::HWND dialog) {
    Type(dialog, IDC_PASSWORD_EDIT, "guess");
    Click(dialog, win::IDOK);
    // A wrong entry stays in the edit, so it is removed before the right one is typed.
    win::SetDlgItemText(dialog, IDC_PASSWORD_EDIT, "");
    Type(dialog, IDC_PASSWORD_EDIT, "secret");
    Click(dialog, win::IDOK);
  }});
  EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDOK);
}

TEST_F(Password, EditMasksAndLowersWhatIsTyped) {
  OnDialogs({[](win::HWND dialog) {
    win::HWND edit = win::GetDlgItem(dialog, IDC_PASSWORD_EDIT);
    auto* line = qobject_cast<QLineEdit*>(win::testing::WidgetOf(edit));
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->echoMode(), QLineEdit::Normal);
    // Twelve characters, below the limit of 14, so that the letters' case is the one thing to
    // change.
    Type(dialog, IDC_PASSWORD_EDIT, "MiXeD Case 9");
    EXPECT_EQ(TextOf(dialog, IDC_PASSWORD_EDIT), "mixed case 9");
    Click(dialog, win::IDCANCEL);
  }});
  EXPECT_EQ(RunPassword(nullptr), win::IDCANCEL);
}

TEST_F(Password, CancelInSetModeKeepsTheHash) {
  // Shaped like a DES hash but made up. Set mode has no need to match it, and the test compares it
  // as text.
  settings.passwordHash = "Tnabcdefghijk";
  OnDialogs({[](win::HWND dialog) {
    Type(dialog, IDC_PASSWORD_EDIT, "secret");
    Click(dialog, win::IDOK);
    Type(dialog, IDC_PASSWORD_EDIT, "secret");
    // Both entries agree by now, but the second was not confirmed, so Escape must still discard
    // them.
    win::testing::PressKey(dialog, Qt::Key_Escape);
    Settle();
  }});
  EXPECT_EQ(RunPassword(nullptr), win::IDCANCEL);
  EXPECT_EQ(settings.passwordHash, "Tnabcdefghijk");
}

TEST_F(Password, LockOnWithEmptyStoredHashLetsNothingIn) {
  // The value 20 is 16 + 4, so the lock bit is on while no hash is stored.
  WriteIni("[Tarn]\noptions=20\npasswd=\n");
  LoadSettings();
  ASSERT_TRUE(settings.optionMask & OPT_PASSWORD);
  OnDialogs({[](win::HWND dialog) {
    // The empty entry matters most here: an empty password has a hash of its own, so an empty
    // stored hash must not stand for it.
    for (const char* typed : {"", "x", "secret"}) {
      win::SetDlgItemText(dialog, IDC_PASSWORD_EDIT, "");
      Type(dialog, IDC_PASSWORD_EDIT, typed);
      Click(dialog, win::IDOK);
    }
    // One beep for the opening and three for the refused entries. The parentheses ask for four
    // copies, where braces would list two values.
    EXPECT_EQ(win::testing::Beeps(), Beeps(4, STANDARD_BEEP));
    Click(dialog, win::IDCANCEL);
  }});
  EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDCANCEL);
}

TEST_F(Password, LockSetInOneRunOpensTheNext) {
  LoadSettings();
  SetPassword("secret");
  // Bit and hash are both in place before the save, so the next load finds a lock together with
  // what opens it.
  settings.optionMask |= OPT_PASSWORD;
  SaveSettings();
  settings = Settings{};
  LoadSettings();

  OnDialogs({[](win::HWND dialog) {
    Type(dialog, IDC_PASSWORD_EDIT, "secret");
    Click(dialog, win::IDOK);
  }});
  EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDOK);
}

// A crypt call that gives no hash: no match, and nothing stored.
class PasswordCryptFails : public SettingsTest, public ::testing::WithParamInterface<CryptFault> {
 protected:
  // The fault is a global shared by the whole test program. Left on, it would make hashing fail in
  // whichever test runs next.
  void TearDown() override {
    cryptFault = CryptFault::None;
    SettingsTest::TearDown();
  }
};

TEST_P(PasswordCryptFails, CheckNeverMatches) {
  // What the failed call gives, stored as if it were a hash.
  settings.passwordHash = GetParam() == CryptFault::StarResult ? "*0" : "";
  // With StarResult the failed call returns "*0", the very text now stored, so a bare comparison
  // of strings would let the entry in. The check has to recognise a failed hash first.
  cryptFault = GetParam();
  OnDialogs({[](win::HWND dialog) {
    Type(dialog, IDC_PASSWORD_EDIT, "secret");
    Click(dialog, win::IDOK);
    EXPECT_EQ(win::testing::Beeps(), (Beeps{STANDARD_BEEP, STANDARD_BEEP}));
    Click(dialog, win::IDCANCEL);
  }});
  EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDCANCEL);
}

TEST_P(PasswordCryptFails, SetNeverStores) {
  settings.passwordHash = "Tnabcdefghijk";
  cryptFault = GetParam();
  OnDialogs({[](win::HWND dialog) {
    Type(dialog, IDC_PASSWORD_EDIT, "secret");
    Click(dialog, win::IDOK);
    Type(dialog, IDC_PASSWORD_EDIT, "secret");
    // The entries agree, so the hash is the one thing that can fail. The dialog then beeps and
    // goes back to asking for a first entry, as its button text shows.
    Click(dialog, win::IDOK);
    EXPECT_EQ(win::testing::Beeps(), (Beeps{STANDARD_BEEP, STANDARD_BEEP}));
    EXPECT_EQ(TextOf(dialog, win::IDOK), "&Ok");
    Click(dialog, win::IDCANCEL);
  }});
  EXPECT_EQ(RunPassword(nullptr), win::IDCANCEL);
  EXPECT_EQ(settings.passwordHash, "Tnabcdefghijk");
}

INSTANTIATE_TEST_SUITE_P(Faults, PasswordCryptFails,
                         ::testing::Values(CryptFault::NullResult, CryptFault::StarResult),
                         [](const auto& info) {
                           return std::string(info.param == CryptFault::NullResult ? "Null"
                                                                                   : "Star");
                         });

}  // namespace
}  // namespace settings_test
