// The runtime's file calls on POSIX: handles are descriptors, sizes and times
// are 64-bit, and the only DOS attribute with a Linux meaning is read-only
// (the owner's write bit).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/dos/dos.h"
#include "platform/dos/resolve.h"

namespace dos {

void detail::Fill(const struct stat& status, Stat* out) {
  *out = Stat{};
  out->isDirectory = S_ISDIR(status.st_mode);
  out->isRegular = S_ISREG(status.st_mode);
  out->isLink = S_ISLNK(status.st_mode);
  out->mode = status.st_mode & 07777;
  out->size = status.st_size;
  out->mtime = status.st_mtim.tv_sec;
  out->atime = status.st_atim.tv_sec;
  out->device = status.st_dev;
  out->inode = status.st_ino;
  out->owner = status.st_uid;
  out->group = status.st_gid;
}

void detail::Descriptor::reset(int handle) {
  if (handle_ >= 0) {
    int saved = errno;
    ::close(handle_);
    errno = saved;
  }
  handle_ = handle;
}

namespace {

using detail::Fill;

static_assert(sizeof(off_t) >= 8, "files of 2 GiB and more need 64-bit offsets");
static_assert(sizeof(time_t) >= 8, "times past 2038 need a 64-bit time_t");

constexpr mode_t kCreateMode = 0666;  // the umask takes off what the user wants off
constexpr mode_t kDirectoryMode = 0777;

int ToPosixFlags(int flags) {
  int result = O_CLOEXEC;
  switch (flags & (O_WRONLY_ | O_RDWR_)) {
    case O_WRONLY_: result |= O_WRONLY; break;
    case O_RDWR_: result |= O_RDWR; break;
    default: result |= O_RDONLY; break;
  }
  if (flags & O_CREAT_) result |= O_CREAT;
  if (flags & O_TRUNC_) result |= O_TRUNC;
  return result;
}

// Sets or clears the owner's write bit and keeps every other bit.
int SetOwnerWritable(const char* dosPath, bool writable) {
  std::string path = ToLinuxPath(dosPath);
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return -1;
  return ::chmod(path.c_str(), detail::WithOwnerWrite(status.st_mode & 07777, writable));
}

}  // namespace

int open(const char* path, int flags) {
  int handle;
  do {
    handle = ::open(ToLinuxPath(path).c_str(), ToPosixFlags(flags), kCreateMode);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) return -1;
  // Linux opens a directory for reading; DOS does not, and the sending side
  // relies on a failed open to find a directory.
  struct stat status;
  if (::fstat(handle, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(handle);
    errno = EISDIR;
    return -1;
  }
  return handle;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

File::~File() { close(); }

int File::release() {
  int handle = handle_;
  handle_ = -1;
  return handle;
}

int File::close() {
  if (handle_ < 0) return 0;
  return dos::close(release());
}

// A short count only at the end of the file: the sending side takes a short
// read for a read error.
std::int64_t read(int handle, void* buffer, std::int64_t count) {
  auto* bytes = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::read(handle, bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Fewer than count only when the system refused the rest; errno then says why
// (a full disk: ENOSPC).
std::int64_t write(int handle, const void* buffer, std::int64_t count) {
  const auto* bytes = static_cast<const char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::write(handle, bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) {
      errno = ENOSPC;
      return done;
    }
    done += n;
  }
  return done;
}

int chsize(int handle, std::int64_t size) { return ::ftruncate(handle, static_cast<off_t>(size)); }

int close(int handle) {
  // After EINTR Linux has closed the descriptor already; closing again could
  // close a descriptor someone else has just been given.
  if (::close(handle) != 0 && errno != EINTR) return -1;
  return 0;
}

int stat(const char* path, Stat* out) {
  struct stat status;
  if (::stat(ToLinuxPath(path).c_str(), &status) != 0) return -1;
  Fill(status, out);
  return 0;
}

int fstat(int handle, Stat* out) {
  struct stat status;
  if (::fstat(handle, &status) != 0) return -1;
  Fill(status, out);
  return 0;
}

int mkdir(const char* path) { return ::mkdir(ToLinuxPath(path).c_str(), kDirectoryMode); }

int chmod(const char* path, unsigned mode) { return SetOwnerWritable(path, (mode & S_IWRITE_) != 0); }

int setFileAttributes(const char* path, unsigned attributes) {
  return SetOwnerWritable(path, (attributes & A_RDONLY) == 0);
}

int utime(const char* path, std::int64_t atime, std::int64_t mtime) {
  const struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  return ::utimensat(AT_FDCWD, ToLinuxPath(path).c_str(), times, 0);
}

int unlink(const char* path) { return ::unlink(ToLinuxPath(path).c_str()); }

std::int64_t time() { return static_cast<std::int64_t>(::time(nullptr)); }

}  // namespace dos
