// What the ssh files share: libssh's handles, owned; the session and its
// descriptor; the one wait loop for every non-blocking libssh call. Only
// src/net/ssh*.cpp include this header, and libssh.
#pragma once

#include "net/ssh.h"  // first: glibc's byte-order macros would rewrite it

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/ssh_known_hosts.h"
#include "net/ssh_config.h"
#include "net/winsock.h"

class ProxyCommand;

namespace sshcore {

class JumpPump;
// Stops a pump and frees it (ssh_route.cpp has the pump).
struct PumpEnd {
  void operator()(JumpPump* pump) const;
};

// A libssh handle owned as a unique_ptr, given back with the call that frees it.
template <auto Free>
struct Freed {
  template <typename Handle>
  void operator()(Handle* handle) const {
    Free(handle);
  }
};
using Session = std::unique_ptr<ssh_session_struct, Freed<ssh_free>>;
using Channel = std::unique_ptr<ssh_channel_struct, Freed<ssh_channel_free>>;
using Key = std::unique_ptr<ssh_key_struct, Freed<ssh_key_free>>;

// A session and the descriptor it runs on. libssh 0.10 leaves a descriptor
// it was handed open, except after some failures of ssh_connect, where it
// closes it and forgets it: then it is not ours to close again. The
// descriptor is a TCP socket, or one end of a socket pair whose other end a
// ProxyCommand or the channel of a jump host (the pump) carries on.
struct Link {
  Session session;
  int fd = -1;
  bool handed = false;  // libssh has the descriptor (SSH_OPTIONS_FD) and ssh_connect ran on it
  std::unique_ptr<ProxyCommand> proxy;  // set before the session connects; goes after it
  std::unique_ptr<JumpPump, PumpEnd> pump;  // likewise
  int aliveMilliseconds = 0;            // ServerAliveInterval; 0: none
  int aliveCountMax = 0;                // ServerAliveCountMax

  Link();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Hand(int descriptor);
  void Close();
  // The ProxyCommand's stderr, and how it ended, into the log.
  void LogProxy();
};

void LogSshError(ssh_session session);

// Waits until the session's descriptor has something for libssh. False,
// with the code as the last error, when the wait failed or was cancelled,
// or when the server stayed silent for ServerAliveCountMax keepalives.
bool WaitOn(ssh_session session);

// Sends one keepalive when link has missed fewer than ServerAliveCountMax
// answers in a row (missed counts them); false, logged, once it has missed
// them all.
bool KeepAlive(Link& link, int* missed);

// Repeats step while libssh says it must wait (again), waiting between.
// The step's last result; SSH_ERROR when the wait failed.
template <typename Step>
int Drive(ssh_session session, int again, Step step) {
  for (;;) {
    int rc = step();
    if (rc != again) return rc;
    if (!WaitOn(session)) return SSH_ERROR;
  }
}

// The last wait ended by the user's Cancel or Abort.
bool Cancelled();

// A session channel with what request asks of it (a command, a subsystem).
template <typename Request>
Channel OpenChannel(ssh_session session, Request request) {
  Channel channel(ssh_channel_new(session));
  if (!channel) return nullptr;
  int rc = Drive(session, SSH_AGAIN, [&] { return ssh_channel_open_session(channel.get()); });
  if (rc == SSH_OK) rc = Drive(session, SSH_AGAIN, [&] { return request(channel.get()); });
  if (rc != SSH_OK) {
    if (!Cancelled()) LogSshError(session);
    return nullptr;
  }
  return channel;
}

// The host whose key is checked: name as known_hosts keys it, address the
// connected address named the same way (for the terminal's question).
struct HostToCheck {
  std::string name;
  std::string address;
};
// Who may be asked to trust a new key: the window's dialogs while someone
// can answer them, else the terminal, else nobody (both null).
struct HostKeyAsk {
  const SshAsker* dialogs = nullptr;
  SshQuestion terminal = nullptr;
};
// The connected peer of fd as known_hosts names an address.
std::string PeerName(int fd);
// Before the key exchange: the server is asked first for the key types the
// policy's files know for name (libssh's own reading of them is not ours).
void PreferKnownKeyTypes(ssh_session session, const std::string& name, const KnownHostsPolicy& policy);
// The session's host key against the policy's files: true when the
// connection may go on; else the reason was logged (and shown, when
// someone sees the window), WSAEINTR left when the user said no.
bool CheckHostKey(ssh_session session, const HostToCheck& host, const KnownHostsPolicy& policy,
                  const HostKeyAsk& ask);

// A session to host, reached as ssh_config says, its key checked and the
// user logged in; null after the reason was logged (WSAEINTR left when the
// user cancelled).
std::unique_ptr<Link> LoggedIn(const std::string& host, const char* remoteUser);

// The channel (and the session it runs on) as a connected socket of the
// boundary: its stderr goes to the log, closesocket ends both.
winsock::SOCKET AdoptChannel(std::unique_ptr<Link> link, Channel channel);

// Lays the command line's ssh options that libssh takes itself (ciphers
// and the like) over the session; the reader has the rest. False after
// logging one that Tarn cannot honour (nothing is connected then).
bool ApplyCommandLineOptions(ssh_session session);
// The config's Ciphers, MACs, KexAlgorithms, HostKeyAlgorithms and
// Compression laid over the session; one libssh cannot use is logged and
// left to libssh's own list.
void ApplyConfigAlgorithms(ssh_session session, const std::vector<std::pair<std::string, std::string>>& algorithms);
// BatchMode yes on the command line: nobody is asked a secret or to trust a key.
bool CommandLineBatchMode();
// The command line's ssh_config lines, for the reader.
const std::vector<std::string>& CommandLineLines();

// What the config is asked about host: lines first, then ~/.ssh/config and
// /etc/ssh/ssh_config.
SshConfigQuery ConfigQuery(const std::string& host, const std::string& remoteUser,
                           const std::vector<std::string>& lines);

// The host name (without a zone) for the session; false, logged, when libssh
// cannot use it.
bool TakeHostName(ssh_session session, const std::string& hostName);

// On link, handed its descriptor: the session as config says (ConnectTimeout
// bounding the key exchange), the host key checked, the user logged in.
// False after the reason was logged.
bool StartSession(Link& link, const SshHostConfig& config);

// The remote side of the copy failed (SshTakeRemoteFailure says so once).
void NoteRemoteFailure();

// The engine's scp command done over SFTP on the session: a stream the
// engine reads and writes as scp's channel, or null (logged; WSAEINTR left
// when the user cancelled).
std::unique_ptr<winsock::StreamEnd> SftpStreamOnSession(std::unique_ptr<Link> link, const std::string& command);

}  // namespace sshcore
