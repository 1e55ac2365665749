// The ssh session on libssh in non-blocking mode: the connection, the host
// key against known_hosts, and the logins.
//
// The boundary connects the TCP socket (every address tried, every wait
// cancellable, as for rcmd) and libssh gets it as SSH_OPTIONS_FD. Every
// libssh call returns at once; between calls Tarn waits on the descriptor
// through the boundary's blocking hook, so Abort and the window's close end
// each wait. No libssh callback is installed: prompts are shown from here,
// between two calls.
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/shell_word.h"
#include "net/connect.h"
#include "net/transport.h"
#include "platform/win/win.h"

#undef htons

using namespace winsock;
using namespace sshcore;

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
};
SshState state;

// Who is asked for a secret: the dialog, else the terminal, else nobody.
SshQuestion SecretQuestion() {
  if (CommandLineBatchMode()) return nullptr;
  if (win::SomeoneToAsk()) return state.asker ? state.asker->ask : nullptr;
  return win::ConsoleIsTerminal() ? state.terminalQuestion : nullptr;
}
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
  for (const std::string& path : CommandLineIdentityFiles()) add(ExpandPath(path));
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

// Without a window, a new host key is asked on the terminal, never
// without one; in batch mode nobody is asked or shown a box.
HostKeyAsk WhoIsAsked() {
  if (CommandLineBatchMode()) return {nullptr, nullptr};
  if (win::SomeoneToAsk()) return {state.asker, nullptr};
  return {nullptr, win::ConsoleIsTerminal() ? state.terminalQuestion : nullptr};
}

bool OpenSession(Link& link, const std::string& name, const KnownHostsPolicy& policy) {
  ssh_session session = link.session.get();
  PreferKnownKeyTypes(session, name, policy);
  link.handed = true;
  int rc = Drive(session, SSH_AGAIN, [&] { return ssh_connect(session); });
  if (rc != SSH_OK) {
    if (!Cancelled()) LogSshError(session);
    return false;
  }
  return CheckHostKey(session, {name, PeerName(link.fd)}, policy, WhoIsAsked());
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
// The known_hosts files ssh_config names, as far as libssh reads them (one
// file each): they stand for both of OpenSSH's defaults.
void TakeKnownHostsFiles(ssh_session session, KnownHostsPolicy* policy) {
  auto take = [session](ssh_options_e option, std::vector<std::string>* files) {
    std::string named = OptionText(session, option);
    if (named.empty() || named == files->front()) return;
    files->clear();
    if (named != "none") files->push_back(ExpandPath(named));
  };
  take(SSH_OPTIONS_KNOWNHOSTS, &policy->userFiles);
  take(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, &policy->globalFiles);
}
}  // namespace

namespace sshcore {

void Link::Hand(int descriptor) {
  fd = descriptor;
  ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd);
}

void Link::Close() {
  if (!session) return;
  bool closedByLibssh = handed && ssh_get_fd(session.get()) == SSH_INVALID_SOCKET;
  if (ssh_is_connected(session.get())) ssh_disconnect(session.get());
  session.reset();
  if (fd >= 0 && !closedByLibssh) ::close(fd);
  fd = -1;
}

void LogSshError(ssh_session session) {
  const char* reason = ssh_get_error(session);
  LogError("ssh: %s\r\n", reason && *reason ? reason : "libssh gave no reason");
}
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
bool Cancelled() { return WSAGetLastError() == WSAEINTR; }

std::unique_ptr<Link> LoggedIn(const std::string& host, const char* remoteUser) {
  WSASetLastError(0);
  auto link = std::make_unique<Link>();
  ssh_session s = link->session.get();
  if (!s) {
    LogPrintf("ssh: out of memory\r\n");
    return nullptr;
  }
  const std::string directory = SshDirectory();
  KnownHostsPolicy policy = DefaultKnownHostsPolicy(directory);
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, directory.c_str());
  // What libssh reads of known_hosts only orders the key types it asks for;
  // the check is ours.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, policy.userFiles.front().c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, policy.globalFiles.front().c_str());
  // libssh takes no zone in a host: it matches the config and names the
  // host in known_hosts without it, and the connection keeps it.
  const std::string address(WithoutZone(host));
  // libssh refuses a host name it cannot use without saying why.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, address.c_str()) != SSH_OK) {
    LogError("ssh: %s: not a valid host name\r\n", ShellWord(address).c_str());
    return nullptr;
  }
  if (ssh_options_parse_config(s, nullptr) != SSH_OK) {
    LogSshError(s);
    return nullptr;
  }
  if (!ApplyCommandLineOptions(s)) return nullptr;
  if (remoteUser && ssh_options_set(s, SSH_OPTIONS_USER, remoteUser) != SSH_OK) {
    LogSshError(s);
    return nullptr;
  }
  TakeKnownHostsFiles(s, &policy);
  unsigned port = kDefaultPort;
  ssh_options_get_port(s, &port);
  const std::string hostName = OptionText(s, SSH_OPTIONS_HOST);

  std::string official = hostName == address ? host : hostName;
  SOCKET tcp = ConnectToHost(&official, winsock::htons(static_cast<std::uint16_t>(port)), LocalPort::Any,
                             SSH_TRANSPORT.connectionAdvice);
  if (tcp == INVALID_SOCKET) return nullptr;
  link->Hand(ReleaseDescriptor(tcp));
  LetTheKernelQueueGrow(link->fd);
  ssh_set_blocking(s, 0);

  // Named as the user named it (after the config): known_hosts is keyed so.
  const std::string name = KnownHostsName(hostName, port);
  if (!OpenSession(*link, name, policy)) return nullptr;
  const std::string who = OptionText(s, SSH_OPTIONS_USER) + "@" + hostName;
  if (!Authenticate(s, who)) return nullptr;
  return link;
}
}  // namespace sshcore

void SetSshAsker(const SshAsker* asker) { state.asker = asker; }
void SetSshTerminalQuestion(SshQuestion ask) { state.terminalQuestion = ask; }

void SetSshDirectory(const std::string& dir) { state.directory = dir; }
