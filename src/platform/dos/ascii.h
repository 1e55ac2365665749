// Letter case as DOS sees it: only A-Z and a-z fold, byte for byte. Private
// to src/platform/dos.
#pragma once

#include <string_view>

namespace dos::detail {

inline char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace dos::detail
