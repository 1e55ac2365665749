// Letter case as DOS sees it: only A-Z and a-z fold, byte for byte, whatever
// the locale. The one case helper of the program; every layer above may use it.
#pragma once

#include <string>
#include <string_view>

namespace dos {

inline char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string Lowercased(std::string text) {
  for (char& c : text) c = FoldCase(c);
  return text;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

namespace detail {

using dos::EqualsIgnoringCase;
using dos::FoldCase;

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace detail
}  // namespace dos
