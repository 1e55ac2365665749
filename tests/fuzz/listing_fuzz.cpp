// The rsh listing's parser and what the Remote files dialog makes of it.
//
// Input: one byte that sets the size of the pieces the output arrives in,
// then the remote's output. Invariants: the pieces change nothing; what is
// kept stays within its bounds; the directory comes once, absolute, before
// any entry; a shown name holds no control character, line break or byte
// that is no UTF-8; an offered name goes into Dir / File as a word that
// names exactly it, and the receiving side's check takes that name alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fetch_filter.h"
#include "fuzz/harness.h"
#include "net/listing.h"
#include "ui/browse.h"

namespace {

struct Kept : ListingSink {
  int directories = 0;
  std::string directory;
  std::vector<RemoteEntry> entries;
  bool entryBeforeDirectory = false;
  void Directory(const std::string& path) override {
    ++directories;
    directory = path;
  }
  bool Entry(RemoteEntry entry) override {
    if (directories == 0) entryBeforeDirectory = true;
    entries.push_back(std::move(entry));
    return true;
  }
  bool KeepGoing() override { return true; }
};

ListingResult Parse(std::string_view output, std::size_t piece, Kept* kept) {
  RshListingParser parser(kept);
  for (std::size_t at = 0; at < output.size(); at += piece)
    if (!parser.Feed(output.substr(at, piece))) break;
  return parser.Finish();
}

bool SameEntries(const Kept& a, const Kept& b) {
  if (a.directory != b.directory || a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const RemoteEntry &x = a.entries[i], &y = b.entries[i];
    if (x.name != y.name || x.nameCut != y.nameCut || x.kind != y.kind || x.size != y.size ||
        x.modified != y.modified)
      return false;
  }
  return true;
}

// Valid UTF-8 without C0, DEL, C1 or Qt's line breaks.
bool CleanForARow(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t point = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      point = (point << 6) | (c & 0x3F);
    }
    if (point < 0x20 || point == 0x7F || (point >= 0x80 && point < 0xA0) || point == 0x2028 ||
        point == 0x2029 || point == 0xFDD0 || point == 0xFDD1 || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

void CheckOffered(const Kept& kept, const RemoteEntry& entry, std::string_view input) {
  const std::string& name = entry.name;
  if (name.find_first_of(std::string_view("/\0\n\r", 4)) != std::string::npos)
    fuzz::Fail("an offered name holds a separator or a line end", input);
  std::string words = DirFileWords(kept.directory, {name});
  std::string word;
  if (!FirstShellWord(words, &word) || word != JoinRemotePath(kept.directory, name))
    fuzz::Fail("the word in Dir / File names another path", input);
  SetFetchRequest(words);
  bool taken = FetchNameAllowed(name);
  bool other = FetchNameAllowed(name + "x");
  ClearFetchRequest();
  if (!taken) fuzz::Fail("the receiving side refuses the chosen name", input);
  if (other) fuzz::Fail("the receiving side takes a name that was not chosen", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view output = input.substr(1);

  Kept whole, pieces;
  ListingResult first = Parse(output, output.size() + 1, &whole);
  ListingResult second = Parse(output, piece, &pieces);
  if (first.end != second.end || first.message != second.message || !SameEntries(whole, pieces))
    fuzz::Fail("the listing depends on how its bytes arrive", input);

  if (whole.directories > 1 || whole.entryBeforeDirectory)
    fuzz::Fail("the directory came twice or after an entry", input);
  if (whole.directories == 1 && (whole.directory.empty() || whole.directory[0] != '/' ||
                                 whole.directory.size() > MAX_PATH_BYTES))
    fuzz::Fail("the listed directory is no absolute path within bounds", input);
  if (whole.entries.size() > MAX_LISTED_ENTRIES) fuzz::Fail("more entries than the bound", input);
  for (const RemoteEntry& entry : whole.entries) {
    if (entry.name.size() > MAX_NAME_BYTES) fuzz::Fail("a name longer than the bound", input);
    if (!CleanForARow(ShownName(entry.name))) fuzz::Fail("a shown name breaks the row", input);
    if (entry.size < -1) fuzz::Fail("a negative size", input);
    if (entry.modified && (entry.modified->month < 1 || entry.modified->month > 12 ||
                           entry.modified->day < 1 || entry.modified->day > 31))
      fuzz::Fail("a time out of range", input);
    if (NameOffered(entry)) CheckOffered(whole, entry, input);
  }
  if (!CleanForARow(ShownName(first.message))) fuzz::Fail("a shown message breaks the row", input);
  return 0;
}
