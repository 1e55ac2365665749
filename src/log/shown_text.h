// How text that came from elsewhere (a remote's names and messages) is
// shown in the window and the log: nothing in it may change how the text
// around it reads, nor hide itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One code point from the front of text, or -1 (and one byte used) when the
// bytes there are no UTF-8 (overlong, surrogate, cut or out of range).
long NextCodePoint(std::string_view text, std::size_t* at);
// Qt breaks a line at these, whatever the widget.
bool IsLineBreakOfQt(long point);
// Bidirectional controls and the formatting characters that show nothing
// (zero-width spaces and joiners, fillers, tags, the byte order mark...).
bool IsInvisibleFormatting(long point);
// text with each invisible formatting character as U+FFFD and each of Qt's
// line breaks as U+2424; every other byte as it came.
std::string WithFormattingShown(std::string_view text);
// A name as one row of a list shows it: the above, and C0 and C1 controls,
// DEL and bytes that are no UTF-8 as visible symbols too.
std::string ShownName(std::string_view name);
