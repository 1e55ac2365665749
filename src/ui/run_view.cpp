// The main window's view of a run: the Local filename prompt, the byte
// counter in the Cur dir field and the title, and Send as the Abort button.
#include <charconv>
#include <cstdio>
#include <iterator>
#include <string>

#include "app/app.h"
#include "engine/view.h"
#include "platform/win/win.h"
#include "ui/testing.h"
#include "ui/ui.h"

namespace {

constexpr char MAIN_TITLE[] = "Tarn";
// The title changes at most this often: a tree of small files would
// otherwise retitle the window for every file.
constexpr std::uint32_t TITLE_INTERVAL_MS = 200;

// The file whose counts the title shows; BeginFileProgress sets it.
struct FileProgress {
  bool active = false;
  std::string name;
  std::int64_t size = 0;
  std::uint32_t startTick = 0;
  bool titleChanged = false;      // the title is not MAIN_TITLE
  bool titled = false;            // the title has shown a count since the run began
  std::uint32_t lastTitleTick = 0;
};
FileProgress progress;

void ShowProgressInTitle(std::int64_t done) {
  std::uint32_t now = win::GetTickCount();
  if (progress.titled && now - progress.lastTitleTick < TITLE_INTERVAL_MS) return;
  progress.titled = true;
  progress.lastTitleTick = now;
  const std::int64_t percent = progress.size > 0 ? done * 100 / progress.size : 100;
  std::string title = std::string(MAIN_TITLE) + " - " + std::to_string(percent) + "% " + progress.name;
  // A rate over the first moments of a file says little.
  std::uint32_t elapsed = now - progress.startTick;
  if (elapsed >= TITLE_INTERVAL_MS) title += " - " + RateText(done, elapsed);
  win::SetWindowText(app.mainWindow, title.c_str());
  progress.titleChanged = true;
}


class MainWindowView : public RunView {
 public:
  void BeginRun() override { ForgetShownDirectories(); }
  LocalNameAnswer AskLocalName(std::string proposed, const ReceivedThisCopy& received) override {
    LocalNameChoice choice = ChooseLocalName(app.mainWindow, std::move(proposed), received);
    if (choice.result == LOCALNAME_NOT_RECEIVED) return {LocalNameAnswer::NotReceived, {}};
    // Anything but acceptance, a dialog that failed to open included, ends the run.
    if (choice.result != LOCALNAME_ACCEPTED)
      return {win::TerminationSignalCame() ? LocalNameAnswer::Interrupted : LocalNameAnswer::EndsRun, {}};
    return {LocalNameAnswer::Accepted, std::move(choice.path)};
  }
  void BeginFile(const std::string& name, std::int64_t size) override {
    BeginFileProgress(name.c_str(), size);
    BeginTerminalProgress(name, size);
  }
  void ShowBytes(std::int64_t bytes) override {
    ShowNumber(app.mainWindow, IDC_CURDIR, bytes);
    ShowTerminalProgress(bytes);
  }
  win::HWND AbortControl() override { return win::GetDlgItem(app.mainWindow, IDC_SEND); }
};

MainWindowView mainWindowView;

}  // namespace

void InstallMainWindowView() { InstallRunView(&mainWindowView); }

void BeginFileProgress(const char* name, std::int64_t size) {
  progress.active = true;
  progress.name = name ? name : "";
  progress.size = size;
  progress.startTick = win::GetTickCount();
  // A file that stalls at its start shows as well.
  ShowProgressInTitle(0);
}

void EndFileProgress() {
  EndTerminalProgress();
  const bool changed = progress.titleChanged;
  progress = FileProgress{};
  if (changed) win::SetWindowText(app.mainWindow, MAIN_TITLE);
}

std::string RateText(std::int64_t bytes, std::uint32_t milliseconds) {
  const double perSecond = milliseconds ? static_cast<double>(bytes) * 1000.0 / milliseconds : 0.0;
  static constexpr const char* UNITS[] = {"B/s", "kB/s", "MB/s", "GB/s"};
  double shown = perSecond;
  std::size_t unit = 0;
  while (shown >= 1000.0 && unit + 1 < std::size(UNITS)) {
    shown /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, shown < 10.0 && unit > 0 ? "%.1f %s" : "%.0f %s", shown, UNITS[unit]);
  return text;
}

void ShowNumber(win::HWND window, int controlId, std::int64_t value) {
  NoteNumberShown(controlId, value);
  if (progress.active && controlId == IDC_CURDIR) ShowProgressInTitle(value);
  // Written every second block of a transfer: to_chars, not a printf.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits - 1, value);
  *end = '\0';
  win::SetDlgItemText(window, controlId, digits);
}
