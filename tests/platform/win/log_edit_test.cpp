// The log: a multi-line edit to which the program appends each line with
// WM_GETTEXTLENGTH, EM_SETSEL at that length and EM_REPLACESEL.
#include <QPlainTextEdit>
#include <QTextDocument>

#include <cstring>

#include <string>

#include "platform/win/fixture.h"

namespace wintest {
namespace {

class LogEditTest : public WinTest {
 protected:
  // What the main window does with WM_LOGLINE.
  void Append(const char* line) {
    auto end = static_cast<std::uint32_t>(SendMessage(log(), WM_GETTEXTLENGTH, 0, 0));
    SendMessage(log(), EM_SETSEL, 0, MAKELPARAM(end, end));
    SendMessage(log(), EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(line));
  }
  HWND log() const { return Item(ID_LOG); }
};

TEST_F(LogEditTest, LinesGoToTheEndAsTheyCame) {
  struct Row {
    const char* line;
    const char* after;
  };
  const Row rows[] = {
      {"", ""},
      {"abc", "abc"},
      {"def\r\n", "abcdef\r\n"},
      {"\r\n", "abcdef\r\n\r\n"},
      {"x\ry\r\n", "abcdef\r\n\r\nx\ry\r\n"},  // a lone CR stays a character
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Append(row.line);
    EXPECT_EQ(layer::WindowText(log()), row.after);
    EXPECT_EQ(SendMessage(log(), WM_GETTEXTLENGTH, 0, 0),
              static_cast<LRESULT>(std::strlen(row.after)));
  }
  auto* edit = qobject_cast<QPlainTextEdit*>(layer::WidgetOf(log()));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->document()->blockCount(), 4) << "CR LF ends a paragraph, a lone CR does not";
}

TEST_F(LogEditTest, TextTypedOrSelectedInTheMiddleStaysAndLinesStillGoToTheEnd) {
  Append("first line\r\n");
  Append("second line\r\n");
  SendMessage(log(), EM_SETSEL, 0, MAKELPARAM(5, 5));  // the caret after "first"
  layer::TypeText(log(), "!!");
  SendMessage(log(), EM_SETSEL, 0, MAKELPARAM(14, 20));  // the user selects part of a line
  Append("third\r\n");
  EXPECT_EQ(layer::WindowText(log()), "first!! line\r\nsecond line\r\nthird\r\n");
}

TEST_F(LogEditTest, AppendingNotifiesAtOnceAndTypingIsQueued) {
  Append("line\r\n");
  EXPECT_TRUE(HeardCommand(ID_LOG, log(), EN_CHANGE));
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_NOREMOVE));
  Log().clear();
  layer::TypeText(log(), "x");
  EXPECT_TRUE(Commands().empty());
  ASSERT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.hwnd, log());
}

// Positions past 65535 still address the end of the log (the cost per line
// is measured by bench/log_bench, not here).
TEST_F(LogEditTest, AHundredThousandLinesAllReachTheEnd) {
  constexpr int LINES = 100000;
  constexpr const char* LINE = "rcp: sending file some/long/path/name.txt (12345 bytes)\r\n";
  for (int i = 0; i < LINES; ++i) {
    Append(LINE);
    if (i % 512 == 0) ProcessPlatformEvents();
  }
  auto length = SendMessage(log(), WM_GETTEXTLENGTH, 0, 0);
  EXPECT_EQ(length, static_cast<LRESULT>(LINES * std::strlen(LINE)));
}

}  // namespace
}  // namespace wintest
