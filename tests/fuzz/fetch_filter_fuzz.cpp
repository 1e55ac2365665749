// The fetch name filter: which names a remote may send for a requested path.
//
// Input: the requested path, then the names, each after a NUL. The remote
// shell splits the path at blanks; each word's glob is checked.
#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fetch_filter.h"
#include "fuzz/harness.h"

namespace {

// Characters the remote shell treats specially in a word, and the blanks
// that part its words.
constexpr std::string_view SHELL_SPECIAL = "*?[]{}\\'\"$`~";
constexpr std::string_view BLANKS = " \t\n";

// The last component of a path, as the request's check takes it.
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (size_t slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
  return path;
}

// The words of a request without quotes or escapes: split at the blanks.
std::vector<std::string> Words(std::string_view request) {
  std::vector<std::string> words;
  for (size_t start = 0; start < request.size();) {
    size_t end = std::min(request.find_first_of(BLANKS, start), request.size());
    if (end > start) words.push_back(LastComponent(std::string(request.substr(start, end - start))));
    start = end + 1;
  }
  return words;
}

bool Named(const std::string& last) { return !last.empty() && last != "." && last != ".."; }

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
  const std::vector<std::string> words = Words(requested);
  bool named = !words.empty();
  for (const auto& word : words) named = named && Named(word);
  bool literal = requested.find_first_of(SHELL_SPECIAL) == std::string::npos && named;
  // Words the shell only globs: no quotes, escapes or expansions.
  bool plainPatterns = requested.find_first_of("{}\\'\"$`") == std::string::npos;

  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    bool allowed = FetchNameAllowed(name);
    bool isWord = std::find(words.begin(), words.end(), name) != words.end();
    if (literal && allowed != isWord)
      fuzz::Fail("the plain request " + fuzz::Escape(requested) + (allowed ? " allows " : " refuses ") +
                     fuzz::Escape(name),
                 input);
    // What the remote shell's glob would send must never be refused.
    if (!plainPatterns || name.find('/') != std::string::npos || name.empty()) continue;
    for (const auto& word : words) {
      // FNM_PERIOD: the shell's glob leaves hidden names to an explicit dot.
      if (::fnmatch(word.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
      if (!MatchesShellPattern(word, name))
        fuzz::Fail("the pattern " + fuzz::Escape(word) + " refuses " + fuzz::Escape(name) +
                       ", which the shell's glob gives",
                   input);
      if (!allowed)
        fuzz::Fail("the request " + fuzz::Escape(requested) + " refuses " + fuzz::Escape(name) +
                       ", which the shell's glob gives for " + fuzz::Escape(word),
                   input);
    }
  }
  ClearFetchRequest();
  return 0;
}
