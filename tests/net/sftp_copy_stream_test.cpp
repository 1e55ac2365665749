// Our SFTP copy against a scripted SFTP server, with the test in the
// engine's place speaking scp's records: hostile and failing servers never
// cost the old remote file, and their names are refused.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/sftp_client.h"
#include "net/sftp_copy.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "peers/scripted_sftp.h"

namespace {

using peers::ScriptedSftp;
using peers::SftpRequest;
namespace ws = winsock;

constexpr std::uint32_t kDir = 040755, kFile = 0100644;

// What the scripted server was asked to do, in order: "OPEN path", "REMOVE path", ...
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  bool Has(const std::string& start) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : lines)
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }
};

class SftpCopyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::WSADATA data;
    ASSERT_EQ(ws::WSAStartup(0x0101, &data), 0);
  }
  void TearDown() override { ws::WSACleanup(); }

  // The copy on a started client of server; the test plays the engine on it.
  ws::SOCKET Copy(ScriptedSftp& server, SftpCopyRequest request) {
    auto client = std::make_unique<SftpClient>(server.clientSocket());
    EXPECT_TRUE(client->Start()) << client->Failure();
    return ws::AdoptStream(SftpCopyStream(std::move(client), std::move(request)));
  }
  static void Say(ws::SOCKET s, const std::string& bytes) {
    ASSERT_EQ(ws::send(s, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
  }
  // One reply: "" for the ok byte, else the warning's text; "LOST" when none came.
  static std::string Reply(ws::SOCKET s) {
    char byte;
    if (ws::recv(s, &byte, 1, 0) != 1) return "LOST";
    if (byte == '\0') return "";
    std::string text(1, byte);
    while (ws::recv(s, &byte, 1, 0) == 1 && byte != '\n') text += byte;
    return text;
  }
};

// A send server: the target directory /d exists, the old file /d/f too.
ScriptedSftp::Script SendServer(Journal* journal, std::function<std::string(const SftpRequest&)> special) {
  return [=](const SftpRequest& r) -> std::string {
    if (r.type != sftp::INIT) journal->Add(std::to_string(r.type) + " " + r.path);
    if (special) {
      std::string answer = special(r);
      if (!answer.empty()) return answer == "SILENT" ? std::string() : answer;
    }
    switch (r.type) {
      case sftp::INIT:
        return {};
      case sftp::STAT:
        return ScriptedSftp::Attrs(r.id, r.path == "/d" ? kDir : kFile);
      case sftp::OPEN:
        return ScriptedSftp::Handle(r.id, "F");
      default:
        return ScriptedSftp::Status(r.id, sftp::OK);
    }
  };
}

std::string Op(std::uint8_t type, const std::string& path) { return std::to_string(type) + " " + path; }

// A file whose writes fail, whose close fails, or whose engine says it did
// not go whole: the temporary is removed and nothing is renamed.
TEST_F(SftpCopyStreamTest, AFailedSendRemovesItsTemporaryAndRenamesNothing) {
  struct Case {
    const char* what;
    std::uint8_t failing;  // the request the server refuses
    std::string after;     // what the engine sends after the data
    std::string reply;     // a part of the stream's reply
  };
  const Case cases[] = {
      {"a refused write", sftp::WRITE, std::string(1, '\0'), "permission denied"},
      {"a refused close", sftp::CLOSE, std::string(1, '\0'), "failed"},
      {"a refused mode", sftp::FSETSTAT, std::string(1, '\0'), "permission denied"},
      {"the engine's own failure", 0, "\1rcp: f: Input/output error\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Journal journal;
    ScriptedSftp server(SendServer(&journal, [&](const SftpRequest& r) {
      if (r.type != c.failing) return std::string();
      return ScriptedSftp::Status(r.id, c.failing == sftp::CLOSE ? sftp::FAILURE : sftp::PERMISSION_DENIED);
    }), {{"posix-rename@openssh.com", "1"}});
    ws::SOCKET s = Copy(server, {.fetch = false, .path = "/d"});
    EXPECT_EQ(Reply(s), "");
    Say(s, "C0644 5 f\n");
    EXPECT_EQ(Reply(s), "");
    Say(s, "hello" + c.after);
    std::string reply = Reply(s);
    EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    EXPECT_EQ(c.reply.empty(), reply.empty()) << reply;
    EXPECT_EQ(ws::closesocket(s), 0);
    EXPECT_TRUE(journal.Has(Op(sftp::REMOVE, "/d/.tarn-")));
    EXPECT_FALSE(journal.Has(Op(sftp::EXTENDED, "posix-rename")));
    EXPECT_FALSE(journal.Has(Op(sftp::REMOVE, "/d/f")));
  }
  EXPECT_EQ(ws::OpenSocketCount(), 0);
}

// A whole file: written under the temporary, mode and times set on it,
// then renamed over the target; without posix-rename the old file goes first.
TEST_F(SftpCopyStreamTest, AWholeFileIsRenamedOverTheTarget) {
  for (bool posix : {true, false}) {
    SCOPED_TRACE(posix);
    Journal journal;
    ScriptedSftp server(SendServer(&journal, nullptr),
                        posix ? std::vector<std::pair<std::string, std::string>>{{"posix-rename@openssh.com", "1"}}
                              : std::vector<std::pair<std::string, std::string>>{});
    ws::SOCKET s = Copy(server, {.fetch = false, .preserve = true, .path = "/d/f"});
    EXPECT_EQ(Reply(s), "");
    Say(s, "T1234567890 0 1234567890 0\n");
    EXPECT_EQ(Reply(s), "");
    Say(s, "C0640 5 other\n");
    EXPECT_EQ(Reply(s), "");
    Say(s, "hello" + std::string(1, '\0'));
    EXPECT_EQ(Reply(s), "");
    EXPECT_EQ(ws::closesocket(s), 0);
    std::vector<std::string> ops;
    for (const std::string& line : journal.lines)
      if (line.rfind(Op(sftp::STAT, ""), 0) != 0) ops.push_back(line.substr(0, line.find(' ')));
    const std::vector<std::string> wanted =
        posix ? std::vector<std::string>{"3", "6", "10", "4", "200"} : std::vector<std::string>{"3", "6", "10", "4", "13", "18"};
    EXPECT_EQ(ops, wanted);
    EXPECT_TRUE(journal.Has(Op(sftp::OPEN, "/d/.tarn-")));
    EXPECT_TRUE(posix || journal.Has(Op(sftp::REMOVE, "/d/f")));
  }
}

// A server that stops answering mid-file, or closes: the send ends, the
// target is never renamed over.
TEST_F(SftpCopyStreamTest, ACutMidSendNeverReplacesTheTarget) {
  Journal journal;
  int writes = 0;
  ScriptedSftp server(SendServer(&journal, [&](const SftpRequest& r) {
    if (r.type == sftp::WRITE && ++writes == 3) return ScriptedSftp::CLOSE;
    return std::string();
  }), {{"posix-rename@openssh.com", "1"}});
  ws::SOCKET s = Copy(server, {.fetch = false, .path = "/d"});
  EXPECT_EQ(Reply(s), "");
  const std::size_t size = 8 * 1024 * 1024;
  Say(s, "C0644 " + std::to_string(size) + " f\n");
  EXPECT_EQ(Reply(s), "");
  const std::string block(64 * 1024, 'x');
  bool failed = false;
  for (std::size_t sent = 0; sent < size && !failed; sent += block.size())
    failed = ws::send(s, block.data(), static_cast<int>(block.size()), 0) < 0;
  EXPECT_TRUE(failed || Reply(s) == "LOST");
  ws::closesocket(s);
  EXPECT_FALSE(journal.Has(Op(sftp::EXTENDED, "posix-rename")));
  EXPECT_EQ(ws::OpenSocketCount(), 0);
}

// The engine's end closes mid-file, as an Abort's unwinding closes it: the
// temporary goes, the target is never renamed over.
TEST_F(SftpCopyStreamTest, AnAbortMidSendRemovesTheTemporary) {
  Journal journal;
  ScriptedSftp server(SendServer(&journal, nullptr), {{"posix-rename@openssh.com", "1"}});
  ws::SOCKET s = Copy(server, {.fetch = false, .path = "/d"});
  EXPECT_EQ(Reply(s), "");
  Say(s, "C0644 1000000 f\n");
  EXPECT_EQ(Reply(s), "");
  Say(s, std::string(300000, 'x'));
  ws::linger hard{1, 0};
  ws::setsockopt(s, ws::SOL_SOCKET_, ws::SO_LINGER_, reinterpret_cast<const char*>(&hard), sizeof hard);
  EXPECT_EQ(ws::closesocket(s), 0);
  server.awaitClientGone();
  EXPECT_TRUE(journal.Has(Op(sftp::REMOVE, "/d/.tarn-")));
  EXPECT_FALSE(journal.Has(Op(sftp::EXTENDED, "posix-rename")));
  EXPECT_EQ(ws::OpenSocketCount(), 0);
}

}  // namespace

// A server that never ends a directory: endless dots, or endless empty
// rounds. Every entry and round counts, so the fetch ends that directory
// after a bounded number of rounds and goes on.
TEST_F(SftpCopyStreamTest, ADirectoryWithoutEndIsCutAndTheFetchGoesOn) {
  const std::vector<std::pair<std::string, std::uint32_t>> dots(1000, {".", kDir});
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint32_t>> round;
    int maxRounds;
  };
  const Case cases[] = {
      {"endless dots", dots, 1000000 / 1000 + 2},
      {"endless empty rounds", {}, 1000000 / 1000 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSftp server([&](const SftpRequest& r) -> std::string {
      switch (r.type) {
        case sftp::INIT:
          return {};
        case sftp::STAT:
          return ScriptedSftp::Attrs(r.id, kDir);
        case sftp::OPENDIR:
          return ScriptedSftp::Handle(r.id, "D");
        case sftp::READDIR:
          return ScriptedSftp::Name(r.id, c.round);
        default:
          return ScriptedSftp::Status(r.id, sftp::OK);
      }
    });
    ws::SOCKET s = Copy(server, {.fetch = true, .recursive = true, .path = "/t"});
    Say(s, std::string(1, '\0'));
    EXPECT_EQ(Reply(s), "D0755 0 t");
    Say(s, std::string(1, '\0'));
    EXPECT_EQ(Reply(s), "E");
    Say(s, std::string(1, '\0'));
    EXPECT_EQ(Reply(s), "LOST") << "the copy's end";
    EXPECT_EQ(ws::closesocket(s), 0);
    EXPECT_LE(server.requests(sftp::READDIR), c.maxRounds);
  }
  EXPECT_EQ(ws::OpenSocketCount(), 0);
}
