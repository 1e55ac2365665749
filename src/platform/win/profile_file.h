// Where a profile's text lives on disk: read without blocking and only from
// a regular file of a sensible size, and replaced whole, so the file is
// always the old one or the new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace win::detail {

// What the text was read from (or last written to): a change shows as a
// different file, size or modification time.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds

  bool operator==(const FileIdentity&) const = default;
};

struct ProfileRead {
  bool opened = false;  // the file was there and opened
  int error = 0;        // why it could not be read, 0 when it was (or is missing)
  std::string problem;  // the same in words, for a file of a kind never read
  std::string text;
  FileIdentity identity;
};

// A missing file reads as an empty one without error.
ProfileRead ReadProfileFile(const std::string& path);
FileIdentity CurrentIdentity(const std::string& path);

// Replaces the file (a symbolic link's target) with the runs in order.
// Until the rename the old file stays as it was. 0, or the errno of the step
// that failed; on success the new file's identity and the path replaced.
int ReplaceProfileFile(const std::string& path, const std::vector<std::string_view>& runs,
                       FileIdentity* written, std::string* replaced);

}  // namespace win::detail
