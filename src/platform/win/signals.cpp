// Termination signals as a close of the program's windows. The handler only
// writes a byte into a pipe; Qt's notifier for the pipe's other end runs in
// the layer's loops and, like every Qt event, only queues messages: a close
// for each window without an owner, the way its close box does, so that a
// copy in progress is aborted and the program ends as after a close. A
// modal dialog would hold that close back until someone answers it: each
// gets the Cancel that Escape gives, through its own procedure, first.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "platform/win/internal.h"
#include "platform/win/testing.h"

namespace win {
namespace {

constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

struct SignalPipe {
  int read = -1;
  int write = -1;
  std::unique_ptr<QSocketNotifier> notifier;
};
SignalPipe& ThePipe() {
  static SignalPipe pipe;
  return pipe;
}

// Set by the handler only; ReleaseTerminationSignals puts it back.
std::atomic<int> signalsTaken{0};
int wakeFd = -1;  // the pipe's writing end, as the handler sees it

void SetHandler(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // One handler at a time: the second of two signals sent together is a
  // second signal.
  for (int other : TERMINATION_SIGNALS) sigaddset(&action.sa_mask, other);
  action.sa_flags = SA_RESTART;
  sigaction(number, &action, nullptr);
}

// No work here: the first signal wakes the loop, a second ends the process
// at once, by its own signal (the handler blocks it until it returns).
extern "C" void OnTerminationSignal(int number) {
  if (signalsTaken.fetch_add(1) > 0) {
    SetHandler(number, SIG_DFL);
    raise(number);
    return;
  }
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(wakeFd, &byte, 1);
  errno = saved;
}

// A box waits in Qt's own loop, where no queued message is handled: it is
// answered with Cancel (or its only button) so the close can go ahead.
void AnswerOpenBoxes() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible()) box->reject();
  }
}

// Innermost first: a dialog opened over another was made later, so its
// handle is higher, and only its loop takes messages until it ends. Each
// Cancel reaches the dialog before the close of the window below it.
void CancelModalDialogs() {
  std::vector<HWND> dialogs;
  for (HWND handle : detail::TopLevels()) {
    detail::Window* window = detail::Find(handle);
    if (window && window->modal && !window->ended && !window->destroying) dialogs.push_back(handle);
  }
  std::sort(dialogs.begin(), dialogs.end(), std::greater<>());
  for (HWND dialog : dialogs)
    detail::Post({dialog, WM_COMMAND, IDCANCEL,
                  MakeCommandLParam(GetDlgItem(dialog, IDCANCEL), BN_CLICKED)});
}

void CloseWindowsWithoutOwner() {
  for (HWND handle : detail::TopLevels()) {
    detail::Window* window = detail::Find(handle);
    if (window && window->owner == NULL_HWND && !window->destroying)
      detail::Post({handle, WM_SYSCOMMAND, SC_CLOSE, 0});
  }
}

void TakeSignal() {
  char bytes[64];
  while (::read(ThePipe().read, bytes, sizeof bytes) > 0) {
  }
  CancelModalDialogs();
  CloseWindowsWithoutOwner();
  AnswerOpenBoxes();
}

}  // namespace

namespace detail {
int TerminationSignalFd() { return ThePipe().read; }
}  // namespace detail

void CloseOnTerminationSignals() {
  SignalPipe& pipe = ThePipe();
  if (pipe.notifier || !QApplication::instance()) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pipe.read = ends[0];
  pipe.write = ends[1];
  wakeFd = pipe.write;
  pipe.notifier = std::make_unique<QSocketNotifier>(pipe.read, QSocketNotifier::Read);
  QObject::connect(pipe.notifier.get(), &QSocketNotifier::activated, [] { TakeSignal(); });
  for (int number : TERMINATION_SIGNALS) SetHandler(number, OnTerminationSignal);
}

bool TerminationSignalCame() { return signalsTaken.load() > 0; }

namespace testing {

void ReleaseTerminationSignals() {
  SignalPipe& pipe = ThePipe();
  for (int number : TERMINATION_SIGNALS) SetHandler(number, SIG_DFL);
  pipe.notifier.reset();
  if (pipe.read >= 0) ::close(pipe.read);
  if (pipe.write >= 0) ::close(pipe.write);
  pipe.read = pipe.write = wakeFd = -1;
  signalsTaken = 0;
}

}  // namespace testing
}  // namespace win
