// The remote command of the ssh transport: OpenSSH's scp at the far end of
// an ssh channel, handed to the engine as a connected socket of the sockets
// boundary (a StreamEnd): the engine reads and writes it with recv and send,
// unchanged. The remote's stderr is read at every step (it shares the
// channel's window) and goes to the log line by line.
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>


using namespace winsock;
using namespace sshcore;

namespace {

bool remoteFailed = false;  // a stream's end; SshTakeRemoteFailure clears

// What OpenSSH's server writes on the output of any command for an account
// that allows SFTP alone (ForceCommand internal-sftp), before it exits 1.
constexpr std::string_view SFTP_ONLY_NOTICE = "This service allows sftp connections only.\n";

// What the remote's stderr may cost us: a line is kept up to an error
// text's length, and a remote that writes more lines than any scp would is
// not logged further (the log would grow at its pace).
constexpr std::size_t MAX_STDERR_LINE_BYTES = 511;
constexpr int MAX_STDERR_LINES = 1000;
// Read from stderr at one look before the boundary gets the call back (and
// serves the window): a remote that floods stderr cannot hold the call.
constexpr int STDERR_BYTES_PER_LOOK = 64 * 1024;

// The channel to the remote command, as the engine's socket.
//
// When the remote cannot run scp at all (the SFTP-only notice, or an exit
// status of 127 without a byte of output: not found), the copy goes on over
// SFTP on the same session: the stream then hands every call to our SFTP
// copy, which speaks scp's records to the engine.
class ChannelStream : public StreamEnd {
 public:
  ChannelStream(std::unique_ptr<Link> link, Channel channel, std::string command)
      : link_(std::move(link)), channel_(std::move(channel)), command_(std::move(command)) {}
  ~ChannelStream() override { Release(); }

  // Each look at one stream may bring in packets of the other (libssh reads
  // the socket whenever the stream it is asked about is empty): nothing is
  // "nothing yet" until a look at both brought nothing.
  int Read(char* buffer, int length) override {
    if (instead_) return instead_->Read(buffer, length);
    if (!released_.empty()) return TakeReleased(buffer, length);
    missedAlive_ = 0;  // the descriptor was ready: the server is there
    link_->LogProxy();
    ssh_channel channel = channel_.get();
    for (;;) {
      int got = ssh_channel_read_nonblocking(channel, buffer, static_cast<std::uint32_t>(length), 0);
      if (got == SSH_ERROR) return Broken();
      if (got > 0) {
        DrainStderr();
        if (sftpOnly_) continue;  // nothing of scp's follows the notice
        if (!watching_) return got;
        if (int seen = Watch(buffer, got, length); seen != -WSAEWOULDBLOCK) return seen;
        continue;
      }
      if (DrainStderr() > 0) return -WSAEINPROGRESS;
      int waiting = ssh_channel_poll(channel, 0);
      if (waiting == SSH_ERROR) return Broken();
      if (waiting > 0) continue;
      if (ssh_channel_is_eof(channel)) {
        DrainStderr();
        if ((sftpOnly_ || (watching_ && held_.empty())) && GoOnOverSftp()) return instead_->Read(buffer, length);
        if (sftpOnly_) {
          LogError("ssh: the account allows SFTP only: its server runs no scp\r\n");
          return 0;
        }
        return held_.empty() ? 0 : HandOnHeld(buffer, length);
      }
      return -WSAEWOULDBLOCK;
    }
  }

  // A window the peer opened while stderr was read is used at once. A
  // remote that has closed the channel takes nothing more, as a TCP peer
  // that has gone: the engine says so where it matters (the closing record
  // of a fetch goes nowhere, as over rsh), so libssh's complaint is not logged.
  //
  // Until scp's first byte, what the engine says is kept for SFTP too (scp
  // -f's first answer, one byte), and a remote that is gone takes it.
  int Write(const char* data, int length) override {
    if (instead_) return instead_->Write(data, length);
    missedAlive_ = 0;
    ssh_channel channel = channel_.get();
    if (watching_ && early_.size() < kEarlyBytes)
      early_.append(data, std::min(static_cast<std::size_t>(length), kEarlyBytes - early_.size()));
    if (ssh_channel_is_closed(channel)) return watching_ ? length : -WSAECONNRESET;
    for (;;) {
      int taken = ssh_channel_write(channel, data, static_cast<std::uint32_t>(length));
      if (taken == SSH_ERROR) return watching_ ? length : Broken();
      int drained = DrainStderr();
      if (taken > 0 || (drained == 0 && ssh_channel_window_size(channel) == 0)) return taken;
      if (drained > 0 && ssh_channel_window_size(channel) == 0) return -WSAEINPROGRESS;
    }
  }

  int Descriptor() const override { return instead_ ? instead_->Descriptor() : link_->fd; }

  bool WaitsToWrite() const override {
    return instead_ ? instead_->WaitsToWrite() : (ssh_get_poll_flags(link_->session.get()) & SSH_WRITE_PENDING) != 0;
  }

  // ServerAliveInterval: a keepalive after each such silent stretch.
  int IdleMilliseconds() const override { return instead_ ? instead_->IdleMilliseconds() : link_->aliveMilliseconds; }
  int Idle() override {
    if (instead_) return instead_->Idle();
    return KeepAlive(*link_, &missedAlive_) ? 0 : WSAETIMEDOUT;
  }

  // The remote scp ends when it reads the end of its input; its status
  // tells whether everything it was sent arrived.
  int Finish(bool hard) override {
    if (instead_) {
      int code = instead_->Finish(hard);
      instead_.reset();
      return code;
    }
    int code = 0;
    if (!hard) {
      code = AwaitExit();
    } else if (int status = ssh_channel_get_exit_status(channel_.get()); status != -1) {
      NoteExit(status);  // a remote that ended first still says how
    }
    Release();
    return code;
  }

 private:
  // The output's first bytes are held while they may be the SFTP-only
  // notice (at most its length): the whole notice ends the output, with the
  // reason logged in place of the engine's puzzlement at it; anything else
  // is handed on as it came. -WSAEWOULDBLOCK: more is needed to tell.
  int Watch(char* buffer, int got, int length) {
    held_.append(buffer, static_cast<std::size_t>(got));
    const std::size_t common = std::min(held_.size(), SFTP_ONLY_NOTICE.size());
    if (held_.compare(0, common, SFTP_ONLY_NOTICE.substr(0, common)) == 0) {
      if (held_.size() < SFTP_ONLY_NOTICE.size()) return -WSAEWOULDBLOCK;
      if (held_.size() == SFTP_ONLY_NOTICE.size()) {
        watching_ = false;
        sftpOnly_ = true;
        held_.clear();
        return -WSAEWOULDBLOCK;  // read on to the end of the output
      }
    }
    return HandOnHeld(buffer, length);
  }

  int HandOnHeld(char* buffer, int length) {
    watching_ = false;
    released_ = std::move(held_);
    held_.clear();
    return TakeReleased(buffer, length);
  }

  int TakeReleased(char* buffer, int length) {
    const std::size_t n = std::min(released_.size(), static_cast<std::size_t>(length));
    released_.copy(buffer, n);
    released_.erase(0, n);
    return static_cast<int>(n);
  }

  int Broken() {
    LogSshError(link_->session.get());
    return -WSAECONNRESET;
  }

  // The bytes of stderr read at this look (at most STDERR_BYTES_PER_LOOK),
  // logged line by line.
  int DrainStderr() {
    char chunk[1024];
    int got;
    int total = 0;
    while (total < STDERR_BYTES_PER_LOOK &&
           (got = ssh_channel_read_nonblocking(channel_.get(), chunk, sizeof chunk, 1)) > 0) {
      total += got;
      for (int i = 0; i < got; ++i) TakeStderrByte(chunk[i]);
    }
    return total;
  }

  // A line past its cap is logged at once, cut, and the rest of it dropped.
  void TakeStderrByte(char c) {
    if (c == '\n') {
      if (!stderrCut_) LogStderrLine();
      stderrCut_ = false;
    } else if (c != '\r' && !stderrCut_) {
      stderrLine_ += c;
      if (stderrLine_.size() == MAX_STDERR_LINE_BYTES) {
        stderrLine_ += "... (cut: the line goes on)";
        LogStderrLine();
        stderrCut_ = true;
      }
    }
  }

  void LogStderrLine() {
    if (stderrLines_ < MAX_STDERR_LINES) {
      LogError("%s\r\n", stderrLine_.c_str());
    } else if (stderrLines_ == MAX_STDERR_LINES) {
      LogError("ssh: the remote's stderr goes on past %d lines; the rest is not logged\r\n", MAX_STDERR_LINES);
    }
    ++stderrLines_;
    stderrLine_.clear();
  }

  // The output ended with the SFTP-only notice, or before any byte with
  // scp not found (status 127): the copy goes on over SFTP on this session.
  bool GoOnOverSftp() {
    ssh_session session = link_->session.get();
    if (!sftpOnly_) {
      int status;
      while ((status = ssh_channel_get_exit_status(channel_.get())) == -1 &&
             !ssh_channel_is_closed(channel_.get()) && !(ssh_get_status(session) & SSH_CLOSED_ERROR)) {
        if (!WaitOn(session)) return false;
        DrainStderr();
      }
      if (status != 127) return false;
    }
    if (!stderrLine_.empty()) LogStderrLine();
    LogPrintf(sftpOnly_ ? "ssh: the account allows SFTP only; the copy goes on over SFTP on the same session\r\n"
                        : "ssh: the remote has no scp; the copy goes on over SFTP on the same session\r\n");
    watching_ = false;
    channel_.reset();
    instead_ = SftpStreamOnSession(std::move(link_), command_);
    if (!instead_) return false;
    return early_.empty() || instead_->Write(early_.data(), static_cast<int>(early_.size())) >= 0;
  }

  int AwaitExit() {
    ssh_session session = link_->session.get();
    ssh_channel channel = channel_.get();
    // A remote that has ended already has closed the channel: nothing to end.
    if (!ssh_channel_is_closed(channel) && ssh_channel_send_eof(channel) == SSH_ERROR &&
        !ssh_channel_is_closed(channel)) {
      Broken();
      return WSAECONNRESET;
    }
    for (;;) {
      // A remote that keeps writing after its input ended is read a piece
      // at a time, the window served between.
      char discard[4096];
      int got = 0;
      for (int pieces = 0; pieces < 16 && (got = ssh_channel_read_nonblocking(channel, discard, sizeof discard, 0)) > 0;)
        ++pieces;
      int drained = DrainStderr();
      int status = ssh_channel_get_exit_status(channel);
      if (status != -1 || ssh_channel_is_closed(channel) || (ssh_get_status(session) & SSH_CLOSED_ERROR)) {
        NoteExit(status);
        return 0;
      }
      if (got > 0 || drained > 0) {
        if (int code = ServeHookWhenDue()) return code;
      } else if (!WaitOn(session)) {
        return WSAGetLastError();
      }
    }
  }

  void NoteExit(int status) {
    if (!stderrLine_.empty()) LogStderrLine();
    if (status == 0) return;
    remoteFailed = true;
    if (status == -1)
      LogError("ssh: the remote command ended without an exit status\r\n");
    else
      LogError("ssh: the remote command exited with status %d\r\n", status);
  }

  void Release() {
    instead_.reset();
    channel_.reset();
    if (link_) link_->Close();
  }

  static constexpr std::size_t kEarlyBytes = 64;

  std::unique_ptr<Link> link_;  // null once SFTP has it
  Channel channel_;
  std::string stderrLine_;  // at most MAX_STDERR_LINE_BYTES and the note that it was cut
  bool stderrCut_ = false;  // the rest of a cut line is being dropped, up to its line end
  int stderrLines_ = 0;     // logged, or not logged past MAX_STDERR_LINES
  std::string command_;
  bool watching_ = true;   // until the first output bytes are known not to be the notice
  bool sftpOnly_ = false;  // the notice came: the output has ended
  std::string held_;       // the first output bytes while they match the notice
  std::string released_;   // held bytes that were no notice, still to hand on
  std::string early_;      // what the engine wrote while watching_, at most kEarlyBytes
  std::unique_ptr<StreamEnd> instead_;  // our SFTP copy, once it took over
  int missedAlive_ = 0;  // keepalives unanswered in a row; any readiness clears
};

Channel RunCommand(ssh_session session, const std::string& command) {
  return OpenChannel(session, [&](ssh_channel channel) { return ssh_channel_request_exec(channel, command.c_str()); });
}
}  // namespace

bool SshTakeRemoteFailure() { return std::exchange(remoteFailed, false); }

void sshcore::NoteRemoteFailure() { remoteFailed = true; }

SOCKET SshConnect(const std::string& host, const char* remoteUser, const std::string& command) {
  std::unique_ptr<Link> link = LoggedIn(host, remoteUser);
  if (!link) return INVALID_SOCKET;
  Channel channel = RunCommand(link->session.get(), command);
  if (!channel) return INVALID_SOCKET;
  return AdoptStream(std::make_unique<ChannelStream>(std::move(link), std::move(channel), command));
}

SOCKET sshcore::AdoptChannel(std::unique_ptr<Link> link, Channel channel) {
  return AdoptStream(std::make_unique<ChannelStream>(std::move(link), std::move(channel), std::string()));
}
