// The Browse dialog's listing over ssh: the server's SFTP on a session
// logged in as for a copy, its channel a socket of the boundary, read and
// written by our own client on this thread.
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

#include "net/listing.h"
#include "net/listing_waits.h"
#include "net/sftp_client.h"
#include "net/sftp_copy.h"
#include "net/sftp_listing.h"

using namespace winsock;
using namespace sshcore;

namespace {

// The sftp subsystem on a channel of its own, requested as a command is.
Channel OpenSftpChannel(ssh_session session) {
  return OpenChannel(session, [](ssh_channel channel) { return ssh_channel_request_sftp(channel); });
}

}  // namespace

std::unique_ptr<StreamEnd> sshcore::SftpStreamOnSession(std::unique_ptr<Link> link, const std::string& command) {
  SftpCopyRequest request;
  if (!SftpCopyRequestOf(command, &request, NoteRemoteFailure)) {
    LogError("sftp: no copy of ours: %s\r\n", command.c_str());
    return nullptr;
  }
  Channel channel = OpenSftpChannel(link->session.get());
  if (!channel) return nullptr;
  // Requests go out one by one while replies stream in: Nagle would hold
  // each small one until the server's delayed acknowledgement.
  int on = 1;
  ::setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto client = std::make_unique<SftpClient>(AdoptChannel(std::move(link), std::move(channel)));
  if (!client->Start()) {
    if (!client->Cancelled()) LogError("sftp: the host offers no working SFTP (%s)\r\n", client->Failure().c_str());
    WSASetLastError(client->Cancelled() ? WSAEINTR : WSAECONNRESET);
    return nullptr;
  }
  return SftpCopyStream(std::move(client), std::move(request));
}

SOCKET SftpConnect(const std::string& host, const char* remoteUser, const std::string& command) {
  std::unique_ptr<Link> link = LoggedIn(host, remoteUser);
  if (!link) return INVALID_SOCKET;
  std::unique_ptr<StreamEnd> stream = SftpStreamOnSession(std::move(link), command);
  return stream ? AdoptStream(std::move(stream)) : INVALID_SOCKET;
}

ListingResult SshList(const ListingRequest& request, ListingSink* sink) {
  std::unique_ptr<Link> link = LoggedIn(request.host, request.remoteUser.empty() ? nullptr : request.remoteUser.c_str());
  if (!link) return {Cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed,
                     "could not connect to the host (the log says why)"};
  Channel channel = OpenSftpChannel(link->session.get());
  if (!channel) return {Cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed,
                        "the host offers no SFTP (the log says why)"};
  SftpClient client(AdoptChannel(std::move(link), std::move(channel)));
  return ListOverSftp(client, request.path, sink);
}

// Over ssh no shell is involved: the server's SFTP lists the directory.
ListingResult ListOverSsh(const ListingRequest& request, ListingSink* sink, bool (*cancelWanted)()) {
  ListingWaits waits(cancelWanted);
  return SshList(request, sink);
}
