// The fetch name filter: which names a remote may send for a requested path.
//
// Input: the requested path, then the names, each after a NUL.
#include <fnmatch.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fetch_filter.h"
#include "fuzz/harness.h"

namespace {

// Characters the remote shell treats specially in a word.
constexpr std::string_view SHELL_SPECIAL = "*?[]{}\\'\"$`~";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t start = 0; start <= input.size() && parts.size() < 8;) {
    size_t end = input.find('\0', start);
    parts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string& requested = parts[0];
  SetFetchRequest(requested);
  std::string last = requested;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  if (size_t slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
  bool literal = requested.find_first_of(SHELL_SPECIAL) == std::string::npos && !last.empty() &&
                 last != "." && last != "..";
  bool plainPattern = last.find_first_of("{}\\'\"$`") == std::string::npos;

  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    bool allowed = FetchNameAllowed(name);
    if (literal && allowed != (name == last))
      fuzz::Fail("the plain request " + fuzz::Escape(requested) + (allowed ? " allows " : " refuses ") +
                     fuzz::Escape(name),
                 input);
    // What the remote shell's glob would send must never be refused.
    if (plainPattern && name.find('/') == std::string::npos && !name.empty() &&
        ::fnmatch(last.c_str(), name.c_str(), 0) == 0 && !MatchesShellPattern(last, name))
      fuzz::Fail("the pattern " + fuzz::Escape(last) + " refuses " + fuzz::Escape(name) +
                     ", which the shell's glob gives",
                 input);
  }
  ClearFetchRequest();
  return 0;
}
