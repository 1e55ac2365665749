// Module-level values of the user interface, shared with the engine and log.
#pragma once

#include <cstdint>
#include <string>

#include "engine/transfer.h"
#include "platform/win/win.h"

// Dialog template numbers.
inline constexpr int MAIN_TEMPLATE = 100;
inline constexpr int ABOUT_TEMPLATE = 101;
inline constexpr int LOCALFILE_TEMPLATE = 102;
inline constexpr int OPTIONS_TEMPLATE = 103;
inline constexpr int PASSWORD_TEMPLATE = 104;
inline constexpr int PROGRAM_ICON = 100;

// Controls of the main window.
inline constexpr int IDC_LOG = 101;
inline constexpr int IDC_FILES = 102;
inline constexpr int IDC_CURDIR = 103;
inline constexpr int IDC_DRIVES = 104;
inline constexpr int IDC_RUSER = 105;
inline constexpr int IDC_RHOST = 106;
inline constexpr int IDC_RDIR = 107;
inline constexpr int IDC_SEND = 108;
inline constexpr int IDC_RECEIVE = 109;
inline constexpr int IDC_RECURSE = 110;
inline constexpr int IDC_PRESERVE = 111;
inline constexpr int IDC_DESTDIR = 112;
inline constexpr int IDC_EXIT = 113;
inline constexpr int IDC_HELP = 114;
inline constexpr int IDC_ABOUT = 115;
inline constexpr int IDC_LUSER = 116;
inline constexpr int IDC_PATTERN = 117;
inline constexpr int IDC_CURDIR_LABEL = 118;
inline constexpr int IDC_OPTIONS = 119;
inline constexpr int IDC_BROWSE = 121;  // the Remote files dialog
inline constexpr int FIRST_MAIN_CONTROL = 101;
inline constexpr int LAST_MAIN_CONTROL = 121;

// Exit codes: of the copy given on the command line, or 0 without one.
inline constexpr int EXIT_COPIED = 0;   // every file went through
inline constexpr int EXIT_FAILED = 1;   // an error of either side, a skipped source, no connection
inline constexpr int EXIT_USAGE = 2;    // an unknown switch or too few words: nothing was run
inline constexpr int EXIT_ABORTED = 3;  // the user's Abort or close ended the copy

struct UiState {
  win::HINSTANCE appInstance{};  // start-up, before the main window exists
  win::HWND mainWindow{};        // start-up, as soon as the window exists
  win::HWND logControl{};        // start-up, right after the window is first shown
  win::HFONT controlFont{};      // start-up; deleted on WM_DESTROY
  ArgList runningArgs;           // main window while its transfer runs; count 0 otherwise
  win::HDROP heldDrop{};         // the drop whose transfer runs; none otherwise
  char currentDrive = 0;         // RefreshFileList; 0 until the file list is ready
  bool commandLineCopy = false;  // start-up while a command-line copy runs
  bool closeAfterAbort = false;  // a close during a transfer; the recovery closes, then clears it
  int exitCode = EXIT_COPIED;    // start-up, from how the command-line copy ended
  std::string remoteSpec;        // ValidateMainFields
  std::string currentDir;        // RefreshFileList: directory without drive and "\"
  std::string currentPath;       // RefreshFileList: "c:\dir"
  std::uint32_t startTick = 0;   // transfer commands, when the run began
  std::uint32_t elapsedSeconds = 0;
};
extern UiState ui;

// The accepted local path of the Local filename dialog.
extern std::string localNameResult;
// Set by the receiving side when the name it was given would replace a file
// received earlier in the same run (README.TXT and readme.txt both end as
// readme.txt): the dialog then shows even an 8.3 name. The dialog clears it.
extern bool localNameMustBeConfirmed;
// The Local filename dialog's result when nobody could be asked (no display)
// and the file is to be left out: its remote hears so, the copy goes on.
inline constexpr int LOCALNAME_NOT_RECEIVED = 205;

// The transfer commands call the engine through this, so tests can see the
// argument list a command builds without a network.
using RunRcpFunction = int (*)(TransferFlags, ArgList);
extern RunRcpFunction runRcpForTests;

// Dialog and window procedures.
win::LRESULT RCPPROC(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::BOOL ABOUTDLG(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::BOOL LOCALFILEDLG(win::HWND, win::UINT, win::WPARAM, win::LPARAM);

// Registers the dialog templates and the icon with the window layer.
void RegisterResources();
int WINMAIN(win::HINSTANCE instance, win::HINSTANCE previous, char* commandLine, int show);
// Start-up's first steps, also for tests (after RegisterResources): the class,
// then the window with its font, shown, with the log taken, Send disabled and
// the pattern set.
win::BOOL RegisterMainClass(win::HINSTANCE instance);
win::HWND OpenMainWindow(win::HINSTANCE instance, int show);
// Puts the main window back to idle after an abort cut its transfer short.
void RecoverAfterAbort();
// The sockets' blocking hook: while a remote is slow the window keeps
// painting; the program's own messages wait for the engine's pumps, but a
// queued click on Abort or close of the main window cancels the waiting
// call, and the engine ends the run.
bool KeepWindowPainted();
void FreeArgList(int count, char** list);
int ValidateMainFields(win::HWND window);
// The same checks for Browse: Host, the local user and User; Dir / File may be empty.
int ValidateBrowseFields(win::HWND window);
int RefreshFileList(char letter);
// Whole seconds between two tick counts, at least 1; the tick count wraps.
std::uint32_t ElapsedSeconds(std::uint32_t startTick, std::uint32_t now);
// "Sent ..." or "Received ..." line of a transfer that ended normally.
std::string TransferSummary(const char* verb, std::int64_t bytes, std::uint32_t elapsedSeconds);

// The path in lower case, as the program hands paths on, unless lower case
// would name another existing file (two names that differ only in case).
std::string LowerCasePath(const std::string& path);

// Name rules of the Local filename dialog.
char* TrimBlanks(char* text);
int HasNoDosSpecials(const char* text);
int NormaliseDosName(char* name);
