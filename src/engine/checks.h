// The checks of a copy's words and local paths, and the warnings for them.
#pragma once

// The checks report nothing: their callers warn, then count, where they fail.
int IsValidUserName(const char* name);
int IsDirectory(const char* path);
void WarnInvalidUserName(const char* name);
void WarnNotADirectory(const char* path);
