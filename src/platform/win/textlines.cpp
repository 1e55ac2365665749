/*
 * Stores and edits text as one byte buffer plus a table of line starts, and converts between
 * places, positions and UTF-16 columns. "ab" and "cd" are kept as "abcd" with starts 0 and 2; the
 * break exists only in the table, and counting it as two puts the second line at position 4. Each
 * edit therefore changes both arrays and then shifts the starts of the lines behind it. The table
 * is never empty, which the line and length arithmetic relies on.
 */
#include "platform/win/textlines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace win::detail {

template <typename T>
PlainArray<T>::~PlainArray() {
  std::free(data_);
}

template <typename T>
void PlainArray<T>::reserve(std::size_t wanted) {
  // realloc moves the values as raw bytes and runs no constructors, so only trivially copyable
  // types may be kept here.
  static_assert(std::is_trivially_copyable_v<T>);
  if (wanted <= capacity_) return;
  // Doubling keeps repeated appends cheap: with 64 in use, a wish for 65 gives 128, while one for
  // 500 gives exactly 500.
  std::size_t capacity = std::max({wanted, capacity_ * 2, std::size_t{64}});
  void* grown = std::realloc(data_, capacity * sizeof(T));
  // A failed realloc leaves the old block in place, and no member has changed yet, so the array
  // still holds its old values.
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<T*>(grown);
  capacity_ = capacity;
}

template <typename T>
void PlainArray<T>::insertFilled(std::size_t at, std::size_t count) {
  reserve(size_ + count);
  std::memmove(data_ + at + count, data_ + at, (size_ - at) * sizeof(T));
  size_ += count;
}

template <typename T>
void PlainArray<T>::insert(std::size_t at, const T* values, std::size_t count) {
  if (count == 0) return;
  insertFilled(at, count);
  std::memcpy(data_ + at, values, count * sizeof(T));
}

template <typename T>
void PlainArray<T>::erase(std::size_t from, std::size_t to) {
  std::memmove(data_ + from, data_ + to, (size_ - to) * sizeof(T));
  size_ -= to - from;
}

template <typename T>
void PlainArray<T>::clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// The member definitions are in this source file, so another element type needs its own line here
// to link.
template class PlainArray<char>;
template class PlainArray<std::uint64_t>;

namespace {

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

TextLines::TextLines() { clear(); }

void TextLines::clear() {
  bytes_.clear();
  starts_.clear();
  std::uint64_t first = 0;
  starts_.insert(0, &first, 1);
}

// The view points into the buffer and holds only until the next edit. The index must be below
// lineCount().
std::string_view TextLines::line(std::size_t index) const {
  std::size_t from = starts_[index];
  std::size_t to = index + 1 < starts_.size() ? starts_[index + 1] : bytes_.size();
  return {bytes_.data() + from, to - from};
}

std::uint64_t TextLines::length() const { return bytes_.size() + 2 * (starts_.size() - 1); }

LinePos TextLines::end() const { return {lineCount() - 1, line(lineCount() - 1).size()}; }

std::uint64_t TextLines::position(LinePos at) const { return offset(at) + 2 * at.line; }

LinePos TextLines::at(std::uint64_t position) const {
  if (position >= length()) return end();
  // The last line that begins at or before position.
  std::size_t low = 0, high = starts_.size() - 1;
  while (low < high) {
    // Rounding up makes low = middle progress when two lines are left; rounding down would repeat
    // the same step forever.
    std::size_t middle = (low + high + 1) / 2;
    if (starts_[middle] + 2 * middle <= position) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::string_view text = line(low);
  auto column = static_cast<std::size_t>(position - (starts_[low] + 2 * low));
  // Position 3 in "ab", "cd" lies inside the break: the column comes out as 3 and is cut to 2, the
  // end of the first line.
  return {low, CharacterStart(text, std::min(column, text.size()))};
}

LinePos TextLines::insert(LinePos at, std::string_view text) {
  std::size_t from = offset(at);
  bytes_.insert(from, text.data(), text.size());
  std::size_t breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // Lines after the insertion begin text.size() later, less the breaks' own bytes.
  std::size_t later = at.line + 1;
  if (breaks > 0) starts_.insertFilled(later, breaks);
  std::size_t added = 0;  // the new lines' starts, from the breaks
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    starts_[later + added] = from + i - added;  // the break's byte is not kept
    ++added;
  }
  // Remove the breaks' bytes, which went in with the text.
  if (breaks > 0) {
    std::size_t write = from;
    for (std::size_t read = from; read < from + text.size(); ++read)
      if (bytes_[read] != '\n') bytes_[write++] = bytes_[read];
    bytes_.erase(write, from + text.size());
  }
  std::size_t grown = text.size() - breaks;
  // Only the old lines behind the insertion shift here; the new ones got their final starts above.
  for (std::size_t i = later + breaks; i < starts_.size(); ++i) starts_[i] += grown;
  if (breaks == 0) return {at.line, at.column + grown};
  std::size_t last = at.line + breaks;
  return {last, from + grown - starts_[last]};
}

void TextLines::remove(LinePos from, LinePos to) {
  if (to <= from) return;
  std::size_t first = offset(from), past = offset(to);
  bytes_.erase(first, past);
  // The starts of the lines after from.line up to to.line go, which joins what is left of the
  // first and last line. Removing from {0, 1} to {2, 1} in "ab", "cd", "ef" leaves the single line
  // "af".
  if (to.line > from.line) starts_.erase(from.line + 1, to.line + 1);
  for (std::size_t i = from.line + 1; i < starts_.size(); ++i) starts_[i] -= past - first;
}

std::string TextLines::text(LinePos from, LinePos to, std::string_view lineBreak) const {
  std::string result;
  if (to <= from) return result;
  result.reserve(offset(to) - offset(from) + (to.line - from.line) * lineBreak.size());
  for (std::size_t i = from.line; i <= to.line; ++i) {
    std::string_view text = line(i);
    std::size_t begin = i == from.line ? from.column : 0;
    std::size_t stop = i == to.line ? to.column : text.size();
    result.append(text.substr(begin, stop - begin));
    if (i != to.line) result.append(lineBreak);
  }
  return result;
}

// In "aé" column 2 is the second byte of the é and moves back to 1. A column at the line's end
// stays, as no byte is there to look at.
std::size_t CharacterStart(std::string_view line, std::size_t column) {
  while (column > 0 && column < line.size() && IsContinuation(line[column])) --column;
  return column;
}

// A column inside a character counts that character whole, because its first byte has already been
// passed.
int Utf16Units(std::string_view line, std::size_t byteColumn) {
  int units = 0;
  for (std::size_t i = 0; i < byteColumn && i < line.size(); ++i) {
    auto byte = static_cast<unsigned char>(line[i]);
    if (IsContinuation(line[i])) continue;
    units += byte >= 0xF0 ? 2 : 1;  // four bytes: a surrogate pair
  }
  return units;
}

// A column between the two halves of a surrogate pair gives the place after the character: 2 in
// "a😀" gives 5.
std::size_t Utf8Bytes(std::string_view line, int utf16Column) {
  std::size_t i = 0;
  for (int units = 0; i < line.size() && units < utf16Column;) {
    auto byte = static_cast<unsigned char>(line[i]);
    units += byte >= 0xF0 ? 2 : 1;
    ++i;
    while (i < line.size() && IsContinuation(line[i])) ++i;
  }
  return i;
}

}  // namespace win::detail
