// Start-up, the message loop and the recovery after an aborted transfer.
#include <cstring>

#include "engine/switches.h"
#include "engine/transfer.h"
#include "log/log.h"
#include "net/winsock.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/commands.h"
#include "ui/ui.h"

UiState ui;

namespace {

constexpr char MAIN_CLASS[] = "Tarn_de_kvl";
constexpr char USAGE_TEXT[] =
    "\r\nCommand line usage:\r\nrcp [-p] f1 f2;\r\nrcp [-r] [-p] [-d] f1 ... fn directory\r\n";

void EndSockets(win::HINSTANCE instance) {
  winsock::WSAUnhookBlockingHook();
  winsock::WSACleanup();
  win::Ctl3dUnregister(instance);
}

void CreateControlFont(win::HWND window) {
  win::LOGFONT font;
  font.lfHeight = -14;
  font.lfWeight = win::FW_THIN;
  std::strcpy(font.lfFaceName, "Arial");
  ui.controlFont = win::CreateFontIndirect(&font);
  if (ui.controlFont == win::HFONT{}) return;
  for (int id = FIRST_MAIN_CONTROL; id <= LAST_MAIN_CONTROL; ++id)
    win::SendMessage(win::GetDlgItem(window, id), win::WM_SETFONT,
                     static_cast<win::WPARAM>(ui.controlFont), 0);
}

constexpr int TERMINAL_PASSWORD_TRIES = 3;
constexpr int PASSWORD_ENTRY_SIZE = 15;  // what the dialog's edit takes, and the terminator

// Without a display the lock asks on the terminal, not echoing what is typed.
bool PasswordAcceptedOnTerminal() {
  if (win::NobodyAsked()) {
    win::WriteConsole(win::ConsoleStream::Error,
                      "tarn: the password lock is on, and a batch run (-B) asks for no password\n");
    return false;
  }
  if (!win::ConsoleIsTerminal()) {
    win::WriteConsole(win::ConsoleStream::Error,
                      "tarn: the password lock is on, and there is neither a display nor a "
                      "terminal to ask for the password\n");
    return false;
  }
  for (int attempt = 0; attempt < TERMINAL_PASSWORD_TRIES; ++attempt) {
    char entry[PASSWORD_ENTRY_SIZE] = {};
    bool read = win::ReadConsoleSecret("Tarn password: ", entry, sizeof entry);
    bool matches = read && PasswordMatches(entry, settings.passwordHash);
    explicit_bzero(entry, sizeof entry);
    if (matches) return true;
    if (!read) break;
    win::WriteConsole(win::ConsoleStream::Error, "tarn: wrong password\n");
  }
  return false;
}

// The lock gate: only the matching password lets the program go on.
bool PasswordAccepted() {
  if (!(settings.optionMask & OPT_PASSWORD)) return true;
  if (!win::SomeoneToAsk()) return PasswordAcceptedOnTerminal();
  return win::DialogBoxParam(app.instance, PASSWORD_TEMPLATE, app.mainWindow, PASSWORDDLG,
                             reinterpret_cast<win::LPARAM>(&settings.passwordHash)) == 1;
}

// What the end of a command-line copy puts back, however it ended.
void FinishCommandLineCopy() {
  ui.commandLineCopy = false;
  ShowProgressOnTerminal(false);
  EndEchoedLines();
  EchoLogErrors(!win::SomeoneToAsk());
  EndFileProgress();
  ui.exitCode = ExitCodeOf(transfer.outcome);
}

// The switches of the command-line copy (none without one), for what
// start-up does before the copy reads them itself.
CopySwitches CommandLineSwitches() {
  return ReadSwitchWords(win::ArgCount(), win::ArgWords(), CommandLineDefaults()).switches;
}

// A copy given on the command line runs once; the window's commands wait.
// True when the program ends with it: the copy counted no errors, or there
// is no display on which the window could stay.
bool CommandLineCopyEnds(char* commandLine) {
  if (!commandLine || !commandLine[0]) return false;
  commandLine[0] = '\0';
  ui.commandLineCopy = true;
  // The terminal that started the copy hears of its failures.
  EchoLogErrors(true);
  // On a terminal, as scp: a progress line per file (none with -q), and the
  // log's other lines stay in the window's log.
  if (win::ConsoleOutputIsTerminal()) {
    EchoLogLines(false);
    if (!CommandLineSwitches().quiet) ShowProgressOnTerminal(true);
  }
  int clean = ParseCommandLine();
  FinishCommandLineCopy();
  return clean != 0 || !win::SomeoneToAsk();
}

// Returns WM_QUIT's code.
int RunMessageLoop() {
  win::MSG msg;
  while (win::GetMessage(&msg, win::NULL_HWND, 0, 0)) {
    if (win::IsDialogMessage(app.mainWindow, &msg)) continue;
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace

win::BOOL RegisterMainClass(win::HINSTANCE instance) {
  win::WNDCLASS wc;
  wc.style = win::CS_HREDRAW | win::CS_VREDRAW;
  wc.lpfnWndProc = RCPPROC;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = win::DLGWINDOWEXTRA;
  wc.hInstance = instance;
  wc.hIcon = win::LoadIcon(instance, PROGRAM_ICON);
  wc.lpszClassName = MAIN_CLASS;
  return win::RegisterClass(&wc);
}

win::HWND OpenMainWindow(win::HINSTANCE instance, int show) {
  win::HWND window = win::CreateDialog(instance, MAIN_TEMPLATE, win::NULL_HWND, nullptr);
  if (window == win::NULL_HWND) return window;
  win::Ctl3dSubclassDlgEx(window, 0xFFFF);
  app.mainWindow = window;
  CreateControlFont(window);
  win::InvalidateRect(window, true);
  win::ShowWindow(window, show);
  win::UpdateWindow(window);
  app.logControl = win::GetDlgItem(window, IDC_LOG);
  InstallMainWindowView();
  win::EnableWindow(win::GetDlgItem(window, IDC_SEND), win::FALSE_);
  win::SetDlgItemText(window, IDC_PATTERN, "*.*");
  InitTransportChoice(window);
  return window;
}

// A click on Abort (any message for the Send button, as the sending side's
// pump takes it) or a close of the main window, waiting in the queue.
bool AbortOrCloseQueued() {
  if (app.mainWindow == win::NULL_HWND) return false;
  return RunEndQueued(win::GetDlgItem(app.mainWindow, IDC_SEND), app.mainWindow);
}

bool KeepWindowPainted() {
  win::ProcessPlatformEvents();
  // The message stays queued: the recovery drops the click, the outer loop
  // then carries out the close.
  if (AbortOrCloseQueued()) winsock::WSACancelBlockingCall();
  return false;
}

void RecoverAfterAbort() {
  win::HWND window = app.mainWindow;
  DiscardQueuedClicks(win::GetDlgItem(window, IDC_SEND));
  if (settings.optionMask != 0) win::ShowWindow(window, win::SW_SHOWNORMAL);
  if (settings.optionMask & OPT_SOUND_WHEN_DONE) win::MessageBeep(win::MB_ICONEXCLAMATION);
  EndFileProgress();
  win::EnableWindow(window, win::TRUE_);
  EnableMainControls(window, win::TRUE_);
  win::SetDlgItemText(window, IDC_SEND, "Send");
  win::SetDlgItemText(window, IDC_CURDIR, ui.currentPath.c_str());
  DropArgList();
  FinishHeldDrop();
}

int WINMAIN(win::HINSTANCE instance, win::HINSTANCE previous, char* commandLine, int show) {
  // Without a display the log is all the user sees of the run.
  EchoLogLines(!win::SomeoneToAsk());
  EchoLogErrors(!win::SomeoneToAsk());
  RegisterResources();
  if (previous == win::HINSTANCE{} && !RegisterMainClass(instance)) return 0;
  win::Ctl3dRegister(instance);
  app.instance = instance;
  if (OpenMainWindow(instance, show) == win::NULL_HWND) {
    EndSockets(instance);
    return 0;
  }
  LoadSettings();
  InstallSshDialogs();
  if (!PasswordAccepted()) {
    EndSockets(instance);
    return 1;
  }
  ui.currentDrive = static_cast<char>('a' + dos::getdrive() - 1);
  RefreshFileList(ui.currentDrive);

  winsock::WSADATA wsaData{};
  if (winsock::WSAStartup(0x0101, &wsaData) != 0) {
    win::Ctl3dUnregister(instance);
    return 1;
  }
  if (wsaData.wVersion != 0x0101) {
    EndSockets(instance);
    return 1;
  }
  winsock::WSASetBlockingHook(KeepWindowPainted);
  if (!(commandLine && commandLine[0] && CommandLineSwitches().quiet))
    LogPrintf("%s%s\r\n", wsaData.szDescription, wsaData.szSystemStatus);

  // The recovery point: an aborted transfer throws back to here, every
  // frame above abandoned, and the window is made idle again.
  int exitCode = 0;
  for (;;) {
    try {
      if (CommandLineCopyEnds(commandLine)) {
        EndSockets(instance);
        return ui.exitCode;
      }
      win::SetDlgItemText(app.mainWindow, IDC_CURDIR_LABEL, "Cur dir:");
      win::SetDlgItemText(app.mainWindow, IDC_SEND, "Send");
      if (ui.runningArgs.count != 0)
        RecoverAfterAbort();
      else
        LogPrintf("%s", USAGE_TEXT);
      if (ui.closeAfterAbort) {
        ui.closeAfterAbort = false;
        win::PostMessage(app.mainWindow, win::WM_CLOSE, 0, 0);
      }
      exitCode = RunMessageLoop();
      break;
    } catch (const win::Throw&) {
      // The window stays with the log; its close ends with the copy's code.
      // Without a display there is no window to stay.
      if (ui.commandLineCopy) {
        FinishCommandLineCopy();
        if (!win::SomeoneToAsk()) {
          EndSockets(instance);
          return ui.exitCode;
        }
      }
    }
  }
  EndSockets(instance);
  return ui.exitCode != EXIT_COPIED ? ui.exitCode : exitCode;
}
