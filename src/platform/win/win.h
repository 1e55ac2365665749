// The Windows 3.1 user-interface services the program relies on, on Qt 6.
//
// Program code runs only inside the loops of this layer (GetMessage and
// DispatchMessage, the modal loop of DialogBox, PeekMessage pumps) and inside
// SendMessage: a Qt signal or event only posts a message to the queue. So an
// exception thrown by program code never crosses a Qt frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace win {

using UINT = unsigned;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Handles are numbers; 0 is none. A handle of a destroyed window is harmless.
enum class HWND : std::uint32_t {};
inline constexpr HWND NULL_HWND{};
enum class HINSTANCE : std::uint32_t {};
enum class HFONT : std::uint32_t {};
enum class HDROP : std::uint32_t {};
enum class HICON : std::uint32_t {};

inline constexpr BOOL TRUE_ = 1;
inline constexpr BOOL FALSE_ = 0;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = BOOL (*)(HWND, UINT, WPARAM, LPARAM);

struct MSG {
  HWND hwnd{};
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Messages.
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SYSCOLORCHANGE = 0x0015;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_DROPFILES = 0x0233;
inline constexpr UINT WM_HELP = 0x0053;  // F1 pressed in a window
inline constexpr UINT WM_USER = 0x0400;
// Internal: a user action on a control, queued to the control; dispatching it
// sends the parent its WM_COMMAND (wParam: the notification code).
inline constexpr UINT WM_CONTROL_NOTIFY = 0x7F00;

inline constexpr UINT SC_CLOSE = 0xF060;

// Edit control messages (addressed to an edit control).
inline constexpr UINT EM_SETSEL = WM_USER + 1;
inline constexpr UINT EM_REPLACESEL = WM_USER + 18;
// wParam: read-only or not. A read-only edit takes no typing and shows the
// window's background colour instead of the white of one that does.
inline constexpr UINT EM_SETREADONLY = WM_USER + 31;
// Button messages.
inline constexpr UINT BM_GETCHECK = WM_USER + 0;
inline constexpr UINT BM_SETCHECK = WM_USER + 1;
// List box messages.
inline constexpr UINT LB_ADDSTRING = WM_USER + 1;
inline constexpr UINT LB_INSERTSTRING = WM_USER + 2;  // wParam: index (-1 the end); no sorting
inline constexpr UINT LB_RESETCONTENT = WM_USER + 5;
inline constexpr UINT LB_SETSEL = WM_USER + 6;    // wParam: select?, lParam: index (-1 all)
inline constexpr UINT LB_SETCURSEL = WM_USER + 7;
inline constexpr UINT LB_GETSEL = WM_USER + 8;
inline constexpr UINT LB_GETCURSEL = WM_USER + 9;
inline constexpr UINT LB_GETTEXT = WM_USER + 10;  // lParam: char* buffer, large enough
inline constexpr UINT LB_GETTEXTLEN = WM_USER + 11;
inline constexpr UINT LB_GETCOUNT = WM_USER + 12;
inline constexpr UINT LB_GETSELCOUNT = WM_USER + 17;
// With LBS_USETABSTOPS: wParam stops, lParam const int* of them in dialog
// units from the item's left; a tab in an item's text moves to the next one.
inline constexpr UINT LB_SETTABSTOPS = WM_USER + 19;
inline constexpr LRESULT LB_ERR = -1;
// Combo box messages.
inline constexpr UINT CB_ADDSTRING = WM_USER + 3;
inline constexpr UINT CB_GETCOUNT = WM_USER + 6;
inline constexpr UINT CB_GETCURSEL = WM_USER + 7;
inline constexpr UINT CB_GETLBTEXT = WM_USER + 8;  // lParam: char* buffer
inline constexpr UINT CB_RESETCONTENT = WM_USER + 11;
inline constexpr UINT CB_SELECTSTRING = WM_USER + 13;  // wParam: start (-1 whole), lParam: prefix
inline constexpr UINT CB_SETCURSEL = WM_USER + 14;
inline constexpr LRESULT CB_ERR = -1;

// Notification codes (high word of WM_COMMAND's lParam).
inline constexpr WORD BN_CLICKED = 0;
inline constexpr WORD LBN_SELCHANGE = 1;
inline constexpr WORD LBN_DBLCLK = 2;
inline constexpr WORD CBN_SELCHANGE = 1;
inline constexpr WORD EN_CHANGE = 0x0300;

// Our LPARAM is 64 bits wide: the "words" of a packed pair are 32 bits each,
// so positions in a long log are not cut at 65535.
inline constexpr LPARAM MAKELPARAM(std::uint32_t low, std::uint32_t high) {
  return static_cast<LPARAM>((static_cast<std::uint64_t>(high) << 32) | low);
}
inline constexpr std::uint32_t LOWORD(LPARAM v) { return static_cast<std::uint32_t>(v); }
inline constexpr std::uint32_t HIWORD(LPARAM v) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32);
}
// WM_COMMAND's lParam: the control's handle (low) and the notification code (high).
inline constexpr LPARAM MakeCommandLParam(HWND control, WORD code) {
  return MAKELPARAM(static_cast<std::uint32_t>(control), code);
}

// Window and control styles.
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_DISABLED = 0x08000000u;
inline constexpr DWORD WS_CAPTION = 0x00C00000u;
inline constexpr DWORD WS_BORDER = 0x00800000u;
inline constexpr DWORD WS_VSCROLL = 0x00200000u;
inline constexpr DWORD WS_HSCROLL = 0x00100000u;
inline constexpr DWORD WS_SYSMENU = 0x00080000u;
inline constexpr DWORD WS_GROUP = 0x00020000u;
inline constexpr DWORD WS_TABSTOP = 0x00010000u;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000u;  // top-level windows only
inline constexpr DWORD DS_MODALFRAME = 0x0080u;
inline constexpr DWORD SS_LEFT = 0x0000u;
inline constexpr DWORD SS_CENTER = 0x0001u;
inline constexpr DWORD SS_RIGHT = 0x0002u;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;
inline constexpr DWORD ES_MULTILINE = 0x0004u;
inline constexpr DWORD ES_LOWERCASE = 0x0010u;
inline constexpr DWORD ES_PASSWORD = 0x0020u;
inline constexpr DWORD ES_AUTOVSCROLL = 0x0040u;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080u;
inline constexpr DWORD ES_OEMCONVERT = 0x0400u;
inline constexpr DWORD LBS_NOTIFY = 0x0001u;
inline constexpr DWORD LBS_SORT = 0x0002u;
inline constexpr DWORD LBS_MULTIPLESEL = 0x0008u;
inline constexpr DWORD LBS_USETABSTOPS = 0x0080u;
inline constexpr DWORD LBS_EXTENDEDSEL = 0x0800u;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x0003u;
inline constexpr DWORD CBS_SORT = 0x0100u;

// The kinds of control a dialog template can hold.
enum class ControlKind {
  Static,      // text; SS_LEFT / SS_CENTER / SS_RIGHT
  BlackFrame,
  WhiteFrame,
  GroupBox,
  Icon,        // text: the icon resource number as decimal, e.g. "100"
  Edit,
  CheckBox,    // automatic check box
  PushButton,
  ListBox,
  ComboBox,
};

struct DialogItem {
  int id;  // -1 for controls without a number
  ControlKind kind;
  DWORD style;  // WS_TABSTOP, WS_DISABLED, hidden = WS_VISIBLE absent when hiddenItem
  const char* text;
  int x, y, cx, cy;  // dialog units
  bool hidden = false;
};

struct DialogTemplate {
  int number;
  const char* caption;
  const char* className;  // null for an ordinary dialog
  const char* fontFace;
  int pointSize;
  DWORD style;
  int x, y, cx, cy;  // dialog units
  std::span<const DialogItem> items;
};

// Templates are data of the program; it registers them before use.
void RegisterDialogTemplate(const DialogTemplate& tmpl);
// An icon resource as XPM data (our own drawing).
void RegisterIconResource(int number, const char* const* xpm);

struct WNDCLASS {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance{};
  HICON hIcon{};
  const char* lpszClassName = nullptr;
};
inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr int DLGWINDOWEXTRA = 30;

// Start-up of the layer: makes the application object from a program name
// only, so none of the user's words reach Qt's option parsing; keeps the
// words for ArgCount/ArgWords.
void StartPlatform(int argc, char** argv);
// SIGTERM, SIGINT and SIGHUP from now on close the program as a user would:
// each top-level window without an owner gets WM_SYSCOMMAND SC_CLOSE through
// the queue, and a message box that is up is answered. A second signal ends
// the process at once, by that signal.
void CloseOnTerminationSignals();
// A termination signal has come since CloseOnTerminationSignals.
bool TerminationSignalCame();
int ArgCount();
char** ArgWords();
HINSTANCE CurrentInstance();
// The path of the running program's own file (/proc/self/exe), cut to size - 1.
DWORD GetModuleFileName(HINSTANCE instance, char* buffer, DWORD size);

// The user: root (real user id 0) is the administrator; the name is the login
// name of the real user id. GetUserName fails when that id has no passwd
// entry, or when *size is too small; *size becomes the name's length with
// its NUL.
BOOL IsUserAnAdmin();
BOOL GetUserName(char* buffer, DWORD* size);
inline constexpr DWORD UNLEN = 256;

// Without a display (neither DISPLAY nor WAYLAND_DISPLAY set, and no Qt
// platform chosen in QT_QPA_PLATFORM) StartPlatform runs Qt offscreen and
// nobody can answer a dialog or a box: SomeoneToAsk is false then. Whatever
// would ask a person (a name, a password, a host key) asks this first.
bool NoDisplayNamed();
bool SomeoneToAsk();
// A display named (DISPLAY or WAYLAND_DISPLAY) that StartPlatform could not
// reach, as "DISPLAY=:7": the program runs as without a display then. Null
// when there is none such.
const char* UnreachedDisplay();
// Batch use: nobody is asked anything, whatever DISPLAY says. Called before
// StartPlatform, which then runs Qt offscreen; SomeoneToAsk and
// ConsoleIsTerminal are false from then on.
void AskNobody();
bool NobodyAsked();
// The terminal the program was started from: standard output or standard
// error, CR LF written as LF.
enum class ConsoleStream { Output, Error };
void WriteConsole(ConsoleStream stream, const char* text);
bool ConsoleIsTerminal();  // standard input is a terminal that may be asked
bool ConsoleOutputIsTerminal();  // standard output is a terminal
int ConsoleWidth();  // standard output's columns; 80 when it has none
// A progress line on standard output, in place of the one before it (it
// begins with a carriage return; pad it to the width of the last one). Any
// other text written to the terminal first ends it, as EndConsoleProgress.
void WriteConsoleProgress(const char* line);
// The progress line, if one is showing, stays as it is and the next text
// begins below it.
void EndConsoleProgress();
// One line from the terminal, not echoed, cut to size - 1 characters after
// prompt went to standard error; false when standard input is no terminal,
// ends first, or a termination signal comes (the echo is back on then too).
bool ReadConsoleSecret(const char* prompt, char* buffer, int size);
// The same, echoed when shown.
bool ReadConsoleLine(const char* prompt, char* buffer, int size, bool shown);

BOOL RegisterClass(const WNDCLASS* wc);  // false when the name is taken
BOOL IsClassRegistered(const char* className);
HICON LoadIcon(HINSTANCE instance, int resource);
// The main window: modeless, of the template's class (WM_CREATE runs inside).
HWND CreateDialog(HINSTANCE instance, int templateNumber, HWND owner, DLGPROC proc);
// Modal dialogs: WM_INITDIALOG gets param; EndDialog there returns at once,
// never shown. Escape sends IDCANCEL, Enter the default button. The owner is
// disabled while the dialog runs (unless it was disabled already); EndDialog
// hides the dialog and gives the owner back at once, and the dialog's loop
// ends before it takes another message. A throw out of the dialog procedure
// destroys the dialog (without WM_DESTROY) and gives the owner back.
LRESULT DialogBox(HINSTANCE instance, int templateNumber, HWND owner, DLGPROC proc);
LRESULT DialogBoxParam(HINSTANCE instance, int templateNumber, HWND owner, DLGPROC proc,
                       LPARAM param);
BOOL EndDialog(HWND dialog, LRESULT result);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
HWND GetParent(HWND control);
// Text reads are cut to size - 1 characters; the result is the count copied.
int GetDlgItemText(HWND dialog, int id, char* buffer, int size);
BOOL SetDlgItemText(HWND dialog, int id, const char* text);
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned);
int GetWindowText(HWND window, char* buffer, int size);
BOOL SetWindowText(HWND window, const char* text);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL EnableWindow(HWND window, BOOL enable);  // returns whether it was disabled
BOOL IsWindowEnabled(HWND window);
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
HWND SetFocus(HWND window);
HWND GetFocus();
HWND SetActiveWindow(HWND window);
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOW = 5;

// Directory lists. DlgDirList fills list box listId from a DOS spec
// (drive:\dir\pattern), makes that directory current, sets staticId (if not
// 0) to the current drive and directory, and leaves only the pattern in spec.
inline constexpr UINT DDL_READONLY = 0x0001;
inline constexpr UINT DDL_DIRECTORY = 0x0010;
inline constexpr UINT DDL_DRIVES = 0x4000;     // as on Windows, implies DDL_EXCLUSIVE
inline constexpr UINT DDL_EXCLUSIVE = 0x8000;
int DlgDirList(HWND dialog, char* spec, int listId, int staticId, UINT fileType);
int DlgDirListComboBox(HWND dialog, char* spec, int comboId, int staticId, UINT fileType);

// Messages and loops. Texts are UTF-8. WM_GETTEXTLENGTH of an edit counts
// its positions (a line break of a multi-line edit is two, CR LF), the units
// of EM_SETSEL; of other windows the bytes WM_GETTEXT gives.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last);  // 0 on WM_QUIT
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;
BOOL PeekMessage(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
BOOL IsDialogMessage(HWND dialog, MSG* msg);
// Lets Qt repaint and take input (which only queues messages); dispatches
// no program message. The sockets' blocking hook.
void ProcessPlatformEvents();

// Drops.
void DragAcceptFiles(HWND window, BOOL accept);
UINT DragQueryFile(HDROP drop, UINT index, char* buffer, UINT size);  // 0xFFFF: the count
void DragFinish(HDROP drop);

// Feedback.
inline constexpr UINT MB_OK = 0x0000;
inline constexpr UINT MB_ICONSTOP = 0x0010;
inline constexpr UINT MB_ICONEXCLAMATION = 0x0030;
BOOL MessageBeep(UINT type);
// Without anyone to ask, the box goes to standard error and is answered OK.
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);
// A window of its own holding a long text, read-only: it scrolls, and Ctrl+F
// searches it. One at a time: another call brings it back with the new text.
void ShowTextWindow(HWND owner, const char* caption, const char* text);

DWORD GetTickCount();

// Private profile files, in the "Windows directory" ($XDG_CONFIG_HOME/tarn).
// Reads and writes go to a cache of each file; a write with section, key and
// value all null flushes the file's changes in one replace.
std::string WindowsDirectory();
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName);
UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName);
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* fileName);
// Why the last failed private profile write or flush failed: an errno value.
DWORD GetLastError();
// Why the file's last read found nothing to read, in words: empty when it
// was read or does not exist. Such a file is never written: only a regular
// file of at most 64 MiB is read, a FIFO or device is never replaced.
std::string ProfileReadProblem(const char* fileName);

// Look.
struct LOGFONT {
  int lfHeight = 0;
  int lfWidth = 0;
  int lfEscapement = 0;
  int lfOrientation = 0;
  int lfWeight = 0;
  std::uint8_t lfItalic = 0, lfUnderline = 0, lfStrikeOut = 0, lfCharSet = 0;
  std::uint8_t lfOutPrecision = 0, lfClipPrecision = 0, lfQuality = 0, lfPitchAndFamily = 0;
  char lfFaceName[32] = {};
};
inline constexpr int FW_THIN = 100;
HFONT CreateFontIndirect(const LOGFONT* font);
BOOL DeleteObject(HFONT font);
void SetArrowCursor();
BOOL InvalidateRect(HWND window, bool erase);
BOOL UpdateWindow(HWND window);
// The 3D look is Qt's Fusion style: these keep the program's calls in place.
inline bool Ctl3dRegister(HINSTANCE) { return true; }
inline bool Ctl3dUnregister(HINSTANCE) { return true; }
inline bool Ctl3dSubclassDlgEx(HWND, DWORD) { return true; }
inline bool Ctl3dColorChange() { return true; }
inline constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
inline UINT SetErrorMode(UINT mode) { return 0; }

// The non-local return of an aborted transfer: AbortTransfer throws it,
// WinMain catches it as its recovery point.
struct Throw {
  int code;
};

}  // namespace win
