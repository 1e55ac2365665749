// Module-level values of the user interface and what its files share.
#pragma once

#include <cstdint>
#include <string>

#include "app/app.h"
#include "engine/transfer.h"
#include "engine/view.h"
#include "platform/win/win.h"

struct UiState {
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

// The Local filename prompt's results: the name accepted, or (nobody could
// be asked, no display) the file left out: its remote hears so, the copy
// goes on. Cancel and Abort end the run, as does a dialog that failed to open.
inline constexpr int LOCALNAME_ACCEPTED = 1;
inline constexpr int LOCALNAME_NOT_RECEIVED = 205;
struct LocalNameChoice {
  win::LRESULT result = 0;
  std::string path;  // LOCALNAME_ACCEPTED
};
// Where a received file goes, offered proposed (a "/" or "\" path). An 8.3
// name is taken as it is, without a dialog, unless received says this copy
// has received it already (README.TXT and readme.txt both end as
// readme.txt): a free form such as readme~1.txt is proposed instead.
LocalNameChoice ChooseLocalName(win::HWND owner, std::string proposed,
                                const ReceivedThisCopy& received);
// The shown form of a directory part is worked out once a run: the files of
// a level all come from one directory. A run's start forgets it.
void ForgetShownDirectories();
// What LOCALFILEDLG's param points at: the name it first shows, the names
// its OK refuses as taken, and what OK accepted.
struct LocalNamePrompt {
  std::string shown;
  ReceivedThisCopy received;
  std::string accepted;
};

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
// The main window's view of a run, installed by OpenMainWindow.
void InstallMainWindowView();
// Writes value into a control as digits.
void ShowNumber(win::HWND window, int controlId, std::int64_t value);
// The file being moved, for the window title: while one is named, ShowNumber's
// counts also show in the title as "Tarn - 45% big.bin - 112 MB/s"; the end
// of the run (or of its recovery) gives the title back.
void BeginFileProgress(const char* name, std::int64_t size);
void EndFileProgress();
// scp's progress line on the terminal, while a command-line copy runs with
// it switched on: for each file its name, percent, bytes moved, rate and the
// time left (once whole, the time it took), redrawn about once a second
// and kept when the file ends.
void ShowProgressOnTerminal(bool on);
void BeginTerminalProgress(const std::string& name, std::int64_t size);
void ShowTerminalProgress(std::int64_t bytes);
void EndTerminalProgress();
// One such line, width columns wide (the name cut to fit), for bytes of
// size moved in milliseconds.
std::string TerminalProgressLine(const std::string& name, std::int64_t size, std::int64_t bytes,
                                 std::uint32_t milliseconds, int width);
// "112 MB/s" for bytes moved in milliseconds.
std::string RateText(std::int64_t bytes, std::uint32_t milliseconds);
// Puts the main window back to idle after an abort cut its transfer short.
void RecoverAfterAbort();
// The sockets' blocking hook: while a remote is slow the window keeps
// painting; the program's own messages wait for the engine's pumps, but a
// queued click on Abort or close of the main window cancels the waiting
// call, and the engine ends the run.
bool KeepWindowPainted();
int ValidateMainFields(win::HWND window);
// The remote fields as the main window holds them.
struct MainFields {
  std::string host;
  std::string dir;
  std::string localUser;
  std::string user;  // empty: none
};
// The same checks for Browse: Host, the local user and User; Dir / File may
// be empty. The fields go into *fields only: the settings keep what the last
// transfer took.
int ValidateBrowseFields(win::HWND window, MainFields* fields);
int RefreshFileList(char letter);
// Whole seconds between two tick counts, at least 1; the tick count wraps.
std::uint32_t ElapsedSeconds(std::uint32_t startTick, std::uint32_t now);
// "Sent ..." or "Received ..." line of a transfer that ended normally.
std::string TransferSummary(const char* verb, std::int64_t bytes, std::uint32_t elapsedSeconds);

// The transport choice of the main window: its two entries and the one
// settings.transport names (ShowTransportChoice); TransportChosen takes the
// user's pick into settings.transport.
void InitTransportChoice(win::HWND window);
void TransportChosen(win::HWND window);
// The dialogs of the ssh transport, installed at start-up unless nobody can
// answer them (win::SomeoneToAsk).
void InstallSshDialogs();
// Templates 105 (host key) and 106 (ssh question); RegisterResources calls it.
void RegisterSshTemplates();

// The path in lower case, as the program hands paths on, unless lower case
// would name another existing file (two names that differ only in case).
std::string LowerCasePath(const std::string& path);

// Name rules of the Local filename dialog.
char* TrimBlanks(char* text);
int HasNoDosSpecials(const char* text);
int NormaliseDosName(char* name);
