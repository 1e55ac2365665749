// scp's progress line on the terminal during a command-line copy.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "platform/win/win.h"
#include "ui/ui.h"

namespace {

// As often as scp redraws its line.
constexpr std::uint32_t REDRAW_INTERVAL_MS = 1000;
// Keeps the name's room positive on a very narrow terminal; a negative room would turn into a huge
// size in the cut and the padding. The line may then be wider than the terminal.
constexpr int NARROWEST_NAME = 1;

// The file the line shows; BeginTerminalProgress sets it.
struct TerminalProgress {
  bool on = false;      // ShowProgressOnTerminal: the command-line copy's start and end
  bool active = false;  // a file is moving and its line is not yet whole
  std::string name;
  std::int64_t size = 0;
  std::int64_t bytes = 0;
  std::uint32_t startTick = 0;
  std::uint32_t lastDrawTick = 0;
};
TerminalProgress terminal;

// 1024-based, as scp counts: "  45MB".
std::string SizeText(std::int64_t bytes) {
  // The blank in "B " makes every unit two columns wide, so the result stays six columns and the
  // fields after it do not shift.
  static constexpr const char* UNITS[] = {"B ", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  std::int64_t shown = bytes;
  // Stepping up at 10000 keeps the number within four digits, and adding 512 rounds to the nearest
  // unit. 47185920 bytes become 46080, then 45: "  45MB".
  while (shown >= 10000 && unit + 1 < std::size(UNITS)) {
    shown = (shown + 512) / 1024;
    ++unit;
  }
  char text[24];
  std::snprintf(text, sizeof text, "%4lld%s", static_cast<long long>(shown), UNITS[unit]);
  return text;
}

std::string PerSecondText(double perSecond) {
  static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  // The step comes at 1000, not 1024, to keep three digits before the point: 1000 bytes a second
  // show as "  1.0KB/s".
  while (perSecond >= 1000.0 && unit + 1 < std::size(UNITS)) {
    perSecond /= 1024.0;
    ++unit;
  }
  char text[24];
  std::snprintf(text, sizeof text, "%5.1f%s/s", perSecond, UNITS[unit]);
  return text;
}

std::string ClockText(std::int64_t seconds) {
  char text[32];
  // From 100 hours on no time is shown, which keeps the field narrow. Below that, 3725 seconds
  // give "1:02:05" and 125 give "02:05".
  if (seconds >= 100 * 3600) return "--:--";
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

void Draw(std::uint32_t now) {
  terminal.lastDrawTick = now;
  // The unsigned difference stays right when the tick count wraps. The width is asked for at each
  // draw, so a resized terminal is followed.
  std::string line = TerminalProgressLine(terminal.name, terminal.size, terminal.bytes, now - terminal.startTick,
                                          win::ConsoleWidth());
  win::WriteConsoleProgress(line.c_str());
}

}  // namespace

std::string TerminalProgressLine(const std::string& name, std::int64_t size, std::int64_t bytes,
                                 std::uint32_t milliseconds, int width) {
  const bool whole = bytes >= size;
  // An empty file counts as 100 percent, which also avoids dividing by zero. The division
  // truncates: 999 of 1000 bytes show 99.
  const int percent = size > 0 ? static_cast<int>(bytes * 100 / size) : 100;
  const double perSecond = milliseconds ? static_cast<double>(bytes) * 1000.0 / milliseconds : 0.0;
  std::string time;
  if (whole) {
    // Four blanks stand in for " ETA" and keep the field's width.
    time = ClockText(milliseconds / 1000) + "    ";
  } else if (perSecond <= 0.0) {
    time = "--:-- ETA";
  } else {
    // Uses the average since the file began: 30 of 90 MB in 10 seconds leave "00:20 ETA".
    time = ClockText(static_cast<std::int64_t>(static_cast<double>(size - bytes) / perSecond)) + " ETA";
  }
  char counts[128];
  std::snprintf(counts, sizeof counts, " %3d%% %s %9s %9s", percent, SizeText(bytes).c_str(),
                PerSecondText(perSecond).c_str(), time.c_str());
  // One column is left free: a line that fills the terminal would wrap.
  const int room = std::max(NARROWEST_NAME, width - 1 - static_cast<int>(std::string(counts).size()));
  // With the usual 32 columns of counts, a terminal of 80 leaves 80 - 1 - 32 = 47 for the name.
  std::string shownName = name.size() > static_cast<std::size_t>(room) ? name.substr(0, room) : name;
  shownName.resize(static_cast<std::size_t>(room), ' ');
  return shownName + counts;
}

void ShowProgressOnTerminal(bool on) {
  EndTerminalProgress();
  terminal.on = on;
}

void BeginTerminalProgress(const std::string& name, std::int64_t size) {
  if (!terminal.on) return;
  // Closes the line of a file that stopped short before its state is overwritten.
  EndTerminalProgress();
  terminal.active = true;
  terminal.name = name;
  terminal.size = size;
  terminal.bytes = 0;
  terminal.startTick = win::GetTickCount();
  Draw(terminal.startTick);
}

void ShowTerminalProgress(std::int64_t bytes) {
  if (!terminal.active) return;
  terminal.bytes = bytes;
  const std::uint32_t now = win::GetTickCount();
  // The last draw ignores the interval, so a quick file still ends at 100 percent; ending it here
  // makes further calls for it do nothing.
  if (bytes >= terminal.size) {
    Draw(now);
    EndTerminalProgress();
  } else if (now - terminal.lastDrawTick >= REDRAW_INTERVAL_MS) {
    Draw(now);
  }
}

void EndTerminalProgress() {
  // Leaves the on switch alone, so the next file can begin its line.
  terminal.active = false;
  win::EndConsoleProgress();
}
