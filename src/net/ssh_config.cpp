// ssh_config, read as OpenSSH's client reads it (ssh_config(5)).
#include "net/ssh_config.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

#include "net/ssh_known_hosts.h"  // MatchWildcard

namespace {

// Turns the command line's option lines and the config files into the settings for one host.
// ReadSshConfig drives a Reader over the command line first and then the files; the Reader keeps
// the values it obtains, raw, in Obtained, where the first value of a setting stays. If a Match
// final was met, the same Reader goes over everything again with those values in place. Resolve
// then fills in defaults and expands ~, variables and % tokens, since these depend on settings
// that may come later in a file. A failing step leaves one line of text as the reason.
constexpr int kMaxIncludeDepth = 16;  // OpenSSH's own limit
constexpr unsigned kMaxPort = 65535;

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can have.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool SameWord(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// A comma-separated list of patterns, each perhaps negated with '!': a
// negated one that matches decides against, whatever else matches.
bool MatchPatternList(const std::string& text, const std::string& list, bool foldCase) {
  // Host names are compared with case folded, user names as they are written, so the caller
  // chooses. The subject is folded once here and each pattern in the loop.
  const std::string subject = foldCase ? Lower(text) : text;
  bool matched = false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string pattern = list.substr(start, comma - start);
    bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    if (foldCase) pattern = Lower(pattern);
    if (MatchWildcard(pattern, subject)) {
      // With "*.lan,!gate.lan", gate.lan matches the first pattern and is still turned down here.
      // A list of negated patterns alone matches nothing, because only a plain pattern sets
      // matched.
      if (negated) return false;
      matched = true;
    }
    start = comma + 1;
  }
  return matched;
}

// The words of a value: white space separates, double or single quotes keep
// spaces, a backslash keeps the quote or backslash after it, and a word that
// begins with '#' starts a comment.
bool SplitWords(std::string_view text, std::vector<std::string>* words, std::string* why) {
  // Quotes may open and close inside a word: a"b c"d is the one word ab cd, and "" is an empty
  // word that still counts. A '#' in the middle of a word, as in a#b, is an ordinary character.
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    if (text[i] == '#') return true;
    std::string word;
    char quote = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      // Outside these three pairs a backslash is kept as it stands, so \n in a value remains two
      // characters. This test comes before the quote tests so that an escaped quote neither opens
      // nor closes anything.
      if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\'' || text[i + 1] == '\\')) {
        word += text[++i];
      } else if (quote) {
        if (c == quote) quote = 0; else word += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        break;
      } else {
        word += c;
      }
    }
    if (quote) {
      *why = "unterminated quote";
      return false;
    }
    words->push_back(std::move(word));
  }
  return true;
}

bool ParsePort(const std::string& text, unsigned* port) {
  // Five digits at most keep the sum far from overflow (99999 at worst) before the range is
  // checked. Leading zeros pass, so 00022 is port 22; 0 is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > kMaxPort) return false;
  *port = value;
  return true;
}

// OpenSSH's time format: 30, 30s, 5m, 1h30m ... (seconds); "none" is 0.
bool ParseSeconds(const std::string& text, int* seconds) {
  if (SameWord(text, "none")) {
    *seconds = 0;
    return true;
  }
  // Sums number and unit pairs: 1h30m is 1 * 3600 + 30 * 60 = 5400. Only the last number can go
  // without a unit, since whatever follows the digits must be one: 1h30 is 3630.
  long long total = 0;
  std::size_t i = 0;
  if (text.empty()) return false;
  while (i < text.size()) {
    long long number = 0;
    std::size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
      number = number * 10 + (text[i] - '0');
      // Checked at each digit, so that number cannot overflow and number * unit below fits a long
      // long even for weeks.
      if (number > INT32_MAX) return false;
    }
    // A unit without digits before it, as in "m" or "5mm", is refused; a sign or a blank ends here
    // too.
    if (digits == 0) return false;
    long long unit = 1;
    if (i < text.size()) {
      switch (std::tolower(static_cast<unsigned char>(text[i++]))) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 604800; break;
        default: return false;
      }
    }
    total += number * unit;
    if (total > INT32_MAX) return false;
  }
  *seconds = static_cast<int>(total);
  return true;
}

bool ParseCount(const std::string& text, int* count) {
  // Nine digits always fit an int, so the loop needs no overflow check. A sign is no digit and is
  // refused.
  if (text.empty() || text.size() > 9) return false;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  *count = value;
  return true;
}

bool ParseYesNo(const std::string& text, bool* value) {
  if (SameWord(text, "yes") || SameWord(text, "true")) {
    *value = true;
  } else if (SameWord(text, "no") || SameWord(text, "false")) {
    *value = false;
  } else {
    return false;
  }
  return true;
}

bool ParseStrict(const std::string& text, SshStrictHostKeys* value) {
  // ParseYesNo sets flag only when it returns true, and it is read only then. Its words true and
  // false are therefore accepted here as yes and no.
  bool flag;
  if (SameWord(text, "ask")) {
    *value = SshStrictHostKeys::Ask;
  } else if (SameWord(text, "accept-new")) {
    *value = SshStrictHostKeys::AcceptNew;
  } else if (SameWord(text, "off")) {
    *value = SshStrictHostKeys::No;
  } else if (ParseYesNo(text, &flag)) {
    *value = flag ? SshStrictHostKeys::Yes : SshStrictHostKeys::No;
  } else {
    return false;
  }
  return true;
}

// ~ or ~user at the front of a path.
bool ExpandTilde(const std::string& path, const std::string& home, std::string* out, std::string* why) {
  if (path.empty() || path[0] != '~') {
    *out = path;
    return true;
  }
  std::size_t slash = path.find('/');
  // For ~bob/keys the slash is at 4, so the name is the 3 characters "bob" and the rest "/keys",
  // which keeps its slash. Without a slash the whole remainder is the name and the rest is empty.
  std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (name.empty()) {
    *out = home + rest;
    return true;
  }
  const passwd* entry = ::getpwnam(name.c_str());
  if (!entry) {
    *why = "no such user: ~" + name;
    return false;
  }
  *out = std::string(entry->pw_dir) + rest;
  return true;
}

// ${NAME} from the environment, as the path settings take it.
bool ExpandEnvironment(const std::string& text, std::string* out, std::string* why) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '$' without a brace after it is copied as it is. The value put in is not searched again,
    // so a ${ inside it stays text.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      if (close == std::string::npos) {
        *why = "unterminated ${ in " + text;
        return false;
      }
      std::string name = text.substr(i + 2, close - i - 2);
      const char* value = std::getenv(name.c_str());
      // A variable that is not set is an error, while one set to nothing expands to nothing.
      if (!value) {
        *why = "the environment has no " + name;
        return false;
      }
      result += value;
      // Leaves i on the closing brace; the loop's own step then moves past it.
      i = close;
    } else {
      result += text[i];
    }
  }
  *out = std::move(result);
  return true;
}

// The values of the % tokens; each setting allows some of them.
struct Tokens {
  // Values to be put in as they stand. Resolve fills them step by step: host is the typed name
  // until HostName is known and the resulting name afterwards, while originalHost stays the typed
  // one. jump is the ProxyJump text with its own tokens unexpanded.
  std::string home, host, originalHost, port, remoteUser, localUser, uid, jump, localHost;
};

// One pass from left to right: text that a token brings in is not expanded again, and %% gives a
// single %. On failure out is left untouched and why says which token was at fault.
bool ExpandTokens(const std::string& text, const Tokens& tokens, std::string_view allowed, std::string* out,
                  std::string* why) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    char token = i + 1 < text.size() ? text[++i] : '\0';
    if (token == '%') {
      result += '%';
      continue;
    }
    // This check is what lets the switch below do without a default: each letter in the allowed
    // lists has its case there. A letter added to a list needs a case too, or it would silently
    // expand to nothing.
    if (token == '\0' || allowed.find(token) == std::string_view::npos) {
      *why = token ? std::string("the token %") + token + " is not known here: " + text
                   : "a lone % at the end: " + text;
      return false;
    }
    switch (token) {
      case 'd': result += tokens.home; break;
      case 'h': result += tokens.host; break;
      case 'n': result += tokens.originalHost; break;
      case 'k': result += tokens.originalHost; break;
      case 'p': result += tokens.port; break;
      case 'r': result += tokens.remoteUser; break;
      case 'u': result += tokens.localUser; break;
      case 'i': result += tokens.uid; break;
      case 'j': result += tokens.jump; break;
      case 'l': result += tokens.localHost; break;
      // box.example.org gives box. A name without a dot is taken whole, because find then returns
      // npos.
      case 'L': result += tokens.localHost.substr(0, tokens.localHost.find('.')); break;
    }
  }
  *out = std::move(result);
  return true;
}

// What ssh_config(5) lets each kind of setting hold.
constexpr std::string_view kPathTokens = "dhijklLnpru";
// HostName may refer only to the name it is derived from; port, user and the rest are not settled
// when Resolve expands it.
constexpr std::string_view kHostNameTokens = "h";
constexpr std::string_view kProxyTokens = "hnpr";

// The settings as obtained, before their tokens are expanded.
struct Obtained {
  // An empty optional means that no line has set the value yet, which differs from a value that is
  // 0, no or "none": those were obtained and keep later lines from setting another. Defaults come
  // in only in Resolve.
  std::optional<std::string> hostName, user, proxyCommand, proxyJump;
  std::optional<unsigned> port;
  std::vector<std::string> identityFiles, certificateFiles;
  std::optional<bool> identitiesOnly, hashKnownHosts;
  std::optional<int> connectTimeout, aliveInterval, aliveCountMax;
  std::optional<std::vector<std::string>> userKnownHosts, globalKnownHosts;
  std::optional<SshStrictHostKeys> strict;
  std::vector<std::pair<std::string, std::string>> algorithms;  // each keyword once, the first value
};

// The keywords whose values libssh takes itself, as OpenSSH spells them.
constexpr const char* kAlgorithmKeywords[] = {"Ciphers", "MACs", "KexAlgorithms", "HostKeyAlgorithms",
                                              "Compression"};

// Returns the table's own spelling, whatever case the config used, so that comparing names is
// enough to find a repeated keyword. Null means the keyword is not one of these.
const char* AlgorithmKeyword(const std::string& lowered) {
  for (const char* keyword : kAlgorithmKeywords)
    if (SameWord(lowered, keyword)) return keyword;
  return nullptr;
}

template <typename T>
void Obtain(std::optional<T>* slot, T value) {
  // This test is the rule that the first value wins. It gives the command line precedence over the
  // files and lets a second pass add only what the first left open.
  if (!*slot) *slot = std::move(value);
}

// For the settings that add up across lines. Skipping a known value also keeps a second pass from
// listing the files of the first again. The texts are compared before expansion.
void Gather(std::vector<std::string>* list, const std::string& value) {
  for (const std::string& known : *list)
    if (known == value) return;
  list->push_back(value);
}

// Holds the query by reference, so the query must outlive it. One Reader serves both passes; a new
// one for the second would lose the values already obtained.
class Reader {
 public:
  explicit Reader(const SshConfigQuery& query) : query_(query) {}

  // Values obtained in an earlier pass stay: the first one obtained wins.
  bool Run(bool finalPass) {
    finalPass_ = finalPass;
    // Each command-line option stands by itself and always applies: active starts true for every
    // line, and Line refuses the Host and Match that could change it.
    for (const std::string& line : query_.lines) {
      bool active = true;
      if (!Line(line, "the command line", true, &active, "", 0)) return false;
    }
    for (const SshConfigFile& file : query_.files)
      if (!File(file.path, file.includeDirectory, 0)) return false;
    return true;
  }

  const Obtained& obtained() const { return obtained_; }
  const std::string& error() const { return error_; }
  bool wantsFinalPass() const { return wantsFinal_; }

 private:
  bool File(const std::string& path, const std::string& includeDirectory, int depth) {
    std::ifstream in(path);
    if (!in) return true;  // as OpenSSH: a config that is not there says nothing
    std::string line;
    // Lines before the first Host or Match apply to every host. From then on Line switches this
    // flag at each block head, and it ends with the file, so a block never reaches into the next
    // one.
    bool active = true;
    for (int number = 1; std::getline(in, line); ++number)
      if (!Line(line, path + " line " + std::to_string(number), false, &active, includeDirectory, depth)) return false;
    return true;
  }

  bool Fail(const std::string& where, const std::string& what) {
    error_ = where + ": " + what;
    return false;
  }

  // The host Match host sees: HostName as obtained so far, else the host.
  std::string MatchHost() const {
    // What Match host sees depends on the position in the file: a HostName further down does not
    // count yet in the first pass, but does in the second. If the tokens cannot be expanded the
    // typed name is used here; Resolve meets the same error and reports it.
    if (!obtained_.hostName) return query_.host;
    std::string host, why;
    Tokens tokens;
    tokens.host = query_.host;
    return ExpandTokens(*obtained_.hostName, tokens, kHostNameTokens, &host, &why) ? host : query_.host;
  }

  std::string MatchUser() const {
    // The same order of precedence as in Resolve, but with the User obtained so far.
    if (!query_.remoteUser.empty()) return query_.remoteUser;
    return obtained_.user ? *obtained_.user : query_.localUser;
  }

  bool HostLine(const std::vector<std::string>& patterns) {
    bool matched = false;
    for (std::string pattern : patterns) {
      bool negated = !pattern.empty() && pattern[0] == '!';
      if (negated) pattern.erase(0, 1);
      // Compares with the name as typed, not with HostName. The patterns are separate words here,
      // not a comma list: "Host *.lan !gate.lan" takes in web.lan and leaves out gate.lan.
      if (MatchWildcard(Lower(pattern), Lower(query_.host))) {
        if (negated) return false;
        matched = true;
      }
    }
    return matched;
  }

  bool MatchLine(const std::vector<std::string>& words, const std::string& where, bool* active) {
    if (words.empty()) return Fail(where, "Match needs criteria");
    bool result = true;
    // Criteria are checked to the end even after one has failed, so that a mistake later in the
    // line is still reported and a later final is still noticed.
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string criterion = Lower(words[i]);
      bool negated = !criterion.empty() && criterion[0] == '!';
      if (negated) criterion.erase(0, 1);
      bool matched;
      if (criterion == "all") {
        // "Match all" and "Match final all" pass; "Match all user bob" does not, as all is then
        // not the last word.
        if (words.size() != 1 && !(i == words.size() - 1 && i > 0 &&
                                   (SameWord(words[i - 1], "canonical") || SameWord(words[i - 1], "final"))))
          return Fail(where, "Match all goes alone (or after canonical or final)");
        matched = true;
      } else if (criterion == "canonical") {
        matched = false;  // Tarn does not canonicalize host names
      } else if (criterion == "final") {
        // Noted even when another criterion of the line has failed, because that one may hold in
        // the second pass, once more settings are known.
        wantsFinal_ = true;
        matched = finalPass_;
      } else if (criterion == "host" || criterion == "originalhost" || criterion == "user" || criterion == "localuser") {
        if (i + 1 >= words.size()) return Fail(where, "Match " + criterion + " needs a pattern list");
        // Steps over the pattern list, so the loop goes on with the next criterion.
        const std::string& list = words[++i];
        if (criterion == "host") matched = MatchPatternList(MatchHost(), list, true);
        else if (criterion == "originalhost") matched = MatchPatternList(query_.host, list, true);
        else if (criterion == "user") matched = MatchPatternList(MatchUser(), list, false);
        else matched = MatchPatternList(query_.localUser, list, false);
      } else if (criterion == "exec") {
        // Neither true nor false can be assumed for a command Tarn does not
        // run: the block would either apply or not behind the user's back.
        if (result) return Fail(where, "Match exec is not supported");
        // Reached only when an earlier criterion has already ruled the block out, so the command
        // cannot change the result. Its word is skipped, or it would be read as a criterion.
        if (i + 1 < words.size()) ++i;
        continue;
      } else {
        return Fail(where, "Match " + words[i] + " is not supported");
      }
      // The criterion fails when it does not match and is not negated, or matches and is negated.
      // All of them must hold for the block to apply.
      if (matched == negated) result = false;
    }
    *active = result;
    return true;
  }

  bool Include(const std::vector<std::string>& words, const std::string& where, const std::string& includeDirectory,
               bool active, int depth) {
    if (words.empty()) return Fail(where, "Include needs a file");
    // Also ends a file that includes itself: each level adds one to depth, and an Include in a
    // file at depth 16 is an error.
    if (depth >= kMaxIncludeDepth) return Fail(where, "Include nested too deeply");
    for (const std::string& word : words) {
      std::string pattern, why;
      if (!ExpandTilde(word, query_.home, &pattern, &why)) return Fail(where, why);
      // Relative names start at the directory given for the top-level file, which is passed down
      // unchanged, not at the directory of the file that holds the Include.
      if (pattern.empty() || pattern[0] != '/') pattern = includeDirectory + "/" + pattern;
      glob_t found{};
      int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
      std::vector<std::string> paths;
      if (rc == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.push_back(found.gl_pathv[i]);
      ::globfree(&found);
      // A pattern without a match is no error, like a config file that is not there. The paths
      // were copied first, since globfree releases glob's own.
      if (rc != 0 && rc != GLOB_NOMATCH) return Fail(where, "Include " + word + ": the pattern cannot be read");
      for (const std::string& path : paths) {
        // The included file's blocks start as the including one stands and
        // end with the file.
        if (!active) continue;
        // The included file gets its own active flag, so a Host block in it does not change which
        // lines of the including file apply.
        if (!File(path, includeDirectory, depth + 1)) return false;
      }
    }
    return true;
  }

  bool One(const std::vector<std::string>& words, const std::string& keyword, const std::string& where,
           std::string* value) {
    if (words.size() != 1) return Fail(where, keyword + (words.empty() ? " needs a value" : " takes one value"));
    *value = words[0];
    return true;
  }

  // Takes one line apart: "Port 22", "Port=22" and "Port = 22" give the same keyword and value.
  // Blocks that do not apply are parsed as well, so a bad value in them fails the reading; active
  // only decides whether a value is kept.
  bool Line(std::string text, const std::string& where, bool commandLine, bool* active,
            const std::string& includeDirectory, int depth) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    if (start == text.size() || text[start] == '#') return true;
    std::size_t end = start;
    while (end < text.size() && text[end] != '=' && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string keyword = Lower(text.substr(start, end - start));
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    // Just one '=' separates; a second one belongs to the value.
    if (end < text.size() && text[end] == '=') ++end;
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string rest = text.substr(end);

    // Must come before SplitWords, which would remove the quotes and cut the command at a '#'.
    if (keyword == "proxycommand") {  // the rest of the line, as the shell will read it
      if (rest.empty()) return Fail(where, "ProxyCommand needs a command");
      // ProxyCommand and ProxyJump exclude each other, and the one obtained first wins. Even
      // "ProxyJump none" counts, so a command line can switch off a ProxyCommand of the files.
      if (*active && !obtained_.proxyJump) Obtain(&obtained_.proxyCommand, rest);
      return true;
    }
    std::vector<std::string> words;
    std::string why;
    if (!SplitWords(rest, &words, &why)) return Fail(where, why);

    if (keyword == "host" || keyword == "match") {
      if (commandLine) return Fail(where, "Host and Match belong in a file");
      if (keyword == "match") return MatchLine(words, where, active);
      if (words.empty()) return Fail(where, "Host needs a pattern");
      *active = HostLine(words);
      return true;
    }
    if (keyword == "include") {
      if (commandLine) return Fail(where, "Include belongs in a file");
      return Include(words, where, includeDirectory, *active, depth);
    }
    return Setting(keyword, words, where, *active);
  }

  // Each branch checks the value first and stores it only if active. Single values go through
  // Obtain, key and certificate files through Gather.
  bool Setting(const std::string& keyword, const std::vector<std::string>& words, const std::string& where,
               bool active) {
    std::string value;
    // Fills value, which bad puts into its message; so checkedOne has to run before bad.
    auto checkedOne = [&](const char* name) { return One(words, name, where, &value); };
    auto bad = [&](const char* name) { return Fail(where, std::string("bad value for ") + name + ": " + value); };
    Obtained& o = obtained_;
    if (keyword == "hostname") {
      if (!checkedOne("HostName")) return false;
      if (active) Obtain(&o.hostName, value);
    } else if (keyword == "user") {
      if (!checkedOne("User")) return false;
      if (active) Obtain(&o.user, value);
    } else if (keyword == "port") {
      unsigned port;
      if (!checkedOne("Port")) return false;
      if (!ParsePort(value, &port)) return bad("Port");
      if (active) Obtain(&o.port, port);
    } else if (keyword == "identityfile") {
      if (!checkedOne("IdentityFile")) return false;
      if (active) Gather(&o.identityFiles, value);
    } else if (keyword == "certificatefile") {
      if (!checkedOne("CertificateFile")) return false;
      if (active) Gather(&o.certificateFiles, value);
    } else if (keyword == "identitiesonly" || keyword == "hashknownhosts") {
      bool flag;
      const char* name = keyword == "identitiesonly" ? "IdentitiesOnly" : "HashKnownHosts";
      if (!checkedOne(name)) return false;
      if (!ParseYesNo(value, &flag)) return bad(name);
      if (active) Obtain(keyword == "identitiesonly" ? &o.identitiesOnly : &o.hashKnownHosts, flag);
    } else if (keyword == "proxyjump") {
      if (!checkedOne("ProxyJump")) return false;
      // The counterpart of the test for ProxyCommand in Line; the two have to be changed together.
      if (active && !o.proxyCommand) Obtain(&o.proxyJump, value);
    } else if (keyword == "connecttimeout" || keyword == "serveraliveinterval") {
      int seconds;
      const char* name = keyword == "connecttimeout" ? "ConnectTimeout" : "ServerAliveInterval";
      if (!checkedOne(name)) return false;
      if (!ParseSeconds(value, &seconds)) return bad(name);
      if (active) Obtain(keyword == "connecttimeout" ? &o.connectTimeout : &o.aliveInterval, seconds);
    } else if (keyword == "serveralivecountmax") {
      int count;
      if (!checkedOne("ServerAliveCountMax")) return false;
      if (!ParseCount(value, &count)) return bad("ServerAliveCountMax");
      if (active) Obtain(&o.aliveCountMax, count);
    } else if (keyword == "userknownhostsfile" || keyword == "globalknownhostsfile") {
      if (words.empty()) return Fail(where, "a known hosts file is needed");
      // One line may name several files and is taken as a whole; a later line does not add to it.
      if (active) Obtain(keyword == "userknownhostsfile" ? &o.userKnownHosts : &o.globalKnownHosts, words);
    } else if (keyword == "stricthostkeychecking") {
      SshStrictHostKeys strict;
      if (!checkedOne("StrictHostKeyChecking")) return false;
      if (!ParseStrict(value, &strict)) return bad("StrictHostKeyChecking");
      if (active) Obtain(&o.strict, strict);
    } else if (const char* algorithm = AlgorithmKeyword(keyword)) {
      if (!checkedOne(algorithm)) return false;
      bool obtained = false;
      // The list has no empty slot to test as Obtain does, so the first value is protected by
      // looking the keyword up. That covers the second pass too.
      for (const auto& [known, given] : o.algorithms) obtained = obtained || known == algorithm;
      if (active && !obtained) o.algorithms.emplace_back(algorithm, value);
    } else if (keyword.empty()) {
      return Fail(where, "a line without a keyword");
    }
    return true;  // a keyword of OpenSSH's that decides nothing Tarn does
  }

  const SshConfigQuery& query_;
  bool finalPass_ = false;
  Obtained obtained_;
  std::string error_;
  bool wantsFinal_ = false;
};

std::string LocalHostName() {
  char name[256] = {};
  // The size leaves out the last byte, which stays zero, so the name is terminated even if
  // gethostname cuts it. On failure %l and %L expand to nothing.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A path setting: ~, ${NAME} and its tokens.
bool ExpandPath(const std::string& text, const std::string& home, const Tokens& tokens, std::string* out,
                std::string* why) {
  std::string tilde, environment;
  // The order counts: ~ is looked for in the text as written, so one that a variable brings in
  // stays as it is. The first step to fail ends the chain with its reason in why.
  return ExpandTilde(text, home, &tilde, why) && ExpandEnvironment(tilde, &environment, why) &&
         ExpandTokens(environment, tokens, kPathTokens, out, why);
}

bool ExpandPaths(const std::vector<std::string>& paths, const std::string& home, const Tokens& tokens,
                 std::vector<std::string>* out, std::string* why) {
  for (const std::string& path : paths) {
    std::string expanded;
    if (!ExpandPath(path, home, tokens, &expanded, why)) return false;
    out->push_back(std::move(expanded));
  }
  return true;
}

// A name the user typed reaches a shell only when no shell would read
// anything in it but the name.
bool SafeForShell(const std::string& name) {
  // A program in the command could take a name with a leading '-' for an option. An empty name
  // passes: Resolve hands one over when the user gave no remote user.
  if (!name.empty() && name[0] == '-') return false;
  for (char c : name)
    if (std::iscntrl(static_cast<unsigned char>(c)) || std::isspace(static_cast<unsigned char>(c)) ||
        std::string_view("'`\"$\\;&<>|(){}*?[]~#!").find(c) != std::string_view::npos)
      return false;
  return true;
}

// The order of steps follows what the tokens need: host name, port, user and jump are settled
// before the proxy settings and paths that may name them. On failure config may be partly filled.
bool Resolve(const SshConfigQuery& query, const Obtained& o, SshHostConfig* config, std::string* why) {
  Tokens tokens;
  tokens.home = query.home;
  tokens.originalHost = query.host;
  tokens.host = query.host;
  tokens.localUser = query.localUser;
  tokens.uid = std::to_string(::getuid());
  tokens.localHost = LocalHostName();
  if (o.hostName) {
    // For the host web, "HostName %h.example.org" gives web.example.org. From then on %h stands
    // for that name, while %n is still web.
    if (!ExpandTokens(*o.hostName, tokens, kHostNameTokens, &config->hostName, why)) return false;
  } else {
    config->hostName = query.host;
  }
  tokens.host = config->hostName;
  config->port = o.port.value_or(kSshDefaultPort);
  tokens.port = std::to_string(config->port);
  config->user = !query.remoteUser.empty() ? query.remoteUser : o.user.value_or(query.localUser);
  tokens.remoteUser = config->user;
  tokens.jump = o.proxyJump.value_or("");

  // "none" runs no command, so the names need no check for a shell. It has done its work by then,
  // having kept a later ProxyJump out.
  const bool commandRuns = o.proxyCommand && !SameWord(*o.proxyCommand, "none");
  if (commandRuns && (!SafeForShell(query.host) || !SafeForShell(query.remoteUser))) {
    *why = "the host or user name holds characters a shell would read: it is not given to ProxyCommand";
    return false;
  }
  if (commandRuns && !ExpandTokens(*o.proxyCommand, tokens, kProxyTokens, &config->proxyCommand, why))
    return false;
  if (o.proxyJump) {
    std::string jumps;
    // Tokens are expanded before the text is split into hops. "none" leaves the list of jumps
    // empty.
    if (!ExpandTokens(*o.proxyJump, tokens, kProxyTokens, &jumps, why) ||
        !ParseSshJumps(jumps, &config->proxyJump, why))
      return false;
  }
  if (!ExpandPaths(o.identityFiles, query.home, tokens, &config->identityFiles, why) ||
      !ExpandPaths(o.certificateFiles, query.home, tokens, &config->certificateFiles, why))
    return false;
  config->identitiesOnly = o.identitiesOnly.value_or(false);
  config->connectTimeout = o.connectTimeout.value_or(0);
  config->serverAliveInterval = o.aliveInterval.value_or(0);
  config->serverAliveCountMax = o.aliveCountMax.value_or(kSshDefaultAliveCountMax);
  config->strictHostKeys = o.strict.value_or(SshStrictHostKeys::Ask);
  config->hashKnownHosts = o.hashKnownHosts.value_or(false);
  config->algorithms = o.algorithms;

  const std::string& sshDirectory = query.sshDirectory;
  std::vector<std::string> userFiles = o.userKnownHosts.value_or(
      std::vector<std::string>{sshDirectory + "/known_hosts", sshDirectory + "/known_hosts2"});
  // "none" as the only word leaves the list empty, so no user file is named. Beside other names it
  // is an ordinary file name.
  if (!(userFiles.size() == 1 && SameWord(userFiles[0], "none")) &&
      !ExpandPaths(userFiles, query.home, tokens, &config->userKnownHostsFiles, why))
    return false;
  std::vector<std::string> globalFiles = o.globalKnownHosts.value_or(
      std::vector<std::string>{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"});
  // Unlike the user's files, these have only ~ expanded; % and ${ stay as written.
  if (!(globalFiles.size() == 1 && SameWord(globalFiles[0], "none")))
    for (const std::string& file : globalFiles) {
      std::string expanded;
      if (!ExpandTilde(file, query.home, &expanded, why)) return false;
      config->globalKnownHostsFiles.push_back(std::move(expanded));
    }
  return true;
}

bool ParseJump(std::string text, SshJump* jump, std::string* why) {
  const std::string original = text;
  if (text.rfind("ssh://", 0) == 0) {
    text.erase(0, 6);
    if (!text.empty() && text.back() == '/') text.pop_back();
  }
  // The last '@' separates, so a user name may hold one itself: a@b@gate is the user a@b on gate.
  if (std::size_t at = text.rfind('@'); at != std::string::npos) {
    jump->user = text.substr(0, at);
    text.erase(0, at + 1);
    if (jump->user.empty()) {
      *why = "ProxyJump " + original + ": an empty user";
      return false;
    }
  }
  std::string port;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      *why = "ProxyJump " + original + ": no [host]:port";
      return false;
    }
    // For [::1]:2222 the bracket closes at 4: the host is ::1 and the port starts at 6. The
    // brackets are what sets a port apart from an address that has colons of its own.
    jump->host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
    // An empty port means none was given, so a colon with nothing after it is turned into text
    // that ParsePort refuses. The same is done for host: below.
    if (close + 1 < text.size() && port.empty()) port = "x";
  } else if (std::size_t colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    jump->host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) port = "x";
  } else {
    jump->host = text;
  }
  if (jump->host.empty() || jump->host.find_first_of("/ \t") != std::string::npos) {
    *why = "ProxyJump " + original + ": no host";
    return false;
  }
  if (!port.empty() && !ParsePort(port, &jump->port)) {
    *why = "ProxyJump " + original + ": bad port";
    return false;
  }
  return true;
}

}  // namespace

// Hops keep the order of the text. "none" counts only as the whole text; in a list it would be a
// host name. An empty hop, as in "a,,b" or after a last comma, fails for want of a host, and jumps
// may then hold the hops before it.
bool ParseSshJumps(const std::string& text, std::vector<SshJump>* jumps, std::string* why) {
  jumps->clear();
  if (SameWord(text, "none")) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    SshJump jump;
    if (!ParseJump(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &jump, why))
      return false;
    jumps->push_back(std::move(jump));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// An empty error means success; otherwise the config may be unfilled or filled in part and is not
// to be used.
SshConfigResult ReadSshConfig(const SshConfigQuery& query) {
  SshConfigResult result;
  Reader reader(query);
  bool read = reader.Run(false);
  // Match final asks for a second reading in which its blocks apply too.
  if (read && reader.wantsFinalPass()) read = reader.Run(true);
  if (!read) {
    result.error = reader.error();
    return result;
  }
  std::string why;
  if (!Resolve(query, reader.obtained(), &result.config, &why)) result.error = why;
  return result;
}
