// How a run ends: the abort, the failures it counts and its outcome, in one
// place; the exit code of a command-line copy follows from the outcome.
#pragma once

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
// Marks the run as not fully copied (a skipped source, an error of either side).
void NoteFailure();
[[noreturn]] void ShowUsage();
[[noreturn]] void ReportOutOfMemory();
