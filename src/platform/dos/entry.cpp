// Received destinations: one resolution, calls relative to the opened
// directory, no link followed at the entry, whole files only, and the
// directories entered held open.
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dos/dos.h"
#include "platform/dos/resolve.h"

namespace dos {
namespace {

constexpr mode_t kPermissionBits = 0777;  // never set-id or sticky bits
constexpr mode_t kOwnerBits = 0700;
constexpr mode_t kReplacingMode = 0600;  // until the old file's rights are on
constexpr int kTemporaryTries = 100;

// Hidden, and unique for this process; O_EXCL settles a clash with anyone else.
std::string TemporaryName(int attempt) {
  static unsigned counter = 0;
  char name[64];
  std::snprintf(name, sizeof name, ".tarn-%ld-%u-%d.part", static_cast<long>(::getpid()), ++counter,
                attempt);
  return name;
}

// A descriptor opened with O_PATH takes no fchmod or futimens; its entry in
// /proc reaches exactly the directory it holds.
std::string HeldPath(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

void CloseKeepingErrno(int* handle) {
  detail::Descriptor closing(*handle);
  *handle = -1;
}

// A received tree holds a directory open per level, as deep as the remote
// likes; the window, the sockets and the files still being received need
// descriptors too, and Qt ends the program when it finds none for a thread.
constexpr rlim_t kDescriptorsKeptFree = 64;

// Whether handle, just opened (so the lowest free descriptor), leaves fewer
// than kDescriptorsKeptFree of the process's descriptors free.
bool TakesTheLastDescriptors(int handle) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(handle) + kDescriptorsKeptFree >= limit.rlim_cur;
}

// An unnamed file takes its name through its descriptor's entry in /proc
// (linkat with AT_EMPTY_PATH would need a capability); without /proc every
// temporary is named.
bool CanLinkUnnamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// The old file's owner and group where the process may set them; a group it
// cannot keep would hand the group's bits to a group of the process's own.
int TakeOverRights(int handle, const Stat& old, unsigned mode) {
  mode_t bits = mode & kPermissionBits;
  if (::fchown(handle, old.owner, old.group) != 0 && ::fchown(handle, static_cast<uid_t>(-1), old.group) != 0)
    bits &= ~mode_t{070};
  return ::fchmod(handle, bits);
}

}  // namespace

Entry::~Entry() {
  discardTemporary();
  if (directory_ >= 0) ::close(directory_);
}

bool Entry::resolve(const char* dosPath) {
  CloseKeepingErrno(&directory_);
  std::string directoryPath;
  if (!detail::ResolveEntry(dosPath, &directoryPath, &name_)) return false;
  directory_ = ::open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) return false;
  detail::Refresh(directory_);
  return true;
}

bool Entry::resolveIn(const Directory& directory, const std::string& name) {
  CloseKeepingErrno(&directory_);
  directory_ = ::fcntl(directory.handle_, F_DUPFD_CLOEXEC, 0);
  if (directory_ < 0) return false;
  struct stat status;
  name_ = name;
  // Only a missing name can have another case.
  if (::fstatat(directory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    // The look-up brings the directory's index up to date as Refresh does.
    std::string found = detail::FindIgnoringCase(directory_, name);
    if (!found.empty()) name_ = std::move(found);
    return true;
  }
  detail::Refresh(directory_);
  return true;
}

bool Entry::status(Stat* out) const {
  struct stat status;
  if (::fstatat(directory_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  detail::Fill(status, out);
  return true;
}

int Entry::makeDirectory(unsigned mode) {
  if (::mkdirat(directory_, name_.c_str(), (mode & kPermissionBits) | kOwnerBits) != 0) return -1;
  detail::NoteAdded(directory_, name_);
  return 0;
}

int Entry::createTemporary(unsigned mode, bool preserve) {
  Stat old;
  bool standing = status(&old);
  return createTemporary(mode, preserve, standing ? &old : nullptr);
}

// A new file is written without a name, so nothing but a whole file ever
// stands at the entry and an abort leaves nothing behind; making and naming
// it costs the directory one change, where a named temporary costs three.
int Entry::createTemporary(unsigned mode, bool preserve, const Stat* standing) {
  discardTemporary();
  // The final name must be possible before any data is asked for.
  if (name_.size() > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (standing == nullptr && CanLinkUnnamed()) {
    int handle = ::openat(directory_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode & kPermissionBits);
    if (handle >= 0) {
      // The data's descriptor is closed before the file takes its name, so
      // that a failed write shows at the close; this one stays for the name.
      unnamed_ = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
      if (unnamed_ >= 0) return handle;
      CloseKeepingErrno(&handle);
      return -1;
    }
    // A file system without unnamed files gets a named temporary.
  }
  return createNamedTemporary(mode, preserve, standing);
}

int Entry::createNamedTemporary(unsigned mode, bool preserve, const Stat* standing) {
  // A link, a pipe or a device standing at the name is replaced as nothing's.
  bool replacing = standing != nullptr && standing->isRegular;
  mode_t created = replacing ? kReplacingMode : (mode & kPermissionBits);
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    std::string name = TemporaryName(attempt);
    int handle = ::openat(directory_, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created);
    if (handle >= 0) {
      temporary_ = std::move(name);
      detail::NoteAdded(directory_, temporary_);
      if (replacing && TakeOverRights(handle, *standing, preserve ? mode : standing->mode) != 0) {
        CloseKeepingErrno(&handle);
        discardTemporary();
        return -1;
      }
      return handle;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int Entry::setTimes(std::int64_t atime, std::int64_t mtime) {
  const struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  return ::utimensat(directory_, name_.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int Entry::replaceWithTemporary() {
  if (unnamed_ >= 0) return linkUnnamed();
  if (::renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) return -1;
  detail::NoteRemoved(directory_, temporary_);
  detail::NoteAdded(directory_, name_);
  temporary_.clear();
  return 0;
}

// The name was free when the file began. Whoever took it since is replaced
// as a named temporary replaces a file; a link there is never followed.
int Entry::linkUnnamed() {
  const std::string held = HeldPath(unnamed_);
  if (::linkat(AT_FDCWD, held.c_str(), directory_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    CloseKeepingErrno(&unnamed_);
    detail::NoteAdded(directory_, name_);
    return 0;
  }
  if (errno != EEXIST) return -1;
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    std::string name = TemporaryName(attempt);
    if (::linkat(AT_FDCWD, held.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      CloseKeepingErrno(&unnamed_);
      temporary_ = std::move(name);
      detail::NoteAdded(directory_, temporary_);
      return replaceWithTemporary();
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void Entry::discardTemporary() {
  if (unnamed_ >= 0) CloseKeepingErrno(&unnamed_);  // the file goes with its last descriptor
  if (temporary_.empty()) return;
  int saved = errno;
  if (::unlinkat(directory_, temporary_.c_str(), 0) == 0) detail::NoteRemoved(directory_, temporary_);
  temporary_.clear();
  errno = saved;
}

Directory::~Directory() {
  if (handle_ >= 0) ::close(handle_);
}

bool Directory::open(const char* dosPath) {
  CloseKeepingErrno(&handle_);
  std::string path = ToLinuxPath(dosPath);
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  handle_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return handle_ >= 0;
}

bool Directory::enter(const Entry& entry, bool made) {
  CloseKeepingErrno(&handle_);
  int handle = ::openat(entry.directory_, entry.name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return false;
  if (TakesTheLastDescriptors(handle)) {
    CloseKeepingErrno(&handle);
    errno = EMFILE;
    return false;
  }
  struct stat status;
  if (::fstat(handle, &status) != 0 || !S_ISDIR(status.st_mode)) {
    CloseKeepingErrno(&handle);
    errno = ENOTDIR;
    return false;
  }
  // Another directory moved into its place between the make and the open.
  if (made && status.st_uid != ::geteuid()) {
    CloseKeepingErrno(&handle);
    errno = EEXIST;
    return false;
  }
  handle_ = handle;
  return true;
}

bool Directory::status(Stat* out) const {
  struct stat status;
  if (::fstat(handle_, &status) != 0) return false;
  detail::Fill(status, out);
  return true;
}

int Directory::setMode(unsigned mode) { return ::chmod(HeldPath(handle_).c_str(), mode & kPermissionBits); }

int Directory::setTimes(std::int64_t atime, std::int64_t mtime) {
  const struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  return ::utimensat(AT_FDCWD, HeldPath(handle_).c_str(), times, 0);
}

}  // namespace dos
