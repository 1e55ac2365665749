// The main window's procedure and the About box.
#include <string>

#include "engine/transfer.h"
#include "log/log.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/browse.h"
#include "ui/commands.h"
#include "ui/ui.h"

namespace {

// The About box's text controls have consecutive ids, 300 to 305 with both ends included, so
// ABOUTDLG can give them the font in a loop. A text line with an id outside this range would keep
// its default font.
constexpr int ABOUT_FIRST_LINE = 300;
constexpr int ABOUT_LAST_LINE = 305;

// Sets the state the other handlers test. A currentDrive of 0 means no drive is known yet, and
// Command skips the list refresh until it changes; a runningArgs.count of 0 means no run of the
// window's own Send.
void OpenMainWindowCreated(win::HWND window) {
  settings.newerThanDays = 0;
  ui.heldDrop = win::HDROP{};
  ui.currentDrive = 0;
  ui.runningArgs.count = 0;
  win::DragAcceptFiles(window, win::TRUE_);
}

// The font handle is cleared as well as deleted, because ABOUTDLG compares it with the null handle
// before it uses the font.
void CloseMainWindowDestroyed(win::HWND window) {
  if (ui.controlFont != win::HFONT{}) {
    win::DeleteObject(ui.controlFont);
    ui.controlFont = win::HFONT{};
  }
  SaveSettings();
  win::DragAcceptFiles(window, win::FALSE_);
  win::PostQuitMessage(0);
}

// A close must never leave the engine running without its window: the
// transfer is aborted first and the recovery closes the window.
win::LRESULT CloseMainWindow(win::HWND window, win::UINT message, win::WPARAM wParam,
                             win::LPARAM lParam) {
  if (TransferRunning()) {
    // The flag is set before the abort, so that whatever AbortByUser sets off already finds it.
    ui.closeAfterAbort = true;
    AbortByUser();
  }
  return win::DefWindowProc(window, message, wParam, lParam);
}

win::LRESULT Clicked(win::HWND window, int id) {
  switch (id) {
    case IDC_SEND:
      if (ValidateMainFields(window)) SendSelectedFiles(window);
      return 0;
    case IDC_RECEIVE:
      if (ValidateMainFields(window)) ReceiveIntoCurrentPath(window);
      return 0;
    case IDC_EXIT:
      win::SendMessage(window, win::WM_CLOSE, 0, 0);
      return 0;
    case IDC_ABOUT:
      win::DialogBox(app.instance, ABOUT_TEMPLATE, app.mainWindow, ABOUTDLG);
      return 0;
    case IDC_OPTIONS: {
      const bool nativeNames = settings.nativeNames;
      win::DialogBox(app.instance, OPTIONS_TEMPLATE, app.mainWindow, OPTIONSDLG);
      // Cur dir and the paths of later copies take the other form at once.
      if (settings.nativeNames != nativeNames) RefreshFileList(0);
      return 0;
    }
    case IDC_HELP:
      ShowManual();
      return 0;
    case IDC_BROWSE:
      BrowseRemote(window);
      return 0;
  }
  return -1;
}

// The id is the whole of wParam and the notification code the high word of lParam, as in 16-bit
// Windows; Win32 would pack both into wParam. While a transfer runs no command gets past the first
// block: it either ends the run or is dropped.
win::LRESULT Command(win::HWND window, win::WPARAM wParam, win::LPARAM lParam) {
  const int id = static_cast<int>(wParam);
  const win::WORD code = static_cast<win::WORD>(win::HIWORD(lParam));
  if (TransferRunning()) {
    // Send reads Abort while the window's own Send runs: wherever its click
    // is dispatched (the connection's back-off, a pump), it ends the run.
    win::HWND abort = ui.runningArgs.count != 0 ? win::GetDlgItem(window, IDC_SEND) : win::NULL_HWND;
    if (MessageEndsRun({window, win::WM_COMMAND, wParam, lParam}, abort, window)) AbortByUser();
    // One transfer at a time; this also drops the log's own change notices.
    return 0;
  }
  // Buttons come first. An id that Clicked does not know falls through to the tests below, which
  // take a click and a selection change alike.
  if (code == win::BN_CLICKED) {
    win::LRESULT handled = Clicked(window, id);
    if (handled != -1) return handled;
  }
  if (code == win::BN_CLICKED || code == win::LBN_SELCHANGE) {
    if (id == IDC_DRIVES) {
      ChooseDrive(window);
      return 0;
    }
    if (id == IDC_TRANSPORT) {
      TransportChosen(window);
      return 0;
    }
    if (id == IDC_FILES) {
      // Send is enabled only while the list has a current row; LB_GETCURSEL answers LB_ERR when
      // there is none.
      win::LRESULT current = win::SendMessage(win::GetDlgItem(window, IDC_FILES), win::LB_GETCURSEL, 0, 0);
      win::EnableWindow(win::GetDlgItem(window, IDC_SEND), current != win::LB_ERR);
      return 0;
    }
  } else if (code == win::LBN_DBLCLK && id == IDC_FILES) {
    EnterListedDirectory(window);
  } else if (code == win::EN_CHANGE && id == IDC_PATTERN) {
    // Start-up sets the pattern before the drive is known.
    if (ui.currentDrive != 0) RefreshFileList(0);
    return 0;
  }
  return win::DefWindowProc(window, win::WM_COMMAND, wParam, lParam);
}

}  // namespace

// A case that returns 0 has dealt with the message; one that breaks, such as a colour change,
// still gets the default handling after its own step.
win::LRESULT RCPPROC(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_CREATE:
      OpenMainWindowCreated(window);
      return 0;
    case win::WM_DESTROY:
      CloseMainWindowDestroyed(window);
      return 0;
    case win::WM_SYSCOLORCHANGE:
      win::Ctl3dColorChange();
      break;
    case win::WM_SETCURSOR:
      win::SetArrowCursor();
      return 0;
    case win::WM_COMMAND:
      return Command(window, wParam, lParam);
    case win::WM_SYSCOMMAND:
      if (wParam == win::SC_CLOSE) {
        // Turned into WM_CLOSE, so that closing has a single path and CloseMainWindow can check
        // for a transfer.
        win::SendMessage(window, win::WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case win::WM_CLOSE:
      return CloseMainWindow(window, message, wParam, lParam);
    case win::WM_DROPFILES:
      SendDroppedFiles(window, static_cast<win::HDROP>(wParam));
      return 0;
    case WM_LOGLINE:
      // lParam carries a bare pointer, so the sender must keep the text alive until this message
      // has been handled.
      AppendLogLine(reinterpret_cast<const char*>(lParam));
      return 0;
    case win::WM_HELP:
      // F1: reading the manual disturbs no transfer.
      ShowManual();
      return 0;
  }
  return win::DefWindowProc(window, message, wParam, lParam);
}

win::BOOL ABOUTDLG(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG:
      if (ui.controlFont != win::HFONT{}) {
        // The OK button's id lies outside the loop's range, so it gets the font on its own.
        win::SendMessage(win::GetDlgItem(dialog, win::IDOK), win::WM_SETFONT,
                         static_cast<win::WPARAM>(ui.controlFont), 0);
        for (int id = ABOUT_FIRST_LINE; id <= ABOUT_LAST_LINE; ++id)
          win::SendMessage(win::GetDlgItem(dialog, id), win::WM_SETFONT,
                           static_cast<win::WPARAM>(ui.controlFont), 0);
      }
      win::Ctl3dSubclassDlgEx(dialog, 0xFFFF);
      return win::TRUE_;
    case win::WM_COMMAND:
      // Only OK closes the box; Escape does not.
      if (static_cast<int>(wParam) == win::IDOK) {
        win::EndDialog(dialog, 0);
        return win::TRUE_;
      }
      return win::FALSE_;
  }
  return win::FALSE_;
}
