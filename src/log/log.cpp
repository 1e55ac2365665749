#include "log/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "log/shown_text.h"
#include "platform/win/win.h"

namespace {

constexpr int LOG_BUFFER_SIZE = 1024;
struct LogState {
  bool lineOpen = false;     // LogPrintf: the last text did not end its line
  bool echoLines = false;    // start-up without a display
  bool echoErrors = false;   // start-up while a command-line copy runs, or without a display
  bool outputOpen = false;   // Echo: standard output's last line has no end yet
  bool errorOpen = false;    // the same for standard error
};
LogState logState;

// Hands one line to the main window, borrowed in place: the bytes after it are
// overwritten for the send and put back afterwards, so nothing is copied.
void SendLine(char* start, char* lf, bool ownCr) {
  if (ownCr) {
    char saved = lf[1];
    lf[1] = '\0';
    win::SendMessage(app.mainWindow, WM_LOGLINE, 0, reinterpret_cast<win::LPARAM>(start));
    lf[1] = saved;
    return;
  }
  char saved[3] = {lf[0], lf[1], lf[2]};
  lf[0] = '\r';
  lf[1] = '\n';
  lf[2] = '\0';
  win::SendMessage(app.mainWindow, WM_LOGLINE, 0, reinterpret_cast<win::LPARAM>(start));
  std::memcpy(lf, saved, 3);
}

void SendLines(char* text) {
  char* current = text;
  for (;;) {
    char* lf = std::strchr(current, '\n');
    if (!lf) {
      win::SendMessage(app.mainWindow, WM_LOGLINE, 0, reinterpret_cast<win::LPARAM>(current));
      return;
    }
    SendLine(current, lf, lf > text && lf[-1] == '\r');
    current = lf + 1;
    if (*current == '\0') return;
  }
}

void EchoTo(win::ConsoleStream stream, const char* text, bool* open) {
  if (!text[0]) return;
  win::WriteConsole(stream, text);
  *open = text[std::strlen(text) - 1] != '\n';
}

void Echo(const char* text, bool error) {
  if (error && logState.echoErrors) {
    EchoTo(win::ConsoleStream::Error, text, &logState.errorOpen);
  } else if (logState.echoLines) {
    EchoTo(win::ConsoleStream::Output, text, &logState.outputOpen);
  }
}

// text has two spare bytes after its terminator.
void DeliverAsIs(char* text, bool error) {
  Echo(text, error);
  if (std::size_t length = std::strlen(text)) logState.lineOpen = text[length - 1] != '\n';
  SendLines(text);
}

// A remote's name or text may carry characters that would reorder the line
// or hide in it: they are shown as symbols, on the screen and the terminal.
void Deliver(char* text, bool error) {
  std::string_view view(text);
  if (std::all_of(view.begin(), view.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return DeliverAsIs(text, error);
  std::string shown = WithFormattingShown(view);
  shown.append(3, '\0');  // the terminator and the two spare bytes
  DeliverAsIs(shown.data(), error);
}

int LogText(bool error, const char* format, va_list args) {
  // Two spare bytes: widening a bare LF at the very end to CR LF uses them.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[LOG_BUFFER_SIZE + 2]);
  if (!buffer) return 0;
  va_list again;
  va_copy(again, args);
  int count = std::vsnprintf(buffer.get(), LOG_BUFFER_SIZE, format, args);
  if (count >= LOG_BUFFER_SIZE) {
    // Too long for the work buffer: format it whole rather than cut a line.
    std::vector<char> large(static_cast<size_t>(count) + 3);
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    Deliver(large.data(), error);
    return count;
  }
  va_end(again);
  if (count < 0) return -1;
  Deliver(buffer.get(), error);
  return count;
}

}  // namespace

int LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = LogText(false, format, args);
  va_end(args);
  return count;
}

int LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = LogText(true, format, args);
  va_end(args);
  return count;
}

bool LogLineOpen() { return logState.lineOpen; }
void EndOpenLogLine() {
  if (logState.lineOpen) LogPrintf("\r\n");
}
void EchoLogLines(bool everyLine) { logState.echoLines = everyLine; }
void EchoLogErrors(bool errors) { logState.echoErrors = errors; }
bool LogErrorsEchoed() { return logState.echoErrors; }

void EndEchoedLines() {
  if (std::exchange(logState.outputOpen, false)) win::WriteConsole(win::ConsoleStream::Output, "\n");
  if (std::exchange(logState.errorOpen, false)) win::WriteConsole(win::ConsoleStream::Error, "\n");
}

int FormatString(char* buffer, int capacity, const char* format, ...) {
  if (!buffer || !format || capacity <= 0) return 0;
  va_list args;
  va_start(args, format);
  int count = std::vsnprintf(buffer, static_cast<size_t>(capacity), format, args);
  va_end(args);
  if (count < 0) return 0;
  // Cut at the capacity: report what was written, not what would have been.
  return count < capacity ? count : capacity - 1;
}

void AppendLogLine(const char* line) {
  win::LRESULT length = win::SendMessage(app.logControl, win::WM_GETTEXTLENGTH, 0, 0);
  auto end = static_cast<std::uint32_t>(length);
  win::SendMessage(app.logControl, win::EM_SETSEL, 0, win::MAKELPARAM(end, end));
  win::SendMessage(app.logControl, win::EM_REPLACESEL, 0, reinterpret_cast<win::LPARAM>(line));
}
