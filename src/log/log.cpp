#include "log/log.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "net/winsock.h"
#include "ui/ui.h"

namespace {

constexpr int LOG_BUFFER_SIZE = 1024;
constexpr char MAIN_TITLE[] = "Tarn";
// The title changes at most this often: a tree of small files would
// otherwise retitle the window for every file.
constexpr std::uint32_t TITLE_INTERVAL_MS = 200;
NumberObserver numberObserver = nullptr;  // tests, while they watch a counter

struct LogState {
  bool lineOpen = false;     // LogPrintf: the last text did not end its line
  bool echoLines = false;    // start-up without a display
  bool echoErrors = false;   // start-up while a command-line copy runs, or without a display
  bool outputOpen = false;   // Echo: standard output's last line has no end yet
  bool errorOpen = false;    // the same for standard error
};
LogState logState;

// The file whose counts the title shows; BeginFileProgress sets it.
struct FileProgress {
  bool active = false;
  std::string name;
  std::int64_t size = 0;
  std::uint32_t startTick = 0;
  bool titleChanged = false;      // the title is not MAIN_TITLE
  bool titled = false;            // the title has shown a count since the run began
  std::uint32_t lastTitleTick = 0;
};
FileProgress progress;

// Hands one line to the main window, borrowed in place: the bytes after it are
// overwritten for the send and put back afterwards, so nothing is copied.
void SendLine(char* start, char* lf, bool ownCr) {
  if (ownCr) {
    char saved = lf[1];
    lf[1] = '\0';
    win::SendMessage(ui.mainWindow, WM_LOGLINE, 0, reinterpret_cast<win::LPARAM>(start));
    lf[1] = saved;
    return;
  }
  char saved[3] = {lf[0], lf[1], lf[2]};
  lf[0] = '\r';
  lf[1] = '\n';
  lf[2] = '\0';
  win::SendMessage(ui.mainWindow, WM_LOGLINE, 0, reinterpret_cast<win::LPARAM>(start));
  std::memcpy(lf, saved, 3);
}

void SendLines(char* text) {
  char* current = text;
  for (;;) {
    char* lf = std::strchr(current, '\n');
    if (!lf) {
      win::SendMessage(ui.mainWindow, WM_LOGLINE, 0, reinterpret_cast<win::LPARAM>(current));
      return;
    }
    SendLine(current, lf, lf > text && lf[-1] == '\r');
    current = lf + 1;
    if (*current == '\0') return;
  }
}

// What a socket error means for a copy, and what to do about it; said in the
// log after its box, whose number alone tells a user nothing.
struct SocketErrorMeaning {
  int code;
  const char* text;
};
constexpr SocketErrorMeaning SOCKET_ERROR_MEANINGS[] = {
    {winsock::WSAEACCES,
     "no right to a reserved local port, which the rsh service insists on: give this binary "
     "the capability with: sudo setcap cap_net_bind_service=+ep "},
    {winsock::WSAECONNREFUSED,
     "connection refused: the host runs no rsh service on that port; start one there "
     "(Debian: rsh-server) or check the host name"},
    {winsock::WSAETIMEDOUT,
     "no answer from the host: it is down or a firewall drops the connection; check the host "
     "name and the network"},
    {winsock::WSAENETUNREACH, "network unreachable: check this machine's network connection"},
    {winsock::WSAEHOSTUNREACH, "no route to the host: check the host name and the network"},
    {winsock::WSAHOST_NOT_FOUND, "host not found: check the host name, or add it to /etc/hosts"},
    {winsock::WSATRY_AGAIN,
     "host name not looked up: the name server did not answer; try again later"},
    {winsock::WSANO_RECOVERY,
     "host name not looked up: the name server failed; check /etc/resolv.conf"},
    {winsock::WSANO_DATA, "the name has no address: check the host name"},
};

std::string OwnBinary() {
  char path[4096];
  win::GetModuleFileName(win::HINSTANCE{}, path, sizeof path);
  return ShellWord(path);
}

void LogSocketErrorMeaning(int code) {
  for (const SocketErrorMeaning& meaning : SOCKET_ERROR_MEANINGS) {
    if (meaning.code != code) continue;
    std::string binary = code == winsock::WSAEACCES ? OwnBinary() : "";
    LogError("Socket Error %d: %s%s\r\n", code, meaning.text, binary.c_str());
    return;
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

void Deliver(char* text, bool error) {
  Echo(text, error);
  if (std::size_t length = std::strlen(text)) logState.lineOpen = text[length - 1] != '\n';
  SendLines(text);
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

void ShowProgressInTitle(std::int64_t done) {
  std::uint32_t now = win::GetTickCount();
  if (progress.titled && now - progress.lastTitleTick < TITLE_INTERVAL_MS) return;
  progress.titled = true;
  progress.lastTitleTick = now;
  const std::int64_t percent = progress.size > 0 ? done * 100 / progress.size : 100;
  std::string title = std::string(MAIN_TITLE) + " - " + std::to_string(percent) + "% " + progress.name;
  // A rate over the first moments of a file says little.
  std::uint32_t elapsed = now - progress.startTick;
  if (elapsed >= TITLE_INTERVAL_MS) title += " - " + RateText(done, elapsed);
  win::SetWindowText(ui.mainWindow, title.c_str());
  progress.titleChanged = true;
}

}  // namespace

// A path as one shell word, so a line can be pasted as it stands.
std::string ShellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789/._+-") == std::string::npos)
    return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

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
void EchoLogLines(bool everyLine) { logState.echoLines = everyLine; }
void EchoLogErrors(bool errors) { logState.echoErrors = errors; }

void EndEchoedLines() {
  if (std::exchange(logState.outputOpen, false)) win::WriteConsole(win::ConsoleStream::Output, "\n");
  if (std::exchange(logState.errorOpen, false)) win::WriteConsole(win::ConsoleStream::Error, "\n");
}

void BeginFileProgress(const char* name, std::int64_t size) {
  progress.active = true;
  progress.name = name ? name : "";
  progress.size = size;
  progress.startTick = win::GetTickCount();
  // A file that stalls at its start shows as well.
  ShowProgressInTitle(0);
}

void EndFileProgress() {
  const bool changed = progress.titleChanged;
  progress = FileProgress{};
  if (changed) win::SetWindowText(ui.mainWindow, MAIN_TITLE);
}

std::string RateText(std::int64_t bytes, std::uint32_t milliseconds) {
  const double perSecond = milliseconds ? static_cast<double>(bytes) * 1000.0 / milliseconds : 0.0;
  static constexpr const char* UNITS[] = {"B/s", "kB/s", "MB/s", "GB/s"};
  double shown = perSecond;
  std::size_t unit = 0;
  while (shown >= 1000.0 && unit + 1 < std::size(UNITS)) {
    shown /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, shown < 10.0 && unit > 0 ? "%.1f %s" : "%.0f %s", shown, UNITS[unit]);
  return text;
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

void ShowSocketError(const char* text) {
  int code = winsock::WSAGetLastError();
  char message[600];
  FormatString(message, sizeof message, "%s: (%d)", text ? text : "Socket Error", code);
  // Without a display the box itself goes to the terminal.
  if (logState.echoErrors && win::SomeoneToAsk()) {
    std::string line = std::string("Socket Error: ") + message + "\n";
    win::WriteConsole(win::ConsoleStream::Error, line.c_str());
  }
  win::MessageBox(ui.mainWindow, message, "Socket Error", win::MB_OK | win::MB_ICONEXCLAMATION);
  LogSocketErrorMeaning(code);
}

void SetNumberObserver(NumberObserver observer) { numberObserver = observer; }

void ShowNumber(win::HWND window, int controlId, std::int64_t value) {
  if (numberObserver) numberObserver(controlId, value);
  if (progress.active && controlId == IDC_CURDIR) ShowProgressInTitle(value);
  // Written every second block of a transfer: to_chars, not a printf.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits - 1, value);
  *end = '\0';
  win::SetDlgItemText(window, controlId, digits);
}

void AppendLogLine(const char* line) {
  win::LRESULT length = win::SendMessage(ui.logControl, win::WM_GETTEXTLENGTH, 0, 0);
  auto end = static_cast<std::uint32_t>(length);
  win::SendMessage(ui.logControl, win::EM_SETSEL, 0, win::MAKELPARAM(end, end));
  win::SendMessage(ui.logControl, win::EM_REPLACESEL, 0, reinterpret_cast<win::LPARAM>(line));
}
