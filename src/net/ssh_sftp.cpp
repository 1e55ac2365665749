// The Browse dialog's listing over ssh: the server's SFTP on a session
// logged in as for a copy; its sftp calls run on a thread (SftpLister).
#include "net/ssh_private.h"  // first: glibc's byte-order macros would rewrite net/ssh.h

#include <libssh/sftp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "net/listing.h"
#include "net/listing_waits.h"
#include "net/rcmd.h"

using namespace winsock;
using namespace sshcore;

namespace {

// The sftp subsystem on a channel of its own, requested as a command is.
Channel OpenSftpChannel(ssh_session session) {
  return OpenChannel(session, [](ssh_channel channel) { return ssh_channel_request_sftp(channel); });
}

using Sftp = std::unique_ptr<sftp_session_struct, Freed<sftp_free>>;
using Attributes = std::unique_ptr<sftp_attributes_struct, Freed<sftp_attributes_free>>;
using SftpDir = std::unique_ptr<sftp_dir_struct, Freed<sftp_closedir>>;

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// As the rsh listing takes a path that is no directory: its directory part.
std::string DirectoryPart(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(sftp_session sftp, const std::string& path) {
  Attributes attributes(sftp_stat(sftp, path.c_str()));
  return attributes && attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
}

ListingResult SftpFailure(sftp_session sftp, const std::string& what) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return {ListingEnd::Failed, what + ": no such directory"};
    case SSH_FX_PERMISSION_DENIED:
      return {ListingEnd::Failed, what + ": permission denied"};
    default:
      return {ListingEnd::Failed, what + ": " + ssh_get_error(sftp->session)};
  }
}

// The remote's time in the local zone: SFTP gives seconds, not the remote's.
std::optional<ListedTime> LocalTime(std::uint32_t seconds) {
  std::time_t time = seconds;
  std::tm parts{};
  if (!::localtime_r(&time, &parts)) return std::nullopt;
  return ListedTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min};
}

RemoteKind KindOf(sftp_session sftp, const std::string& dir, const sftp_attributes_struct& attributes) {
  switch (attributes.type) {
    case SSH_FILEXFER_TYPE_REGULAR:
      return RemoteKind::File;
    case SSH_FILEXFER_TYPE_DIRECTORY:
      return RemoteKind::Directory;
    case SSH_FILEXFER_TYPE_SYMLINK:
      return IsDirectory(sftp, JoinPath(dir, attributes.name)) ? RemoteKind::LinkToDirectory : RemoteKind::Link;
    default:
      return RemoteKind::Other;
  }
}

RemoteEntry EntryOf(sftp_session sftp, const std::string& dir, const sftp_attributes_struct& attributes) {
  RemoteEntry entry;
  entry.name = attributes.name;
  entry.nameCut = entry.name.size() > MAX_NAME_BYTES;
  if (entry.nameCut) entry.name.resize(MAX_NAME_BYTES);
  entry.kind = KindOf(sftp, dir, attributes);
  if (entry.kind == RemoteKind::File && (attributes.flags & SSH_FILEXFER_ATTR_SIZE) &&
      attributes.size <= static_cast<std::uint64_t>(INT64_MAX))
    entry.size = static_cast<std::int64_t>(attributes.size);
  if (attributes.flags & SSH_FILEXFER_ATTR_ACMODTIME) entry.modified = LocalTime(attributes.mtime);
  return entry;
}

// libssh 0.10's sftp calls wait inside libssh until the server answers (in
// non-blocking mode they spin), so a listing runs them on a thread of its
// own with the session in blocking mode, and the caller's thread waits for
// what it finds through the boundary's hook. A cancel, an abort or the
// window's close shut the socket down under the worker, whose call then
// fails at once. One thread at a time has the session: the worker from its
// start to its end.
class SftpLister {
 public:
  SftpLister(std::unique_ptr<Link> link, Sftp sftp, std::string path)
      : link_(std::move(link)), sftp_(std::move(sftp)), path_(std::move(path)) {}
  ~SftpLister() { Stop(); }
  SftpLister(const SftpLister&) = delete;
  SftpLister& operator=(const SftpLister&) = delete;

  ListingResult Deliver(ListingSink* sink) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    socket_ = ::fcntl(link_->fd, F_DUPFD_CLOEXEC, 0);  // libssh may close its own number on an error
    if (wake_ < 0 || socket_ < 0) return {ListingEnd::Failed, "no descriptor left"};
    ssh_set_blocking(link_->session.get(), 1);
    worker_ = std::thread([this] { Work(); });
    for (;;) {
      std::deque<Found> found;
      bool done;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        found.swap(found_);
        done = done_;
      }
      for (Found& item : found) {
        if (item.isDirectory) {
          sink->Directory(item.path);
          continue;
        }
        if (!sink->KeepGoing()) return {ListingEnd::Cancelled, {}};
        if (!sink->Entry(std::move(item.entry))) return {ListingEnd::Stopped, {}};
      }
      if (done) return result_;
      if (!sink->KeepGoing()) return {ListingEnd::Cancelled, {}};
      if (int code = WaitForDescriptor(wake_, false))
        return {code == WSAEINTR ? ListingEnd::Cancelled : ListingEnd::Failed, "the wait for the server failed"};
      std::uint64_t count;
      while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  struct Found {
    bool isDirectory = false;
    std::string path;  // isDirectory
    RemoteEntry entry;
  };

  void Work() {
    ListingResult result = List();
    sftp_.reset();  // closes the channel while the session is still the worker's
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      result_ = std::move(result);
    }
    Wake();
  }

  ListingResult List() {
    sftp_session sftp = sftp_.get();
    if (sftp_init(sftp) != SSH_OK) return SftpFailure(sftp, "the SFTP server did not start");
    std::string target = path_.empty() ? "." : path_;
    if (!IsDirectory(sftp, target)) target = DirectoryPart(target);
    char* canonical = sftp_canonicalize_path(sftp, target.c_str());
    if (!canonical) return SftpFailure(sftp, target);
    const std::string dir = canonical;
    ssh_string_free_char(canonical);
    if (dir.empty() || dir.front() != '/' || dir.size() > MAX_PATH_BYTES)
      return {ListingEnd::Failed, "the server named the directory as no absolute path"};
    Post(Found{true, dir, {}});
    SftpDir handle(sftp_opendir(sftp, dir.c_str()));
    if (!handle) return SftpFailure(sftp, dir);
    for (std::size_t entries = 0; !stop_;) {
      Attributes attributes(sftp_readdir(sftp, handle.get()));
      if (!attributes) {
        if (sftp_dir_eof(handle.get())) return {ListingEnd::Complete, {}};
        return SftpFailure(sftp, dir);
      }
      if (!attributes->name || std::strcmp(attributes->name, ".") == 0 || std::strcmp(attributes->name, "..") == 0)
        continue;
      Post(Found{false, {}, EntryOf(sftp, dir, *attributes)});
      if (++entries >= MAX_LISTED_ENTRIES) return {ListingEnd::Limit, {}};
    }
    return {ListingEnd::Stopped, {}};
  }

  void Post(Found item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      found_.push_back(std::move(item));
    }
    Wake();
  }

  void Wake() {
    std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void Stop() {
    stop_ = true;
    if (worker_.joinable()) {
      bool done;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done = done_;
      }
      if (!done) ::shutdown(socket_, SHUT_RDWR);
      worker_.join();
    }
    sftp_.reset();
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
    ssh_set_blocking(link_->session.get(), 0);  // a stalled server cannot hold the disconnect
  }

  std::unique_ptr<Link> link_;
  Sftp sftp_;  // the worker's while it runs
  std::string path_;
  int wake_ = -1;    // eventfd: the worker found something or ended
  int socket_ = -1;  // the session's socket, to shut down under the worker
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards what follows
  std::deque<Found> found_;
  bool done_ = false;
  ListingResult result_;
};
}  // namespace

ListingResult SshList(const ListingRequest& request, ListingSink* sink) {
  std::unique_ptr<Link> link = LoggedIn(request.host, request.remoteUser.empty() ? nullptr : request.remoteUser.c_str());
  if (!link) return {Cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed,
                     "could not connect to the host (the log says why)"};
  ssh_session session = link->session.get();
  Channel channel = OpenSftpChannel(session);
  if (!channel) return {Cancelled() ? ListingEnd::Cancelled : ListingEnd::Failed,
                        "the host offers no SFTP (the log says why)"};
  Sftp sftp(sftp_new_channel(session, channel.get()));
  if (!sftp) return {ListingEnd::Failed, "out of memory"};
  channel.release();  // the sftp session's now: sftp_free closes it
  SftpLister lister(std::move(link), std::move(sftp), request.path);
  return lister.Deliver(sink);
}

// Over ssh no shell is involved: the server's SFTP lists the directory.
ListingResult ListOverSsh(const ListingRequest& request, ListingSink* sink, bool (*cancelWanted)()) {
  ListingWaits waits(cancelWanted);
  return SshList(request, sink);
}
