// A remote command service played from a script, for tests that need to see
// the exact bytes the client sends and to answer with any bytes at all.
//
// The peer listens on port 514 of a loopback address of its own (or of ::1,
// which there is only one of: tests that use it hold the ctest lock
// "network") and runs on its own threads; the client under test runs on the
// test's thread. Each
// accepted connection gets its own thread running the script, so a client
// that opens a second connection while the first is still open does not
// deadlock against the peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace peers {

// Bytes as a C string literal would spell them, for failure messages.
std::string Escape(std::string_view bytes);

// Whether this process may listen on port 514 (root or CAP_NET_BIND_SERVICE).
bool CanListenOn514();

// Tests that need the peer, or a reserved local port, start with this.
#define PEERS_SKIP_UNLESS_PRIVILEGED()                                        \
  do {                                                                        \
    if (!::peers::CanListenOn514())                                           \
      GTEST_SKIP() << "needs root: port 514 and reserved local ports";        \
  } while (0)

// The four fields the client sends first, as sent.
struct Handshake {
  std::string secondPort;  // empty or "0": no second channel
  std::string localUser;
  std::string remoteUser;
  std::string command;
  bool complete = false;  // all four terminators arrived
};

class ScriptedPeer;

// One accepted connection, handed to the script on the connection's thread.
// Reads return what arrived before the client closed (short on close); every
// byte read is recorded by the peer.
class Connection {
 public:
  size_t index() const { return index_; }  // 0 for the first accepted
  uint16_t clientPort() const { return clientPort_; }

  Handshake readHandshake();
  void send(std::string_view bytes);
  std::string readExactly(size_t n);
  std::string readLine();  // through LF, or what came before the close
  std::string readUntilClose();
  // Reads bytes.size() bytes; a difference goes to the peer's failures.
  bool expect(std::string_view bytes);
  void fail(std::string message);  // a failure of the script's own
  void close();  // orderly: the client reads end of file
  void reset();  // abortive: the client's next call sees a reset
  void stall();  // say nothing until the client closes

 private:
  friend class ScriptedPeer;
  Connection(ScriptedPeer& peer, size_t index, int fd, uint16_t clientPort);

  enum class Wait { Ready, Closed };
  Wait waitReadable(bool guarded);
  // One recv into the buffer; false on close. Unguarded waits as long as
  // the client keeps quiet.
  bool fill(bool guarded = true);
  std::string take(size_t n);
  void finish();  // after the script: close our side, record the rest

  ScriptedPeer& peer_;
  const size_t index_;
  int fd_;  // -1 once closed
  const uint16_t clientPort_;
  std::string buffer_;   // received, not yet handed to the script
  size_t consumed_ = 0;  // offset of buffer_ in the received stream
  bool clientClosed_ = false;
  bool weClosed_ = false;
};

using Script = std::function<void(Connection&)>;

class ScriptedPeer {
 public:
  struct Options {
    // Connections whose end waitDone() waits for.
    size_t expectedConnections = 1;
    // How long a read waits for the client before it counts as a failure and
    // the connection is closed; only a guard against a test that would hang.
    std::chrono::milliseconds readGuard = std::chrono::seconds(30);
  };

  // address "" picks the first free 127.0.0.N from N = 10 (see address());
  // "::1" listens on the IPv6 loopback address.
  // Throws std::runtime_error when it cannot listen.
  ScriptedPeer(std::string address, Script script);
  ScriptedPeer(std::string address, Script script, Options options);
  // Script i for connection i; a connection beyond the list is a failure.
  ScriptedPeer(std::string address, std::vector<Script> scripts);
  ScriptedPeer(std::string address, std::vector<Script> scripts, Options options);
  ~ScriptedPeer();

  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  const std::string& address() const { return address_; }

  // True once the expected connections have run their scripts and the
  // client has closed each of them.
  bool waitDone(std::chrono::seconds limit = std::chrono::seconds(10));

  size_t accepted() const;
  std::string received(size_t i) const;  // every byte from connection i
  Handshake handshake(size_t i) const;   // as read by readHandshake()
  std::vector<std::string> failures() const;
  bool ok() const { return failures().empty(); }
  // The failures and what each connection sent, escaped, for << in a test.
  std::string report() const;

 private:
  friend class Connection;
  ScriptedPeer(std::string address, std::vector<Script> scripts, Options options, bool oneScriptForAll);

  struct Record {
    std::unique_ptr<Connection> connection;
    std::thread thread;
    std::string received;
    Handshake handshake;
    bool scriptReturned = false;
    bool done = false;  // and the client has closed
  };

  void listenOn(const std::string& address);
  void acceptLoop();
  void serve(size_t index);
  void addFailure(std::string message);
  void appendReceived(size_t index, std::string_view bytes);
  void setHandshake(size_t index, Handshake handshake);

  std::string address_;
  std::vector<Script> scripts_;
  bool oneScriptForAll_;
  Options options_;
  int listener_ = -1;
  int wakeRead_ = -1;  // readable once the destructor wants every thread gone
  int wakeWrite_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Record>> records_;
  std::vector<std::string> failures_;
  std::thread acceptor_;
};

}  // namespace peers
