#include "peers/scripted_sftp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "net/testing.h"
#include "net/winsock.h"

namespace peers {

namespace {

bool ReadAll(int fd, char* buffer, std::size_t length) {
  while (length > 0) {
    ssize_t got = ::read(fd, buffer, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::uint32_t U32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

const std::string ScriptedSftp::CLOSE = "\xff close";

ScriptedSftp::ScriptedSftp(Script script, std::vector<std::pair<std::string, std::string>> extensions)
    : script_(std::move(script)), extensions_(std::move(extensions)) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
  server_ = ends[0];
  client_ = winsock::AdoptConnectedSocket(ends[1]);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSftp::~ScriptedSftp() {
  ::shutdown(server_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(server_);
}

void ScriptedSftp::awaitClientGone() {
  if (thread_.joinable()) thread_.join();
}

int ScriptedSftp::requests(std::uint8_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (std::uint8_t seen : seen_) count += seen == type;
  return count;
}

void ScriptedSftp::Serve() {
  for (;;) {
    char header[4];
    if (!ReadAll(server_, header, 4)) return;
    std::uint32_t length = U32(std::string(header, 4), 0);
    if (length == 0 || length > sftp::MAX_PACKET) return;
    SftpRequest request;
    request.body.resize(length);
    if (!ReadAll(server_, request.body.data(), length)) return;
    request.type = static_cast<std::uint8_t>(request.body[0]);
    if (request.type != sftp::INIT) {
      request.id = U32(request.body, 1);
      std::uint32_t pathLength = U32(request.body, 5);
      if (request.body.size() >= 9 && pathLength <= request.body.size() - 9) request.path = request.body.substr(9, pathLength);
      asked_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(request.type);
    }
    std::string answer = script_(request);
    if (request.type == sftp::INIT && answer.empty()) {
      sftp::Writer version;
      version.Begin(sftp::VERSION).U32(3);
      for (const auto& [name, data] : extensions_) version.String(name).String(data);
      answer = version.Bytes();
    }
    if (answer == CLOSE) {
      ::shutdown(server_, SHUT_RDWR);
      return;
    }
    // A client that has gone still had its say: what it sent is read on.
    if (!answer.empty()) WriteAll(server_, answer);
  }
}

std::string ScriptedSftp::Status(std::uint32_t id, std::uint32_t code, const std::string& text) {
  return sftp::Writer().Begin(sftp::STATUS, id).U32(code).String(text).String("").Bytes();
}

std::string ScriptedSftp::Handle(std::uint32_t id, const std::string& handle) {
  return sftp::Writer().Begin(sftp::HANDLE, id).String(handle).Bytes();
}

std::string ScriptedSftp::Attrs(std::uint32_t id, std::uint32_t permissions, std::uint64_t size) {
  sftp::Attributes attributes;
  attributes.flags = sftp::ATTR_PERMISSIONS | sftp::ATTR_SIZE | sftp::ATTR_ACMODTIME;
  attributes.permissions = permissions;
  attributes.size = size;
  attributes.mtime = attributes.atime = 1700000000;
  return sftp::Writer().Begin(sftp::ATTRS, id).Attrs(attributes).Bytes();
}

std::string ScriptedSftp::Name(std::uint32_t id, const std::vector<std::pair<std::string, std::uint32_t>>& names) {
  sftp::Writer writer;
  writer.Begin(sftp::NAME, id).U32(static_cast<std::uint32_t>(names.size()));
  for (const auto& [name, permissions] : names) {
    sftp::Attributes attributes;
    attributes.flags = sftp::ATTR_PERMISSIONS | sftp::ATTR_SIZE;
    attributes.permissions = permissions;
    attributes.size = 7;
    writer.String(name).String(name).Attrs(attributes);
  }
  return writer.Bytes();
}

std::string ScriptedSftp::Raw(const std::string& body) {
  std::string packet(4, '\0');
  for (int i = 0; i < 4; ++i) packet[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xFF);
  return packet + body;
}

}  // namespace peers
