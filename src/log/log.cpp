#include "log/log.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "net/winsock.h"
#include "ui/ui.h"

namespace {

constexpr int LOG_BUFFER_SIZE = 1024;
NumberObserver numberObserver = nullptr;  // tests, while they watch a counter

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
    LogPrintf("Socket Error %d: %s%s\r\n", code, meaning.text, binary.c_str());
    return;
  }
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
  // Two spare bytes: widening a bare LF at the very end to CR LF uses them.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[LOG_BUFFER_SIZE + 2]);
  if (!buffer) return 0;
  va_list args;
  va_start(args, format);
  int count = std::vsnprintf(buffer.get(), LOG_BUFFER_SIZE, format, args);
  va_end(args);
  if (count < 0) return -1;
  if (count >= LOG_BUFFER_SIZE) {
    // Too long for the work buffer: format it whole rather than cut a line.
    std::vector<char> large(static_cast<size_t>(count) + 3);
    va_start(args, format);
    std::vsnprintf(large.data(), large.size(), format, args);
    va_end(args);
    SendLines(large.data());
    return count;
  }
  SendLines(buffer.get());
  return count;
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
  win::MessageBox(ui.mainWindow, message, "Socket Error", win::MB_OK | win::MB_ICONEXCLAMATION);
  LogSocketErrorMeaning(code);
}

void SetNumberObserver(NumberObserver observer) { numberObserver = observer; }

void ShowNumber(win::HWND window, int controlId, std::int64_t value) {
  if (numberObserver) numberObserver(controlId, value);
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
