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

bool ReceiveByte(char* byte) { return recv(transfer.remoteSocket, byte, 1, 0) == 1; }

void SendErrorText(const char* text) {
  if (transfer.remoteSocket != winsock::INVALID_SOCKET) {
    SendBytes(&REPLY_WARNING, 1);
    SendBytes(text, std::strlen(text));
  }
  LogPrintf("%s", text);
}

// A warning reply longer than a line buffer: drop the rest of its line so the
// next reply is read from its own first byte.
void DropRestOfLine() {
  char byte = 0;
  while (byte != '\n') {
    if (!ReceiveByte(&byte)) LostConnection();
  }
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

bool IsRefusedName(const std::string& name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of("/\\") != std::string::npos;
}

}  // namespace

void SendBytes(const char* data, std::size_t length) {
  winsock::send(transfer.remoteSocket, data, static_cast<int>(length), 0);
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
  // The echo is a C string: a NUL from the remote would end it before its
  // line end, and the remote would read what we send next as its text.
  if (int shown = static_cast<int>(std::strlen(text)); shown < length) {
    text[shown] = '\n';
    text[shown + 1] = '\0';
  }

  SendError("%s", text);
  ++transfer.errorCount;
  if (code != REPLY_WARNING) AbortTransfer(1);
  if (cut) DropRestOfLine();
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
  transfer.reportedFailure = true;
  SendErrorText(text.get());
}

void SendDone() { SendErrorText("rcp: done!\n"); }

void LostConnection() {
  LogPrintf("rcp: lost connection\n");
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

EntryRecord ParseEntryRecord(const char* fields) {
  EntryRecord entry;
  for (int i = 0; i < 4; ++i) {
    if (fields[i] < '0' || fields[i] > '7') ProtocolError("bad mode");
    entry.mode = (entry.mode << 3) | static_cast<unsigned>(fields[i] - '0');
  }
  fields += 4;
  if (*fields++ != ' ') ProtocolError("mode not delimited");
  entry.size = ReadDelimitedNumber(&fields, ' ', "size not delimited");
  entry.name = fields;
  if (IsRefusedName(entry.name)) ProtocolError("unexpected filename");
  return entry;
}
