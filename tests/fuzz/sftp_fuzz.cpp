// The SFTP client's packet reader: any bytes as what a server sends.
//
// Input: one byte that says how many requests are kept in flight, then the
// server's bytes. Invariants: every reply handed on answers a request in
// flight, at most once; a listing on the same bytes stays within its bounds
// and names its directory as an absolute path; nothing is left open.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "net/listing.h"
#include "net/sftp_client.h"
#include "net/sftp_listing.h"
#include "net/testing.h"
#include "net/winsock.h"

namespace {

struct Kept : ListingSink {
  std::string directory;
  std::size_t entries = 0;
  bool tooLong = false;
  void Directory(const std::string& path) override { directory = path; }
  bool Entry(RemoteEntry entry) override {
    ++entries;
    tooLong = tooLong || entry.name.size() > MAX_NAME_BYTES;
    return true;
  }
  bool KeepGoing() override { return true; }
};

// A client on a socket pair whose other end already holds the input (it
// fits the pair's buffer) and has ended; the requests go into the buffer.
winsock::SOCKET ServedBy(std::string_view input, int* server) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fuzz::Fail("socketpair", input);
  int size = 1 << 20;
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::write(ends[0], input.data(), input.size()) != static_cast<ssize_t>(input.size())) fuzz::Fail("write", input);
  ::shutdown(ends[0], SHUT_WR);
  *server = ends[0];
  return winsock::AdoptConnectedSocket(ends[1]);
}

void CheckReplies(std::string_view input, std::size_t inFlight) {
  int server;
  SftpClient client(ServedBy(input, &server));
  std::set<std::uint32_t> asked;
  if (client.Start()) {
    for (int rounds = 0; rounds < 64 && client.Usable(); ++rounds) {
      while (client.InFlight() < inFlight) {
        std::uint32_t id;
        client.Request(sftp::STAT, &id).String("x");
        if (!client.Send()) break;
        asked.insert(id);
      }
      std::optional<sftp::Reply> reply = client.NextReply();
      if (!reply) break;
      if (asked.erase(reply->id) != 1) fuzz::Fail("a reply to no request in flight was handed on", input);
    }
  }
  ::close(server);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  winsock::WSADATA data;
  winsock::WSAStartup(0x0101, &data);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckReplies(input, 1 + data[0] % 8);
  {
    int server;
    Kept kept;
    ListingResult result;
    {
      SftpClient client(ServedBy(input, &server));
      result = ListOverSftp(client, "", &kept);
    }
    ::close(server);
    if (kept.entries > MAX_LISTED_ENTRIES || kept.tooLong) fuzz::Fail("a listing beyond its bounds", input);
    if (!kept.directory.empty() && kept.directory[0] != '/') fuzz::Fail("the directory is no absolute path", input);
    if (result.end == ListingEnd::Complete && kept.directory.empty())
      fuzz::Fail("a complete listing of no directory", input);
  }
  if (winsock::OpenSocketCount() != 0) fuzz::Fail("a socket was left open", input);
  return 0;
}
