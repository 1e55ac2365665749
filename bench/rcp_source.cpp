// A fast scripted rcp -f for bench/run.sh: it listens on port 514 of a
// loopback address, takes the rcmd handshake of each connection it accepts
// and, whatever was asked, plays one of two sources, answering as fast as
// the client lets it:
//
//   rcp_source ADDR files DIR    every regular file of DIR (sorted), one C
//                                record each; a file's data and its status
//                                go in one send, every reply is awaited
//   rcp_source ADDR warnings N   N warnings of two bytes ("\1\n"), then one
//                                empty file, so the client's answer to its
//                                record means every warning was taken
//   rcp_source ADDR paced BYTES  one file of BYTES bytes (paced.dat) sent
//                                at a steady pace: 1 KiB every 80 us, on a
//                                clock, however fast the client reads
//
// It serves ROUNDS connections (environment, default 1), prints the seconds
// from each handshake to the client's last answer, one line a connection,
// and ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "socket_io.h"

namespace {

struct File {
  std::string name;
  std::string data;
};

bool Answered(int fd) {
  char byte = 1;
  return ReadByte(fd, &byte) && byte == '\0';
}

bool Handshake(int fd) {
  char byte = 0;
  for (int field = 0; field < 4;) {  // second port, local user, remote user, command
    if (!ReadByte(fd, &byte)) return false;
    if (byte == '\0') ++field;
  }
  return SendAll(fd, std::string(1, '\0')) && Answered(fd);  // and the client's first 0
}

std::string Record(const File& file) {
  return "C0644 " + std::to_string(file.data.size()) + " " + file.name + "\n";
}

bool PlayFiles(int fd, const std::vector<File>& files) {
  for (const File& file : files)
    if (!SendAll(fd, Record(file)) || !Answered(fd) || !SendAll(fd, file.data + '\0') || !Answered(fd))
      return false;
  return true;
}

bool PlayWarnings(int fd, long count) {
  std::string chunk;
  for (int i = 0; i < 65536; ++i) chunk += "\1\n";
  for (long sent = 0; sent < count;) {
    long now = std::min<long>(65536, count - sent);
    if (!SendAll(fd, chunk.substr(0, static_cast<std::size_t>(now) * 2))) return false;
    sent += now;
  }
  return PlayFiles(fd, {{"last.dat", ""}});
}

// 12.8 MB/s in pieces that a client reading as they come waits for, each
// one: a steady slow peer. Deadlines on the clock keep the pace whatever a
// wake-up costs, and a small timer slack keeps each piece on time.
constexpr long PIECE_BYTES = 1024;
constexpr std::chrono::microseconds PIECE_EVERY{80};

bool PlayPaced(int fd, long bytes) {
  // Each piece goes out as it is written, whenever the client acknowledges.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!SendAll(fd, "C0644 " + std::to_string(bytes) + " paced.dat\n") || !Answered(fd)) return false;
  const std::string piece(PIECE_BYTES, 'p');
  timespec next;
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (long sent = 0; sent < bytes;) {
    long now = std::min(PIECE_BYTES, bytes - sent);
    if (!SendAll(fd, piece.substr(0, static_cast<std::size_t>(now)))) return false;
    sent += now;
    next.tv_nsec += std::chrono::nanoseconds(PIECE_EVERY).count();
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return SendAll(fd, std::string(1, '\0')) && Answered(fd);
}

std::vector<File> ReadFiles(const std::string& dir) {
  std::vector<File> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({entry.path().filename().string(), {std::istreambuf_iterator<char>(in), {}}});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

int Listen(const char* address) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(514);
  if (::inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 4) != 0) {
    std::perror("rcp_source: listen");
    std::exit(1);
  }
  return listener;
}

void Close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char rest[256];
  while (::recv(fd, rest, sizeof rest, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[2] : "";
  if (mode != "files" && mode != "warnings" && mode != "paced") {
    std::fprintf(stderr, "usage: rcp_source ADDR files DIR | rcp_source ADDR warnings N | rcp_source ADDR paced BYTES\n");
    return 2;
  }
  std::vector<File> files;
  if (mode == "files") files = ReadFiles(argv[3]);
  long count = mode == "files" ? 0 : std::atol(argv[3]);
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  const char* rounds_text = std::getenv("ROUNDS");
  int rounds = rounds_text && *rounds_text ? std::atoi(rounds_text) : 1;
  int listener = Listen(argv[1]);
  std::printf("listening\n");
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return 1;
    if (!Handshake(fd)) {
      Close(fd);
      std::printf("failed\n");
      std::fflush(stdout);
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    bool whole = mode == "warnings" ? PlayWarnings(fd, count) : mode == "paced" ? PlayPaced(fd, count) : PlayFiles(fd, files);
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    Close(fd);
    if (whole) {
      std::printf("%.3f\n", spent.count());
    } else {
      std::printf("failed\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
