// The record formats of the rcp protocol and the receiving side's line reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Reply and record codes.
inline constexpr char REPLY_OK = 0x00;
inline constexpr char REPLY_WARNING = 0x01;
inline constexpr char REPLY_FATAL = 0x02;
inline constexpr char RECORD_TIMES = 'T';
inline constexpr char RECORD_FILE = 'C';
inline constexpr char RECORD_DIR = 'D';
inline constexpr char RECORD_END = 'E';

// Formats of the records this program writes.
inline constexpr const char* TIMES_FORMAT = "T%lld 0 %lld 0\n";
inline constexpr const char* FILE_FORMAT = "C%04o %lld %s\n";
inline constexpr const char* DIR_FORMAT = "D%04o %d %s\n";
inline constexpr const char* END_RECORD = "E\n";
inline constexpr unsigned SENT_FILE_MODE = 0600;
inline constexpr unsigned SENT_DIR_MODE = 0700;

// Record lines and reply texts: at most 511 bytes and the NUL.
inline constexpr int LINE_CAPACITY = 512;
inline constexpr int BLOCK_SIZE = 512;

struct RecordLine {
  char text[LINE_CAPACITY];
  int length = 0;
};

struct TimesRecord {
  std::int64_t mtime = 0;
  std::int64_t atime = 0;
};

struct EntryRecord {
  unsigned mode = 0;
  std::int64_t size = 0;
  std::string name;
};

// Reads one record line (it may hold NUL bytes: length counts). False when
// the connection closed before it began.
bool ReadRecordLine(RecordLine* line);
[[noreturn]] void ProtocolError(const char* reason);
// Parse what follows the record letter; a malformed record is a protocol error.
TimesRecord ParseTimesRecord(const char* fields);
EntryRecord ParseEntryRecord(std::string_view fields);

// Sends bytes on the connection; the first send the sockets layer refuses
// is a lost connection (or the user's abort, when the user cancelled it).
void SendBytes(const char* data, std::size_t length);
void SendText(const std::string& text);
void SendOk();

// A local name as an error record or a log line may carry it: a line end
// taken from a name would end the line early, so CR and LF show as \r, \n.
std::string PrintableName(std::string_view name);
// A name that holds a line end can never stand in a record.
bool HoldsLineEnd(std::string_view name);

// Reports the normal end of a fetch to the remote, logged as a plain line.
void SendDone();
