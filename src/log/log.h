// Log output: formatted text delivered line by line to the main window's log.
#pragma once

#include "platform/win/win.h"

// The main window's private message carrying one log line (lParam: const char*).
inline constexpr win::UINT WM_LOGLINE = win::WM_USER + 1;

int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a line that reports a failure (a local one, the remote's, a
// lost connection): a command-line copy also writes it to standard error.
int LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// True when the last text logged did not end its line ("name (n bytes) ").
bool LogLineOpen();
// Ends the log's line when the last text left it open, so that what comes
// next starts a row of its own.
void EndOpenLogLine();
// Where the log also goes on the terminal: every line to standard output
// (no display: the log is all the user sees), error lines to standard error
// (a command-line copy). With both, an error line goes to standard error only.
void EchoLogLines(bool everyLine);
void EchoLogErrors(bool errors);
bool LogErrorsEchoed();
// Ends a line the terminal was left in the middle of (an error text that has
// no line end of its own), once the copy is over.
void EndEchoedLines();
int FormatString(char* buffer, int capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The main window's handling of WM_LOGLINE: appends the line to the log control.
void AppendLogLine(const char* line);
