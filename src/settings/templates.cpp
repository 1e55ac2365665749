// Dialog templates 103 "Options" and 104 "Password".
#include "app/app.h"
#include "platform/win/win.h"
#include "settings/settings.h"

namespace {

using win::ControlKind;
using win::DialogItem;

// WS_VISIBLE shows the dialog as soon as it is created, so neither dialog procedure has to show it
// on WM_INITDIALOG.
constexpr win::DWORD POPUP_DIALOG = win::WS_POPUP | win::WS_CAPTION | win::DS_MODALFRAME |
                                    win::WS_VISIBLE;
constexpr win::DWORD CHECK_BOX = win::WS_TABSTOP;
// ES_AUTOHSCROLL lets text run past the field's width, so the width sets no limit on length; the
// readers do, DayCount by its buffer and TakeEntry by ENTRY_MAX_CHARS.
constexpr win::DWORD ENTRY = win::WS_BORDER | win::WS_TABSTOP | win::ES_AUTOHSCROLL;

// Array order is tab order. The four numbers are x, y, width and height in dialog units: "
// Security " spans y 48 to 92 and so frames the boxes at 59 and 73. Items with id -1 are never
// looked up.
constexpr DialogItem OPTIONS_ITEMS[] = {
    {IDC_OPT_MINIMISE_SEND, ControlKind::CheckBox, CHECK_BOX, "Minimise on send", 12, 7, 86, 12},
    {IDC_OPT_MINIMISE_RETRIEVE, ControlKind::CheckBox, CHECK_BOX, "Minimise on retrieve", 12, 19,
     86, 12},
    {IDC_OPT_SOUND, ControlKind::CheckBox, CHECK_BOX, "Sound when done", 12, 31, 86, 12},
    {IDC_OPT_SAVE_REMOTE, ControlKind::CheckBox, CHECK_BOX, "Save remote options", 12, 59, 88, 12},
    {IDC_OPT_PASSWORD, ControlKind::CheckBox, CHECK_BOX, "Password protect", 12, 73, 88, 12},
    {-1, ControlKind::GroupBox, 0, " Security ", 5, 48, 104, 44},
    {IDC_OPT_NEWER, ControlKind::CheckBox, CHECK_BOX, "Send files newer than:", 126, 56, 85, 12},
    {IDC_OPT_NEWER_DAYS, ControlKind::Edit, ENTRY, "", 127, 72, 39, 12},
    {-1, ControlKind::Static, win::SS_LEFT | win::WS_GROUP, "days", 174, 74, 38, 8},
    {-1, ControlKind::GroupBox, 0, " Backup ", 117, 48, 107, 44},
    {win::IDOK, ControlKind::PushButton, win::WS_TABSTOP, "&Ok", 125, 18, 38, 14},
    {win::IDCANCEL, ControlKind::PushButton, win::WS_TABSTOP, "&Cancel", 177, 18, 38, 14},
    // Below the others, last in the tab chain: the dialog grew to make room.
    {IDC_OPT_NATIVE_NAMES, ControlKind::CheckBox, CHECK_BOX, "Keep names as they are", 12, 97,
     150, 12},
};

// ES_LOWERCASE folds what is typed before it is hashed, both when setting and when checking.
// Without it, a password typed in capitals when it was set would no longer match the same typing,
// since PasswordMatches folds nothing itself.
constexpr DialogItem PASSWORD_ITEMS[] = {
    {-1, ControlKind::BlackFrame, 0, "", 6, 7, 112, 20},
    {IDC_PASSWORD_EDIT, ControlKind::Edit, ENTRY | win::ES_PASSWORD | win::ES_LOWERCASE, "", 9, 36,
     106, 12},
    {win::IDOK, ControlKind::PushButton, win::BS_DEFPUSHBUTTON | win::WS_TABSTOP, "&Ok", 15, 58,
     39, 14},
    {win::IDCANCEL, ControlKind::PushButton, win::WS_TABSTOP, "&Cancel", 69, 58, 39, 14},
    {IDC_PASSWORD_PROMPT, ControlKind::Static, win::SS_CENTER | win::WS_GROUP,
     "Enter your password", 13, 13, 99, 8},
};

// The height of 114 leaves 5 units below the last check box, which ends at 97 + 12 = 109; another
// row needs a taller dialog.
constexpr win::DialogTemplate OPTIONS_DIALOG{
    OPTIONS_TEMPLATE, "Options", nullptr, "Arial", 9, POPUP_DIALOG, 26, 25, 231, 114,
    OPTIONS_ITEMS};

constexpr win::DialogTemplate PASSWORD_DIALOG{
    PASSWORD_TEMPLATE, "Password", nullptr, "MS Sans Serif", 8, POPUP_DIALOG, 20, 27, 128, 80,
    PASSWORD_ITEMS};

}  // namespace

// Has to run before either dialog opens, because DialogBoxParam is given only a template's number.
void RegisterSettingsTemplates() {
  win::RegisterDialogTemplate(OPTIONS_DIALOG);
  win::RegisterDialogTemplate(PASSWORD_DIALOG);
}
