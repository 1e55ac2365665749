// Our SFTP client against a scripted server: the packet reader's refusals,
// and a listing's answer to each hostile reply (wrong ids, short packets,
// names that are no names, lengths beyond the cap, endless rounds, a stall).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "net/recorded_listing.h"
#include "net/sftp_client.h"
#include "net/sftp_listing.h"
#include "net/sftp_packets.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "peers/scripted_sftp.h"

namespace {

using peers::ScriptedSftp;
using peers::SftpRequest;
namespace ws = winsock;

// Modes in POSIX form: the leading octal digits give the file type (04 directory, 010 regular
// file, 012 symbolic link) and the last three the permissions.
constexpr std::uint32_t kDir = 040755, kFile = 0100644, kLink = 0120777;

// Big-endian, the byte order of the SFTP wire: U32(257) gives the bytes 00 00 01 01.
std::string U32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Bodies (type onward) the reader must refuse, and what it says.
TEST(SftpPackets, MalformedRepliesAreRefusedWithTheirReason) {
  struct Case {
    std::string body;
    const char* why;
  };
  const std::string id = U32(7);
  // The first byte is the SFTP type: 0x65 status, 0x66 handle, 0x68 name, 0x69 attributes, 0x02
  // version; 0x07 is a request, so as a reply it is unknown. Several rows promise more than they
  // bring: a string of 50 bytes holding "short", a million names and none there, three extended
  // pairs and one there. The 257-byte handle is complete, but one byte over the protocol's limit
  // of 256.
  const Case cases[] = {
      {"", "an empty packet"},
      {std::string("\x65\0\0", 3), "a reply without its request number"},
      {"\x65" + id + "\0\0", "a reply shorter than its fields"},
      {"\x65" + id + U32(0) + U32(50) + "short", "a reply shorter than its fields"},
      {"\x65" + id + U32(0) + U32(0) + U32(0) + "more", "a reply longer than its fields"},
      {"\x66" + id + U32(257) + std::string(257, 'h'), "a reply shorter than its fields"},
      {"\x68" + id + U32(1000000), "a reply shorter than its fields"},
      {"\x68" + id + U32(1) + U32(1) + "a" + U32(1) + "a" + U32(sftp::ATTR_SIZE) + "\0\0", "a reply shorter than its fields"},
      {"\x69" + id + U32(sftp::ATTR_EXTENDED) + U32(3) + U32(0) + U32(0), "a reply shorter than its fields"},
      {std::string(1, '\x02') + U32(3), "a second version packet"},
      {"\x07" + id, "a reply of an unknown type"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so that a reason left by the row before cannot pass for this one's.
    std::string why;
    EXPECT_FALSE(sftp::ParseReply(c.body, &why).has_value()) << c.why;
    EXPECT_EQ(why, c.why);
  }
  // Length prefixes, big-endian: 0x7fffffff is far above the cap, zero leaves no room even for the
  // type byte, and 0x00100000 (1048576) is the cap itself, which is still accepted.
  char huge[4] = {'\x7f', '\xff', '\xff', '\xff'}, zero[4] = {}, most[4] = {'\0', '\x10', '\0', '\0'};
  EXPECT_FALSE(sftp::PacketLength(huge).has_value());
  EXPECT_FALSE(sftp::PacketLength(zero).has_value());
  EXPECT_EQ(sftp::PacketLength(most), sftp::MAX_PACKET);
}

// A NAME keeps every byte of a name, a NUL too.
TEST(SftpPackets, ANameKeepsItsExactBytes) {
  // Name builds a framed packet; substr(4) cuts off the length prefix, since ParseReply starts at
  // the type byte. The explicit 8 is needed because a plain literal would end at its NUL.
  std::string body = ScriptedSftp::Name(9, {{std::string("nul\0byte", 8), kFile}}).substr(4);
  std::string why;
  auto reply = sftp::ParseReply(body, &why);
  ASSERT_TRUE(reply) << why;
  ASSERT_EQ(reply->names.size(), 1u);
  EXPECT_EQ(reply->names[0].name, std::string("nul\0byte", 8));
  // No size is passed to Name, so the 7 is what the scripted peer puts into its entries; the test
  // of whole names below counts on it too.
  EXPECT_EQ(reply->names[0].attributes.size, 7u);
}

// A server with a home directory /h of one READDIR round, rounds() long.
struct Server {
  // Has to be set: calling an empty std::function throws, and READDIR has no default answer here.
  std::function<std::string(const SftpRequest&)> readdir;
  std::function<std::string(const SftpRequest&)> other;  // may override any answer (empty: the default)

  std::string operator()(const SftpRequest& r) const {
    if (other) {
      std::string answer = other(r);
      // An empty string from other means "not mine" and falls through to the defaults, so other
      // cannot be used to keep the server silent.
      if (!answer.empty()) return answer;
    }
    switch (r.type) {
      case sftp::INIT:
        // Empty leaves the version reply to ScriptedSftp itself; for the requests after it, an
        // empty answer means silence.
        return {};
      case sftp::STAT:
        // The target of "/h/link-dir" is a directory and that of "/h/link-file" a plain file,
        // which is what lets the listing tell the two links apart.
        return ScriptedSftp::Attrs(r.id, r.path == "/h/link-dir" ? kDir : r.path == "." ? kDir : kFile);
      case sftp::REALPATH:
        return ScriptedSftp::Name(r.id, {{"/h", kDir}});
      case sftp::OPENDIR:
        return ScriptedSftp::Handle(r.id, "H");
      case sftp::READDIR:
        return readdir(r);
      default:
        // Also answers a CLOSE of the handle, so a listing has to complete even when the server
        // does not support that.
        return ScriptedSftp::Status(r.id, sftp::OP_UNSUPPORTED);
    }
  }
};

// A blocking hook takes no argument, so the server it asks about is reached through this global.
// It has to be null again before the server it points to is destroyed.
std::atomic<const ScriptedSftp*> stalling{nullptr};
bool CancelOnceAsked() {
  // Winsock calls the hook again and again while a call blocks. Waiting for asked() puts the
  // cancel into the wait for an answer, not into an earlier step; returning false says that the
  // hook has nothing more to dispatch.
  if (const ScriptedSftp* server = stalling.load(); server && server->asked()) ws::WSACancelBlockingCall();
  return false;
}

class SftpListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::WSADATA data;
    // Version 1.1, the Winsock interface that has blocking hooks.
    ASSERT_EQ(ws::WSAStartup(0x0101, &data), 0);
  }
  void TearDown() override {
    // Takes away a hook that a test has set, so that it does not act in the next one.
    ws::WSAUnhookBlockingHook();
    ws::WSACleanup();
  }

  // Runs one listing of the home directory (the empty path) against the script. The inner block
  // destroys the client before the sockets are counted, so a count above zero means that the
  // listing leaked one.
  ListingResult List(Server script, Recorded* listed, int* rounds = nullptr) {
    ScriptedSftp server(script);
    stalling = &server;
    ListingResult result;
    {
      SftpClient client(server.clientSocket());
      result = ListOverSftp(client, "", listed);
    }
    stalling = nullptr;
    if (rounds) *rounds = server.requests(sftp::READDIR);
    EXPECT_EQ(ws::OpenSocketCount(), 0);
    return result;
  }
};

std::string EndOf(const SftpRequest& r) { return ScriptedSftp::Status(r.id, sftp::END_OF_FILE); }

// One round of names, then the end.
Server OneRound(std::vector<std::pair<std::string, std::uint32_t>> names) {
  // Shared, because the Server and the functions in it are copied on their way into ScriptedSftp,
  // and all copies must see the same flag.
  auto sent = std::make_shared<bool>(false);
  return {[=](const SftpRequest& r) {
            // exchange returns the old value: false on the first READDIR, which gets the names,
            // and true on later ones, which get the end.
            if (std::exchange(*sent, true)) return EndOf(r);
            return ScriptedSftp::Name(r.id, names);
          },
          {}};
}

// "." and ".." are dropped; a name with "/" or a NUL arrives whole (the
// dialog marks it unusable), a link's kind comes from its target.
TEST_F(SftpListing, NamesArriveWholeAndTheDotsAreDropped) {
  Recorded listed;
  ListingResult result = List(OneRound({{".", kDir},
                                        {"..", kDir},
                                        {"a/b", kFile},
                                        {std::string("nul\0byte", 8), kFile},
                                        {"link-dir", kLink},
                                        {"link-file", kLink},
                                        {"ok", kFile}}),
                              &listed);
  ASSERT_EQ(result.end, ListingEnd::Complete) << result.message;
  EXPECT_EQ(listed.directory, "/h");
  struct Want {
    std::string name;
    RemoteKind kind;
  };
  const Want wanted[] = {{"a/b", RemoteKind::File},
                         {std::string("nul\0byte", 8), RemoteKind::File},
                         {"link-dir", RemoteKind::LinkToDirectory},
                         {"link-file", RemoteKind::Link},
                         {"ok", RemoteKind::File}};
  // Seven names were sent and five remain, in the order of sending.
  ASSERT_EQ(listed.entries.size(), std::size(wanted));
  for (std::size_t i = 0; i < std::size(wanted); ++i) {
    EXPECT_EQ(listed.entries[i].name, wanted[i].name);
    EXPECT_EQ(listed.entries[i].kind, wanted[i].kind) << wanted[i].name;
  }
  EXPECT_EQ(listed.entries[4].size, 7);
}

// Hostile servers: each listing ends, with the reason, within its bounds.
TEST_F(SftpListing, HostileRepliesEndTheListingWithTheirReason) {
  auto endless = [](std::vector<std::pair<std::string, std::uint32_t>> names) {
    return [names](const SftpRequest& r) { return ScriptedSftp::Name(r.id, names); };
  };
  // Replaces the answer to STAT alone; for other requests the empty string lets Server's defaults
  // answer.
  auto answerStat = [](std::string bytes) {
    return [bytes](const SftpRequest& r) { return r.type == sftp::STAT ? bytes : std::string(); };
  };
  struct Case {
    const char* what;
    Server server;
    ListingEnd end;
    const char* message;  // a part of it
    // Zero means that the listing has to fail before its first READDIR.
    int maxRounds;
  };
  // A hundred dropped names a round: they count toward the bound although they are never listed,
  // so the listing must end within MAX_LISTED_ENTRIES / 100 rounds. An empty round has to count as
  // well, or a server sending nothing but those would hold the client forever.
  const std::vector<std::pair<std::string, std::uint32_t>> dots(100, {".", kDir});
  // The two length rows send bare bytes without a proper frame: 0x7fffffff, and 0x00100001, one
  // more than the cap. The handle reply carries id 1 so that it is refused for its kind and not
  // for its number.
  const Case cases[] = {
      {"a reply to another id", {EndOf, answerStat(ScriptedSftp::Attrs(99, kDir))}, ListingEnd::Failed,
       "a request that was not asked", 0},
      {"a short packet", {EndOf, answerStat(ScriptedSftp::Raw(std::string("\x65\0\0\0\x02\0", 6)))},
       ListingEnd::Failed, "shorter than its fields", 0},
      {"a huge length", {EndOf, answerStat(std::string("\x7f\xff\xff\xff\x69", 5))}, ListingEnd::Failed,
       "impossible length", 0},
      {"a packet just over the cap", {EndOf, answerStat(std::string("\0\x10\0\x01\x69", 5))}, ListingEnd::Failed,
       "impossible length", 0},
      {"no version", {EndOf, [](const SftpRequest& r) { return r.type == sftp::INIT ? ScriptedSftp::Status(0, 0) : ""; }},
       ListingEnd::Failed, "the host offers no working SFTP", 0},
      {"endless dots", {endless(dots), {}}, ListingEnd::Limit, "", static_cast<int>(MAX_LISTED_ENTRIES / 100)},
      {"endless empty rounds", {endless({}), {}}, ListingEnd::Limit, "", static_cast<int>(MAX_LISTED_ENTRIES)},
      {"a directory without access", {[](const SftpRequest& r) { return ScriptedSftp::Status(r.id, sftp::PERMISSION_DENIED); }, {}},
       ListingEnd::Failed, "/h: permission denied", 1},
      {"a handle where attributes belong", {EndOf, answerStat(ScriptedSftp::Handle(1, "x"))}, ListingEnd::Failed,
       "a packet of another kind", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorded listed;
    int rounds = 0;
    ListingResult result = List(c.server, &listed, &rounds);
    EXPECT_EQ(result.end, c.end) << result.message;
    // The rows that end at the limit have an empty message, which find locates in any text, so for
    // them this check passes whatever the result says.
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    EXPECT_TRUE(listed.entries.empty());
    EXPECT_LE(rounds, c.maxRounds);
  }
}

// Many names come in as many as the bound, however they are cut in rounds.
TEST_F(SftpListing, AListingStopsAtItsBoundOfEntries) {
  // Counts on across rounds, and is shared by the copies of the lambda, so no name comes twice.
  auto counter = std::make_shared<int>(0);
  Server server{[counter](const SftpRequest& r) {
                  std::vector<std::pair<std::string, std::uint32_t>> names;
                  for (int i = 0; i < 700; ++i) names.push_back({"f" + std::to_string((*counter)++), kFile});
                  return ScriptedSftp::Name(r.id, names);
                },
                {}};
  Recorded listed;
  ListingResult result = List(server, &listed);
  EXPECT_EQ(result.end, ListingEnd::Limit) << result.message;
  // Exactly the bound: names of the last round beyond it are cut off, not added.
  EXPECT_EQ(listed.entries.size(), MAX_LISTED_ENTRIES);
}

// A server that answers nothing: the cancel of the wait ends the listing.
TEST_F(SftpListing, ACancelEndsTheWaitForASilentServer) {
  ws::WSASetBlockingHook(CancelOnceAsked);
  Recorded listed;
  // Not run through List, because Server would answer the STAT. This script stays silent, and the
  // test also needs the server's own count of requests.
  ScriptedSftp server([](const SftpRequest&) { return std::string(); });  // the version, then nothing
  stalling = &server;
  ListingResult result;
  {
    SftpClient client(server.clientSocket());
    result = ListOverSftp(client, "", &listed);
  }
  stalling = nullptr;
  EXPECT_EQ(result.end, ListingEnd::Cancelled) << result.message;
  // The request went out once and was not repeated after the cancel.
  EXPECT_EQ(server.requests(sftp::STAT), 1);
  EXPECT_EQ(ws::OpenSocketCount(), 0);
}

}  // namespace
