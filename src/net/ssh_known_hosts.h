// known_hosts as OpenSSH reads it (sshd(8), "SSH_KNOWN_HOSTS FILE FORMAT"):
// markers, comma lists of patterns with `*`, `?` and `!`, hashed names,
// `[host]:port`, the user's and the system's files together. Pure functions
// of text and files; no libssh here, so every rule is tested on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Which files are read and what is done with a key they do not know. The
// ssh_config reader fills it per host; DefaultKnownHostsPolicy is OpenSSH's.
struct KnownHostsPolicy {
  std::vector<std::string> userFiles;    // read, and the first is where a key is remembered
  std::vector<std::string> globalFiles;  // read only
  // Yes: an unknown key is refused. AcceptNew and No: remembered without
  // asking. Ask: the user is asked. A changed or revoked key is refused by
  // every one of them.
  enum class Strict { Yes, AcceptNew, Ask, No } strict = Strict::Ask;
  bool hash = false;  // a remembered line names the host hashed
};

// ~/.ssh/known_hosts and known_hosts2 in sshDirectory; /etc/ssh's two.
KnownHostsPolicy DefaultKnownHostsPolicy(const std::string& sshDirectory);

// The name a host goes by in known_hosts: "host" on port 22, else "[host]:port".
std::string KnownHostsName(const std::string& host, unsigned port);

// A server's public key as known_hosts writes it: the type name and the
// base64 text of the key's blob.
struct PublicKeyText {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  std::string base64;  // the blob, as ssh_pki_export_pubkey_base64 gives it
};

enum class KnownHostsMarker { None, CertAuthority, Revoked };

// One line of known_hosts, split; views into the line.
struct KnownHostsEntry {
  KnownHostsMarker marker = KnownHostsMarker::None;
  std::string_view hosts;  // a comma list of patterns, or one |1|salt|hash
  std::string_view keyType;
  std::string_view key;  // base64
};

// False for a blank line, a comment and a line that is not an entry (an
// unknown marker, fields missing).
bool ParseKnownHostsLine(std::string_view line, KnownHostsEntry* entry);

enum class HostMatch { None, Match, Negated };
// name against the host field of an entry: hashed, or a comma list where a
// matching `!pattern` rules the line out whatever else matches. name is
// compared without regard to letter case, as OpenSSH lower-cases it.
HostMatch MatchKnownHostsHosts(std::string_view hosts, std::string_view name);
// One pattern of `*` (any run) and `?` (one character); no case folding.
bool MatchWildcard(std::string_view pattern, std::string_view text);

// "|1|salt|hash" for name (HMAC-SHA1 keyed by salt, both base64); salt empty:
// a new random one.
std::string HashedHostName(std::string_view name, const std::string& salt = {});

// base64 both ways; false for text that is no base64.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* bytes);

// Where a line is: for the log, which names it.
struct KnownHostsPlace {
  std::string file;
  long long line = 0;
};

enum class HostKeyVerdict {
  Known,          // a line has this key
  Unknown,        // no line names the host with a key of any kind
  Changed,        // lines name the host with another key of this type
  OtherType,      // lines name the host, with keys of other types only
  Revoked,        // a @revoked line names the host with this key
  CertAuthority,  // only @cert-authority lines name the host: not checkable here
  Unreadable,     // a file could not be read whole: nothing may be concluded
};

// Another line with the same key for other hosts, as a question names it.
struct KnownHostsAlias {
  KnownHostsPlace place;
  std::string hosts;  // the line's host field; "[hashed name]" for a hashed one
};
constexpr std::size_t kKnownHostsAliasesKept = 8;  // as many as OpenSSH lists

struct HostKeyCheck {
  HostKeyVerdict verdict = HostKeyVerdict::Unknown;
  std::vector<KnownHostsPlace> places;  // the lines behind the verdict
  std::string error;                    // Unreadable: why, naming the file
  std::vector<KnownHostsAlias> aliases;  // the first kKnownHostsAliasesKept
  long long aliasesLeft = 0;             // those beyond them
};

// The longest line read; a longer one makes its file unreadable.
constexpr std::size_t kKnownHostsLineCap = 1 << 20;

// Every file read whole, line by line (a missing file holds nothing).
HostKeyCheck CheckKnownHosts(const std::vector<std::string>& files, std::string_view name, const PublicKeyText& key);

// The key types of the lines that name the host, in the order they come:
// the server is asked for these first.
std::vector<std::string> KnownKeyTypes(const std::vector<std::string>& files, std::string_view name);

// The line that remembers key for name (hashed when asked), without its newline.
std::string KnownHostsLineFor(std::string_view name, const PublicKeyText& key, bool hash);
// Appends line to file (made 0600 when new; a last line without its
// newline gets one first). False, with the reason, when it could not.
bool AppendKnownHostsLine(const std::string& file, const std::string& line, std::string* error);
