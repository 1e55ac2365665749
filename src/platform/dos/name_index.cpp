// A small cache of directory indexes. An index is trusted while its
// directory's identity and change times are those it was built or last kept
// in step at; any change by another program gives a new listing.
#include "platform/dos/resolve.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"

namespace dos::detail {
namespace {

constexpr std::size_t kCachedDirectories = 4;
std::uint64_t listings = 0;
bool namesFoundExactly = false;  // FindNamesExactly; each run sets it

struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtimeSec = 0, mtimeNsec = 0;
  std::int64_t ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const Stamp&) const = default;
};

bool TakeStamp(int directory, Stamp* out) {
  struct stat status;
  if (::fstat(directory, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  *out = {status.st_dev, status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
          status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  return true;
}

std::string Folded(std::string_view name) { return Lowercased(std::string(name)); }

// A directory is known by its identity, not by a path: the path may name
// another directory by now, and a held descriptor has none.
struct Index {
  Stamp stamp;
  // Folded name -> the names that fold to it, in byte order.
  std::unordered_map<std::string, std::vector<std::string>> names;

  void add(const std::string& name) {
    std::vector<std::string>& same = names[Folded(name)];
    auto at = std::lower_bound(same.begin(), same.end(), name);
    if (at == same.end() || *at != name) same.insert(at, name);
  }
  void remove(const std::string& name) {
    auto found = names.find(Folded(name));
    if (found == names.end()) return;
    std::vector<std::string>& same = found->second;
    same.erase(std::remove(same.begin(), same.end(), name), same.end());
    if (same.empty()) names.erase(found);
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Most recently used first.
std::list<Index>& Cache() {
  static std::list<Index> cache;
  return cache;
}

std::list<Index>::iterator Cached(const Stamp& identity) {
  auto& cache = Cache();
  return std::find_if(cache.begin(), cache.end(), [&](const Index& index) {
    return index.stamp.device == identity.device && index.stamp.inode == identity.inode;
  });
}

// The directory's index, listed anew when it changed since; null when it
// cannot be read.
Index* Fresh(int directory) {
  Stamp now;
  if (!TakeStamp(directory, &now)) return nullptr;
  auto& cache = Cache();
  auto found = Cached(now);
  if (found != cache.end()) {
    cache.splice(cache.begin(), cache, found);
    if (cache.front().stamp == now) return &cache.front();
    cache.pop_front();
  }
  // The stamp is taken before the listing: a change while it runs shows as
  // a stamp that no longer matches.
  int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return nullptr;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listed));
  if (!dir) {
    ::close(listed);
    return nullptr;
  }
  ++listings;
  Index index;
  index.stamp = now;
  while (const dirent* entry = ::readdir(dir.get())) index.add(entry->d_name);
  cache.push_front(std::move(index));
  if (cache.size() > kCachedDirectories) cache.pop_back();
  return &cache.front();
}

// After a change of our own, made just after Refresh: the index takes it in
// and the directory's new stamp. (A change by another program in that moment
// goes unseen; their next one shows again.)
template <typename Change>
void KeepInStep(int directory, Change change) {
  Stamp now;
  if (!TakeStamp(directory, &now)) return;
  auto found = Cached(now);
  if (found == Cache().end()) return;
  change(*found);
  found->stamp = now;
}

}  // namespace

void Refresh(int directory) { Fresh(directory); }

std::string FindIgnoringCase(int directory, const std::string& name) {
  if (namesFoundExactly) return {};
  Index* index = Fresh(directory);
  if (index == nullptr) return {};
  auto found = index->names.find(Folded(name));
  return found == index->names.end() ? std::string() : found->second.front();
}

std::string FindIgnoringCase(const std::string& directory, const std::string& name) {
  Descriptor held(::open(directory.empty() ? "/" : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return held.get() < 0 ? std::string() : FindIgnoringCase(held.get(), name);
}

void NoteAdded(int directory, const std::string& name) {
  KeepInStep(directory, [&](Index& index) { index.add(name); });
}

void NoteRemoved(int directory, const std::string& name) {
  KeepInStep(directory, [&](Index& index) { index.remove(name); });
}

}  // namespace dos::detail

namespace dos {
std::uint64_t NameIndexListings() { return detail::listings; }
void FindNamesExactly(bool exactly) { detail::namesFoundExactly = exactly; }
bool NamesFoundExactly() { return detail::namesFoundExactly; }
}  // namespace dos
