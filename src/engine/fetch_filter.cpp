#include "engine/fetch_filter.h"

#include <optional>
#include <vector>

namespace {

// One word of the request as the remote shell hands it to rcp.
struct RequestWord {
  std::string pattern;  // its last component; quoted characters escaped
  std::string literal;  // the same with nothing special: what a glob that matched nothing gives
};

struct FetchRequest {
  bool active = false;             // SetFetchRequest for a fetch whose names can be checked
  std::vector<RequestWord> words;  // a received name may match any of them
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

// The character classes of a bracket expression, as the C locale has them:
// the remote shell of rshd runs without a locale of its own.
bool InClass(std::string_view name, unsigned char c, bool* known) {
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool graph = c > ' ' && c < 0x7F;
  *known = true;
  if (name == "alpha") return upper || lower;
  if (name == "alnum") return upper || lower || digit;
  if (name == "digit") return digit;
  if (name == "upper") return upper;
  if (name == "lower") return lower;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return graph && !(upper || lower || digit);
  if (name == "graph") return graph;
  if (name == "print") return graph || c == ' ';
  if (name == "cntrl") return c < ' ' || c == 0x7F;
  *known = false;
  return false;
}

// A bracket expression, read as fnmatch reads it: [set] [!set] [^set], "]"
// first is a member, ranges by byte value, \x, [:class:], [.x.] and [=x=].
class BracketSet {
 public:
  // Reads the expression that opens at pattern[open]; closed() is false when
  // there is no closing "]" (the "[" is then an ordinary character).
  BracketSet(std::string_view pattern, size_t open, unsigned char c) : pattern_(pattern), c_(c) {
    size_t i = open + 1;
    negate_ = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate_) ++i;
    for (bool first = true; i < pattern.size(); first = false) {
      if (pattern[i] == ']' && !first) {
        end_ = i;
        return;
      }
      i = ReadMember(i);
    }
  }

  bool closed() const { return end_ != std::string_view::npos; }
  size_t end() const { return end_; }  // the closing "]"
  // A class, collating element or range whose meaning we cannot know.
  bool unmodelled() const { return unmodelled_; }
  bool matches() const { return matched_ != negate_; }

 private:
  // A single character at i ([.x.], [=x=], \x or itself): the character and
  // where it ends; none for what is not one.
  std::optional<unsigned char> ReadCharacter(size_t i, size_t* next) {
    std::string_view p = pattern_;
    if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == '.' || p[i + 1] == '=')) {
      const char close[] = {p[i + 1], ']', '\0'};
      size_t stop = p.find(close, i + 2);
      if (stop != std::string_view::npos) {
        *next = stop + 2;
        if (stop == i + 3) return static_cast<unsigned char>(p[i + 2]);
        unmodelled_ = true;  // a named or multi-character element
        return std::nullopt;
      }
    }
    if (p[i] == '\\' && i + 1 < p.size()) {
      *next = i + 2;
      return static_cast<unsigned char>(p[i + 1]);
    }
    // "[:", "[." or "[=" that does not close as such: the shell's reading of
    // the rest of the set is its own.
    if (p[i] == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '='))
      unmodelled_ = true;
    *next = i + 1;
    return static_cast<unsigned char>(p[i]);
  }

  // [:name:] at i, names of lower-case letters only: where it ends, or npos.
  size_t ClassEnd(size_t i) const {
    std::string_view p = pattern_;
    if (p[i] != '[' || i + 1 >= p.size() || p[i + 1] != ':') return std::string_view::npos;
    size_t j = i + 2;
    while (j < p.size() && p[j] >= 'a' && p[j] <= 'z') ++j;
    if (j + 1 < p.size() && p[j] == ':' && p[j + 1] == ']') return j + 2;
    return std::string_view::npos;
  }

  size_t ReadMember(size_t i) {
    if (size_t stop = ClassEnd(i); stop != std::string_view::npos) {
      bool known = false;
      if (InClass(pattern_.substr(i + 2, stop - i - 4), c_, &known)) matched_ = true;
      if (!known) unmodelled_ = true;
      return stop;
    }
    size_t next = i;
    std::optional<unsigned char> low = ReadCharacter(i, &next);
    if (next + 1 < pattern_.size() && pattern_[next] == '-' && pattern_[next + 1] != ']') {
      size_t after = next + 1;
      if (ClassEnd(after) != std::string_view::npos) {
        unmodelled_ = true;  // a class cannot end a range
        return ClassEnd(after);
      }
      std::optional<unsigned char> high = ReadCharacter(after, &after);
      if (low && high && c_ >= *low && c_ <= *high) matched_ = true;
      return after;
    }
    if (low && c_ == *low) matched_ = true;
    return next;
  }

  std::string_view pattern_;
  unsigned char c_;
  bool negate_ = false;
  bool matched_ = false;
  bool unmodelled_ = false;
  size_t end_ = std::string_view::npos;
};

// A bracket expression that the shell may read otherwise than we do: such a
// pattern cannot refuse a name.
bool HasUnmodelledSet(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      BracketSet set(pattern, i, 0);
      // Even a set we read as unclosed: the shell may close it elsewhere.
      if (set.unmodelled()) return true;
      if (!set.closed()) continue;
      i = set.end();
    }
  }
  return false;
}

bool MatchSimple(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') { starP = p++; starN = n; continue; }
      size_t next = p;
      bool ok;
      if (c == '?') {
        ok = true;
      } else if (c == '[') {
        BracketSet set(pattern, p, static_cast<unsigned char>(name[n]));
        ok = set.closed() ? set.matches() : c == name[n];
        if (set.closed()) next = set.end();
      } else if (c == '\\' && p + 1 < pattern.size()) {
        ok = pattern[++next] == name[n];
      } else {
        ok = c == name[n];
      }
      if (ok) { p = next + 1; ++n; continue; }
    }
    if (starP == std::string_view::npos) return false;
    p = starP + 1;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The shell's glob matches a leading "." only with a "." of its own: no
// wildcard or set gives a hidden name (".ssh" for "*").
bool LeadingDotMatched(std::string_view pattern, std::string_view name) {
  if (name.empty() || name.front() != '.') return true;
  return pattern.substr(0, 1) == "." || pattern.substr(0, 2) == "\\.";
}

}  // namespace

bool MatchesShellPattern(std::string_view pattern, std::string_view name) {
  int budget = MAX_ALTERNATIVES;
  std::vector<std::string> alternatives = ExpandBraces(pattern, &budget);
  if (budget < 0) return true;  // too many to try: the name cannot be refuted
  for (const auto& alternative : alternatives) {
    if (!LeadingDotMatched(alternative, name)) continue;
    if (HasUnmodelledSet(alternative) || MatchSimple(alternative, name)) return true;
  }
  return false;
}

namespace {

constexpr std::string_view BLANKS = " \t\n";

// A quoted "~" is escaped too: only an unquoted one at a word's start is the shell's.
void AppendLiteral(std::string* pattern, char c) {
  if (std::string_view("*?[]{},\\~").find(c) != std::string_view::npos) *pattern += '\\';
  *pattern += c;
}

// The remote shell splits the path into words at unquoted blanks and unquotes
// each before it globs it: each pattern is a word as the shell sees it,
// quoted characters matching only themselves. False when the shell would
// expand something we cannot (a variable, a command).
bool ShellWordsToPatterns(std::string_view path, std::vector<std::string>* patterns) {
  char quote = 0;
  bool inWord = false;
  auto word = [&]() -> std::string& {
    if (!inWord) patterns->emplace_back();
    inWord = true;
    return patterns->back();
  };
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else AppendLiteral(&word(), c);
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else if (c == '$' || c == '`') return false;
      else if (c == '\\' && i + 1 < path.size() && path[i + 1] == '\n')
        ++i;  // a quoted line end joins the lines
      else if (c == '\\' && i + 1 < path.size() && std::string_view("$`\"\\").find(path[i + 1]) != std::string_view::npos)
        AppendLiteral(&word(), path[++i]);
      else AppendLiteral(&word(), c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      word();  // '' is a word of its own, empty
    } else if (c == '$' || c == '`') {
      return false;
    } else if (c == '\\' && i + 1 < path.size()) {
      // A quoted line end joins the lines; anything else is itself.
      if (path[++i] != '\n') AppendLiteral(&word(), path[i]);
    } else if (BLANKS.find(c) != std::string_view::npos) {
      inWord = false;
    } else {
      word() += c;
    }
  }
  return true;
}

// The word's last component; none when its name cannot be told from the
// request: ".", "..", the root, a whole word "~" or "~user", an empty word.
std::optional<RequestWord> WordOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  RequestWord word;
  word.pattern = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string& last = word.pattern;
  if (last.empty() || last == "." || last == ".." || (slash == std::string::npos && last.front() == '~'))
    return std::nullopt;
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '\\' && i + 1 < last.size()) ++i;
    word.literal += last[i];
  }
  return word;
}

}  // namespace

void SetFetchRequest(std::string_view remotePath) {
  request = FetchRequest{};
  std::vector<std::string> patterns;
  if (!ShellWordsToPatterns(remotePath, &patterns) || patterns.empty()) return;
  for (std::string& pattern : patterns) {
    std::optional<RequestWord> word = WordOf(std::move(pattern));
    if (!word) {
      request.words.clear();
      return;  // one word of unknown name: any name may be its
    }
    request.words.push_back(std::move(*word));
  }
  request.active = true;
}

void ClearFetchRequest() { request = FetchRequest{}; }

bool FetchNameAllowed(std::string_view name) {
  if (!request.active) return true;
  for (const RequestWord& word : request.words)
    if (name == word.literal || MatchesShellPattern(word.pattern, name)) return true;
  return false;
}
