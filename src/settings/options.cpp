// The Options dialog: the option bits, the age filter of the sending side and
// the switch of the password lock.
#include <cctype>
#include <cstdint>

#include "app/app.h"
#include "settings/settings.h"

namespace {

struct OptionBox {
  int control;
  std::uint16_t bit;
};
constexpr OptionBox OPTION_BOXES[] = {
    {IDC_OPT_MINIMISE_SEND, OPT_MINIMISE_ON_SEND},
    {IDC_OPT_MINIMISE_RETRIEVE, OPT_MINIMISE_ON_RETRIEVE},
    {IDC_OPT_SOUND, OPT_SOUND_WHEN_DONE},
    {IDC_OPT_SAVE_REMOTE, OPT_SAVE_REMOTE},
    {IDC_OPT_PASSWORD, OPT_PASSWORD},
};

constexpr win::UINT STANDARD_BEEP = 0xFFFF;
constexpr int DAYS_TEXT_SIZE = 64;

// Set at each opening: the lock is switched only when OK finds it changed
// against this.
std::uint16_t lockBitAtOpening = 0;

void InitOptions(win::HWND dialog) {
  win::Ctl3dSubclassDlgEx(dialog, 0xFFFF);
  for (const OptionBox& box : OPTION_BOXES)
    win::CheckDlgButton(dialog, box.control, (settings.optionMask & box.bit) ? 1 : 0);
  win::CheckDlgButton(dialog, IDC_OPT_NEWER, settings.newerThanDays != 0 ? 1 : 0);
  win::SetDlgItemInt(dialog, IDC_OPT_NEWER_DAYS, static_cast<win::UINT>(settings.newerThanDays),
                     win::FALSE_);
  win::CheckDlgButton(dialog, IDC_OPT_NATIVE_NAMES, settings.nativeNames ? 1 : 0);
  lockBitAtOpening = settings.optionMask & OPT_PASSWORD;
}

std::uint16_t MaskFromBoxes(win::HWND dialog) {
  std::uint16_t mask = 0;
  for (const OptionBox& box : OPTION_BOXES)
    if (win::IsDlgButtonChecked(dialog, box.control)) mask |= box.bit;
  return mask;
}

// An unsigned 16-bit decimal number, blanks around it allowed; anything else
// is 0, which turns the filter off.
std::int32_t DayCount(win::HWND dialog) {
  char text[DAYS_TEXT_SIZE];
  win::GetDlgItemText(dialog, IDC_OPT_NEWER_DAYS, text, sizeof text);
  const char* p = text;
  while (*p == ' ') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  std::int32_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    if (value > 0xFFFF) return 0;
  }
  while (*p == ' ') ++p;
  return *p == '\0' ? value : 0;
}

// Switching the lock on takes a new password, switching it off the current
// one. True when the Password dialog ended with 1.
bool ConfirmLockChange(win::HWND dialog, bool switchingOn) {
  win::ShowWindow(dialog, win::SW_HIDE);
  const win::LPARAM param = switchingOn ? 0 : reinterpret_cast<win::LPARAM>(&settings.passwordHash);
  const win::LRESULT result = win::DialogBoxParam(app.instance, PASSWORD_TEMPLATE, app.mainWindow,
                                                  PASSWORDDLG, param);
  win::ShowWindow(dialog, win::SW_SHOW);
  return result == win::IDOK;
}

void OptionsOk(win::HWND dialog) {
  const std::uint16_t mask = MaskFromBoxes(dialog);
  const std::uint16_t lockBit = mask & OPT_PASSWORD;
  if (lockBit != lockBitAtOpening && !ConfirmLockChange(dialog, lockBit != 0)) {
    win::MessageBeep(STANDARD_BEEP);
    return;
  }
  settings.optionMask = mask;
  settings.newerThanDays = win::IsDlgButtonChecked(dialog, IDC_OPT_NEWER) ? DayCount(dialog) : 0;
  settings.nativeNames = win::IsDlgButtonChecked(dialog, IDC_OPT_NATIVE_NAMES) != 0;
  win::EndDialog(dialog, win::IDOK);
}

}  // namespace

win::BOOL OPTIONSDLG(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM) {
  switch (message) {
    case win::WM_INITDIALOG:
      InitOptions(dialog);
      return win::TRUE_;
    case win::WM_COMMAND: {
      const int id = static_cast<int>(wParam & 0xFFFF);
      if (id == win::IDOK) {
        OptionsOk(dialog);
        return win::TRUE_;
      }
      if (id == win::IDCANCEL) {
        win::EndDialog(dialog, win::IDCANCEL);
        return win::TRUE_;
      }
      return win::FALSE_;
    }
    default:
      return win::FALSE_;
  }
}
