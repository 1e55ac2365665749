// A bare TCP client, for the tests of the peers themselves: it goes around
// the program's own sockets so a fault in either cannot hide the other's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace peers {

class RawClient {
 public:
  // Connects to address:port, from a reserved local port (1023 down to 512,
  // as rcmd does) when asked. Throws std::runtime_error on failure.
  RawClient(const std::string& address, uint16_t port, bool reservedLocalPort);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  uint16_t localPort() const { return localPort_; }
  void send(std::string_view bytes);
  std::string read(size_t n);  // short on close
  std::string readUntilClose();
  void close();

 private:
  int fd_ = -1;
  uint16_t localPort_ = 0;
};

}  // namespace peers
