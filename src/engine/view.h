// What a run asks of whoever shows it: a local name for each received file,
// the byte counter, the control that ends a send. The user interface installs
// its own at start-up; until then a run shows nothing, and a received file
// ends it as a name prompt that cannot open does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win/win.h"

class RunView {
 public:
  virtual ~RunView() = default;
  // The local path a received file goes to, offered proposed; nothing when
  // the user ends the run. mustBeConfirmed asks even for a name that needs
  // no change.
  virtual std::optional<std::string> AskLocalName(std::string proposed, bool mustBeConfirmed) = 0;
  // The bytes of the file moving now.
  virtual void ShowBytes(std::int64_t bytes) = 0;
  // The control whose click ends a send; none, and nothing ends it so.
  virtual win::HWND AbortControl() = 0;
};

// The view stays the caller's; null goes back to showing nothing.
void InstallRunView(RunView* view);
RunView& CurrentRunView();
