#include "net/listing.h"

#include <charconv>
#include <cstring>
#include <string>

#include "net/shell_word.h"

namespace {

// Every line of a listing is short: hex lines of od hold 16 bytes, entry
// lines five short fields. A longer one is no listing of ours.
constexpr std::size_t MAX_LINE_BYTES = 1024;
// A name block holds at most this many bytes (kept or not): past it the
// remote is sending a name without end.
constexpr std::size_t MAX_NAME_BLOCK_BYTES = MAX_PATH_BYTES;
// od writes 16 bytes a line, so a name block of MAX_NAME_BLOCK_BYTES has
// this many lines; blank ones count too.
constexpr std::size_t MAX_NAME_BLOCK_LINES = MAX_NAME_BLOCK_BYTES / 16 + 1;
// Every byte the remote sends counts: a whole listing of MAX_LISTED_ENTRIES
// entries of the longest names is well below this (about 830 bytes an entry).
constexpr std::size_t MAX_LISTING_BYTES = MAX_LISTED_ENTRIES * 1024 + 64 * 1024;
constexpr std::size_t SHOWN_LINE_BYTES = 200;  // of a line quoted in a message

// The remote script: POSIX sh, ls, od and date, no option beyond POSIX. Each
// name goes through od as hexadecimal bytes, one name block ended by a line
// ".", so blanks, quotes, line ends and any byte arrive exactly. ls gives
// size and time only (its fields before the name); the kind comes from
// test. Written on one line without single quotes or "!", so it can be
// quoted whole for whatever login shell runs the command.
constexpr const char* LISTING_SCRIPT =
    "LC_ALL=C; export LC_ALL; unset CDPATH; "
    "h() { od -A n -t x1 -v; echo .; }; "
    "echo TARN-LIST 1; date \"+N %Y %m\"; "
    "p=$1; case $p in -*) p=./$p;; esac; "
    "[ -d \"$p\" ] || case $p in */*) p=${p%/*}; p=${p:-/};; *) p=.;; esac; "
    "cd -P \"$p\" 2>&1 || exit 1; "
    "echo D; printf %s \"$PWD\" | h; "
    "for f in * .*; do "
    "case $f in .|..) continue;; esac; "
    "[ -e \"$f\" ] || [ -h \"$f\" ] || continue; "
    "if [ -h \"$f\" ]; then if [ -d \"$f\" ]; then k=L; else k=l; fi; "
    "elif [ -d \"$f\" ]; then k=d; elif [ -f \"$f\" ]; then k=f; else k=o; fi; "
    "set -f; set -- $(ls -ldn \"./$f\" 2>/dev/null); set +f; "
    "printf \"E %s %s %s %s %s\\n\" \"$k\" \"$5\" \"$6\" \"$7\" \"$8\"; "
    "printf %s \"$f\" | h; "
    "done; echo Z";

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A whole decimal number of at most digits digits, else -1.
long long Decimal(std::string_view text, std::size_t digits) {
  if (text.empty() || text.size() > digits) return -1;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

// The next blank-separated field of text.
std::string_view NextField(std::string_view* text) {
  std::size_t start = text->find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    *text = {};
    return {};
  }
  std::size_t end = text->find_first_of(" \t", start);
  std::string_view field = text->substr(start, end == std::string_view::npos ? end : end - start);
  *text = end == std::string_view::npos ? std::string_view{} : text->substr(end);
  return field;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RemoteKind KindOf(std::string_view letter) {
  if (letter == "f") return RemoteKind::File;
  if (letter == "d") return RemoteKind::Directory;
  if (letter == "l") return RemoteKind::Link;
  if (letter == "L") return RemoteKind::LinkToDirectory;
  return RemoteKind::Other;
}

std::string Quoted(std::string_view line) {
  return std::string(line.substr(0, SHOWN_LINE_BYTES)) + (line.size() > SHOWN_LINE_BYTES ? "..." : "");
}

}  // namespace

std::string RshListingCommand(std::string_view path) {
  return std::string("exec sh -c '") + LISTING_SCRIPT + "' tarn-list " + ShellWord(std::string(path));
}

std::int64_t ParseLsSize(std::string_view digits) { return Decimal(digits, 18); }

std::optional<ListedTime> ParseLsTime(std::string_view month, std::string_view day,
                                      std::string_view timeOrYear, int nowYear, int nowMonth) {
  ListedTime time;
  for (int i = 0; i < 12; ++i)
    if (month == MONTHS[i]) time.month = i + 1;
  time.day = static_cast<int>(Decimal(day, 2));
  if (time.month == 0 || time.day < 1 || time.day > 31) return std::nullopt;
  if (timeOrYear.size() == 5 && timeOrYear[2] == ':') {
    time.hour = static_cast<int>(Decimal(timeOrYear.substr(0, 2), 2));
    time.minute = static_cast<int>(Decimal(timeOrYear.substr(3), 2));
    if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59) return std::nullopt;
    if (nowYear < 1 || nowMonth < 1 || nowMonth > 12) return std::nullopt;
    time.year = time.month > nowMonth ? nowYear - 1 : nowYear;
  } else {
    time.year = static_cast<int>(Decimal(timeOrYear, 4));
  }
  if (time.year < 1) return std::nullopt;
  return time;
}

bool RshListingParser::Feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    received_ += piece.size() + (lf == std::string_view::npos ? 0 : 1);
    if (received_ > MAX_LISTING_BYTES)
      return Fail("the listing is garbled: more output than " + std::to_string(MAX_LISTED_ENTRIES) +
                  " entries could make");
    if (line_.size() + piece.size() > MAX_LINE_BYTES)
      return Fail("the remote's output is no listing (a line too long): " + Quoted(line_ + std::string(piece)));
    line_.append(piece);
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    std::string line = std::move(line_);
    line_.clear();
    if (!Line(line)) return false;
  }
  return !ended_;
}

ListingResult RshListingParser::Finish() {
  if (!ended_) Fail(state_ == State::Header && line_.empty()
                        ? "the remote sent nothing"
                        : "the listing ended early: the remote stopped sending");
  return result_;
}

bool RshListingParser::Fail(std::string message) {
  if (ended_) return false;
  ended_ = true;
  result_ = {ListingEnd::Failed, std::move(message)};
  return false;
}

bool RshListingParser::Line(std::string_view line) {
  switch (state_) {
    case State::Header:
      if (line != "TARN-LIST 1") return Fail("the remote did not list the directory: " + Quoted(line));
      state_ = State::Now;
      return true;
    case State::Now: {
      std::string_view fields = line;
      if (NextField(&fields) != "N") return Fail("the remote said: " + Quoted(line));
      nowYear_ = static_cast<int>(Decimal(NextField(&fields), 4));
      nowMonth_ = static_cast<int>(Decimal(NextField(&fields), 2));
      state_ = State::Directory;
      return true;
    }
    case State::Directory:
      if (line != "D") return Fail("the remote said: " + Quoted(line));
      naming_directory_ = true;
      name_.clear();
      nameBytes_ = 0;
      nameLines_ = 0;
      state_ = State::Name;
      return true;
    case State::Entries:
      if (line == "Z") {
        ended_ = true;
        state_ = State::Done;
        result_ = {ListingEnd::Complete, {}};
        return false;
      }
      if (line.size() >= 2 && line.substr(0, 2) == "E ") return StartEntry(line.substr(2));
      return Fail("the remote said: " + Quoted(line));
    case State::Name:
      return NameLine(line);
    case State::Done:
      break;
  }
  return false;
}

bool RshListingParser::StartEntry(std::string_view fields) {
  entry_ = RemoteEntry{};
  entry_.kind = KindOf(NextField(&fields));
  std::string_view size = NextField(&fields);
  std::string_view month = NextField(&fields);
  std::string_view day = NextField(&fields);
  std::string_view timeOrYear = NextField(&fields);
  if (!NextField(&fields).empty()) return Fail("the listing is garbled: an entry of too many fields");
  // A device shows "major, minor" where the size stands: no size, no time.
  if (entry_.kind == RemoteKind::File) entry_.size = ParseLsSize(size);
  entry_.modified = ParseLsTime(month, day, timeOrYear, nowYear_, nowMonth_);
  naming_directory_ = false;
  name_.clear();
  nameBytes_ = 0;
  nameLines_ = 0;
  state_ = State::Name;
  return true;
}

bool RshListingParser::NameLine(std::string_view line) {
  if (line == ".") return EndName();
  if (++nameLines_ > MAX_NAME_BLOCK_LINES) return Fail("the listing is garbled: a name without end");
  const std::size_t keep = naming_directory_ ? MAX_PATH_BYTES : MAX_NAME_BYTES;
  for (std::string_view token = NextField(&line); !token.empty(); token = NextField(&line)) {
    if (token.size() != 2 || HexDigit(token[0]) < 0 || HexDigit(token[1]) < 0)
      return Fail("the listing is garbled: a name is not in hexadecimal");
    if (++nameBytes_ > MAX_NAME_BLOCK_BYTES) return Fail("the listing is garbled: a name without end");
    if (name_.size() < keep) name_ += static_cast<char>(HexDigit(token[0]) * 16 + HexDigit(token[1]));
  }
  return true;
}

bool RshListingParser::EndName() {
  state_ = State::Entries;
  if (naming_directory_) {
    if (name_.empty() || name_.front() != '/' || name_.find('\0') != std::string::npos)
      return Fail("the listing is garbled: the directory is no absolute path");
    sink_->Directory(name_);
    return true;
  }
  entry_.nameCut = nameBytes_ > name_.size();
  entry_.name = std::move(name_);
  name_.clear();
  if (!sink_->Entry(std::move(entry_))) {
    ended_ = true;
    result_ = {ListingEnd::Stopped, {}};
    return false;
  }
  if (++entries_ >= MAX_LISTED_ENTRIES) {
    ended_ = true;
    result_ = {ListingEnd::Limit, {}};
    return false;
  }
  return true;
}
