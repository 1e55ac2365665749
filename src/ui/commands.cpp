// Send, Receive and a drop of files: the three transfer commands of the main
// window share one shape and differ step by step.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "log/log.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/commands.h"
#include "ui/testing.h"
#include "ui/ui.h"

namespace {

// A dropped name in its DOS form: c: and the Linux path with its
// terminator, which Linux allows 4096 bytes.
constexpr win::UINT DROPPED_PATH_SIZE = 4096 + 4;

enum class Command { Send, Receive, Drop };

struct CommandSteps {
  const char* busyLabel;
  const char* summaryVerb;
  std::uint16_t minimiseBit;  // 0: never minimised
  bool wholeWindow;           // disable the window, not its controls
  bool soundWhenDone;
};

CommandSteps StepsOf(Command command) {
  switch (command) {
    case Command::Send:
      return {"Bytes sent:", "Sent", OPT_MINIMISE_ON_SEND, false, true};
    case Command::Receive:
      // Like a Send, a long fetch can be stopped with Abort.
      return {"Bytes recvd:", "Received", OPT_MINIMISE_ON_RETRIEVE, false, true};
    case Command::Drop:
      break;
  }
  return {"Bytes sent:", "Sent", 0, true, false};
}

char* HeapCopy(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  char* copy = new (std::nothrow) char[size];
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

// Sets runningArgs to count empty elements; false when memory is short.
bool StartArgList(int count) {
  char** items = new (std::nothrow) char*[count]();
  if (!items) return false;
  ui.runningArgs.count = count;
  ui.runningArgs.items = items;
  return true;
}

TransferFlags FlagsFromSwitches(win::HWND window) {
  TransferFlags flags;
  flags.preserve = win::IsDlgButtonChecked(window, IDC_PRESERVE) != 0;
  flags.recursive = win::IsDlgButtonChecked(window, IDC_RECURSE) != 0;
  flags.targetMustBeDir = win::IsDlgButtonChecked(window, IDC_DESTDIR) != 0;
  flags.transport = settings.transport;
  flags.nativeNames = settings.nativeNames;
  return flags;
}

// Runs the argument list built in runningArgs and puts the window back; an
// abort does not come back here (WINMAIN recovers).
void RunTransfer(win::HWND window, Command command) {
  const CommandSteps steps = StepsOf(command);
  const bool minimise = steps.minimiseBit && (settings.optionMask & steps.minimiseBit);
  win::SetDlgItemText(window, IDC_CURDIR_LABEL, steps.busyLabel);
  win::SetDlgItemText(window, IDC_CURDIR, "0");
  if (minimise) win::ShowWindow(window, win::SW_SHOWMINIMIZED);
  if (steps.wholeWindow) {
    win::EnableWindow(window, win::FALSE_);
  } else {
    // Only Abort stays live: the engine's pumps watch for a click on it.
    EnableMainControls(window, win::FALSE_);
    win::EnableWindow(win::GetDlgItem(window, IDC_SEND), win::TRUE_);
    win::SetDlgItemText(window, IDC_SEND, "Abort");
  }
  transfer.bytesMoved = 0;
  ui.startTick = win::GetTickCount();

  RunTransfer(FlagsFromSwitches(window), ui.runningArgs);
  DiscardQueuedClicks(win::GetDlgItem(window, IDC_SEND));
  EndFileProgress();

  if (steps.wholeWindow) {
    win::EnableWindow(window, win::TRUE_);
  } else {
    EnableMainControls(window, win::TRUE_);
    win::SetDlgItemText(window, IDC_SEND, "Send");
  }
  if (minimise) win::ShowWindow(window, win::SW_SHOWNORMAL);
  if (steps.soundWhenDone && (settings.optionMask & OPT_SOUND_WHEN_DONE))
    win::MessageBeep(win::MB_ICONEXCLAMATION);
  win::SetDlgItemText(window, IDC_CURDIR_LABEL, "Cur dir:");
  win::SetDlgItemText(window, IDC_CURDIR, ui.currentPath.c_str());
  ui.elapsedSeconds = ElapsedSeconds(ui.startTick, win::GetTickCount());
  LogPrintf("%s", TransferSummary(steps.summaryVerb, transfer.bytesMoved, ui.elapsedSeconds).c_str());
  DropArgList();
}

// The last element, the target, is borrowed (remoteSpec or currentPath).
void FreeArgList(int count, char** list) {
  if (!list) return;
  for (int i = 0; i < count - 1; ++i) {
    delete[] list[i];
    list[i] = nullptr;
  }
  delete[] list;
}

// c:\dir\name as Linux writes it: /dir/name.
std::string LinuxFormOf(std::string dosPath) {
  if (dosPath.size() >= 2 && dosPath[1] == ':') dosPath.erase(0, 2);
  for (char& c : dosPath)
    if (c == '\\') c = '/';
  return dosPath.empty() ? "/" : dosPath;
}

}  // namespace

void DropArgList() {
  FreeArgList(ui.runningArgs.count, ui.runningArgs.items);
  ui.runningArgs = ArgList{};
}

void EnableMainControls(win::HWND window, win::BOOL enable) {
  for (int id = FIRST_MAIN_CONTROL; id <= LAST_MAIN_CONTROL; ++id)
    win::EnableWindow(win::GetDlgItem(window, id), enable);
  if (enable) ShowTransportChoice(window);
}

void FinishHeldDrop() {
  if (ui.heldDrop == win::HDROP{}) return;
  win::DragFinish(ui.heldDrop);
  ui.heldDrop = win::HDROP{};
}

bool TransferRunning() { return ui.runningArgs.count != 0 || ui.commandLineCopy; }

std::uint32_t ElapsedSeconds(std::uint32_t startTick, std::uint32_t now) {
  std::uint32_t seconds = (now - startTick) / 1000;
  return seconds == 0 ? 1 : seconds;
}

std::string TransferSummary(const char* verb, std::int64_t bytes, std::uint32_t elapsedSeconds) {
  std::int64_t rate = elapsedSeconds ? bytes / static_cast<std::int64_t>(elapsedSeconds) : bytes;
  char line[160];
  std::snprintf(line, sizeof line, "%s %" PRId64 " bytes in %" PRIu32 " seconds (%" PRId64
                " bytes/sec)\r\n", verb, bytes, elapsedSeconds, rate);
  return line;
}

void SendSelectedFiles(win::HWND window) {
  win::HWND files = win::GetDlgItem(window, IDC_FILES);
  win::LRESULT items = win::SendMessage(files, win::LB_GETCOUNT, 0, 0);
  std::vector<int> selected;
  if (items != 0 && items != win::LB_ERR) {
    for (int i = 0; i < items; ++i)
      if (win::SendMessage(files, win::LB_GETSEL, static_cast<win::WPARAM>(i), 0) > 0)
        selected.push_back(i);
  }
  if (selected.empty()) return;
  if (!StartArgList(static_cast<int>(selected.size()) + 1)) {
    LogPrintf("Error: not enough memory!\r\n");
    return;
  }
  for (std::size_t n = 0; n < selected.size(); ++n) {
    ui.runningArgs.items[n] = HeapCopy(ListedName(ListItemText(files, selected[n])).name.c_str());
    if (!ui.runningArgs.items[n]) {
      LogPrintf("Error: not enought memory!");
      DropArgList();
      return;
    }
  }
  // Names are relative to the listed directory, which is the current one.
  ui.runningArgs.items[selected.size()] = ui.remoteSpec.data();
  RunTransfer(window, Command::Send);
}

void ReceiveIntoCurrentPath(win::HWND window) {
  // The listed directory may have been removed since it was listed: the
  // refresh shows the nearest one left, and the user sees where a Receive
  // would go before anything is fetched.
  dos::Stat listed;
  if (dos::stat(ui.currentPath.c_str(), &listed) != 0 || !listed.isDirectory) {
    RefreshFileList(0);
    return;
  }
  if (!StartArgList(2)) return;
  ui.runningArgs.items[0] = HeapCopy(ui.remoteSpec.c_str());
  if (!ui.runningArgs.items[0]) {
    DropArgList();
    return;
  }
  ui.runningArgs.items[1] = ui.currentPath.data();
  dos::chdir(ui.currentPath.c_str());
  RunTransfer(window, Command::Receive);
  // What arrived belongs in the file list at once.
  RefreshFileList(0);
}

void SendDroppedFiles(win::HWND window, win::HDROP drop) {
  // One transfer at a time: a drop during a run is let go at once.
  if (TransferRunning()) {
    win::DragFinish(drop);
    win::MessageBeep(0xFFFF);
    return;
  }
  FinishHeldDrop();
  ui.heldDrop = drop;
  if (ValidateMainFields(window)) {
    win::UINT dropped = win::DragQueryFile(drop, 0xFFFF, nullptr, 0);
    if (StartArgList(static_cast<int>(dropped) + 1)) {
      std::vector<char> path(DROPPED_PATH_SIZE);
      bool complete = true;
      for (win::UINT i = 0; i < dropped && complete; ++i) {
        path[0] = '\0';
        win::DragQueryFile(drop, i, path.data(), DROPPED_PATH_SIZE);
        // The DOS layer finds each component whatever its case; names kept
        // as they are go under the Linux path.
        std::string given = settings.nativeNames ? LinuxFormOf(path.data()) : LowerCasePath(path.data());
        ui.runningArgs.items[i] = HeapCopy(given.c_str());
        complete = ui.runningArgs.items[i] != nullptr;
      }
      if (complete) {
        ui.runningArgs.items[dropped] = ui.remoteSpec.data();
        RunTransfer(window, Command::Drop);
      } else {
        DropArgList();
      }
    }
  }
  FinishHeldDrop();
}

void DiscardQueuedClicks(win::HWND button) {
  win::MSG msg;
  while (win::PeekMessage(&msg, button, 0, 0, win::PM_REMOVE)) {
    if (msg.message == win::WM_QUIT) {  // not ours to take
      win::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
  }
}
