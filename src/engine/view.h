// What a run asks of whoever shows it: a local name for each received file,
// the file moving and its byte count, the control that ends a send. The user interface installs
// its own at start-up; until then a run shows nothing, and a received file
// ends it as a name prompt that cannot open does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win/win.h"

// The answer to a local name: the path, the file left out, or the run ended
// (Interrupted: by a termination signal, which makes the run an abort).
struct LocalNameAnswer {
  enum Kind { Accepted, NotReceived, EndsRun, Interrupted } kind = EndsRun;
  std::string path;  // Accepted
};

// Whether a local path names a file this copy has already received: such a
// name is never proposed nor accepted, so no file of the copy replaces another.
using ReceivedThisCopy = std::function<bool(const std::string& path)>;

class RunView {
 public:
  virtual ~RunView() = default;
  // A run begins: what the view learnt of the file system in the last one
  // may no longer hold.
  virtual void BeginRun() {}
  // Where a received file goes, offered proposed; received tells the names
  // this copy has taken already.
  virtual LocalNameAnswer AskLocalName(std::string proposed, const ReceivedThisCopy& received) = 0;
  // A file begins to move: its name as shown and its size.
  virtual void BeginFile(const std::string& name, std::int64_t size) = 0;
  // The bytes of the file moving now.
  virtual void ShowBytes(std::int64_t bytes) = 0;
  // The control whose click ends a send; none, and nothing ends it so.
  virtual win::HWND AbortControl() = 0;
};

// The view stays the caller's; null goes back to showing nothing.
void InstallRunView(RunView* view);
RunView& CurrentRunView();
