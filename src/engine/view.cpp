/*
 * Keeps one process-wide pointer to the current view, which starts at and falls back to a static
 * do-nothing object, so CurrentRunView can dereference it without a null check.
 */
#include "engine/view.h"

namespace {

class NoView : public RunView {
 public:
  LocalNameAnswer AskLocalName(std::string, const ReceivedThisCopy&) override { return {}; }
  void BeginFile(const std::string&, std::int64_t) override {}
  void ShowBytes(std::int64_t) override {}
  win::HWND AbortControl() override { return win::NULL_HWND; }
};

NoView noView;
RunView* installed = &noView;  // InstallRunView sets; start-up installs the main window's

}  // namespace

void InstallRunView(RunView* view) { installed = view ? view : &noView; }

RunView& CurrentRunView() { return *installed; }
