// Dialog template 108 "Remote files".
#include "platform/win/win.h"
#include "ui/browse.h"

namespace {

using win::ControlKind;
using win::DialogItem;

constexpr win::DWORD LABEL = win::SS_LEFT | win::WS_GROUP;
// LBS_USETABSTOPS turns the tabs inside an entry into columns. A column head's x is its stop plus
// 9, the list's left edge 6 and 3 more: 136 gives 145, 192 gives 201, 228 gives 237. Move a stop
// and its head together. Without LBS_SORT the entries keep the order in which they are added.
constexpr win::DWORD ENTRY_LIST = win::LBS_NOTIFY | win::LBS_EXTENDEDSEL | win::LBS_MULTIPLESEL |
                                  win::LBS_USETABSTOPS | win::WS_BORDER | win::WS_VSCROLL |
                                  win::WS_TABSTOP;

// The column heads stand over the list's tab stops (136, 192, 228).
constexpr DialogItem REMOTE_FILES_ITEMS[] = {
    {-1, ControlKind::Static, LABEL, "Directory:", 6, 7, 40, 8},
    {IDC_BROWSE_PATH, ControlKind::Static, LABEL, "", 48, 7, 266, 8},
    {-1, ControlKind::Static, LABEL, "Name", 9, 20, 60, 8},
    {-1, ControlKind::Static, LABEL, "Type", 145, 20, 50, 8},
    {-1, ControlKind::Static, LABEL, "Size", 201, 20, 34, 8},
    {-1, ControlKind::Static, LABEL, "Modified", 237, 20, 76, 8},
    {IDC_BROWSE_LIST, ControlKind::ListBox, ENTRY_LIST, "", 6, 30, 308, 150},
    {IDC_BROWSE_STATUS, ControlKind::Static, LABEL, "", 6, 188, 196, 8},
    {win::IDOK, ControlKind::PushButton, win::BS_DEFPUSHBUTTON | win::WS_TABSTOP, "&Ok", 208, 185,
     50, 14},
    {win::IDCANCEL, ControlKind::PushButton, win::WS_TABSTOP, "&Cancel", 264, 185, 50, 14},
};

// WS_SYSMENU adds the close box that the Local filename dialog lacks.
constexpr win::DialogTemplate REMOTE_FILES_DIALOG{
    REMOTE_FILES_TEMPLATE, "Remote files", nullptr, "MS Sans Serif", 8,
    win::WS_POPUP | win::WS_VISIBLE | win::WS_CAPTION | win::WS_SYSMENU | win::DS_MODALFRAME,
    24, 20, 320, 205, REMOTE_FILES_ITEMS};

}  // namespace

// The template is private to this file, so RegisterResources reaches it through this call, before
// Browse can open it.
void RegisterBrowseTemplate() { win::RegisterDialogTemplate(REMOTE_FILES_DIALOG); }
