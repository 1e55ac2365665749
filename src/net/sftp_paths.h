// What the SFTP copies and the listing share: remote path pieces, the text
// of a warning record, and the stream base of both copy directions.
#pragma once

#include <string>

#include "net/winsock.h"

namespace sftpcopy {

inline std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// A server's text in a record or the log: no control character survives.
inline std::string Printable(const std::string& text) {
  std::string shown;
  for (char c : text) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return shown;
}

// scp's warning record, as the engine reads it from a remote scp.
inline std::string Warning(const std::string& text) { return "\1scp: " + Printable(text) + "\n"; }

// A copy stream is never waited on: every wait is its SFTP client's.
class CopyEnd : public winsock::StreamEnd {
 public:
  int Descriptor() const override { return -1; }
  bool WaitsToWrite() const override { return false; }
};

}  // namespace sftpcopy
