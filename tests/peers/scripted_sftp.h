// A scripted SFTP server on one end of a socket pair, for the client's
// hostile cases: each request is handed to the script, which answers with
// any bytes at all (none: the server stays silent). The client's end is a
// socket of the boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/sftp_packets.h"

namespace peers {

struct SftpRequest {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string path;  // the first string field (a path or a handle), when there is one
  std::string body;  // the whole packet after its length
};

class ScriptedSftp {
 public:
  using Script = std::function<std::string(const SftpRequest&)>;
  // An answer that makes the server close the connection at once.
  static const std::string CLOSE;
  // INIT is answered with version 3 and extensions unless the script
  // answers it itself (a non-empty answer).
  explicit ScriptedSftp(Script script, std::vector<std::pair<std::string, std::string>> extensions = {});
  ~ScriptedSftp();
  ScriptedSftp(const ScriptedSftp&) = delete;
  ScriptedSftp& operator=(const ScriptedSftp&) = delete;

  int clientSocket() const { return client_; }  // a boundary SOCKET, the client's to close
  int requests(std::uint8_t type) const;
  // Once the client has closed its end: waits until everything it sent was read.
  void awaitClientGone();
  bool asked() const { return asked_.load(); }  // a request after INIT came in

  // Replies, built as a server sends them.
  static std::string Status(std::uint32_t id, std::uint32_t code, const std::string& text = "");
  static std::string Handle(std::uint32_t id, const std::string& handle);
  static std::string Attrs(std::uint32_t id, std::uint32_t permissions, std::uint64_t size = 0);
  static std::string Name(std::uint32_t id, const std::vector<std::pair<std::string, std::uint32_t>>& names);
  static std::string Raw(const std::string& body);  // body with its length in front

 private:
  void Serve();
  Script script_;
  std::vector<std::pair<std::string, std::string>> extensions_;
  int server_ = -1;
  int client_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> seen_;
  std::atomic<bool> asked_{false};
};

}  // namespace peers
