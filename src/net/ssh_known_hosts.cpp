// known_hosts read as OpenSSH reads it, streamed line by line so a file of
// any size is read whole; a file that cannot be read whole is an answer of
// its own, never "not known".
#include "net/ssh_known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Both the matcher and the writer of hashed lines use this prefix, so a change here makes existing
// hashed lines stop matching.
constexpr std::string_view kHashMagic = "|1|";
constexpr std::size_t kSaltSize = 20;  // SHA-1's size, as OpenSSH salts
constexpr std::size_t kReadSize = 64 * 1024;

// The position of a character is its value, so the order must stay in step with Base64Value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 'A' gives 0, 'a' 26, '0' 52. `=` gives -1 like any foreign character, so
// Base64Decode has to strip padding before it comes here.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Folds ASCII letters only and ignores the locale, so a name gives the same hash on every machine.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = Lower(c);
  return lowered;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of *rest; empty at the end.
std::string_view NextField(std::string_view* rest) {
  std::size_t start = 0;
  while (start < rest->size() && IsBlank((*rest)[start])) ++start;
  std::size_t end = start;
  while (end < rest->size() && !IsBlank((*rest)[end])) ++end;
  std::string_view field = rest->substr(start, end - start);
  rest->remove_prefix(end);
  return field;
}

// Returns the raw 20-byte digest, or an empty string when HMAC fails. An empty result can't pass
// for a match, because MatchHashed has already required a 20-byte hash.
std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &length))
    return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// hosts must start with kHashMagic, which is cut off unchecked. The salt ends at the next bar; a
// further bar would land in the hash text and fail to decode. The stored hash can't be reversed,
// so the name is hashed with the line's own salt and the results compared. Patterns therefore have
// no meaning here.
bool MatchHashed(std::string_view hosts, std::string_view name) {
  hosts.remove_prefix(kHashMagic.size());
  std::size_t bar = hosts.find('|');
  if (bar == std::string_view::npos) return false;
  std::string salt, hash;
  if (!Base64Decode(hosts.substr(0, bar), &salt) || !Base64Decode(hosts.substr(bar + 1), &hash)) return false;
  if (salt.size() != kSaltSize || hash.size() != kSaltSize) return false;
  return HmacSha1(salt, Lowered(name)) == hash;
}

// The key type a blob names inside itself (its first string).
std::string_view BlobType(std::string_view blob) {
  // This test must come before the subtraction below, which would wrap round for a blob under four
  // bytes.
  if (blob.size() < 4) return {};
  // The length is four bytes, highest first: 00 00 00 0b followed by "ssh-ed25519" gives 11 and
  // that text. The casts keep bytes from 0x80 up from turning negative.
  std::size_t length = (std::size_t{static_cast<unsigned char>(blob[0])} << 24) |
                       (std::size_t{static_cast<unsigned char>(blob[1])} << 16) |
                       (std::size_t{static_cast<unsigned char>(blob[2])} << 8) | static_cast<unsigned char>(blob[3]);
  if (length > blob.size() - 4) return {};
  return blob.substr(4, length);
}

// What the lines that name the host said so far.
struct Findings {
  Findings(const std::string& blob, const PublicKeyText& text)
      : offeredBlob(blob), offeredType(BlobType(blob)), offeredText(text) {}
  const std::string& offeredBlob;
  std::string_view offeredType;
  const PublicKeyText& offeredText;
  std::vector<KnownHostsPlace> revoked, same, changed, other, authorities;
  std::vector<KnownHostsAlias> aliases;
  long long aliasesLeft = 0;

  // A line for other hosts: the same key under another name is worth saying.
  void NoteOther(const KnownHostsEntry& entry, const KnownHostsPlace& place) {
    // The base64 text is compared as it stands, so lines for other hosts are never decoded. Marked
    // lines are left out: a revoked or authority key is not an alias.
    if (entry.marker != KnownHostsMarker::None || entry.key != offeredText.base64 ||
        entry.keyType != offeredText.type)
      return;
    if (aliases.size() == kKnownHostsAliasesKept) {
      ++aliasesLeft;
      return;
    }
    // The host field is copied because entry only views the line buffer, which is reused for the
    // next line.
    aliases.push_back({place, entry.hosts.starts_with(kHashMagic) ? "[hashed name]" : std::string(entry.hosts)});
  }

  void Note(const KnownHostsEntry& entry, const KnownHostsPlace& place) {
    // Recorded before any decoding, since only the place of an authority line is used, never its
    // key.
    if (entry.marker == KnownHostsMarker::CertAuthority) {
      authorities.push_back(place);
      return;
    }
    std::string blob;
    // A key that does not decode, or names another type inside than on
    // the line, is no key: OpenSSH passes over such a line.
    if (!Base64Decode(entry.key, &blob)) return;
    std::string_view type = BlobType(blob);
    if (type.empty() || type != entry.keyType) return;
    bool equal = blob == offeredBlob;
    if (entry.marker == KnownHostsMarker::Revoked) {
      // A revoked line with a different key says nothing about the offered one and leaves no
      // trace, not even as a changed key.
      if (equal) revoked.push_back(place);
      return;
    }
    if (equal)
      same.push_back(place);
    else if (type == offeredType)
      changed.push_back(place);
    else
      other.push_back(place);
  }

  // The order of the tests is the rule. Revoked comes first, so a key listed both plainly and as
  // revoked is refused. The same key beats a changed one, so a host with two ed25519 lines is
  // Known if either matches. With every list empty the verdict keeps its default, Unknown.
  HostKeyCheck Verdict() const {
    HostKeyCheck check;
    check.aliases = aliases;
    check.aliasesLeft = aliasesLeft;
    auto decided = [&check](HostKeyVerdict verdict, const std::vector<KnownHostsPlace>& places) {
      check.verdict = verdict;
      check.places = places;
      return check;
    };
    if (!revoked.empty()) return decided(HostKeyVerdict::Revoked, revoked);
    if (!same.empty()) return decided(HostKeyVerdict::Known, same);
    if (!changed.empty()) return decided(HostKeyVerdict::Changed, changed);
    if (!other.empty()) return decided(HostKeyVerdict::OtherType, other);
    if (!authorities.empty()) return decided(HostKeyVerdict::CertAuthority, authorities);
    return check;
  }
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads path line by line, handing each entry to take with its place. False,
// with *error, when it could not be read whole (a missing file reads as
// empty).
template <typename Take>
bool ScanFile(const std::string& path, Take take, std::string* error) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  long long number = 0;
  // Counts every line, including blanks and comments, so the number is the one an editor shows.
  auto entry = [&] {
    ++number;
    KnownHostsEntry parsed;
    if (ParseKnownHostsLine(line, &parsed)) take(parsed, KnownHostsPlace{path, number});
  };
  char chunk[kReadSize];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    for (std::size_t at = 0; at < got;) {
      const char* newline = static_cast<const char*>(std::memchr(chunk + at, '\n', got - at));
      std::size_t end = newline ? static_cast<std::size_t>(newline - chunk) : got;
      // Checked before appending, so the buffer never grows past the cap. A line of exactly
      // 1048576 bytes passes. number counts finished lines, hence the + 1 for the one in progress.
      if (line.size() + (end - at) > kKnownHostsLineCap) {
        *error = path + ", line " + std::to_string(number + 1) + ": longer than " +
                 std::to_string(kKnownHostsLineCap) + " bytes";
        return false;
      }
      // A line cut by the end of a chunk stays in the buffer, and the next chunk continues it.
      line.append(chunk + at, end - at);
      at = end;
      if (newline) {
        entry();
        line.clear();
        ++at;
      }
    }
    // A short read means the end or an error; ferror below tells which. A file that exactly fills
    // its last chunk takes one more read, which gives 0.
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) {
    *error = path + ", after line " + std::to_string(number) + ": " + std::strerror(errno);
    return false;
  }
  // The last line may lack its newline and still counts.
  if (!line.empty()) entry();
  return true;
}

}  // namespace

// strict and hash keep their defaults: ask, and write names in the clear.
KnownHostsPolicy DefaultKnownHostsPolicy(const std::string& sshDirectory) {
  KnownHostsPolicy policy;
  policy.userFiles = {sshDirectory + "/known_hosts", sshDirectory + "/known_hosts2"};
  policy.globalFiles = {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
  return policy;
}

std::string KnownHostsName(const std::string& host, unsigned port) {
  // Port 2222 gives "[host]:2222". The brackets are ordinary characters to MatchWildcard.
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// On success the entry views line, so line must outlive it. On false the entry may be partly
// filled. Whatever follows the key, usually a comment, is ignored.
bool ParseKnownHostsLine(std::string_view line, KnownHostsEntry* entry) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string_view rest = line;
  std::string_view first = NextField(&rest);
  if (first.empty() || first[0] == '#') return false;
  *entry = {};
  if (first[0] == '@') {
    if (first == "@cert-authority")
      entry->marker = KnownHostsMarker::CertAuthority;
    else if (first == "@revoked")
      entry->marker = KnownHostsMarker::Revoked;
    else
      return false;
    first = NextField(&rest);
  }
  entry->hosts = first;
  entry->keyType = NextField(&rest);
  entry->key = NextField(&rest);
  // A missing field comes back empty and so do those after it, so a key that is present proves the
  // type is too.
  return !entry->hosts.empty() && !entry->key.empty();
}

// Runs without recursion: on a mismatch the last `*` takes one more character and matching resumes
// after it. For "*.b" against "a.b.b", the first ".b" matches but text is left over, so the star
// grows until the second ".b" ends both. Only the last star needs remembering, since giving
// earlier ones the shortest run leaves the most text for the rest.
bool MatchWildcard(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;  // the last `*` and where its run ends so far
  while (t < text.size()) {
    // The test against `*` keeps a star in the pattern from being used up as a literal when the
    // text has one too.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

HostMatch MatchKnownHostsHosts(std::string_view hosts, std::string_view name) {
  if (hosts.starts_with(kHashMagic)) return MatchHashed(hosts, name) ? HostMatch::Match : HostMatch::None;
  const std::string lowered = Lowered(name);
  HostMatch result = HostMatch::None;
  while (!hosts.empty()) {
    std::size_t comma = hosts.find(',');
    std::string_view pattern = hosts.substr(0, comma);
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
    bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (!MatchWildcard(Lowered(pattern), lowered)) continue;
    // A negation ends the search at once, while a plain match only sets the result and reads on.
    // So "*.example.org,!bad.example.org" rules out bad.example.org in either order.
    if (negated) return HostMatch::Negated;
    result = HostMatch::Match;
  }
  return result;
}

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  // Groups of three, rounded up, give four characters each: 4 bytes make (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(value >> 18) & 63];
    text += kAlphabet[(value >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(value >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[value & 63] : '=';
  }
  return text;
}

// Empty text decodes to no bytes and is true. On false, *bytes may hold the part decoded before
// the bad character.
bool Base64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // The length is tested with the padding still on. At most two `=` are stripped, so a third is
  // met as a bad digit.
  if ((text.size() % 4) != 0) return false;
  text.remove_suffix(padding);
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int digit = Base64Value(c);
    if (digit < 0) return false;
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    // "TWE=" gives digits 19, 22 and 4. After the second, 12 bits yield 'M' and leave 4; after the
    // third, 10 yield 'a' and leave 2, which are dropped. Old high bits shift out of value
    // harmlessly, as only the low ones are read.
    if (bits >= 8) {
      bits -= 8;
      *bytes += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return true;
}

// A salt passed in should be 20 bytes, since MatchHashed turns down other sizes. The result is
// then 60 characters: 3 + 28 + 1 + 28. Empty means that no random salt or no hash could be made.
std::string HashedHostName(std::string_view name, const std::string& salt) {
  std::string key = salt;
  if (key.empty()) {
    key.resize(kSaltSize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) return {};
  }
  std::string hash = HmacSha1(key, Lowered(name));
  if (hash.empty()) return {};
  return std::string(kHashMagic) + Base64Encode(key) + "|" + Base64Encode(hash);
}

HostKeyCheck CheckKnownHosts(const std::vector<std::string>& files, std::string_view name, const PublicKeyText& key) {
  std::string offered;
  if (!Base64Decode(key.base64, &offered)) {
    HostKeyCheck check;
    check.verdict = HostKeyVerdict::Unreadable;
    check.error = "the server's key is no base64";
    return check;
  }
  // offered is declared in this function and outlives findings, which refers to it.
  Findings findings(offered, key);
  for (const std::string& path : files) {
    std::string error;
    auto take = [&](const KnownHostsEntry& entry, const KnownHostsPlace& place) {
      // A negated line counts as one for other hosts, so it can still supply an alias.
      if (MatchKnownHostsHosts(entry.hosts, name) == HostMatch::Match)
        findings.Note(entry, place);
      else
        findings.NoteOther(entry, place);
    };
    if (!ScanFile(path, take, &error)) {
      // A fresh result drops all findings, even a match from an earlier file, because the unread
      // part could hold a revocation.
      HostKeyCheck check;
      check.verdict = HostKeyVerdict::Unreadable;
      check.error = error;
      return check;
    }
  }
  return findings.Verdict();
}

std::vector<std::string> KnownKeyTypes(const std::vector<std::string>& files, std::string_view name) {
  std::vector<std::string> types;
  for (const std::string& path : files) {
    auto take = [&](const KnownHostsEntry& entry, const KnownHostsPlace&) {
      // Only plain lines count: a revoked key or an authority is no reason to ask for its type.
      if (entry.marker != KnownHostsMarker::None || MatchKnownHostsHosts(entry.hosts, name) != HostMatch::Match) return;
      // Keeps the first occurrence of each type, so the order of files and lines becomes the order
      // of preference.
      for (const std::string& type : types)
        if (type == entry.keyType) return;
      types.emplace_back(entry.keyType);
    };
    std::string error;
    if (!ScanFile(path, take, &error)) break;  // the check that follows says why
  }
  return types;
}

std::string KnownHostsLineFor(std::string_view name, const PublicKeyText& key, bool hash) {
  std::string host = hash ? HashedHostName(name) : Lowered(name);
  // An empty host means hashing failed or the name was empty; callers must take the empty line as
  // "nothing to write".
  if (host.empty()) return {};
  return host + " " + key.type + " " + key.base64;
}

bool AppendKnownHostsLine(const std::string& file, const std::string& line, std::string* error) {
  // Opened for reading as well because the last byte is looked at below. The mode applies only
  // when the file is created; an existing file keeps its own.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = file + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  // Starts as a newline so that an empty file gets no blank first line.
  char last = '\n';
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') text = "\n";
  text += line + "\n";
  // The missing newline and the new line go out in one write, and O_APPEND places it at the end as
  // of that moment, even if the file grew since the size was taken.
  ssize_t written = ::write(fd, text.data(), text.size());
  // Saved now because close may set errno itself.
  int code = errno;
  bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(text.size()) || !closed) {
    *error = file + ": " + (written < 0 || !closed ? std::strerror(written < 0 ? code : errno) : "written in part");
    return false;
  }
  return true;
}
