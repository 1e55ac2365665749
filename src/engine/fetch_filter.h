// What a fetch asked for: a remote source may only send the names that the
// last component of a word of the requested path matches, read as a shell
// pattern. The remote shell splits the path into words, so may we.
#pragma once

#include <string>
#include <string_view>

void SetFetchRequest(std::string_view remotePath);
void ClearFetchRequest();
// True when name may be received at the top level of the running fetch.
bool FetchNameAllowed(std::string_view name);
// Shell pattern matching: * ? [set] [!set] [[:class:]] \x and {a,b} alternatives.
bool MatchesShellPattern(std::string_view pattern, std::string_view name);
