// The ssh options of the command line (-P, -i, -J, -o), held as ssh_config
// lines: the config reader takes them before any file, as OpenSSH's client
// takes its command line; what libssh itself does (ciphers and the like) is
// laid over the session here. An option Tarn cannot honour ends the
// connection before it is made: never a silent direct connection.
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <strings.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct CommandLineState {
  std::vector<std::string> lines;  // SetSshCommandLineOptions; empty outside a command-line copy
};
CommandLineState commandLine;

struct Line {
  std::string keyword;
  std::string value;
};

Line Split(const std::string& text) {
  std::size_t blank = text.find(' ');
  if (blank == std::string::npos) return {text, {}};
  return {text.substr(0, blank), text.substr(blank + 1)};
}

bool Is(const std::string& keyword, const char* name) { return ::strcasecmp(keyword.c_str(), name) == 0; }

// What libssh itself does with the value, once the config has been read.
struct Handed {
  const char* keyword;
  ssh_options_e options[2];
  int count;
};
constexpr Handed HANDED[] = {
    {"Ciphers", {SSH_OPTIONS_CIPHERS_C_S, SSH_OPTIONS_CIPHERS_S_C}, 2},
    {"MACs", {SSH_OPTIONS_HMAC_C_S, SSH_OPTIONS_HMAC_S_C}, 2},
    {"KexAlgorithms", {SSH_OPTIONS_KEY_EXCHANGE}, 1},
    {"HostKeyAlgorithms", {SSH_OPTIONS_HOSTKEYS}, 1},
    {"Compression", {SSH_OPTIONS_COMPRESSION}, 1},
};

// What the config reader takes from these lines (it checks their values).
constexpr const char* READ[] = {
    "HostName", "Port", "User", "IdentityFile", "IdentitiesOnly", "CertificateFile", "ProxyCommand",
    "ProxyJump", "ConnectTimeout", "ServerAliveInterval", "ServerAliveCountMax", "UserKnownHostsFile",
    "GlobalKnownHostsFile", "StrictHostKeyChecking", "HashKnownHosts",
};

const Handed* HandedFor(const std::string& keyword) {
  for (const Handed& handed : HANDED)
    if (Is(keyword, handed.keyword)) return &handed;
  return nullptr;
}

// A value libssh would take in another sense than ssh_config's, or not check.
bool Acceptable(const Line& line) {
  if (Is(line.keyword, "Compression")) return line.value == "yes" || line.value == "no";
  return true;
}

// One line laid over the session; false after the reason was logged.
bool ApplyLine(ssh_session session, const Line& line) {
  for (const char* keyword : READ)
    if (Is(line.keyword, keyword)) return true;
  if (Is(line.keyword, "BatchMode")) {
    if (line.value != "yes" && line.value != "no") {
      LogPrintf("ssh: bad value for BatchMode: %s\r\n", line.value.c_str());
      return false;
    }
    return true;
  }
  const Handed* handed = HandedFor(line.keyword);
  if (!handed) {
    LogPrintf("ssh: the option %s is not supported\r\n", line.keyword.c_str());
    return false;
  }
  if (!Acceptable(line)) {
    LogPrintf("ssh: bad value for %s: %s\r\n", handed->keyword, line.value.c_str());
    return false;
  }
  for (int i = 0; i < handed->count; ++i) {
    if (ssh_options_set(session, handed->options[i], line.value.c_str()) != SSH_OK) {
      LogPrintf("ssh: bad value for %s: %s (%s)\r\n", handed->keyword, line.value.c_str(),
                ssh_get_error(session));
      return false;
    }
  }
  return true;
}

}  // namespace

namespace sshcore {

bool ApplyCommandLineOptions(ssh_session session) {
  std::vector<std::string> seen;
  for (const std::string& text : commandLine.lines) {
    Line line = Split(text);
    // The first value wins, as in a config file; IdentityFile adds up.
    bool repeated = false;
    for (const std::string& keyword : seen) repeated = repeated || Is(keyword, line.keyword.c_str());
    if (repeated && !Is(line.keyword, "IdentityFile")) continue;
    seen.push_back(line.keyword);
    if (!ApplyLine(session, line)) return false;
  }
  return true;
}

// A file's list libssh cannot read (OpenSSH's "-name-*" forms, say) leaves
// libssh's own list for it, and the log says so: before Tarn read the config
// itself such lines counted for nothing, and a copy that worked must not
// stop. The command line's are checked by ApplyCommandLineOptions.
void ApplyConfigAlgorithms(ssh_session session, const std::vector<std::pair<std::string, std::string>>& algorithms) {
  for (const auto& [keyword, value] : algorithms) {
    const Handed* handed = HandedFor(keyword);
    if (!handed) continue;
    bool taken = Acceptable({keyword, value});
    for (int i = 0; taken && i < handed->count; ++i)
      taken = ssh_options_set(session, handed->options[i], value.c_str()) == SSH_OK;
    if (!taken) LogPrintf("ssh: %s %s of the config is not one libssh can use: its own list stays\r\n", keyword.c_str(), value.c_str());
  }
}

// The first BatchMode given wins, for the jump hosts' logins too.
bool CommandLineBatchMode() {
  for (const std::string& text : commandLine.lines) {
    Line line = Split(text);
    if (Is(line.keyword, "BatchMode")) return line.value == "yes";
  }
  return false;
}

const std::vector<std::string>& CommandLineLines() { return commandLine.lines; }

}  // namespace sshcore

void SetSshCommandLineOptions(std::vector<std::string> lines) { commandLine.lines = std::move(lines); }
