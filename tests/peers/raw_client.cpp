/*
 * Opens one blocking IPv4 connection and moves raw bytes over it. The constructor connects, after
 * binding a reserved port if asked, and notes the local port; send then writes everything it is
 * given, and the two reads collect bytes up to a count or end of file. Both directions retry EINTR
 * and throw std::runtime_error on other errors.
 */
#include "peers/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace peers {
namespace {

[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Binds fd to the highest free reserved port, like rresvport.
uint16_t BindReserved(int fd) {
  // Only a port in use moves the search down, say from 1023 to 1022. Another error, such as a
  // missing privilege, would recur on each port, so it ends the search.
  for (uint16_t port = 1023; port >= 512; --port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return port;
    if (errno != EADDRINUSE) Throw("bind a reserved port");
  }
  errno = EAGAIN;
  Throw("bind a reserved port");
}

}  // namespace

RawClient::RawClient(const std::string& address, uint16_t port, bool reservedLocalPort) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &remote.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Throw("socket");
  // The destructor does not run for an object whose constructor throws, so the socket has to be
  // closed here.
  try {
    if (reservedLocalPort) BindReserved(fd_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      Throw("connect to " + address + ":" + std::to_string(port));
  } catch (...) {
    ::close(fd_);
    throw;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  localPort_ = ntohs(local.sin_port);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Throw("send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RawClient::read(size_t n) {
  std::string out;
  char chunk[4096];
  while (out.size() < n) {
    // Never asks for more than is still wanted, so later bytes stay in the socket for the next
    // read: for n = 5000 the first call takes at most 4096.
    ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Throw("recv");
    if (got == 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

std::string RawClient::readUntilClose() {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Throw("recv");
    if (got == 0) return out;
    out.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace peers
