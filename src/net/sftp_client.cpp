/*
 * Speaks SFTP version 3 over one connected socket with blocking calls. Start settles the version
 * and has to succeed before any request. Request builds a packet in the shared writer_, Send
 * records its id in inFlight_, and Await finds the matching answer, reading through NextReply,
 * NextPacket and Receive and keeping answers to other requests in early_. Failures come in two
 * grades: a refusing status only sets failure_ and leaves the session usable, while a lost
 * connection, a cancel or a malformed packet goes through Break, after which Send and NextReply
 * fail at once.
 */
#include "net/sftp_client.h"

#include <algorithm>
#include <utility>

using namespace winsock;

namespace {

constexpr std::uint32_t kVersion = 3;
// What fits a packet of MAX_PACKET besides the data: a READ or WRITE asks
// no more.
constexpr std::uint64_t kDataRoom = sftp::MAX_PACKET - 1024;

// A limit of 0 keeps the fallback. The cap is applied in 64 bits before narrowing: a limit of 2^32
// narrowed first would turn into 0.
std::uint32_t Within(std::uint64_t limit, std::uint32_t fallback) {
  if (limit == 0) return fallback;
  return static_cast<std::uint32_t>(std::min(limit, kDataRoom));
}

}  // namespace

const char* SftpStatusText(std::uint32_t status) {
  switch (status) {
    case sftp::END_OF_FILE:
      return "end of file";
    case sftp::NO_SUCH_FILE:
      return "no such file or directory";
    case sftp::PERMISSION_DENIED:
      return "permission denied";
    case sftp::BAD_MESSAGE:
      return "the server took a request for garbled";
    case sftp::OP_UNSUPPORTED:
      return "the server does not do that";
    default:
      return "failed";
  }
}

// Takes over the channel: the destructor closes it, so the caller must not.
SftpClient::SftpClient(SOCKET channel) : socket_(channel) {}

SftpClient::~SftpClient() {
  // What was asked has been answered or no longer matters: the server's
  // exit is not waited for, so a silent one cannot hold the close.
  linger hard{1, 0};
  // Has to precede closesocket, which reads the option: linger on with zero seconds means no
  // waiting.
  setsockopt(socket_, SOL_SOCKET_, SO_LINGER_, reinterpret_cast<const char*>(&hard), sizeof hard);
  closesocket(socket_);
}

// Ends the session for good. Only the first reason is kept, so later failures that merely follow
// from it cannot hide it. Returns false so that callers can return its result directly.
bool SftpClient::Break(const std::string& why) {
  if (!broken_) failure_ = why;
  broken_ = true;
  return false;
}

// Fills the whole buffer or breaks the session. recv may deliver less than asked, so a 4-byte
// header can come as 1 byte and then 3; the loop goes on until length is 0.
bool SftpClient::Receive(char* buffer, std::size_t length) {
  while (length > 0) {
    if (broken_) return false;
    // The cap keeps the length positive as an int.
    int got = recv(socket_, buffer, static_cast<int>(std::min<std::size_t>(length, 1 << 30)), 0);
    if (got == 0) return Break("the server closed the SFTP session");
    if (got < 0) {
      // Must be noted before Break, as cancelled_ picks the message and later lets SendUnanswered
      // through.
      if (WSAGetLastError() == WSAEINTR) cancelled_ = true;
      return Break(cancelled_ ? "cancelled" : "the connection was lost");
    }
    buffer += got;
    length -= static_cast<std::size_t>(got);
    received_ += static_cast<std::uint64_t>(got);
  }
  return true;
}

// A packet's body; its length is checked before anything is kept.
std::optional<std::string> SftpClient::NextPacket() {
  char header[4];
  if (!Receive(header, sizeof header)) return std::nullopt;
  std::optional<std::uint32_t> length = sftp::PacketLength(header);
  if (!length) {
    Break("the server sent a packet of an impossible length");
    return std::nullopt;
  }
  std::string body(*length, '\0');
  if (!Receive(body.data(), body.size())) return std::nullopt;
  return body;
}

bool SftpClient::Start() {
  // INIT and its answer carry no request id, so they bypass Request, Send and Await.
  const std::string init = writer_.Begin(sftp::INIT).U32(kVersion).Bytes();
  if (send(socket_, init.data(), static_cast<int>(init.size()), 0) < 0) return Break("the connection was lost");
  std::optional<std::string> body = NextPacket();
  if (!body) return false;
  std::string why;
  std::optional<sftp::Version> version = sftp::ParseVersion(*body, &why);
  if (!version) return Break(why);
  if (version->version != kVersion) return Break("the server speaks SFTP version " + std::to_string(version->version) + ", not 3");
  version_ = std::move(*version);
  // The limits are optional: without the extension, or when the server declines it, Start still
  // succeeds with the default lengths. A broken session does fail it.
  if (!Offers("limits@openssh.com")) return true;
  std::uint32_t id;
  Request(sftp::EXTENDED, &id).String("limits@openssh.com");
  if (!Send()) return false;
  std::optional<sftp::Reply> reply = Await(id);
  if (!reply) return false;
  if (reply->type != sftp::EXTENDED_REPLY) return true;  // the lengths stay the safe ones
  if (std::optional<sftp::Limits> limits = sftp::ParseLimits(reply->extended)) {
    readLength_ = Within(limits->read, readLength_);
    writeLength_ = Within(limits->write, writeLength_);
  }
  return true;
}

// The caller appends the fields to the returned writer and then calls Send. writer_ and pending_
// hold one request, so a second Request before Send would replace the first.
sftp::Writer& SftpClient::Request(std::uint8_t type, std::uint32_t* id) {
  *id = nextId_++;
  pending_ = *id;
  return writer_.Begin(type, *id);
}

bool SftpClient::Send() {
  if (broken_) return false;
  std::string packet = writer_.Bytes();
  // False means not answered yet; NextReply accepts only ids in that state.
  inFlight_[pending_] = false;
  if (send(socket_, packet.data(), static_cast<int>(packet.size()), 0) < 0) {
    if (WSAGetLastError() == WSAEINTR) cancelled_ = true;
    return Break(cancelled_ ? "cancelled" : "the connection was lost");
  }
  return true;
}

// Works even after a cancel, which Send does not. The id is not put in inFlight_, so NextReply
// would treat an answer to it as a breach.
bool SftpClient::SendUnanswered() {
  if (broken_ && !cancelled_) return false;
  std::string packet = writer_.Bytes();
  return send(socket_, packet.data(), static_cast<int>(packet.size()), 0) >= 0;
}

std::optional<sftp::Reply> SftpClient::NextReply() {
  if (broken_) return std::nullopt;
  // Reading here could block for an answer nobody asked for.
  if (inFlight_.empty()) {
    Break("a reply was awaited with no request in flight");
    return std::nullopt;
  }
  std::optional<std::string> body = NextPacket();
  if (!body) return std::nullopt;
  std::string why;
  std::optional<sftp::Reply> reply = sftp::ParseReply(*body, &why);
  if (!reply) {
    Break("the server sent " + why);
    return std::nullopt;
  }
  auto asked = inFlight_.find(reply->id);
  // True marks an answer already set aside in early_, so a repeated one is refused like an unknown
  // id.
  if (asked == inFlight_.end() || asked->second) {
    Break("the server answered a request that was not asked");
    return std::nullopt;
  }
  inFlight_.erase(asked);
  return reply;
}

// Answers may come in any order. With 5 and 6 in flight, Await(6) that reads 5 first stores it in
// early_ and reads on; a later Await(5) then returns it without touching the socket.
std::optional<sftp::Reply> SftpClient::Await(std::uint32_t id) {
  if (auto kept = early_.find(id); kept != early_.end()) {
    sftp::Reply reply = std::move(kept->second);
    early_.erase(kept);
    return reply;
  }
  for (;;) {
    std::optional<sftp::Reply> reply = NextReply();
    if (!reply || reply->id == id) return reply;
    const std::uint32_t other = reply->id;
    // NextReply has just erased this id, so it is entered again as answered.
    inFlight_[other] = true;  // answered: a second answer to it is refused
    early_.emplace(other, std::move(*reply));
  }
}

// A refusing status fails only this operation; a packet of another type breaks the session.
bool SftpClient::StatusOk(const sftp::Reply& reply, const std::string& what) {
  if (reply.type != sftp::STATUS) {
    Unexpected(reply, what);
    return false;
  }
  lastStatus_ = reply.status;
  if (reply.status == sftp::OK) return true;
  failure_ = what + ": " + SftpStatusText(reply.status);
  return false;
}

void SftpClient::Unexpected(const sftp::Reply& reply, const std::string& what) {
  if (reply.type == sftp::STATUS) {
    lastStatus_ = reply.status;
    // OK where data was due is still a failure, but has no error text of its own.
    failure_ = what + ": " + (reply.status == sftp::OK ? "no answer" : SftpStatusText(reply.status));
    return;
  }
  Break(what + ": the server answered with a packet of another kind");
}

// For requests answered with data: any type but the wanted one becomes a failure here, so callers
// may read that type's fields directly.
std::optional<sftp::Reply> SftpClient::Expect(std::uint32_t id, std::uint8_t type, const std::string& what) {
  std::optional<sftp::Reply> reply = Await(id);
  if (!reply) return std::nullopt;
  if (reply->type != type) {
    Unexpected(*reply, what);
    return std::nullopt;
  }
  return reply;
}

// LSTAT describes a symbolic link itself, STAT what it points to.
std::optional<sftp::Attributes> SftpClient::Stat(const std::string& path, bool ofLink) {
  std::uint32_t id;
  Request(ofLink ? sftp::LSTAT : sftp::STAT, &id).String(path);
  if (!Send()) return std::nullopt;
  std::optional<sftp::Reply> reply = Expect(id, sftp::ATTRS, path);
  if (!reply) return std::nullopt;
  return reply->attributes;
}

std::optional<std::string> SftpClient::RealPath(const std::string& path) {
  std::uint32_t id;
  Request(sftp::REALPATH, &id).String(path);
  if (!Send()) return std::nullopt;
  std::optional<sftp::Reply> reply = Expect(id, sftp::NAME, path);
  if (!reply) return std::nullopt;
  // The name is taken from index 0, so an empty list must be stopped here.
  if (reply->names.size() != 1) {
    Break(path + ": the server named it more than once or not at all");
    return std::nullopt;
  }
  return std::move(reply->names[0].name);
}

// The handle is the server's own token, to be passed unchanged to ReadDir and finally to Close.
std::optional<std::string> SftpClient::OpenDir(const std::string& path) {
  std::uint32_t id;
  Request(sftp::OPENDIR, &id).String(path);
  if (!Send()) return std::nullopt;
  std::optional<sftp::Reply> reply = Expect(id, sftp::HANDLE, path);
  if (!reply) return std::nullopt;
  return std::move(reply->handle);
}

// Gives one batch of names; the caller repeats it until *end is true. An empty vector with *end
// set is the normal finish, nullopt a failure.
std::optional<std::vector<sftp::NameEntry>> SftpClient::ReadDir(const std::string& handle, bool* end) {
  *end = false;
  std::uint32_t id;
  Request(sftp::READDIR, &id).String(handle);
  if (!Send()) return std::nullopt;
  std::optional<sftp::Reply> reply = Await(id);
  if (!reply) return std::nullopt;
  // Checked before Unexpected, which would record the normal end as a failure.
  if (reply->type == sftp::STATUS && reply->status == sftp::END_OF_FILE) {
    *end = true;
    return std::vector<sftp::NameEntry>{};
  }
  if (reply->type != sftp::NAME) {
    Unexpected(*reply, "reading the directory");
    return std::nullopt;
  }
  return std::move(reply->names);
}

bool SftpClient::Close(const std::string& handle) {
  std::uint32_t id;
  Request(sftp::CLOSE, &id).String(handle);
  if (!Send()) return false;
  std::optional<sftp::Reply> reply = Await(id);
  return reply && StatusOk(*reply, "closing");
}
