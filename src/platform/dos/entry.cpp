// Received destinations: one resolution, calls relative to the opened
// directory, no link followed at the entry, whole files only.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dos/dos.h"
#include "platform/dos/resolve.h"

namespace dos {
namespace {

constexpr mode_t kCreateMode = 0666;
constexpr mode_t kDirectoryMode = 0777;
constexpr int kTemporaryTries = 100;

// Hidden, and unique for this process; O_EXCL settles a clash with anyone else.
std::string TemporaryName(int attempt) {
  static unsigned counter = 0;
  char name[64];
  std::snprintf(name, sizeof name, ".tarn-%ld-%u-%d.part", static_cast<long>(::getpid()), ++counter,
                attempt);
  return name;
}

}  // namespace

Entry::~Entry() {
  discardTemporary();
  if (directory_ >= 0) ::close(directory_);
}

bool Entry::resolve(const char* dosPath) {
  if (directory_ >= 0) ::close(directory_);
  directory_ = -1;
  if (!detail::ResolveEntry(dosPath, &directoryPath_, &name_)) return false;
  directory_ = ::open(directoryPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) return false;
  detail::Refresh(directoryPath_);
  return true;
}

bool Entry::status(Stat* out) const {
  struct stat status;
  if (::fstatat(directory_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  detail::Fill(status, out);
  return true;
}

int Entry::makeDirectory() {
  if (::mkdirat(directory_, name_.c_str(), kDirectoryMode) != 0) return -1;
  detail::NoteAdded(directoryPath_, name_);
  return 0;
}

int Entry::setWritable(bool writable) {
  // Opened without following a link, so the mode reaches this directory only.
  int handle = ::openat(directory_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return -1;
  struct stat status;
  int result = ::fstat(handle, &status);
  if (result == 0) {
    result = ::fchmod(handle, detail::WithOwnerWrite(status.st_mode & 07777, writable));
  }
  int saved = errno;
  ::close(handle);
  errno = saved;
  return result;
}

int Entry::createTemporary() {
  discardTemporary();
  // The final name must be possible before any data is asked for.
  if (name_.size() > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
    std::string name = TemporaryName(attempt);
    int handle = ::openat(directory_, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
    if (handle >= 0) {
      temporary_ = std::move(name);
      detail::NoteAdded(directoryPath_, temporary_);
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
  if (::renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) return -1;
  detail::NoteRemoved(directoryPath_, temporary_);
  detail::NoteAdded(directoryPath_, name_);
  temporary_.clear();
  return 0;
}

void Entry::discardTemporary() {
  if (temporary_.empty()) return;
  int saved = errno;
  if (::unlinkat(directory_, temporary_.c_str(), 0) == 0) detail::NoteRemoved(directoryPath_, temporary_);
  temporary_.clear();
  errno = saved;
}

}  // namespace dos
