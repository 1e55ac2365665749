// A send over SFTP: this stream plays `scp -t` to the engine. Each file is
// written under a temporary name in its target's directory (created
// exclusively, readable by its owner only), its mode and times set, closed,
// and only then renamed over the target; any failure on the way removes the
// temporary, so the old remote file stays whole.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/sftp_client.h"
#include "net/sftp_paths.h"
#include "net/sftp_copy.h"

using namespace winsock;
using namespace sftpcopy;

namespace {

constexpr char kOk = '\0';
constexpr std::size_t kMaxRecord = 1024;
constexpr int kTemporaryTries = 8;

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "digits" followed by stop; false when it is not so (or does not fit).
bool Number(const std::string& text, std::size_t* at, int base, char stop, std::uint64_t* value) {
  std::uint64_t result = 0;
  std::size_t i = *at;
  const std::size_t begin = i;
  for (; i < text.size() && text[i] >= '0' && text[i] < '0' + std::min(base, 10); ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (result > (UINT64_MAX - digit) / static_cast<unsigned>(base)) return false;
    result = result * static_cast<unsigned>(base) + digit;
  }
  if (i == begin || (stop != '\0' && (i >= text.size() || text[i] != stop)) || (stop == '\0' && i != text.size()))
    return false;
  *at = stop == '\0' ? i : i + 1;
  *value = result;
  return true;
}

class SendStream : public CopyEnd {
 public:
  SendStream(std::unique_ptr<SftpClient> client, SftpCopyRequest request)
      : client_(std::move(client)), request_(std::move(request)), random_(std::random_device{}()) {}
  ~SendStream() override { Release(); }

  int Read(char* buffer, int length) override {
    if (!prepared_ && !Prepare()) return Lost();
    if (out_.empty()) return ended_ || !client_->Usable() ? Ended() : -WSAECONNABORTED;
    const std::size_t n = std::min(out_.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, out_.data(), n);
    out_.erase(0, n);
    return static_cast<int>(n);
  }

  int Write(const char* data, int length) override {
    if (!prepared_ && !Prepare()) return Lost();
    std::size_t at = 0;
    const std::size_t size = static_cast<std::size_t>(length);
    while (at < size && !ended_) {
      if (!Take(data, size, &at)) return Lost();
    }
    return length;  // after the end, what comes is dropped as scp drops it
  }

  int Finish(bool) override {
    Release();
    return 0;
  }

 private:
  enum class State { Record, Data, Status, SourceError };

  struct Level {
    std::string path;
    bool times = false;
    sftp::Attributes attributes;  // its mode, and its times with -p
  };

  int Lost() { return -(client_->Cancelled() ? WSAEINTR : WSAECONNRESET); }
  int Ended() { return ended_ ? 0 : Lost(); }

  void Say(std::string bytes) { out_ += bytes; }
  void Warn(const std::string& text) {
    Say(Warning(text));
    if (request_.failed) request_.failed();
  }

  // The answer to the engine's first wait: ready, or why the target will not do.
  bool Prepare() {
    prepared_ = true;
    std::optional<sftp::Attributes> attributes = client_->Stat(request_.path);
    if (!client_->Usable()) return false;
    targetIsDir_ = attributes && attributes->FileType() == sftp::TYPE_DIRECTORY;
    if (request_.targetMustBeDir && !targetIsDir_) {
      Warn(request_.path + ": Not a directory");
      ended_ = true;
      return true;
    }
    Say(std::string(1, kOk));
    return true;
  }

  bool Take(const char* data, std::size_t size, std::size_t* at) {
    switch (state_) {
      case State::Record: {
        const char* end = static_cast<const char*>(std::memchr(data + *at, '\n', size - *at));
        const std::size_t upto = end ? static_cast<std::size_t>(end - data) : size;
        line_.append(data + *at, upto - *at);
        *at = end ? upto + 1 : size;
        if (line_.size() > kMaxRecord) return Fatal("a record without end");
        if (!end) return true;
        std::string line = std::move(line_);
        line_.clear();
        return Record(line);
      }
      case State::Data: {
        const std::size_t room = client_->WriteLength() - chunk_.size();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left_, size - *at, room}));
        chunk_.append(data + *at, n);
        *at += n;
        left_ -= n;
        if (chunk_.size() >= client_->WriteLength() || left_ == 0) {
          if (!WriteChunk()) return false;
        }
        if (left_ == 0) state_ = State::Status;
        return true;
      }
      case State::Status: {
        const char status = data[(*at)++];
        if (status == kOk) return EndFile();
        state_ = State::SourceError;
        sourceFailed_ = true;
        return true;
      }
      case State::SourceError: {
        const char* end = static_cast<const char*>(std::memchr(data + *at, '\n', size - *at));
        *at = end ? static_cast<std::size_t>(end - data) + 1 : size;
        if (end) return EndFile();
        return true;
      }
    }
    return true;
  }

  bool Fatal(const std::string& why) {
    Say("\2scp: protocol error: " + Printable(why) + "\n");
    ended_ = true;
    return true;
  }

  bool Record(const std::string& line) {
    if (line.empty()) return Fatal("an empty record");
    switch (line[0]) {
      case '\1':
        return true;  // the engine's warning; no answer is due
      case '\2':
        ended_ = true;
        return true;
      case 'T':
        return TimesRecord(line);
      case 'C':
      case 'D':
        return EntryRecord(line);
      case 'E':
        return EndDirectory();
      default:
        return Fatal("a record of an unknown kind");
    }
  }

  bool TimesRecord(const std::string& line) {
    std::size_t at = 1;
    std::uint64_t mtime, mus, atime, aus;
    if (!Number(line, &at, 10, ' ', &mtime) || !Number(line, &at, 10, ' ', &mus) ||
        !Number(line, &at, 10, ' ', &atime) || !Number(line, &at, 10, '\0', &aus))
      return Fatal("a times record that is not one");
    // SFTP version 3 carries 32-bit times.
    times_ = mtime <= UINT32_MAX && atime <= UINT32_MAX;
    if (!times_) LogPrintf("sftp: times after 2106 cannot be set over SFTP\r\n");
    timesMtime_ = static_cast<std::uint32_t>(mtime);
    timesAtime_ = static_cast<std::uint32_t>(atime);
    Say(std::string(1, kOk));
    return true;
  }

  std::string TargetOf(const std::string& name) const {
    if (!levels_.empty()) return JoinPath(levels_.back().path, name);
    return targetIsDir_ ? JoinPath(request_.path, name) : request_.path;
  }

  sftp::Attributes TakeAttributes(std::uint64_t mode) {
    sftp::Attributes attributes;
    attributes.flags = sftp::ATTR_PERMISSIONS;
    attributes.permissions = static_cast<std::uint32_t>(mode & 0777);
    if (std::exchange(times_, false) && request_.preserve) {
      attributes.flags |= sftp::ATTR_ACMODTIME;
      attributes.mtime = timesMtime_;
      attributes.atime = timesAtime_;
    }
    return attributes;
  }

  bool EntryRecord(const std::string& line) {
    std::size_t at = 1;
    std::uint64_t mode, size;
    if (!Number(line, &at, 8, ' ', &mode) || !Number(line, &at, 10, ' ', &size))
      return Fatal("an entry record that is not one");
    const std::string name = line.substr(at);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      Warn("error: unexpected filename: " + name);
      ended_ = true;
      return true;
    }
    sftp::Attributes attributes = TakeAttributes(mode);
    const std::string target = TargetOf(name);
    if (line[0] == 'D') return StartDirectory(target, attributes);
    return StartFile(target, attributes, size);
  }

  bool StartDirectory(const std::string& target, const sftp::Attributes& attributes) {
    if (!request_.recursive) return Fatal("a directory without -r");
    std::uint32_t id;
    sftp::Attributes made;
    made.flags = sftp::ATTR_PERMISSIONS;
    made.permissions = attributes.permissions | 0700;  // ours to fill; its own mode at its end
    client_->Request(sftp::MKDIR, &id).String(target).Attrs(made);
    if (!client_->Send()) return false;
    std::optional<sftp::Reply> reply = client_->Await(id);
    if (!reply) return false;
    if (!client_->StatusOk(*reply, target)) {
      if (!client_->Usable()) return false;
      std::optional<sftp::Attributes> there = client_->Stat(target);
      if (!client_->Usable()) return false;
      if (!there || there->FileType() != sftp::TYPE_DIRECTORY) {
        Warn(target + ": " + SftpStatusText(client_->LastStatus()));
        return true;
      }
    }
    levels_.push_back({target, true, attributes});
    Say(std::string(1, kOk));
    return true;
  }

  bool EndDirectory() {
    if (levels_.empty()) return Fatal("an end of a directory never begun");
    Level level = std::move(levels_.back());
    levels_.pop_back();
    std::uint32_t id;
    client_->Request(sftp::SETSTAT, &id).String(level.path).Attrs(level.attributes);
    if (!client_->Send()) return false;
    std::optional<sftp::Reply> reply = client_->Await(id);
    if (!reply) return false;
    if (!client_->StatusOk(*reply, level.path)) {
      if (!client_->Usable()) return false;
      Warn(client_->Failure());
      return true;
    }
    Say(std::string(1, kOk));
    return true;
  }

  std::string TemporaryName(const std::string& target) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tarn-%08x", static_cast<unsigned>(random_()));
    return JoinPath(DirectoryOf(target), suffix);
  }

  bool StartFile(const std::string& target, const sftp::Attributes& attributes, std::uint64_t size) {
    for (int i = 0; i < kTemporaryTries; ++i) {
      const std::string temporary = TemporaryName(target);
      sftp::Attributes owner;
      owner.flags = sftp::ATTR_PERMISSIONS;
      owner.permissions = 0600;
      std::uint32_t id;
      client_->Request(sftp::OPEN, &id)
          .String(temporary)
          .U32(sftp::OPEN_WRITE | sftp::OPEN_CREATE | sftp::OPEN_EXCLUSIVE | sftp::OPEN_TRUNCATE)
          .Attrs(owner);
      if (!client_->Send()) return false;
      std::optional<sftp::Reply> reply = client_->Await(id);
      if (!reply) return false;
      if (reply->type == sftp::HANDLE) {
        handle_ = reply->handle;
        temporary_ = temporary;
        target_ = target;
        attributes_ = attributes;
        left_ = size;
        offset_ = 0;
        writeFailed_.clear();
        sourceFailed_ = false;
        state_ = size == 0 ? State::Status : State::Data;
        Say(std::string(1, kOk));
        return true;
      }
      client_->Unexpected(*reply, target);
      if (!client_->Usable()) return false;
      // A name taken already (sftp-server says "failure" then): another one.
      if (client_->LastStatus() != sftp::FAILURE) break;
    }
    Warn(target + ": " + SftpStatusText(client_->LastStatus()));
    return true;
  }

  bool WriteChunk() {
    std::uint32_t id;
    client_->Request(sftp::WRITE, &id).String(handle_).U64(offset_).String(chunk_);
    if (!client_->Send()) return false;
    writes_.push_back(id);
    offset_ += chunk_.size();
    chunk_.clear();
    while (writes_.size() >= MAX_DATA_REQUESTS || writes_.size() * client_->WriteLength() >= MAX_DATA_IN_FLIGHT)
      if (!AwaitWrite()) return false;
    return true;
  }

  bool AwaitWrite() {
    const std::uint32_t id = writes_.front();
    writes_.pop_front();
    std::optional<sftp::Reply> reply = client_->Await(id);
    if (!reply) return false;
    if (!client_->StatusOk(*reply, target_)) {
      if (!client_->Usable()) return false;
      if (writeFailed_.empty()) writeFailed_ = client_->Failure();
    }
    return true;
  }

  // The status answer to id; false when the session failed, and *failed
  // set (if still empty) when the server refused the request.
  bool AwaitStatus(std::uint32_t id, const std::string& what, std::string* failed) {
    std::optional<sftp::Reply> reply = client_->Await(id);
    if (!reply) return false;
    if (!client_->StatusOk(*reply, what)) {
      if (!client_->Usable()) return false;
      if (failed->empty()) *failed = client_->Failure();
    }
    return true;
  }

  // One request answered by a status, as AwaitStatus.
  template <typename Fill>
  bool Ask(std::uint8_t type, Fill fill, const std::string& what, std::string* failed) {
    std::uint32_t id;
    fill(client_->Request(type, &id));
    if (!client_->Send()) return false;
    return AwaitStatus(id, what, failed);
  }

  // The file is whole here: mode and times, close, then the rename over
  // the target. The mode and the close go out behind the last writes, so
  // they cost no round trip of their own; the rename waits for all of
  // them. Any failure removes the temporary instead.
  bool EndFile() {
    state_ = State::Record;
    const std::string handle = std::exchange(handle_, {});
    std::uint32_t setId = 0, closeId = 0;
    if (!sourceFailed_) {
      client_->Request(sftp::FSETSTAT, &setId).String(handle).Attrs(attributes_);
      if (!client_->Send()) return false;
    }
    client_->Request(sftp::CLOSE, &closeId).String(handle);
    if (!client_->Send()) return false;
    while (!writes_.empty())
      if (!AwaitWrite()) return false;
    std::string failed = sourceFailed_ ? "not sent whole" : writeFailed_;
    if (setId != 0 && !AwaitStatus(setId, target_, &failed)) return false;
    std::string closeFailed;
    if (!AwaitStatus(closeId, target_, &closeFailed)) return false;
    if (failed.empty()) failed = closeFailed;
    if (failed.empty() && !Rename(&failed)) return false;
    if (!failed.empty()) {
      if (!RemoveTemporary()) return false;
      if (!sourceFailed_) Warn(failed);
      else Say(std::string(1, kOk));
      return true;
    }
    temporary_.clear();
    Say(std::string(1, kOk));
    return true;
  }

  bool Rename(std::string* failed) {
    if (client_->Offers("posix-rename@openssh.com"))
      return Ask(sftp::EXTENDED, [&](sftp::Writer& w) { w.String("posix-rename@openssh.com").String(temporary_).String(target_); },
                 target_, failed);
    // Without it a rename does not replace: the old file goes first.
    std::string gone;
    if (!Ask(sftp::REMOVE, [&](sftp::Writer& w) { w.String(target_); }, target_, &gone)) return false;
    return Ask(sftp::RENAME, [&](sftp::Writer& w) { w.String(temporary_).String(target_); }, target_, failed);
  }

  bool RemoveTemporary() {
    std::string ignored;
    const std::string temporary = std::exchange(temporary_, {});
    return Ask(sftp::REMOVE, [&](sftp::Writer& w) { w.String(temporary); }, temporary, &ignored);
  }

  // An abort or a lost session: a file half written is closed and removed
  // while the session still can. An Abort leaves its click queued, so every
  // wait now would be cancelled at once: both requests go out unanswered,
  // and the close of the session sends them.
  void Release() {
    if (!client_) return;
    if (!temporary_.empty()) {
      std::uint32_t id;
      if (!handle_.empty()) {
        client_->Request(sftp::CLOSE, &id).String(handle_);
        client_->SendUnanswered();
      }
      client_->Request(sftp::REMOVE, &id).String(temporary_);
      client_->SendUnanswered();
      temporary_.clear();
    }
    client_.reset();
  }

  std::unique_ptr<SftpClient> client_;
  SftpCopyRequest request_;
  std::mt19937 random_;
  bool prepared_ = false;    // the first call asked for the target
  bool targetIsDir_ = false;
  bool ended_ = false;       // nothing more is taken; reads then end
  std::string out_;          // for the engine to read
  State state_ = State::Record;
  std::string line_;         // the record being read
  bool times_ = false;       // a times record is pending for the next entry
  std::uint32_t timesMtime_ = 0, timesAtime_ = 0;
  std::vector<Level> levels_;
  // The file being written; temporary_ set while it exists on the server.
  std::string handle_, temporary_, target_;
  sftp::Attributes attributes_;
  std::uint64_t left_ = 0, offset_ = 0;
  std::string chunk_;        // data not yet in a WRITE
  std::deque<std::uint32_t> writes_;  // in flight
  std::string writeFailed_;
  bool sourceFailed_ = false;  // the engine said the file did not go whole
};

}  // namespace

std::unique_ptr<StreamEnd> SftpSendStream(std::unique_ptr<SftpClient> client, SftpCopyRequest request) {
  return std::make_unique<SendStream>(std::move(client), std::move(request));
}
