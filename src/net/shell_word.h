// Text as a word of a POSIX shell, for remote commands and pasted lines.
#pragma once

#include <string>

// text as one word of a POSIX shell: as it stands when nothing in it is
// special, else in single quotes (a quote as '\'').
std::string ShellWord(const std::string& text);
