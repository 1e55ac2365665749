// Dialog templates 105 "Host key" and 106/107 (a question of the ssh
// transport: masked, and shown as typed), in the look of the Password dialog.
#include "platform/win/win.h"
#include "ui/ssh_dialogs.h"
#include "ui/ui.h"

namespace {

using win::ControlKind;
using win::DialogItem;

// No WS_SYSMENU, hence no close box: a question is left through its buttons or the keyboard.
constexpr win::DWORD POPUP_DIALOG = win::WS_POPUP | win::WS_CAPTION | win::DS_MODALFRAME |
                                    win::WS_VISIBLE;
constexpr win::DWORD LINE = win::SS_LEFT | win::WS_GROUP;
// Scrolls sideways, so a passphrase may be longer than the 170 units of its box. Masking is not
// part of this style; SecretItem adds it.
constexpr win::DWORD ENTRY = win::WS_BORDER | win::WS_TABSTOP | win::ES_AUTOHSCROLL;

// Cancel is the default: Enter alone never trusts a key. The fingerprint is
// what the user compares, so its line holds all of it.
constexpr DialogItem HOSTKEY_ITEMS[] = {
    {-1, ControlKind::BlackFrame, 0, "", 6, 7, 300, 58},
    {IDC_HOSTKEY_HOST, ControlKind::Static, LINE, "", 12, 12, 288, 8},
    {IDC_HOSTKEY_TYPE, ControlKind::Static, LINE, "", 12, 24, 288, 8},
    {IDC_HOSTKEY_FINGERPRINT, ControlKind::Static, LINE, "", 12, 36, 288, 8},
    {-1, ControlKind::Static, LINE, "Trust it only if this is the host's own key.", 12, 50, 288, 8},
    {win::IDOK, ControlKind::PushButton, win::WS_TABSTOP, "&Trust and remember", 72, 72, 80, 14},
    {win::IDCANCEL, ControlKind::PushButton, win::BS_DEFPUSHBUTTON | win::WS_TABSTOP, "&Cancel", 164, 72, 60,
     14},
};

// Builds one item of the question dialog, so that the masked and the shown form differ in nothing
// but the entry's style. The slot is the place in the template and so in the tab order; entryStyle
// matters only for slot 1.
constexpr DialogItem SecretItem(win::DWORD entryStyle, int slot) {
  switch (slot) {
    case 0: return {-1, ControlKind::BlackFrame, 0, "", 6, 7, 176, 20};
    // With ES_PASSWORD this gives a masked entry, with 0 the plain ENTRY style.
    case 1: return {IDC_SSH_ANSWER, ControlKind::Edit, ENTRY | entryStyle, "", 9, 36, 170, 12};
    case 2: return {win::IDOK, ControlKind::PushButton, win::BS_DEFPUSHBUTTON | win::WS_TABSTOP, "&Ok", 40, 58,
                    39, 14};
    case 3: return {win::IDCANCEL, ControlKind::PushButton, win::WS_TABSTOP, "&Cancel", 109, 58, 39, 14};
    // Any slot outside 0 to 3 ends here. The prompt is one line inside the frame of slot 0: it
    // spans 13 to 21, the frame 7 to 27.
    default: return {IDC_SSH_PROMPT, ControlKind::Static, win::SS_CENTER | win::WS_GROUP, "", 9, 13, 170, 8};
  }
}

// Each slot from 0 to 4 must appear once; a 5 would still compile and add a second prompt with the
// same control number.
constexpr DialogItem MASKED_ITEMS[] = {SecretItem(win::ES_PASSWORD, 0), SecretItem(win::ES_PASSWORD, 1),
                                       SecretItem(win::ES_PASSWORD, 2), SecretItem(win::ES_PASSWORD, 3),
                                       SecretItem(win::ES_PASSWORD, 4)};
constexpr DialogItem SHOWN_ITEMS[] = {SecretItem(0, 0), SecretItem(0, 1), SecretItem(0, 2), SecretItem(0, 3),
                                      SecretItem(0, 4)};

// Four horizontal units make one average character, so the 288 units of the fingerprint line hold
// about 72.
constexpr win::DialogTemplate HOSTKEY_DIALOG{
    SSH_HOSTKEY_TEMPLATE, "Unknown host key", nullptr, "MS Sans Serif", 8, POPUP_DIALOG, 20, 27, 312, 92,
    HOSTKEY_ITEMS};
// Same control numbers and size as SHOWN_DIALOG, so one procedure can serve both; the template
// number alone decides whether typing is masked.
constexpr win::DialogTemplate MASKED_DIALOG{
    SSH_MASKED_TEMPLATE, "ssh", nullptr, "MS Sans Serif", 8, POPUP_DIALOG, 20, 27, 188, 80, MASKED_ITEMS};
constexpr win::DialogTemplate SHOWN_DIALOG{
    SSH_SHOWN_TEMPLATE, "ssh", nullptr, "MS Sans Serif", 8, POPUP_DIALOG, 20, 27, 188, 80, SHOWN_ITEMS};

}  // namespace

// Runs from RegisterResources, ahead of InstallSshDialogs, and also when there is no display to
// show the dialogs on.
void RegisterSshTemplates() {
  win::RegisterDialogTemplate(HOSTKEY_DIALOG);
  win::RegisterDialogTemplate(MASKED_DIALOG);
  win::RegisterDialogTemplate(SHOWN_DIALOG);
}
