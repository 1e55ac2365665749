// The ideal reader of a remote rcp -f, for bench/run.sh: the least a client
// can do to fetch one file. It connects from a reserved port to ADDR:514,
// asks LOCAL_USER's REMOTE_USER to run "rcp -f PATH", answers each record and
// writes the data to DEST in 1 MiB pieces, straight from the socket.
//
//   fetch_reader ADDR LOCAL_USER REMOTE_USER PATH DEST    as root
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fetch_reader: %s\n", what);
  std::exit(1);
}

void SendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) Fail("send");
    done += static_cast<std::size_t>(n);
  }
}

char ReadByte(int fd) {
  char byte;
  if (::recv(fd, &byte, 1, MSG_WAITALL) != 1) Fail("the remote closed");
  return byte;
}

std::string ReadLine(int fd) {
  std::string line;
  for (char byte = ReadByte(fd); byte != '\n'; byte = ReadByte(fd)) line += byte;
  return line;
}

int Connect(const char* address) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(514);
  if (::inet_pton(AF_INET, address, &remote.sin_addr) != 1) Fail("not an address");
  for (int port = 1023; port > 512; --port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
      return fd;
    ::close(fd);
  }
  Fail("no reserved port would connect");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: fetch_reader ADDR LOCAL_USER REMOTE_USER PATH DEST\n");
    return 2;
  }
  int fd = Connect(argv[1]);
  std::string command = std::string("rcp -f ") + argv[4];
  SendAll(fd, std::string("0", 2) + argv[2] + '\0' + argv[3] + '\0' + command + '\0');
  if (ReadByte(fd) != '\0') Fail("the remote refused the command");
  SendAll(fd, std::string(1, '\0'));
  std::string record = ReadLine(fd);
  while (record[0] == 'T') {
    SendAll(fd, std::string(1, '\0'));
    record = ReadLine(fd);
  }
  if (record[0] != 'C') Fail(("not a file record: " + record).c_str());
  long long size = std::strtoll(record.c_str() + 6, nullptr, 10);
  int out = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) Fail("cannot create the destination");
  SendAll(fd, std::string(1, '\0'));
  constexpr std::size_t CHUNK = 1 << 20;
  std::vector<char> buffer(CHUNK);
  for (long long left = size; left > 0;) {
    std::size_t want = static_cast<std::size_t>(std::min<long long>(left, CHUNK));
    ssize_t got = ::recv(fd, buffer.data(), want, MSG_WAITALL);
    if (got <= 0) Fail("the remote closed in the data");
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) Fail("write");
    left -= got;
  }
  if (ReadByte(fd) != '\0') Fail("the remote reported an error");
  SendAll(fd, std::string(1, '\0'));
  ::close(out);
  char rest;
  while (::recv(fd, &rest, 1, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
