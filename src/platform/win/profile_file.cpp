#include "platform/win/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos.h"

namespace win::detail {
namespace {

FileIdentity IdentityOf(const struct stat& status) {
  return FileIdentity{true, status.st_dev, status.st_ino, status.st_size,
                      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                          status.st_mtim.tv_nsec};
}

// Larger than any settings file; a file past it is not read at all.
constexpr off_t MAX_PROFILE_BYTES = off_t{64} << 20;

// Why a file of this kind is not read, or null for a regular file.
const char* NotRegular(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "not a regular file but a directory";
  if (S_ISFIFO(mode)) return "not a regular file but a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file but a device";
  if (S_ISSOCK(mode)) return "not a regular file but a socket";
  return "not a regular file";
}

// The file's text into read->text; 0, or the errno that stops the read
// (with read->problem when the file is one we never read).
int ReadRegularFile(int fd, ProfileRead* read) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (const char* why = NotRegular(status.st_mode)) {
    read->problem = why;
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  }
  if (status.st_size > MAX_PROFILE_BYTES) {
    read->problem = "larger than 64 MiB";
    return EFBIG;
  }
  read->identity = IdentityOf(status);
  read->text.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[1 << 16];
  for (;;) {
    std::int64_t got = dos::read(fd, chunk, sizeof chunk);
    if (got < 0) return errno;
    if (got == 0) return 0;
    // A file that grows while it is read stops at the limit all the same.
    if (read->text.size() + static_cast<std::size_t>(got) > MAX_PROFILE_BYTES) {
      read->problem = "larger than 64 MiB";
      return EFBIG;
    }
    read->text.append(chunk, static_cast<std::size_t>(got));
  }
}

// 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view bytes) {
  if (bytes.empty()) return 0;
  errno = 0;
  if (dos::write(fd, bytes.data(), static_cast<std::int64_t>(bytes.size())) ==
      static_cast<std::int64_t>(bytes.size()))
    return 0;
  return errno != 0 ? errno : EIO;
}

int WriteRuns(int fd, const std::vector<std::string_view>& runs) {
  for (std::string_view run : runs)
    if (int error = WriteAll(fd, run)) return error;
  return 0;
}

}  // namespace

// Opening never blocks (a FIFO with no writer), and only a regular file is
// read: a device such as /dev/zero would never end.
ProfileRead ReadProfileFile(const std::string& path) {
  ProfileRead read;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) read.error = errno;
    return read;
  }
  read.opened = true;
  int error = ReadRegularFile(fd, &read);
  ::close(fd);
  if (error != 0) {
    read.text.clear();
    read.text.shrink_to_fit();
    read.identity = FileIdentity{};
    read.error = error;
    if (read.problem.empty()) read.problem = std::strerror(error);
  }
  return read;
}

FileIdentity CurrentIdentity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return FileIdentity{};
  return IdentityOf(status);
}

int ReplaceProfileFile(const std::string& path, const std::vector<std::string_view>& runs,
                       FileIdentity* written, std::string* replaced) {
  std::string target = path;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  std::size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string temporary = directory + "." +
                          target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errno;
  int error = WriteRuns(fd, runs);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  struct stat status {};
  if (error == 0 && ::fstat(fd, &status) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The new file is in place either way; the sync makes the rename itself
  // survive a power cut.
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  *written = IdentityOf(status);
  *replaced = target;
  return 0;
}

}  // namespace win::detail
