#include "engine/pump.h"

#include "engine/transfer.h"

void PumpPendingMessages(win::HWND abortButton) {
  win::MSG msg;
  while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) {
    // A close is left to the window's own handler: it also closes the window.
    if (MessageEndsRun(msg, abortButton, win::NULL_HWND)) AbortByUser();
    win::DispatchMessage(&msg);
  }
}
