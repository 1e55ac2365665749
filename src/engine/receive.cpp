// The receiving side: one call is one level of the remote's records.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "engine/fetch_filter.h"
#include "engine/pump.h"
#include "engine/records.h"
#include "engine/transfer.h"
#include "log/log.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "ui/ui.h"

namespace {

constexpr win::LRESULT NAME_ACCEPTED = 1;
constexpr std::int64_t WRITE_BEHIND = 64 * 1024;

int levelDepth = 0;  // ReceiveFiles while it runs: 1 at the top level of a fetch

struct LevelGuard {
  LevelGuard() { ++levelDepth; }
  ~LevelGuard() { --levelDepth; }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;
};

struct Level {
  std::string target;
  bool targetIsDir = false;
  bool firstRecord = true;
  std::optional<TimesRecord> pendingTimes;
};

enum class Outcome { Written, WriteError, TimesError };

bool Exists(const std::string& path, dos::Stat* status) {
  return dos::stat(path.c_str(), status) == 0;
}

bool IsDirectoryPath(const std::string& path) {
  dos::Stat status;
  return Exists(path, &status) && status.isDirectory;
}

std::string LocalPathFor(const Level& level, const EntryRecord& entry, char kind) {
  bool compose = level.targetIsDir || (transfer.recursive && kind == RECORD_FILE);
  if (!compose) return level.target;
  try {
    std::string path = level.target;
    // A target that already ends in a separator (a drive root such as c:\) gets none.
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '/';
    return path + entry.name;
  } catch (const std::bad_alloc&) {
    SendError("out of memory\n");
    AbortTransfer(1);
  }
}

void ReceiveDirectory(Level& level, const EntryRecord& entry, const std::string& path) {
  dos::Stat status;
  if (Exists(path, &status)) {
    if (!status.isDirectory) {
      SendError("rcp: %s: %s\n", path.c_str(), std::strerror(ENOTDIR));
      return;
    }
    if (transfer.preserve) dos::chmod(path.c_str(), entry.mode);
  } else if (dos::mkdir(path.c_str()) != 0) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  std::string nested;
  try {
    nested = path;
  } catch (const std::bad_alloc&) {
    SendError("out of memory!\n");
    AbortTransfer(1);
  }
  char* targets[] = {nested.data()};
  ReceiveFiles(1, targets);
  level.pendingTimes.reset();
}

// The local name through the Local filename dialog; the user may end the run.
std::string AskLocalName(std::string proposed) {
  win::LRESULT result = win::DialogBoxParam(ui.appInstance, LOCALFILE_TEMPLATE, ui.mainWindow,
                                            LOCALFILEDLG,
                                            reinterpret_cast<win::LPARAM>(proposed.data()));
  // Anything but acceptance, a dialog that failed to open included, ends the run.
  if (result != NAME_ACCEPTED) {
    SendError("rcp: aborting");
    AbortTransfer(1);
  }
  return localNameResult;
}

// Received blocks are gathered and written in large pieces: one system call
// per 512-byte block would cost more than the copy itself.
class FileWriter {
 public:
  explicit FileWriter(const dos::File& file)
      : handle_(file.get()), buffer_(new (std::nothrow) char[WRITE_BEHIND]) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() { flush(); }  // an abort still keeps what arrived

  bool ready() const { return buffer_ != nullptr; }
  // Room for the next block; false once a write has failed.
  char* next() {
    if (fill_ + BLOCK_SIZE > WRITE_BEHIND) flush();
    return buffer_.get() + fill_;
  }
  void commit(int length) {
    if (error_ == 0) fill_ += length;
  }
  bool flush() {
    if (fill_ > 0 && error_ == 0) {
      errno = 0;
      if (dos::write(handle_, buffer_.get(), fill_) != fill_) error_ = errno ? errno : ENOSPC;
    }
    fill_ = 0;
    return error_ == 0;
  }
  int error() const { return error_; }

 private:
  int handle_;
  std::unique_ptr<char[]> buffer_;
  std::int64_t fill_ = 0;
  int error_ = 0;
};

// Receives the file's data; after a write error the rest is read and dropped
// so the records that follow are read in step.
Outcome ReceiveData(const dos::File& file, std::int64_t size, std::int64_t* remaining,
                    int* writeError) {
  FileWriter writer(file);
  if (!writer.ready()) {
    SendError("rcp: no memory!");
    AbortTransfer(1);
  }
  std::int64_t received = 0;
  *remaining = size;
  for (std::int64_t blockNumber = 0; *remaining > 0; ++blockNumber) {
    int asked = static_cast<int>(std::min<std::int64_t>(BLOCK_SIZE, *remaining));
    int got = winsock::recv(transfer.remoteSocket, writer.next(), asked, 0);
    if (got < 0) {
      SendError("rcp: socket recv error (%d)\n", winsock::WSAGetLastError());
      AbortTransfer(1);
    }
    if (got == 0) break;  // the remote is gone: the shortfall is reported below
    writer.commit(got);
    *remaining -= got;
    received += got;
    if (blockNumber % 2 == 1) ShowNumber(ui.mainWindow, IDC_CURDIR, received);
    PumpPendingMessages();
  }
  bool written = writer.flush();
  if (*remaining != 0) SendError("rcp: insufficient copy!\n");
  if (received != size)
    SendError("rcp: copy mismatch (%lld,%lld,%lld)", static_cast<long long>(size),
              static_cast<long long>(received), static_cast<long long>(*remaining));
  if (written) return Outcome::Written;
  *writeError = writer.error();
  return Outcome::WriteError;
}

void ReceiveFile(Level& level, const EntryRecord& entry, const std::string& proposed) {
  std::string path = AskLocalName(proposed);
  dos::Stat status;
  if (Exists(path, &status)) {
    dos::setFileAttributes(path.c_str(), dos::A_NORMAL);
    if (dos::unlink(path.c_str()) != 0) {
      SendError("rcp %s: %s\n", path.c_str(), std::strerror(errno));
      return;
    }
  }
  dos::File file(dos::open(path.c_str(), dos::O_WRONLY_ | dos::O_CREAT_ | dos::O_TRUNC_ |
                                             dos::O_BINARY_));
  if (!file.isOpen()) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  SendOk();

  LogPrintf("%s (%lld bytes) ", path.c_str(), static_cast<long long>(entry.size));
  std::int64_t remaining = 0;
  int writeError = 0;
  Outcome outcome = ReceiveData(file, entry.size, &remaining, &writeError);
  ShowNumber(ui.mainWindow, IDC_CURDIR, entry.size - remaining);
  transfer.bytesMoved += entry.size - remaining;
  LogPrintf("\r\n");
  // Some file systems report a failed write only when the file is closed.
  if (file.close() != 0 && outcome == Outcome::Written) {
    outcome = Outcome::WriteError;
    writeError = errno;
  }
  ReadReply();

  if (level.pendingTimes && outcome == Outcome::Written) {
    TimesRecord times = *level.pendingTimes;
    level.pendingTimes.reset();
    if (dos::utime(path.c_str(), times.atime, times.mtime) != 0) {
      SendError("rcp: can't set times on %s: %s\n", path.c_str(), std::strerror(errno));
      outcome = Outcome::TimesError;
    }
  }
  if (outcome == Outcome::Written) SendOk();
  if (outcome == Outcome::WriteError)
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(writeError));
}

void ReceiveEntry(Level& level, char kind, const char* fields) {
  EntryRecord entry = ParseEntryRecord(fields);
  if (levelDepth == 1 && !FetchNameAllowed(entry.name))
    ProtocolError("filename does not match request");
  std::string path = LocalPathFor(level, entry, kind);
  if (kind == RECORD_DIR) {
    ReceiveDirectory(level, entry, path);
  } else {
    ReceiveFile(level, entry, path);
  }
}

// Handles one record line; false when the level has ended.
bool HandleRecord(Level& level, RecordLine& line) {
  char kind = line.text[0];
  if (kind == REPLY_WARNING || kind == REPLY_FATAL) {
    LogPrintf("%s", line.text + 1);
    if (kind == REPLY_FATAL) {
      SendError("rcp: fatal error, aborting!");
      AbortTransfer(1);
    }
    ++transfer.errorCount;
    return true;
  }
  if (kind == RECORD_END) {
    SendOk();
    return false;
  }
  if (line.text[line.length - 1] == '\n') line.text[--line.length] = '\0';
  switch (kind) {
    case RECORD_TIMES:
      level.pendingTimes = ParseTimesRecord(line.text + 1);
      SendOk();
      return true;
    case RECORD_FILE:
    case RECORD_DIR:
      ReceiveEntry(level, kind, line.text + 1);
      return true;
    default:
      if (level.firstRecord) {
        SendError("%s\n", line.text);
        AbortTransfer(1);
      }
      ProtocolError("expected control record");
  }
}

}  // namespace

int ReceiveFiles(int count, char** targets) {
  if (count != 1) {
    SendError("rcp: ambiguous target\n");
    AbortTransfer(1);
  }
  LevelGuard guard;
  Level level;
  level.target = targets[0];
  if (transfer.targetMustBeDir && !IsDirectory(level.target.c_str())) {
    SendError("rcp: target is not directory!");
    AbortTransfer(1);
  }
  SendOk();
  level.targetIsDir = IsDirectoryPath(level.target);

  RecordLine line;
  for (;;) {
    if (!ReadRecordLine(&line)) {
      // A source always sends a record or an error for what it was asked,
      // and a T record its C or D: a close before either is a cut stream.
      if (levelDepth == 1 && (level.firstRecord || level.pendingTimes)) LostConnection();
      SendDone();
      return 0;
    }
    bool goesOn = HandleRecord(level, line);
    level.firstRecord = false;
    if (!goesOn) return 0;
  }
}
