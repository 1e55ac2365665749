// The listing sources of rsh and ssh: the listing script through rcmd, its
// output fed to the parser as it arrives, and SFTP over ssh; both wait
// under the listing's hook.
#include <string>

#include "net/listing.h"
#include "net/rcmd.h"
#include "net/ssh.h"
#include "net/winsock.h"
#include "platform/win/win.h"

using namespace winsock;

namespace {

constexpr int READ_SIZE = 4096;

bool (*listingCancelWanted)() = nullptr;  // a listing source, for the hook while it runs

bool ListingHook() {
  win::ProcessPlatformEvents();
  if (listingCancelWanted && listingCancelWanted()) WSACancelBlockingCall();
  return false;
}

// The hook of the listing's waits, and the one before it given back.
class ListingWaits {
 public:
  explicit ListingWaits(bool (*cancelWanted)()) {
    listingCancelWanted = cancelWanted;
    previous_ = WSASetBlockingHook(ListingHook);
  }
  ~ListingWaits() {
    WSASetBlockingHook(previous_);
    listingCancelWanted = nullptr;
  }
  ListingWaits(const ListingWaits&) = delete;
  ListingWaits& operator=(const ListingWaits&) = delete;

 private:
  BlockingHook previous_ = nullptr;
};

class OwnedSocket {
 public:
  explicit OwnedSocket(SOCKET s) : s_(s) {}
  ~OwnedSocket() { closesocket(s_); }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

ListingResult Interrupted(const char* what) {
  if (WSAGetLastError() == WSAEINTR) return {ListingEnd::Cancelled, {}};
  return {ListingEnd::Failed, what};
}

// The listing command's output, read until it ends; the socket is closed.
ListingResult ReadListing(SOCKET connected, ListingSink* sink) {
  OwnedSocket s(connected);
  RshListingParser parser(sink);
  char buffer[READ_SIZE];
  for (;;) {
    if (!sink->KeepGoing()) return {ListingEnd::Cancelled, {}};
    int got = recv(s.get(), buffer, sizeof buffer, 0);
    if (got < 0) return Interrupted("the connection was lost");
    if (got == 0 || !parser.Feed(std::string_view(buffer, static_cast<std::size_t>(got))))
      return parser.Finish();
  }
}

}  // namespace

ListingResult ListOverRsh(const ListingRequest& request, ListingSink* sink, bool (*cancelWanted)()) {
  ListingWaits waits(cancelWanted);
  servent* service = getservbyname("cmd", "tcp");
  if (!service) return {ListingEnd::Failed, "no cmd/tcp service"};
  std::string host = request.host;
  const std::string& remoteUser = request.remoteUser.empty() ? request.localUser : request.remoteUser;
  SOCKET connected = rcmd(&host, service->s_port, request.localUser.c_str(), remoteUser.c_str(),
                          RshListingCommand(request.path).c_str());
  if (connected == INVALID_SOCKET) return Interrupted("could not connect to the host (the log says why)");
  return ReadListing(connected, sink);
}

// Over ssh no shell is involved: the server's SFTP lists the directory.
ListingResult ListOverSsh(const ListingRequest& request, ListingSink* sink, bool (*cancelWanted)()) {
  ListingWaits waits(cancelWanted);
  return SshList(request, sink);
}
