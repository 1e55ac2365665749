// What tests may do with the window layer beyond the program's own calls:
// find widgets, act as a user through Qt test events, answer boxes and
// dialogs, count beeps. Only tests include this (it includes Qt).
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "platform/win/win.h"

namespace win::testing {

QWidget* WidgetOf(HWND window);
// The window of a widget, or of its nearest ancestor that is one (the
// viewport of a list box gives the list box).
HWND HandleOf(const QWidget* widget);
// The whole text of a window or control, however long (WM_GETTEXT).
std::string WindowText(HWND window);

// User actions through Qt events: they queue messages like a real user's,
// and reach only a control that is shown (a window not yet shown takes no
// clicks). SelectItems clicks the first index and control-clicks the others
// (extended selection), so the last one becomes the current item
// (LB_GETCURSEL). ChooseComboItem picks from the open drop-down list.
void Click(HWND control);                  // a button, check box
void DoubleClickItem(HWND listBox, int index);
void SelectItems(HWND listBox, const std::vector<int>& indexes);  // as a user does
void ChooseComboItem(HWND comboBox, int index);
void TypeText(HWND edit, const std::string& text);  // appended at the cursor
// To a window's focused control, if it has one.
void PressKey(HWND window, int qtKey, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Keys as on a keyboard, each to the control of window that has the focus
// when it is pressed: '\t' is Tab, so the focus moves as Qt's chain says.
void TypeAtFocus(HWND window, const std::string& keys);
// A drop of Linux paths (as a file manager's text/uri-list) at the middle
// of a window or control, delivered to the widget Qt would choose there.
void DropFiles(HWND window, const std::vector<std::string>& linuxPaths);

// A multi-line edit as its user sees it: its lines as painted (a lone CR
// and Qt's line breaks as symbols), and a drag of the left button between
// two places of lines on screen (a line and a byte of it).
std::size_t EditLineCount(HWND edit);
std::string ShownEditLine(HWND edit, std::size_t line);
void DragInEdit(HWND edit, std::size_t fromLine, std::size_t fromColumn, std::size_t toLine,
                std::size_t toColumn);

// Beeps: each MessageBeep's type, in order.
std::vector<UINT>& Beeps();
// Each DragFinish's drop, in order, also one already finished.
std::vector<HDROP>& DropFinishes();

struct BoxRecord {
  std::string text;
  std::string caption;
  UINT type;
};
// Every MessageBox shown; while a handler is set it answers instead of a user.
std::vector<BoxRecord>& MessageBoxes();
void SetMessageBoxHandler(std::function<int(const BoxRecord&)> handler);

// Whether anyone can answer a dialog, as start-up found it; a test plays a
// run without a display by setting it false (and puts it back).
void SetSomeoneToAsk(bool someone);

// The window of ShowTextWindow, or null while none is open.
QWidget* TextWindow();

// Called once for each modal dialog right after it is shown, before its loop
// waits; the handler may act on it (queue clicks, type) or end it.
void SetDialogHandler(std::function<void(HWND dialog, int templateNumber)> handler);

// Private profile files: the files read and the replaces made (renames over
// a file), and a hook called right after each replace with the file's path.
struct ProfileCounts {
  int reads = 0;
  int replaces = 0;
};
ProfileCounts& ProfileCounters();
void SetProfileReplaceHook(std::function<void(const std::string& path)> hook);
// Drops every file's cache, unflushed changes included, the counts and the hook.
void ForgetProfiles();

// The termination signals back to their default actions, as before
// CloseOnTerminationSignals.
void ReleaseTerminationSignals();

// The termination signals taken as the program takes them, for one test,
// and given back at its end; again() makes the next signal a first one.
class TerminationSignalsTaken {
 public:
  TerminationSignalsTaken() { CloseOnTerminationSignals(); }
  ~TerminationSignalsTaken() { ReleaseTerminationSignals(); }
  TerminationSignalsTaken(const TerminationSignalsTaken&) = delete;
  TerminationSignalsTaken& operator=(const TerminationSignalsTaken&) = delete;
  void again() {
    ReleaseTerminationSignals();
    CloseOnTerminationSignals();
  }
};

// Drops every queued message (and a pending quit), destroys every window
// without sending it WM_DESTROY, forgets registered window classes, drops,
// beeps, box records and the dialog handler; for a fresh test. Templates,
// icons and the message box handler stay.
void Reset();

}  // namespace win::testing
