// The Options dialog: the option bits, the day count and the lock switch.
#include <gtest/gtest.h>

#include <QWidget>

#include <string>
#include <vector>

#include "settings_fixture.h"

namespace settings_test {
namespace {

using Options = SettingsTest;

// Listed in bit order: the box at index i stands for bit i of the option mask, which is how the
// mask test pairs them. Reordering the list would break that pairing.
constexpr int OPTION_BOXES[] = {IDC_OPT_MINIMISE_SEND, IDC_OPT_MINIMISE_RETRIEVE, IDC_OPT_SOUND,
                                IDC_OPT_SAVE_REMOTE, IDC_OPT_PASSWORD};

// OK without touching the lock: no Password dialog, the mask from the boxes.
struct MaskCase {
  const char* name;
  // The mask in force when the dialog opens; it may hold bits that no box stands for.
  std::uint16_t before;
  // Boxes clicked after opening. A click toggles, so naming a box that is already on switches it
  // off.
  std::vector<int> clicked;
  std::uint16_t after;
};

class OptionsMask : public SettingsTest, public ::testing::WithParamInterface<MaskCase> {};

// One run of the dialog per row: the boxes are compared with the old mask as the dialog opens,
// then clicked, and OK must produce the new mask.
TEST_P(OptionsMask, OkTakesTheBoxesWithoutAskingForThePassword) {
  const MaskCase& c = GetParam();
  settings.optionMask = c.before;
  // Compared for equality at the end and never checked against an entry, because no row touches
  // the lock.
  settings.passwordHash = "Tnabcdefghijk";
  OnDialogs({[&](win::HWND dialog) {
    // The shift binds tighter than the &, so this reads bit i: with a mask of 4, the box at index
    // 2 alone is expected to be checked.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Checked(dialog, OPTION_BOXES[i]), (c.before >> i & 1) != 0) << OPTION_BOXES[i];
    for (int id : c.clicked) Click(dialog, id);
    Click(dialog, win::IDOK);
  }});

  EXPECT_EQ(RunOptions(), win::IDOK);
  // A single template on the list proves that the Password dialog was never opened.
  EXPECT_EQ(openedTemplates, std::vector<int>{OPTIONS_TEMPLATE});
  EXPECT_EQ(settings.optionMask, c.after);
  EXPECT_EQ(settings.passwordHash, "Tnabcdefghijk");
  EXPECT_TRUE(win::testing::Beeps().empty());
}

// OK rebuilds the mask from the five boxes, so higher bits are lost: 255 becomes 31, and 0xF0
// keeps just bit 4, the lock. In FourBoxes the sound is on beforehand, so its click removes it and
// three bits remain.
const MaskCase MASK_CASES[] = {
    {"MinimiseOnSend", OPT_SOUND_WHEN_DONE, {IDC_OPT_MINIMISE_SEND},
     OPT_SOUND_WHEN_DONE | OPT_MINIMISE_ON_SEND},
    {"FourBoxes", OPT_SOUND_WHEN_DONE,
     {IDC_OPT_MINIMISE_SEND, IDC_OPT_MINIMISE_RETRIEVE, IDC_OPT_SOUND, IDC_OPT_SAVE_REMOTE},
     OPT_MINIMISE_ON_SEND | OPT_MINIMISE_ON_RETRIEVE | OPT_SAVE_REMOTE},
    {"UnknownBitsDropped", 255, {}, 31},
    {"UnknownBitsDroppedLockStaysOn", 0xF0, {}, OPT_PASSWORD},
    {"LockStaysOn", OPT_PASSWORD, {IDC_OPT_SOUND}, OPT_PASSWORD | OPT_SOUND_WHEN_DONE},
};

// The row's name becomes part of the test's name, so each must be unique in its table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OptionsMask, ::testing::ValuesIn(MASK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Options, CancelChangesNothing) {
  // Includes bits without a box. Cancel has to keep even those, whereas OK would cut the mask down
  // to 31.
  settings.optionMask = 255;
  settings.newerThanDays = 3;
  OnDialogs({[](win::HWND dialog) {
    Click(dialog, IDC_OPT_MINIMISE_SEND);
    Click(dialog, IDC_OPT_NEWER);
    win::SetDlgItemText(dialog, IDC_OPT_NEWER_DAYS, "9");
    Click(dialog, win::IDCANCEL);
  }});
  EXPECT_EQ(RunOptions(), win::IDCANCEL);
  EXPECT_EQ(settings.optionMask, 255);
  EXPECT_EQ(settings.newerThanDays, 3);
}

// Checked or not, and the box's text, on OK.
struct DaysCase {
  const char* name;
  bool checked;
  const char* text;
  // The count expected after OK; 0 also stands for an unchecked box.
  std::int32_t days;
};

class OptionsDays : public SettingsTest, public ::testing::WithParamInterface<DaysCase> {};

TEST_P(OptionsDays, OkSetsTheDayCount) {
  const DaysCase& c = GetParam();
  // No row expects 5, so a count that OK failed to write would show up in every row.
  settings.newerThanDays = 5;
  OnDialogs({[&](win::HWND dialog) {
    // Clicks just when the state differs. The dialog opens checked because the count is 5, so the
    // unchecked row is the one that clicks.
    if (Checked(dialog, IDC_OPT_NEWER) != c.checked) Click(dialog, IDC_OPT_NEWER);
    win::SetDlgItemText(dialog, IDC_OPT_NEWER_DAYS, c.text);
    Click(dialog, win::IDOK);
  }});
  EXPECT_EQ(RunOptions(), win::IDOK);
  EXPECT_EQ(settings.newerThanDays, c.days);
}

// The whole text has to be a number from 0 to 65535, with blanks around it allowed: " 12 " gives
// 12, while "7d", "-7" and 65536 all give 0. An unchecked box gives 0 whatever the text says.
const DaysCase DAYS_CASES[] = {
    {"Seven", true, "7", 7},
    {"Empty", true, "", 0},
    {"NotANumber", true, "week", 0},
    {"TrailingLetters", true, "7d", 0},
    {"Negative", true, "-7", 0},
    {"Largest", true, "65535", 65535},
    {"TooLarge", true, "65536", 0},
    {"Blanks", true, " 12 ", 12},
    {"UncheckedIgnoresText", false, "7", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, OptionsDays, ::testing::ValuesIn(DAYS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A count of 0 opens with the box unchecked but still shows "0" as its text.
TEST_F(Options, OpeningShowsTheDayCount) {
  for (std::int32_t days : {0, 7}) {
    settings.newerThanDays = days;
    OnDialogs({[days](win::HWND dialog) {
      EXPECT_EQ(Checked(dialog, IDC_OPT_NEWER), days != 0);
      EXPECT_EQ(TextOf(dialog, IDC_OPT_NEWER_DAYS), std::to_string(days));
      Click(dialog, win::IDCANCEL);
    }});
    EXPECT_EQ(RunOptions(), win::IDCANCEL);
  }
}

// The Password dialog, run from Options, typing the same entry twice.
DialogScript SetTo(const std::string& typed, win::HWND* options) {
  // The entry is copied, since the script runs after the caller's temporary string is gone. The
  // handle is taken by pointer because it is still null when SetTo is called; the Options script
  // fills it in before this one runs.
  return [typed, options](win::HWND dialog) {
    EXPECT_FALSE(win::IsWindowVisible(*options)) << "Options hides behind the Password dialog";
    Type(dialog, IDC_PASSWORD_EDIT, typed);
    Click(dialog, win::IDOK);
    // The first OK doesn't end the dialog: it stays open and its button now asks for the same
    // entry again.
    EXPECT_EQ(TextOf(dialog, win::IDOK), "Verify") << "set mode";
    Type(dialog, IDC_PASSWORD_EDIT, typed);
    Click(dialog, win::IDOK);
  };
}

// The Password dialog in check mode with the right entry: it ends with 1.
DialogScript Enter(const std::string& typed) {
  return [typed](win::HWND dialog) {
    Type(dialog, IDC_PASSWORD_EDIT, typed);
    Click(dialog, win::IDOK);
  };
}

// A wrong entry (a beep, the dialog stays), then Cancel.
DialogScript Refuse(const std::string& typed) {
  return [typed](win::HWND dialog) {
    // Emptied first so that the comparison below counts exactly the one beep of the wrong entry.
    win::testing::Beeps().clear();
    Type(dialog, IDC_PASSWORD_EDIT, typed);
    Click(dialog, win::IDOK);
    EXPECT_EQ(win::testing::Beeps(), Beeps{STANDARD_BEEP});
    Click(dialog, win::IDCANCEL);
  };
}

// Gives up the dialog it is played for, without typing an entry.
DialogScript Cancel() {
  return [](win::HWND dialog) { Click(dialog, win::IDCANCEL); };
}

// Scripts are played in the order the dialogs open: Options first, then the Password dialog that
// its OK brings up. Afterwards the stored hash is tried with the same entry in check mode, which
// shows that it belongs to the password typed.
TEST_F(Options, SwitchingTheLockOnSetsAPasswordThatOpensIt) {
  settings.optionMask = OPT_SOUND_WHEN_DONE;
  win::HWND options{};
  OnDialogs({[&](win::HWND dialog) {
               options = dialog;
               Click(dialog, IDC_OPT_PASSWORD);
               Click(dialog, win::IDOK);
             },
             SetTo("secret", &options)});

  EXPECT_EQ(RunOptions(), win::IDOK);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(openedTemplates, (std::vector<int>{OPTIONS_TEMPLATE, PASSWORD_TEMPLATE}));
  EXPECT_EQ(settings.optionMask, OPT_SOUND_WHEN_DONE | OPT_PASSWORD);
  EXPECT_TRUE(win::IsWindowEnabled(mainWindow));

  OnDialogs({Enter("secret")});
  EXPECT_EQ(RunPassword(&settings.passwordHash), win::IDOK);
}

// The Password dialog ends with Cancel: a beep, Options stays open with the
// user's choices, nothing is taken; a further OK asks again.
TEST_F(Options, RefusedPasswordKeepsOptionsOpenAndUnchanged) {
  struct Case {
    const char* name;
    std::uint16_t before;
    // Played for the first Password dialog; the second one is always cancelled.
    DialogScript refusal;
  };
  const Case cases[] = {
      {"SwitchOnCancelled", OPT_SOUND_WHEN_DONE, Cancel()},
      {"SwitchOffCancelled", OPT_SOUND_WHEN_DONE | OPT_PASSWORD, Cancel()},
      {"SwitchOffWrongPassword", OPT_SOUND_WHEN_DONE | OPT_PASSWORD, Refuse("wrong")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings = Settings{};
    // A hash is stored even for the row whose lock is off, so a cancelled switch-on can be seen to
    // leave the old one alone.
    SetPassword("secret");
    const std::string hash = settings.passwordHash;
    settings.optionMask = c.before;
    settings.newerThanDays = 0;
    // The list grows with each dialog opened, so without this a later row would also count the
    // dialogs of earlier ones.
    openedTemplates.clear();
    OnDialogs({[&](win::HWND dialog) {
                 Click(dialog, IDC_OPT_PASSWORD);
                 Click(dialog, IDC_OPT_MINIMISE_SEND);
                 Click(dialog, IDC_OPT_NEWER);
                 win::SetDlgItemText(dialog, IDC_OPT_NEWER_DAYS, "7");
                 win::testing::Beeps().clear();
                 // The Password dialog opens and ends inside this click, so the checks below see
                 // Options just after the refusal.
                 Click(dialog, win::IDOK);

                 // Just the last beep is compared, because a wrong entry has already put one of
                 // its own on the list.
                 EXPECT_EQ(win::testing::Beeps().back(), STANDARD_BEEP);
                 EXPECT_TRUE(win::IsWindowVisible(dialog));
                 EXPECT_FALSE(win::IsWindowEnabled(mainWindow)) << "Options is still modal";
                 // The box keeps the user's click although the setting hasn't changed: with the
                 // lock off beforehand it is still checked here, and the other way round.
                 EXPECT_NE(Checked(dialog, IDC_OPT_PASSWORD), (c.before & OPT_PASSWORD) != 0);
                 EXPECT_TRUE(Checked(dialog, IDC_OPT_MINIMISE_SEND));
                 EXPECT_EQ(settings.optionMask, c.before);
                 EXPECT_EQ(settings.passwordHash, hash);
                 EXPECT_EQ(settings.newerThanDays, 0);

                 Click(dialog, win::IDOK);  // asks again
                 // Leaves Options itself, after the second Password dialog has been cancelled too.
                 // This is why the run ends with IDCANCEL.
                 Click(dialog, win::IDCANCEL);
               },
               c.refusal, Cancel()});

    EXPECT_EQ(RunOptions(), win::IDCANCEL);
    EXPECT_EQ(openedTemplates,
              (std::vector<int>{OPTIONS_TEMPLATE, PASSWORD_TEMPLATE, PASSWORD_TEMPLATE}));
    EXPECT_EQ(settings.optionMask, c.before);
    EXPECT_EQ(settings.passwordHash, hash);
    EXPECT_EQ(settings.newerThanDays, 0);
    EXPECT_TRUE(win::IsWindowEnabled(mainWindow));
  }
}

// Four scripts serve two runs of Options, two for each. The second run finds the lock on, so the
// same click now switches it off and the Password dialog wants the entry once instead of twice.
TEST_F(Options, SwitchingTheLockOffTakesTheCurrentPassword) {
  settings.optionMask = OPT_SOUND_WHEN_DONE;
  win::HWND options{};
  // On with one password, then off with it in the same run.
  OnDialogs({[&](win::HWND dialog) {
               options = dialog;
               Click(dialog, IDC_OPT_PASSWORD);
               Click(dialog, win::IDOK);
             },
             SetTo("fresh", &options),
             [](win::HWND dialog) {
               Click(dialog, IDC_OPT_PASSWORD);
               Click(dialog, win::IDOK);
             },
             [](win::HWND dialog) {
               EXPECT_NE(TextOf(dialog, win::IDOK), "Verify") << "check mode";
               Type(dialog, IDC_PASSWORD_EDIT, "fresh");
               Click(dialog, win::IDOK);
             }});

  EXPECT_EQ(RunOptions(), win::IDOK);
  EXPECT_EQ(RunOptions(), win::IDOK);
  EXPECT_EQ(settings.optionMask, OPT_SOUND_WHEN_DONE);
}

// Follows the unlocked state through to the saved file: taking the lock's bit 16 from 20 leaves 4
// under "options".
TEST_F(Options, LockOffReachesTheFileWithoutTheHash) {
  LoadSettings();
  SetPassword("secret");
  settings.optionMask = OPT_SOUND_WHEN_DONE | OPT_PASSWORD;
  OnDialogs({[](win::HWND dialog) {
               Click(dialog, IDC_OPT_PASSWORD);
               Click(dialog, win::IDOK);
             },
             Enter("secret")});
  EXPECT_EQ(RunOptions(), win::IDOK);
  SaveSettings();

  EXPECT_EQ(IniValue("options"), "4");
  EXPECT_EQ(IniValue("passwd"), "");
}

}  // namespace
}  // namespace settings_test

namespace settings_test {
namespace {

// tarn.ini's names key, the Options box that shows it, reached by the
// keyboard, and what the end writes. The options mask
// keeps its meaning beside it.
TEST_F(Options, KeepNamesAsTheyAreIsItsOwnKey) {
  // Each row loads a file, may toggle the box, and saves. A missing key and "Native" with a
  // capital both load as off and are written back as "names=dos", so the value is matched by case.
  struct Case {
    const char* file;
    // What nativeNames must be after loading, and so also how the box opens.
    bool loaded;
    bool toggled;
    // Text that must appear somewhere in the saved file.
    const char* saved;
  } cases[] = {
      {"[Tarn]\noptions=4\n", false, false, "names=dos"},
      {"[Tarn]\noptions=4\nnames=native\n", true, false, "names=native"},
      {"[Tarn]\noptions=4\nnames=native\n", true, true, "names=dos"},
      {"[Tarn]\noptions=4\nnames=dos\n", false, true, "names=native"},
      {"[Tarn]\noptions=4\nnames=Native\n", false, false, "names=dos"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.file);
    win::testing::ForgetProfiles();
    // Starts each row from defaults, so that a row without the key can't inherit the value left by
    // the row before.
    settings = Settings{};
    WriteIni(row.file);
    LoadSettings();
    EXPECT_EQ(settings.nativeNames, row.loaded);
    OnDialogs({[&](win::HWND dialog) {
      EXPECT_EQ(Checked(dialog, IDC_OPT_NATIVE_NAMES), row.loaded);
      EXPECT_EQ(TextOf(dialog, IDC_OPT_NATIVE_NAMES), "Keep names as they are");
      // Last in the tab chain: the next stop after Cancel.
      QWidget* next = win::testing::WidgetOf(win::GetDlgItem(dialog, win::IDCANCEL))->nextInFocusChain();
      // The focus chain also holds widgets that aren't tab stops here: those with another focus
      // policy or without a window handle are passed over until a real control turns up.
      while (next->focusPolicy() != Qt::StrongFocus || win::testing::HandleOf(next) == win::NULL_HWND)
        next = next->nextInFocusChain();
      EXPECT_EQ(win::testing::HandleOf(next), win::GetDlgItem(dialog, IDC_OPT_NATIVE_NAMES));
      if (row.toggled) win::testing::PressKey(win::GetDlgItem(dialog, IDC_OPT_NATIVE_NAMES), Qt::Key_Space);
      Settle();
      Click(dialog, win::IDOK);
    }});
    EXPECT_EQ(RunOptions(), win::IDOK);
    // Toggling inverts what was loaded: on and toggled gives off, off and toggled gives on, and an
    // untouched box keeps its value.
    EXPECT_EQ(settings.nativeNames, row.loaded != row.toggled);
    EXPECT_EQ(settings.optionMask, OPT_SOUND_WHEN_DONE);
    SaveSettings();
    std::string saved = ReadIni();
    EXPECT_NE(saved.find(row.saved), std::string::npos) << saved;
    // Saving the names key must leave the mask's own key at the 4 it was loaded with.
    EXPECT_NE(saved.find("options=4"), std::string::npos) << saved;
  }
}

}  // namespace
}  // namespace settings_test
