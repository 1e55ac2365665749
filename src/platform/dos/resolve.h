// How a DOS path finds its Linux entry, and the index of recently used
// directories by folded case that makes finding a name regardless of case
// cost the same in a directory of ten entries and of a hundred thousand.
// Private to src/platform/dos.
#pragma once

#include <string>
#include <string_view>

struct stat;

namespace dos {
struct Stat;
}

namespace dos::detail {

// An open descriptor's owner: closes it when it goes out of scope (the
// abort unwinds).
class Descriptor {
 public:
  explicit Descriptor(int handle = -1) : handle_(handle) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return handle_; }
  void reset(int handle = -1);  // closes the one held before, errno kept

 private:
  int handle_;
};

// mode with the owner's write bit (0200) set or cleared, every other bit kept.
inline unsigned WithOwnerWrite(unsigned mode, bool writable) {
  return writable ? (mode | 0200u) : (mode & ~0200u);
}

// A POSIX status in the program's terms.
void Fill(const struct stat& status, Stat* out);

// The Linux path of the directory that holds dosPath's last component, and
// that component's name in it: an existing entry of that name (exact first,
// else regardless of case), else the name as given. False (ENOENT) for the
// root, an empty path or another drive.
bool ResolveEntry(std::string_view dosPath, std::string* directory, std::string* name);

// The entry of directory (an open descriptor, or a Linux path) whose name
// equals name without regard to case; several such entries give the first in
// byte order. Empty when there is none or the directory cannot be read.
std::string FindIgnoringCase(int directory, const std::string& name);
std::string FindIgnoringCase(const std::string& directory, const std::string& name);

// Brings the index of the directory held open up to date before a change of
// our own, so that NoteAdded and NoteRemoved right after it keep the index in
// step without a new listing.
void Refresh(int directory);
void NoteAdded(int directory, const std::string& name);
void NoteRemoved(int directory, const std::string& name);

}  // namespace dos::detail
