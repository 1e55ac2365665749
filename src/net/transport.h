// How a copy reaches the remote: one table per transport of what differs
// between them. The engine takes a run's table once; the window reads the
// table of the transport chosen. Neither asks which kind it holds.
// A transport is its table (its own file, src/net/<name>_transport.cpp) and
// its row in ALL_TRANSPORTS.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/listing.h"
#include "net/socket_error.h"
#include "net/winsock.h"

// The transports, in the order the main window offers them.
enum class Transport { Rsh, Ssh, Sftp };
// Where neither tarn.ini nor -S names one.
inline constexpr Transport DEFAULT_TRANSPORT = Transport::Rsh;

// Who runs a remote command where.
struct RemoteLogin {
  std::string host;            // as looked up: an IPv6 literal without brackets
  std::uint16_t commandPort;   // the "cmd" service's port, network order (rsh's)
  const char* localUser;       // the Local user field (rsh: sent only for root)
  const char* remoteUser;      // null: none named (see defaultsToLocalUser)
};

struct TransportTable {
  Transport kind;
  const char* name;  // tarn.ini's transport=, -S, the main window's choice
  // The remote copy program ("rcp", "scp"), run as "PROGRAM [-r] [-p] [-d]
  // -t|-f PATH" with the path as typed: the remote's shell expands it.
  const char* copyProgram;
  // A path that starts with '-' follows "--", for a program that would
  // read it as its options.
  bool endOfOptionsBeforePath;
  // Runs command as login: the connected socket, or INVALID_SOCKET after
  // the reason was shown or logged (WSAEINTR left when the user cancelled).
  winsock::SOCKET (*connect)(const RemoteLogin& login, const std::string& command);
  // With no remote user named: the local user (rsh's rule), else none, and
  // the transport decides (ssh: the config's User, else the login name).
  bool defaultsToLocalUser;
  // Whether the Local user field means anything to this transport.
  bool localUserApplies;
  // Takes scp's ssh switches (-P -i -J -o) as ssh_config lines for the
  // connections that follow, until the next call; null where they mean
  // nothing.
  void (*takeSwitchLines)(std::vector<std::string> lines);
  // True, once, after the remote command ended with a failure status (the
  // status was logged); null where the transport is never told.
  bool (*takeRemoteFailure)();
  // The Browse dialog's listing source.
  ListingResult (*list)(const ListingRequest& request, ListingSink* sink, bool (*cancelWanted)());
  // What a failed connection means in this transport's words, looked at
  // before the advice every connection shares.
  std::span<const SocketAdvice> connectionAdvice;
};

extern const TransportTable RSH_TRANSPORT;
extern const TransportTable SSH_TRANSPORT;
extern const TransportTable SFTP_TRANSPORT;
inline constexpr const TransportTable* ALL_TRANSPORTS[] = {&RSH_TRANSPORT, &SSH_TRANSPORT, &SFTP_TRANSPORT};

const TransportTable& TableOf(Transport kind);
// A transport's name (tarn.ini's transport, -S); false for any other word.
bool ParseTransport(const char* word, Transport* transport);
const char* TransportName(Transport transport);
// Every transport's name, as a list in words: "rsh or ssh".
std::string TransportNames();
// Its place in ALL_TRANSPORTS: the row of the main window's choice.
int TransportIndex(Transport transport);
