// How a run ends: the abort, the failures it counts and its outcome, in one
// place; the exit code of a command-line copy follows from the outcome.
#pragma once

#include "platform/win/win.h"

// How the last run ended, for the exit code of a command-line copy.
enum class RunOutcome {
  Copied,      // every file went through
  Failed,      // an error of either side, a skipped source, a lost connection, an abort
  UsageError,  // the words could not be run: an unknown switch, too few arguments
  Aborted,     // the user's Abort or close
};

// Exit codes: of the copy given on the command line, or 0 without one.
inline constexpr int EXIT_COPIED = 0;   // every file went through
inline constexpr int EXIT_FAILED = 1;   // an error of either side, a skipped source, no connection
inline constexpr int EXIT_USAGE = 2;    // an unknown switch or too few words: nothing was run
inline constexpr int EXIT_ABORTED = 3;  // the user's Abort or close ended the copy

int ExitCodeOf(RunOutcome outcome);

[[noreturn]] void AbortTransfer(int code);
// The user's Abort click or close ends the run as AbortTransfer does.
[[noreturn]] void AbortByUser();
// After a failed socket call: a blocking call the user cancelled (WSAEINTR)
// ends the run as the user's abort; otherwise nothing happens.
void AbortIfCancelled();
// Whether a message ends the running copy: the user's Abort (anything queued
// for the abort control, which is its click on the way, or the click's notice
// to the control's window) or a close of the copy's window. A null handle
// stands for what the run does not have, or what the caller leaves to others.
bool MessageEndsRun(const win::MSG& msg, win::HWND abortControl, win::HWND window);
// Whether such a message waits in the queue, not yet handled: for the abort
// control, or the window's close or its notice of the control's click.
bool RunEndQueued(win::HWND abortControl, win::HWND window);
// Marks the run as not fully copied (a skipped source, an error of either side).
void NoteFailure();
[[noreturn]] void ShowUsage();
[[noreturn]] void ReportOutOfMemory();
