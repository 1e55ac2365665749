// Window classes, the main window, modal dialogs and their loop, the end of
// a window, and what the program does to windows as a whole (enable, show,
// focus). Everything that a dialog holds is released by an owner object, so
// an exception thrown by a dialog procedure leaves no dialog and no disabled
// owner behind.
#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <map>

#include "platform/dos/ascii.h"
#include "platform/win/internal.h"
#include "platform/win/testing.h"

namespace win {
namespace detail {
namespace {

struct WindowClass {
  std::string name;  // as registered
  WNDCLASS wc;
};

struct Windows {
  std::map<std::string, WindowClass> classes;  // by name in lower case; RegisterClass adds
  std::function<void(HWND, int)> dialogHandler;  // testing::SetDialogHandler sets
};
Windows& TheWindows() {
  static Windows windows;
  return windows;
}

std::string Folded(const char* name) { return dos::Lowercased(name ? name : ""); }

HWND TopLevelHandle(HWND window) {
  Window* top = TopLevelOf(window);
  return top ? top->handle : NULL_HWND;
}

// Takes a window out of the registry and deletes its widgets; runs even when
// the WM_DESTROY handling throws.
class Eraser {
 public:
  explicit Eraser(HWND window) : window_(window) {}
  Eraser(const Eraser&) = delete;
  Eraser& operator=(const Eraser&) = delete;
  ~Eraser() {
    Window* window = Find(window_);
    if (!window) return;
    QWidget* widget = window->widget;
    for (HWND control : window->controls) {
      PurgeMessagesFor(control);
      Forget(control);
    }
    window->controls.clear();
    window->controlIds.clear();
    PurgeMessagesFor(window_);
    Forget(window_);
    delete widget;
  }

 private:
  HWND window_;
};

// A modal dialog's hold on the layer: on every way out (EndDialog, a throw)
// the owner it disabled is enabled again and the dialog destroyed.
class ModalDialog {
 public:
  ModalDialog(HWND dialog, HWND owner) : dialog_(dialog), owner_(owner) {}
  ModalDialog(const ModalDialog&) = delete;
  ModalDialog& operator=(const ModalDialog&) = delete;
  ~ModalDialog() {
    if (!released_) Release(false);  // unwinding: no program code runs here
  }

  void DisableOwner() {
    Window* dialog = Find(dialog_);
    if (dialog && owner_ != NULL_HWND && IsWindowEnabled(owner_)) {
      EnableWindow(owner_, FALSE_);
      dialog->disabledOwner = true;
    }
  }

  LRESULT Finish() {
    Window* dialog = Find(dialog_);
    LRESULT result = dialog && dialog->ended ? dialog->result : -1;
    Release(true);
    return result;
  }

 private:
  void Release(bool notify) {
    released_ = true;
    DestroyTree(dialog_, notify);  // gives the owner back first
    QWidget* owner = WidgetOfHandle(owner_);
    if (owner && owner->isVisible()) owner->activateWindow();
  }

  HWND dialog_;
  HWND owner_;
  bool released_ = false;
};

// Waits in Qt and dispatches until EndDialog (or the dialog is gone, or the
// program is asked to quit: that stays pending for the outer loop).
void RunModalLoop(HWND dialog) {
  for (;;) {
    Window* window = Find(dialog);
    if (!window || window->ended) return;
    MSG msg;
    bool quit = false;
    if (TakeForModalLoop(&msg, &quit)) {
      DispatchMessage(&msg);
    } else if (quit) {
      return;
    } else {
      WaitInQt();
    }
  }
}

LRESULT CaptionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  QWidget* widget = WidgetOfHandle(window);
  if (!widget) return 0;
  switch (message) {
    case WM_SETTEXT:
      widget->setWindowTitle(ToQString(reinterpret_cast<const char*>(lParam)));
      return TRUE_;
    case WM_GETTEXT:
      return CopyOut(widget->windowTitle().toUtf8(), reinterpret_cast<char*>(lParam),
                     static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
      return widget->windowTitle().toUtf8().size();
    default:
      return 0;
  }
}

}  // namespace

LRESULT DefDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessage(dialog, WM_CLOSE, 0, 0);
      return 0;
    case WM_CLOSE:
      PostMessage(dialog, WM_COMMAND, IDCANCEL,
                  MakeCommandLParam(GetDlgItem(dialog, IDCANCEL), BN_CLICKED));
      return 0;
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
      return CaptionMessage(dialog, message, wParam, lParam);
    default:
      return 0;
  }
}

BOOL DestroyTree(HWND handle, bool notify) {
  Window* window = Find(handle);
  if (!window || window->destroying) return FALSE_;
  window->destroying = true;
  if (!window->topLevel) {
    if (Window* parent = Find(window->parent)) {
      ForgetControlId(*parent, *window);
      std::erase(parent->controls, handle);
    }
    QWidget* widget = window->widget;
    PurgeMessagesFor(handle);
    Forget(handle);
    delete widget;
    return TRUE_;
  }
  if (window->disabledOwner) {
    window->disabledOwner = false;
    EnableWindow(window->owner, TRUE_);
  }
  for (HWND owned : TopLevels()) {
    Window* other = Find(owned);
    if (other && other->owner == handle) DestroyTree(owned, notify);
  }
  if (window->widget) window->widget->hide();
  Eraser eraser(handle);
  // The controls still answer while WM_DESTROY runs (the settings are read then).
  if (notify) SendMessage(handle, WM_DESTROY, 0, 0);
  return TRUE_;
}

void ClearClasses() { TheWindows().classes.clear(); }

}  // namespace detail

BOOL RegisterClass(const WNDCLASS* wc) {
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) return FALSE_;
  auto& classes = detail::TheWindows().classes;
  std::string key = detail::Folded(wc->lpszClassName);
  if (classes.count(key)) return FALSE_;
  detail::WindowClass entry{wc->lpszClassName, *wc};
  entry.wc.lpszClassName = nullptr;  // the name lives in entry.name
  classes.emplace(key, std::move(entry));
  return TRUE_;
}

BOOL IsClassRegistered(const char* className) {
  return detail::TheWindows().classes.count(detail::Folded(className)) ? TRUE_ : FALSE_;
}

HWND CreateDialog(HINSTANCE, int templateNumber, HWND owner, DLGPROC proc) {
  const DialogTemplate* tmpl = detail::FindTemplate(templateNumber);
  if (!tmpl) return NULL_HWND;
  WNDPROC wndProc = nullptr;
  HICON icon{};
  if (tmpl->className) {
    auto& classes = detail::TheWindows().classes;
    auto found = classes.find(detail::Folded(tmpl->className));
    if (found == classes.end()) return NULL_HWND;
    wndProc = found->second.wc.lpfnWndProc;
    icon = found->second.wc.hIcon;
  }
  HWND window =
      detail::BuildWindow(*tmpl, detail::TopLevelHandle(owner), wndProc, proc, icon);
  {
    // A throw out of WM_CREATE or WM_INITDIALOG leaves no half-made window.
    struct Undo {
      HWND window;
      bool keep = false;
      ~Undo() {
        if (!keep) detail::DestroyTree(window, false);
      }
    } undo{window};
    if (wndProc) {
      if (SendMessage(window, WM_CREATE, 0, 0) == -1) {
        undo.keep = true;
        DestroyWindow(window);
        return NULL_HWND;
      }
    } else {
      HWND first = detail::FirstTabStop(window);
      if (SendMessage(window, WM_INITDIALOG, static_cast<WPARAM>(first), 0) && first != NULL_HWND)
        SetFocus(first);
    }
    undo.keep = true;
  }
  if (!IsWindow(window)) return NULL_HWND;
  if (tmpl->style & WS_VISIBLE) detail::ShowTopLevel(window);
  return window;
}

LRESULT DialogBox(HINSTANCE instance, int templateNumber, HWND owner, DLGPROC proc) {
  return DialogBoxParam(instance, templateNumber, owner, proc, 0);
}

LRESULT DialogBoxParam(HINSTANCE, int templateNumber, HWND owner, DLGPROC proc, LPARAM param) {
  const DialogTemplate* tmpl = detail::FindTemplate(templateNumber);
  if (!tmpl) return -1;
  HWND top = detail::TopLevelHandle(owner);
  HWND dialog = detail::BuildWindow(*tmpl, top, nullptr, proc, HICON{});
  detail::ModalDialog modal(dialog, top);
  if (detail::Window* built = detail::Find(dialog)) built->modal = true;
  HWND first = detail::FirstTabStop(dialog);
  BOOL focusFirst = static_cast<BOOL>(
      SendMessage(dialog, WM_INITDIALOG, static_cast<WPARAM>(first), param));
  detail::Window* window = detail::Find(dialog);
  if (!window || window->ended) return modal.Finish();  // never shown

  modal.DisableOwner();
  detail::ShowTopLevel(dialog);
  if (focusFirst && first != NULL_HWND && IsWindow(first)) SetFocus(first);
  if (auto& handler = detail::TheWindows().dialogHandler) handler(dialog, templateNumber);
  detail::RunModalLoop(dialog);
  return modal.Finish();
}

// As on Windows, the dialog goes out of sight and its owner takes input
// again at once; the loop that runs it ends before it takes another message.
BOOL EndDialog(HWND dialog, LRESULT result) {
  detail::Window* window = detail::Find(dialog);
  if (!window || !window->topLevel) return FALSE_;
  window->ended = true;
  window->result = result;
  if (window->disabledOwner) {
    window->disabledOwner = false;
    EnableWindow(window->owner, TRUE_);
  }
  if (window->widget) window->widget->hide();
  return TRUE_;
}

BOOL DestroyWindow(HWND window) { return detail::DestroyTree(window, true); }

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  detail::Window* target = detail::Find(window);
  if (!target) return 0;
  if (!target->topLevel) return detail::ControlMessage(window, message, wParam, lParam);
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessage(window, WM_CLOSE, 0, 0);
      return 0;
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
      return detail::CaptionMessage(window, message, wParam, lParam);
    default:
      return 0;
  }
}

BOOL EnableWindow(HWND window, BOOL enable) {
  QWidget* widget = detail::WidgetOfHandle(window);
  if (!widget) return FALSE_;
  BOOL wasDisabled = widget->testAttribute(Qt::WA_ForceDisabled) ? TRUE_ : FALSE_;
  widget->setEnabled(enable != FALSE_);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
  QWidget* widget = detail::WidgetOfHandle(window);
  return widget && !widget->testAttribute(Qt::WA_ForceDisabled) ? TRUE_ : FALSE_;
}

BOOL ShowWindow(HWND window, int command) {
  detail::Window* target = detail::Find(window);
  if (!target || !target->widget) return FALSE_;
  QWidget* widget = target->widget;
  bool wasVisible = target->topLevel ? widget->isVisible()
                                     : widget->isVisibleTo(widget->parentWidget());
  if (!target->topLevel) {
    widget->setVisible(command != SW_HIDE);
    return wasVisible ? TRUE_ : FALSE_;
  }
  switch (command) {
    case SW_HIDE:
      widget->hide();
      break;
    case SW_SHOWMINIMIZED:
      if (!widget->isVisible()) detail::ShowTopLevel(window);
      widget->showMinimized();
      break;
    case SW_SHOWNORMAL:
      if (!widget->isVisible()) detail::ShowTopLevel(window);
      widget->showNormal();
      widget->activateWindow();
      break;
    default:
      detail::ShowTopLevel(window);
      break;
  }
  return wasVisible ? TRUE_ : FALSE_;
}

BOOL IsWindowVisible(HWND window) {
  QWidget* widget = detail::WidgetOfHandle(window);
  return widget && widget->isVisible() ? TRUE_ : FALSE_;
}

BOOL IsIconic(HWND window) {
  detail::Window* target = detail::Find(window);
  return target && target->topLevel && target->widget && target->widget->isMinimized() ? TRUE_
                                                                                     : FALSE_;
}

HWND GetFocus() { return testing::HandleOf(QApplication::focusWidget()); }

HWND SetFocus(HWND window) {
  HWND previous = GetFocus();
  detail::Window* target = detail::Find(window);
  if (!target || !target->widget) return previous;
  if (target->topLevel) target->widget->activateWindow();
  target->widget->setFocus(Qt::OtherFocusReason);
  return previous;
}

// Activation is for top-level windows; a control also gets the keyboard focus,
// so that a required field the program points at can be typed into at once.
HWND SetActiveWindow(HWND window) {
  HWND previous = testing::HandleOf(QApplication::activeWindow());
  detail::Window* top = detail::TopLevelOf(window);
  if (!top || !top->widget) return previous;
  top->widget->activateWindow();
  if (window != top->handle) SetFocus(window);
  return previous;
}

void SetArrowCursor() {
  while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

BOOL InvalidateRect(HWND window, bool) {
  QWidget* widget = detail::WidgetOfHandle(window);
  if (!widget) return FALSE_;
  widget->update();
  return TRUE_;
}

BOOL UpdateWindow(HWND window) {
  QWidget* widget = detail::WidgetOfHandle(window);
  if (!widget) return FALSE_;
  detail::FlushLabelTexts();
  if (widget->isVisible()) widget->repaint();
  return TRUE_;
}

namespace testing {

void SetDialogHandler(std::function<void(HWND dialog, int templateNumber)> handler) {
  detail::TheWindows().dialogHandler = std::move(handler);
}

void Reset() {
  detail::TheWindows().dialogHandler = nullptr;
  for (HWND window : detail::TopLevels()) detail::DestroyTree(window, false);
  detail::ClearQueue();
  detail::ClearDrops();
  detail::ClearClasses();
  detail::ClearFeedbackRecords();
  delete TextWindow();
}

}  // namespace testing
}  // namespace win
