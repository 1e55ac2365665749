// A listing is one STAT, one REALPATH, one OPENDIR and READDIR rounds; the
// links of a round are looked up together, their STATs in flight at once.
#include "net/sftp_listing.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "net/sftp_client.h"
#include "net/sftp_paths.h"

namespace {

using sftpcopy::JoinPath;

// The sink is asked by time, not per entry: a round of a thousand entries
// costs one look at the window.
constexpr auto kAskEvery = std::chrono::milliseconds(20);

// As the rsh listing takes a path that is no directory: its directory part.
std::string DirectoryPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The remote's time in the local zone: SFTP gives seconds, not the remote's.
std::optional<ListedTime> LocalTime(std::uint32_t seconds) {
  std::time_t time = seconds;
  std::tm parts{};
  if (!::localtime_r(&time, &parts)) return std::nullopt;
  return ListedTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min};
}

RemoteKind KindOf(const sftp::Attributes& attributes) {
  switch (attributes.FileType()) {
    case sftp::TYPE_REGULAR:
      return RemoteKind::File;
    case sftp::TYPE_DIRECTORY:
      return RemoteKind::Directory;
    case sftp::TYPE_LINK:
      return RemoteKind::Link;
    default:
      return RemoteKind::Other;
  }
}

RemoteEntry EntryOf(const sftp::NameEntry& found) {
  RemoteEntry entry;
  entry.name = found.name;  // a NUL stays in: the name is then not offered
  entry.nameCut = entry.name.size() > MAX_NAME_BYTES;
  if (entry.nameCut) entry.name.resize(MAX_NAME_BYTES);
  entry.kind = KindOf(found.attributes);
  if (entry.kind == RemoteKind::File && found.attributes.Has(sftp::ATTR_SIZE) &&
      found.attributes.size <= static_cast<std::uint64_t>(INT64_MAX))
    entry.size = static_cast<std::int64_t>(found.attributes.size);
  if (found.attributes.Has(sftp::ATTR_ACMODTIME)) entry.modified = LocalTime(found.attributes.mtime);
  return entry;
}

class Lister {
 public:
  Lister(SftpClient& client, ListingSink* sink) : client_(client), sink_(sink) {}

  ListingResult List(const std::string& path) {
    if (!client_.Start()) {
      if (client_.Cancelled()) return {ListingEnd::Cancelled, {}};
      return {ListingEnd::Failed, "the host offers no working SFTP (" + client_.Failure() + ")"};
    }
    std::string target = path.empty() ? "." : path;
    std::optional<sftp::Attributes> attributes = client_.Stat(target);
    if (!client_.Usable()) return Failed(client_.Failure());
    if (!attributes || attributes->FileType() != sftp::TYPE_DIRECTORY) target = DirectoryPart(target);
    std::optional<std::string> dir = client_.RealPath(target);
    if (!dir) return Failed(target);
    if (dir->empty() || dir->front() != '/' || dir->size() > MAX_PATH_BYTES || dir->find('\0') != std::string::npos)
      return {ListingEnd::Failed, "the server named the directory as no absolute path"};
    sink_->Directory(*dir);
    std::optional<std::string> handle = client_.OpenDir(*dir);
    if (!handle) return Failed(*dir);
    return ReadEntries(*dir, *handle);
  }

 private:
  ListingResult ReadEntries(const std::string& dir, const std::string& handle) {
    std::size_t counted = 0;  // entries and rounds, "." and ".." and empty rounds included
    for (;;) {
      bool end = false;
      std::optional<std::vector<sftp::NameEntry>> round = client_.ReadDir(handle, &end);
      if (!round) return Failed(dir);
      if (end) return {ListingEnd::Complete, {}};
      if (client_.BytesReceived() > MAX_LISTING_BYTES) return {ListingEnd::Limit, {}};
      if (round->empty()) ++counted;
      std::vector<RemoteEntry> entries;
      for (const sftp::NameEntry& found : *round) {
        if (++counted > MAX_LISTED_ENTRIES) break;
        if (found.name == "." || found.name == "..") continue;
        entries.push_back(EntryOf(found));
      }
      if (!FollowLinks(dir, &entries)) return Failed(dir);
      for (RemoteEntry& entry : entries) {
        if (!Ask()) return {ListingEnd::Cancelled, {}};
        if (!sink_->Entry(std::move(entry))) return {ListingEnd::Stopped, {}};
      }
      if (counted >= MAX_LISTED_ENTRIES) return {ListingEnd::Limit, {}};
      if (!Ask()) return {ListingEnd::Cancelled, {}};
    }
  }

  // A link to a directory is told apart from the others: their STATs go
  // out together, then their answers are read. False: the session ended.
  bool FollowLinks(const std::string& dir, std::vector<RemoteEntry>* entries) {
    std::vector<std::pair<std::uint32_t, RemoteEntry*>> asked;
    for (RemoteEntry& entry : *entries) {
      if (entry.kind != RemoteKind::Link || entry.nameCut) continue;
      std::uint32_t id;
      client_.Request(sftp::STAT, &id).String(JoinPath(dir, entry.name));
      if (!client_.Send()) return false;
      asked.emplace_back(id, &entry);
    }
    for (auto& [id, entry] : asked) {
      std::optional<sftp::Reply> reply = client_.Await(id);
      if (!reply) return false;
      if (reply->type == sftp::ATTRS && reply->attributes.FileType() == sftp::TYPE_DIRECTORY)
        entry->kind = RemoteKind::LinkToDirectory;
    }
    return true;
  }

  bool Ask() {
    auto now = std::chrono::steady_clock::now();
    if (now - asked_ < kAskEvery) return true;
    asked_ = now;
    return sink_->KeepGoing();
  }

  ListingResult Failed(const std::string& what) {
    if (client_.Cancelled()) return {ListingEnd::Cancelled, {}};
    if (!client_.Usable()) return {ListingEnd::Failed, client_.Failure()};
    switch (client_.LastStatus()) {
      case sftp::NO_SUCH_FILE:
        return {ListingEnd::Failed, what + ": no such directory"};
      case sftp::PERMISSION_DENIED:
        return {ListingEnd::Failed, what + ": permission denied"};
      default:
        return {ListingEnd::Failed, client_.Failure()};
    }
  }

  SftpClient& client_;
  ListingSink* sink_;
  std::chrono::steady_clock::time_point asked_{};
};

}  // namespace

ListingResult ListOverSftp(SftpClient& client, const std::string& path, ListingSink* sink) {
  return Lister(client, sink).List(path);
}
