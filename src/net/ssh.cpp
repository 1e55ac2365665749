// The ssh transport on libssh in non-blocking mode, and the SFTP listing.
//
// The boundary connects the TCP socket (every address tried, every wait
// cancellable, as for rcmd) and libssh gets it as SSH_OPTIONS_FD. Every
// libssh call returns at once; between calls Tarn waits on the descriptor
// through the boundary's blocking hook, so Abort and the window's close end
// each wait. No libssh callback is installed: prompts are shown from here,
// between two calls. Once the remote scp runs, its channel becomes a socket
// of the boundary (a StreamEnd): the engine reads and writes it with recv
// and send, unchanged. The remote's stderr is read at every step (it shares
// the channel's window) and goes to the log line by line. The SFTP listing
// logs in the same way; its sftp calls then run on a thread (SftpLister).
#include "net/ssh.h"  // first: glibc's byte-order macros would rewrite it

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/address.h"
#include "net/rcmd.h"
#include "platform/win/win.h"

#undef htons

using namespace winsock;

namespace {

constexpr int kTries = 3;
constexpr std::size_t kAnswerSize = 512;
constexpr unsigned kDefaultPort = 22;
// OpenSSH's order of the default keys.
constexpr const char* kDefaultKeys[] = {"id_rsa", "id_ecdsa", "id_ed25519"};

struct SshState {
  const SshAsker* asker = nullptr;  // start-up
  SshQuestion terminalQuestion = nullptr;  // start-up
  std::string directory;            // SetSshDirectory; empty: ~/.ssh
  bool remoteFailed = false;        // a stream's end; SshTakeRemoteFailure clears
};
SshState state;

// The asker, while someone can answer it.
const SshAsker* Asker() { return win::SomeoneToAsk() ? state.asker : nullptr; }
// Who is asked for a secret: the dialog, else the terminal, else nobody.
SshQuestion SecretQuestion() {
  if (win::SomeoneToAsk()) return state.asker ? state.asker->ask : nullptr;
  return win::ConsoleIsTerminal() ? state.terminalQuestion : nullptr;
}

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
// closes it and forgets it: then it is not ours to close again.
struct Link {
  Session session;
  int fd = -1;
  bool handed = false;  // libssh has the descriptor (SSH_OPTIONS_FD) and ssh_connect ran on it

  Link() : session(ssh_new()) {}
  ~Link() { Close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Hand(int descriptor) {
    fd = descriptor;
    ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd);
  }
  void Close() {
    if (!session) return;
    bool closedByLibssh = handed && ssh_get_fd(session.get()) == SSH_INVALID_SOCKET;
    if (ssh_is_connected(session.get())) ssh_disconnect(session.get());
    session.reset();
    if (fd >= 0 && !closedByLibssh) ::close(fd);
    fd = -1;
  }
};

// A secret typed by the user: wiped whatever way the call ends.
struct Secret {
  char text[kAnswerSize] = {};
  ~Secret() { explicit_bzero(text, sizeof text); }
};

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_dir;
  return ".";
}

std::string SshDirectory() { return state.directory.empty() ? HomeDirectory() + "/.ssh" : state.directory; }

std::string KnownHostsFile() { return SshDirectory() + "/known_hosts"; }

// A path of ssh_config: ~ and %d (the ssh directory) expanded.
std::string ExpandPath(const std::string& path) {
  std::string result;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i == 0 && path[0] == '~') {
      result += HomeDirectory();
    } else if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 'd') {
      result += SshDirectory();
      ++i;
    } else {
      result += path[i];
    }
  }
  return result;
}

void LogSshError(ssh_session session) { LogError("ssh: %s\r\n", ssh_get_error(session)); }

// Waits until the session's descriptor has something for libssh. False,
// with the code as the last error, when the wait failed or was cancelled.
bool WaitOn(ssh_session session) {
  // A session that has lost its connection (libssh closed it, say after the
  // server's disconnect) has nothing left to wait for.
  if (ssh_get_fd(session) == SSH_INVALID_SOCKET || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
    WSASetLastError(WSAECONNRESET);
    return false;
  }
  bool write = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
  if (int code = WaitForDescriptor(ssh_get_fd(session), write)) {
    WSASetLastError(code);
    return false;
  }
  return true;
}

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

bool Cancelled() { return WSAGetLastError() == WSAEINTR; }

std::string KnownHostsName(const std::string& host, unsigned port) {
  return port == kDefaultPort ? host : "[" + host + "]:" + std::to_string(port);
}

// The lines of known_hosts that name the host, for a refusal's report.
std::vector<int> LinesNaming(const std::string& name) {
  std::vector<int> lines;
  std::ifstream file(KnownHostsFile());
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    ssh_knownhosts_entry* entry = nullptr;
    if (ssh_known_hosts_parse_line(name.c_str(), line.c_str(), &entry) == SSH_OK && entry) lines.push_back(number);
    ssh_knownhosts_entry_free(entry);
  }
  return lines;
}

struct HostKey {
  std::string type;
  std::string fingerprint;  // SHA256:...
};

bool DescribeServerKey(ssh_session session, HostKey* key) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return false;
  Key server(raw);
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(server.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0) return false;
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (!text) return false;
  key->fingerprint = text;
  ssh_string_free_char(text);
  key->type = ssh_key_type_to_char(ssh_key_type(server.get()));
  return true;
}

// A key other than the remembered one: refused, no way around it.
void RefuseChangedKey(const std::string& name, const HostKey& key, bool otherType) {
  char text[1024];
  std::snprintf(text, sizeof text,
                otherType ? "The host %s offers a %s key, but known_hosts remembers a key of another type for it."
                          : "The %s key of the host %s is not the one known_hosts remembers for it.",
                otherType ? name.c_str() : key.type.c_str(), otherType ? key.type.c_str() : name.c_str());
  LogError("ssh: %s\r\n", text);
  LogError("ssh: offered: %s %s\r\n", key.type.c_str(), key.fingerprint.c_str());
  for (int line : LinesNaming(name)) LogError("ssh: remembered in %s, line %d\r\n", KnownHostsFile().c_str(), line);
  LogError("ssh: refused; remove that line if the host really has a new key\r\n");
  if (Asker()) Asker()->refuseHostKey(text);
}

bool RememberKey(ssh_session session, const std::string& name) {
  ::mkdir(SshDirectory().c_str(), 0700);  // OpenSSH's own mode; kept when it exists
  if (ssh_session_update_known_hosts(session) != SSH_OK) {
    LogSshError(session);
    return false;
  }
  LogPrintf("ssh: the key of %s is remembered in %s\r\n", name.c_str(), KnownHostsFile().c_str());
  return true;
}

// False when the connection must not go on; WSAEINTR when the user said Cancel.
bool CheckHostKey(ssh_session session, const std::string& name) {
  HostKey key;
  if (!DescribeServerKey(session, &key)) {
    LogSshError(session);
    return false;
  }
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return true;
    case SSH_KNOWN_HOSTS_CHANGED:
      RefuseChangedKey(name, key, false);
      return false;
    case SSH_KNOWN_HOSTS_OTHER:
      RefuseChangedKey(name, key, true);
      return false;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      break;
    case SSH_KNOWN_HOSTS_ERROR:
      LogSshError(session);
      return false;
  }
  if (!Asker()) {
    LogError("ssh: the host key of %s is not known (%s %s); it is not trusted without someone to ask\r\n",
              name.c_str(), key.type.c_str(), key.fingerprint.c_str());
    return false;
  }
  if (!Asker()->trustHostKey(name.c_str(), key.type.c_str(), key.fingerprint.c_str())) {
    WSASetLastError(WSAEINTR);
    return false;
  }
  return RememberKey(session, name);
}

enum class Login { Done, Refused, Failed };  // Failed: a connection error or a cancel

Login Outcome(int rc) {
  if (rc == SSH_AUTH_SUCCESS) return Login::Done;
  if (rc == SSH_AUTH_ERROR) return Login::Failed;
  return Login::Refused;  // denied, partial
}

std::vector<std::string> IdentityFiles(ssh_session session) {
  std::vector<std::string> files;
  auto add = [&files](const std::string& path) {
    for (const std::string& known : files)
      if (known == path) return;
    files.push_back(path);
  };
  char* configured = nullptr;
  if (ssh_options_get(session, SSH_OPTIONS_IDENTITY, &configured) == SSH_OK && configured) {
    add(ExpandPath(configured));
    ssh_string_free_char(configured);
  }
  for (const char* name : kDefaultKeys) add(SshDirectory() + "/" + name);
  return files;
}

// The private key, asking for its passphrase when it has one; null when it
// cannot be had (no file, three wrong passphrases, Cancel).
Key LoadPrivateKey(const std::string& path) {
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &raw) == SSH_OK) return Key(raw);
  const SshQuestion ask = SecretQuestion();
  if (!ask) return nullptr;
  std::string prompt = "Passphrase for " + path + ":";
  for (int i = 0; i < kTries; ++i) {
    Secret passphrase;
    if (!ask("Key passphrase", prompt.c_str(), false, passphrase.text, sizeof passphrase.text))
      return nullptr;
    if (ssh_pki_import_privkey_file(path.c_str(), passphrase.text, nullptr, nullptr, &raw) == SSH_OK)
      return Key(raw);
    LogPrintf("ssh: wrong passphrase for %s\r\n", path.c_str());
  }
  return nullptr;
}

// One key file: offered by its public half first, so a passphrase is asked
// only for a key the server would take.
Login TryKeyFile(ssh_session session, const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return Login::Refused;
  ssh_key raw = nullptr;
  Key publicKey;
  if (ssh_pki_import_pubkey_file((path + ".pub").c_str(), &raw) == SSH_OK) publicKey.reset(raw);
  if (publicKey) {
    int rc = Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_try_publickey(session, nullptr, publicKey.get()); });
    if (rc != SSH_AUTH_SUCCESS) return Outcome(rc) == Login::Failed ? Login::Failed : Login::Refused;
  }
  Key privateKey = LoadPrivateKey(path);
  if (!privateKey) return Login::Refused;
  return Outcome(Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_publickey(session, nullptr, privateKey.get()); }));
}

Login TryKeys(ssh_session session) {
  if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent && *agent) {
    Login agentLogin = Outcome(Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(session, nullptr); }));
    if (agentLogin != Login::Refused) return agentLogin;
  }
  for (const std::string& path : IdentityFiles(session)) {
    Login keyLogin = TryKeyFile(session, path);
    if (keyLogin != Login::Refused) return keyLogin;
  }
  return Login::Refused;
}

// The server's questions, each shown with its own echo flag.
Login AnswerQuestions(ssh_session session, SshQuestion ask) {
  const char* name = ssh_userauth_kbdint_getname(session);
  int count = ssh_userauth_kbdint_getnprompts(session);
  for (int i = 0; i < count; ++i) {
    char echo = 0;
    const char* prompt = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
    Secret answer;
    if (!ask(name && *name ? name : "Login", prompt ? prompt : "", echo != 0, answer.text, sizeof answer.text)) {
      WSASetLastError(WSAEINTR);
      return Login::Failed;
    }
    if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), answer.text) < 0) return Login::Failed;
  }
  return Login::Refused;
}

Login TryKeyboardInteractive(ssh_session session, SshQuestion ask) {
  for (int round = 0; round < kTries; ++round) {
    int rc;
    for (;;) {
      rc = Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_kbdint(session, nullptr, nullptr); });
      if (rc != SSH_AUTH_INFO) break;
      if (AnswerQuestions(session, ask) == Login::Failed) return Login::Failed;
    }
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return Outcome(rc);
    LogPrintf("ssh: keyboard-interactive login refused\r\n");
  }
  return Login::Refused;
}

Login TryPassword(ssh_session session, const std::string& who, SshQuestion ask) {
  std::string prompt = who + "'s password:";
  for (int i = 0; i < kTries; ++i) {
    Secret password;
    if (!ask("Password", prompt.c_str(), false, password.text, sizeof password.text)) {
      WSASetLastError(WSAEINTR);
      return Login::Failed;
    }
    int rc = Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_password(session, nullptr, password.text); });
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) return Outcome(rc);
    LogPrintf("ssh: password refused\r\n");
  }
  return Login::Refused;
}

std::string MethodNames(int methods) {
  std::string names;
  auto add = [&](int bit, const char* name) {
    if (!(methods & bit)) return;
    if (!names.empty()) names += ",";
    names += name;
  };
  add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
  add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
  add(SSH_AUTH_METHOD_PASSWORD, "password");
  add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
  add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
  return names.empty() ? "none" : names;
}

// OpenSSH's order: the agent, the key files, the server's questions, the
// password. False when no way worked (logged) or the user cancelled.
bool Authenticate(ssh_session session, const std::string& who) {
  int rc = Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(session, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return true;
  if (rc == SSH_AUTH_ERROR) {
    if (!Cancelled()) LogSshError(session);
    return false;
  }
  const int methods = ssh_userauth_list(session, nullptr);
  Login login = Login::Refused;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) login = TryKeys(session);
  const SshQuestion ask = SecretQuestion();
  if (login == Login::Refused && ask && (methods & SSH_AUTH_METHOD_INTERACTIVE))
    login = TryKeyboardInteractive(session, ask);
  if (login == Login::Refused && ask && (methods & SSH_AUTH_METHOD_PASSWORD)) login = TryPassword(session, who, ask);
  if (login == Login::Done) return true;
  if (Cancelled()) return false;
  if (login == Login::Failed) LogSshError(session);  // a server that hung up on the tries, say
  LogError("ssh: %s: permission denied; the server offers: %s\r\n", who.c_str(), MethodNames(methods).c_str());
  return false;
}

// The channel to the remote command, as the engine's socket.
class ChannelStream : public StreamEnd {
 public:
  ChannelStream(std::unique_ptr<Link> link, Channel channel) : link_(std::move(link)), channel_(std::move(channel)) {}
  ~ChannelStream() override { Release(); }

  // Each look at one stream may bring in packets of the other (libssh reads
  // the socket whenever the stream it is asked about is empty): nothing is
  // "nothing yet" until a look at both brought nothing.
  int Read(char* buffer, int length) override {
    ssh_channel channel = channel_.get();
    for (;;) {
      int got = ssh_channel_read_nonblocking(channel, buffer, static_cast<std::uint32_t>(length), 0);
      if (got == SSH_ERROR) return Broken();
      if (got > 0) {
        DrainStderr();
        return got;
      }
      if (DrainStderr() > 0) continue;
      int waiting = ssh_channel_poll(channel, 0);
      if (waiting == SSH_ERROR) return Broken();
      if (waiting > 0) continue;
      if (ssh_channel_is_eof(channel)) {
        DrainStderr();
        return 0;
      }
      return -WSAEWOULDBLOCK;
    }
  }

  // A window the peer opened while stderr was read is used at once. A
  // remote that has closed the channel takes nothing more, as a TCP peer
  // that has gone: the engine says so where it matters (the closing record
  // of a fetch goes nowhere, as over rsh), so libssh's complaint is not logged.
  int Write(const char* data, int length) override {
    ssh_channel channel = channel_.get();
    if (ssh_channel_is_closed(channel)) return -WSAECONNRESET;
    for (;;) {
      int taken = ssh_channel_write(channel, data, static_cast<std::uint32_t>(length));
      if (taken == SSH_ERROR) return Broken();
      int drained = DrainStderr();
      if (taken > 0 || (drained == 0 && ssh_channel_window_size(channel) == 0)) return taken;
    }
  }

  int Descriptor() const override { return link_->fd; }

  bool WaitsToWrite() const override { return (ssh_get_poll_flags(link_->session.get()) & SSH_WRITE_PENDING) != 0; }

  // The remote scp ends when it reads the end of its input; its status
  // tells whether everything it was sent arrived.
  int Finish(bool hard) override {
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
  int Broken() {
    LogSshError(link_->session.get());
    return -WSAECONNRESET;
  }

  // The bytes of stderr read (and logged line by line).
  int DrainStderr() {
    char chunk[1024];
    int got;
    int total = 0;
    while ((got = ssh_channel_read_nonblocking(channel_.get(), chunk, sizeof chunk, 1)) > 0) {
      total += got;
      for (int i = 0; i < got; ++i) {
        if (chunk[i] == '\n') {
          LogStderrLine();
        } else if (chunk[i] != '\r') {
          stderrLine_ += chunk[i];
        }
      }
    }
    return total;
  }

  void LogStderrLine() {
    LogError("%s\r\n", stderrLine_.c_str());
    stderrLine_.clear();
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
      char discard[4096];
      while (ssh_channel_read_nonblocking(channel, discard, sizeof discard, 0) > 0) {
      }
      DrainStderr();
      int status = ssh_channel_get_exit_status(channel);
      if (status != -1 || ssh_channel_is_closed(channel) || (ssh_get_status(session) & SSH_CLOSED_ERROR)) {
        NoteExit(status);
        return 0;
      }
      if (!WaitOn(session)) return WSAGetLastError();
    }
  }

  void NoteExit(int status) {
    if (!stderrLine_.empty()) LogStderrLine();
    if (status == 0) return;
    state.remoteFailed = true;
    if (status == -1)
      LogError("ssh: the remote command ended without an exit status\r\n");
    else
      LogError("ssh: the remote command exited with status %d\r\n", status);
  }

  void Release() {
    channel_.reset();
    if (link_) link_->Close();
  }

  std::unique_ptr<Link> link_;
  Channel channel_;
  std::string stderrLine_;
};

bool OpenSession(Link& link, const std::string& name) {
  ssh_session session = link.session.get();
  link.handed = true;
  int rc = Drive(session, SSH_AGAIN, [&] { return ssh_connect(session); });
  if (rc != SSH_OK) {
    if (!Cancelled()) LogSshError(session);
    return false;
  }
  return CheckHostKey(session, name);
}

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

Channel RunCommand(ssh_session session, const std::string& command) {
  return OpenChannel(session, [&](ssh_channel channel) { return ssh_channel_request_exec(channel, command.c_str()); });
}

// The boundary keeps a socket's unsent queue short for rcp's small writes;
// libssh writes whole packets and waits for room between them, which a short
// queue turns into a wait per packet.
void LetTheKernelQueueGrow(int fd) {
  unsigned unlimited = UINT_MAX;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unlimited, sizeof unlimited);
}

std::string OptionText(ssh_session session, ssh_options_e option) {
  char* value = nullptr;
  if (ssh_options_get(session, option, &value) != SSH_OK || !value) return {};
  std::string text = value;
  ssh_string_free_char(value);
  return text;
}

// A session to host, its key checked and the user logged in; null after
// the reason was logged (WSAEINTR left when the user cancelled).
std::unique_ptr<Link> LoggedIn(const std::string& host, const char* remoteUser) {
  WSASetLastError(0);
  auto link = std::make_unique<Link>();
  ssh_session s = link->session.get();
  if (!s) {
    LogPrintf("ssh: out of memory\r\n");
    return nullptr;
  }
  const std::string directory = SshDirectory();
  const std::string knownHosts = KnownHostsFile();
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, directory.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
  // libssh takes no zone in a host: it matches the config and names the
  // host in known_hosts without it, and the connection keeps it.
  const std::string address(WithoutZone(host));
  if (ssh_options_set(s, SSH_OPTIONS_HOST, address.c_str()) != SSH_OK ||
      ssh_options_parse_config(s, nullptr) != SSH_OK ||
      (remoteUser && ssh_options_set(s, SSH_OPTIONS_USER, remoteUser) != SSH_OK)) {
    LogSshError(s);
    return nullptr;
  }
  unsigned port = kDefaultPort;
  ssh_options_get_port(s, &port);
  const std::string hostName = OptionText(s, SSH_OPTIONS_HOST);

  std::string official = hostName == address ? host : hostName;
  SOCKET tcp = ConnectToHost(&official, winsock::htons(static_cast<std::uint16_t>(port)), LocalPort::Any);
  if (tcp == INVALID_SOCKET) return nullptr;
  link->Hand(ReleaseDescriptor(tcp));
  LetTheKernelQueueGrow(link->fd);
  ssh_set_blocking(s, 0);

  // Named as the user named it (after the config): known_hosts is keyed so.
  const std::string name = KnownHostsName(hostName, port);
  if (!OpenSession(*link, name)) return nullptr;
  const std::string who = OptionText(s, SSH_OPTIONS_USER) + "@" + hostName;
  if (!Authenticate(s, who)) return nullptr;
  return link;
}

// The sftp subsystem on a channel of its own, requested as a command is.
Channel OpenSftpChannel(ssh_session session) {
  return OpenChannel(session, [](ssh_channel channel) { return ssh_channel_request_sftp(channel); });
}

using Sftp = std::unique_ptr<sftp_session_struct, Freed<sftp_free>>;
using Attributes = std::unique_ptr<sftp_attributes_struct, Freed<sftp_attributes_free>>;
using SftpDir = std::unique_ptr<sftp_dir_struct, Freed<sftp_closedir>>;

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// As the rsh listing takes a path that is no directory: its directory part.
std::string DirectoryPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(sftp_session sftp, const std::string& path) {
  Attributes attributes(sftp_stat(sftp, path.c_str()));
  return attributes && attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
}

ListingResult SftpFailure(sftp_session sftp, const std::string& what) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return {ListingEnd::Failed, what + ": no such directory"};
    case SSH_FX_PERMISSION_DENIED:
      return {ListingEnd::Failed, what + ": permission denied"};
    default:
      return {ListingEnd::Failed, what + ": " + ssh_get_error(sftp->session)};
  }
}

// The remote's time in the local zone: SFTP gives seconds, not the remote's.
std::optional<ListedTime> LocalTime(std::uint32_t seconds) {
  std::time_t time = seconds;
  std::tm parts{};
  if (!::localtime_r(&time, &parts)) return std::nullopt;
  return ListedTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min};
}

RemoteKind KindOf(sftp_session sftp, const std::string& dir, const sftp_attributes_struct& attributes) {
  switch (attributes.type) {
    case SSH_FILEXFER_TYPE_REGULAR:
      return RemoteKind::File;
    case SSH_FILEXFER_TYPE_DIRECTORY:
      return RemoteKind::Directory;
    case SSH_FILEXFER_TYPE_SYMLINK:
      return IsDirectory(sftp, JoinPath(dir, attributes.name)) ? RemoteKind::LinkToDirectory : RemoteKind::Link;
    default:
      return RemoteKind::Other;
  }
}

RemoteEntry EntryOf(sftp_session sftp, const std::string& dir, const sftp_attributes_struct& attributes) {
  RemoteEntry entry;
  entry.name = attributes.name;
  entry.nameCut = entry.name.size() > MAX_NAME_BYTES;
  if (entry.nameCut) entry.name.resize(MAX_NAME_BYTES);
  entry.kind = KindOf(sftp, dir, attributes);
  if (entry.kind == RemoteKind::File && (attributes.flags & SSH_FILEXFER_ATTR_SIZE) &&
      attributes.size <= static_cast<std::uint64_t>(INT64_MAX))
    entry.size = static_cast<std::int64_t>(attributes.size);
  if (attributes.flags & SSH_FILEXFER_ATTR_ACMODTIME) entry.modified = LocalTime(attributes.mtime);
  return entry;
}

// libssh 0.10's sftp calls wait inside libssh until the server answers (in
// non-blocking mode they spin), so a listing runs them on a thread of its
// own with the session in blocking mode, and the caller's thread waits for
// what it finds through the boundary's hook. A cancel, an abort or the
// window's close shut the socket down under the worker, whose call then
// fails at once. One thread at a time has the session: the worker from its
// start to its end.
class SftpLister {
 public:
  SftpLister(std::unique_ptr<Link> link, Sftp sftp, std::string path)
      : link_(std::move(link)), sftp_(std::move(sftp)), path_(std::move(path)) {}
  ~SftpLister() { Stop(); }
  SftpLister(const SftpLister&) = delete;
  SftpLister& operator=(const SftpLister&) = delete;

  ListingResult Deliver(ListingSink* sink) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    socket_ = ::fcntl(link_->fd, F_DUPFD_CLOEXEC, 0);  // libssh may close its own number on an error
    if (wake_ < 0 || socket_ < 0) return {ListingEnd::Failed, "no descriptor left"};
    ssh_set_blocking(link_->session.get(), 1);
    worker_ = std::thread([this] { Work(); });
    for (;;) {
      std::deque<Found> found;
      bool done;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        found.swap(found_);
        done = done_;
      }
      for (Found& item : found) {
        if (item.isDirectory) {
          sink->Directory(item.path);
          continue;
        }
        if (!sink->KeepGoing()) return {ListingEnd::Cancelled, {}};
        if (!sink->Entry(std::move(item.entry))) return {ListingEnd::Stopped, {}};
      }
      if (done) return result_;
      if (!sink->KeepGoing()) return {ListingEnd::Cancelled, {}};
      if (int code = WaitForDescriptor(wake_, false))
        return {code == WSAEINTR ? ListingEnd::Cancelled : ListingEnd::Failed, "the wait for the server failed"};
      std::uint64_t count;
      while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  struct Found {
    bool isDirectory = false;
    std::string path;  // isDirectory
    RemoteEntry entry;
  };

  void Work() {
    ListingResult result = List();
    sftp_.reset();  // closes the channel while the session is still the worker's
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      result_ = std::move(result);
    }
    Wake();
  }

  ListingResult List() {
    sftp_session sftp = sftp_.get();
    if (sftp_init(sftp) != SSH_OK) return SftpFailure(sftp, "the SFTP server did not start");
    std::string target = path_.empty() ? "." : path_;
    if (!IsDirectory(sftp, target)) target = DirectoryPart(target);
    char* canonical = sftp_canonicalize_path(sftp, target.c_str());
    if (!canonical) return SftpFailure(sftp, target);
    const std::string dir = canonical;
    ssh_string_free_char(canonical);
    if (dir.empty() || dir.front() != '/' || dir.size() > MAX_PATH_BYTES)
      return {ListingEnd::Failed, "the server named the directory as no absolute path"};
    Post(Found{true, dir, {}});
    SftpDir handle(sftp_opendir(sftp, dir.c_str()));
    if (!handle) return SftpFailure(sftp, dir);
    for (std::size_t entries = 0; !stop_;) {
      Attributes attributes(sftp_readdir(sftp, handle.get()));
      if (!attributes) {
        if (sftp_dir_eof(handle.get())) return {ListingEnd::Complete, {}};
        return SftpFailure(sftp, dir);
      }
      if (!attributes->name || std::strcmp(attributes->name, ".") == 0 || std::strcmp(attributes->name, "..") == 0)
        continue;
      Post(Found{false, {}, EntryOf(sftp, dir, *attributes)});
      if (++entries >= MAX_LISTED_ENTRIES) return {ListingEnd::Limit, {}};
    }
    return {ListingEnd::Stopped, {}};
  }

  void Post(Found item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      found_.push_back(std::move(item));
    }
    Wake();
  }

  void Wake() {
    std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void Stop() {
    stop_ = true;
    if (worker_.joinable()) {
      bool done;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done = done_;
      }
      if (!done) ::shutdown(socket_, SHUT_RDWR);
      worker_.join();
    }
    sftp_.reset();
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
    ssh_set_blocking(link_->session.get(), 0);  // a stalled server cannot hold the disconnect
  }

  std::unique_ptr<Link> link_;
  Sftp sftp_;  // the worker's while it runs
  std::string path_;
  int wake_ = -1;    // eventfd: the worker found something or ended
  int socket_ = -1;  // the session's socket, to shut down under the worker
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards what follows
  std::deque<Found> found_;
  bool done_ = false;
  ListingResult result_;
};
}  // namespace

void SetSshAsker(const SshAsker* asker) { state.asker = asker; }
void SetSshTerminalQuestion(SshQuestion ask) { state.terminalQuestion = ask; }

void SetSshDirectory(const std::string& dir) { state.directory = dir; }

bool SshTakeRemoteFailure() { return std::exchange(state.remoteFailed, false); }

SOCKET SshConnect(const std::string& host, const char* remoteUser, const std::string& command) {
  std::unique_ptr<Link> link = LoggedIn(host, remoteUser);
  if (!link) return INVALID_SOCKET;
  Channel channel = RunCommand(link->session.get(), command);
  if (!channel) return INVALID_SOCKET;
  return AdoptStream(std::make_unique<ChannelStream>(std::move(link), std::move(channel)));
}

ListingResult SshList(const ListingRequest& request, ListingSink* sink) {
  std::unique_ptr<Link> link = LoggedIn(request.host, request.remoteUser.empty() ? nullptr : request.remoteUser.c_str());
  if (!link) return {Cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed,
                     "could not connect to the host (the log says why)"};
  ssh_session session = link->session.get();
  Channel channel = OpenSftpChannel(session);
  if (!channel) return {Cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed,
                        "the host offers no SFTP (the log says why)"};
  Sftp sftp(sftp_new_channel(session, channel.get()));
  if (!sftp) return {ListingEnd::Failed, "out of memory"};
  channel.release();  // the sftp session's now: sftp_free closes it
  SftpLister lister(std::move(link), std::move(sftp), request.path);
  return lister.Deliver(sink);
}
