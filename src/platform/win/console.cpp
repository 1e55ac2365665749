// The terminal the program was started from, and whether anyone sits at a
// display to answer a dialog.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/win/internal.h"
#include "platform/win/testing.h"

namespace win {
namespace {

bool someoneToAsk = true;  // StartPlatform; tests set it
std::string unreachedDisplay;  // StartPlatform: the display named but not reached
bool nobodyAsked = false;  // AskNobody, before StartPlatform; never back
bool progressOpen = false; // WriteConsoleProgress: standard output's line is the progress line

constexpr int DEFAULT_WIDTH = 80;

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0];
}

void WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed terminal takes nothing more
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

// Puts the terminal's echo back however the read ends.
class EchoOff {
 public:
  EchoOff(int fd, bool off) : fd_(fd) {
    if (!off || tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The length of the UTF-8 sequence that starts at text, or 0 when none does.
int SequenceLength(const unsigned char* text) {
  int length = text[0] >= 0xF0 && text[0] <= 0xF4 ? 4
             : text[0] >= 0xE0                   ? 3
             : text[0] >= 0xC2 && text[0] < 0xE0 ? 2
                                                 : 0;
  for (int i = 1; i < length; ++i)
    if ((text[i] & 0xC0) != 0x80) return 0;
  // Overlong forms (a C1 control in three bytes), surrogates, past U+10FFFF.
  if ((text[0] == 0xE0 && text[1] < 0xA0) || (text[0] == 0xED && text[1] >= 0xA0) ||
      (text[0] == 0xF0 && text[1] < 0x90) || (text[0] == 0xF4 && text[1] >= 0x90))
    return 0;
  return length;
}

// The remote's texts and names reach the terminal here: a control character
// (an escape sequence, a bare carriage return, a C1 control, raw or as
// UTF-8) would act on the terminal instead of being read, so each shows as
// "?". Tabs and line ends stay; CR LF becomes LF.
std::string Displayable(const char* text) {
  std::string shown;
  for (auto* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    if (p[0] == '\r' && p[1] == '\n') {
      ++p;
      continue;
    }
    if (int length = SequenceLength(p)) {
      bool c1 = p[0] == 0xC2 && p[1] < 0xA0;
      shown.append(c1 ? "?" : reinterpret_cast<const char*>(p), c1 ? 1 : length);
      p += length;
      continue;
    }
    bool control = (p[0] < 0x20 && p[0] != '\t' && p[0] != '\n') || (p[0] >= 0x7F && p[0] < 0xA0);
    shown += control ? '?' : static_cast<char>(p[0]);
    ++p;
  }
  return shown;
}

// Waits until fd can be read; false when a termination signal came first
// (its byte stays in the pipe for the window layer's loop). A read on the
// terminal outside Qt's loop would otherwise let the first signal go unseen.
bool InputOrSignal(int fd) {
  pollfd watched[2] = {{fd, POLLIN, 0}, {detail::TerminationSignalFd(), POLLIN, 0}};
  for (;;) {
    int ready = ::poll(watched, watched[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // the read says what is wrong
    if (watched[1].fd >= 0 && (watched[1].revents & POLLIN)) return false;
    if (watched[0].revents) return true;
  }
}

}  // namespace

bool NoDisplayNamed() {
  return !Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM");
}

namespace detail {
void NoteNoDisplay() { someoneToAsk = false; }

std::string PlatformsToTry() {
  if (NoDisplayNamed() || Set("QT_QPA_PLATFORM")) return "";
  const bool x11 = Set("DISPLAY");
  const bool wayland = Set("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const bool waylandFirst = wayland && (!x11 || (session && std::string(session) == "wayland"));
  std::string platforms;
  if (waylandFirst) platforms += "wayland;";
  if (x11) platforms += "xcb;";
  if (wayland && !waylandFirst) platforms += "wayland;";
  return platforms + "offscreen";
}

void NoteDisplayUnreached() {
  someoneToAsk = false;
  const char* named = Set("DISPLAY") ? "DISPLAY" : "WAYLAND_DISPLAY";
  unreachedDisplay = std::string(named) + "=" + std::getenv(named);
}
}  // namespace detail

bool SomeoneToAsk() { return someoneToAsk; }

const char* UnreachedDisplay() { return unreachedDisplay.empty() ? nullptr : unreachedDisplay.c_str(); }
void AskNobody() {
  nobodyAsked = true;
  someoneToAsk = false;
}
bool NobodyAsked() { return nobodyAsked; }

void WriteConsole(ConsoleStream stream, const char* text) {
  if (!text) return;
  EndConsoleProgress();  // other text starts on a line of its own
  std::string shown = Displayable(text);
  WriteAll(stream == ConsoleStream::Error ? STDERR_FILENO : STDOUT_FILENO, shown.data(), shown.size());
}

bool ConsoleIsTerminal() { return !nobodyAsked && isatty(STDIN_FILENO) == 1; }

bool ConsoleOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int ConsoleWidth() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return DEFAULT_WIDTH;
  return size.ws_col;
}

void WriteConsoleProgress(const char* line) {
  if (!line) return;
  std::string shown = "\r" + Displayable(line);
  WriteAll(STDOUT_FILENO, shown.data(), shown.size());
  progressOpen = true;
}

void EndConsoleProgress() {
  if (!std::exchange(progressOpen, false)) return;
  WriteAll(STDOUT_FILENO, "\n", 1);
}

bool ReadConsoleSecret(const char* prompt, char* buffer, int size) {
  return ReadConsoleLine(prompt, buffer, size, false);
}

bool ReadConsoleLine(const char* prompt, char* buffer, int size, bool shown) {
  if (!buffer || size <= 0 || !ConsoleIsTerminal()) return false;
  // Echo off before the prompt shows: an answer typed as soon as it shows
  // is neither echoed nor flushed away by the change.
  EchoOff quiet(STDIN_FILENO, !shown);
  WriteConsole(ConsoleStream::Error, prompt);
  int length = 0;
  for (;;) {
    char c = 0;
    if (!InputOrSignal(STDIN_FILENO)) {
      buffer[0] = '\0';
      WriteConsole(ConsoleStream::Error, "\n");
      return false;
    }
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      buffer[length] = '\0';
      return length > 0;
    }
    if (c == '\n' || c == '\r') break;
    // What does not fit is read and dropped, as the dialog's edit cuts it.
    if (length < size - 1) buffer[length++] = c;
  }
  buffer[length] = '\0';
  return true;
}

namespace testing {

void SetSomeoneToAsk(bool someone) { someoneToAsk = someone; }

}  // namespace testing
}  // namespace win
