// The ssh options of the command line (-P, -i, -J, -o), held as ssh_config
// lines and laid over what the config files set, as OpenSSH's client takes
// its command line before any file. An option Tarn cannot honour ends the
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
  bool batchMode = false;          // ApplyCommandLineOptions, from BatchMode; each connection anew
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
    {"Port", {SSH_OPTIONS_PORT_STR}, 1},
    {"User", {SSH_OPTIONS_USER}, 1},
    {"HostName", {SSH_OPTIONS_HOST}, 1},
    {"Ciphers", {SSH_OPTIONS_CIPHERS_C_S, SSH_OPTIONS_CIPHERS_S_C}, 2},
    {"MACs", {SSH_OPTIONS_HMAC_C_S, SSH_OPTIONS_HMAC_S_C}, 2},
    {"KexAlgorithms", {SSH_OPTIONS_KEY_EXCHANGE}, 1},
    {"HostKeyAlgorithms", {SSH_OPTIONS_HOSTKEYS}, 1},
    {"Compression", {SSH_OPTIONS_COMPRESSION}, 1},
    // The session's own check reads these back (TakeKnownHostsFiles).
    {"UserKnownHostsFile", {SSH_OPTIONS_KNOWNHOSTS}, 1},
    {"GlobalKnownHostsFile", {SSH_OPTIONS_GLOBAL_KNOWNHOSTS}, 1},
};

const Handed* HandedFor(const std::string& keyword) {
  for (const Handed& handed : HANDED)
    if (Is(keyword, handed.keyword)) return &handed;
  return nullptr;
}

// A value libssh would take in another sense than ssh_config's, or not check.
bool Acceptable(const Line& line) {
  if (Is(line.keyword, "Port")) {
    char* end = nullptr;
    long port = std::strtol(line.value.c_str(), &end, 10);
    return !line.value.empty() && *end == '\0' && port >= 1 && port <= 65535;
  }
  if (Is(line.keyword, "HostName") || Is(line.keyword, "User"))
    return line.value.find_first_of("@ ") == std::string::npos;
  if (Is(line.keyword, "Compression")) return line.value == "yes" || line.value == "no";
  // One file each: libssh holds no list of them.
  if (Is(line.keyword, "UserKnownHostsFile") || Is(line.keyword, "GlobalKnownHostsFile"))
    return line.value.find_first_of(" \t") == std::string::npos;
  return true;
}

// One line laid over the session; false after the reason was logged.
bool ApplyLine(ssh_session session, const Line& line) {
  if (Is(line.keyword, "IdentityFile")) return true;  // IdentityFiles takes them first
  if (Is(line.keyword, "BatchMode")) {
    if (line.value != "yes" && line.value != "no") {
      LogPrintf("ssh: bad value for BatchMode: %s\r\n", line.value.c_str());
      return false;
    }
    commandLine.batchMode = line.value == "yes";
    return true;
  }
  if (Is(line.keyword, "ProxyJump") || Is(line.keyword, "ProxyCommand")) {
    if (line.value == "none") return true;
    LogPrintf("ssh: %s is not supported yet\r\n", Is(line.keyword, "ProxyJump") ? "ProxyJump" : "ProxyCommand");
    return false;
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
  commandLine.batchMode = false;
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

std::vector<std::string> CommandLineIdentityFiles() {
  std::vector<std::string> files;
  for (const std::string& text : commandLine.lines) {
    Line line = Split(text);
    if (Is(line.keyword, "IdentityFile")) files.push_back(line.value);
  }
  return files;
}

bool CommandLineBatchMode() { return commandLine.batchMode; }

}  // namespace sshcore

void SetSshCommandLineOptions(std::vector<std::string> lines) {
  commandLine.lines = std::move(lines);
  commandLine.batchMode = false;
}
