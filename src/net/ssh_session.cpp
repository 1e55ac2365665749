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

#include <libssh/server.h>  // ssh_send_keepalive, a client's call too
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/shell_word.h"
#include "net/connect.h"
#include "net/testing.h"
#include "net/transport.h"
#include "net/ssh_proxy_command.h"
#include "platform/win/win.h"

#undef htons

using namespace winsock;
using namespace sshcore;

namespace {

constexpr int kTries = 3;
constexpr std::size_t kAnswerSize = 512;
// OpenSSH's order of the default keys.
constexpr const char* kDefaultKeys[] = {"id_rsa", "id_ecdsa", "id_ed25519"};
struct SshState {
  const SshAsker* asker = nullptr;  // start-up
  SshQuestion terminalQuestion = nullptr;  // start-up
  std::string directory;            // SetSshDirectory; empty: ~/.ssh
  std::string systemConfig;         // SetSshSystemConfigForTests; empty: /etc/ssh/ssh_config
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

enum class Login { Done, Refused, Failed };  // Failed: a connection error or a cancel

Login Outcome(int rc) {
  if (rc == SSH_AUTH_SUCCESS) return Login::Done;
  if (rc == SSH_AUTH_ERROR) return Login::Failed;
  return Login::Refused;  // denied, partial
}

// The configured key files, else OpenSSH's defaults.
std::vector<std::string> IdentityFiles(const SshHostConfig& config) {
  if (!config.identityFiles.empty()) return config.identityFiles;
  std::vector<std::string> files;
  for (const char* name : kDefaultKeys) files.push_back(SshDirectory() + "/" + name);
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

// IdentitiesOnly: the agent's keys are set aside (OpenSSH takes those that
// match a key file; Tarn tries the files themselves).
Login TryKeys(ssh_session session, const SshHostConfig& config) {
  const char* agent = std::getenv("SSH_AUTH_SOCK");
  if (agent && *agent && !config.identitiesOnly) {
    Login agentLogin = Outcome(Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_agent(session, nullptr); }));
    if (agentLogin != Login::Refused) return agentLogin;
  }
  for (const std::string& path : IdentityFiles(config)) {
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
bool Authenticate(ssh_session session, const std::string& who, const SshHostConfig& config) {
  int rc = Drive(session, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(session, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return true;
  if (rc == SSH_AUTH_ERROR) {
    if (!Cancelled()) LogSshError(session);
    return false;
  }
  const int methods = ssh_userauth_list(session, nullptr);
  Login login = Login::Refused;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) login = TryKeys(session, config);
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

// The key exchange, within ConnectTimeout when there is one.
bool Connect(Link& link, const SshHostConfig& config) {
  ssh_session session = link.session.get();
  link.handed = true;
  std::optional<WaitLimit> limit;
  if (config.connectTimeout > 0) limit.emplace(config.connectTimeout * 1000);
  int rc = Drive(session, SSH_AGAIN, [&] { return ssh_connect(session); });
  if (rc == SSH_OK) return true;
  if (WSAGetLastError() == WSAETIMEDOUT)
    LogError("ssh: %s port %u: no key exchange within the ConnectTimeout of %d s\r\n", config.hostName.c_str(),
             config.port, config.connectTimeout);
  else if (!Cancelled())
    LogSshError(session);
  return false;
}

// Tarn's reader has read the config: libssh reads none of its own. What
// libssh reads of known_hosts only orders the key types it asks for; the
// check is ours.
bool SetOptions(ssh_session s, const SshHostConfig& config) {
  const std::string directory = SshDirectory();
  const std::string host(WithoutZone(config.hostName));
  const bool no = false;
  const unsigned port = config.port;
  auto first = [](const std::vector<std::string>& files) { return files.empty() ? "/dev/null" : files.front(); };
  if (!TakeHostName(s, config.hostName)) return false;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_SSH_DIR, directory.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, first(config.userKnownHostsFiles).c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, first(config.globalKnownHostsFiles).c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str()) != SSH_OK) {
    LogSshError(s);
    return false;
  }
  ApplyConfigAlgorithms(s, config.algorithms);
  return true;
}

KnownHostsPolicy PolicyOf(const SshHostConfig& config) {
  KnownHostsPolicy policy;
  policy.userFiles = config.userKnownHostsFiles;
  policy.globalFiles = config.globalKnownHostsFiles;
  switch (config.strictHostKeys) {
    case SshStrictHostKeys::Yes: policy.strict = KnownHostsPolicy::Strict::Yes; break;
    case SshStrictHostKeys::AcceptNew: policy.strict = KnownHostsPolicy::Strict::AcceptNew; break;
    case SshStrictHostKeys::Ask: policy.strict = KnownHostsPolicy::Strict::Ask; break;
    case SshStrictHostKeys::No: policy.strict = KnownHostsPolicy::Strict::No; break;
  }
  policy.hash = config.hashKnownHosts;
  return policy;
}

std::string LocalUser() {
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
  return {};
}

// Who has which session, for the waits (keepalives, a proxy's stderr).
std::map<ssh_session, Link*> links;
}  // namespace

namespace sshcore {

Link::Link() : session(ssh_new()) {
  if (session) links[session.get()] = this;
}

Link::~Link() { Close(); }

void Link::LogProxy() {
  if (proxy) proxy->LogStderr();
}

void Link::Hand(int descriptor) {
  fd = descriptor;
  ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd);
}

void Link::Close() {
  if (!session) return;
  bool closedByLibssh = handed && ssh_get_fd(session.get()) == SSH_INVALID_SOCKET;
  if (ssh_is_connected(session.get())) ssh_disconnect(session.get());
  links.erase(session.get());
  session.reset();
  if (fd >= 0 && !closedByLibssh) ::close(fd);
  fd = -1;
  pump.reset();  // the jump host's session after the one over it
  if (proxy) proxy->Finish();
  proxy.reset();
}

bool KeepAlive(Link& link, int* missed) {
  if (++*missed > link.aliveCountMax) {
    LogError("ssh: Timeout, server not responding (%d keepalives unanswered)\r\n", link.aliveCountMax);
    return false;
  }
  // libssh sends no new request while an answer is unread, and its next
  // call only takes that answer: the second call then sends.
  ssh_send_keepalive(link.session.get());
  ssh_send_keepalive(link.session.get());
  return true;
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
  auto found = links.find(session);
  Link* link = found == links.end() ? nullptr : found->second;
  for (int missed = 0;;) {
    if (link) link->LogProxy();
    bool write = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    const int alive = link ? link->aliveMilliseconds : 0;
    int code = alive > 0 ? WaitForDescriptorFor(ssh_get_fd(session), write, alive)
                         : WaitForDescriptor(ssh_get_fd(session), write);
    if (code == WSAETIMEDOUT && alive > 0 && !WaitLimitPassed()) {
      if (KeepAlive(*link, &missed)) continue;
    }
    if (code) {
      WSASetLastError(code);
      return false;
    }
    return true;
  }
}
bool Cancelled() { return WSAGetLastError() == WSAEINTR; }

SshConfigQuery ConfigQuery(const std::string& host, const std::string& remoteUser,
                           const std::vector<std::string>& lines) {
  SshConfigQuery query;
  query.host = host;
  query.remoteUser = remoteUser;
  query.localUser = LocalUser();
  query.home = HomeDirectory();
  query.sshDirectory = SshDirectory();
  query.lines = lines;
  const std::string system = state.systemConfig.empty() ? "/etc/ssh/ssh_config" : state.systemConfig;
  query.files = {{SshDirectory() + "/config", SshDirectory()}, {system, "/etc/ssh"}};
  return query;
}

bool TakeHostName(ssh_session session, const std::string& hostName) {
  const std::string host(WithoutZone(hostName));
  // libssh refuses a host name it cannot use without saying why.
  if (ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK) return true;
  LogError("ssh: %s: not a valid host name\r\n", ShellWord(host).c_str());
  return false;
}

bool StartSession(Link& link, const SshHostConfig& config) {
  ssh_session s = link.session.get();
  if (!SetOptions(s, config)) return false;
  ssh_set_blocking(s, 0);
  link.aliveMilliseconds = config.serverAliveInterval * 1000;
  link.aliveCountMax = config.serverAliveCountMax;
  // Named as the user named it (after the config): known_hosts is keyed so.
  const std::string name = KnownHostsName(config.hostName, config.port);
  const KnownHostsPolicy policy = PolicyOf(config);
  // Said, not silently dropped: the keys are offered without certificates.
  for (const std::string& certificate : config.certificateFiles)
    LogPrintf("ssh: CertificateFile %s is not used: Tarn offers no user certificates yet\r\n", certificate.c_str());
  PreferKnownKeyTypes(s, name, policy);
  bool started = Connect(link, config) && CheckHostKey(s, {name, PeerName(link.fd)}, policy, WhoIsAsked()) &&
                 Authenticate(s, config.user + "@" + config.hostName, config);
  link.LogProxy();
  return started;
}
}  // namespace sshcore

void SetSshAsker(const SshAsker* asker) { state.asker = asker; }
void SetSshTerminalQuestion(SshQuestion ask) { state.terminalQuestion = ask; }

void SetSshDirectory(const std::string& dir) { state.directory = dir; }
void SetSshSystemConfigForTests(const std::string& path) { state.systemConfig = path; }
