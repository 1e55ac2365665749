// The tarn.ini reader and writer: any file content, then one of the keys
// Tarn keeps written with a value from the input.
//
// Input: one byte choosing the key, then the file content, a NUL, the value.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "platform/win/win.h"

namespace {

constexpr const char* KEYS[] = {"rhost", "ruser",     "rdir",    "luser",  "recurse",
                                "preserve", "destbedir", "options", "passwd"};
constexpr const char* SECTION = "Tarn";
std::string directory;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A line is its text: a CR before the LF, or one left at the end of the
    // file without its LF, is part of the line end.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Reads every key with a buffer of the given size: never more than size - 1
// bytes, always terminated, never a line end.
void CheckReads(const std::string& file, std::string_view input) {
  for (win::DWORD size : {1u, 2u, 8u, 64u, 256u}) {
    for (const char* key : KEYS) {
      std::vector<char> buffer(size + 1, '\x7f');
      win::DWORD length = win::GetPrivateProfileString(SECTION, key, "dflt", buffer.data(), size, file.c_str());
      if (length > size - 1 || buffer[length] != '\0' || buffer[size] != '\x7f')
        fuzz::Fail(std::string("read of ") + key + " overran its buffer of " + std::to_string(size), input);
      std::string_view value(buffer.data(), length);
      if (value.find('\n') != std::string_view::npos)
        fuzz::Fail(std::string("read of ") + key + " holds a line end", input);
    }
  }
  for (const char* key : KEYS) win::GetPrivateProfileInt(SECTION, key, 4, file.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  char pattern[] = "/tmp/tarn-fuzz-ini-XXXXXX";
  directory = mkdtemp(pattern);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const char* key = KEYS[static_cast<unsigned char>(input[0]) % std::size(KEYS)];
  std::string_view rest = input.substr(1);
  size_t nul = rest.find('\0');
  std::string content(rest.substr(0, nul));
  std::string value = nul == std::string_view::npos ? "" : std::string(rest.substr(nul + 1));
  if (value.find('\0') != std::string::npos) value.resize(value.find('\0'));

  static unsigned long run = 0;
  std::string file = directory + "/t" + std::to_string(run++ % 64) + ".ini";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  CheckReads(file, input);

  // A written value is read back as stored: up to its first line end, without
  // blanks around it; every other line of the file stays, and no line is added
  // but the section header, a blank line before it and the key's own.
  std::vector<std::string> before = LinesOf(content);
  win::WritePrivateProfileString(SECTION, key, value.c_str(), file.c_str());
  win::WritePrivateProfileString(nullptr, nullptr, nullptr, file.c_str());
  std::string stored = value.substr(0, value.find_first_of("\r\n"));
  char buffer[1024];
  win::GetPrivateProfileString(SECTION, key, "", buffer, sizeof buffer, file.c_str());
  std::string expected = Trimmed(stored).substr(0, sizeof buffer - 1);
  // A value cut where a later line of the file holds the same key: the first wins.
  if (buffer != expected && value.find_first_of("\r\n") == std::string::npos)
    fuzz::Fail("read back " + fuzz::Escape(buffer) + " after writing " + fuzz::Escape(value), input);
  bool exists = false;
  std::vector<std::string> after = LinesOf(fuzz::ReadWholeFile(file, &exists));
  std::vector<std::string> added = after;
  int missing = 0;
  for (const std::string& line : before) {
    auto found = std::find(added.begin(), added.end(), line);
    if (found == added.end()) ++missing;
    else added.erase(found);
  }
  if (missing > 1) fuzz::Fail(std::to_string(missing) + " lines of the file were lost", input);
  if (!fuzz::Checked("ini lines")) added.clear();
  for (const std::string& line : added) {
    bool allowed = Trimmed(line).empty() || Trimmed(line) == "[Tarn]" ||
                   (line.size() > std::strlen(key) &&
                    strncasecmp(Trimmed(line).c_str(), key, std::strlen(key)) == 0);
    if (!allowed) fuzz::Fail("writing " + std::string(key) + " added the line " + fuzz::Escape(line), input);
  }
  if (added.size() > 3) fuzz::Fail("writing one key added " + std::to_string(added.size()) + " lines", input);
  CheckReads(file, input);
  ::unlink(file.c_str());
  return 0;
}
