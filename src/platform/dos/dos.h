// The DOS file services the program relies on, supplied on Linux.
//
// Drive c: is the root of the Linux file system; "\" and "/" both separate;
// a path without a drive is on the current drive, a relative one starts at
// the current directory. Each existing component is found regardless of
// letter case (an exact match first); new names are created as given.
// Failures return -1 (or false / empty) and leave the reason in errno, whose
// text std::strerror gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// Open flags of the runtime's open call.
inline constexpr int O_RDONLY_ = 0x0000;
inline constexpr int O_WRONLY_ = 0x0001;
inline constexpr int O_RDWR_ = 0x0002;
inline constexpr int O_CREAT_ = 0x0100;
inline constexpr int O_TRUNC_ = 0x0200;
inline constexpr int O_BINARY_ = 0x8000;  // no text translation (always so here)

// Permission bits of chmod and of Stat::mode.
inline constexpr unsigned S_IWRITE_ = 0200;
inline constexpr unsigned S_IREAD_ = 0400;

// File attributes (_dos_setfileattr and listings).
inline constexpr unsigned A_NORMAL = 0x00;
inline constexpr unsigned A_RDONLY = 0x01;
inline constexpr unsigned A_HIDDEN = 0x02;
inline constexpr unsigned A_SYSTEM = 0x04;
inline constexpr unsigned A_SUBDIR = 0x10;
inline constexpr unsigned A_ARCH = 0x20;

struct Stat {
  bool isDirectory = false;
  bool isRegular = false;
  unsigned mode = 0;       // Linux permission bits (07777)
  std::int64_t size = 0;   // bytes
  std::int64_t mtime = 0;  // seconds since 1970, UTC
  std::int64_t atime = 0;
  std::uint64_t device = 0;  // with inode: which file this is, across links
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;  // user and group ids
  std::uint32_t group = 0;
  bool isLink = false;  // only from Entry::status, which looks at a link itself
};

// Resolves a DOS path to the Linux path it names (existing components found
// regardless of case; when several differ only in case and none matches
// exactly, the first in byte order), at a cost that does not grow with the
// size of the directories on the way. Never fails: what does not exist is kept
// as given. "." and ".." are taken apart by name, before any look-up. A path
// on a drive that does not exist, or an empty path, gives an empty string, on
// which every call fails with ENOENT.
std::string ToLinuxPath(std::string_view dosPath);

// Returns a handle >= 0, or -1. A new file gets mode 0666 less the umask. A
// directory cannot be opened (EISDIR), as on DOS.
int open(const char* path, int flags);
// A handle's owner: closes it when it goes out of scope (the abort unwinds).
class File {
 public:
  File() = default;
  explicit File(int handle) : handle_(handle) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : handle_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File();
  int get() const { return handle_; }
  bool isOpen() const { return handle_ >= 0; }
  int release();
  int close();  // 0, or -1 with errno

 private:
  int handle_ = -1;
};

// Fewer bytes than asked only at the end of the file; -1 on error.
std::int64_t read(int handle, void* buffer, std::int64_t count);
// Fewer bytes than asked only when the system refused the rest (errno says
// why, ENOSPC for a full disk); -1 when nothing was written.
std::int64_t write(int handle, const void* buffer, std::int64_t count);
int chsize(int handle, std::int64_t size);  // 0, or -1 with errno
int close(int handle);
int stat(const char* path, Stat* out);
int fstat(int handle, Stat* out);
int mkdir(const char* path);                     // the platform's default mode
int chmod(const char* path, unsigned mode);      // only S_IWRITE_ has an effect
int utime(const char* path, std::int64_t atime, std::int64_t mtime);
int setFileAttributes(const char* path, unsigned attributes);  // A_NORMAL gives write back
int unlink(const char* path);
int getdrive();                                  // 1 = A, 3 = C
int chdrive(int drive);                          // 0, or -1 (ENODEV) for a drive that does not exist
// The current directory of drive (1 = A, 0 = the current drive) without
// drive and leading backslash, backslash-separated; empty at the root. False
// when the drive does not exist (ENODEV) or the directory cannot be named.
bool getcurdir(int drive, std::string* out);
int chdir(const char* path);
std::int64_t time();                             // now, seconds since 1970

class Directory;

// A destination of received data, resolved once: its directory is opened and
// every call acts on the same name in it (the exact name, else an existing
// one regardless of case, else the name as given), so the check, the create,
// the times and the attributes all reach the same file. Nothing follows a
// symbolic link at the entry itself: a link standing there is the entry.
// Failures return -1 (or false) with errno.
class Entry {
 public:
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry();  // a temporary file still open is removed
  bool resolve(const char* dosPath);  // false when its directory cannot be opened
  // A name in a directory held open, whatever its path names by now; false
  // only when no descriptor is left.
  bool resolveIn(const Directory& directory, const std::string& name);
  const std::string& name() const { return name_; }
  // The entry's own status, a link's included; false (ENOENT) when nothing is there.
  bool status(Stat* out) const;
  // With mode's permission bits (& 0777) and the owner's, less the umask:
  // whoever fills it takes off, at the end, what mode does not give the owner.
  int makeDirectory(unsigned mode);

  // A file arrives in a new temporary file beside the entry and replaces the
  // entry only when whole. Its rights are settled before any data: a new
  // file takes mode's permission bits (& 0777) less the umask; one that
  // replaces a file keeps that file's owner and group where the process may
  // set them (a group it cannot keep takes its bits along) and its bits, or
  // with preserve mode's, as they are. Where nothing stands at the name the
  // temporary has no name of its own (where the file system allows): it
  // takes the entry's name when whole and vanishes with its last descriptor
  // otherwise.
  int createTemporary(unsigned mode, bool preserve);  // a handle, or -1
  // The same, with the entry's status() just taken (null: nothing there).
  int createTemporary(unsigned mode, bool preserve, const Stat* standing);
  int setTimes(std::int64_t atime, std::int64_t mtime);  // the entry's own
  int replaceWithTemporary();  // the entry is then the file; nothing to remove
  void discardTemporary();

 private:
  friend class Directory;
  int createNamedTemporary(unsigned mode, bool preserve, const Stat* standing);
  int linkUnnamed();
  int directory_ = -1;
  std::string name_;
  std::string temporary_;  // empty while none exists
  int unnamed_ = -1;       // a descriptor of the temporary without a name
};

// A directory a receive has entered, held open: everything done in it and to
// it reaches this directory, even after its path (or one above it) was
// swapped for a link or another directory. Closes itself.
class Directory {
 public:
  Directory() = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();
  // The directory a DOS path names, links on the way and at its end
  // followed: the target a user names is their choice.
  bool open(const char* dosPath);
  // The directory standing at the entry's name, never through a link there.
  // made: the entry was just made by makeDirectory, so it must be ours.
  // EMFILE while the process's descriptors are nearly all taken.
  bool enter(const Entry& entry, bool made);
  bool status(Stat* out) const;
  int setMode(unsigned mode);  // the permission bits (& 0777) as given
  int setTimes(std::int64_t atime, std::int64_t mtime);

 private:
  friend class Entry;
  int handle_ = -1;
};

// One entry of a directory, as the runtime's listing calls give it.
struct DirEntry {
  std::string name;
  unsigned attributes = 0;  // A_SUBDIR, A_RDONLY, A_HIDDEN
};

// A listing of every entry of a directory ("." and ".." included, hidden
// names too), in the order the file system gives; closes itself.
class DirListing {
 public:
  DirListing() = default;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();
  bool open(const char* path);  // false with errno
  bool next(DirEntry* out);     // false at the end
  void close();

 private:
  void* dir_ = nullptr;
};

// The entries of the directory that spec's directory part names whose names
// match its last component (an empty one is "*.*"), in the order the file
// system gives. "." is left out, ".." kept when it matches (the root has
// none, as on DOS). False (with errno) when the directory cannot be listed;
// true, and perhaps no entry, otherwise.
bool FindFiles(std::string_view spec, std::vector<DirEntry>* out);
// DOS wildcards regardless of case: * is any run of characters (dots too),
// ? exactly one. A pattern ending in ".*" also matches names without a dot
// ("*.*" matches every name), one ending in "." only names without a dot.
bool MatchesWildcard(std::string_view pattern, std::string_view name);

// Names kept as Linux has them: each component is then found only as given,
// letter case and all, so Makefile and makefile stay two files. Off at start.
void FindNamesExactly(bool exactly);
bool NamesFoundExactly();

// How often a directory was read whole to find names regardless of case,
// since start: once per directory and change by another program, however
// many names are looked up in it. For tests and benchmarks.
std::uint64_t NameIndexListings();

// Drive letters that exist ('c' only on Linux).
std::vector<char> Drives();

}  // namespace dos
