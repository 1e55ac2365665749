/*
 * Runs the program without a screen, plays the remote for it and judges what it did. StartProgram
 * comes first; ResetTransfer then puts the shared transfer and settings globals back before a run,
 * and only after it may a Remote be made, as that stores the engine's socket in transfer. Remote's
 * thread feeds the input and collects the answers, which are read once it is joined. NextReply and
 * CheckAnswers work on bytes alone, Sandbox rebuilds the target and looks for changes around it,
 * and Fail ends the process.
 */
#include "fuzz/harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/transfer.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"

namespace fuzz {

std::string Escape(std::string_view bytes) {
  std::string out;
  // Room for one escape such as \x0a, four characters, and its NUL.
  char hex[5];
  // Unsigned, or a byte from 0x80 up would be negative and print as more than two hex digits.
  for (unsigned char c : bytes) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

namespace {

struct Pending {
  std::string_view invariant;
  std::string_view missing;
};
// Empty once the program has every behaviour the targets check.
const std::vector<Pending> PENDING = {};

}  // namespace

// Looks for the exact text in PENDING; a name that is not listed counts as checked, so with an
// empty list the answer is true.
bool Checked(std::string_view invariant) {
  for (const Pending& pending : PENDING) {
    if (pending.invariant != invariant) continue;
    // Holds views, not copies: the text passed in must last as long as the process, as a literal
    // does.
    static std::set<std::string_view> said;
    if (said.insert(invariant).second)
      std::fprintf(stderr, "not checked yet (%.*s): %.*s\n", static_cast<int>(invariant.size()),
                   invariant.data(), static_cast<int>(pending.missing.size()), pending.missing.data());
    return false;
  }
  return true;
}

void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "\n*** invariant broken: %s\n*** input: %s\n", what.c_str(),
               Escape(input.substr(0, 4096)).c_str());
  // abort runs no destructors and no atexit handlers, so the temporary directories stay behind
  // after a finding.
  std::abort();
}

void StartProgram(int* argc, char*** argv) {
  // Set before StartPlatform, because Qt reads this variable when its application object is
  // created.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static std::string config = [] {
    char pattern[] = "/tmp/tarn-fuzz-config-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  win::StartPlatform(*argc, *argv);
  win::testing::SetMessageBoxHandler([](const win::testing::BoxRecord&) { return win::IDOK; });
  RegisterResources();
  app.instance = win::CurrentInstance();
  RegisterMainClass(app.instance);
  OpenMainWindow(app.instance, win::SW_SHOWNORMAL);
  settings.localUser = "local";
  // The log's lines are still formatted and split, but not laid out by Qt:
  // its text layout of millions of random lines costs more than the run
  // itself, and its caches grow without bound.
  app.logControl = win::NULL_HWND;
  // Registered after config is built, so it runs before config is destroyed and can still use the
  // path.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
  });
}

// Forgets the old socket without closing it, so the previous Remote must have ended by now.
void ResetTransfer() {
  transfer.remoteSocket = winsock::INVALID_SOCKET;
  transfer.preserve = transfer.recursive = transfer.targetMustBeDir = false;
  transfer.errorCount = 0;
  transfer.bytesMoved = 0;
  settings.newerThanDays = 0;
  // A run that never sets an outcome therefore ends as Copied.
  transfer.outcome = RunOutcome::Copied;
}

// Qt's own events (repaints, deferred deletes) run, so they do not pile up
// over millions of inputs, and the records of boxes and beeps are dropped.
void BetweenInputs() {
  // Events run before the records are cleared, so a box or beep they cause is dropped too.
  win::ProcessPlatformEvents();
  win::testing::MessageBoxes().clear();
  win::testing::Beeps().clear();
}


Remote::Remote(std::string_view input) : input_(input) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  fd_ = ends[0];
  transfer.remoteSocket = winsock::AdoptConnectedSocket(ends[1]);
  if (transfer.remoteSocket == winsock::INVALID_SOCKET) std::abort();
  // Started last, when fd_ and input_ are set. From here until the join, answers_ belongs to the
  // thread; there is no lock.
  thread_ = std::thread([this] { serve(); });
}

// Joins the thread if nobody has asked for the answers; destroying a std::thread that is still
// joinable ends the process.
Remote::~Remote() { answers(); }

// Writes and reads at once: an engine that answers before it has read all
// of the input must never wait on us.
void Remote::serve() {
  size_t written = 0;
  bool writing = true;
  if (input_.empty()) {
    ::shutdown(fd_, SHUT_WR);
    writing = false;
  }
  char buffer[8192];
  for (;;) {
    pollfd entry{fd_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, -1) < 0) continue;
    if (writing && (entry.revents & (POLLOUT | POLLERR | POLLHUP))) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT sends only what
      // fits, so the loop gets back to reading.
      ssize_t sent = ::send(fd_, input_.data() + written, input_.size() - written,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<size_t>(sent);
      // The engine can no longer be written to: the rest counts as sent, which stops the polling
      // for POLLOUT while reading goes on.
      if (sent < 0 && errno != EAGAIN && errno != EINTR) written = input_.size();
      if (written == input_.size()) {
        ::shutdown(fd_, SHUT_WR);
        writing = false;
      }
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) answers_.append(buffer, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
  }
  ::close(fd_);
}

std::string Remote::answers() {
  if (!joined_) {
    if (transfer.remoteSocket != winsock::INVALID_SOCKET) {
      // Closing this end lets the thread's recv see the end; without it the join below could wait
      // for ever.
      winsock::closesocket(transfer.remoteSocket);
      transfer.remoteSocket = winsock::INVALID_SOCKET;
    }
    thread_.join();
    joined_ = true;
  }
  // Further calls, such as the destructor's, skip the join and find the same text.
  return answers_;
}

Reply NextReply(std::string_view in, size_t* pos) {
  constexpr size_t TEXT_LIMIT = 511;
  Reply reply;
  // kind starts as Lost, so each early return on missing bytes reports that.
  if (*pos >= in.size()) return reply;
  char code = in[(*pos)++];
  if (code == '\0') {
    reply.kind = Reply::Ok;
    return reply;
  }
  std::string text;
  // Such a byte is part of the text and of its 511 bytes. If it is itself an LF, the loop below
  // reads nothing more.
  if (code != '\x01' && code != '\x02') text += code;
  while (text.size() < TEXT_LIMIT && (text.empty() || text.back() != '\n')) {
    if (*pos >= in.size()) return reply;
    text += in[(*pos)++];
  }
  // Taken before the next line, which may add an LF of its own and hide the cut.
  bool cut = text.back() != '\n';
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul), text += '\n';
  // 511 bytes without an LF become 510 and an LF. After a NUL was found, the last byte is an LF
  // already.
  if (cut) text.back() = '\n';
  reply.echo = '\x01' + text;
  if (code != '\x01') {
    reply.kind = Reply::Fatal;
    return reply;
  }
  // Only a warning skips to the line's end, so that the next reply begins after the LF; after a
  // fatal text *pos stays where the reading stopped.
  if (cut) {
    while (*pos < in.size() && in[*pos] != '\n') ++*pos;
    if (*pos >= in.size()) return reply;  // lost while the rest was dropped
    ++*pos;
  }
  reply.kind = Reply::Warning;
  return reply;
}

namespace {

// Error texts that end a run at once and, as the protocol has them, carry no
// line end: nothing can follow them.
constexpr std::string_view FINAL_TEXTS[] = {
    "rcp: aborting", "rcp: fatal error, aborting!", "rcp: target is not directory!",
    "rcp: no memory!", "invalid user name", "could not connect to remote host!",
    "could not connect to remote host", "no response from host"};

// The one text without a line end that the run goes on after:
// "rcp: copy mismatch (size,received,remaining)".
size_t MismatchLength(std::string_view text) {
  constexpr std::string_view head = "rcp: copy mismatch (";
  if (text.substr(0, head.size()) != head) return 0;
  // For "rcp: copy mismatch (10,4,6)" i starts at 20, passes the fields at 23, 25 and 27, and 27
  // is returned. An empty field, a sign or a missing bracket gives 0.
  size_t i = head.size();
  for (int field = 0; field < 3; ++field) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start || i >= text.size()) return 0;
    if (text[i] != (field < 2 ? ',' : ')')) return 0;
    ++i;
  }
  return i;
}

}  // namespace

std::string CheckAnswers(std::string_view answers) {
  size_t i = 0;
  while (i < answers.size()) {
    if (answers[i] == '\0') {
      ++i;
      continue;
    }
    if (answers[i] != '\x01')
      return "answer begins with byte " + Escape(answers.substr(i, 1)) + " at " + std::to_string(i);
    std::string_view rest = answers.substr(i + 1);
    // Only our own mismatch record has nothing after it: the next answer follows.
    if (size_t mismatch = MismatchLength(rest);
        mismatch && (mismatch == rest.size() || rest[mismatch] == '\0' || rest[mismatch] == '\x01')) {
      i += 1 + mismatch;
      continue;
    }
    size_t end = rest.find('\n');
    // Without an LF the whole remainder must equal a final text, so even one byte after it is an
    // error.
    if (end == std::string_view::npos) {
      for (std::string_view final : FINAL_TEXTS)
        if (rest == final) return "";
      return "error record without line end at " + std::to_string(i) + ": " + Escape(rest);
    }
    // end leaves out the LF: 511 bytes of text and then the LF still pass.
    if (end > 511) return "error record longer than 511 bytes at " + std::to_string(i);
    if (rest.substr(0, end).find('\0') != std::string_view::npos)
      return "error record holds a NUL at " + std::to_string(i);
    // Steps over the 0x01, the text and the LF: "\x01ab\n" has end 2 and moves i by 4.
    i += 1 + end + 1;
  }
  return "";
}

Sandbox::Sandbox() {
  char pattern[] = "/tmp/tarn-fuzz-XXXXXX";
  base_ = mkdtemp(pattern);
  std::filesystem::create_directories(base_ + "/in");
  // Written only here and not by reset(), so a change to it is still seen after later inputs.
  std::ofstream(base_ + "/outside.txt") << "outside\n";
  reset();
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(base_, ignored);
}

namespace {

void MakeRemovable(const std::filesystem::path& dir) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Opens each directory before the iterator steps into it. Links are left out because chmod
    // follows them and could change something outside the target.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      ::chmod(it->path().c_str(), 0700);
  }
}

// An unreadable or missing directory gives an empty set, which checkOutside then reports as a
// difference.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

void Sandbox::reset() {
  ::chmod(target().c_str(), 0700);
  // Needs the target itself opened first, as the line above does. On the constructor's call there
  // is no target yet, and both do nothing.
  MakeRemovable(target());
  std::error_code ignored;
  std::filesystem::remove_all(target(), ignored);
  std::filesystem::create_directory(target());
  std::ofstream(oldFile(), std::ios::binary) << OLD_CONTENT;
}

std::string Sandbox::checkOutside() const {
  // Whole sets are compared, so an entry that has gone is reported as well as a new one.
  if (Names(base_) != std::set<std::string>{"in", "outside.txt"})
    return "something new beside the target's parent";
  if (Names(base_ + "/in") != std::set<std::string>{"t"}) return "something new beside the target";
  bool exists = false;
  if (ReadWholeFile(base_ + "/outside.txt", &exists) != "outside\n") return "outside.txt changed";
  struct stat status;
  // lstat does not follow links, so a link put in the target's place is not taken for the
  // directory.
  if (::lstat(target().c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return "the target is no longer a directory";
  return "";
}

// A missing file and an empty one both give ""; only *exists tells them apart.
std::string ReadWholeFile(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  *exists = static_cast<bool>(in);
  std::ostringstream content;
  if (*exists) content << in.rdbuf();
  return content.str();
}

}  // namespace fuzz
