#include "net/rcmd.h"

#include <cstring>
#include <string>
#include <string_view>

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

// What in.rshd answers when neither ~/.rhosts nor /etc/hosts.equiv trusts
// the client's host and login name.
constexpr std::string_view NOT_TRUSTED = "Permission denied.\n";
// The refusal text is one line of an error text's length; a server that
// sends more without a line end is cut off there.
constexpr std::size_t MAX_REFUSAL_BYTES = 511;

// The server's text after a refusing status byte, through its line end, then
// CR LF; its NULs are dropped. The text logged; empty when it was cut.
std::string LogRefusal(SOCKET s) {
  std::string text;
  char c = 0;
  for (std::size_t read = 0; c != '\n' && recv(s, &c, 1, 0) == 1; ++read) {
    if (read == MAX_REFUSAL_BYTES && c != '\n') {
      LogError("%s... (cut: the server's text goes on past %zu bytes)\r\n", text.c_str(), MAX_REFUSAL_BYTES);
      return {};
    }
    if (c) text += c;
  }
  LogError("%s\r\n", text.c_str());
  return text;
}

// The server's status byte: 0 accepts; otherwise its text is logged, and
// a refusal of trust says where the trust is given.
bool ReadHandshakeStatus(SOCKET s, const char* officialName, const std::string& sender) {
  char status = 0;
  int got = recv(s, &status, 1, 0);
  if (got == 0) {
    ShowConnectionClosed(officialName);
    return false;
  }
  if (got != 1) {
    if (!Cancelled()) ShowSocketError(officialName);
    return false;
  }
  if (status == 0) return true;
  if (LogRefusal(s) == NOT_TRUSTED)
    LogError("rcmd: the remote user's ~/.rhosts (or the host's /etc/hosts.equiv) must name this host, "
             "as the remote host finds its address, and the login name %s\r\n",
             sender.c_str());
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
  if (ReadHandshakeStatus(s, host->c_str(), sender)) return s;
  CloseKeepingError(s);
  return INVALID_SOCKET;
}
