// The multi-line edit control (the log): a view that paints only the lines on
// screen, over a compact store of them, so a line costs the same at the end of
// a million lines as in an empty log. It keeps what an edit control does for
// its user: a caret, typing, selecting with the mouse and the keyboard,
// copying, scrolling both ways without wrapping long lines; and it follows
// the end of the text unless the user has scrolled away from it.
#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QFont>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/textlines.h"

class QTextLayout;

namespace win::detail {

class MultiLineEdit : public QAbstractScrollArea {
  Q_OBJECT
  // The whole text with "\n" between lines, for tools that look inside the
  // running program.
  Q_PROPERTY(QString plainText READ plainText)

 public:
  explicit MultiLineEdit(QWidget* parent);

  // Windows text: "\r\n" or a bare "\n" breaks a line, any other CR is a
  // character (shown as a symbol), and the characters Qt would break a line
  // at are stored as a symbol of their own. Positions count bytes, a break two.
  static std::string StoredForm(const char* windowsText);

  std::uint64_t length() const { return text_.length(); }
  QByteArray windowsText() const;  // lines joined with CR LF
  QString plainText() const;
  void setText(std::string_view stored);
  // The program's selection (start past the end: the end); scroll brings the
  // caret into view, unless it is at the end and the user scrolled up.
  void select(std::uint64_t anchor, std::uint64_t caret, bool scroll);
  void collapseSelection();
  void replaceSelection(std::string_view stored);

  // For the layer's tests.
  const TextLines& lines() const { return text_; }
  QString shownLine(std::size_t index) const;
  QPoint pointOf(LinePos place) const;  // in the viewport

 signals:
  void textChanged();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 private:
  bool hasSelection() const { return anchor_ != caret_; }
  LinePos selectionStart() const { return std::min(anchor_, caret_); }
  LinePos selectionEnd() const { return std::max(anchor_, caret_); }
  QString selectedText() const;  // as copied

  // Drawing and measuring.
  int lineHeight() const;
  int fullRows() const;
  void layOut(QTextLayout& layout, std::size_t index) const;
  qreal columnX(std::size_t line, std::size_t column) const;
  LinePos placeAt(QPoint point) const;
  QRect caretRect() const;

  // Keeping the view right.
  void changed(LinePos from);
  void queueRefresh();
  void refresh();
  void measureNewLines();
  void updateScrollBars();
  void showCaret();
  void restartBlink();

  // The user's editing.
  bool handleEditKey(QKeyEvent* event);
  bool handleMoveKey(QKeyEvent* event);
  void moveCaret(LinePos to, bool extend);
  void insertByUser(const QString& text);
  void removeSelection();
  void copyTo(int mode) const;
  void paste(int mode);
  LinePos stepLeft(LinePos from) const;
  LinePos stepRight(LinePos from) const;
  LinePos wordEdge(LinePos from, bool forward) const;
  LinePos lineStep(LinePos from, long rows);

  TextLines text_;
  LinePos anchor_, caret_;
  qreal wantedX_ = -1;              // Up and Down keep to this column; -1: the caret's
  bool followEnd_ = true;           // the view shows the end and keeps it in view
  bool refreshQueued_ = false;
  bool caretIntoView_ = false;      // the program asked for the caret to be shown
  qreal widest_ = 0;                // pixels, of the lines measured so far
  std::size_t measuredLines_ = 0;   // lines [0, measuredLines_) are measured
  std::vector<qreal> asciiAdvances_;  // of advancesFont_, for measuring lines
  QFont advancesFont_;
  bool caretOn_ = true;             // the blinking caret's phase
  bool dragging_ = false;
  QPoint dragPoint_;
  QBasicTimer blink_;
  QBasicTimer dragScroll_;
};

}  // namespace win::detail
