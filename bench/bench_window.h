// The program's main window, offscreen, for benchmarks of what it does.
#pragma once

#include <cstdlib>

#include "platform/win/win.h"
#include "ui/ui.h"

inline void OpenBenchWindow(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  win::StartPlatform(argc, argv);
  RegisterResources();
  app.instance = win::CurrentInstance();
  RegisterMainClass(app.instance);
  OpenMainWindow(app.instance, win::SW_SHOWNORMAL);
}
