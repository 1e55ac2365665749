// Log output: how a formatted text is cut into the lines the main window gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "net/socket_error.h"
#include "net/winsock.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "support/app.h"
#include "ui/ui.h"

namespace {

// Shared between ProbeProc, which only appends, and the tests, which clear it before each text
// they log. It sits at file scope because a window procedure is a plain function and has no object
// to carry the result.
std::vector<std::string> lines;  // every WM_LOGLINE the probe window got

// emplace_back builds a std::string, so the text is copied while the message is being handled and
// later checks do not depend on the sender's buffer. The default procedure gets what is left,
// creation and destruction included.
win::LRESULT ProbeProc(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == WM_LOGLINE) {
    lines.emplace_back(reinterpret_cast<const char*>(lParam));
    return 0;
  }
  return win::DefWindowProc(window, message, wParam, lParam);
}

constexpr int PROBE_TEMPLATE = 900;
// The class name here must match the one SetUp registers, or the dialog would not be run by
// ProbeProc.
const win::DialogTemplate probeTemplate{PROBE_TEMPLATE, "probe", "LogProbe", "Arial", 10, 0,
                                        0, 0, 50, 20, {}};

// Stands in for the main window, so each line handed over is seen alone.
class LogLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before app.mainWindow is saved below, so TearDown has a real main window to put
    // back.
    testapp::EnsureMainWindow();
    // SetUp runs for each test, but the class and the template stay registered in the process, so
    // only the first run registers them.
    if (!win::IsClassRegistered("LogProbe")) {
      win::RegisterDialogTemplate(probeTemplate);
      win::WNDCLASS wc;
      wc.lpfnWndProc = ProbeProc;
      wc.hInstance = win::CurrentInstance();
      wc.lpszClassName = "LogProbe";
      win::RegisterClass(&wc);
    }
    probe = win::CreateDialog(win::CurrentInstance(), PROBE_TEMPLATE, win::NULL_HWND, nullptr);
    saved = app.mainWindow;
    app.mainWindow = probe;
    // Last, so that lines handed over while the window was being created do not count.
    lines.clear();
  }
  void TearDown() override {
    // The real window goes back first, so app.mainWindow does not name a destroyed window.
    app.mainWindow = saved;
    win::DestroyWindow(probe);
  }
  win::HWND probe{};
  win::HWND saved{};
};

TEST_F(LogLinesTest, TextIsCutAtEachLineFeedAndEndsInCrLf) {
  // A line feed ends a line and leaves as CR LF, whether or not a CR stood before it; a CR
  // elsewhere is plain text. "a\n\nb" gives three lines, the middle one just CR LF. A final line
  // feed adds no empty line after it, yet an empty text still sends one empty line.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"abc", {"abc"}},
      {"abc\n", {"abc\r\n"}},
      {"abc\r\n", {"abc\r\n"}},
      {"\n", {"\r\n"}},
      {"a\n\nb", {"a\r\n", "\r\n", "b"}},
      {"a\r\n\r\n", {"a\r\n", "\r\n"}},
      {"x\ry\n", {"x\ry\r\n"}},
      {"end\r", {"end\r"}},
      {"\r\n\n", {"\r\n", "\r\n"}},
  };
  for (const auto& c : cases) {
    lines.clear();
    LogPrintf("%s", c.text.c_str());
    EXPECT_EQ(lines, c.lines) << testing::PrintToString(c.text);
  }
}

TEST_F(LogLinesTest, ATextLongerThanTheWorkBufferIsLoggedWhole) {
  std::string longLine(3000, 'x');
  // The result counts the formatted text, not what is sent: 3000 + 1 line feed + 4 = 3005. The CR
  // added to the first line is left out.
  EXPECT_EQ(LogPrintf("%s\n%s", longLine.c_str(), "tail"), 3005);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], longLine + "\r\n");
  EXPECT_EQ(lines[1], "tail");
}

// A remote's text in the log: every character that would reorder the line
// or hide in it is a symbol; every other byte, UTF-8 or not, stays.
TEST_F(LogLinesTest, FormattingCharactersAreShownAsSymbols) {
  // The replacement character U+FFFD and the newline symbol U+2424. A hidden character becomes one
  // symbol as a whole, not one for each of its bytes. Some literals below are split because a hex
  // escape takes every hex digit after it: "\x8Bb" would be read as one escape.
  const std::string symbol = "\xEF\xBF\xBD", shownBreak = "\xE2\x90\xA4";
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"rlo\xE2\x80\xAEtxt.exe (5 bytes) \n", "rlo" + symbol + "txt.exe (5 bytes) \r\n"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", symbol + symbol + symbol + symbol},  // U+202A-202D
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", symbol + symbol + symbol + symbol},  // U+2066-2069
      {"a\xE2\x80\x8B" "b\xE2\x80\x8D" "c\xE2\x80\x8E" "d\xE2\x80\x8F", "a" + symbol + "b" + symbol + "c" + symbol + "d" + symbol},
      {"\xD8\x9C|\xEF\xBB\xBF|\xC2\xAD|\xE2\x81\xA0|\xF3\xA0\x80\x81", symbol + "|" + symbol + "|" + symbol + "|" + symbol + "|" + symbol},
      {"line\xE2\x80\xA8sep", "line" + shownBreak + "sep"},
      // Letters, an emoji with its variation selector, bytes that are no UTF-8.
      {"caf\xC3\xA9 \xE2\x9D\xA4\xEF\xB8\x8F \xFF\xE2\x80", "caf\xC3\xA9 \xE2\x9D\xA4\xEF\xB8\x8F \xFF\xE2\x80"},
  };
  for (const auto& c : cases) {
    lines.clear();
    LogPrintf("%s", c.text.c_str());
    // Comparing with a single element also shows that U+2028, a line separator, does not cut the
    // line.
    EXPECT_EQ(lines, std::vector<std::string>{c.shown}) << testing::PrintToString(c.text);
  }
}

TEST(Log, LinesWithoutEndContinueTheRowAndGoToTheVeryEnd) {
  testapp::EnsureMainWindow();
  testapp::ClearLog();
  LogPrintf("abc");
  LogPrintf("def\n");
  // A user's selection in the middle does not move where lines go.
  win::SendMessage(app.logControl, win::EM_SETSEL, 0, win::MAKELPARAM(1, 2));
  // The selection still covers the "b" of "abcdef". A row inserted there, not at the end, would
  // split the first row.
  LogPrintf("%d %s\n", 42, "next");
  EXPECT_EQ(testapp::LogText(), "abcdef\n42 next\n");
}

TEST(Log, FormatStringAndShowNumber) {
  char buffer[8] = "keep";
  // A null format or a null buffer gives 0, and with a null format the buffer keeps its old text.
  EXPECT_EQ(FormatString(buffer, sizeof buffer, nullptr), 0);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(FormatString(nullptr, 8, "x"), 0);
  // Eight bytes hold seven characters and the NUL. The result is the 7 stored, not the 13 the full
  // text needs, which is what snprintf would return.
  EXPECT_EQ(FormatString(buffer, sizeof buffer, "%s", "much too long"), 7);
  EXPECT_STREQ(buffer, "much to");

  testapp::EnsureMainWindow();
  char text[32];
  // A negative value, zero, and one above the 32-bit range, which a narrower conversion would cut.
  for (std::int64_t value : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{5000000000}}) {
    ShowNumber(app.mainWindow, IDC_CURDIR, value);
    win::GetDlgItemText(app.mainWindow, IDC_CURDIR, text, sizeof text);
    EXPECT_EQ(std::string(text), std::to_string(value));
  }
}

// After its box, a socket error says in the log what it means and what to do.
TEST(Log, SocketErrorsSayWhatTheyMeanAfterTheirBox) {
  // The advice for 10013 names the running program's own file, so the expected line has to be
  // built at run time.
  const std::string ownBinary = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    int code;
    std::string line;  // "" for none
  } cases[] = {
      {10013, "Socket Error 10013: no right to a reserved local port, which the rsh service insists "
              "on: give this binary the capability with: sudo setcap cap_net_bind_service=+ep " +
                  ownBinary + "\n"},
      {10061, "Socket Error 10061: connection refused: the host runs no rsh service on that port; "
              "start one there (Debian: rsh-server) or check the host name\n"},
      {10060, "Socket Error 10060: no answer from the host: it is down or a firewall drops the "
              "connection; check the host name and the network\n"},
      {10065, "Socket Error 10065: no route to the host: check the host name and the network\n"},
      {10051, "Socket Error 10051: network unreachable: check this machine's network connection\n"},
      {11001, "Socket Error 11001: host not found: check the host name, or add it to /etc/hosts\n"},
      {11002, "Socket Error 11002: host name not looked up: the name server did not answer; try "
              "again later\n"},
      {11003, "Socket Error 11003: host name not looked up: the name server failed; check "
              "/etc/resolv.conf\n"},
      {11004, "Socket Error 11004: the name has no address: check the host name\n"},
      {10054, ""},
      {0, ""},
  };
  testapp::EnsureMainWindow();
  // Taken while the box is open. It must be empty for each code, which proves the explanation is
  // written only once the box has been answered.
  std::string logAtBox;
  win::testing::SetMessageBoxHandler([&](const win::testing::BoxRecord&) {
    logAtBox = testapp::LogText();
    return win::IDOK;
  });
  for (const auto& row : cases) {
    SCOPED_TRACE(row.code);
    testapp::ClearLog();
    win::testing::MessageBoxes().clear();
    // ShowSocketError is given only the host's name, so the code reaches it through the last
    // error. It is set right before the call so that no other socket call can replace it.
    winsock::WSASetLastError(row.code);
    ShowSocketError("host.test");
    ASSERT_EQ(win::testing::MessageBoxes().size(), 1u);
    EXPECT_EQ(win::testing::MessageBoxes()[0].text, "host.test: (" + std::to_string(row.code) + ")");
    EXPECT_EQ(logAtBox, "");
    EXPECT_EQ(testapp::LogText(), row.line);
  }
  // The handler above holds a reference to logAtBox, which ends with this test, so one without
  // captures takes its place.
  win::testing::SetMessageBoxHandler([](const win::testing::BoxRecord&) { return win::IDOK; });
}

}  // namespace
