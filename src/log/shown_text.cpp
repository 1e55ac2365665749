#include "log/shown_text.h"

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t SHOWN_BREAK = 0x2424;       // the log's symbol for Qt's line breaks
constexpr char32_t CONTROL_PICTURES = 0x2400;  // U+2400 + a C0 control is its symbol
constexpr char32_t SHOWN_DELETE = 0x2421;

struct Range {
  long first, last;
};
// Format characters (and the fillers that render as nothing) that reorder
// text or hide in it. Variation selectors are left alone: they only pick a
// glyph's form, and emoji need them.
constexpr Range INVISIBLE_FORMATTING[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, direction marks
    {0x202A, 0x202E},    // embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated controls
    {0x3164, 0x3164},    // Hangul filler
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical format controls
    {0xE0000, 0xE007F},  // tags
};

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

// The symbol for a character that must not act as itself, or 0.
char32_t SymbolForFormatting(long point) {
  if (IsLineBreakOfQt(point)) return SHOWN_BREAK;
  if (IsInvisibleFormatting(point)) return REPLACEMENT;
  return 0;
}

}  // namespace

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

bool IsInvisibleFormatting(long point) {
  for (const Range& range : INVISIBLE_FORMATTING)
    if (point >= range.first && point <= range.last) return true;
  return false;
}

std::string WithFormattingShown(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  if (at == text.size()) return std::string(text);  // the common case: ASCII
  std::string shown(text.substr(0, at));
  while (at < text.size()) {
    std::size_t start = at;
    long point = NextCodePoint(text, &at);
    if (char32_t symbol = SymbolForFormatting(point))
      AppendUtf8(&shown, symbol);
    else
      shown.append(text.substr(start, at - start));
  }
  return shown;
}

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
    } else if (char32_t symbol = SymbolForFormatting(point)) {
      AppendUtf8(&shown, symbol);
    } else if (point < 0 || (point >= 0x80 && point < 0xA0)) {
      AppendUtf8(&shown, REPLACEMENT);
    } else {
      AppendUtf8(&shown, static_cast<char32_t>(point));
    }
  }
  return shown;
}
