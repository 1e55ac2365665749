// DOS paths on the Linux tree: drive c: is the root, the current directory is
// the process's, and each existing component is found regardless of case.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"
#include "platform/dos/resolve.h"

namespace dos {
namespace {

using detail::FindIgnoringCase;
using detail::FoldCase;
using detail::IsSeparator;

constexpr char kDriveLetter = 'c';
constexpr int kDriveNumber = kDriveLetter - 'a' + 1;

// Empty (with errno) when the working directory cannot be named, for example
// after it was removed.
std::string WorkingDirectory() {
  char* text = ::getcwd(nullptr, 0);
  if (text == nullptr) return {};
  std::string result(text);
  std::free(text);
  return result;
}

void AppendComponents(std::string_view path, std::vector<std::string>* parts) {
  while (!path.empty()) {
    std::size_t end = 0;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view name = path.substr(0, end);
    path.remove_prefix(end < path.size() ? end + 1 : end);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts->empty()) parts->pop_back();  // the root's parent is the root
      continue;
    }
    parts->emplace_back(name);
  }
}

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// The entry of directory that name reaches: name itself when it exists as
// given, else one regardless of case (only a missing name can have another
// case). Empty when there is none.
std::string FoundName(const std::string& directory, const std::string& name) {
  if (Exists(directory + "/" + name)) return name;
  return errno == ENOENT ? FindIgnoringCase(directory, name) : std::string();
}

std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path;
}

// Each component is found exactly when it exists as given, else regardless of
// case. The walk starts below the longest prefix that exists as given, so a
// deep path costs a few look-ups, not one per component (a remote can nest
// directories thousands deep).
std::string Resolve(const std::vector<std::string>& parts) {
  std::string exact = Joined(parts, parts.size());
  if (exact.empty()) return "/";
  // Only a missing component can have another case; a path too long, a file
  // where a directory should be or a closed directory stays as given.
  if (Exists(exact) || errno != ENOENT) return exact;

  std::size_t known = parts.size() - 1;
  std::string resolved = Joined(parts, known);
  while (known > 0 && !Exists(resolved)) {
    --known;
    resolved.resize(resolved.size() - parts[known].size() - 1);
  }
  bool searching = true;  // false once a component does not exist
  for (std::size_t i = known; i < parts.size(); ++i) {
    std::string found = searching ? FoundName(resolved, parts[i]) : std::string();
    searching = !found.empty();
    resolved += "/" + (searching ? found : parts[i]);
  }
  return resolved;
}

// The components of a DOS path from the root, "." and ".." taken apart by
// name. False for another drive, an empty path, or a working directory that
// cannot be named.
bool Components(std::string_view dosPath, std::vector<std::string>* parts) {
  if (dosPath.size() >= 2 && dosPath[1] == ':') {
    if (FoldCase(dosPath[0]) != kDriveLetter) return false;
    dosPath.remove_prefix(2);
  } else if (dosPath.empty()) {
    return false;
  }
  if (dosPath.empty() || !IsSeparator(dosPath.front())) {
    std::string cwd = WorkingDirectory();
    if (cwd.empty()) return false;
    AppendComponents(cwd, parts);
  }
  AppendComponents(dosPath, parts);
  return true;
}

}  // namespace

std::string ToLinuxPath(std::string_view dosPath) {
  std::vector<std::string> parts;
  if (!Components(dosPath, &parts)) return {};
  return Resolve(parts);
}

namespace detail {

bool ResolveEntry(std::string_view dosPath, std::string* directory, std::string* name) {
  std::vector<std::string> parts;
  if (!Components(dosPath, &parts) || parts.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string last = std::move(parts.back());
  parts.pop_back();
  *directory = Resolve(parts);
  std::string found = FoundName(parts.empty() ? std::string() : *directory, last);
  *name = found.empty() ? std::move(last) : std::move(found);
  return true;
}

}  // namespace detail

int getdrive() { return kDriveNumber; }

int chdrive(int drive) {
  if (drive == kDriveNumber) return 0;
  errno = ENODEV;
  return -1;
}

bool getcurdir(int drive, std::string* out) {
  if (drive != 0 && drive != kDriveNumber) {
    errno = ENODEV;
    return false;
  }
  std::string cwd = WorkingDirectory();
  if (cwd.empty()) return false;
  std::string result = cwd.substr(1);
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  *out = std::move(result);
  return true;
}

int chdir(const char* path) { return ::chdir(ToLinuxPath(path).c_str()); }

std::vector<char> Drives() { return {kDriveLetter}; }

}  // namespace dos
