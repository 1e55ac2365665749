// Logs 100,000 lines into the log control and prints the cost per line at the
// start and at the end: it must not grow with the log's length.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_window.h"
#include "log/log.h"
#include "platform/win/win.h"
#include "ui/ui.h"

namespace {

constexpr int TOTAL_LINES = 100000;
constexpr int SAMPLE = 5000;

double MicrosPerLine(int first) {
  auto start = std::chrono::steady_clock::now();
  for (int i = first; i < first + SAMPLE; ++i)
    LogPrintf("line %d of the benchmark, with some text to make it look real\n", i);
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / SAMPLE;
}

}  // namespace

int main(int argc, char** argv) {
  OpenBenchWindow(argc, argv);

  double first = MicrosPerLine(0);
  for (int done = SAMPLE; done < TOTAL_LINES - SAMPLE; done += SAMPLE) MicrosPerLine(done);
  double last = MicrosPerLine(TOTAL_LINES - SAMPLE);
  std::printf("log lines: %d\n", TOTAL_LINES);
  std::printf("cost per line, first %d lines: %.2f us\n", SAMPLE, first);
  std::printf("cost per line, last %d lines:  %.2f us\n", SAMPLE, last);
  std::printf("ratio last/first: %.2f\n", last / first);
  return 0;
}
