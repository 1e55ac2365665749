// The connection both transports make to a host, and the waits around it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "net/socket_error.h"
#include "net/winsock.h"

// Which local port a connection comes from.
enum class LocalPort { Reserved, Any };
// Looks host up and connects to port (network order), trying every address of
// either family with the retries and reports of rcmd: the next lower reserved
// port when one is taken, a few tries after a refusal, then the host's next
// address. The connected socket, or INVALID_SOCKET after the reason was shown
// with the transport's advice (WSAEINTR, without a box, when the user
// cancelled). host becomes the official name, as for rcmd.
winsock::SOCKET ConnectToHost(std::string* host, std::uint16_t port, LocalPort localPort,
                              std::span<const SocketAdvice> advice);
// A TCP socket of family bound to a reserved port, searched downward from
// *portCounter.
winsock::SOCKET BindReservedPort(std::uint16_t* portCounter, int family = winsock::AF_INET_);
// Closes s after a failed call, which stays the last error; its code.
int CloseKeepingError(winsock::SOCKET s);
// Dispatches pending window messages, for up to limit seconds while they keep coming.
void PumpMessagesFor(std::int32_t limit);
