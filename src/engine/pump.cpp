#include "engine/pump.h"

#include "engine/transfer.h"
#include "platform/win/win.h"
#include "ui/ui.h"

void PumpPendingMessages(bool watchAbort) {
  win::HWND abortButton = watchAbort ? win::GetDlgItem(ui.mainWindow, IDC_SEND) : win::NULL_HWND;
  win::MSG msg;
  while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) {
    if (abortButton != win::NULL_HWND && msg.hwnd == abortButton) AbortTransfer(1);
    win::DispatchMessage(&msg);
  }
}
