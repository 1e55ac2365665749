// The known_hosts reader's pure parts: a line split, a name matched against
// its host field, base64 both ways.
//
// Input: a host name, a NUL, then one known_hosts line. Invariants: the
// fields of an entry lie inside the line and hold no blank; a field of
// plain patterns names a name it spells out; a hashed name matches its own
// name and not a longer one; a wildcard-free pattern matches only itself;
// base64 gives back what it was given.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "net/ssh_known_hosts.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool HoldsBlank(std::string_view field) { return field.find_first_of(" \t") != std::string_view::npos; }

bool IsPlainName(std::string_view name) {
  return !name.empty() && name.find_first_of(",*?! \t|") == std::string_view::npos;
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view name = input.substr(0, nul);
  std::string_view line = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  KnownHostsEntry entry;
  if (ParseKnownHostsLine(line, &entry)) {
    for (std::string_view field : {entry.hosts, entry.keyType, entry.key}) {
      if (!Inside(field, line)) fuzz::Fail("a field lies outside its line", input);
      if (HoldsBlank(field)) fuzz::Fail("a field holds a blank", input);
    }
    if (entry.hosts.empty() || entry.key.empty()) fuzz::Fail("an entry without hosts or key", input);
    MatchKnownHostsHosts(entry.hosts, name);
  }

  if (IsPlainName(name)) {
    if (!MatchWildcard(Lowered(name), Lowered(name))) fuzz::Fail("a plain name does not match itself", input);
    std::string list = "!other.invalid," + std::string(name) + ",*.other.invalid";
    if (MatchKnownHostsHosts(list, name) != HostMatch::Match && Lowered(name) != "other.invalid")
      fuzz::Fail("a list that names the host does not match it", input);
    if (MatchKnownHostsHosts("!" + std::string(name) + ",*", name) != HostMatch::Negated)
      fuzz::Fail("a negated name does not rule its host out", input);
    std::string hashed = HashedHostName(name);
    if (MatchKnownHostsHosts(hashed, name) != HostMatch::Match) fuzz::Fail("a hashed name misses its host", input);
    if (MatchKnownHostsHosts(hashed, std::string(name) + "x") != HostMatch::None)
      fuzz::Fail("a hashed name matches another host", input);
  }
  if (line.find_first_of("*?") == std::string_view::npos && MatchWildcard(line, name) != (line == name))
    fuzz::Fail("a pattern without wildcards matches something else", input);

  std::string decoded;
  if (!Base64Decode(Base64Encode(input), &decoded) || decoded != input) fuzz::Fail("base64 lost bytes", input);
  return 0;
}
