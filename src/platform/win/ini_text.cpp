/*
 * Keeps an INI file as an ordered list of pieces, each a byte range in one of two stores: the text
 * as loaded, or the lines written since. Loading finds only the headers and leaves the lines
 * between them as unsplit bodies. A lookup or change first splits the bodies of the section it
 * names, then searches the entries. Changes replace, insert or drop pieces and leave the loaded
 * bytes alone, so untouched lines come out byte for byte. The views handed out point into the
 * stores, so a later write may invalidate them.
 */
#include "platform/win/ini_text.h"

#include <utility>

#include "platform/dos/ascii.h"

namespace win::detail {
namespace {

constexpr std::string_view SPACES = " \t\v\f\r\n";

std::string_view Trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(SPACES);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACES) - first + 1);
}

bool SameName(std::string_view a, std::string_view b) { return dos::EqualsIgnoringCase(a, b); }

// A line without its line end.
std::string_view Content(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls add(begin, end) for each line of store[begin, end).
template <typename Add>
void ForEachLine(std::string_view store, std::size_t begin, std::size_t end, Add add) {
  for (std::size_t at = begin; at < end;) {
    std::size_t next = store.find('\n', at);
    // A line keeps its '\n', and the last one stops at end even when the store goes on, so the
    // ranges join without gaps.
    std::size_t stop = next == std::string_view::npos || next >= end ? end : next + 1;
    add(at, stop);
    at = stop;
  }
}

}  // namespace

std::string_view CutAtLineEnd(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  return text.substr(0, text.find_first_of(std::string_view("\r\n\0", 3)));
}

// Parse runs first because it chooses lineEnd_. The added line end is then taken into the last
// piece, so a line written after it starts on its own. Empty text has no pieces and gets no line
// end.
IniText::IniText(std::string text) : text_(std::move(text)) {
  Parse();
  if (!text_.empty() && text_.back() != '\n') {
    text_ += lineEnd_;
    pieces_.back().end = text_.size();
  }
}

std::string_view IniText::Store(const Piece& piece) const {
  return piece.written ? written_ : text_;
}

std::string_view IniText::Bytes(const Piece& piece) const {
  return Store(piece).substr(piece.begin, piece.end - piece.begin);
}

// For Header pieces only: their trimmed text is sure to start with '['. "[ Main ] x" gives "Main";
// without a ']' the rest of the line is the name.
std::string_view IniText::SectionName(const Piece& piece) const {
  std::string_view text = Trimmed(Content(Bytes(piece)));
  text.remove_prefix(1);  // "["
  return Trimmed(text.substr(0, text.find(']')));
}

std::string_view IniText::KeyOf(const Piece& piece) const {
  // equals is an offset in the store, not in the line, hence the subtraction.
  return Trimmed(Bytes(piece).substr(0, piece.equals - piece.begin));
}

// Splits at the first '=', so "a = b=c" gives "b=c". A CR or NUL left inside the line ends the
// value.
std::string_view IniText::ValueOf(const Piece& piece) const {
  std::string_view line = Content(Bytes(piece));
  return CutAtLineEnd(Trimmed(line.substr(piece.equals - piece.begin + 1)));
}

IniText::Piece IniText::Classify(std::string_view store, std::size_t begin, std::size_t end,
                                 bool written) {
  Piece piece{begin, end, 0, LineKind::Other, written};
  std::string_view line = Content(store.substr(begin, end - begin));
  std::size_t first = line.find_first_not_of(SPACES);
  // Blank lines and lines starting with ';' stay Other even when they hold an '='.
  if (first == std::string_view::npos || line[first] == ';') return piece;
  if (line[first] == '[') {
    piece.kind = LineKind::Header;
  } else if (std::size_t equals = line.find('=', first); equals != std::string_view::npos) {
    piece.kind = LineKind::Entry;
    piece.equals = begin + equals;
  }
  return piece;
}

// Adds a line to the pieces; a line of the kind given (Other or Body) joins
// the piece before it when that is of the same kind and store.
void IniText::AddLine(std::vector<Piece>* pieces, Piece line, LineKind joins) {
  // A piece is one unbroken range, so lines join only where one ends exactly at the start of the
  // next.
  if (line.kind == joins && !pieces->empty() && pieces->back().kind == joins &&
      pieces->back().written == line.written && pieces->back().end == line.begin) {
    pieces->back().end = line.end;
    return;
  }
  pieces->push_back(line);
}

// One pass over the text: headers, and the bodies between them.
void IniText::Parse() {
  std::size_t newline = text_.find('\n');
  // The first line break decides for the whole file: written lines end in CR LF only if it does.
  if (newline != std::string::npos && newline > 0 && text_[newline - 1] == '\r') lineEnd_ = "\r\n";
  ForEachLine(text_, 0, text_.size(), [&](std::size_t begin, std::size_t end) {
    Piece line = Classify(text_, begin, end, false);
    if (line.kind != LineKind::Header) line.kind = LineKind::Body;
    AddLine(&pieces_, line, LineKind::Body);
  });
}

// Splits the bodies of the section into entries and other lines.
void IniText::ExpandSection(std::string_view section) {
  // A body directly after a matching header means the section is not split yet. Once it is,
  // repeated calls return here without rebuilding the list.
  bool needed = false;
  for (std::size_t i = 0; i + 1 < pieces_.size() && !needed; ++i)
    needed = pieces_[i].kind == LineKind::Header && pieces_[i + 1].kind == LineKind::Body &&
             SameName(SectionName(pieces_[i]), section);
  if (!needed) return;
  std::vector<Piece> expanded;
  expanded.reserve(pieces_.size());
  bool inside = false;
  for (const Piece& piece : pieces_) {
    if (piece.kind == LineKind::Header) inside = SameName(SectionName(piece), section);
    if (!inside || piece.kind != LineKind::Body) {
      expanded.push_back(piece);
      continue;
    }
    std::string_view store = Store(piece);
    ForEachLine(store, piece.begin, piece.end, [&](std::size_t begin, std::size_t end) {
      AddLine(&expanded, Classify(store, begin, end, piece.written), LineKind::Other);
    });
  }
  pieces_ = std::move(expanded);
}

// Calls visit(index) for each entry of every part of the section, in file
// order, until it returns true.
template <typename Visit>
void IniText::ForEachEntry(std::string_view section, Visit visit) const {
  // Lines before the first header belong to no section, so they are never visited.
  bool inside = false;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    if (piece.kind == LineKind::Header) {
      inside = SameName(SectionName(piece), section);
    } else if (inside && piece.kind == LineKind::Entry && visit(i)) {
      return;
    }
  }
}

// The first match in file order wins when a key occurs twice. The index holds only until pieces_
// changes.
std::size_t IniText::FindKey(std::string_view section, std::string_view key) const {
  std::size_t found = NONE;
  ForEachEntry(section, [&](std::size_t i) {
    if (!SameName(KeyOf(pieces_[i]), key)) return false;
    found = i;
    return true;
  });
  return found;
}

// Where a new key of the section goes: after the last entry of its first
// part, or right after its header. NONE when there is no such section.
std::size_t IniText::InsertionPoint(std::string_view section) const {
  std::size_t at = NONE;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    if (piece.kind == LineKind::Header) {
      // Stops at the next header, even one of the same name. With pieces [A], a=1, a comment and
      // [B], at goes from 1 to 2, so the new key lands before the comment. The section must be
      // split already, as entries inside a body are not seen.
      if (at != NONE) break;
      if (SameName(SectionName(piece), section)) at = i + 1;
    } else if (at != NONE && piece.kind == LineKind::Entry) {
      at = i + 1;
    }
  }
  return at;
}

bool IniText::EndsWithBlankLine() const {
  if (pieces_.empty()) return true;
  // The last piece may be a body of many lines, so only its last line is tested: "a=1\n\n" ends
  // blank, "a=1\n" does not.
  std::string_view last = Content(Bytes(pieces_.back()));
  std::size_t lineStart = last.rfind('\n');
  last.remove_prefix(lineStart == std::string_view::npos ? 0 : lineStart + 1);
  return Trimmed(last).empty();
}

// Appending may move written_, which breaks views into it but not the pieces, since they hold
// offsets. Replaced lines stay in written_ with no piece pointing at them.
IniText::Piece IniText::WrittenLine(std::string_view line) {
  std::size_t begin = written_.size();
  written_.append(line);
  written_.append(lineEnd_);
  return Classify(written_, begin, written_.size(), true);
}

// Leaves *value untouched when the key is not found.
bool IniText::Find(std::string_view section, std::string_view key, std::string_view* value) {
  ExpandSection(section);
  std::size_t line = FindKey(section, key);
  if (line == NONE) return false;
  *value = ValueOf(pieces_[line]);
  return true;
}

// A key that occurs twice is listed twice.
std::vector<std::string_view> IniText::Keys(std::string_view section) {
  ExpandSection(section);
  std::vector<std::string_view> keys;
  ForEachEntry(section, [&](std::size_t i) {
    keys.push_back(KeyOf(pieces_[i]));
    return false;
  });
  return keys;
}

std::vector<std::string_view> IniText::Sections() const {
  std::vector<std::string_view> names;
  for (const Piece& piece : pieces_)
    if (piece.kind == LineKind::Header) names.push_back(SectionName(piece));
  return names;
}

void IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
  ExpandSection(section);
  if (std::size_t line = FindKey(section, key); line != NONE) {
    // The key as the file spells it.
    std::string entry(KeyOf(pieces_[line]));
    // entry is a copy because the key may itself lie in written_, which this append can move.
    // "Host = a" set to b becomes "Host=b"; later duplicates keep their values.
    pieces_[line] = WrittenLine(entry.append("=").append(value));
    return;
  }
  std::string entry = std::string(key).append("=").append(value);
  if (std::size_t at = InsertionPoint(section); at != NONE) {
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(at), WrittenLine(entry));
    return;
  }
  // A new section is set off by a blank line, unless the file is empty or already ends with one.
  if (!EndsWithBlankLine()) pieces_.push_back(WrittenLine(""));
  pieces_.push_back(WrittenLine("[" + std::string(section) + "]"));
  pieces_.push_back(WrittenLine(entry));
}

void IniText::RemoveKey(std::string_view section, std::string_view key) {
  ExpandSection(section);
  // Removes duplicates in all parts of the section; each erase shifts the indexes, so the search
  // starts again.
  for (std::size_t i; (i = FindKey(section, key)) != NONE;)
    pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(i));
}

void IniText::RemoveSection(std::string_view section) {
  ExpandSection(section);
  std::vector<Piece> kept;
  kept.reserve(pieces_.size());
  bool inside = false;
  for (const Piece& piece : pieces_) {
    // Everything from a matching header up to the next header goes, comments included, for every
    // part of that name.
    if (piece.kind == LineKind::Header) inside = SameName(SectionName(piece), section);
    if (!inside) kept.push_back(piece);
  }
  pieces_ = std::move(kept);
}

// Neighbours in the same store go out as one run.
std::vector<std::string_view> IniText::Runs() const {
  std::vector<std::string_view> runs;
  for (std::size_t i = 0; i < pieces_.size();) {
    std::size_t j = i + 1;
    // Offsets must meet as well as stores: replacing one line in the middle of the loaded text
    // gives three runs, while an unchanged file is a single one.
    while (j < pieces_.size() && pieces_[j].written == pieces_[i].written &&
           pieces_[j].begin == pieces_[j - 1].end)
      ++j;
    runs.push_back(Store(pieces_[i]).substr(pieces_[i].begin, pieces_[j - 1].end - pieces_[i].begin));
    i = j;
  }
  return runs;
}

std::string IniText::Whole() const {
  std::string whole;
  for (std::string_view run : Runs()) whole.append(run);
  return whole;
}

}  // namespace win::detail
