// The connection both transports make: a host's addresses tried in turn,
// from a reserved local port or any, with rcmd's retries and reports.
#include "net/connect.h"

#include <cstring>

#include "log/log.h"
#include "net/address.h"
#include "net/socket_error.h"
#include "net/testing.h"
#include "platform/win/win.h"

using namespace winsock;

namespace {

constexpr std::uint16_t FIRST_RESERVED_PORT = 1023;
// Stop mark of the downward search: ports 1023 to 513 are tried, 512 is not.
constexpr std::uint16_t BELOW_RESERVED_PORTS = 512;
constexpr int LAST_BACKOFF = 16;

// Any local address of family, on port.
int BindTo(SOCKET s, int family, std::uint16_t port) {
  if (family == AF_INET6_) {
    sockaddr_in6 local;
    std::memset(&local, 0, sizeof local);  // the unspecified address, "::"
    local.sin6_family = AF_INET6_;
    local.sin6_port = htons(port);
    return bind(s, &local, sizeof local);
  }
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET_;
  local.sin_addr.s_addr = INADDR_ANY_;
  local.sin_port = htons(port);
  return bind(s, &local, sizeof local);
}

}  // namespace

// closesocket may set an error of its own, so the failure that led here is saved and put back for
// callers that read it later.
int CloseKeepingError(SOCKET s) {
  int code = WSAGetLastError();
  closesocket(s);
  WSASetLastError(code);
  return code;
}

// Each round uses a fresh socket, since the failed one is closed first. portCounter and backoff
// carry over from one address to the next, so a later address does not start its retries afresh.
// Once the look-up succeeds, host holds the official name, even if no connection follows.
SOCKET ConnectToHost(std::string* host, std::uint16_t port, LocalPort localPort,
                     std::span<const SocketAdvice> advice) {
  std::uint16_t portCounter = FIRST_RESERVED_PORT;
  int backoff = 1;
  WSASetLastError(0);  // a WSAEINTR left at the end is this call's own cancel
  AddressList found = LookUpHostAddresses(host->c_str(), port);
  if (!found) {
    LogError("error: host %s unknown\r\n", host->c_str());
    return INVALID_SOCKET;
  }
  *host = found->ai_canonname;
  const addrinfo* cursor = found.get();
  const bool reserved = localPort == LocalPort::Reserved;

  for (;;) {
    SOCKET s = reserved ? BindReservedPort(&portCounter, cursor->ai_family)
                        : socket(cursor->ai_family, SOCK_STREAM_, 0);
    if (s == INVALID_SOCKET) {
      ShowSocketError(reserved ? "rcmd: socket" : "ssh: socket", advice);
      return INVALID_SOCKET;
    }
    if (connect(s, cursor->ai_addr, static_cast<int>(cursor->ai_addrlen)) == 0) return s;

    int code = CloseKeepingError(s);
    // A cancelled connect ends the whole attempt without a log line; the code stays set for the
    // caller.
    if (code == WSAEINTR) return INVALID_SOCKET;
    if (code == WSAEADDRINUSE && reserved) {
      // portCounter still holds the port just bound, so this steps past it: after 1023 the next
      // search starts at 1022.
      --portCounter;
      // Below the reserved range a connection would be refused by the server anyway.
      if (portCounter <= BELOW_RESERVED_PORTS) {
        ShowSocketError("rcmd: socket", advice);
        return INVALID_SOCKET;
      }
      continue;
    }
    // Refusals retry the same address with limits of 1, 2, 4, 8 and 16; doubling then gives 32,
    // which fails this test and moves on.
    if (code == WSAECONNREFUSED && backoff <= LAST_BACKOFF) {
      PumpMessagesFor(backoff);
      backoff *= 2;
      continue;
    }
    if (cursor->ai_next) {
      LogPrintf("connect to address %s: ", PrintedAddress(*cursor).c_str());
      ShowSocketError(nullptr, advice);
      cursor = cursor->ai_next;
      LogPrintf("Trying %s...\n", PrintedAddress(*cursor).c_str());
      continue;
    }
    ShowSocketError(host->c_str(), advice);
    return INVALID_SOCKET;
  }
}

SOCKET BindReservedPort(std::uint16_t* portCounter, int family) {
  SOCKET s = socket(family, SOCK_STREAM_, 0);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  for (;;) {
    if (BindTo(s, family, *portCounter) == 0) return s;
    // Only WSAEADDRINUSE lowers the port; another error ends the search at once. The counter must
    // come in above 512, as the test is for equality.
    if (WSAGetLastError() != WSAEADDRINUSE || --*portCounter == BELOW_RESERVED_PORTS) {
      CloseKeepingError(s);
      return INVALID_SOCKET;
    }
  }
}

void PumpMessagesFor(std::int32_t limit) {
  NotePumpLimit(limit);
  win::DWORD start = win::GetTickCount();
  win::MSG msg;
  while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) {
    win::DispatchMessage(&msg);
    // The unsigned difference stays right when the tick count wraps; limit is in seconds, ticks in
    // milliseconds.
    if (win::GetTickCount() - start >= static_cast<win::DWORD>(limit) * 1000u) return;
  }
}
