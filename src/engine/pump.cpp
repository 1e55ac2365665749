#include "engine/pump.h"

#include "engine/transfer.h"

void PumpPendingMessages(win::HWND abortButton) {
  win::MSG msg;
  while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) {
    if (abortButton != win::NULL_HWND && msg.hwnd == abortButton) AbortByUser();
    win::DispatchMessage(&msg);
  }
}
