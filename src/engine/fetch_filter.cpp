#include "engine/fetch_filter.h"

#include <vector>

namespace {

struct FetchRequest {
  bool active = false;   // SetFetchRequest for a fetch whose name can be checked
  std::string pattern;   // the last component of the remote path asked for
  std::string literal;   // the same with nothing special: what a glob that matched nothing gives
};
FetchRequest request;

// A request of nested or repeated {a,b} groups grows by a factor per group;
// past this many alternatives it is not expanded (and not checked).
constexpr int MAX_ALTERNATIVES = 1024;

// Expands the {a,b} groups; a pattern without one is returned alone. Each
// alternative made takes one from budget; below 0 the result is incomplete.
std::vector<std::string> ExpandBraces(std::string_view pattern, int* budget) {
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
          if (--*budget < 0) return result;
          std::string joined = std::string(pattern.substr(0, open)) + alternative + std::string(rest);
          for (auto& expanded : ExpandBraces(joined, budget)) result.push_back(std::move(expanded));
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
      // Ranges go by byte value, as the shell's do: bytes above 127 sort high.
      auto byte = [](char b) { return static_cast<unsigned char>(b); };
      if (byte(c) >= byte(low) && byte(c) <= byte(pattern[i + 2])) matched = true;
      i += 2;
    } else if (c == low) {
      matched = true;
    }
  }
  if (i >= pattern.size()) return false;  // no closing bracket
  *index = i;
  return matched != negate;
}

// A "[" without its "]" is an ordinary character, as the shell takes it.
bool HasClosingBracket(std::string_view pattern, size_t open) {
  size_t i = open + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size()) ++i;  // a "]" first in the set is one of its characters
  return pattern.find(']', i) != std::string_view::npos;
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
      else if (c == '[' && HasClosingBracket(pattern, p)) ok = MatchSet(pattern, &next, name[n]);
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
  int budget = MAX_ALTERNATIVES;
  std::vector<std::string> alternatives = ExpandBraces(pattern, &budget);
  if (budget < 0) return true;  // too many to try: the name cannot be refuted
  for (const auto& alternative : alternatives)
    if (MatchSimple(alternative, name)) return true;
  return false;
}

namespace {

void AppendLiteral(std::string* pattern, char c) {
  if (std::string_view("*?[]{},\\").find(c) != std::string_view::npos) *pattern += '\\';
  *pattern += c;
}

// The remote shell unquotes the path before it globs it: the pattern is the
// path as the shell sees it, quoted characters matching only themselves.
// False when the shell would expand something we cannot (a variable, a command).
bool ShellWordToPattern(std::string_view word, std::string* pattern) {
  char quote = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else AppendLiteral(pattern, c);
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '$' || c == '`') return false;
      else if (c == '\\' && i + 1 < word.size() && std::string_view("$`\"\\").find(word[i + 1]) != std::string_view::npos)
        AppendLiteral(pattern, word[++i]);
      else AppendLiteral(pattern, c);
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '$' || c == '`') {
      return false;
    } else if (c == '\\' && i + 1 < word.size()) {
      AppendLiteral(pattern, word[++i]);
    } else {
      *pattern += c;
    }
  }
  return true;
}

}  // namespace

void SetFetchRequest(std::string_view remotePath) {
  request = FetchRequest{};
  std::string path;
  if (!ShellWordToPattern(remotePath, &path)) return;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  request.pattern = last;
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '\\' && i + 1 < last.size()) ++i;
    request.literal += last[i];
  }
  request.active = !(last.empty() || last == "." || last == ".." || last.front() == '~');
}

void ClearFetchRequest() { request = FetchRequest{}; }

bool FetchNameAllowed(std::string_view name) {
  return !request.active || name == request.literal || MatchesShellPattern(request.pattern, name);
}
