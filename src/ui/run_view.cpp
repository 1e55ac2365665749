// The main window's view of a run: the Local filename prompt, the byte
// counter in the Cur dir field, and Send as the Abort button.
#include <charconv>
#include <optional>
#include <string>

#include "app/app.h"
#include "engine/view.h"
#include "platform/win/win.h"
#include "ui/testing.h"
#include "ui/ui.h"

namespace {

constexpr win::LRESULT NAME_ACCEPTED = 1;

class MainWindowView : public RunView {
 public:
  std::optional<std::string> AskLocalName(std::string proposed, bool mustBeConfirmed) override {
    localNameMustBeConfirmed = mustBeConfirmed;
    win::LRESULT result = win::DialogBoxParam(app.instance, LOCALFILE_TEMPLATE, app.mainWindow,
                                              LOCALFILEDLG,
                                              reinterpret_cast<win::LPARAM>(proposed.data()));
    // Anything but acceptance, a dialog that failed to open included, ends the run.
    if (result != NAME_ACCEPTED) return std::nullopt;
    return localNameResult;
  }
  void ShowBytes(std::int64_t bytes) override { ShowNumber(app.mainWindow, IDC_CURDIR, bytes); }
  win::HWND AbortControl() override { return win::GetDlgItem(app.mainWindow, IDC_SEND); }
};

MainWindowView mainWindowView;

}  // namespace

void InstallMainWindowView() { InstallRunView(&mainWindowView); }

void ShowNumber(win::HWND window, int controlId, std::int64_t value) {
  NoteNumberShown(controlId, value);
  // Written every second block of a transfer: to_chars, not a printf.
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits - 1, value);
  *end = '\0';
  win::SetDlgItemText(window, controlId, digits);
}
