// The server's host key against known_hosts, as OpenSSH checks it: read by
// our own reader (net/ssh_known_hosts), decided by the policy, asked in the
// window or, without one, on the terminal in OpenSSH's words.
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/testing.h"

using namespace winsock;
using namespace sshcore;

namespace {

constexpr std::size_t kAnswerSize = 512;

const KnownHostsPolicy* policyForTests = nullptr;  // SetKnownHostsPolicyForTests

// libssh 0.10's host key algorithms, in its order.
constexpr const char* kHostKeyAlgorithms[] = {
    "ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", "rsa-sha2-512", "rsa-sha2-256"};

const KnownHostsPolicy& Effective(const KnownHostsPolicy& configured) {
  return policyForTests ? *policyForTests : configured;
}

std::vector<std::string> FilesOf(const KnownHostsPolicy& policy) {
  std::vector<std::string> files = policy.userFiles;
  files.insert(files.end(), policy.globalFiles.begin(), policy.globalFiles.end());
  return files;
}

// The algorithms that sign with keys of type: an RSA key signs with SHA-2.
std::vector<std::string> AlgorithmsOf(const std::string& type) {
  if (type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256"};
  for (const char* algorithm : kHostKeyAlgorithms)
    if (type == algorithm) return {type};
  return {};
}

struct ServerKey {
  PublicKeyText text;
  std::string shown;        // OpenSSH's short name: ED25519, ECDSA, RSA ...
  std::string fingerprint;  // SHA256:...
};

std::string ShortTypeName(ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_ED25519: return "ED25519";
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521: return "ECDSA";
    case SSH_KEYTYPE_RSA: return "RSA";
    case SSH_KEYTYPE_DSS: return "DSA";
    case SSH_KEYTYPE_SK_ECDSA: return "ECDSA-SK";
    case SSH_KEYTYPE_SK_ED25519: return "ED25519-SK";
    default: return ssh_key_type_to_char(type) ? ssh_key_type_to_char(type) : "unknown";
  }
}

bool DescribeServerKey(ssh_session session, ServerKey* key) {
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
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server.get(), &base64) != SSH_OK || !base64) return false;
  key->text.base64 = base64;
  ssh_string_free_char(base64);
  const char* type = ssh_key_type_to_char(ssh_key_type(server.get()));
  if (!type) return false;
  key->text.type = type;
  key->shown = ShortTypeName(ssh_key_type(server.get()));
  return true;
}

std::string Where(const KnownHostsPlace& place) { return place.file + ", line " + std::to_string(place.line); }

void LogPlaces(const char* what, const std::vector<KnownHostsPlace>& places) {
  for (const KnownHostsPlace& place : places) LogError("ssh: %s %s\r\n", what, Where(place).c_str());
}

// No trust, and no way around it: said in the log and in a box when
// someone sees the window.
void Refuse(const HostKeyAsk& ask, const std::string& text) {
  LogError("ssh: %s\r\n", text.c_str());
  if (ask.dialogs) ask.dialogs->refuseHostKey(text.c_str());
}

bool Refused(const HostKeyAsk& ask, const HostToCheck& host, const ServerKey& key, const HostKeyCheck& check) {
  const std::string& name = host.name;
  switch (check.verdict) {
    case HostKeyVerdict::Revoked:
      LogError("ssh: offered: %s %s\r\n", key.text.type.c_str(), key.fingerprint.c_str());
      LogPlaces("revoked in", check.places);
      Refuse(ask, "The " + key.shown + " host key for " + name + " is marked as revoked.");
      return true;
    case HostKeyVerdict::Changed:
    case HostKeyVerdict::OtherType:
      LogError("ssh: offered: %s %s\r\n", key.text.type.c_str(), key.fingerprint.c_str());
      LogPlaces("remembered in", check.places);
      LogError("ssh: refused; remove that line if the host really has a new key\r\n");
      Refuse(ask, check.verdict == HostKeyVerdict::Changed
                      ? "The " + key.text.type + " key of the host " + name +
                            " is not the one known_hosts remembers for it."
                      : "The host " + name + " offers a " + key.text.type +
                            " key, but known_hosts remembers a key of another type for it.");
      return true;
    case HostKeyVerdict::CertAuthority:
      LogPlaces("@cert-authority line not supported:", check.places);
      Refuse(ask, "known_hosts names " + name +
                      " only by @cert-authority lines; host certificates are not supported, so its key (" +
                      key.text.type + " " + key.fingerprint + ") is not trusted.");
      return true;
    case HostKeyVerdict::Unreadable:
      Refuse(ask, "known_hosts could not be read whole (" + check.error + "), so the key of " + name +
                      " is not trusted.");
      return true;
    case HostKeyVerdict::Known:
    case HostKeyVerdict::Unknown:
      return false;
  }
  return true;
}

std::string ParentDirectory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Remember(const HostToCheck& host, const ServerKey& key, const KnownHostsPolicy& policy) {
  if (policy.userFiles.empty()) {
    LogError("ssh: no known_hosts file to remember the key of %s in\r\n", host.name.c_str());
    return false;
  }
  const std::string& file = policy.userFiles.front();
  ::mkdir(ParentDirectory(file).c_str(), 0700);  // OpenSSH's own mode; kept when it exists
  std::string line = KnownHostsLineFor(host.name, key.text, policy.hash);
  std::string error;
  if (line.empty()) error = "no random salt to hash the name with";
  if (!error.empty() || !AppendKnownHostsLine(file, line, &error)) {
    LogError("ssh: the key of %s could not be remembered: %s\r\n", host.name.c_str(), error.c_str());
    return false;
  }
  LogPrintf("ssh: the key of %s is remembered in %s\r\n", host.name.c_str(), file.c_str());
  return true;
}

std::string Trimmed(const char* text) {
  std::string trimmed = text;
  std::size_t start = trimmed.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  std::size_t end = trimmed.find_last_not_of(" \t\r\n");
  return trimmed.substr(start, end - start + 1);
}

bool SameWord(const std::string& answer, const char* word) { return ::strcasecmp(answer.c_str(), word) == 0; }

// A file under the home directory as OpenSSH names it there: ~/...
std::string Abbreviated(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  std::string prefix = std::string(home) + (std::string(home).ends_with('/') ? "" : "/");
  return path.starts_with(prefix) ? "~/" + path.substr(prefix.size()) : path;
}

// OpenSSH's question on the terminal, and its answers: yes, no (or
// nothing), or the fingerprint itself; anything else is asked again.
bool AskOnTerminal(SshQuestion terminal, const HostToCheck& host, const ServerKey& key, const HostKeyCheck& check) {
  std::string prompt = "The authenticity of host '" + host.name + " (" + host.address + ")' can't be established.\n" +
                       key.shown + " key fingerprint is " + key.fingerprint + ".\n";
  if (check.aliases.empty()) {
    prompt += "This key is not known by any other names.\n";
  } else {
    prompt += "This host key is known by the following other names/addresses:\n";
    for (const KnownHostsAlias& alias : check.aliases)
      prompt += "    " + Abbreviated(alias.place.file) + ":" + std::to_string(alias.place.line) + ": " + alias.hosts + "\n";
    if (check.aliasesLeft) prompt += "    (" + std::to_string(check.aliasesLeft) + " additional names omitted)\n";
  }
  prompt += "Are you sure you want to continue connecting (yes/no/[fingerprint])?";
  for (;;) {
    char typed[kAnswerSize] = {};
    if (!terminal("Unknown host key", prompt.c_str(), true, typed, sizeof typed)) return false;
    std::string answer = Trimmed(typed);
    if (answer.empty() || SameWord(answer, "no")) return false;
    if (SameWord(answer, "yes") || answer == key.fingerprint) return true;
    prompt = "Please type 'yes', 'no' or the fingerprint:";
  }
}

// An unknown key: trusted as the policy says, or as the user answers.
bool TrustNewKey(const HostKeyAsk& ask, const HostToCheck& host, const ServerKey& key, const HostKeyCheck& check,
                 const KnownHostsPolicy& policy) {
  using Strict = KnownHostsPolicy::Strict;
  switch (policy.strict) {
    case Strict::Yes:
      Refuse(ask, "No " + key.shown + " host key is known for " + host.name +
                      " and you have requested strict checking.");
      return false;
    case Strict::AcceptNew:
    case Strict::No:
      return Remember(host, key, policy);
    case Strict::Ask:
      break;
  }
  bool trusted = false;
  if (ask.dialogs) {
    trusted = ask.dialogs->trustHostKey(host.name.c_str(), key.text.type.c_str(), key.fingerprint.c_str());
  } else if (ask.terminal) {
    trusted = AskOnTerminal(ask.terminal, host, key, check);
    if (!trusted) LogError("ssh: Host key verification failed.\r\n");
  } else {
    LogError("ssh: the host key of %s is not known (%s %s); it is not trusted without someone to ask\r\n",
             host.name.c_str(), key.text.type.c_str(), key.fingerprint.c_str());
    return false;
  }
  if (!trusted) {
    WSASetLastError(WSAEINTR);
    return false;
  }
  return Remember(host, key, policy);
}

}  // namespace

namespace sshcore {

std::string PeerName(int fd) {
  ::sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getpeername(fd, reinterpret_cast<::sockaddr*>(&address), &length) != 0 ||
      ::getnameinfo(reinterpret_cast<::sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "unknown address";
  return KnownHostsName(host, static_cast<unsigned>(std::strtoul(port, nullptr, 10)));
}

void PreferKnownKeyTypes(ssh_session session, const std::string& name, const KnownHostsPolicy& configured) {
  std::vector<std::string> order;
  auto add = [&order](const std::string& algorithm) {
    for (const std::string& known : order)
      if (known == algorithm) return;
    order.push_back(algorithm);
  };
  for (const std::string& type : KnownKeyTypes(FilesOf(Effective(configured)), name))
    for (const std::string& algorithm : AlgorithmsOf(type)) add(algorithm);
  if (order.empty()) return;  // nothing known: libssh's own order
  for (const char* algorithm : kHostKeyAlgorithms) add(algorithm);
  std::string list;
  for (const std::string& algorithm : order) list += (list.empty() ? "" : ",") + algorithm;
  if (ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK) LogSshError(session);
}

bool CheckHostKey(ssh_session session, const HostToCheck& host, const KnownHostsPolicy& configured,
                  const HostKeyAsk& ask) {
  const KnownHostsPolicy& policy = Effective(configured);
  ServerKey key;
  if (!DescribeServerKey(session, &key)) {
    LogSshError(session);
    return false;
  }
  HostKeyCheck check = CheckKnownHosts(FilesOf(policy), host.name, key.text);
  if (check.verdict == HostKeyVerdict::Known) return true;
  if (Refused(ask, host, key, check)) return false;
  return TrustNewKey(ask, host, key, check, policy);
}

}  // namespace sshcore

void SetKnownHostsPolicyForTests(const KnownHostsPolicy* policy) { policyForTests = policy; }
