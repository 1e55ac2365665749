// What a fetch asked for: a remote source may only send the names that the
// last component of the requested path matches, read as a shell pattern.
#pragma once

#include <string>
#include <string_view>

void SetFetchRequest(std::string_view remotePath);
void ClearFetchRequest();
// True when name may be received at the top level of the running fetch.
bool FetchNameAllowed(std::string_view name);
// Shell pattern matching: * ? [set] [!set] \x and {a,b} alternatives.
bool MatchesShellPattern(std::string_view pattern, std::string_view name);
