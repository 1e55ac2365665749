// The text of a multi-line edit, kept compactly: every line's UTF-8 bytes in
// one buffer and where each line begins, with no break stored between them.
// A position counts bytes and a line break as two (CR LF), as the ANSI edit
// control of Windows does, so a log of a million lines costs its bytes and
// eight more a line, and appending costs the same at any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace win::detail {

// A growing array of plain values. It grows with realloc, which moves large
// blocks by remapping them: no moment holds the old and the new copy, and
// pages not yet written cost no memory.
template <typename T>
class PlainArray {
 public:
  PlainArray() = default;
  PlainArray(const PlainArray&) = delete;
  PlainArray& operator=(const PlainArray&) = delete;
  ~PlainArray();

  std::size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void insert(std::size_t at, const T* values, std::size_t count);
  void insertFilled(std::size_t at, std::size_t count);  // room for count values, not set
  void erase(std::size_t from, std::size_t to);
  void clear();

 private:
  void reserve(std::size_t wanted);

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A place in the text: a line and a byte offset within it.
struct LinePos {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const LinePos&, const LinePos&) = default;
  friend auto operator<=>(const LinePos&, const LinePos&) = default;
};

class TextLines {
 public:
  TextLines();

  std::size_t lineCount() const { return starts_.size(); }
  std::string_view line(std::size_t index) const;
  std::uint64_t length() const;  // in positions: bytes, and two for each break
  LinePos end() const;

  std::uint64_t position(LinePos at) const;
  // The place of a position: past the end gives the end, a position between
  // CR and LF the end of its line, one inside a character that character.
  LinePos at(std::uint64_t position) const;

  // text is valid UTF-8 in which "\n" is the only line break; the result is
  // the place right after it.
  LinePos insert(LinePos at, std::string_view text);
  void remove(LinePos from, LinePos to);
  // The text between two places, lineBreak between its lines.
  std::string text(LinePos from, LinePos to, std::string_view lineBreak) const;
  void clear();

 private:
  std::size_t offset(LinePos at) const { return starts_[at.line] + at.column; }

  PlainArray<char> bytes_;
  PlainArray<std::uint64_t> starts_;  // where each line begins in bytes_
};

// A character's first byte, at or before column of line.
std::size_t CharacterStart(std::string_view line, std::size_t column);
// UTF-16 units and UTF-8 bytes of one line's front part, for Qt's layouts.
int Utf16Units(std::string_view line, std::size_t byteColumn);
std::size_t Utf8Bytes(std::string_view line, int utf16Column);

}  // namespace win::detail
