#include "net/rcmd.h"

#include <cstring>

#include "log/log.h"
#include "platform/win/win.h"

using namespace winsock;

namespace {

constexpr std::uint16_t FIRST_RESERVED_PORT = 1023;
constexpr std::uint16_t BELOW_RESERVED_PORTS = 512;
constexpr int LAST_BACKOFF = 16;

std::string pumpHistory;  // PumpMessagesFor, for tests; reset by them

sockaddr_in RemoteAddress(const hostent* host, const char* address, std::uint16_t port) {
  sockaddr_in remote;
  std::memset(&remote, 0, sizeof remote);
  remote.sin_family = host->h_addrtype;
  remote.sin_port = port;
  std::memcpy(&remote.sin_addr, address, static_cast<size_t>(host->h_length));
  return remote;
}

in_addr AddressAt(const char* address) {
  in_addr value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

void SendHandshakeField(SOCKET s, const char* text) {
  send(s, text, static_cast<int>(std::strlen(text)) + 1, 0);
}

// Closes s after a failed call, which stays the last error; its code.
int CloseKeepingError(SOCKET s) {
  int code = WSAGetLastError();
  closesocket(s);
  WSASetLastError(code);
  return code;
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

}  // namespace

SOCKET rcmd(std::string* host, std::uint16_t port, const char* localUser, const char* remoteUser,
            const char* command) {
  std::uint16_t portCounter = FIRST_RESERVED_PORT;
  int backoff = 1;
  WSASetLastError(0);  // a WSAEINTR left at the end is this call's own cancel
  hostent* found = gethostbyname(host->c_str());
  if (!found) {
    LogError("error: host %s unknown\r\n", host->c_str());
    return INVALID_SOCKET;
  }
  *host = found->h_name;
  char** cursor = found->h_addr_list;

  for (;;) {
    SOCKET s = BindReservedPort(&portCounter);
    if (s == INVALID_SOCKET) {
      ShowSocketError("rcmd: socket");
      return INVALID_SOCKET;
    }
    sockaddr_in remote = RemoteAddress(found, *cursor, port);
    if (connect(s, &remote, sizeof remote) == 0) {
      send(s, "", 1, 0);
      SendHandshakeField(s, localUser);
      SendHandshakeField(s, remoteUser);
      SendHandshakeField(s, command);
      if (ReadHandshakeStatus(s, host->c_str())) return s;
      CloseKeepingError(s);
      return INVALID_SOCKET;
    }

    int code = CloseKeepingError(s);
    if (code == WSAEINTR) return INVALID_SOCKET;
    if (code == WSAEADDRINUSE) {
      --portCounter;
      // Below the reserved range a connection would be refused by the server anyway.
      if (portCounter <= BELOW_RESERVED_PORTS) {
        ShowSocketError("rcmd: socket");
        return INVALID_SOCKET;
      }
      continue;
    }
    if (code == WSAECONNREFUSED && backoff <= LAST_BACKOFF) {
      PumpMessagesFor(backoff);
      backoff *= 2;
      continue;
    }
    if (cursor[1]) {
      LogPrintf("connect to address %s: ", inet_ntoa(AddressAt(*cursor)));
      ShowSocketError(nullptr);
      ++cursor;
      LogPrintf("Trying %s...\n", inet_ntoa(AddressAt(*cursor)));
      continue;
    }
    ShowSocketError(host->c_str());
    return INVALID_SOCKET;
  }
}

SOCKET BindReservedPort(std::uint16_t* portCounter) {
  SOCKET s = socket(AF_INET_, SOCK_STREAM_, 0);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET_;
  local.sin_addr.s_addr = INADDR_ANY_;
  for (;;) {
    local.sin_port = htons(*portCounter);
    if (bind(s, &local, sizeof local) == 0) return s;
    if (WSAGetLastError() != WSAEADDRINUSE || --*portCounter == BELOW_RESERVED_PORTS) {
      CloseKeepingError(s);
      return INVALID_SOCKET;
    }
  }
}

void PumpMessagesFor(std::int32_t limit) {
  pumpHistory += std::to_string(limit) + " ";
  win::DWORD start = win::GetTickCount();
  win::MSG msg;
  while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) {
    win::DispatchMessage(&msg);
    if (win::GetTickCount() - start >= static_cast<win::DWORD>(limit) * 1000u) return;
  }
}

const std::string& PumpHistoryForTests() { return pumpHistory; }
void ResetPumpHistoryForTests() { pumpHistory.clear(); }
