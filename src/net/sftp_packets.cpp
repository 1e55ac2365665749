// Every field a server sends is read through Fields, which refuses a read
// past the end: a length that lies ends the reply, never the buffer.
#include "net/sftp_packets.h"

#include <cstring>

namespace sftp {

namespace {

// A cursor over borrowed bytes: each successful read takes its field off the front of rest_. A
// read that fails may already have used up part of its field, so the callers here give up at the
// first false instead of trying again. The bytes must outlive the cursor and every view it hands
// out.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}
  bool U8(std::uint8_t* value) {
    if (rest_.empty()) return false;
    *value = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool U32(std::uint32_t* value) {
    if (rest_.size() < 4) return false;
    *value = 0;
    // Big-endian; the cast to an unsigned byte keeps 0x80 and above from being sign-extended into
    // the higher bits. The bytes 00 00 01 02 give 258.
    for (int i = 0; i < 4; ++i) *value = (*value << 8) | static_cast<std::uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return true;
  }
  bool U64(std::uint64_t* value) {
    std::uint32_t high, low;
    if (!U32(&high) || !U32(&low)) return false;
    *value = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
  }
  bool String(std::string_view* bytes) {
    std::uint32_t length;
    // The length is compared with what is left after its own four bytes, and nothing is added to
    // it, so even 0xFFFFFFFF cannot wrap past the check.
    if (!U32(&length) || length > rest_.size()) return false;
    *bytes = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return true;
  }
  // Copies the bytes, so a Reply or Version stays valid once the packet buffer is gone.
  bool String(std::string* bytes) {
    std::string_view view;
    if (!String(&view)) return false;
    bytes->assign(view);
    return true;
  }
  // The flags word says which fields follow, in this fixed order; fields not announced keep their
  // values and take no bytes.
  bool Attrs(Attributes* attributes) {
    if (!U32(&attributes->flags)) return false;
    if (attributes->Has(ATTR_SIZE) && !U64(&attributes->size)) return false;
    if (attributes->Has(ATTR_UIDGID) && (!U32(&attributes->uid) || !U32(&attributes->gid))) return false;
    if (attributes->Has(ATTR_PERMISSIONS) && !U32(&attributes->permissions)) return false;
    if (attributes->Has(ATTR_ACMODTIME) && (!U32(&attributes->atime) || !U32(&attributes->mtime))) return false;
    if (!attributes->Has(ATTR_EXTENDED)) return true;
    // Extended pairs are skipped; each one costs at least eight bytes of the packet.
    std::uint32_t count;
    if (!U32(&count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view type, data;
      if (!String(&type) || !String(&data)) return false;
    }
    return true;
  }
  std::size_t Left() const { return rest_.size(); }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

std::optional<Reply> Refuse(std::string* why, const char* text) {
  *why = text;
  return std::nullopt;
}

// The smallest NAME entry: two empty strings and attributes without flags.
constexpr std::size_t kSmallestName = 12;

}  // namespace

bool Version::Offers(std::string_view name, std::string_view data) const {
  for (const auto& [offered, offeredData] : extensions)
    if (offered == name && offeredData == data) return true;
  return false;
}

// Accepts 1 to 1048576: the bytes 00 10 00 00 pass, 00 10 00 01 do not. header must have four
// readable bytes, which is why U32's result needs no check.
std::optional<std::uint32_t> PacketLength(const char header[4]) {
  std::uint32_t length = 0;
  Fields(std::string_view(header, 4)).U32(&length);
  if (length == 0 || length > MAX_PACKET) return std::nullopt;
  return length;
}

// Each case reads its fields and leaves in whole whether they all fitted; the two checks after the
// switch then demand that the body ends exactly there. why is written only on refusal.
std::optional<Reply> ParseReply(std::string_view body, std::string* why) {
  Fields fields(body);
  Reply reply;
  if (!fields.U8(&reply.type)) return Refuse(why, "an empty packet");
  // Must come before the id is read: a version packet has none, and its version number would be
  // taken for one.
  if (reply.type == VERSION) return Refuse(why, "a second version packet");
  if (!fields.U32(&reply.id)) return Refuse(why, "a reply without its request number");
  bool whole = false;
  switch (reply.type) {
    case STATUS:
      whole = fields.U32(&reply.status);
      // Servers of the version before 3 end a status there; the text is optional.
      if (whole && fields.Left() > 0) {
        std::string_view language;
        whole = fields.String(&reply.message) && fields.String(&language);
      }
      break;
    case HANDLE:
      // A handle above MAX_HANDLE clears whole too, so the reply is refused.
      whole = fields.String(&reply.handle) && reply.handle.size() <= MAX_HANDLE;
      break;
    case DATA:
      whole = fields.String(&reply.data);
      break;
    case NAME: {
      std::uint32_t count;
      // Checked before the reserve, so a false count cannot ask for huge memory: with 30 bytes
      // left at most 2 entries fit, and a count of 3 is refused. Dividing avoids the overflow a
      // multiplication could have.
      whole = fields.U32(&count) && count <= fields.Left() / kSmallestName;
      if (!whole) break;
      reply.names.reserve(count);
      for (std::uint32_t i = 0; i < count && whole; ++i) {
        NameEntry entry;
        std::string_view longName;
        // The long name is read only to step over it to the attributes.
        whole = fields.String(&entry.name) && fields.String(&longName) && fields.Attrs(&entry.attributes);
        reply.names.push_back(std::move(entry));
      }
      break;
    }
    case ATTRS:
      whole = fields.Attrs(&reply.attributes);
      break;
    case EXTENDED_REPLY:
      reply.extended.assign(fields.Rest());
      // Rest does not move the cursor, so it is replaced by an empty one to pass the leftover
      // check below.
      fields = Fields({});
      whole = true;
      break;
    default:
      return Refuse(why, "a reply of an unknown type");
  }
  if (!whole) return Refuse(why, "a reply shorter than its fields");
  if (fields.Left() != 0) return Refuse(why, "a reply longer than its fields");
  return reply;
}

// Unlike a reply, this packet carries no request number. The version is passed on unjudged, and
// name and data pairs are read until the body ends; none at all is fine.
std::optional<Version> ParseVersion(std::string_view body, std::string* why) {
  Fields fields(body);
  std::uint8_t type;
  Version version;
  if (!fields.U8(&type) || type != VERSION) {
    *why = "the server's first packet is no version";
    return std::nullopt;
  }
  if (!fields.U32(&version.version)) {
    *why = "a version packet without its version";
    return std::nullopt;
  }
  while (fields.Left() > 0) {
    std::string name, data;
    if (!fields.String(&name) || !fields.String(&data)) {
      *why = "a version packet with a cut extension";
      return std::nullopt;
    }
    version.extensions.emplace_back(std::move(name), std::move(data));
  }
  return version;
}

// Takes exactly 32 bytes, four 64-bit numbers, as ParseReply leaves them in Reply::extended.
std::optional<Limits> ParseLimits(std::string_view extended) {
  Fields fields(extended);
  Limits limits;
  if (!fields.U64(&limits.packet) || !fields.U64(&limits.read) || !fields.U64(&limits.write) ||
      !fields.U64(&limits.handles) || fields.Left() != 0)
    return std::nullopt;
  return limits;
}

Writer& Writer::Begin(std::uint8_t type) {
  // Holds the place of the length, which Bytes fills in once it is known; anything left from an
  // earlier packet is dropped.
  packet_.assign(4, '\0');
  return U8(type);
}

Writer& Writer::U8(std::uint8_t value) {
  packet_ += static_cast<char>(value);
  return *this;
}

Writer& Writer::U32(std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) packet_ += static_cast<char>((value >> shift) & 0xFF);
  return *this;
}

Writer& Writer::U64(std::uint64_t value) {
  return U32(static_cast<std::uint32_t>(value >> 32)).U32(static_cast<std::uint32_t>(value));
}

Writer& Writer::String(std::string_view bytes) {
  U32(static_cast<std::uint32_t>(bytes.size()));
  packet_.append(bytes);
  return *this;
}

Writer& Writer::Attrs(const Attributes& attributes) {
  // Attributes keeps no extended pairs, so the flag is cleared; sent as it is, it would announce a
  // count that never follows.
  const std::uint32_t flags = attributes.flags & ~ATTR_EXTENDED;
  U32(flags);
  if (flags & ATTR_SIZE) U64(attributes.size);
  if (flags & ATTR_UIDGID) U32(attributes.uid).U32(attributes.gid);
  if (flags & ATTR_PERMISSIONS) U32(attributes.permissions);
  if (flags & ATTR_ACMODTIME) U32(attributes.atime).U32(attributes.mtime);
  return *this;
}

std::string Writer::Bytes() {
  // The length leaves out its own four bytes: a type and one U32 make 9 bytes with a length of 5.
  // Without a Begin first, the subtraction would wrap.
  const std::uint32_t length = static_cast<std::uint32_t>(packet_.size() - 4);
  for (int i = 0; i < 4; ++i) packet_[static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  return std::move(packet_);
}

}  // namespace sftp
