// Who runs the program and which file it was started from.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/win/win.h"

namespace win {

BOOL IsUserAnAdmin() { return ::getuid() == 0 ? TRUE_ : FALSE_; }

BOOL GetUserName(char* buffer, DWORD* size) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found)
    return FALSE_;
  DWORD needed = static_cast<DWORD>(std::strlen(found->pw_name)) + 1;
  const bool fits = buffer && *size >= needed;
  if (fits) std::memcpy(buffer, found->pw_name, needed);
  *size = needed;
  return fits ? TRUE_ : FALSE_;
}

DWORD GetModuleFileName(HINSTANCE, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  ssize_t length = ::readlink("/proc/self/exe", buffer, size - 1);
  if (length < 0) length = 0;
  buffer[length] = '\0';
  return static_cast<DWORD>(length);
}

}  // namespace win
