// The sftp transport: the server's SFTP on an ssh session, our own client
// doing the engine's scp command, so the engine reads and writes scp's
// records as with ssh.
#include <string>

#include "net/listing.h"
#include "net/ssh.h"
#include "net/transport.h"
#include "net/winsock.h"

namespace {

constexpr SocketAdvice SFTP_ADVICE[] = {
    {winsock::WSAECONNREFUSED,
     "connection refused: the host runs no ssh server on that port; start one there "
     "(Debian: openssh-server), or check the host name and the Port of ~/.ssh/config"},
};

winsock::SOCKET SftpConnectAs(const RemoteLogin& login, const std::string& command) {
  return SftpConnect(login.host, login.remoteUser, command);
}

}  // namespace

const TransportTable SFTP_TRANSPORT = {
    .kind = Transport::Sftp,
    .name = "sftp",
    .copyProgram = "scp",  // the command our SFTP copy takes; no program runs on the remote
    .endOfOptionsBeforePath = true,
    .connect = SftpConnectAs,
    .defaultsToLocalUser = false,
    .localUserApplies = false,
    .takeSwitchLines = SetSshCommandLineOptions,  // the same session as ssh's
    .takeRemoteFailure = SshTakeRemoteFailure,  // our copy's failures are noted there
    .list = ListOverSsh,
    .connectionAdvice = SFTP_ADVICE,
};
