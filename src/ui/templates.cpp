// Dialog templates 100 (main window), 101 (About box) and 102 (Local
// filename), as data for the window layer's builder.
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/browse.h"
#include "ui/ui.h"

// The program's icon, 32x32 (icon.cpp).
extern const char* const PROGRAM_ICON_XPM[];

namespace {

using win::ControlKind;
using win::DialogItem;

// WS_GROUP on a label ends the group of the controls before it, so in a Windows dialog the arrow
// keys do not run on past it from one set of controls into the next. A label has no WS_TABSTOP and
// is skipped by Tab.
constexpr win::DWORD LABEL_RIGHT = win::SS_RIGHT | win::WS_GROUP;
constexpr win::DWORD LABEL_LEFT = win::SS_LEFT | win::WS_GROUP;
constexpr win::DWORD LABEL_CENTRE = win::SS_CENTER | win::WS_GROUP;
// ES_AUTOHSCROLL lets User, Host and Dir / File hold more text than the box shows; a long remote
// path could not be typed without it.
constexpr win::DWORD REMOTE_FIELD =
    win::WS_BORDER | win::WS_TABSTOP | win::ES_AUTOHSCROLL | win::ES_OEMCONVERT;
// Without ES_AUTOHSCROLL an edit takes only what fits its width, so the widths given to the
// pattern and local user items also limit their text.
constexpr win::DWORD PLAIN_FIELD = win::WS_BORDER | win::WS_TABSTOP;
// Shared by push buttons and check boxes, since ControlKind tells them apart. No button gets
// BS_DEFPUSHBUTTON from it; a dialog that wants one for Enter must add the style itself.
constexpr win::DWORD BUTTON = win::WS_TABSTOP;
// LBS_NOTIFY is what makes the list tell its parent about selections and double clicks. LBS_SORT
// places the names itself, so an index in the list is not the order in which they were added.
constexpr win::DWORD FILE_LIST = win::LBS_SORT | win::LBS_NOTIFY | win::LBS_EXTENDEDSEL |
                                 win::LBS_MULTIPLESEL | win::WS_BORDER | win::WS_VSCROLL |
                                 win::WS_TABSTOP;
// CBS_DROPDOWNLIST allows a pick but no typing. The height in the item, 61, covers the opened
// list, not just the closed box.
constexpr win::DWORD DRIVE_LIST =
    win::CBS_DROPDOWNLIST | win::CBS_SORT | win::WS_VSCROLL | win::WS_TABSTOP;
// CBS_SORT is left out on purpose: TransportChosen uses the index of the picked entry as an index
// into ALL_TRANSPORTS, and sorting would make the two disagree.
constexpr win::DWORD TRANSPORT_LIST = win::CBS_DROPDOWNLIST | win::WS_VSCROLL | win::WS_TABSTOP;
// Users may type into the log; it never takes the focus by Tab.
constexpr win::DWORD LOG_VIEW = win::ES_MULTILINE | win::ES_AUTOVSCROLL | win::ES_AUTOHSCROLL |
                                win::ES_OEMCONVERT | win::WS_BORDER | win::WS_VSCROLL;

// Template order is the tab order.
constexpr DialogItem MAIN_ITEMS[] = {
    {-1, ControlKind::Static, LABEL_RIGHT, "User:", 8, 19, 38, 8},
    {IDC_RUSER, ControlKind::Edit, REMOTE_FIELD, "", 49, 18, 68, 12},
    {-1, ControlKind::Static, LABEL_RIGHT, "Host:", 8, 36, 38, 8},
    {IDC_RHOST, ControlKind::Edit, REMOTE_FIELD, "", 49, 34, 146, 12},
    {-1, ControlKind::Static, LABEL_RIGHT, "Dir / File:", 8, 53, 38, 8},
    {IDC_RDIR, ControlKind::Edit, REMOTE_FIELD, "", 49, 50, 108, 12},
    {IDC_RECURSE, ControlKind::CheckBox, BUTTON, "Recurse subdirectories", 220, 16, 121, 12},
    {IDC_PRESERVE, ControlKind::CheckBox, BUTTON, "Preserve file attributes", 220, 28, 118, 12},
    {IDC_DESTDIR, ControlKind::CheckBox, BUTTON, "Dest must be directory", 220, 40, 117, 12},
    {IDC_PATTERN, ControlKind::Edit, PLAIN_FIELD, "", 256, 79, 34, 12},
    {IDC_FILES, ControlKind::ListBox, FILE_LIST, "", 213, 96, 79, 140},
    {IDC_DRIVES, ControlKind::ComboBox, DRIVE_LIST, "", 213, 238, 79, 61},
    {IDC_LUSER, ControlKind::Edit, PLAIN_FIELD, "", 296, 79, 59, 12},
    {IDC_SEND, ControlKind::PushButton, BUTTON, "Send", 302, 99, 50, 14},
    {IDC_RECEIVE, ControlKind::PushButton, BUTTON, "Receive", 302, 117, 50, 14},
    {-1, ControlKind::Icon, 0, "100", 318, 148, 18, 17},
    {-1, ControlKind::Static, LABEL_CENTRE, "Version 0.91", 300, 173, 56, 8},
    {IDC_EXIT, ControlKind::PushButton, BUTTON, "E&xit", 302, 187, 50, 14},
    {IDC_OPTIONS, ControlKind::PushButton, BUTTON, "&Options ...", 302, 204, 50, 14},
    {IDC_ABOUT, ControlKind::PushButton, BUTTON, "&About", 302, 221, 50, 14},
    {IDC_HELP, ControlKind::PushButton, BUTTON, "&Help", 302, 238, 50, 14},
    {IDC_CURDIR_LABEL, ControlKind::Static, LABEL_RIGHT, "Cur Dir:", 8, 81, 32, 8},
    {IDC_CURDIR, ControlKind::Static, LABEL_LEFT, "Text", 45, 81, 202, 8},
    {IDC_LOG, ControlKind::Edit, LOG_VIEW, "", 5, 95, 202, 159},
    {-1, ControlKind::Static, LABEL_LEFT, "Local user:", 296, 67, 39, 8},
    {-1, ControlKind::BlackFrame, 0, "", 5, 78, 247, 14},
    {-1, ControlKind::GroupBox, 0, " Remote options ", 7, 5, 194, 65},
    {-1, ControlKind::GroupBox, 0, " Option switches ", 210, 5, 144, 55},
    {-1, ControlKind::Static, LABEL_CENTRE, "tarn", 310, 136, 32, 8},
    {-1, ControlKind::WhiteFrame, 0, "", 316, 147, 22, 22},
    // Controls the window grew later: after the original ones in the tab
    // chain, so typing User, Tab, Host, Tab, Dir / File still fills those.
    {-1, ControlKind::Static, LABEL_RIGHT, "Via:", 121, 19, 22, 8},
    {IDC_TRANSPORT, ControlKind::ComboBox, TRANSPORT_LIST, "", 146, 17, 49, 40},
    {IDC_BROWSE, ControlKind::PushButton, BUTTON, "&Browse...", 160, 49, 37, 14},
};

// Placed around the middle of a dialog 161 units wide: the text lines span 4 to 157, the white
// frame 69 to 91 and the icon inside it 71 to 89, and Ok 60 to 100, all centred at about 80. A
// change of the dialog's width means moving every row. Ok is the default button here, so Enter
// closes the box.
constexpr DialogItem ABOUT_ITEMS[] = {
    {300, ControlKind::Static, win::SS_CENTER, "Windows Sockets rcp client", 4, 8, 153, 10},
    {301, ControlKind::Static, win::SS_CENTER, "Version 0.91", 4, 20, 153, 10},
    {-1, ControlKind::WhiteFrame, 0, "", 69, 35, 22, 22},
    {-1, ControlKind::Icon, 0, "100", 71, 36, 18, 17},
    {302, ControlKind::Static, win::SS_CENTER, "The Tarn developers", 4, 64, 153, 10},
    {303, ControlKind::Static, win::SS_CENTER, "README: Reporting problems", 4, 76, 153, 10},
    {-1, ControlKind::BlackFrame, 0, "", 10, 92, 141, 32},
    {304, ControlKind::Static, win::SS_CENTER, "Copyright (c) 2026", 14, 96, 133, 10},
    {305, ControlKind::Static, win::SS_CENTER, "The Tarn project", 14, 110, 133, 10},
    {win::IDOK, ControlKind::PushButton, win::BS_DEFPUSHBUTTON | win::WS_TABSTOP, "&Ok", 60, 131,
     40, 15},
};

// OK is not the default button: Enter in the entry must not accept a name
// the user has not looked at; Cancel is hidden and only Escape reaches it.
constexpr DialogItem LOCALFILE_ITEMS[] = {
    {IDC_LOCAL_LABEL, ControlKind::Static, LABEL_RIGHT, "Local file:", 6, 16, 51, 10},
    {IDC_LOCAL_NAME, ControlKind::Edit, win::WS_BORDER | win::WS_TABSTOP | win::ES_AUTOHSCROLL, "", 60, 13,
     143, 15},
    {win::IDOK, ControlKind::PushButton, BUTTON, "&Ok", 22, 37, 40, 17},
    {win::IDCANCEL, ControlKind::PushButton, BUTTON, "&Cancel", 87, 37, 40, 17, true},
    {IDC_LOCAL_ABORT, ControlKind::PushButton, BUTTON, "&Abort", 151, 37, 40, 17},
};

// There is no WS_SYSMENU, so the caption offers no close box and the user leaves through the
// dialog's own buttons or keys.
constexpr win::DWORD MODAL_DIALOG =
    win::WS_POPUP | win::WS_VISIBLE | win::WS_CAPTION | win::DS_MODALFRAME;

// The class name must equal MAIN_CLASS in winmain.cpp: OpenMainWindow passes no dialog procedure,
// so messages reach RCPPROC only through that registered class. WS_VISIBLE is absent because
// OpenMainWindow sets the control font first and then calls ShowWindow itself.
constexpr win::DialogTemplate MAIN_DIALOG{
    MAIN_TEMPLATE, "Tarn", "Tarn_de_kvl", "Arial", 10,
    win::WS_POPUP | win::WS_CAPTION | win::WS_SYSMENU | win::WS_MINIMIZEBOX | win::DS_MODALFRAME,
    9, 19, 359, 258, MAIN_ITEMS};

// A null class name selects the standard dialog class; the procedure is then given when the dialog
// is opened. The four numbers are x, y, width and height in dialog units: Ok ends at 131 + 15 =
// 146, inside the height of 152.
constexpr win::DialogTemplate ABOUT_DIALOG{
    ABOUT_TEMPLATE, "About Tarn", nullptr, "Arial", 9, MODAL_DIALOG, 52, 39, 161, 152,
    ABOUT_ITEMS};

// The buttons end at 37 + 17 = 54 of the 60 units of height and the entry at 60 + 143 = 203 of
// 212, so there is little room for a further control.
constexpr win::DialogTemplate LOCALFILE_DIALOG{
    LOCALFILE_TEMPLATE, "Local filename", nullptr, "MS Sans Serif", 9, MODAL_DIALOG, 20, 28, 212,
    60, LOCALFILE_ITEMS};

}  // namespace

// Must run before RegisterMainClass, which loads PROGRAM_ICON, and before OpenMainWindow, which
// creates its window from MAIN_TEMPLATE. A new template in this file needs its own call here, or
// opening it by number finds nothing.
void RegisterResources() {
  win::RegisterIconResource(PROGRAM_ICON, PROGRAM_ICON_XPM);
  win::RegisterDialogTemplate(MAIN_DIALOG);
  win::RegisterDialogTemplate(ABOUT_DIALOG);
  win::RegisterDialogTemplate(LOCALFILE_DIALOG);
  RegisterSettingsTemplates();
  RegisterSshTemplates();
  RegisterBrowseTemplate();
}
