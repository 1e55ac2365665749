// How the Remote files dialog shows remote names and writes them into
// Dir / File.
#include <string>

#include "log/shown_text.h"
#include "net/shell_word.h"
#include "ui/browse.h"

// Accepts only a name that can stand as one path component and be shown on one line.
bool NameOffered(const RemoteEntry& entry) {
  const std::string& name = entry.name;
  if (entry.nameCut || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    return false;
  for (std::size_t at = 0; at < name.size();) {
    // NextCodePoint moves `at` forward itself, so the loop has no step of its own.
    long point = NextCodePoint(name, &at);
    if (point < 0x20 || point == 0x7F || (point >= 0x80 && point < 0xA0) || IsLineBreakOfQt(point))
      return false;
  }
  return true;
}

// False means the word needs a shell to expand it or has an open quote; `word` may then hold a
// partial result. Blank text gives true and an empty word. Quoted and bare pieces join: "a b"c d
// yields a bc.
bool FirstShellWord(std::string_view text, std::string* word) {
  word->clear();
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return true;
  if (text[i] == '~') {
    // The listing starts in the home directory: "~/x" is x there.
    if (i + 1 < text.size() && text[i + 1] != '/' && text[i + 1] != ' ' && text[i + 1] != '\t')
      return false;  // ~user
    i += i + 1 < text.size() && text[i + 1] == '/' ? 2 : 1;
  }
  char quote = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else *word += c;
    } else if (quote == '"') {
      // Within double quotes a backslash is dropped only before $, `, " or another backslash;
      // before other characters it stays in the word.
      if (c == '"') quote = 0;
      else if (c == '$' || c == '`') return false;
      else if (c == '\\' && i + 1 < text.size() && std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos)
        *word += text[++i];
      else *word += c;
    } else if (c == ' ' || c == '\t') {
      break;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '$' || c == '`') {
      return false;
    } else if (c == '\\' && i + 1 < text.size()) {
      *word += text[++i];
    } else {
      *word += c;
    }
  }
  return quote == 0;
}

// The root already ends in a slash: "/" and "etc" give "/etc", not "//etc".
std::string JoinRemotePath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string DirFileWords(const std::string& dir, const std::vector<std::string>& names) {
  std::string words;
  for (const std::string& name : names) {
    if (!words.empty()) words += ' ';
    // Each path is quoted by itself, before joining, so the separating spaces stay outside the
    // quoting.
    words += ShellWord(JoinRemotePath(dir, name));
  }
  return words;
}
