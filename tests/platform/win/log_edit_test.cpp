// The log: a multi-line edit to which the program appends each line with
// WM_GETTEXTLENGTH, EM_SETSEL at that length and EM_REPLACESEL, and which its
// user reads, scrolls, selects in and copies from.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>

#include <cstdio>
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
  void AppendNumbered(int from, int to) {
    char line[64];
    for (int i = from; i < to; ++i) {
      std::snprintf(line, sizeof line, "line %d\r\n", i);
      Append(line);
    }
  }
  HWND log() const { return Item(ID_LOG); }
  QScrollBar* scrollBar() const {
    return qobject_cast<QAbstractScrollArea*>(layer::WidgetOf(log()))->verticalScrollBar();
  }
  bool ShowsTheEnd() const { return scrollBar()->value() == scrollBar()->maximum(); }
  std::string Copied() {
    SetFocus(log());
    QApplication::clipboard()->clear();
    layer::PressKey(log(), Qt::Key_C, Qt::ControlModifier);
    return QApplication::clipboard()->text().toStdString();
  }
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
  EXPECT_EQ(layer::EditLineCount(log()), 4u) << "CR LF ends a line, a lone CR does not";
}

// Only CR LF (or a bare LF) breaks a line: a lone CR and the characters Qt
// breaks lines at show as symbols, so a remote's text cannot fake a log line.
TEST_F(LogEditTest, OnlyALineEndBreaksALine) {
  struct Row {
    const char* text;
    std::vector<std::string> shown;
    const char* readBack;
  } rows[] = {
      {"a\rb\r\n", {"a\u240Db", ""}, "a\rb\r\n"},
      {"a\nb", {"a", "b"}, "a\r\nb"},
      {"a\u2028b\u2029c\uFDD0d\uFDD1e", {"a\u2424b\u2424c\u2424d\u2424e"},
       "a\u2424b\u2424c\u2424d\u2424e"},
      {"end\r", {"end\u240D"}, "end\r"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    SetWindowText(log(), "");
    Append(row.text);
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < layer::EditLineCount(log()); ++i) shown.push_back(layer::ShownEditLine(log(), i));
    EXPECT_EQ(shown, row.shown);
    EXPECT_EQ(layer::WindowText(log()), row.readBack);
    EXPECT_EQ(SendMessage(log(), WM_GETTEXTLENGTH, 0, 0),
              static_cast<LRESULT>(std::strlen(row.readBack)));
  }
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

TEST_F(LogEditTest, TheUserEditsWithTheKeyboard) {
  Append("one two\r\n");
  Append("three");
  SetFocus(log());
  layer::PressKey(log(), Qt::Key_Home, Qt::ControlModifier);
  layer::PressKey(log(), Qt::Key_End);
  layer::TypeText(log(), "\nnew");  // Enter breaks the line
  layer::PressKey(log(), Qt::Key_Backspace);
  layer::PressKey(log(), Qt::Key_Down);
  layer::PressKey(log(), Qt::Key_End);
  layer::PressKey(log(), Qt::Key_Backspace);
  layer::PressKey(log(), Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier);  // the word
  layer::TypeText(log(), "X");
  layer::PressKey(log(), Qt::Key_Up);
  layer::PressKey(log(), Qt::Key_End);
  layer::PressKey(log(), Qt::Key_Delete);  // the line break: the lines join
  EXPECT_EQ(layer::WindowText(log()), "one two\r\nneX");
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

TEST_F(LogEditTest, TheUserSelectsWithMouseOrKeysAndCopiesWhatIsShown) {
  Append("first line\r\n");
  Append("second\rline\r\n");
  Append("third line\r\n");
  ProcessPlatformEvents();
  layer::PressKey(log(), Qt::Key_Home, Qt::ControlModifier);  // the top in view
  layer::DragInEdit(log(), 0, 2, 1, 3);
  EXPECT_EQ(Copied(), "rst line\nsec");
  layer::PressKey(log(), Qt::Key_Home, Qt::ControlModifier);
  layer::PressKey(log(), Qt::Key_Down, Qt::ShiftModifier);
  layer::PressKey(log(), Qt::Key_End, Qt::ShiftModifier);
  EXPECT_EQ(Copied(), "first line\nsecond\u240Dline");
  layer::PressKey(log(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(Copied(), "first line\nsecond\u240Dline\nthird line\n");
  // Copying leaves the text as it was, and the next line still goes to the end.
  Append("fourth\r\n");
  EXPECT_EQ(layer::WindowText(log()), "first line\r\nsecond\rline\r\nthird line\r\nfourth\r\n");
}

TEST_F(LogEditTest, TheViewFollowsTheEndUnlessTheUserScrolledUp) {
  AppendNumbered(0, 200);
  ProcessPlatformEvents();
  ASSERT_GT(scrollBar()->maximum(), 0);
  EXPECT_TRUE(ShowsTheEnd());

  scrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);  // the user reads further up
  int reading = scrollBar()->value();
  ASSERT_LT(reading, scrollBar()->maximum());
  AppendNumbered(200, 300);
  ProcessPlatformEvents();
  EXPECT_EQ(scrollBar()->value(), reading) << "the lines the user reads stay in view";

  scrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);  // back at the end
  AppendNumbered(300, 400);
  ProcessPlatformEvents();
  EXPECT_TRUE(ShowsTheEnd());
  EXPECT_GT(scrollBar()->value(), reading + 100);
}

TEST_F(LogEditTest, ALongRowScrollsSidewaysAndIsNotWrapped) {
  std::string row(500, 'w');
  Append((row + "\r\n").c_str());
  ProcessPlatformEvents();
  EXPECT_EQ(layer::EditLineCount(log()), 2u);
  auto* area = qobject_cast<QAbstractScrollArea*>(layer::WidgetOf(log()));
  EXPECT_GT(area->horizontalScrollBar()->maximum(), 0);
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

// A remote can send a million warnings: the log takes them all and stays a
// log its user can move through, select in and copy from.
TEST_F(LogEditTest, AMillionLinesStayUsable) {
  constexpr int LINES = 1000000;
  for (int from = 0; from < LINES; from += 10000) {
    AppendNumbered(from, from + 10000);
    ProcessPlatformEvents();
    Log().clear();
  }
  EXPECT_EQ(layer::EditLineCount(log()), static_cast<std::size_t>(LINES) + 1);
  EXPECT_TRUE(ShowsTheEnd());
  EXPECT_EQ(layer::ShownEditLine(log(), LINES - 1), "line 999999");

  layer::PressKey(log(), Qt::Key_End, Qt::ControlModifier);
  layer::PressKey(log(), Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_EQ(Copied(), "line 999999\n");
  layer::PressKey(log(), Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(scrollBar()->value(), 0);
  layer::DragInEdit(log(), 1, 0, 2, 6);
  EXPECT_EQ(Copied(), "line 1\nline 2");
  layer::TypeText(log(), "x");  // in place of the selection
  Append("last\r\n");
  std::string text = layer::WindowText(log());
  EXPECT_EQ(text.substr(0, 19), "line 0\r\nx\r\nline 3\r\n");
  std::string end = "\r\nline 999999\r\nlast\r\n";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

}  // namespace
}  // namespace wintest
