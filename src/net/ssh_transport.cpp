// The ssh transport: OpenSSH's scp at the far end of an ssh channel.
#include <string>

#include "net/listing.h"
#include "net/ssh.h"
#include "net/transport.h"
#include "net/winsock.h"

namespace {

constexpr SocketAdvice SSH_ADVICE[] = {
    {winsock::WSAECONNREFUSED,
     "connection refused: the host runs no ssh server on that port; start one there "
     "(Debian: openssh-server), or check the host name and the Port of ~/.ssh/config"},
};

winsock::SOCKET SshConnectAs(const RemoteLogin& login, const std::string& command) {
  return SshConnect(login.host, login.remoteUser, command);
}

}  // namespace

const TransportTable SSH_TRANSPORT = {
    .kind = Transport::Ssh,
    .name = "ssh",
    .copyProgram = "scp",
    .endOfOptionsBeforePath = true,  // OpenSSH's scp ends its options before a path that looks like one
    .connect = SshConnectAs,
    .defaultsToLocalUser = false,
    .localUserApplies = false,  // ssh logs in as the remote user alone
    .takeSwitchLines = SetSshCommandLineOptions,
    .takeRemoteFailure = SshTakeRemoteFailure,
    .list = ListOverSsh,
    .connectionAdvice = SSH_ADVICE,
};
