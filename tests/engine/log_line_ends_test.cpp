// Every line a run leaves in the window's log ends there, also the texts
// that end a run without a line end of their own: the next copy's first
// line starts a row of its own.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/engine_fixture.h"
#include "log/log.h"
#include "platform/win/testing.h"

namespace {

// The log control's text as the window holds it, CRs kept.
std::string RawLog() { return win::testing::WindowText(app.logControl); }

std::vector<std::string> Rows(const std::string& raw) {
  std::vector<std::string> rows;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    rows.push_back(raw.substr(start, end - start));
    start = end + 2;
  }
  return rows;
}

class LogLineEnds : public EngineTest {};

TEST_F(LogLineEnds, ATextThatEndsARunEndsItsRowAndTheNextCopyStartsAnother) {
  testapp::WriteFile(Path("f"), "1");
  testapp::WriteFile(Path("plain"), "not a directory");
  winsock::SetHostOverride("refusing", "refusing.test", {"127.0.0.250"});
  auto warnFirst = [](peers::Connection& c) {
    AcceptRcp(c);
    c.send("\x01rcp: d: No such file or directory\n"sv);
    c.readUntilClose();
  };
  auto source = [](peers::Connection& c) {
    AcceptRcp(c);
    c.readUntilClose();
  };
  peers::ScriptedPeer warning("", std::vector<peers::Script>{warnFirst, warnFirst}, {.expectedConnections = 2});
  peers::ScriptedPeer fetching("", std::vector<peers::Script>{source, source}, {.expectedConnections = 2});
  struct Case {
    const char* what;
    std::string row;  // the text that ended the run, a row of its own
    std::function<void()> run;
  } cases[] = {
      {"a Send to a host that refuses", "could not connect to remote host!",
       [&] { Run({}, {Path("f"), "refusing:d"}); }},
      {"a Receive from a host that refuses", "could not connect to remote host",
       [&] { Run({}, {"refusing:f", Path("")}); }},
      {"a remote whose first reply is a warning", "no response from host",
       [&] {
         winsock::SetHostOverride("peer", "peer.test", {warning.address()});
         Run({}, {Path("f"), "peer:d"});
       }},
      {"a Receive into a file with -d", "rcp: target is not directory!",
       [&] {
         winsock::SetHostOverride("peer", "peer.test", {fetching.address()});
         Run({.targetMustBeDir = true}, {"peer:f", Path("plain")});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testapp::ClearLog();
    c.run();
    c.run();
    const std::string raw = RawLog();
    EXPECT_TRUE(raw.ends_with("\r\n")) << raw;
    for (std::size_t lf = raw.find('\n'); lf != std::string::npos; lf = raw.find('\n', lf + 1))
      EXPECT_TRUE(lf > 0 && raw[lf - 1] == '\r') << "a bare line feed at " << lf << " of\n" << raw;
    std::vector<std::string> rows = Rows(raw);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), c.row), 2) << raw;
  }
  // Whatever was left open before a run, its first line starts a row.
  testapp::ClearLog();
  LogPrintf("left open");
  Run({}, {Path("f"), "refusing:d"});
  std::vector<std::string> rows = Rows(RawLog());
  ASSERT_GE(rows.size(), 2u) << RawLog();
  EXPECT_EQ(rows[0], "left open");
  EXPECT_TRUE(warning.waitDone()) << warning.report();
  EXPECT_TRUE(fetching.waitDone()) << fetching.report();
}

}  // namespace
