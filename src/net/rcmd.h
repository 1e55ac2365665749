// The rsh transport's remote command connection: the rcmd handshake from a
// reserved local port.
#pragma once

#include <cstdint>
#include <string>

#include "net/winsock.h"

// The connected socket, or INVALID_SOCKET after the reason was shown. host is
// replaced by the official name as soon as the look-up succeeds. localUser
// goes only when root calls: anyone else's handshake names their login name.
winsock::SOCKET rcmd(std::string* host, std::uint16_t port, const char* localUser,
                     const char* remoteUser, const char* command);
