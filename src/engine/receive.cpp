// The receiving side: one call is one level of the remote's records.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/checks.h"
#include "engine/fetch_filter.h"
#include "engine/pump.h"
#include "engine/records.h"
#include "engine/transfer.h"
#include "engine/view.h"
#include "log/log.h"
#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"

namespace {

// Received data is written in pieces of up to this much.
constexpr std::int64_t WRITE_BEHIND = 1024 * 1024;
// The counter moves once in this many bytes at most.
constexpr std::int64_t COUNTER_STEP = 2 * BLOCK_SIZE;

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
  // The target held open since it was entered; null where it is no
  // directory or could not be opened: its entries then go by path.
  dos::Directory* directory = nullptr;
  // The T record before the D record that opened this level: the
  // directory's own times, set when its contents are in.
  std::optional<TimesRecord> ownTimes;
  bool firstRecord = true;
  bool timesAwaitRecord = false;  // a T record came, its C or D not yet
  std::optional<TimesRecord> pendingTimes;
};

enum class Outcome { Written, WriteError, TimesError };

// Linux counts the NUL: a longer path could not be shown or asked for.
constexpr std::size_t PATH_LIMIT = 4096;
constexpr unsigned OWNER_BITS = 0700;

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

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A directory part as the Local filename dialog shows it: backslashes, no
// separator at the end.
std::string DialogForm(std::string_view directory) {
  while (!directory.empty() && IsSeparator(directory.back())) directory.remove_suffix(1);
  std::string form(directory);
  for (char& c : form)
    if (c == '/') c = '\\';
  return form;
}

// The name that path gives an entry of the level's own directory: the
// directory part is the level's target as proposed, or as the dialog shows
// it (in lower case; DOS names know no case). False for a path the user led
// elsewhere.
bool NameInLevel(const Level& level, const std::string& path, std::string* name) {
  std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return false;
  std::string directory = DialogForm(std::string_view(path).substr(0, separator));
  std::string target = DialogForm(level.target);
  if (directory != target && directory != dos::Lowercased(target)) return false;
  *name = path.substr(separator + 1);
  return true;
}

// A record's local entry: by name in the level's directory, held open, so
// a swap of any directory on its path after it was entered reaches nothing;
// by path where the level has no directory or the user named another one.
bool ResolveLocal(const Level& level, const std::string& path, dos::Entry* entry) {
  std::string name;
  if (level.directory != nullptr && NameInLevel(level, path, &name))
    return entry->resolveIn(*level.directory, name);
  return entry->resolve(path.c_str());
}

bool WasReceivedThisRun(const dos::Stat& status) {
  return receivedFiles.count({status.device, status.inode}) != 0;
}

// Resolved as the file itself would be, so the answer holds for the name
// the receive then opens.
bool ReceivedThisRunAt(const Level& level, const std::string& path) {
  dos::Entry entry;
  dos::Stat status;
  return ResolveLocal(level, path, &entry) && entry.status(&status) && WasReceivedThisRun(status);
}

// A directory's permission bits go on as the last step of its level, however
// the level ends: on Linux a directory without the owner's write bit would
// keep its contents out.
class ModeAtLevelEnd {
 public:
  ModeAtLevelEnd(dos::Directory& directory, std::optional<unsigned> mode)
      : directory_(directory), mode_(mode) {}
  ModeAtLevelEnd(const ModeAtLevelEnd&) = delete;
  ModeAtLevelEnd& operator=(const ModeAtLevelEnd&) = delete;
  ~ModeAtLevelEnd() {
    if (mode_) directory_.setMode(*mode_);
  }

 private:
  dos::Directory& directory_;
  std::optional<unsigned> mode_;
};

// A directory just made has the record's bits and the owner's, less the
// umask: at the end it gives up the owner's bits the record did not have.
std::optional<unsigned> MadeDirectoryModeAtEnd(const dos::Directory& directory, unsigned mode) {
  dos::Stat status;
  if (!directory.status(&status)) return std::nullopt;
  unsigned made = status.mode & 0777;
  unsigned kept = made & (mode | ~OWNER_BITS);
  if (kept == made) return std::nullopt;
  return kept;
}

// Enters the directory of a D record, made if need be; false (reported)
// when there is none to enter. made: this run made it.
bool EnterDirectory(const Level& level, const EntryRecord& record, const std::string& path,
                    dos::Directory* entered, bool* made) {
  if (path.size() >= PATH_LIMIT) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(ENAMETOOLONG));
    NoteFailure();
    return false;
  }
  dos::Entry entry;
  if (!ResolveLocal(level, path, &entry)) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    NoteFailure();
    return false;
  }
  dos::Stat status;
  *made = !entry.status(&status);
  // A link standing there is not a directory of ours, whatever it points at.
  if (!*made && !status.isDirectory) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(ENOTDIR));
    NoteFailure();
    return false;
  }
  if ((*made && entry.makeDirectory(record.mode) != 0) || !entered->enter(entry, *made)) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    NoteFailure();
    return false;
  }
  return true;
}

void ReceiveLevel(Level& level);

void ReceiveDirectory(Level& level, const EntryRecord& record, const std::string& path) {
  dos::Directory entered;
  bool made = false;
  if (!EnterDirectory(level, record, path, &entered, &made)) return;
  // With -p an existing directory takes the record's bits, once its
  // contents are in.
  if (!made && transfer.preserve) entered.setMode(record.mode | OWNER_BITS);
  ModeAtLevelEnd mode(entered, made                 ? MadeDirectoryModeAtEnd(entered, record.mode)
                               : transfer.preserve ? std::optional<unsigned>(record.mode)
                                                   : std::nullopt);
  Level nested;
  try {
    nested.target = path;
  } catch (const std::bad_alloc&) {
    SendError("out of memory!\n");
    AbortTransfer(1);
  }
  nested.targetIsDir = true;
  nested.directory = &entered;
  nested.ownTimes = level.pendingTimes;
  level.pendingTimes.reset();
  SendOk();  // the nested level begins: the D record is accepted
  ReceiveLevel(nested);
}

// The local name the view gives; the user may end the run. None: the file
// is not to be received.
std::optional<std::string> AskLocalName(const Level& level, std::string proposed) {
  ReceivedThisCopy received = [&level](const std::string& path) {
    return ReceivedThisRunAt(level, path);
  };
  LocalNameAnswer answer = CurrentRunView().AskLocalName(std::move(proposed), received);
  if (answer.kind == LocalNameAnswer::NotReceived) return std::nullopt;
  if (answer.kind != LocalNameAnswer::Accepted) {
    SendError("rcp: aborting");
    // A signal ends a copy as the user's Abort does, whatever it ended first.
    if (answer.kind == LocalNameAnswer::Interrupted) transfer.outcome = RunOutcome::Aborted;
    AbortTransfer(1);
  }
  return answer.path;
}

// Received data is gathered and written in large pieces: one system call
// per piece the socket gives would cost more than the copy itself. A small
// file gets a buffer of its own size.
class FileWriter {
 public:
  FileWriter(const dos::File& file, std::int64_t size)
      : handle_(file.get()),
        capacity_(std::clamp<std::int64_t>(size, 1, WRITE_BEHIND)),
        buffer_(new (std::nothrow) char[capacity_]) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() { flush(); }  // an abort still keeps what arrived

  bool ready() const { return buffer_ != nullptr; }
  // Room for what comes next, writing a full buffer out first; after a
  // failed write what comes is dropped.
  char* next(std::int64_t* room) {
    if (fill_ == capacity_) flush();
    *room = capacity_ - fill_;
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
  std::int64_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::int64_t fill_ = 0;
  int error_ = 0;
};

// Receives the file's data, as much at a time as the socket has and the
// buffer takes, never past the file's end; after a write error the rest is
// read and dropped so the records that follow are read in step. The
// counter moves every 1 KiB at most, and the window's messages are pumped
// after every piece.
Outcome ReceiveData(const dos::File& file, std::int64_t size, std::int64_t* remaining,
                    int* writeError) {
  FileWriter writer(file, size);
  if (!writer.ready()) {
    SendError("rcp: no memory!");
    AbortTransfer(1);
  }
  std::int64_t received = 0;
  std::int64_t stepsShown = 0;
  *remaining = size;
  while (*remaining > 0) {
    std::int64_t room = 0;
    char* into = writer.next(&room);
    int asked = static_cast<int>(std::min(room, *remaining));
    int got = winsock::recv(transfer.remoteSocket, into, asked, 0);
    if (got < 0) {
      AbortIfCancelled();
      SendError("rcp: socket recv error (%d)\n", winsock::WSAGetLastError());
      AbortTransfer(1);
    }
    if (got == 0) break;  // the remote is gone: the shortfall is reported below
    writer.commit(got);
    *remaining -= got;
    received += got;
    if (received / COUNTER_STEP != stepsShown) {
      stepsShown = received / COUNTER_STEP;
      CurrentRunView().ShowBytes(received);
    }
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

void NoteReceived(const dos::Entry& entry) {
  dos::Stat status;
  if (entry.status(&status)) receivedFiles.insert({status.device, status.inode});
}

// Where a received file goes: the accepted local name, its entry and the
// temporary file its data is written to.
struct Destination {
  std::string path;
  dos::Entry entry;
  dos::File file;
};

// Asks for the local name and opens the destination; false once the reason
// it cannot take the file was sent.
bool OpenDestination(const Level& level, const EntryRecord& record, const std::string& proposed,
                     Destination* destination) {
  std::string& path = destination->path;
  dos::Entry& entry = destination->entry;
  std::optional<std::string> asked = AskLocalName(level, proposed);
  if (!asked) {
    SendError("rcp: %s: not received\n", PrintableName(proposed).c_str());
    NoteFailure();
    return false;
  }
  path = *asked;
  bool resolved = ResolveLocal(level, path, &entry);
  // What stands at the name, taken once for every question below.
  dos::Stat status;
  bool standing = resolved && entry.status(&status);
  // The view never gives such a name; one that came to stand there since
  // is still not replaced.
  if (standing && WasReceivedThisRun(status)) {
    SendError("rcp: %s: this copy has already received a file of that name\n", path.c_str());
    NoteFailure();
    return false;
  }
  if (!resolved) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    NoteFailure();
    return false;
  }
  if (standing && status.isDirectory) {
    SendError("rcp %s: %s\n", path.c_str(), std::strerror(EISDIR));
    NoteFailure();
    return false;
  }
  destination->file =
      dos::File(entry.createTemporary(record.mode, transfer.preserve, standing ? &status : nullptr));
  if (!destination->file.isOpen()) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    NoteFailure();
    return false;
  }
  return true;
}

// After the data: the remote's status, then the whole file replaces the
// destination and takes its times; the last answer is ours.
void FinishFile(Level& level, Destination& destination, IncomingFile& incoming, Outcome outcome,
                int writeError) {
  const std::string& path = destination.path;
  dos::Entry& entry = destination.entry;
  // A warning as the data status is already answered by its echo.
  if (ReadReply() != 0) {
    if (outcome == Outcome::Written) level.pendingTimes.reset();
    return;
  }
  if (outcome == Outcome::WriteError) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(writeError));
    NoteFailure();
    return;
  }

  if (entry.replaceWithTemporary() != 0) {
    SendError("rcp: %s: %s\n", path.c_str(), std::strerror(errno));
    NoteFailure();
    return;
  }
  incoming.kept();
  NoteReceived(entry);
  if (level.pendingTimes) {
    TimesRecord times = *level.pendingTimes;
    level.pendingTimes.reset();
    if (entry.setTimes(times.atime, times.mtime) != 0) {
      SendError("rcp: can't set times on %s: %s\n", path.c_str(), std::strerror(errno));
      NoteFailure();
      outcome = Outcome::TimesError;
    }
  }
  if (outcome == Outcome::Written) SendOk();
}

void ReceiveFile(Level& level, const EntryRecord& record, const std::string& proposed) {
  Destination destination;
  if (!OpenDestination(level, record, proposed, &destination)) return;
  const std::string& path = destination.path;
  IncomingFile incoming(destination.entry, path);
  SendOk();

  LogPrintf("%s (%lld bytes) ", transfer.nativeNames ? PrintableName(path).c_str() : path.c_str(),
            static_cast<long long>(record.size));
  CurrentRunView().BeginFile(PrintableName(record.name), record.size);
  std::int64_t remaining = 0;
  int writeError = 0;
  Outcome outcome = ReceiveData(destination.file, record.size, &remaining, &writeError);
  if (remaining != 0) NoteFailure();  // ReceiveData warned of the shortfall
  CurrentRunView().ShowBytes(record.size - remaining);
  transfer.bytesMoved += record.size - remaining;
  LogPrintf("\r\n");
  // Some file systems report a failed write only when the file is closed.
  if (destination.file.close() != 0 && outcome == Outcome::Written) {
    outcome = Outcome::WriteError;
    writeError = errno;
  }
  FinishFile(level, destination, incoming, outcome, writeError);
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

// The directory's own times go on after its contents, which moved them; a
// failure stands in place of the answer to its E record.
void EndLevel(const Level& level) {
  if (level.ownTimes && level.directory != nullptr &&
      level.directory->setTimes(level.ownTimes->atime, level.ownTimes->mtime) != 0) {
    SendError("rcp: can't set times on %s: %s\n", level.target.c_str(), std::strerror(errno));
    NoteFailure();
    return;
  }
  SendOk();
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
    EndLevel(level);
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

// One level of the remote's records, from its first 0x00 to its end.
void ReceiveLevel(Level& level) {
  LevelGuard guard;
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
      return;
    }
    bool goesOn = HandleRecord(level, line);
    level.firstRecord = false;
    if (line.text[0] != REPLY_WARNING) level.timesAwaitRecord = line.text[0] == RECORD_TIMES;
    // A remote that sends records without pause still lets the window paint
    // and close.
    PumpPendingMessages();
    if (!goesOn) return;
  }
}

}  // namespace

void ForgetReceivedFiles() { receivedFiles.clear(); }

int ReceiveFiles(int count, char** targets) {
  if (count != 1) {
    SendError("rcp: ambiguous target\n");
    AbortTransfer(1);
  }
  Level level;
  level.target = targets[0];
  if (transfer.targetMustBeDir && !IsDirectory(level.target.c_str())) {
    WarnNotADirectory(level.target.c_str());
    SendError("rcp: target is not directory!");
    AbortTransfer(1);
  }
  SendOk();
  dos::Directory held;
  // The target the user named may be a link to a directory: that is their choice.
  level.targetIsDir = IsDirectory(level.target.c_str()) != 0;
  if (level.targetIsDir && held.open(level.target.c_str())) level.directory = &held;
  ReceiveLevel(level);
  return 0;
}
