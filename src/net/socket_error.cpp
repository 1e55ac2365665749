/*
 * Turns the last socket error into a message box with its number and a log line that explains it.
 * ShowSocketError reads the code, shows the box, then looks the code up in the transport's rows
 * and after those in the common ones. A code found in neither still gets its box, but no log line.
 * ShowConnectionClosed shares the box and writes its own log line, as it has no code to look up.
 */
#include "net/socket_error.h"

#include <string>

#include "app/app.h"
#include "log/log.h"
#include "net/shell_word.h"
#include "net/transport.h"
#include "net/winsock.h"
#include "platform/win/win.h"

namespace {

// What every connection's errors mean, whatever the transport.
constexpr SocketAdvice COMMON_ADVICE[] = {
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

// Quoted because it is appended to a command the user may paste: a path with a space, such as
// /opt/my app/x, comes back as '/opt/my app/x'.
std::string OwnBinary() {
  char path[4096];
  win::GetModuleFileName(win::HINSTANCE{}, path, sizeof path);
  return ShellWord(path);
}

// The first row with the code wins; null when none has it, which lets the caller try another
// table.
const SocketAdvice* AdviceFor(int code, std::span<const SocketAdvice> rows) {
  for (const SocketAdvice& row : rows)
    if (row.code == code) return &row;
  return nullptr;
}

// Said in the log after its box, whose number alone tells a user nothing.
void LogSocketErrorMeaning(int code, std::span<const SocketAdvice> transportAdvice) {
  // The transport's rows go first, so that they can override the common text for the same code.
  const SocketAdvice* advice = AdviceFor(code, transportAdvice);
  if (!advice) advice = AdviceFor(code, COMMON_ADVICE);
  if (!advice) return;
  std::string binary = advice->thenThisBinary ? OwnBinary() : "";
  LogError("Socket Error %d: %s%s\r\n", code, advice->text, binary.c_str());
}

// Without a display the box itself goes to the terminal.
void ShowSocketErrorBox(const char* message) {
  // The echo is for a box shown on a display; without one the box is already on the terminal, and
  // this line would repeat it.
  if (LogErrorsEchoed() && win::SomeoneToAsk()) {
    std::string line = std::string("Socket Error: ") + message + "\n";
    win::WriteConsole(win::ConsoleStream::Error, line.c_str());
  }
  win::MessageBox(app.mainWindow, message, "Socket Error", win::MB_OK | win::MB_ICONEXCLAMATION);
}

}  // namespace

void ShowSocketError(const char* text, std::span<const SocketAdvice> transportAdvice) {
  // Read before anything else, since the calls below could change the last error.
  int code = winsock::WSAGetLastError();
  char message[600];
  // With code 5, the text "connect" gives "connect: (5)" and a null text gives "Socket Error:
  // (5)".
  FormatString(message, sizeof message, "%s: (%d)", text ? text : "Socket Error", code);
  ShowSocketErrorBox(message);
  LogSocketErrorMeaning(code, transportAdvice);
}

void ShowSocketError(const char* text) { ShowSocketError(text, RSH_TRANSPORT.connectionAdvice); }

void ShowConnectionClosed(const char* host) {
  char message[600];
  FormatString(message, sizeof message, "%s: the server closed the connection", host);
  ShowSocketErrorBox(message);
  LogError("%s\r\n", message);
}
