// What the window layer's own files share: the registry of windows, the
// queue, the builder and the control messages. Nobody outside
// src/platform/win includes this.
#pragma once

#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win/win.h"

namespace win::detail {

// Dialog base units of a template font, in pixels.
struct BaseUnits {
  int x = 1;  // average character width
  int y = 1;  // character height
};

// One window: a top-level window or dialog, or a control of one.
struct Window {
  HWND handle{};
  bool topLevel = false;
  QPointer<QWidget> widget;
  bool destroying = false;  // set by DestroyWindow while WM_DESTROY runs

  // Top-level windows: a class procedure (main window) or a dialog procedure.
  WNDPROC wndProc = nullptr;
  DLGPROC dlgProc = nullptr;
  HWND owner{};
  int templateNumber = 0;
  std::vector<HWND> controls;  // in template order, which is the tab order
  std::unordered_map<int, HWND> controlIds;  // the first control of each number
  bool ended = false;          // EndDialog was called
  LRESULT result = 0;          // the value given to EndDialog
  bool disabledOwner = false;  // a modal dialog disabled its owner; EndDialog gives it back
  bool modal = false;          // run by DialogBox: a termination signal cancels it

  // Controls.
  HWND parent{};
  int id = -1;
  ControlKind kind = ControlKind::Static;
  DWORD style = 0;
  int quiet = 0;  // > 0 while the layer itself changes the control: no queued notice

  // Static controls: the newest text. A counter changed every block would
  // relayout its label each time; the label gets the text when Qt next runs.
  std::string labelText;
  bool labelPending = false;  // labelText still has to reach the QLabel
};

// Registry (registry.cpp). A handle is never reused; a forgotten one finds nothing.
Window* Find(HWND handle);
Window* FindWidget(const QWidget* widget);  // the widget or its nearest registered ancestor
Window& NewWindow(bool topLevel, QWidget* widget);
void Forget(HWND handle);
std::vector<HWND> TopLevels();
Window* TopLevelOf(HWND handle);  // the window itself, or the window of a control
QWidget* WidgetOfHandle(HWND handle);

// While alive, signals of the control are the layer's own doing.
class QuietScope {
 public:
  explicit QuietScope(HWND control);
  ~QuietScope();
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  HWND control_;
};

// Queue (queue.cpp).
void Post(const MSG& msg);
void PostNotify(HWND control, WORD code);  // a user action on a control
void PurgeMessagesFor(HWND handle);
void ClearQueue();
void WaitInQt();  // processes Qt events, waiting for one when none is pending
// Takes the next message for a modal loop; false when none is queued. A
// pending quit is left pending and reported through *quit.
bool TakeForModalLoop(MSG* msg, bool* quit);

// The widget of a top-level window (topwindow.cpp): its close box, Escape,
// Enter and file drops become queued messages.
QWidget* NewTopWidget(bool dialog);
// A control's file drops go to its window (the control takes none itself).
void PassFileDropsToWindow(QWidget* control);

// Builder (builder.cpp).
const DialogTemplate* FindTemplate(int number);
HWND BuildWindow(const DialogTemplate& tmpl, HWND owner, WNDPROC wndProc, DLGPROC dlgProc,
                 HICON icon);
bool FontOf(HFONT font, QFont* out);
QPixmap IconPixmap(int resource);
bool IconRegistered(int resource);
void ShowTopLevel(HWND window);
HWND FirstTabStop(HWND window);

// Controls (controls.cpp, edit.cpp).
// A list box's LB_SETTABSTOPS, in dialog units: a QList<int> property of its widget.
inline constexpr char LIST_TAB_STOPS[] = "tarnTabStops";
// Gives every label its newest text; called before Qt runs or is looked at.
void FlushLabelTexts();
void ForgetControlId(Window& parent, const Window& control);  // a control of parent goes away
LRESULT ControlMessage(HWND control, UINT message, WPARAM wParam, LPARAM lParam);
QString ToQString(const char* text);
int CopyOut(const QByteArray& bytes, char* buffer, int size);  // cut to size - 1
QByteArray EditText(const Window& edit);  // UTF-8
void SetEditText(const Window& edit, const QString& text);
LRESULT EditLength(const Window& edit);
void SetEditSelection(const Window& edit, LPARAM range, bool scroll);
void ReplaceEditSelection(const Window& edit, const char* text);
void SetEditReadOnly(const Window& edit, bool readOnly);

// Windows (windows.cpp).
LRESULT DefDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Destroys a window and what it owns; notify false sends no WM_DESTROY (used
// while unwinding and by Reset, so no program code runs there).
BOOL DestroyTree(HWND window, bool notify);
void ClearClasses();

// Console (console.cpp): start-up found no display.
void NoteNoDisplay();
// The platforms for Qt to try in turn when a display is named and the user
// chose none (QT_QPA_PLATFORM): the display's own, then offscreen, so that a
// display that does not answer ends in offscreen instead of Qt's abort.
// Empty when Qt is left to its own choice.
std::string PlatformsToTry();
// Qt ended up offscreen although a display was named: nobody can be asked.
void NoteDisplayUnreached();

// Signals (signals.cpp): readable once a termination signal came; -1 while
// none is taken. What waits outside Qt's loop watches it too.
int TerminationSignalFd();

// Identity (identity.cpp): before Qt starts, a process that holds rights its
// user does not (the file capability for reserved ports) keeps only the
// environment a window and the settings need.
void KeepTrustedEnvironment();

// Feedback (feedback.cpp).
HDROP NewDrop(std::vector<std::string> dosPaths);
void ClearDrops();
void ClearFeedbackRecords();
std::string DosPathOf(const QString& linuxPath);

}  // namespace win::detail
