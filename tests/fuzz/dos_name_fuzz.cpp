// The DOS name rules: normalising a received name to 8.3, and DOS wildcards.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "platform/dos/dos.h"
#include "ui/ui.h"

namespace {

// Compares plain ASCII ranges, so no locale counts and a byte from 0x80 up is no letter.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What a name accepted as 8.3 must be.
std::string WhyNot83(const std::string& name) {
  if (name.empty() || !IsAlnum(name[0])) return "does not begin with a letter or digit";
  size_t dot = name.find('.');
  if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) return "has two dots";
  // Without a dot, dot is npos and substr takes the whole name. "readme.txt" splits into "readme"
  // and "txt"; "readme." has an empty extension, which passes.
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.size() > 8) return "base longer than 8";
  if (extension.size() > 3) return "extension longer than 3";
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return "holds upper case";
    if (c != '.' && std::strchr("\",/:;=[\\]|", c)) return "holds a DOS special character";
  }
  return "";
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name(input.substr(0, input.find('\0')));

  std::string buffer = name;
  // The name is changed in place, and the buffer has room for it and its NUL only: a longer result
  // would run past the end.
  buffer.push_back('\0');
  int valid = NormaliseDosName(buffer.data());
  std::string result(buffer.c_str());
  if (result.size() > name.size()) fuzz::Fail("normalising made the name longer", input);
  if (valid) {
    if (std::string why = WhyNot83(result); !why.empty())
      fuzz::Fail("accepted " + fuzz::Escape(result) + ", which " + why, input);
    // Blanks before a final "." stay the first time (they are trimmed before
    // the dot goes), and only they may go the second time.
    std::string again = result + '\0';
    // For "ab " the last character that is no blank is at 1, so two are kept: "ab".
    std::string trimmed = result.substr(0, result.find_last_not_of(" \t\n\v\f\r") + 1);
    // The call stands first in the condition, so c_str() already shows the second result, up to
    // its NUL.
    if (!NormaliseDosName(again.data()) || again.c_str() != trimmed)
      fuzz::Fail("an accepted name is not accepted a second time", input);
  }

  if (!dos::MatchesWildcard("*.*", name)) fuzz::Fail("*.* does not match every name", input);
  if (!dos::MatchesWildcard("*", name)) fuzz::Fail("* does not match every name", input);
  // A name with its own * or ? would, used as a pattern, match more than itself.
  bool plain = name.find_first_of("*?") == std::string::npos && !name.empty() && name.back() != '.';
  if (plain && !dos::MatchesWildcard(Upper(name), name))
    fuzz::Fail("a name does not match itself in upper case", input);
  // "abc" is tried as "ab?". A name of one character is left out, since its pattern would be a
  // bare "?".
  if (plain && name.size() > 1 && !dos::MatchesWildcard(name.substr(0, name.size() - 1) + "?", name))
    fuzz::Fail("? does not match the last character", input);
  return 0;
}
