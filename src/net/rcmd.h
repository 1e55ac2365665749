// The remote command connection: a reserved local port, the rcmd handshake.
#pragma once

#include <cstdint>
#include <string>

#include "net/winsock.h"

// The connected socket, or INVALID_SOCKET after the reason was shown. host is
// replaced by the official name as soon as the look-up succeeds. localUser
// goes only when root calls: anyone else's handshake names their login name.
winsock::SOCKET rcmd(std::string* host, std::uint16_t port, const char* localUser,
                     const char* remoteUser, const char* command);
// Which local port a connection comes from.
enum class LocalPort { Reserved, Any };
// Looks host up and connects to port (network order), trying every address of
// either family with the retries and reports of rcmd: the next lower reserved
// port when one is taken, a few tries after a refusal, then the host's next
// address. The connected socket, or INVALID_SOCKET after the reason was shown
// (WSAEINTR, without a box, when the user cancelled). host becomes the
// official name, as for rcmd.
winsock::SOCKET ConnectToHost(std::string* host, std::uint16_t port, LocalPort localPort);
// A box with text (or "Socket Error") and the sockets' last error code.
void ShowSocketError(const char* text);
// text as one word of a POSIX shell: as it stands when nothing in it is
// special, else in single quotes (a quote as '\'').
std::string ShellWord(const std::string& text);
// A TCP socket of family bound to a reserved port, searched downward from
// *portCounter.
winsock::SOCKET BindReservedPort(std::uint16_t* portCounter, int family = winsock::AF_INET_);
// Dispatches pending window messages, for up to limit seconds while they keep coming.
void PumpMessagesFor(std::int32_t limit);
