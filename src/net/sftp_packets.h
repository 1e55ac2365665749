// SFTP version 3 packets, as OpenSSH's sftp-server speaks them: the writer
// of requests and the reader of replies. Pure: no socket, no state beyond
// the bytes given, so every length a server sends is checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sftp {

// The longest packet taken from a server: four times what OpenSSH's
// sftp-server ever sends (256 KiB), a thousandth of libssh's own 256 MiB.
inline constexpr std::uint32_t MAX_PACKET = 1024 * 1024;
// A handle is at most 256 bytes long.
inline constexpr std::size_t MAX_HANDLE = 256;

enum Type : std::uint8_t {
  INIT = 1, VERSION = 2, OPEN = 3, CLOSE = 4, READ = 5, WRITE = 6, LSTAT = 7, FSTAT = 8,
  SETSTAT = 9, FSETSTAT = 10, OPENDIR = 11, READDIR = 12, REMOVE = 13, MKDIR = 14, RMDIR = 15,
  REALPATH = 16, STAT = 17, RENAME = 18, READLINK = 19, SYMLINK = 20,
  STATUS = 101, HANDLE = 102, DATA = 103, NAME = 104, ATTRS = 105,
  EXTENDED = 200, EXTENDED_REPLY = 201,
};

enum Status : std::uint32_t {
  OK = 0, END_OF_FILE = 1, NO_SUCH_FILE = 2, PERMISSION_DENIED = 3, FAILURE = 4,
  BAD_MESSAGE = 5, NO_CONNECTION = 6, CONNECTION_LOST = 7, OP_UNSUPPORTED = 8,
};

// Attribute flags.
inline constexpr std::uint32_t ATTR_SIZE = 0x1;
inline constexpr std::uint32_t ATTR_UIDGID = 0x2;
inline constexpr std::uint32_t ATTR_PERMISSIONS = 0x4;
inline constexpr std::uint32_t ATTR_ACMODTIME = 0x8;
inline constexpr std::uint32_t ATTR_EXTENDED = 0x80000000;

// Open flags.
inline constexpr std::uint32_t OPEN_READ = 0x1;
inline constexpr std::uint32_t OPEN_WRITE = 0x2;
inline constexpr std::uint32_t OPEN_CREATE = 0x8;
inline constexpr std::uint32_t OPEN_TRUNCATE = 0x10;
inline constexpr std::uint32_t OPEN_EXCLUSIVE = 0x20;

// The file type bits of permissions, as POSIX numbers them.
inline constexpr std::uint32_t TYPE_MASK = 0170000;
inline constexpr std::uint32_t TYPE_DIRECTORY = 0040000;
inline constexpr std::uint32_t TYPE_REGULAR = 0100000;
inline constexpr std::uint32_t TYPE_LINK = 0120000;

struct Attributes {
  std::uint32_t flags = 0;  // which of the fields below were given
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t permissions = 0;
  std::uint32_t atime = 0, mtime = 0;
  bool Has(std::uint32_t flag) const { return (flags & flag) != 0; }
  std::uint32_t FileType() const { return Has(ATTR_PERMISSIONS) ? permissions & TYPE_MASK : 0; }
};

struct NameEntry {
  std::string name;  // the exact bytes, a NUL included
  Attributes attributes;
};

// One reply; the fields of its type are filled.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t status = 0;      // STATUS
  std::string message;           // STATUS: the server's text
  std::string handle;            // HANDLE
  std::string data;              // DATA
  std::vector<NameEntry> names;  // NAME
  Attributes attributes;         // ATTRS
  std::string extended;          // EXTENDED_REPLY: the bytes after the id
};

struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, data
  bool Offers(std::string_view name, std::string_view data) const;
};

// The length field of a packet (its first four bytes): the length of what
// follows, or nothing when it is 0 or above MAX_PACKET.
std::optional<std::uint32_t> PacketLength(const char header[4]);

// A reply's body (its type onward); nothing, with why, when it is no whole
// well-formed reply of a type a client is sent.
std::optional<Reply> ParseReply(std::string_view body, std::string* why);
std::optional<Version> ParseVersion(std::string_view body, std::string* why);

// limits@openssh.com's reply: the longest packet, read and write the server
// takes (0: no limit said).
struct Limits {
  std::uint64_t packet = 0, read = 0, write = 0, handles = 0;
};
std::optional<Limits> ParseLimits(std::string_view extended);

// The packets a client sends, one at a time: Begin, the fields, then Bytes.
class Writer {
 public:
  Writer& Begin(std::uint8_t type);
  Writer& Begin(std::uint8_t type, std::uint32_t id) { return Begin(type).U32(id); }
  Writer& U8(std::uint8_t value);
  Writer& U32(std::uint32_t value);
  Writer& U64(std::uint64_t value);
  Writer& String(std::string_view bytes);
  Writer& Attrs(const Attributes& attributes);
  // The packet with its length; the writer is empty again.
  std::string Bytes();

 private:
  std::string packet_;
};

}  // namespace sftp
