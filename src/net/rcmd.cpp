#include "net/rcmd.h"

#include <cstring>

#include "app/app.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/socket_error.h"
#include "net/transport.h"
#include "platform/win/win.h"

using namespace winsock;

namespace {

void SendHandshakeField(SOCKET s, const char* text) {
  send(s, text, static_cast<int>(std::strlen(text)) + 1, 0);
}

// A blocking call the user cancelled: the attempt ends at once, without a
// box, and the caller finds WSAEINTR.
bool Cancelled() { return WSAGetLastError() == WSAEINTR; }

// The server's status byte: 0 accepts; otherwise its text is logged.
bool ReadHandshakeStatus(SOCKET s, const char* officialName) {
  char status = 0;
  if (recv(s, &status, 1, 0) != 1) {
    if (!Cancelled()) ShowSocketError(officialName);
    return false;
  }
  if (status == 0) return true;
  char c = 0;
  while (c != '\n' && recv(s, &c, 1, 0) == 1) {
    if (c) LogError("%c", c);
  }
  LogError("\r\n");
  return false;
}

// The rsh service believes the local user name it is told, and the right to
// its reserved ports is every local user's: only root may name another user.
// False when this user has no login name to send.
bool HandshakeLocalUser(const char* asked, std::string* name) {
  if (win::IsUserAnAdmin()) {
    *name = asked;
    return true;
  }
  char login[win::UNLEN + 1];
  win::DWORD size = sizeof login;
  if (!win::GetUserName(login, &size)) return false;
  *name = login;
  return true;
}

}  // namespace

SOCKET rcmd(std::string* host, std::uint16_t port, const char* localUser, const char* remoteUser,
            const char* command) {
  WSASetLastError(0);  // a WSAEINTR left at the end is this call's own cancel
  std::string sender;
  if (!HandshakeLocalUser(localUser, &sender)) {
    LogPrintf("rcmd: this user id has no passwd entry, so no login name to send: not connecting\r\n");
    return INVALID_SOCKET;
  }
  SOCKET s = ConnectToHost(host, port, LocalPort::Reserved, RSH_TRANSPORT.connectionAdvice);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  send(s, "", 1, 0);
  SendHandshakeField(s, sender.c_str());
  SendHandshakeField(s, remoteUser);
  SendHandshakeField(s, command);
  if (ReadHandshakeStatus(s, host->c_str())) return s;
  CloseKeepingError(s);
  return INVALID_SOCKET;
}
