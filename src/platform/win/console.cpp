// The terminal the program was started from, and whether anyone sits at a
// display to answer a dialog.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/win/internal.h"
#include "platform/win/testing.h"

namespace win {
namespace {

bool someoneToAsk = true;  // StartPlatform; tests set it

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
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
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

}  // namespace

bool NoDisplayNamed() {
  return !Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM");
}

namespace detail {
void NoteNoDisplay() { someoneToAsk = false; }
}  // namespace detail

bool SomeoneToAsk() { return someoneToAsk; }

void WriteConsole(ConsoleStream stream, const char* text) {
  if (!text) return;
  std::string shown;
  for (const char* p = text; *p; ++p)
    if (!(p[0] == '\r' && p[1] == '\n')) shown += *p;
  WriteAll(stream == ConsoleStream::Error ? STDERR_FILENO : STDOUT_FILENO, shown.data(), shown.size());
}

bool ConsoleIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool ReadConsoleSecret(const char* prompt, char* buffer, int size) {
  if (!buffer || size <= 0 || !ConsoleIsTerminal()) return false;
  WriteConsole(ConsoleStream::Error, prompt);
  EchoOff quiet(STDIN_FILENO);
  int length = 0;
  for (;;) {
    char c = 0;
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
