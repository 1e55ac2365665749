// The sending side: local files and trees go out as T, C, D and E records.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <algorithm>

#include "engine/checks.h"
#include "engine/pump.h"
#include "engine/records.h"
#include "engine/transfer.h"
#include "engine/view.h"
#include "log/log.h"
#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"
#include "settings/settings.h"

namespace {

// Linux allows paths of 4096 bytes with the NUL.
constexpr size_t PATH_CAPACITY = 4096;
constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t READ_AHEAD = 64 * 1024;

void SendPath(const std::string& path, bool lowerCase);

constexpr const char* SEPARATORS = "\\/";

// c:, c:\ and c:/ begin with a drive, which is no part of a name.
bool HasDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

// The last non-empty component, so dir/ goes as dir; both separate on this
// platform. Empty for a root.
std::string RecordName(const std::string& path) {
  size_t first = HasDrive(path) ? 2 : 0;
  size_t last = path.find_last_not_of(SEPARATORS);
  if (last == std::string::npos || last < first) return {};
  size_t separator = path.find_last_of(SEPARATORS, last);
  size_t begin = separator == std::string::npos || separator < first ? first : separator + 1;
  return path.substr(begin, last + 1 - begin);
}

std::string Format(const char* format, auto... args) {
  char line[LINE_CAPACITY];
  FormatString(line, sizeof line, format, args...);
  return line;
}

bool SendRecordAccepted(const std::string& record) {
  SendText(record);
  return ReadReply() == 0;
}

// Times before 1970 cannot be written: the record's numbers have no sign.
bool SendTimesAccepted(const dos::Stat& status) {
  return SendRecordAccepted(Format(TIMES_FORMAT, static_cast<long long>(std::max<std::int64_t>(status.mtime, 0)),
                                   static_cast<long long>(std::max<std::int64_t>(status.atime, 0))));
}

// With -p the entry's own permission bits go (set-id and sticky bits never);
// without, the fixed mode keeps everything private at the remote.
unsigned SentMode(const dos::Stat& status, unsigned fixed) {
  return transfer.preserve ? status.mode & 0777 : fixed;
}

bool OlderThanFilter(const dos::Stat& status) {
  if (settings.newerThanDays == 0) return false;
  std::int64_t limit = dos::time() - std::int64_t{settings.newerThanDays} * SECONDS_PER_DAY;
  return status.mtime < limit;
}

char* GetTransferBuffer(TransferBuffer* buffer, const dos::File& file, std::uint32_t size) {
  dos::Stat status;
  if (dos::fstat(file.get(), &status) != 0) {
    SendError("rcp: fstat: %s\n", std::strerror(errno));
    NoteFailure();
    return nullptr;
  }
  if (buffer->capacity < size) {
    buffer->data.reset();
    buffer->capacity = 0;
    buffer->data.reset(new (std::nothrow) char[size]);
    if (!buffer->data) {
      SendError("rcp: malloc: out of memory\n");
      NoteFailure();
      return nullptr;
    }
  }
  buffer->capacity = size;
  return buffer->data.get();
}

// The file is read ahead in large pieces and handed out block by block:
// one system call per 512-byte block would cost more than the copy itself.
class FileReader {
 public:
  FileReader(const dos::File& file, std::int64_t size, char* buffer)
      : handle_(file.get()), unread_(size), buffer_(buffer) {}

  // The next length bytes of the file: in place in the read-ahead buffer when
  // they lie there whole, else gathered into block. After the first read that
  // fails or comes up short the rest is zeros, and ok turns false.
  const char* read(char* block, std::int64_t length, bool* ok) {
    if (end_ - start_ >= length || (start_ == end_ && length <= READ_AHEAD && refill() &&
                                    end_ - start_ >= length)) {
      const char* data = buffer_ + start_;
      start_ += length;
      return data;
    }
    *ok = gather(block, length);
    return block;
  }
  int error() const { return error_; }

 private:
  bool gather(char* block, std::int64_t length) {
    std::int64_t copied = 0;
    while (copied < length) {
      if (start_ == end_ && !refill()) {
        std::memset(block + copied, 0, static_cast<size_t>(length - copied));
        return false;
      }
      std::int64_t piece = std::min(end_ - start_, length - copied);
      std::memcpy(block + copied, buffer_ + start_, static_cast<size_t>(piece));
      start_ += piece;
      copied += piece;
    }
    return true;
  }

  bool refill() {
    if (error_ != 0) return false;  // nothing more is read after the first failure
    std::int64_t wanted = std::min(READ_AHEAD, unread_);
    errno = 0;
    std::int64_t got = wanted > 0 ? dos::read(handle_, buffer_, wanted) : 0;
    if (got <= 0) {
      error_ = got < 0 && errno ? errno : EIO;
      return false;
    }
    unread_ -= got;
    start_ = 0;
    end_ = got;
    return true;
  }

  int handle_;
  std::int64_t unread_;
  char* buffer_;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  int error_ = 0;
};

// The read-ahead buffer: taken by the first file sent, kept like the block buffer.
char* ReadAheadBuffer() {
  static std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new (std::nothrow) char[READ_AHEAD]);
  return buffer.get();
}

// Sends exactly size bytes; after a read error the rest goes as zeros so the
// remote stays in step. Returns the error number of the first failed read.
int SendData(const dos::File& file, std::int64_t size, char* block, char* readAhead) {
  FileReader reader(file, size, readAhead);
  std::int64_t sent = 0;
  int readError = 0;
  RunView& view = CurrentRunView();
  win::HWND abortButton = view.AbortControl();
  for (std::int64_t blockNumber = 0; sent < size; ++blockNumber) {
    std::int64_t length = std::min<std::int64_t>(transfer.sendBuffer.capacity, size - sent);
    const char* data = block;
    if (readError == 0) {
      bool ok = true;
      data = reader.read(block, length, &ok);
      if (!ok) readError = reader.error();
    } else {
      std::memset(block, 0, static_cast<size_t>(length));
    }
    SendBytes(data, static_cast<size_t>(length));
    transfer.bytesMoved += length;
    sent += length;
    if (blockNumber % 2 == 1) view.ShowBytes(sent);
    PumpPendingMessages(abortButton);
  }
  view.ShowBytes(sent);
  return readError;
}

// The directories being sent, outermost first: a link back to one of them
// would send the same tree again and again.
std::vector<std::pair<std::uint64_t, std::uint64_t>> directoriesOpen;

struct DirectoryGuard {
  explicit DirectoryGuard(const dos::Stat& status) {
    directoriesOpen.emplace_back(status.device, status.inode);
  }
  ~DirectoryGuard() { directoriesOpen.pop_back(); }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;
};

bool AlreadyBeingSent(const dos::Stat& status) {
  return std::find(directoriesOpen.begin(), directoriesOpen.end(),
                   std::make_pair(status.device, status.inode)) != directoriesOpen.end();
}

void SendDirectory(const std::string& path, const std::string& name, const dos::Stat& status) {
  if (AlreadyBeingSent(status)) {
    SendError("rcp: %s: %s\n", PrintableName(path).c_str(), std::strerror(ELOOP));
    NoteFailure();
    return;
  }
  dos::DirListing listing;
  if (!listing.open(path.c_str())) {
    SendError("rcp: %s: %s\n", PrintableName(path).c_str(), std::strerror(errno));
    NoteFailure();
    return;
  }
  DirectoryGuard guard(status);
  if (transfer.preserve && !SendTimesAccepted(status)) return;
  if (!SendRecordAccepted(Format(DIR_FORMAT, SentMode(status, SENT_DIR_MODE), 0, name.c_str()))) return;

  // Names that differ only in case would arrive as one file in lower case:
  // those keep their own names.
  std::vector<std::string> names;
  std::unordered_map<std::string, int> lowercased;
  dos::DirEntry entry;
  while (listing.next(&entry)) {
    if (entry.name == "." || entry.name == "..") continue;
    // A DOS path would take the backslash for a separator and reach another
    // file, which would go out in this one's place.
    if (entry.name.find('\\') != std::string::npos) {
      SendError("rcp: %s\\%s: name holds a backslash, not sent\n", PrintableName(path).c_str(),
                PrintableName(entry.name).c_str());
      NoteFailure();
      continue;
    }
    ++lowercased[dos::Lowercased(entry.name)];
    names.push_back(std::move(entry.name));
  }
  listing.close();
  for (const std::string& name : names) {
    if (path.size() + name.size() + 1 >= PATH_CAPACITY) {
      SendError("%s/%s: name too long.\n", PrintableName(path).c_str(), PrintableName(name).c_str());
      NoteFailure();
      continue;
    }
    // Names kept as Linux has them go as they are, under a Linux path.
    if (transfer.nativeNames) SendPath(path + "/" + name, false);
    else SendPath(path + "\\" + name, lowercased[dos::Lowercased(name)] == 1);
  }
  SendRecordAccepted(END_RECORD);
}

// A path that is a directory: sent with -r, else the run ends.
void SendDirectoryPath(const std::string& path, const std::string& name) {
  if (!transfer.recursive) {
    LogError("rcp: can't copy directory %s (recurse option off)\r\n", PrintableName(path).c_str());
    AbortTransfer(1);
  }
  if (name.empty()) {
    SendError("rcp: %s: no name to send it under\n", PrintableName(path).c_str());
    NoteFailure();
    return;
  }
  dos::Stat status;
  dos::stat(path.c_str(), &status);
  SendDirectory(path, name, status);
}

void SendFile(const std::string& path, dos::File file, const std::string& name) {
  dos::Stat status;
  if (dos::fstat(file.get(), &status) != 0 || !status.isRegular) {
    file.close();
    SendError("rcp: %s: not a plain file\n", PrintableName(path).c_str());
    NoteFailure();
    return;
  }
  if (OlderThanFilter(status)) return;
  // Taken before the records: an error record then stands in their place
  // instead of being read by the remote as file data.
  char* block = GetTransferBuffer(&transfer.sendBuffer, file, BLOCK_SIZE);
  if (!block) return;
  char* readAhead = ReadAheadBuffer();
  if (!readAhead) {
    SendError("rcp: malloc: out of memory\n");
    NoteFailure();
    return;
  }
  if (transfer.preserve && !SendTimesAccepted(status)) return;
  if (!SendRecordAccepted(Format(FILE_FORMAT, SentMode(status, SENT_FILE_MODE),
                                 static_cast<long long>(status.size), name.c_str())))
    return;

  LogPrintf("%s (%lld bytes) ", PrintableName(path).c_str(), static_cast<long long>(status.size));
  CurrentRunView().BeginFile(PrintableName(name), status.size);
  int readError = SendData(file, status.size, block, readAhead);
  LogPrintf("\r\n");
  file.close();
  if (readError == 0) {
    SendOk();
  } else {
    SendError("rcp: %s: %s\n", PrintableName(path).c_str(), std::strerror(readError));
    NoteFailure();
  }
  ReadReply();
}

void SendPath(const std::string& path, bool lowerCase) {
  std::string name = RecordName(path);
  // The remote would read the rest of the name as records of its own.
  if (HoldsLineEnd(name)) {
    SendError("rcp: %s: name holds a line end, not sent\n", PrintableName(path).c_str());
    NoteFailure();
    return;
  }
  if (lowerCase) name = dos::Lowercased(name);
  dos::Stat status;
  bool known = dos::stat(path.c_str(), &status) == 0;
  if (known && status.isDirectory) {
    SendDirectoryPath(path, name);
    return;
  }
  // A pipe or a device would hold the open (and the whole program) forever.
  if (known && !status.isRegular) {
    SendError("rcp: %s: not a plain file\n", PrintableName(path).c_str());
    NoteFailure();
    return;
  }
  dos::File file(dos::open(path.c_str(), dos::O_RDONLY_ | dos::O_BINARY_));
  if (!file.isOpen()) {
    int openError = errno;
    if (IsDirectory(path.c_str())) {
      SendDirectoryPath(path, name);
      return;
    }
    WarnNotADirectory(path.c_str());
    SendError("rcp: %s: %s\n", PrintableName(path).c_str(), std::strerror(openError));
    NoteFailure();
    return;
  }
  SendFile(path, std::move(file), name);
}

}  // namespace

int SendFiles(int count, char** paths) {
  for (int i = 0; i < count; ++i) SendPath(paths[i], false);
  return 0;
}
