// How the Remote files dialog shows remote names and writes them into
// Dir / File.
#include <string>

#include "net/shell_word.h"
#include "ui/browse.h"

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t SHOWN_BREAK = 0x2424;       // the log's symbol for Qt's line breaks
constexpr char32_t CONTROL_PICTURES = 0x2400;  // U+2400 + a C0 control is its symbol
constexpr char32_t SHOWN_DELETE = 0x2421;

// One code point from the front of text, or -1 (and one byte used) when the
// bytes there are no UTF-8 (overlong, surrogate, cut or out of range).
long NextCodePoint(std::string_view text, std::size_t* at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(*at);
  int length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || *at + length > text.size()) {
    ++*at;
    return -1;
  }
  long point = length == 1 ? first : first & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if ((byte(*at + i) & 0xC0) != 0x80) {
      ++*at;
      return -1;
    }
    point = (point << 6) | (byte(*at + i) & 0x3F);
  }
  constexpr long SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < SMALLEST[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    ++*at;
    return -1;
  }
  *at += length;
  return point;
}

bool IsLineBreakOfQt(long point) {
  return point == 0x2028 || point == 0x2029 || point == 0xFDD0 || point == 0xFDD1;
}

// Characters that would change how the row reads: text direction overrides.
bool IsDirectionControl(long point) {
  return (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
         point == 0x200E || point == 0x200F || point == 0x061C;
}

void AppendUtf8(std::string* out, char32_t point) {
  if (point < 0x80) {
    *out += static_cast<char>(point);
  } else if (point < 0x800) {
    *out += static_cast<char>(0xC0 | (point >> 6));
    *out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    *out += static_cast<char>(0xE0 | (point >> 12));
    *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (point >> 18));
    *out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace

std::string ShownName(std::string_view name) {
  std::string shown;
  for (std::size_t at = 0; at < name.size();) {
    long point = NextCodePoint(name, &at);
    if (point == '\n') {
      shown += "\\n";
    } else if (point == '\r') {
      shown += "\\r";
    } else if (point >= 0 && point < 0x20) {
      AppendUtf8(&shown, CONTROL_PICTURES + static_cast<char32_t>(point));
    } else if (point == 0x7F) {
      AppendUtf8(&shown, SHOWN_DELETE);
    } else if (IsLineBreakOfQt(point)) {
      AppendUtf8(&shown, SHOWN_BREAK);
    } else if (point < 0 || (point >= 0x80 && point < 0xA0) || IsDirectionControl(point)) {
      AppendUtf8(&shown, REPLACEMENT);
    } else {
      AppendUtf8(&shown, static_cast<char32_t>(point));
    }
  }
  return shown;
}

bool NameOffered(const RemoteEntry& entry) {
  const std::string& name = entry.name;
  if (entry.nameCut || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    return false;
  for (std::size_t at = 0; at < name.size();) {
    long point = NextCodePoint(name, &at);
    if (point < 0x20 || point == 0x7F || (point >= 0x80 && point < 0xA0) || IsLineBreakOfQt(point))
      return false;
  }
  return true;
}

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

std::string JoinRemotePath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string DirFileWords(const std::string& dir, const std::vector<std::string>& names) {
  std::string words;
  for (const std::string& name : names) {
    if (!words.empty()) words += ' ';
    words += ShellWord(JoinRemotePath(dir, name));
  }
  return words;
}
