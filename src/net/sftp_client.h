// An SFTP version 3 client over a connected socket of the sockets boundary
// (the sftp subsystem's ssh channel). One thread: every wait is a boundary
// recv, so the blocking hook runs in it and a cancel ends it. Many requests
// may be in flight; a reply that answers none of them ends the session, as
// does any packet that is malformed or longer than sftp::MAX_PACKET.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/sftp_packets.h"
#include "net/winsock.h"

class SftpClient {
 public:
  // Takes the socket; closing it (without waiting on the server) is ours.
  explicit SftpClient(winsock::SOCKET channel);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // The version exchange, and the server's limits when it offers them.
  bool Start();

  // A request of type under a fresh id (*id); add its fields, then Send.
  sftp::Writer& Request(std::uint8_t type, std::uint32_t* id);
  bool Send();
  // Sends the request built without waiting for it ever: also after a
  // cancelled wait (the connection itself is whole), for a last cleanup
  // whose answer no longer matters. False when it could not go out.
  bool SendUnanswered();
  // The next reply to come, whichever request in flight it answers.
  std::optional<sftp::Reply> NextReply();
  // The reply to id; replies to others that come first are kept for them.
  std::optional<sftp::Reply> Await(std::uint32_t id);
  std::size_t InFlight() const { return inFlight_.size(); }

  // Calls of one round trip each. False or nothing: Failure() says why,
  // and LastStatus() holds the server's status code when it gave one.
  std::optional<sftp::Attributes> Stat(const std::string& path, bool ofLink = false);
  std::optional<std::string> RealPath(const std::string& path);
  std::optional<std::string> OpenDir(const std::string& path);
  // One READDIR: the entries, or an empty list with *end at the end.
  std::optional<std::vector<sftp::NameEntry>> ReadDir(const std::string& handle, bool* end);
  bool Close(const std::string& handle);

  // A reply of STATUS: true for OK; otherwise the failure is noted.
  bool StatusOk(const sftp::Reply& reply, const std::string& what);
  // A reply that is not of the type asked for (a STATUS: its failure).
  void Unexpected(const sftp::Reply& reply, const std::string& what);

  const sftp::Version& ServerVersion() const { return version_; }
  bool Offers(const char* extension) const { return version_.Offers(extension, "1"); }
  // The data length of one READ and one WRITE, after the server's limits.
  std::uint32_t ReadLength() const { return readLength_; }
  std::uint32_t WriteLength() const { return writeLength_; }

  // The session can go on (no malformed or unexpected packet, no lost or
  // cancelled wait).
  bool Usable() const { return !broken_; }
  bool Cancelled() const { return cancelled_; }
  const std::string& Failure() const { return failure_; }
  std::uint32_t LastStatus() const { return lastStatus_; }
  // Bytes taken from the server so far, for a caller's bounds.
  std::uint64_t BytesReceived() const { return received_; }
  winsock::SOCKET Socket() const { return socket_; }

 private:
  bool Receive(char* buffer, std::size_t length);
  std::optional<std::string> NextPacket();
  bool Break(const std::string& why);
  std::optional<sftp::Reply> Expect(std::uint32_t id, std::uint8_t type, const std::string& what);

  winsock::SOCKET socket_;
  sftp::Writer writer_;
  std::uint32_t nextId_ = 1;
  std::uint32_t pending_ = 0;  // the id of the request being built
  std::map<std::uint32_t, bool> inFlight_;  // sent, not yet answered; true: answered, kept in early_
  std::map<std::uint32_t, sftp::Reply> early_;  // replies Await has not been asked for yet
  sftp::Version version_;
  std::uint32_t readLength_ = 32 * 1024;
  std::uint32_t writeLength_ = 32 * 1024;
  bool broken_ = false;
  bool cancelled_ = false;
  std::string failure_;
  std::uint32_t lastStatus_ = sftp::OK;
  std::uint64_t received_ = 0;
};

// The text a status code stands for in a failure.
const char* SftpStatusText(std::uint32_t status);
