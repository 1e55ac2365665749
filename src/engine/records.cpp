// The control channel: replies, error records, and reading record lines.
#include "engine/records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/transfer.h"
#include "log/log.h"

using winsock::recv;

namespace {

bool ReceiveByte(char* byte) {
  int got = recv(transfer.remoteSocket, byte, 1, 0);
  if (got == winsock::SOCKET_ERROR) AbortIfCancelled();
  return got == 1;
}

// Sent after the text is logged: a send that finds the connection gone
// ends the run.
void SendWarningRecord(const char* text) {
  if (transfer.remoteSocket == winsock::INVALID_SOCKET) return;
  SendBytes(&REPLY_WARNING, 1);
  SendBytes(text, std::strlen(text));
}

// A warning longer than a line buffer: drop the rest of its line so the next
// reply or record is read from its own first byte. False when the connection
// ends first.
bool DropRestOfLine() {
  for (char byte = 0; byte != '\n';) {
    if (!ReceiveByte(&byte)) return false;
  }
  return true;
}

// A decimal field: digits only, empty is 0. A value past 64 bits does not fit.
bool ReadNumber(const char** cursor, std::int64_t* value) {
  std::int64_t result = 0;
  const char* p = *cursor;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (result > (INT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *cursor = p;
  *value = result;
  return true;
}

std::int64_t ReadDelimitedNumber(const char** cursor, char delimiter, const char* reason) {
  std::int64_t value = 0;
  if (!ReadNumber(cursor, &value) || **cursor != delimiter) ProtocolError(reason);
  if (delimiter != '\0') ++*cursor;
  return value;
}

// A NUL would cut the name short at every system call that takes it.
bool IsRefusedName(const std::string& name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
}

}  // namespace

void SendBytes(const char* data, std::size_t length) {
  if (winsock::send(transfer.remoteSocket, data, static_cast<int>(length), 0) != winsock::SOCKET_ERROR)
    return;
  AbortIfCancelled();
  LostConnection();
}

void SendText(const std::string& text) { SendBytes(text.data(), text.size()); }

void SendOk() { SendBytes(&REPLY_OK, 1); }

int ReadReply() {
  char code = 0;
  if (!ReceiveByte(&code)) LostConnection();
  if (code == REPLY_OK) return 0;

  char text[LINE_CAPACITY];
  int length = 0;
  if (code != REPLY_WARNING && code != REPLY_FATAL) text[length++] = code;
  while (length < LINE_CAPACITY - 1 && !(length > 0 && text[length - 1] == '\n')) {
    if (!ReceiveByte(&text[length])) LostConnection();
    ++length;
  }
  text[length] = '\0';
  bool cut = text[length - 1] != '\n';
  if (cut) text[length - 1] = '\n';  // the echo must end its line too
  // A NUL ends the text for every call that takes it: its line ends there.
  int shown = static_cast<int>(std::strlen(text));
  if (shown < length) {
    text[shown] = '\n';
    text[shown + 1] = '\0';
  }

  SendError("%s", text);
  NoteFailure();
  ++transfer.errorCount;
  if (code != REPLY_WARNING) AbortTransfer(1);
  if (cut && !DropRestOfLine()) LostConnection();
  return -1;
}

void SendError(const char* format, ...) {
  std::unique_ptr<char[]> text(new (std::nothrow) char[LINE_CAPACITY]);
  if (!text) return;
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text.get(), LINE_CAPACITY, format, args);
  va_end(args);
  // Cut at 511 characters, a record that ends a line still ends it: the
  // remote would otherwise read what follows as part of its text.
  size_t formatLength = std::strlen(format);
  if (length >= LINE_CAPACITY && formatLength > 0 && format[formatLength - 1] == '\n')
    text[LINE_CAPACITY - 2] = '\n';
  // The record goes as formatted; the log's line ends in any case, or the
  // next text (the next copy's first line) would continue it.
  const size_t shown = std::strlen(text.get());
  LogError(shown == 0 || text[shown - 1] == '\n' ? "%s" : "%s\n", text.get());
  SendWarningRecord(text.get());
}

std::string PrintableName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (char c : name) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      shown += c;
    }
  }
  return shown;
}

bool HoldsLineEnd(std::string_view name) { return name.find_first_of("\r\n") != std::string_view::npos; }

void SendDone() {
  LogPrintf("rcp: done!\n");
  SendWarningRecord("rcp: done!\n");
}

void LostConnection() {
  LogError("rcp: lost connection\n");
  AbortTransfer(1);
}

void ProtocolError(const char* reason) {
  SendError("rcp: protocol screwup: %s\n", reason);
  AbortTransfer(1);
}

bool ReadRecordLine(RecordLine* line) {
  char first = 0;
  if (!ReceiveByte(&first)) return false;
  if (first == '\n') ProtocolError("unexpected <newline>");
  line->text[0] = first;
  line->length = 1;
  while (line->length < LINE_CAPACITY - 1 && line->text[line->length - 1] != '\n') {
    if (!ReceiveByte(&line->text[line->length])) ProtocolError("lost connection");
    ++line->length;
  }
  // A warning longer than the buffer is one message: the rest of its line is
  // dropped, or it would be read as records.
  if (first == REPLY_WARNING && line->text[line->length - 1] != '\n') {
    if (!DropRestOfLine()) ProtocolError("lost connection");
    line->text[line->length - 1] = '\n';
  }
  line->text[line->length] = '\0';
  return true;
}

TimesRecord ParseTimesRecord(const char* fields) {
  TimesRecord times;
  times.mtime = ReadDelimitedNumber(&fields, ' ', "mtime.sec not delimited");
  ReadDelimitedNumber(&fields, ' ', "mtime.usec not delimited");
  times.atime = ReadDelimitedNumber(&fields, ' ', "atime.sec not delimited");
  ReadDelimitedNumber(&fields, '\0', "atime.usec not delimited");
  return times;
}

EntryRecord ParseEntryRecord(std::string_view fields) {
  EntryRecord entry;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= fields.size() || fields[i] < '0' || fields[i] > '7') ProtocolError("bad mode");
    entry.mode = (entry.mode << 3) | static_cast<unsigned>(fields[i] - '0');
  }
  fields.remove_prefix(4);
  if (fields.empty() || fields.front() != ' ') ProtocolError("mode not delimited");
  fields.remove_prefix(1);
  // The fields before the name end at the first NUL, if any: it is no digit.
  std::string numbers(fields.substr(0, fields.find('\0')));
  const char* cursor = numbers.c_str();
  entry.size = ReadDelimitedNumber(&cursor, ' ', "size not delimited");
  entry.name = fields.substr(static_cast<std::size_t>(cursor - numbers.c_str()));
  if (IsRefusedName(entry.name)) ProtocolError("unexpected filename");
  return entry;
}
