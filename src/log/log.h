// Log output: formatted text delivered line by line to the main window's log.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/win.h"

// The main window's private message carrying one log line (lParam: const char*).
inline constexpr win::UINT WM_LOGLINE = win::WM_USER + 1;

int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int FormatString(char* buffer, int capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ShowSocketError(const char* text);
void ShowNumber(win::HWND window, int controlId, std::int64_t value);
// For tests: sees every number ShowNumber writes.
using NumberObserver = void (*)(int controlId, std::int64_t value);
void SetNumberObserver(NumberObserver observer);
// text as one word of a POSIX shell: as it stands when nothing in it is
// special, else in single quotes (a quote as '\'').
std::string ShellWord(const std::string& text);
// The main window's handling of WM_LOGLINE: appends the line to the log control.
void AppendLogLine(const char* line);
