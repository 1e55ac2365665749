#include "net/socket_error.h"

#include <string>

#include "app/app.h"
#include "log/log.h"
#include "net/shell_word.h"
#include "net/winsock.h"
#include "platform/win/win.h"

namespace {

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

}  // namespace

void ShowSocketError(const char* text) {
  int code = winsock::WSAGetLastError();
  char message[600];
  FormatString(message, sizeof message, "%s: (%d)", text ? text : "Socket Error", code);
  // Without a display the box itself goes to the terminal.
  if (LogErrorsEchoed() && win::SomeoneToAsk()) {
    std::string line = std::string("Socket Error: ") + message + "\n";
    win::WriteConsole(win::ConsoleStream::Error, line.c_str());
  }
  win::MessageBox(app.mainWindow, message, "Socket Error", win::MB_OK | win::MB_ICONEXCLAMATION);
  LogSocketErrorMeaning(code);
}
