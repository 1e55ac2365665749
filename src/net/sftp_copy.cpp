// The engine reads and writes this stream as it would an scp's channel. Its
// writes are flushed before every read it makes, so by the time it asks for
// bytes every answer it has given is here already: the stream never waits
// for the engine, only for the server, and those waits are the client's
// (through the blocking hook, cancellable).
#include "net/sftp_copy.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "log/log.h"
#include "net/sftp_client.h"
#include "net/sftp_paths.h"

using namespace winsock;
using namespace sftpcopy;

namespace {

constexpr char kOk = '\0';
// A record line of scp is at most this long; a longer one is no record.
constexpr std::size_t kMaxRecord = 1024;
// A directory tree deeper than this is not walked further.
constexpr std::size_t kMaxDepth = 256;
// Entries the server may send for one directory (every one counts, the
// dots and the names skipped too, and an empty round, which no server that
// means to end sends, as many), and the bytes the entries held for the
// levels of a fetch may take together.
constexpr std::size_t kMaxDirectoryEntries = 1000000;
constexpr std::size_t kEmptyRoundCost = 1000;
constexpr std::size_t kMaxHeldBytes = 64u << 20;
constexpr std::size_t kClosesInFlight = 16;
constexpr std::size_t kOpensAhead = 16;

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name a server may hand us that cannot be one here.
bool UnusableName(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos || name.size() > 255;
}

// Our end of the engine's conversation: what it will read, and what it wrote.
class Conversation {
 public:
  void Say(std::string bytes) { out_ += bytes; }
  bool HasOutput() const { return outAt_ < out_.size(); }
  int Give(char* buffer, int length) {
    std::size_t n = std::min(out_.size() - outAt_, static_cast<std::size_t>(length));
    std::memcpy(buffer, out_.data() + outAt_, n);
    outAt_ += n;
    if (outAt_ == out_.size()) out_.clear(), outAt_ = 0;
    return static_cast<int>(n);
  }
  std::string& Input() { return in_; }

 private:
  std::string out_;
  std::size_t outAt_ = 0;
  std::string in_;
};

std::string TimesRecord(const sftp::Attributes& a) {
  char text[64];
  std::snprintf(text, sizeof text, "T%" PRIu32 " 0 %" PRIu32 " 0\n", a.mtime, a.atime);
  return text;
}

std::string ModeOf(const sftp::Attributes& a, std::uint32_t fallback) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", a.Has(sftp::ATTR_PERMISSIONS) ? a.permissions & 07777 : fallback);
  return text;
}

// --- The fetch: this stream plays scp -f ----------------------------------

struct Item {
  std::string path;  // on the server
  std::string name;  // as the record gives it
  sftp::Attributes attributes;  // of the file itself, links followed
  bool directory = false;
};

class FetchStream : public CopyEnd {
 public:
  FetchStream(std::unique_ptr<SftpClient> client, SftpCopyRequest request)
      : client_(std::move(client)), request_(std::move(request)) {}
  ~FetchStream() override { Release(); }

  int Read(char* buffer, int length) override {
    while (!talk_.HasOutput()) {
      if (state_ == State::Done) return 0;
      if (!Step()) return -(client_->Cancelled() ? WSAEINTR : WSAECONNRESET);
    }
    return talk_.Give(buffer, length);
  }
  int Write(const char* data, int length) override {
    talk_.Input().append(data, static_cast<std::size_t>(length));
    return length;
  }
  int Finish(bool) override {
    Release();
    return 0;
  }

 private:
  enum class State { Ready, Next, Ack, Data, Done };
  enum class Then { Next, Open, Enter, Data, Close };

  // One step on; false when the session failed (the engine sees a lost connection).
  bool Step() {
    switch (state_) {
      case State::Ready:
        return TakeAck(Then::Next);
      case State::Next:
        return NextItem();
      case State::Ack:
        return TakeAck(then_);
      case State::Data:
        return MoveData();
      case State::Done:
        return true;
    }
    return true;
  }

  // The engine's answer to a record. Nothing there: the engine read on
  // without answering, which it never does; the run ends.
  bool TakeAck(Then then) {
    std::string& in = talk_.Input();
    if (in.empty()) return false;
    if (in[0] != kOk) {
      std::size_t end = in.find('\n');
      if (end == std::string::npos) return false;
      const bool fatal = in[0] != '\1';
      in.erase(0, end + 1);
      if (fatal) {
        state_ = State::Done;
        return true;
      }
      // Refused: what the record announced is not sent.
      if (then == Then::Data) CloseFile();
      state_ = State::Next;
      return true;
    }
    in.erase(0, 1);
    switch (then) {
      case Then::Next:
        state_ = State::Next;
        return true;
      case Then::Open:
        return OpenFile();
      case Then::Enter:
        return EnterDirectory();
      case Then::Data:
        StartData();
        return true;
      case Then::Close:
        CloseFile();
        state_ = State::Next;
        return client_->Usable();
    }
    return true;
  }

  void Warn(const std::string& text) {
    talk_.Say(Warning(text));
    if (request_.failed) request_.failed();
  }

  void Expect(Then then) {
    state_ = State::Ack;
    then_ = then;
  }

  bool NextItem() {
    if (!started_) {
      started_ = true;
      return Begin();
    }
    if (levels_.empty()) {
      state_ = State::Done;
      return true;
    }
    Level& level = levels_.back();
    if (level.next == level.items.size()) {
      heldBytes_ -= level.bytes;
      levels_.pop_back();
      talk_.Say("E\n");
      Expect(Then::Next);
      return true;
    }
    current_ = std::move(level.items[level.next++]);
    return Announce();
  }

  bool Begin() {
    const std::string& path = request_.path;
    std::optional<sftp::Attributes> attributes = client_->Stat(path);
    if (!attributes) {
      if (!client_->Usable()) return false;
      Warn(path + ": " + SftpStatusText(client_->LastStatus()));
      state_ = State::Done;
      return true;
    }
    current_ = {path, BaseName(path), *attributes, attributes->FileType() == sftp::TYPE_DIRECTORY};
    if (current_.directory && !request_.recursive) {
      Warn(path + ": not a regular file");
      state_ = State::Done;
      return true;
    }
    return Announce();
  }

  // The times record first with -p, then the file's or directory's own.
  bool Announce() {
    if (request_.preserve && current_.attributes.Has(sftp::ATTR_ACMODTIME)) {
      talk_.Say(TimesRecord(current_.attributes));
      Expect(current_.directory ? Then::Enter : Then::Open);
      return true;
    }
    return current_.directory ? EnterDirectory() : OpenFile();
  }

  bool OpenFile() {
    std::uint32_t id;
    if (auto ahead = opening_.find(current_.path); ahead != opening_.end()) {
      id = ahead->second;
      opening_.erase(ahead);
    } else if (!SendOpen(current_.path, &id)) {
      return false;
    }
    if (!OpenAhead()) return false;
    std::optional<sftp::Reply> reply = client_->Await(id);
    if (!reply) return false;
    if (reply->type != sftp::HANDLE) {
      client_->Unexpected(*reply, current_.path);
      if (!client_->Usable()) return false;
      Warn(client_->Failure());
      state_ = State::Next;
      return true;
    }
    handle_ = reply->handle;
    size_ = current_.attributes.Has(sftp::ATTR_SIZE) ? current_.attributes.size : 0;
    talk_.Say("C" + ModeOf(current_.attributes, 0644) + " " + std::to_string(size_) + " " + current_.name + "\n");
    Expect(Then::Data);
    return true;
  }

  bool SendOpen(const std::string& path, std::uint32_t* id) {
    client_->Request(sftp::OPEN, id).String(path).U32(sftp::OPEN_READ).Attrs({});
    return client_->Send();
  }

  // The next files of this directory are opened ahead, so a tree of small
  // files costs no round trip per file for its opens: their answers are in
  // by the time each file is reached.
  bool OpenAhead() {
    if (levels_.empty()) return true;
    Level& level = levels_.back();
    for (level.ahead = std::max(level.ahead, level.next);
         level.ahead < level.items.size() && opening_.size() < kOpensAhead; ++level.ahead) {
      const Item& item = level.items[level.ahead];
      if (item.directory) continue;
      std::uint32_t id;
      if (!SendOpen(item.path, &id)) return false;
      opening_[item.path] = id;
    }
    return true;
  }

  bool EnterDirectory() {
    if (levels_.size() >= kMaxDepth) {
      LogPrintf("sftp: %s: deeper than %zu levels, not entered\r\n", Printable(current_.path).c_str(), kMaxDepth);
      state_ = State::Next;
      return true;
    }
    std::optional<std::vector<Item>> items = ListDirectory(current_.path);
    if (!items) {
      if (!client_->Usable()) return false;
      Warn(current_.path + ": " + SftpStatusText(client_->LastStatus()));
      state_ = State::Next;
      return true;
    }
    talk_.Say("D" + ModeOf(current_.attributes, 0755) + " 0 " + current_.name + "\n");
    std::size_t bytes = 0;
    for (const Item& item : *items) bytes += sizeof(Item) + item.path.size() + item.name.size();
    heldBytes_ += bytes;
    levels_.push_back({std::move(*items), 0, 0, bytes});
    Expect(Then::Next);
    return true;
  }

  // The entries to send from a directory: its files and directories, links
  // to files as those files; links to directories are not followed.
  std::optional<std::vector<Item>> ListDirectory(const std::string& dir) {
    std::optional<std::string> handle = client_->OpenDir(dir);
    if (!handle) return std::nullopt;
    std::vector<Item> items;
    std::vector<std::pair<std::uint32_t, std::size_t>> links;
    std::size_t sent = 0;
    std::size_t bytes = 0;
    for (bool end = false; !end;) {
      std::optional<std::vector<sftp::NameEntry>> round = client_->ReadDir(*handle, &end);
      if (!round) return std::nullopt;
      if (round->empty() && (sent += kEmptyRoundCost) > kMaxDirectoryEntries) {
        LogPrintf("sftp: %s: a listing without end; the rest is not fetched\r\n", Printable(dir).c_str());
        break;
      }
      for (sftp::NameEntry& entry : *round) {
        const std::size_t size = sizeof(Item) + 2 * entry.name.size() + dir.size() + 1;
        if (++sent > kMaxDirectoryEntries || heldBytes_ + bytes + size > kMaxHeldBytes) {
          LogPrintf("sftp: %s: more entries than a fetch holds; the rest is not fetched\r\n", Printable(dir).c_str());
          end = true;
          break;
        }
        if (entry.name == "." || entry.name == "..") continue;
        bytes += size;
        const std::string path = JoinPath(dir, entry.name);
        if (UnusableName(entry.name)) {
          Warn(path + ": a name that cannot be made here");
          continue;
        }
        const std::uint32_t type = entry.attributes.FileType();
        if (type == sftp::TYPE_LINK) {
          std::uint32_t id;
          client_->Request(sftp::STAT, &id).String(path);
          if (!client_->Send()) return std::nullopt;
          links.emplace_back(id, items.size());
        } else if (type != sftp::TYPE_REGULAR && type != sftp::TYPE_DIRECTORY) {
          Warn(path + ": not a regular file");
          continue;
        }
        items.push_back({path, entry.name, entry.attributes, type == sftp::TYPE_DIRECTORY});
      }
    }
    std::uint32_t closeId;
    client_->Request(sftp::CLOSE, &closeId).String(*handle);
    if (!client_->Send()) return std::nullopt;
    std::vector<bool> drop(items.size(), false);
    for (auto& [id, at] : links) {
      std::optional<sftp::Reply> reply = client_->Await(id);
      if (!reply) return std::nullopt;
      Item& item = items[at];
      const std::uint32_t target = reply->type == sftp::ATTRS ? reply->attributes.FileType() : 0;
      if (target == sftp::TYPE_REGULAR) {
        item.attributes = reply->attributes;
      } else {
        if (target == sftp::TYPE_DIRECTORY)
          LogPrintf("sftp: %s: a link to a directory, not followed\r\n", Printable(item.path).c_str());
        else
          Warn(item.path + ": a link to no regular file");
        drop[at] = true;
      }
    }
    if (!client_->Await(closeId)) return std::nullopt;
    std::vector<Item> kept;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(items[i]));
    return kept;
  }

  void StartData() {
    asked_ = 0;
    given_ = 0;
    failed_.clear();
    state_ = State::Data;
  }

  // Keeps READs in flight and hands on their data in order. A DATA counts
  // only at the offset the engine has reached: after a short read the rest
  // is asked again from there, and answers to the older asks are dropped.
  bool MoveData() {
    if (!failed_.empty()) return PadAndEnd();
    while (asked_ < size_ && reads_.size() < MAX_DATA_REQUESTS &&
           reads_.size() * client_->ReadLength() < MAX_DATA_IN_FLIGHT) {
      const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(client_->ReadLength(), size_ - asked_));
      std::uint32_t id;
      client_->Request(sftp::READ, &id).String(handle_).U64(asked_).U32(length);
      if (!client_->Send()) return false;
      reads_.push_back({id, asked_, length});
      asked_ += length;
    }
    if (reads_.empty() && given_ < size_) failed_ = "the server sent less than it was asked";
    if (!failed_.empty()) return PadAndEnd();
    if (reads_.empty()) {
      talk_.Say(std::string(1, kOk));
      Expect(Then::Close);
      return true;
    }
    const Asked read = reads_.front();
    reads_.pop_front();
    std::optional<sftp::Reply> reply = client_->Await(read.id);
    if (!reply) return false;
    const bool current = read.offset == given_;
    if (reply->type == sftp::DATA && reply->data.size() <= read.length) {
      if (!current) return true;
      if (reply->data.empty()) {
        failed_ = "the server sent no data";
        return true;
      }
      given_ += reply->data.size();
      talk_.Say(std::move(reply->data));
      if (given_ < read.offset + read.length) asked_ = given_;
      return true;
    }
    if (reply->type != sftp::STATUS) {
      client_->Unexpected(*reply, current_.path);
      return false;
    }
    if (current)
      failed_ = reply->status == sftp::END_OF_FILE ? "the file shrank while it was read" : SftpStatusText(reply->status);
    return true;
  }

  // A file that cannot be read to its announced end: what is missing goes
  // as zeros, as scp pads it, and the status after it says why.
  bool PadAndEnd() {
    for (const Asked& read : reads_)
      if (!client_->Await(read.id)) return false;
    reads_.clear();
    if (given_ < size_) {
      const std::uint64_t zeros = std::min<std::uint64_t>(size_ - given_, 1 << 20);
      talk_.Say(std::string(static_cast<std::size_t>(zeros), '\0'));
      given_ += zeros;
      return true;
    }
    Warn(current_.path + ": " + failed_);
    failed_.clear();
    Expect(Then::Close);
    return true;
  }

  // A read handle's close is not waited for: its answer is taken when a
  // few more are in flight, so a tree costs no round trip per file for it.
  void CloseFile() {
    if (handle_.empty() || !client_->Usable()) return;
    std::uint32_t id;
    client_->Request(sftp::CLOSE, &id).String(handle_);
    handle_.clear();
    if (!client_->Send()) return;
    closes_.push_back(id);
    while (closes_.size() > kClosesInFlight && client_->Usable()) {
      client_->Await(closes_.front());
      closes_.pop_front();
    }
  }

  void Release() {
    if (!client_) return;
    client_.reset();
  }

  struct Level {
    std::vector<Item> items;
    std::size_t next = 0;   // the item to send next
    std::size_t ahead = 0;  // the items before it have been opened ahead (or are directories)
    std::size_t bytes = 0;  // what its items took when listed, counted in heldBytes_
  };
  struct Asked {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };

  std::unique_ptr<SftpClient> client_;
  SftpCopyRequest request_;
  Conversation talk_;
  State state_ = State::Ready;
  Then then_ = Then::Next;
  bool started_ = false;
  Item current_;
  std::vector<Level> levels_;
  std::size_t heldBytes_ = 0;  // of the levels' items, against kMaxHeldBytes
  std::string handle_;        // of the file being read
  std::uint64_t size_ = 0;    // announced in its record
  std::uint64_t asked_ = 0;   // offset of the next READ
  std::uint64_t given_ = 0;   // bytes handed to the engine
  std::deque<Asked> reads_;    // in flight, in the order asked
  std::string failed_;        // why the file ends early; the rest goes as zeros
  std::deque<std::uint32_t> closes_;  // CLOSEs not yet answered
  std::map<std::string, std::uint32_t> opening_;  // OPENs sent ahead, by path
};

}  // namespace

// The send side lives in sftp_send.cpp.
std::unique_ptr<StreamEnd> SftpSendStream(std::unique_ptr<SftpClient> client, SftpCopyRequest request);

std::unique_ptr<StreamEnd> SftpCopyStream(std::unique_ptr<SftpClient> client, SftpCopyRequest request) {
  if (request.fetch) return std::make_unique<FetchStream>(std::move(client), std::move(request));
  return SftpSendStream(std::move(client), std::move(request));
}

bool SftpCopyRequestOf(const std::string& command, SftpCopyRequest* request, void (*failed)()) {
  *request = {};
  request->failed = failed;
  std::size_t at = 0;
  auto word = [&]() {
    std::size_t end = command.find(' ', at);
    std::string w = command.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? command.size() : end + 1;
    return w;
  };
  if (word() != "scp") return false;
  bool direction = false;
  while (at < command.size()) {
    std::string w = word();
    if (w == "-r") request->recursive = true;
    else if (w == "-p") request->preserve = true;
    else if (w == "-d") request->targetMustBeDir = true;
    else if (w == "-f" || w == "-t") {
      request->fetch = w == "-f";
      direction = true;
      if (command.compare(at, 3, "-- ") == 0) at += 3;
      request->path = command.substr(at);
      return !request->path.empty();
    } else {
      return false;
    }
  }
  return direction;
}
