// The executable's entry point: the window layer first, then the program.
#include <string>

#include "platform/win/win.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  win::StartPlatform(argc, argv);
  win::CloseOnTerminationSignals();
  // Only its emptiness matters: ParseCommandLine reads the words themselves.
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return WINMAIN(win::CurrentInstance(), win::HINSTANCE{}, commandLine.data(), win::SW_SHOWNORMAL);
}
