// The rsh transport: the rsh service's rcmd handshake, Berkeley rcp at the
// far end.
#include <string>

#include "net/listing.h"
#include "net/rcmd.h"
#include "net/transport.h"
#include "net/winsock.h"

namespace {

// Looked up by socket error: the first arises while binding the local port, the second when the
// host refuses the connection.
constexpr SocketAdvice RSH_ADVICE[] = {
    {winsock::WSAEACCES,
     "no right to a reserved local port, which the rsh service insists on: give this binary "
     "the capability with: sudo setcap cap_net_bind_service=+ep ",
     true},
    {winsock::WSAECONNREFUSED,
     "connection refused: the host runs no rsh service on that port; start one there "
     "(Debian: rsh-server) or check the host name"},
};

// Hands rcmd a copy of the host name, since rcmd overwrites it with the official one.
winsock::SOCKET RshConnect(const RemoteLogin& login, const std::string& command) {
  std::string host = login.host;
  return rcmd(&host, login.commandPort, login.localUser, login.remoteUser, command.c_str());
}

}  // namespace

// rcmd itself reads connectionAdvice from this table, so ListOverRsh, which calls rcmd without
// going through connect, gets the same advice.
const TransportTable RSH_TRANSPORT = {
    .kind = Transport::Rsh,
    .name = "rsh",
    .copyProgram = "rcp",
    .endOfOptionsBeforePath = false,
    .connect = RshConnect,
    .defaultsToLocalUser = true,
    .localUserApplies = true,
    .takeSwitchLines = nullptr,
    .takeRemoteFailure = nullptr,  // rcmd passes on no exit status
    .list = ListOverRsh,
    .connectionAdvice = RSH_ADVICE,
};
