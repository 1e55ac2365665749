// Dispatching the program's pending window messages in the middle of a run.
#pragma once

#include "platform/win/win.h"

// A message for abortButton (the Send button, which reads "Abort" during a
// Send) ends the run before anything handles it; none watches nothing.
void PumpPendingMessages(win::HWND abortButton = win::NULL_HWND);
