// The message queue and the loops that run program code: GetMessage and
// DispatchMessage, PeekMessage pumps, SendMessage. Qt only ever adds to the
// queue; program procedures are called from here and from SendMessage alone.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>

#include <time.h>

#include <cstdint>
#include <deque>

#include "platform/win/internal.h"

namespace win {
namespace detail {
namespace {

// Asking Qt more often than once a display frame gains nothing: a click is
// still seen within a frame, and a counter repaints at most 60 times a second.
constexpr std::int64_t QT_PUMP_INTERVAL_NS = 16'000'000;

// The pump runs after every 512-byte block. The coarse clock is read from
// memory, never from the hardware; its ticks of a few ms are fine here.
std::int64_t CoarseNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Queue {
  std::deque<MSG> messages;  // Post adds, the loops take
  bool quitPending = false;  // PostQuitMessage sets, taking WM_QUIT clears
  int quitCode = 0;
  bool pumped = false;       // Qt has run from here at least once
  std::int64_t lastPumpNs = 0;  // when, on the coarse clock
};
Queue& TheQueue() {
  static Queue queue;
  return queue;
}

void NotePump() {
  Queue& queue = TheQueue();
  queue.pumped = true;
  queue.lastPumpNs = CoarseNanoseconds();
}

void LetQtRun() {
  Queue& queue = TheQueue();
  if (queue.pumped && CoarseNanoseconds() - queue.lastPumpNs < QT_PUMP_INTERVAL_NS) return;
  FlushLabelTexts();
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
  NotePump();
}

bool IsOrBelongsTo(HWND handle, HWND filter) {
  if (filter == NULL_HWND || handle == filter) return true;
  Window* window = Find(handle);
  return window && !window->topLevel && window->parent == filter;
}

bool Matches(const MSG& msg, HWND window, UINT first, UINT last) {
  if (!IsOrBelongsTo(msg.hwnd, window)) return false;
  if (first == 0 && last == 0) return true;
  return msg.message >= first && msg.message <= last;
}

// The next matching message; WM_QUIT only when nothing else matches, whatever
// the filter, as on Windows.
bool Take(MSG* out, HWND window, UINT first, UINT last, bool remove) {
  Queue& queue = TheQueue();
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (!Matches(*it, window, first, last)) continue;
    *out = *it;
    if (remove) queue.messages.erase(it);
    return true;
  }
  if (!queue.quitPending) return false;
  *out = MSG{NULL_HWND, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0};
  if (remove) queue.quitPending = false;
  return true;
}

}  // namespace

void Post(const MSG& msg) {
  TheQueue().messages.push_back(msg);
  // A loop may be waiting in Qt for exactly this.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

void PostNotify(HWND control, WORD code) { Post({control, WM_CONTROL_NOTIFY, code, 0}); }

void PurgeMessagesFor(HWND handle) {
  auto& messages = TheQueue().messages;
  std::erase_if(messages, [handle](const MSG& msg) { return msg.hwnd == handle; });
}

void ClearQueue() {
  Queue& queue = TheQueue();
  queue.messages.clear();
  queue.quitPending = false;
  queue.quitCode = 0;
}

void WaitInQt() {
  if (!QCoreApplication::instance()) return;
  FlushLabelTexts();
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // No Qt event loop runs, so objects Qt deletes later are deleted here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  NotePump();
}

bool TakeForModalLoop(MSG* msg, bool* quit) {
  LetQtRun();
  Queue& queue = TheQueue();
  *quit = queue.quitPending;
  if (queue.messages.empty()) return false;
  *msg = queue.messages.front();
  queue.messages.pop_front();
  return true;
}

}  // namespace detail

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  detail::Window* target = detail::Find(window);
  if (!target) return 0;
  if (!target->topLevel) return detail::ControlMessage(window, message, wParam, lParam);
  if (target->wndProc) return target->wndProc(window, message, wParam, lParam);
  if (target->dlgProc) {
    BOOL handled = target->dlgProc(window, message, wParam, lParam);
    if (handled || message == WM_INITDIALOG) return handled;
  }
  return detail::DefDialogProc(window, message, wParam, lParam);
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window != NULL_HWND && !detail::Find(window)) return FALSE_;
  detail::Post({window, message, wParam, lParam});
  return TRUE_;
}

void PostQuitMessage(int exitCode) {
  auto& queue = detail::TheQueue();
  queue.quitPending = true;
  queue.quitCode = exitCode;
}

BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last) {
  for (;;) {
    if (detail::Take(msg, window, first, last, true)) return msg->message == WM_QUIT ? FALSE_ : TRUE_;
    detail::WaitInQt();
  }
}

BOOL PeekMessage(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
  detail::LetQtRun();
  return detail::Take(msg, window, first, last, remove & PM_REMOVE) ? TRUE_ : FALSE_;
}

BOOL TranslateMessage(const MSG*) { return FALSE_; }

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg || msg->hwnd == NULL_HWND) return 0;
  return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL IsDialogMessage(HWND, MSG*) { return FALSE_; }

void ProcessPlatformEvents() {
  if (!QCoreApplication::instance()) return;
  detail::FlushLabelTexts();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace win
