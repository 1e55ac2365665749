// Private profile (INI) files with the Windows rules: section and key names
// without regard to letter case, values as stored (spaces around "=" do not
// count), reads cut to the buffer size less one, the default only for what
// is missing, the first of duplicate keys wins and a repeated section adds
// to the first.
//
// As on Windows, each file is read once into a cache that reads and writes
// use. A flush (section, key and value all null) writes the cache back in one
// replace: a temporary file beside it, synced, renamed over it, and the
// directory synced, so the file on disk is always the old one or the new one,
// whole. Every line the program does not touch is written back as it was.
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "platform/win/testing.h"

namespace win {
namespace {

enum class LineKind : std::uint8_t {
  Other,   // blank, comment or anything else: kept, never looked at again
  Header,  // [section]
  Entry,   // key=value
  Body,    // the lines after a header, not yet split up
};

// A line of the file, or a run of lines kept as one piece: a section's body
// until the section is first asked for, then each run of Other lines. So
// what a file holds beyond the sections in use costs no memory per line.
// Byte offsets, line ends included, into the file's text or, once written,
// into the written lines.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t equals = 0;  // Entry: where its "=" is
  LineKind kind = LineKind::Other;
  bool written = false;  // in Profile::written, not in Profile::text
};

// What the text was read from (or last written to): a change shows as a
// different file, size or modification time.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds

  bool operator==(const FileIdentity&) const = default;
};

struct Profile {
  std::string text;     // the file as read, ending in a line end unless empty
  std::string written;  // the lines written since, each with its line end
  std::vector<Piece> pieces;
  std::string lineEnd = "\n";  // "\r\n" when the file uses it
  FileIdentity identity;
  bool loaded = false;
  bool dirty = false;  // holds changes the file has not
  int loadError = 0;   // why the file could not be read, 0 when it was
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

constexpr std::string_view SPACES = " \t\v\f\r\n";

std::string_view Trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(SPACES);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACES) - first + 1);
}

// Written text never adds a line, and a C string holds no NUL.
std::string_view CutAtLineEnd(std::string_view text) {
  return text.substr(0, text.find_first_of(std::string_view("\r\n\0", 3)));
}

bool SameName(std::string_view a, std::string_view b) { return dos::EqualsIgnoringCase(a, b); }

std::string PathOf(const char* fileName) {
  std::string name = fileName ? fileName : "";
  if (name.find('/') != std::string::npos) return name;  // a path of its own
  return WindowsDirectory() + '/' + name;
}

std::string_view Bytes(const Profile& profile, const Piece& piece) {
  const std::string& store = piece.written ? profile.written : profile.text;
  return std::string_view(store).substr(piece.begin, piece.end - piece.begin);
}

// A line without its line end.
std::string_view Content(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view SectionName(const Profile& profile, const Piece& piece) {
  std::string_view text = Trimmed(Content(Bytes(profile, piece)));
  text.remove_prefix(1);  // "["
  return Trimmed(text.substr(0, text.find(']')));
}

std::string_view KeyOf(const Profile& profile, const Piece& piece) {
  std::string_view line = Bytes(profile, piece);
  return Trimmed(line.substr(0, piece.equals - piece.begin));
}

std::string_view ValueOf(const Profile& profile, const Piece& piece) {
  std::string_view line = Content(Bytes(profile, piece));
  return CutAtLineEnd(Trimmed(line.substr(piece.equals - piece.begin + 1)));
}

Piece Classify(std::string_view store, std::size_t begin, std::size_t end, bool written) {
  Piece piece{begin, end, 0, LineKind::Other, written};
  std::string_view line = Content(store.substr(begin, end - begin));
  std::size_t first = line.find_first_not_of(SPACES);
  if (first == std::string_view::npos || line[first] == ';') return piece;
  if (line[first] == '[') {
    piece.kind = LineKind::Header;
  } else if (std::size_t equals = line.find('=', first); equals != std::string_view::npos) {
    piece.kind = LineKind::Entry;
    piece.equals = begin + equals;
  }
  return piece;
}

// Adds a line to the pieces; a line of the kind given (Other or Body) joins
// the piece before it when that is of the same kind and store.
void AddLine(std::vector<Piece>* pieces, Piece line, LineKind joins) {
  if (line.kind == joins && !pieces->empty() && pieces->back().kind == joins &&
      pieces->back().written == line.written && pieces->back().end == line.begin) {
    pieces->back().end = line.end;
    return;
  }
  pieces->push_back(line);
}

// Calls add(begin, end) for each line of store[begin, end).
template <typename Add>
void ForEachLine(std::string_view store, std::size_t begin, std::size_t end, Add add) {
  for (std::size_t at = begin; at < end;) {
    std::size_t next = store.find('\n', at);
    std::size_t stop = next == std::string_view::npos || next >= end ? end : next + 1;
    add(at, stop);
    at = stop;
  }
}

// One pass over the text: headers, and the bodies between them.
void Parse(Profile* profile) {
  const std::string& text = profile->text;
  std::size_t newline = text.find('\n');
  if (newline != std::string::npos && newline > 0 && text[newline - 1] == '\r')
    profile->lineEnd = "\r\n";
  ForEachLine(text, 0, text.size(), [&](std::size_t begin, std::size_t end) {
    Piece line = Classify(text, begin, end, false);
    if (line.kind != LineKind::Header) line.kind = LineKind::Body;
    AddLine(&profile->pieces, line, LineKind::Body);
  });
}

// Splits the bodies of the section into entries and other lines.
void ExpandSection(Profile* profile, std::string_view section) {
  auto& pieces = profile->pieces;
  bool needed = false;
  for (std::size_t i = 0; i + 1 < pieces.size() && !needed; ++i)
    needed = pieces[i].kind == LineKind::Header && pieces[i + 1].kind == LineKind::Body &&
             SameName(SectionName(*profile, pieces[i]), section);
  if (!needed) return;
  std::vector<Piece> expanded;
  expanded.reserve(pieces.size());
  bool inside = false;
  for (const Piece& piece : pieces) {
    if (piece.kind == LineKind::Header) inside = SameName(SectionName(*profile, piece), section);
    if (!inside || piece.kind != LineKind::Body) {
      expanded.push_back(piece);
      continue;
    }
    std::string_view store = piece.written ? profile->written : profile->text;
    ForEachLine(store, piece.begin, piece.end, [&](std::size_t begin, std::size_t end) {
      AddLine(&expanded, Classify(store, begin, end, piece.written), LineKind::Other);
    });
  }
  pieces = std::move(expanded);
}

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

// The file's text into profile->text; 0, or the errno that stops the load
// (with loadProblem when the file is one we never read).
int ReadRegularFile(int fd, Profile* profile) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (const char* why = NotRegular(status.st_mode)) {
    profile->loadProblem = why;
    return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  }
  if (status.st_size > MAX_PROFILE_BYTES) {
    profile->loadProblem = "larger than 64 MiB";
    return EFBIG;
  }
  profile->identity = IdentityOf(status);
  profile->text.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[1 << 16];
  for (;;) {
    std::int64_t got = dos::read(fd, chunk, sizeof chunk);
    if (got < 0) return errno;
    if (got == 0) return 0;
    // A file that grows while it is read stops at the limit all the same.
    if (profile->text.size() + static_cast<std::size_t>(got) > MAX_PROFILE_BYTES) {
      profile->loadProblem = "larger than 64 MiB";
      return EFBIG;
    }
    profile->text.append(chunk, static_cast<std::size_t>(got));
  }
}

// A missing file is an empty one; loadError says why one could not be read.
// Opening never blocks (a FIFO with no writer), and only a regular file is
// read: a device such as /dev/zero would never end.
void Load(const std::string& path, Profile* profile) {
  *profile = Profile{};
  profile->loaded = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) profile->loadError = errno;
    return;
  }
  ++Layer().counts.reads;
  int error = ReadRegularFile(fd, profile);
  ::close(fd);
  if (error != 0) {
    profile->text.clear();
    profile->text.shrink_to_fit();
    profile->identity = FileIdentity{};
    profile->loadError = error;
    if (profile->loadProblem.empty()) profile->loadProblem = std::strerror(error);
    return;
  }
  Parse(profile);
  // A last line without its line end gets one, so a line added after it
  // stays a line of its own.
  if (!profile->text.empty() && profile->text.back() != '\n') {
    profile->text += profile->lineEnd;
    profile->pieces.back().end = profile->text.size();
  }
}

FileIdentity CurrentIdentity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return FileIdentity{};
  return IdentityOf(status);
}

// The file as the cache has it, the section (if any) split into its lines.
// A file changed on disk is read again, unless the cache holds changes of its
// own: those win at the next flush.
Profile& Cached(const std::string& path, const char* section) {
  Profile& profile = Layer().files[path];
  if (!profile.dirty &&
      (!profile.loaded || profile.loadError != 0 || CurrentIdentity(path) != profile.identity))
    Load(path, &profile);
  if (section) ExpandSection(&profile, CutAtLineEnd(section));
  return profile;
}

Piece WrittenLine(Profile* profile, std::string_view line) {
  std::size_t begin = profile->written.size();
  profile->written.append(line);
  profile->written.append(profile->lineEnd);
  return Classify(profile->written, begin, profile->written.size(), true);
}

// Calls visit(index) for each entry of every part of the section, in file
// order, until it returns true.
template <typename Visit>
void ForEachEntry(const Profile& profile, std::string_view section, Visit visit) {
  bool inside = false;
  for (std::size_t i = 0; i < profile.pieces.size(); ++i) {
    const Piece& piece = profile.pieces[i];
    if (piece.kind == LineKind::Header) {
      inside = SameName(SectionName(profile, piece), section);
    } else if (inside && piece.kind == LineKind::Entry && visit(i)) {
      return;
    }
  }
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

std::size_t FindKey(const Profile& profile, std::string_view section, std::string_view key) {
  std::size_t found = NONE;
  ForEachEntry(profile, section, [&](std::size_t i) {
    if (!SameName(KeyOf(profile, profile.pieces[i]), key)) return false;
    found = i;
    return true;
  });
  return found;
}

// Where a new key of the section goes: after the last entry of its first
// part, or right after its header. NONE when there is no such section.
std::size_t InsertionPoint(const Profile& profile, std::string_view section) {
  std::size_t at = NONE;
  for (std::size_t i = 0; i < profile.pieces.size(); ++i) {
    const Piece& piece = profile.pieces[i];
    if (piece.kind == LineKind::Header) {
      if (at != NONE) break;
      if (SameName(SectionName(profile, piece), section)) at = i + 1;
    } else if (at != NONE && piece.kind == LineKind::Entry) {
      at = i + 1;
    }
  }
  return at;
}

bool EndsWithBlankLine(const Profile& profile) {
  if (profile.pieces.empty()) return true;
  std::string_view last = Content(Bytes(profile, profile.pieces.back()));
  std::size_t lineStart = last.rfind('\n');
  last.remove_prefix(lineStart == std::string_view::npos ? 0 : lineStart + 1);
  return Trimmed(last).empty();
}

void RemoveSection(Profile* profile, std::string_view section) {
  auto& pieces = profile->pieces;
  std::vector<Piece> kept;
  kept.reserve(pieces.size());
  bool inside = false;
  for (const Piece& piece : pieces) {
    if (piece.kind == LineKind::Header) inside = SameName(SectionName(*profile, piece), section);
    if (!inside) kept.push_back(piece);
  }
  pieces = std::move(kept);
}

void RemoveKey(Profile* profile, std::string_view section, std::string_view key) {
  for (std::size_t i; (i = FindKey(*profile, section, key)) != NONE;)
    profile->pieces.erase(profile->pieces.begin() + static_cast<std::ptrdiff_t>(i));
}

void SetValue(Profile* profile, std::string_view section, std::string_view key,
              std::string_view value) {
  auto& pieces = profile->pieces;
  if (std::size_t line = FindKey(*profile, section, key); line != NONE) {
    // The key as the file spells it.
    std::string entry(KeyOf(*profile, pieces[line]));
    pieces[line] = WrittenLine(profile, entry.append("=").append(value));
    return;
  }
  std::string entry = std::string(key).append("=").append(value);
  if (std::size_t at = InsertionPoint(*profile, section); at != NONE) {
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at), WrittenLine(profile, entry));
    return;
  }
  if (!EndsWithBlankLine(*profile)) pieces.push_back(WrittenLine(profile, ""));
  pieces.push_back(WrittenLine(profile, "[" + std::string(section) + "]"));
  pieces.push_back(WrittenLine(profile, entry));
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

// The pieces in order; neighbours in the same store go out in one write.
int WritePieces(int fd, const Profile& profile) {
  const auto& pieces = profile.pieces;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t j = i + 1;
    while (j < pieces.size() && pieces[j].written == pieces[i].written &&
           pieces[j].begin == pieces[j - 1].end)
      ++j;
    const std::string& store = pieces[i].written ? profile.written : profile.text;
    std::string_view run(store.data() + pieces[i].begin, pieces[j - 1].end - pieces[i].begin);
    if (int error = WriteAll(fd, run)) return error;
    i = j;
  }
  return 0;
}

// Replaces the file (a symbolic link's target) with the profile's text.
// Until the rename the old file stays as it was; 0, or the errno of the step
// that failed.
int Replace(const std::string& path, Profile* profile) {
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
  int error = WritePieces(fd, *profile);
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
  profile->identity = IdentityOf(status);
  ++Layer().counts.replaces;
  if (Layer().replaceHook) Layer().replaceHook(target);
  return 0;
}

BOOL Fail(int error) {
  Layer().lastError = error;
  return FALSE_;
}

BOOL Flush(const std::string& path) {
  auto found = Layer().files.find(path);
  if (found == Layer().files.end() || !found->second.dirty) return TRUE_;
  if (int error = Replace(path, &found->second)) return Fail(error);
  found->second.dirty = false;
  return TRUE_;
}

std::string_view ReadValue(const Profile& profile, std::string_view section,
                           std::string_view key, bool* present) {
  std::size_t line = FindKey(profile, section, key);
  *present = line != NONE;
  return *present ? ValueOf(profile, profile.pieces[line]) : std::string_view();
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
  const Profile& profile = Cached(PathOf(fileName), section);
  if (!section || !key) {
    std::vector<std::string_view> names;
    if (section) {
      ForEachEntry(profile, section, [&](std::size_t i) {
        names.push_back(KeyOf(profile, profile.pieces[i]));
        return false;
      });
    } else {
      for (const Piece& piece : profile.pieces)
        if (piece.kind == LineKind::Header) names.push_back(SectionName(profile, piece));
    }
    return CopyList(names, buffer, size);
  }
  bool present = false;
  std::string_view value = ReadValue(profile, section, key, &present);
  return CopyText(present ? value : std::string_view(defaultValue ? defaultValue : ""), buffer,
                  size);
}

UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName) {
  if (!section || !key) return static_cast<UINT>(defaultValue);
  bool present = false;
  std::string_view value = ReadValue(Cached(PathOf(fileName), section), section, key, &present);
  if (!present) return static_cast<UINT>(defaultValue);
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
  Profile& profile = Cached(path, section);
  // Rewriting a file that could not be read would lose what it holds.
  if (profile.loadError != 0) return Fail(profile.loadError);
  std::string_view name = CutAtLineEnd(section);
  if (!key) {
    RemoveSection(&profile, name);
  } else if (!value) {
    RemoveKey(&profile, name, CutAtLineEnd(key));
  } else {
    SetValue(&profile, name, CutAtLineEnd(key), CutAtLineEnd(value));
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
