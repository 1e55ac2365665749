// Who runs the program and which file it was started from.
#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/internal.h"
#include "platform/win/win.h"

namespace win {
namespace {

// What a window on the user's display, their locale, the settings file and
// the ssh agent need; nothing here names code to load.
constexpr std::string_view TRUSTED_VARIABLES[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
    "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "QT_QPA_PLATFORM", "HOME", "USER", "LOGNAME",
    "PATH", "TERM", "TZ", "LANG", "LANGUAGE", "SSH_AUTH_SOCK",
};

bool Trusted(std::string_view name) {
  if (name.substr(0, 3) == "LC_") return true;
  for (std::string_view trusted : TRUSTED_VARIABLES)
    if (name == trusted) return true;
  return false;
}

}  // namespace

namespace detail {

// The loader drops LD_PRELOAD and its kind from such a process, but Qt's
// plugin paths, GTK's modules and the graphics drivers' paths come from the
// environment too: any user could run code of their own with the right to
// reserved ports, and then name any local user to an rsh service.
void KeepTrustedEnvironment() {
  if (::getauxval(AT_SECURE) == 0) return;
  std::vector<std::pair<std::string, std::string>> kept;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view variable(*entry);
    std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos || !Trusted(variable.substr(0, equals))) continue;
    kept.emplace_back(variable.substr(0, equals), variable.substr(equals + 1));
  }
  ::clearenv();
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace detail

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
