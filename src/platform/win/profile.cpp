// Private profile (INI) files with the Windows rules (ini_text.h), reads cut
// to the buffer size less one, the default only for what is missing.
//
// As on Windows, each file is read once into a cache that reads and writes
// use. A flush (section, key and value all null) writes the cache back in one
// replace (profile_file.h). Every line the program does not touch is written
// back as it was.
#include <QDir>
#include <QFile>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/ini_text.h"
#include "platform/win/profile_file.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"

namespace win {
namespace {

using detail::CutAtLineEnd;
using detail::FileIdentity;
using detail::IniText;

struct Profile {
  IniText ini;
  FileIdentity identity;
  bool loaded = false;
  bool dirty = false;       // holds changes the file has not
  int loadError = 0;        // why the file could not be read, 0 when it was
  std::string loadProblem;  // the same in words, for the user
};

struct ProfileLayer {
  std::map<std::string, Profile> files;  // by path; Cached adds, ForgetProfiles empties
  int lastError = 0;                     // the errno of the last failed write or flush
  testing::ProfileCounts counts;
  std::function<void(const std::string&)> replaceHook;
};
ProfileLayer& Layer() {
  static ProfileLayer layer;
  return layer;
}

std::string PathOf(const char* fileName) {
  std::string name = fileName ? fileName : "";
  if (name.find('/') != std::string::npos) return name;  // a path of its own
  return WindowsDirectory() + '/' + name;
}

// A missing file is an empty one; loadError says why one could not be read.
void Load(const std::string& path, Profile* profile) {
  detail::ProfileRead read = detail::ReadProfileFile(path);
  if (read.opened) ++Layer().counts.reads;
  *profile = Profile{};
  profile->loaded = true;
  profile->loadError = read.error;
  profile->loadProblem = std::move(read.problem);
  if (read.error != 0) return;
  profile->identity = read.identity;
  profile->ini = IniText(std::move(read.text));
}

// The file as the cache has it. A file changed on disk is read again, unless
// the cache holds changes of its own: those win at the next flush.
Profile& Cached(const std::string& path) {
  Profile& profile = Layer().files[path];
  if (!profile.dirty && (!profile.loaded || profile.loadError != 0 ||
                         detail::CurrentIdentity(path) != profile.identity))
    Load(path, &profile);
  return profile;
}

BOOL Fail(int error) {
  Layer().lastError = error;
  return FALSE_;
}

BOOL Flush(const std::string& path) {
  auto found = Layer().files.find(path);
  if (found == Layer().files.end() || !found->second.dirty) return TRUE_;
  Profile& profile = found->second;
  std::string replaced;
  if (int error = detail::ReplaceProfileFile(path, profile.ini.Runs(), &profile.identity, &replaced))
    return Fail(error);
  ++Layer().counts.replaces;
  if (Layer().replaceHook) Layer().replaceHook(replaced);
  profile.dirty = false;
  return TRUE_;
}

DWORD CopyText(std::string_view text, char* buffer, DWORD size) {
  std::size_t count = std::min<std::size_t>(text.size(), size - 1);
  if (count > 0) std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return static_cast<DWORD>(count);
}

// Names one after another, each ended by a NUL, the list by one more.
DWORD CopyList(const std::vector<std::string_view>& names, char* buffer, DWORD size) {
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  DWORD used = 0;
  for (std::string_view whole : names) {
    std::string_view name = CutAtLineEnd(whole);
    if (used + name.size() + 1 > size - 1) {
      buffer[size - 2] = buffer[size - 1] = '\0';
      return size - 2;
    }
    if (!name.empty()) std::memcpy(buffer + used, name.data(), name.size());
    buffer[used + name.size()] = '\0';
    used += static_cast<DWORD>(name.size()) + 1;
  }
  buffer[used] = '\0';
  return used;
}

}  // namespace

std::string WindowsDirectory() {
  QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
  QString base = configHome.startsWith('/') ? QString::fromLocal8Bit(configHome)
                                            : QDir::homePath() + QStringLiteral("/.config");
  QString directory = base + QStringLiteral("/tarn");
  if (!QDir(directory).exists() && QDir().mkpath(directory))
    QFile::setPermissions(directory,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return directory.toStdString();
}

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName) {
  if (!buffer || size == 0) return 0;
  IniText& ini = Cached(PathOf(fileName)).ini;
  if (!section) return CopyList(ini.Sections(), buffer, size);
  if (!key) return CopyList(ini.Keys(section), buffer, size);
  std::string_view value;
  bool present = ini.Find(section, key, &value);
  return CopyText(present ? value : std::string_view(defaultValue ? defaultValue : ""), buffer,
                  size);
}

UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName) {
  if (!section || !key) return static_cast<UINT>(defaultValue);
  std::string_view value;
  if (!Cached(PathOf(fileName)).ini.Find(section, key, &value)) return static_cast<UINT>(defaultValue);
  const char* begin = value.data();
  const char* end = begin + value.size();
  bool negative = begin < end && *begin == '-';
  if (begin < end && (*begin == '-' || *begin == '+')) ++begin;
  std::uint64_t number = 0;
  auto [stop, error] = std::from_chars(begin, end, number);
  if (stop == begin) return static_cast<UINT>(defaultValue);
  if (error != std::errc()) number = 0xFFFFFFFFu;
  auto result = static_cast<UINT>(number);
  return negative ? 0u - result : result;
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* fileName) {
  if (!fileName) return Fail(EINVAL);
  std::string path = PathOf(fileName);
  if (!section && !key && !value) return Flush(path);
  if (!section) return Fail(EINVAL);
  Profile& profile = Cached(path);
  // Rewriting a file that could not be read would lose what it holds.
  if (profile.loadError != 0) return Fail(profile.loadError);
  std::string_view name = CutAtLineEnd(section);
  if (!key) {
    profile.ini.RemoveSection(name);
  } else if (!value) {
    profile.ini.RemoveKey(name, CutAtLineEnd(key));
  } else {
    profile.ini.Set(name, CutAtLineEnd(key), CutAtLineEnd(value));
  }
  profile.dirty = true;
  return TRUE_;
}

DWORD GetLastError() { return static_cast<DWORD>(Layer().lastError); }

std::string ProfileReadProblem(const char* fileName) {
  auto found = Layer().files.find(PathOf(fileName));
  return found == Layer().files.end() ? std::string() : found->second.loadProblem;
}

namespace testing {

ProfileCounts& ProfileCounters() { return Layer().counts; }

void SetProfileReplaceHook(std::function<void(const std::string& path)> hook) {
  Layer().replaceHook = std::move(hook);
}

void ForgetProfiles() {
  Layer().files.clear();
  Layer().counts = ProfileCounts{};
  Layer().replaceHook = nullptr;
}

}  // namespace testing
}  // namespace win
