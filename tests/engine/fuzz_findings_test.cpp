// What the fuzz targets and the cut tests found, kept as tests of their own.
#include "engine/engine_fixture.h"
#include "engine/fetch_filter.h"

namespace {

TEST(FetchFilterFindings, BracketsAndRangesAsTheShellReadsThem) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  } cases[] = {
      {"[", "[", true},            // an unclosed bracket is an ordinary character
      {"*[", "x[", true},
      {"a[b*", "a[bcd", true},
      {"[!", "[!", true},
      {"[]", "[]", true},
      {"[]]", "]", true},          // "]" first in a set is one of its characters
      {"[\xc3-\xc4]*", "\xc3\xa9t\xc3\xa9", true},  // ranges go by byte value
      {"[a-\x82]", "b", true},
      {"[\x80-\xff]", "a", false},
      {"[a-c]", "d", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesShellPattern(c.pattern, c.name), c.matches) << peers::Escape(c.pattern) << " " << c.name;
}

TEST(FetchFilterFindings, ARequestOfManyAlternativesIsNotExpanded) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "{a,b}";  // 2^40 names if expanded
  EXPECT_TRUE(MatchesShellPattern(pattern, "zz"));  // cannot be refuted
  EXPECT_TRUE(MatchesShellPattern("{a,b}{c,d}", "bd"));
  EXPECT_FALSE(MatchesShellPattern("{a,b}{c,d}", "bb"));
}

class FetchEndFindings : public EngineTest {};

TEST_F(FetchEndFindings, ACloseBeforeAnyRecordOrAfterATimesRecordIsALostConnection) {
  struct Case {
    std::string sent;  // by the remote after our first 0x00, then it closes
    bool lost;
  } cases[] = {
      {"", true},
      {"T1 0 1 0\n", true},
      {"C0644 1 x\nz\0T1 0 1 0\n"s, true},
      {"\x01rcp: x: No such file or directory\n", false},  // the remote's own report
      {"C0644 1 x\nz\0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(peers::Escape(c.sent));
    testapp::ClearLog();
    peers::ScriptedPeer peer("", [&](peers::Connection& conn) {
      AcceptRcp(conn);
      conn.expect("\0"sv);
      size_t at = 0;
      // Answered records: a T or C record gets its 0x00, the data its 0x00.
      while (at < c.sent.size()) {
        size_t end = c.sent[at] == '\x01' ? c.sent.size() : c.sent.find('\n', at) + 1;
        std::string record = c.sent.substr(at, end - at);
        conn.send(record);
        at = end;
        if (record[0] == '\x01') continue;
        conn.readExactly(1);
        if (record[0] == 'C') {
          conn.send(c.sent.substr(at, 2));
          at += 2;
          conn.readExactly(1);
        }
      }
      conn.close();
    });
    bool aborted = Run({.preserve = true}, {HostFor(peer) + ":x", dir});
    ASSERT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_EQ(aborted, c.lost) << testapp::LogText();
    EXPECT_EQ(testapp::LogText().find("lost connection") != std::string::npos, c.lost) << testapp::LogText();
  }
}

}  // namespace
