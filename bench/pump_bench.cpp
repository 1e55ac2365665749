// The per-block calls of a transfer: a message pump, the Abort button's
// look-up, and the counter every second block. Prints the cost per block.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_window.h"
#include "platform/win/win.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  OpenBenchWindow(argc, argv);

  constexpr int BLOCKS = 1000000;
  auto start = std::chrono::steady_clock::now();
  win::MSG msg;
  for (int block = 0; block < BLOCKS; ++block) {
    if (block % 2 == 1) win::SetDlgItemText(app.mainWindow, IDC_CURDIR, std::to_string(block).c_str());
    win::HWND abort = win::GetDlgItem(app.mainWindow, IDC_SEND);
    while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE))
      if (msg.hwnd != abort) win::DispatchMessage(&msg);
  }
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  std::printf("per-block calls: %.0f ns a block over %d blocks\n", spent.count() / BLOCKS, BLOCKS);
  return 0;
}
