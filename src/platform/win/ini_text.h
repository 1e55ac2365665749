// The text of an INI file with the Windows rules, and edits of it: section
// and key names without regard to letter case, values as stored (spaces
// around "=" do not count), the first of duplicate keys wins and a repeated
// section adds to the first. Every line no edit touches is kept as it was.
// Plain strings in, runs of bytes out: the file itself is the store's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace win::detail {

class IniText {
 public:
  IniText() = default;
  // The text as read. A last line without its line end gets one, so a line
  // added after it stays a line of its own.
  explicit IniText(std::string text);

  // The value of the key, or false when the section has no such key.
  bool Find(std::string_view section, std::string_view key, std::string_view* value);
  // The keys of a section, and the sections, in file order.
  std::vector<std::string_view> Keys(std::string_view section);
  std::vector<std::string_view> Sections() const;

  // Sets the key (added after the section's last entry, or in a new section
  // at the end), removes every line of it, or the whole section.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  void RemoveKey(std::string_view section, std::string_view key);
  void RemoveSection(std::string_view section);

  // The text in pieces to write in order, and all of it in one string.
  std::vector<std::string_view> Runs() const;
  std::string Whole() const;

 private:
  enum class LineKind : std::uint8_t {
    Other,   // blank, comment or anything else: kept, never looked at again
    Header,  // [section]
    Entry,   // key=value
    Body,    // the lines after a header, not yet split up
  };

  // A line of the file, or a run of lines kept as one piece: a section's
  // body until the section is first asked for, then each run of Other lines.
  // So what a file holds beyond the sections in use costs no memory per line.
  // Byte offsets, line ends included, into the text or into the written lines.
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t equals = 0;  // Entry: where its "=" is
    LineKind kind = LineKind::Other;
    bool written = false;  // in written_, not in text_
  };

  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  std::string_view Store(const Piece& piece) const;
  std::string_view Bytes(const Piece& piece) const;
  std::string_view SectionName(const Piece& piece) const;
  std::string_view KeyOf(const Piece& piece) const;
  std::string_view ValueOf(const Piece& piece) const;
  static Piece Classify(std::string_view store, std::size_t begin, std::size_t end, bool written);
  static void AddLine(std::vector<Piece>* pieces, Piece line, LineKind joins);
  void Parse();
  void ExpandSection(std::string_view section);
  template <typename Visit>
  void ForEachEntry(std::string_view section, Visit visit) const;
  std::size_t FindKey(std::string_view section, std::string_view key) const;
  std::size_t InsertionPoint(std::string_view section) const;
  bool EndsWithBlankLine() const;
  Piece WrittenLine(std::string_view line);

  std::string text_;     // as read, ending in a line end unless empty
  std::string written_;  // the lines written since, each with its line end
  std::vector<Piece> pieces_;
  std::string lineEnd_ = "\n";  // "\r\n" when the text uses it
};

// Written text never adds a line, and a C string holds no NUL.
std::string_view CutAtLineEnd(std::string_view text);

}  // namespace win::detail
