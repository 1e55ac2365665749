// Hosts and their addresses as both transports take them: the host as the
// user types it, and the addresses a connection tries in turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/winsock.h"

struct AddressListFree {
  void operator()(winsock::addrinfo* list) const { winsock::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<winsock::addrinfo, AddressListFree>;

// Every address of host (a name or a literal of either family) for a stream
// connection to port (network byte order), in the order the system prefers;
// the first entry's ai_canonname is the official name. Empty when the look-up
// failed; WSAGetLastError says why.
AddressList LookUpHostAddresses(const char* host, std::uint16_t port);

// The address as the log names it: dotted decimal, or the IPv6 text form.
std::string PrintedAddress(const winsock::addrinfo& entry);

// Whether host is an IPv6 address in brackets ("[2001:db8::1]", or with the
// zone of a link-local one, "[fe80::1%eth0]"), the one form of a host that
// holds a ':'.
bool IsBracketedIpv6(std::string_view host);
// The host a connection looks up: "[::1]" names ::1; any other host as it is.
std::string_view WithoutBrackets(std::string_view host);

// host without the zone of an IPv6 literal ("fe80::1%eth0": "fe80::1"); any
// other host as it is.
std::string_view WithoutZone(std::string_view host);
