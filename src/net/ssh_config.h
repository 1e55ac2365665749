// ssh_config read as OpenSSH's client reads it: lines given on the command
// line first, then the user's file, then the system-wide one; for each
// setting the first value obtained wins (IdentityFile and CertificateFile
// gather). Only what decides where and how Tarn connects is resolved; every
// other keyword is read and passed over. No libssh here: the reader is pure
// text and files, so a table of configs tests it.
#pragma once

#include <string>
#include <utility>
#include <vector>

// One file of the chain, with the directory its relative Includes start in.
struct SshConfigFile {
  std::string path;
  std::string includeDirectory;
};

// What a config is asked about.
struct SshConfigQuery {
  std::string host;        // as the user named it (%n, Host, Match originalhost)
  std::string remoteUser;  // given by the caller, before any User (empty: none)
  std::string localUser;   // %u, Match localuser
  std::string home;        // ~ and %d
  std::string sshDirectory;  // where the default known_hosts files are
  std::vector<std::string> lines;    // ssh_config lines that come before every file
  std::vector<SshConfigFile> files;  // in order; a missing file is no error
};

// One hop of a ProxyJump chain: [user@]host[:port] or ssh://[user@]host[:port].
struct SshJump {
  std::string user;  // empty: the jump host's own config decides
  std::string host;
  unsigned port = 0;  // 0: the jump host's own config decides
};

enum class SshStrictHostKeys { Yes, AcceptNew, Ask, No };

constexpr unsigned kSshDefaultPort = 22;
constexpr int kSshDefaultAliveCountMax = 3;

// The host's settings, every token expanded.
struct SshHostConfig {
  std::string hostName;  // HostName, else the host
  unsigned port = kSshDefaultPort;
  std::string user;      // the caller's, else User, else the local user
  std::vector<std::string> identityFiles;  // the configured ones, else none (the caller's defaults)
  bool identitiesOnly = false;
  std::vector<std::string> certificateFiles;
  std::string proxyCommand;      // empty: none
  std::vector<SshJump> proxyJump;  // empty: none; ProxyCommand and ProxyJump exclude each other
  int connectTimeout = 0;        // seconds; 0: none of its own
  int serverAliveInterval = 0;   // seconds; 0: off
  int serverAliveCountMax = kSshDefaultAliveCountMax;
  std::vector<std::string> userKnownHostsFiles;    // OpenSSH's two by default; "none": empty
  std::vector<std::string> globalKnownHostsFiles;  // likewise
  SshStrictHostKeys strictHostKeys = SshStrictHostKeys::Ask;
  bool hashKnownHosts = false;
  // Ciphers, MACs, KexAlgorithms, HostKeyAlgorithms and Compression, each as
  // first obtained (keyword as OpenSSH spells it, value): libssh's own.
  std::vector<std::pair<std::string, std::string>> algorithms;
};

struct SshConfigResult {
  SshHostConfig config;
  std::string error;  // empty, or why the config cannot be followed (file and line named)
};

SshConfigResult ReadSshConfig(const SshConfigQuery& query);

// A ProxyJump value: the hops in order; false with why when one is no
// [user@]host[:port]. "none" gives no hops.
bool ParseSshJumps(const std::string& text, std::vector<SshJump>* jumps, std::string* why);
