// What the window layer's tests share: a small main window of a registered
// class, a small modal dialog, and a record of the commands they heard.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/win/testing.h"
#include "platform/win/win.h"

namespace wintest {

using namespace win;
namespace layer = win::testing;  // gtest has a ::testing of its own

// Main window controls.
inline constexpr int ID_LINE = 201;
inline constexpr int ID_LOG = 202;
inline constexpr int ID_CHECK = 203;
inline constexpr int ID_PUSH = 204;
inline constexpr int ID_LIST = 205;
inline constexpr int ID_COMBO = 206;
inline constexpr int ID_LABEL = 207;
inline constexpr int ID_OFF = 208;
inline constexpr int ID_SECRET = 209;
inline constexpr int ID_ICON = 210;
// Dialog controls.
inline constexpr int ID_FIELD = 301;
inline constexpr int ID_OTHER = 303;

inline constexpr int MAIN_TEMPLATE = 900;
// Dialog handlers receive this number along with the dialog, so a test can check which template
// was opened.
inline constexpr int DIALOG_TEMPLATE = 901;
// The icon control in MAIN_ITEMS refers to this resource by its text "950", so the two must change
// together.
inline constexpr int ICON_RESOURCE = 950;
// Stands in the main template and in the class that SetUp registers. Both must agree, or the
// window would not get MainProc.
inline constexpr const char* MAIN_CLASS = "TarnTestWindow";

inline constexpr DWORD ENTRY = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

// Each row gives number, kind, style, text, position and size. The group box has -1 because
// nothing looks it up.
inline constexpr DialogItem MAIN_ITEMS[] = {
    {ID_LINE, ControlKind::Edit, ENTRY, "", 8, 8, 80, 12},
    {ID_LOG, ControlKind::Edit,
     ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_BORDER | WS_VSCROLL, "", 8, 24, 120, 60},
    {ID_CHECK, ControlKind::CheckBox, WS_TABSTOP, "Check", 140, 8, 60, 12},
    {ID_PUSH, ControlKind::PushButton, WS_TABSTOP, "Push", 140, 24, 50, 14},
    {ID_LIST, ControlKind::ListBox,
     LBS_SORT | LBS_NOTIFY | LBS_EXTENDEDSEL | LBS_MULTIPLESEL | WS_BORDER | WS_VSCROLL | WS_TABSTOP,
     "", 210, 8, 80, 70},
    {ID_COMBO, ControlKind::ComboBox, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, "", 210,
     84, 80, 60},
    {ID_LABEL, ControlKind::Static, SS_RIGHT | WS_GROUP, "Label", 8, 90, 60, 8},
    {ID_OFF, ControlKind::PushButton, WS_TABSTOP | WS_DISABLED, "Off", 140, 42, 50, 14},
    {ID_SECRET, ControlKind::Edit, ENTRY | ES_PASSWORD | ES_LOWERCASE, "", 140, 60, 60, 12},
    {ID_ICON, ControlKind::Icon, 0, "950", 250, 110, 18, 17},
    {-1, ControlKind::GroupBox, 0, " Group ", 4, 2, 130, 100},
};

// XPM data: the first string says 4 pixels wide, 3 high, 2 colours and 1 character per pixel. Two
// colour lines and three rows of four characters must follow to match it.
inline const char* const ICON_XPM[] = {
    "4 3 2 1", ". c #000000", "# c #FFFFFF", ".##.", "#..#", ".##.",
};

// The style has no WS_VISIBLE, so the window stays hidden until SetUp shows it.
inline constexpr DialogTemplate MAIN_WINDOW{
    MAIN_TEMPLATE, "Test window", MAIN_CLASS, "Arial", 10,
    WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME, 9, 19, 300, 150,
    MAIN_ITEMS};

// The field stands first because a test expects the focus on the first tab stop. The final true on
// Cancel makes it hidden, while Escape must still give IDCANCEL.
inline constexpr DialogItem DIALOG_ITEMS[] = {
    {ID_FIELD, ControlKind::Edit, ENTRY, "", 10, 10, 100, 12},
    {IDOK, ControlKind::PushButton, BS_DEFPUSHBUTTON | WS_TABSTOP, "&Ok", 10, 30, 40, 14},
    {IDCANCEL, ControlKind::PushButton, WS_TABSTOP, "&Cancel", 60, 30, 40, 14, true},
    {ID_OTHER, ControlKind::PushButton, WS_TABSTOP, "&Other", 110, 30, 40, 14},
};

inline constexpr DialogTemplate DIALOG{DIALOG_TEMPLATE, "Test dialog", nullptr, "MS Sans Serif", 8,
                                       WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE, 20, 20,
                                       160, 50, DIALOG_ITEMS};

// A plain copy of one call's arguments. What wParam or lParam refers to may be gone by the time a
// test reads the entry.
struct Heard {
  HWND window;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Every message the test procedures saw, in order.
inline std::vector<Heard>& Log() {
  // A static inside an inline function is one object for the whole program, so all test files that
  // include this header share the log.
  static std::vector<Heard> log;
  return log;
}

// Returns a copy, in the order heard, with the commands of the main window and of dialogs
// together.
inline std::vector<Heard> Commands() {
  std::vector<Heard> commands;
  for (const Heard& heard : Log())
    if (heard.message == WM_COMMAND) commands.push_back(heard);
  return commands;
}

// The wParam holds the control's number, while the control and its notification code are packed
// into lParam; both must match the same entry.
inline bool HeardCommand(int id, HWND control, WORD code) {
  for (const Heard& heard : Commands())
    if (heard.wParam == static_cast<WPARAM>(id) && heard.lParam == MakeCommandLParam(control, code))
      return true;
  return false;
}

// The main window's procedure does what a test asks, then the default.
inline std::function<void(HWND, UINT, WPARAM, LPARAM)>& OnMainMessage() {
  static std::function<void(HWND, UINT, WPARAM, LPARAM)> hook;
  return hook;
}

inline LRESULT MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Logged before anything else runs, so the entry is there even if the hook throws, and it
  // precedes any messages that the hook causes.
  Log().push_back({window, message, wParam, lParam});
  // The hook returns nothing: it can watch or act, but the answer is still the one from
  // DefWindowProc.
  if (OnMainMessage()) OnMainMessage()(window, message, wParam, lParam);
  return DefWindowProc(window, message, wParam, lParam);
}

// The dialog's procedure: a test decides; by default a command ends it with its number.
inline std::function<BOOL(HWND, UINT, WPARAM, LPARAM)>& OnDialogMessage() {
  static std::function<BOOL(HWND, UINT, WPARAM, LPARAM)> hook;
  return hook;
}

inline BOOL DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  Log().push_back({dialog, message, wParam, lParam});
  // A hook replaces the default answers below completely. It must answer WM_INITDIALOG and end the
  // dialog on its own.
  if (OnDialogMessage()) return OnDialogMessage()(dialog, message, wParam, lParam);
  if (message == WM_INITDIALOG) return TRUE_;
  if (message == WM_COMMAND) {
    // The command's number becomes the dialog's result: a click on Other makes DialogBoxParam
    // return 303.
    EndDialog(dialog, static_cast<LRESULT>(wParam));
    return TRUE_;
  }
  return FALSE_;
}

// Dispatches what is queued; returns how many messages there were.
inline int DispatchAll() {
  int count = 0;
  MSG msg;
  // Messages posted while another is dispatched are taken and counted in the same loop.
  while (PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE)) {
    DispatchMessage(&msg);
    ++count;
  }
  return count;
}

// The next queued message, left in the queue; false when there is none.
inline bool Queued(MSG* msg) { return PeekMessage(msg, NULL_HWND, 0, 0, PM_NOREMOVE); }

// Gives each test an empty log, no hooks and a main window that is already showing.
class WinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer::Reset();
    Log().clear();
    OnMainMessage() = nullptr;
    OnDialogMessage() = nullptr;
    // The icon, the templates and the window class are registered before CreateDialog, which needs
    // them to build the window.
    RegisterIconResource(ICON_RESOURCE, ICON_XPM);
    RegisterDialogTemplate(MAIN_WINDOW);
    RegisterDialogTemplate(DIALOG);
    WNDCLASS wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MainProc;
    // Windows asks for this many extra bytes in a class that a dialog template names.
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.lpszClassName = MAIN_CLASS;
    wc.hIcon = LoadIcon(CurrentInstance(), ICON_RESOURCE);
    ASSERT_TRUE(RegisterClass(&wc));
    // No dialog procedure is passed, so messages go to the class's own MainProc.
    main = CreateDialog(CurrentInstance(), MAIN_TEMPLATE, NULL_HWND, nullptr);
    ASSERT_NE(main, NULL_HWND);
    ShowWindow(main, SW_SHOWNORMAL);
    ProcessPlatformEvents();
    // Creating and showing the window was logged too. Clearing here, after the pending events are
    // handled, leaves each test only what it causes itself.
    Log().clear();
  }

  void TearDown() override {
    layer::Reset();
    // A hook may hold references to locals of the test body, which has ended by now, so none may
    // stay set.
    OnMainMessage() = nullptr;
    OnDialogMessage() = nullptr;
  }

  HWND Item(int id) const { return GetDlgItem(main, id); }

  HWND main{};
};

}  // namespace wintest
