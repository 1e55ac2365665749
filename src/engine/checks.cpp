/*
 * Answers yes or no about user names and local paths, and logs the matching complaints through
 * separate functions.
 */
#include "engine/checks.h"

#include "engine/records.h"
#include "log/log.h"
#include "platform/dos/dos.h"

// An empty name passes, since no character refuses it; SplitRemote turns an empty user into none
// beforehand.
int IsValidUserName(const char* name) {
  for (const char* p = name; *p; ++p) {
    char c = *p;
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) return 0;
  }
  return 1;
}

int IsDirectory(const char* path) {
  dos::Stat status;
  return dos::stat(path, &status) == 0 && status.isDirectory ? 1 : 0;
}

void WarnInvalidUserName(const char* name) { LogError("rcp: invalid user name %s\n", name); }

void WarnNotADirectory(const char* path) {
  LogError("rcp: %s: %s.\r\n", PrintableName(path).c_str(), "not a directory!");
}
