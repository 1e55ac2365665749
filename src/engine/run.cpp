// How a run ends: every abort unwinds to the recovery point through here, and
// every failure of the run is noted here.
#include "engine/run.h"

#include <utility>

#include "engine/fetch_filter.h"
#include "engine/transfer.h"
#include "log/log.h"
#include "platform/win/win.h"

TransferState transfer;

namespace {

constexpr const char* USAGE_TEXT = "usage: rcp [-p] f1 f2; or: rcp [-rp] f1 ... fn directory\n";

// After an abort nothing more is owed to the remote: the close never waits
// on one that has stopped reading.
void CloseWithoutWaiting(winsock::SOCKET s) {
  winsock::linger hard{1, 0};
  winsock::setsockopt(s, winsock::SOL_SOCKET_, winsock::SO_LINGER_, reinterpret_cast<const char*>(&hard),
                      sizeof hard);
  winsock::closesocket(s);
}

}  // namespace

int ExitCodeOf(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Copied:
      return EXIT_COPIED;
    case RunOutcome::Failed:
      break;
    case RunOutcome::UsageError:
      return EXIT_USAGE;
    case RunOutcome::Aborted:
      return EXIT_ABORTED;
  }
  return EXIT_FAILED;
}

void AbortTransfer(int code) {
  ClearFetchRequest();
  NoteFailure();
  if (transfer.remoteSocket != winsock::INVALID_SOCKET)
    CloseWithoutWaiting(std::exchange(transfer.remoteSocket, winsock::INVALID_SOCKET));
  throw win::Throw{code};
}

void AbortByUser() {
  // The log says why the run ended without its summary line, on a line of
  // its own also when a file's line is still open.
  EndOpenLogLine();
  LogError("rcp: aborted\r\n");
  transfer.outcome = RunOutcome::Aborted;
  AbortTransfer(1);
}

void AbortIfCancelled() {
  if (winsock::WSAGetLastError() == winsock::WSAEINTR) AbortByUser();
}

bool MessageEndsRun(const win::MSG& msg, win::HWND abortControl, win::HWND window) {
  if (abortControl != win::NULL_HWND) {
    if (msg.hwnd == abortControl) return true;
    if (msg.message == win::WM_COMMAND && msg.hwnd == win::GetParent(abortControl) &&
        static_cast<int>(msg.wParam) == win::GetDlgCtrlID(abortControl) &&
        win::HIWORD(msg.lParam) == win::BN_CLICKED)
      return true;
  }
  if (window == win::NULL_HWND || msg.hwnd != window) return false;
  return msg.message == win::WM_CLOSE ||
         (msg.message == win::WM_SYSCOMMAND && msg.wParam == win::SC_CLOSE);
}

bool RunEndQueued(win::HWND abortControl, win::HWND window) {
  auto queued = [&](win::HWND from, win::UINT first, win::UINT last) {
    win::MSG msg;
    return from != win::NULL_HWND && win::PeekMessage(&msg, from, first, last, win::PM_NOREMOVE) &&
           MessageEndsRun(msg, abortControl, window);
  };
  return queued(abortControl, 0, 0) || queued(window, win::WM_COMMAND, win::WM_COMMAND) ||
         queued(window, win::WM_SYSCOMMAND, win::WM_SYSCOMMAND) || queued(window, win::WM_CLOSE, win::WM_CLOSE);
}

void NoteFailure() {
  if (transfer.outcome == RunOutcome::Copied) transfer.outcome = RunOutcome::Failed;
}

void ShowUsage() {
  LogError("%s", USAGE_TEXT);
  transfer.outcome = RunOutcome::UsageError;
  AbortTransfer(1);
}

void ReportOutOfMemory() {
  LogError("rcp: out of memory.\n");
  AbortTransfer(1);
}
