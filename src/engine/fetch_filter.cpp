#include "engine/fetch_filter.h"

#include <vector>

namespace {

struct FetchRequest {
  bool active = false;   // SetFetchRequest for a fetch whose name can be checked
  std::string pattern;   // the last component of the remote path asked for
};
FetchRequest request;

// Expands the first {a,b} group; a pattern without one is returned alone.
std::vector<std::string> ExpandBraces(std::string_view pattern) {
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') { ++i; continue; }
    if (pattern[i] == '{') { open = i; break; }
  }
  if (open == std::string_view::npos) return {std::string(pattern)};
  std::vector<std::string> alternatives;
  int depth = 0;
  size_t start = open + 1;
  for (size_t i = open + 1; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') { ++i; continue; }
    if (c == '{') ++depth;
    else if (c == '}' && depth > 0) --depth;
    else if ((c == ',' || c == '}') && depth == 0) {
      alternatives.emplace_back(pattern.substr(start, i - start));
      start = i + 1;
      if (c == '}') {
        std::vector<std::string> result;
        std::string_view rest = pattern.substr(i + 1);
        for (const auto& alternative : alternatives) {
          std::string joined = std::string(pattern.substr(0, open)) + alternative + std::string(rest);
          for (auto& expanded : ExpandBraces(joined)) result.push_back(std::move(expanded));
        }
        return result;
      }
    }
  }
  return {std::string(pattern)};  // unbalanced: the brace is an ordinary character
}

bool MatchSet(std::string_view pattern, size_t* index, char c) {
  size_t i = *index + 1;
  bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negate) ++i;
  bool matched = false;
  bool first = true;
  for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
    char low = pattern[i];
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      if (c >= low && c <= pattern[i + 2]) matched = true;
      i += 2;
    } else if (c == low) {
      matched = true;
    }
  }
  if (i >= pattern.size()) return false;  // no closing bracket
  *index = i;
  return matched != negate;
}

bool MatchSimple(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') { starP = p++; starN = n; continue; }
      size_t next = p;
      bool ok;
      if (c == '?') ok = true;
      else if (c == '[') ok = MatchSet(pattern, &next, name[n]);
      else if (c == '\\' && p + 1 < pattern.size()) ok = pattern[++next] == name[n];
      else ok = c == name[n];
      if (ok) { p = next + 1; ++n; continue; }
    }
    if (starP == std::string_view::npos) return false;
    p = starP + 1;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchesShellPattern(std::string_view pattern, std::string_view name) {
  for (const auto& alternative : ExpandBraces(pattern))
    if (MatchSimple(alternative, name)) return true;
  return false;
}

void SetFetchRequest(std::string_view remotePath) {
  while (remotePath.size() > 1 && remotePath.back() == '/') remotePath.remove_suffix(1);
  size_t slash = remotePath.rfind('/');
  std::string_view last = slash == std::string_view::npos ? remotePath : remotePath.substr(slash + 1);
  request.pattern = std::string(last);
  request.active = !(last.empty() || last == "." || last == ".." || last.front() == '~');
}

void ClearFetchRequest() { request = FetchRequest{}; }

bool FetchNameAllowed(std::string_view name) {
  return !request.active || MatchesShellPattern(request.pattern, name);
}
