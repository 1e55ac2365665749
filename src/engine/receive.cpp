// The receiving side: one call is one level of the remote's records.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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
// Device and inode of each file this run has received; ForgetReceivedFiles
// empties it when a run starts.
std::set<std::pair<std::uint64_t, std::uint64_t>> receivedFiles;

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
  bool timesAwaitRecord = false;  // a T record came, its C or D not yet
  std::optional<TimesRecord> pendingTimes;
};

enum class Outcome { Written, WriteError, TimesError };

// The target the user named may be a link to a directory: that is their choice.
bool IsDirectoryPath(const std::string& path) {
  dos::Stat status;
  return dos::stat(path.c_str(), &status) == 0 && status.isDirectory;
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

// With -p a directory's read-only mark goes on as the last step of its level,
// however the level ends: on Linux the mark would keep its contents out.
class ReadOnlyMark {
 public:
  ReadOnlyMark(dos::Entry& entry, bool apply) : entry_(entry), apply_(apply) {}
  ReadOnlyMark(const ReadOnlyMark&) = delete;
  ReadOnlyMark& operator=(const ReadOnlyMark&) = delete;
  ~ReadOnlyMark() {
    if (apply_) entry_.setWritable(false);
  }

 private:
  dos::Entry& entry_;
  bool apply_;
};

void ReceiveDirectory(Level& level, const EntryRecord& record, const std::string& path) {
  dos::Entry entry;
  if (!entry.resolve(path.c_str())) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  dos::Stat status;
  bool existed = entry.status(&status);
  if (existed) {
    // A link standing there is not a directory of ours, whatever it points at.
    if (!status.isDirectory) {
      SendError("rcp: %s: %s\n", path.c_str(), std::strerror(ENOTDIR));
      return;
    }
    if (transfer.preserve) entry.setWritable(true);
  } else if (entry.makeDirectory() != 0) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  ReadOnlyMark mark(entry, existed && transfer.preserve && (record.mode & dos::S_IWRITE_) == 0);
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

// The local name through the Local filename dialog; the user may end the
// run. None: the file is not to be received.
std::optional<std::string> AskLocalName(std::string proposed, bool mustBeConfirmed = false) {
  localNameMustBeConfirmed = mustBeConfirmed;
  win::LRESULT result = win::DialogBoxParam(ui.appInstance, LOCALFILE_TEMPLATE, ui.mainWindow,
                                            LOCALFILEDLG,
                                            reinterpret_cast<win::LPARAM>(proposed.data()));
  if (result == LOCALNAME_NOT_RECEIVED) return std::nullopt;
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
      if (dos::write(handle_, buffer_.get(), fill_) != fill_) {
        error_ = errno ? errno : ENOSPC;
        // The file will not be kept: on a full disk its room goes back now,
        // not once the rest of its data has been read and dropped.
        dos::chsize(handle_, 0);
      }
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
      AbortIfCancelled();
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

// The file arrives in a temporary file, which replaces the destination only
// once whole; every other way out removes it and leaves the destination as it
// was.
class IncomingFile {
 public:
  IncomingFile(dos::Entry& entry, const std::string& path) : entry_(entry), path_(path) {}
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() {
    if (kept_) return;
    entry_.discardTemporary();
    LogError("rcp: %s: not received\r\n", path_.c_str());
  }
  void kept() { kept_ = true; }

 private:
  dos::Entry& entry_;
  const std::string& path_;
  bool kept_ = false;
};

bool WasReceivedThisRun(const dos::Entry& entry) {
  dos::Stat status;
  return entry.status(&status) && receivedFiles.count({status.device, status.inode}) != 0;
}

void NoteReceived(const dos::Entry& entry) {
  dos::Stat status;
  if (entry.status(&status)) receivedFiles.insert({status.device, status.inode});
}

void ReceiveFile(Level& level, const EntryRecord& record, const std::string& proposed) {
  std::optional<std::string> asked = AskLocalName(proposed);
  if (!asked) {
    SendError("rcp: %s: not received\n", PrintableName(proposed).c_str());
    return;
  }
  std::string path = *asked;
  dos::Entry entry;
  bool resolved = entry.resolve(path.c_str());
  // Two remote names that differ only in case meet in one local name: the
  // user says whether the second replaces the first.
  if (resolved && WasReceivedThisRun(entry)) {
    LogPrintf("rcp: %s: this copy has already received a file of that name\r\n", path.c_str());
    asked = AskLocalName(path, true);
    if (!asked) {
      SendError("rcp: %s: not received\n", path.c_str());
      return;
    }
    path = *asked;
    resolved = entry.resolve(path.c_str());
  }
  if (!resolved) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  dos::Stat status;
  if (entry.status(&status) && status.isDirectory) {
    SendError("rcp %s: %s\n", path.c_str(), std::strerror(EISDIR));
    return;
  }
  dos::File file(entry.createTemporary());
  if (!file.isOpen()) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  IncomingFile incoming(entry, path);
  SendOk();

  LogPrintf("%s (%lld bytes) ", path.c_str(), static_cast<long long>(record.size));
  BeginFileProgress(PrintableName(record.name).c_str(), record.size);
  std::int64_t remaining = 0;
  int writeError = 0;
  Outcome outcome = ReceiveData(file, record.size, &remaining, &writeError);
  ShowNumber(ui.mainWindow, IDC_CURDIR, record.size - remaining);
  transfer.bytesMoved += record.size - remaining;
  LogPrintf("\r\n");
  // Some file systems report a failed write only when the file is closed.
  if (file.close() != 0 && outcome == Outcome::Written) {
    outcome = Outcome::WriteError;
    writeError = errno;
  }
  // A warning as the data status is already answered by its echo.
  if (ReadReply() != 0) {
    if (outcome == Outcome::Written) level.pendingTimes.reset();
    return;
  }
  if (outcome == Outcome::WriteError) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(writeError));
    return;
  }

  if (entry.replaceWithTemporary() != 0) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  incoming.kept();
  NoteReceived(entry);
  if (level.pendingTimes) {
    TimesRecord times = *level.pendingTimes;
    level.pendingTimes.reset();
    if (entry.setTimes(times.atime, times.mtime) != 0) {
      SendError("rcp: can't set times on %s: %s\n", path.c_str(), std::strerror(errno));
      outcome = Outcome::TimesError;
    }
  }
  if (outcome == Outcome::Written) SendOk();
}

void ReceiveEntry(Level& level, char kind, std::string_view fields) {
  EntryRecord entry = ParseEntryRecord(fields);
  if (kind == RECORD_DIR && !transfer.recursive) ProtocolError("received directory without -r");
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
    // A NUL would cut the text before its line end.
    LogError("%.*s\n", static_cast<int>(std::strcspn(line.text + 1, "\n")), line.text + 1);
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
      ReceiveEntry(level, kind, std::string_view(line.text + 1, line.length - 1));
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

void ForgetReceivedFiles() { receivedFiles.clear(); }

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
  // A nested level's target is the directory just made or entered, even where
  // its path is too long to look at: taking it for a file would enter the
  // same directory again for every further D record.
  level.targetIsDir = levelDepth > 1 || IsDirectoryPath(level.target);

  RecordLine line;
  for (;;) {
    if (!ReadRecordLine(&line)) {
      // Only the top level may end with the connection, and only after a
      // record: a source always sends one or an error for what it was asked,
      // and a T record its C or D. Else the remote is gone mid-stream.
      if (levelDepth > 1 || level.firstRecord || level.timesAwaitRecord) {
        ++transfer.errorCount;
        LostConnection();
      }
      SendDone();
      return 0;
    }
    bool goesOn = HandleRecord(level, line);
    level.firstRecord = false;
    if (line.text[0] != REPLY_WARNING) level.timesAwaitRecord = line.text[0] == RECORD_TIMES;
    // A remote that sends records without pause still lets the window paint
    // and close.
    PumpPendingMessages();
    if (!goesOn) return 0;
  }
}
