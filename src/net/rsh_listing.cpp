// The listing source of rsh: the listing script through rcmd, its output
// fed to the parser as it arrives, waited for under the listing's hook.
#include <string>

#include "net/listing.h"
#include "net/rcmd.h"
#include "net/listing_waits.h"
#include "net/winsock.h"
#include "platform/win/win.h"

using namespace winsock;

namespace {

constexpr int READ_SIZE = 4096;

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

