// Whole writes and single-byte reads on a socket, for the benchmarks' own
// stand-in peers (plain POSIX, none of tarn's code).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

inline bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool ReadByte(int fd, char* byte) { return ::recv(fd, byte, 1, MSG_WAITALL) == 1; }
