// Directory listings and DOS wildcards on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"

namespace dos {
namespace {

using detail::FoldCase;

DIR* AsDir(void* dir) { return static_cast<DIR*>(dir); }

bool IsDotEntry(std::string_view name) { return name == "." || name == ".."; }

unsigned Attributes(std::string_view name, const struct stat& status) {
  unsigned attributes = A_NORMAL;
  if (S_ISDIR(status.st_mode)) attributes |= A_SUBDIR;
  if ((status.st_mode & S_IWUSR) == 0) attributes |= A_RDONLY;
  if (name.front() == '.' && !IsDotEntry(name)) attributes |= A_HIDDEN;
  return attributes;
}

// * is any run of characters (dots too), ? exactly one character.
bool MatchesGlob(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t starAt = std::string_view::npos, resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasDot(std::string_view name) { return name.find('.') != std::string_view::npos; }

}  // namespace

DirListing::~DirListing() { close(); }

bool DirListing::open(const char* path) {
  close();
  dir_ = ::opendir(ToLinuxPath(path).c_str());
  return dir_ != nullptr;
}

bool DirListing::next(DirEntry* out) {
  if (dir_ == nullptr) return false;
  const dirent* entry = ::readdir(AsDir(dir_));
  if (entry == nullptr) return false;
  struct stat status;
  int dirHandle = ::dirfd(AsDir(dir_));
  if (::fstatat(dirHandle, entry->d_name, &status, 0) != 0 &&
      ::fstatat(dirHandle, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    status = {};
    status.st_mode = S_IWUSR;  // gone since the listing named it: nothing to say
  }
  out->name = entry->d_name;
  out->attributes = Attributes(out->name, status);
  return true;
}

void DirListing::close() {
  if (dir_ != nullptr) ::closedir(AsDir(dir_));
  dir_ = nullptr;
}

// DOS rules on top of the glob: a pattern that ends in ".*" also matches
// names without a dot ("*.*" is every name, "read*.*" finds README), and one
// that ends in a lone "." matches only names without a dot ("*." finds the
// names without an extension).
bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    return MatchesGlob(pattern, name) ||
           (!HasDot(name) && MatchesGlob(pattern.substr(0, pattern.size() - 2), name));
  }
  bool allDots = pattern.find_first_not_of('.') == std::string_view::npos;
  if (!pattern.empty() && pattern.back() == '.' && !allDots) {
    return !HasDot(name) && MatchesGlob(pattern.substr(0, pattern.size() - 1), name);
  }
  return MatchesGlob(pattern, name);
}

bool FindFiles(std::string_view spec, std::vector<DirEntry>* out) {
  std::string directory;
  std::string_view pattern = spec;
  std::size_t cut = spec.find_last_of("\\/");
  if (cut != std::string_view::npos) {
    directory = spec.substr(0, cut + 1);
    pattern = spec.substr(cut + 1);
  } else if (spec.size() >= 2 && spec[1] == ':') {
    directory = spec.substr(0, 2);
    pattern = spec.substr(2);
  } else {
    directory = ".";
  }
  if (pattern.empty()) pattern = "*.*";

  DirListing listing;
  if (!listing.open(directory.c_str())) return false;
  // A DOS root has no parent entry; Linux's root names itself as "..".
  bool atRoot = ToLinuxPath(directory) == "/";
  out->clear();
  DirEntry entry;
  while (listing.next(&entry)) {
    bool listed = entry.name != "." && !(atRoot && entry.name == "..");
    if (listed && MatchesWildcard(pattern, entry.name)) out->push_back(entry);
  }
  return true;
}

}  // namespace dos
