// A remote directory listing: what a listing source hands on, the rsh
// listing's remote command and the parser of its output. A source is
// anything that fills a ListingSink (the listing command over rsh, SFTP
// over ssh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a listing holds at most: the entries kept and the bytes kept of a
// name. A remote may send anything; this bounds what it costs us.
inline constexpr std::size_t MAX_LISTED_ENTRIES = 20000;
inline constexpr std::size_t MAX_NAME_BYTES = 255;   // NAME_MAX; longer names are kept cut
inline constexpr std::size_t MAX_PATH_BYTES = 4096;  // the listed directory's path

enum class RemoteKind { File, Directory, Link, LinkToDirectory, Other };

// A modification time as the remote's clock showed it; hour and minute are
// -1 when only the day is known (ls gives older times so).
struct ListedTime {
  int year = 0, month = 0, day = 0;
  int hour = -1, minute = -1;
  friend bool operator==(const ListedTime&, const ListedTime&) = default;
};

struct RemoteEntry {
  std::string name;        // the exact bytes, or the first MAX_NAME_BYTES of a longer one
  bool nameCut = false;    // the name was longer than MAX_NAME_BYTES
  RemoteKind kind = RemoteKind::Other;
  std::int64_t size = -1;  // bytes; -1 when not given or out of range
  std::optional<ListedTime> modified;  // none when not given or out of range
};

// Takes a listing as it arrives. Entry and KeepGoing return false to stop it.
class ListingSink {
 public:
  virtual ~ListingSink() = default;
  virtual void Directory(const std::string& path) = 0;  // the directory listed, before its entries
  virtual bool Entry(RemoteEntry entry) = 0;
  virtual bool KeepGoing() = 0;  // between two reads; the user may have asked to stop
};

enum class ListingEnd {
  Complete,   // the remote listed the whole directory
  Limit,      // MAX_LISTED_ENTRIES were listed; the rest was not read
  Stopped,    // the sink stopped it
  Cancelled,  // the user cancelled a wait (connecting, reading)
  Failed,     // no connection, or the remote's output was not a whole listing
};

struct ListingResult {
  ListingEnd end = ListingEnd::Complete;
  std::string message;  // Failed: why, possibly with the remote's own bytes
};

// The remote command of an rsh listing of path (empty: the remote home; a
// path that is no directory lists its directory part). It runs the same
// script under any login shell: sh -c with the path as its argument.
std::string RshListingCommand(std::string_view path);

// Reads the output of RshListingCommand as it comes, in pieces of any size.
// Every name arrives as hexadecimal bytes, so nothing in it can be taken for
// the listing's own structure; anything that does not fit the grammar ends
// the listing as Failed, with the offending line as the message.
class RshListingParser {
 public:
  explicit RshListingParser(ListingSink* sink) : sink_(sink) {}
  // False once the listing has ended; later bytes are not looked at.
  bool Feed(std::string_view bytes);
  // How the listing ended; the end of the output before its end record is Failed.
  ListingResult Finish();

 private:
  enum class State { Header, Now, Directory, Entries, Name, Done };
  bool Line(std::string_view line);
  bool StartEntry(std::string_view fields);
  bool NameLine(std::string_view line);
  bool EndName();
  bool Fail(std::string message);

  ListingSink* sink_;
  State state_ = State::Header;
  bool ended_ = false;
  ListingResult result_;
  std::string line_;       // the line being read, at most MAX_LINE_BYTES
  bool naming_directory_ = false;  // the name block being read is the listed directory
  std::string name_;
  std::size_t nameBytes_ = 0;  // of the name block, also those not kept
  std::size_t nameLines_ = 0;  // of the name block, blank ones too
  std::size_t received_ = 0;   // every byte fed so far
  RemoteEntry entry_;
  int nowYear_ = 0, nowMonth_ = 0;  // the remote's date, for ls's times without a year
  std::size_t entries_ = 0;
};

// The ls time fields "Mon DD HH:MM" or "Mon DD YYYY" (the first without a
// year lies in the six months before the remote's date nowYear/nowMonth).
std::optional<ListedTime> ParseLsTime(std::string_view month, std::string_view day,
                                      std::string_view timeOrYear, int nowYear, int nowMonth);
// A decimal size, -1 when it is not one or does not fit.
std::int64_t ParseLsSize(std::string_view digits);

// Where and what to list.
struct ListingRequest {
  std::string host;
  std::string localUser;   // as for a copy: rcmd sends it only for root
  std::string remoteUser;  // empty: the local user, as for a copy
  std::string path;        // the literal path; empty: the remote home
};

// The rsh source: one remote command over rcmd, as a copy makes it. While
// it waits, Qt keeps painting; cancelWanted, asked then and between reads,
// ends the listing as Cancelled.
ListingResult ListOverRsh(const ListingRequest& request, ListingSink* sink, bool (*cancelWanted)());
// The ssh source: SFTP on a session made as for a copy (SshList), under the
// same hook.
ListingResult ListOverSsh(const ListingRequest& request, ListingSink* sink, bool (*cancelWanted)());
