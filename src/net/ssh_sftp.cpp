// The Browse dialog's listing over ssh: the server's SFTP on a session
// logged in as for a copy, its channel a socket of the boundary, read and
// written by our own client on this thread.
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <memory>
#include <string>
#include <utility>

#include "net/listing.h"
#include "net/listing_waits.h"
#include "net/sftp_client.h"
#include "net/sftp_listing.h"

using namespace winsock;
using namespace sshcore;

namespace {

// The sftp subsystem on a channel of its own, requested as a command is.
Channel OpenSftpChannel(ssh_session session) {
  return OpenChannel(session, [](ssh_channel channel) { return ssh_channel_request_sftp(channel); });
}

}  // namespace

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
