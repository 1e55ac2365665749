/*
 * Shows and edits plain text of many lines in a scroll area, with the vertical scroll value as the
 * number of the top line. The text sits in text_, where a place is a line and a byte column, while
 * Qt's layouts count UTF-16 units, so columns are converted on the way in and out of a layout.
 * Calls from the program change the text and queue one refresh for later; keys and mouse go
 * through moveCaret, which measures and scrolls at once. Both rest on measuredLines_ and widest_,
 * which an edit must reset through changed() before the scroll ranges are worked out.
 */
#include "platform/win/multiline.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace win::detail {
namespace {

// A CR that does not begin a line break stays a character; it shows as this
// symbol.
constexpr char16_t LONE_CR = u'\u240D';
// Windows breaks a line only at CR LF; Qt also breaks at these (a remote's
// text could fake a line of the log with them), so each is kept as a symbol.
constexpr char16_t QT_LINE_BREAKS[] = {u'\u2028', u'\u2029', u'\uFDD0', u'\uFDD1'};
// One UTF-16 unit takes the place of one, so the swap does not shift later characters of the line.
constexpr char16_t SHOWN_BREAK = u'\u2424';
constexpr int MARGIN = 4;           // pixels around the text, as a text document has
constexpr qreal TAB_STOP = 80;      // pixels, Qt's default for a plain text edit
constexpr int DRAG_SCROLL_MS = 50;  // a drag beyond the view scrolls a line this often

// The cast matters where char is signed: the byte 0xE9 would be negative there and pass as below
// 0x80.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Valid UTF-8 (what Qt makes of the bytes) with Qt's own line breaks replaced.
std::string CleanUtf8(std::string_view text) {
  // ASCII can hold neither invalid sequences nor the replaced breaks, so the usual line skips the
  // way through UTF-16 and back.
  if (IsAscii(text)) return std::string(text);
  // Invalid bytes become U+FFFD, so the result can be longer than the input: a lone 0xFF comes
  // back as three bytes.
  QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (char16_t lineBreak : QT_LINE_BREAKS) value.replace(QChar(lineBreak), QChar(SHOWN_BREAK));
  QByteArray bytes = value.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Bytes from 0x80 up count as part of a word, so a scan does not stop inside a character of
// several bytes: both C3 and A9 of an "é" pass. isalnum needs the unsigned value, as a negative
// one other than EOF is undefined.
bool IsWordByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || std::isalnum(byte) || c == '_';
}

}  // namespace

MultiLineEdit::MultiLineEdit(QWidget* parent) : QAbstractScrollArea(parent) {
  setAttribute(Qt::WA_InputMethodEnabled);
  viewport()->setCursor(Qt::IBeamCursor);
  // Runs for the user's scrolling and for the layer's own setValue alike. A change of range alone
  // does not emit valueChanged, which is why updateScrollBars sets followEnd_ again itself.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int value) { followEnd_ = value >= verticalScrollBar()->maximum(); });
  updateScrollBars();
}

// Turns the program's text into the form text_ takes, with LF alone as the line break: "a\r\nb\rc"
// becomes "a\nb\rc", its lone CR kept. Null counts as empty text.
std::string MultiLineEdit::StoredForm(const char* windowsText) {
  std::string text = CleanUtf8(windowsText ? windowsText : "");
  std::string stored;
  stored.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF: the LF breaks
    stored += text[i];
  }
  return stored;
}

// The way back from StoredForm: breaks come out as CR LF, including those that came in as a bare
// LF.
QByteArray MultiLineEdit::windowsText() const {
  std::string text = text_.text({}, text_.end(), "\r\n");
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString MultiLineEdit::plainText() const {
  std::string text = text_.text({}, text_.end(), "\n");
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString MultiLineEdit::selectedText() const {
  std::string text = text_.text(selectionStart(), selectionEnd(), "\n");
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Done after the lines are joined with LF, so it meets just the CRs stored inside a line.
  // plainText leaves those as they are.
  shown.replace(u'\r', QChar(LONE_CR));  // what the user saw
  return shown;
}

void MultiLineEdit::setText(std::string_view stored) {
  text_.clear();
  // widest_ otherwise only grows, so the new text must start from zero or it would keep the scroll
  // width of the old one.
  widest_ = 0;
  measuredLines_ = 0;
  text_.insert({}, stored);
  // The old places may lie beyond the end of the new text, so both go back to the start before
  // anything measures or draws with them.
  anchor_ = caret_ = {};
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  emit textChanged();
  queueRefresh();
}

// The anchor may lie after the caret; selectionStart and selectionEnd are what the edits use. With
// scroll false a request to show the caret that is still waiting is kept, not cancelled.
void MultiLineEdit::select(std::uint64_t anchor, std::uint64_t caret, bool scroll) {
  anchor_ = text_.at(anchor);
  caret_ = text_.at(caret);
  wantedX_ = -1;
  if (scroll) caretIntoView_ = true;
  queueRefresh();
}

void MultiLineEdit::collapseSelection() {
  anchor_ = caret_;
  queueRefresh();
}

void MultiLineEdit::replaceSelection(std::string_view stored) {
  // Taken before the removal, which leaves the text ahead of it alone, so the place still holds
  // for the insertion. With nothing selected this is a plain insertion at the caret.
  LinePos from = selectionStart();
  text_.remove(from, selectionEnd());
  caret_ = anchor_ = text_.insert(from, stored);
  wantedX_ = -1;
  caretIntoView_ = true;
  changed(from);
}

// --- Keeping the view right ----------------------------------------------------

// The lines from the first one touched onwards are measured again.
void MultiLineEdit::changed(LinePos from) {
  measuredLines_ = std::min(measuredLines_, from.line);
  emit textChanged();
  queueRefresh();
}

// Work for the view waits until Qt next runs: a burst of log lines costs one
// relayout, and the lines off screen are never laid out.
void MultiLineEdit::queueRefresh() {
  viewport()->update();
  if (refreshQueued_) return;
  refreshQueued_ = true;
  // Posted with this as its context, so Qt drops the call if the widget is destroyed first.
  QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void MultiLineEdit::refresh() {
  // Cleared before the work, so a change made while it runs can queue another refresh.
  refreshQueued_ = false;
  // The order counts: the horizontal range needs widest_, and showCaret needs the new ranges,
  // since a scroll bar cuts a value to its range.
  measureNewLines();
  updateScrollBars();
  if (caretIntoView_) {
    caretIntoView_ = false;
    // The user who scrolled away from the end reads there undisturbed.
    if (!(caret_ == text_.end() && !followEnd_)) showCaret();
  }
  viewport()->update();
}

void MultiLineEdit::measureNewLines() {
  std::size_t count = text_.lineCount();
  // Leaves before any font metrics are made, so calling this after each caret move costs next to
  // nothing.
  if (measuredLines_ >= count) return;
  QFontMetricsF metrics(font());
  // The table belongs to one font. A new font rebuilds it here, while event() makes the lines
  // measure again.
  if (advancesFont_ != font() || asciiAdvances_.empty()) {
    // Printable ASCII from a table: lines of file names need no shaping.
    asciiAdvances_.assign(128, 0);
    for (char16_t c = 0x20; c < 0x7F; ++c) asciiAdvances_[c] = metrics.horizontalAdvance(QChar(c));
    // A tab reaches the next stop at most one full stop away, so the full distance is an upper
    // bound for it.
    asciiAdvances_['\t'] = TAB_STOP;
    advancesFont_ = font();
  }
  // With a widest character of 12 pixels and widest_ at 600, a line of up to 50 bytes is passed
  // over below.
  qreal widestCharacter = metrics.maxWidth();
  for (std::size_t i = measuredLines_; i < count; ++i) {
    std::string_view line = text_.line(i);
    // The bytes bound the characters: most lines need no measuring at all.
    if (static_cast<qreal>(line.size()) * widestCharacter <= widest_) continue;
    qreal width = 0;
    bool table = true;
    for (char c : line) {
      auto byte = static_cast<unsigned char>(c);
      // The table has no widths for control characters, DEL or bytes outside ASCII; one of them
      // sends the whole line to the font metrics and drops the sum so far.
      if (byte >= 0x80 || (byte < 0x20 && byte != '\t') || byte == 0x7F) {
        table = false;
        break;
      }
      width += asciiAdvances_[byte];
    }
    if (!table) {
      QString shown = shownLine(i);
      // A plain horizontalAdvance knows nothing of the tab stops, so a full stop is added for each
      // tab, as in the table.
      width = metrics.horizontalAdvance(shown) + TAB_STOP * static_cast<qreal>(shown.count(u'\t'));
    }
    widest_ = std::max(widest_, width);
  }
  measuredLines_ = count;
}

void MultiLineEdit::updateScrollBars() {
  QScrollBar* vertical = verticalScrollBar();
  // Copied first: when the range shrinks, setRange can move the value and so run the constructor's
  // lambda, which overwrites followEnd_.
  bool follow = followEnd_;
  int rows = fullRows();
  auto lines = static_cast<qint64>(text_.lineCount());
  vertical->setPageStep(rows);
  vertical->setSingleStep(1);
  // The value is the top line, so 1000 lines with 20 full rows give 0 to 980. A text that fits
  // gives 0 to 0, which counts as being at the end.
  vertical->setRange(0, static_cast<int>(std::clamp<qint64>(lines - rows, 0, INT32_MAX)));
  if (follow) vertical->setValue(vertical->maximum());
  followEnd_ = vertical->value() >= vertical->maximum();

  QScrollBar* horizontal = horizontalScrollBar();
  int room = viewport()->width();
  // A margin on both sides, and one pixel for the caret behind the last character.
  int wide = static_cast<int>(std::ceil(widest_)) + 2 * MARGIN + 1;
  horizontal->setPageStep(room);
  horizontal->setSingleStep(std::max(1, QFontMetrics(font()).averageCharWidth() * 2));
  horizontal->setRange(0, std::max(0, wide - room));
}

void MultiLineEdit::showCaret() {
  QScrollBar* vertical = verticalScrollBar();
  auto line = static_cast<qint64>(caret_.line);
  int rows = std::max(1, fullRows());
  if (line < vertical->value()) {
    vertical->setValue(static_cast<int>(line));
  } else if (line >= vertical->value() + rows) {
    vertical->setValue(static_cast<int>(std::min<qint64>(line - rows + 1, INT32_MAX)));
  }
  QScrollBar* horizontal = horizontalScrollBar();
  int x = static_cast<int>(columnX(caret_.line, caret_.column)) + MARGIN;
  int room = viewport()->width();
  if (x < horizontal->value() + MARGIN) {
    horizontal->setValue(std::max(0, x - MARGIN));
  } else if (x > horizontal->value() + room - MARGIN) {
    horizontal->setValue(x - room + MARGIN + 1);
  }
}

void MultiLineEdit::restartBlink() {
  // Shown at once, so the caret stays visible while the user types or moves it.
  caretOn_ = true;
  int flash = QApplication::cursorFlashTime();
  if (hasFocus() && flash > 0) {
    // cursorFlashTime is a whole cycle of on and off, so the caret toggles at half of it. Without
    // a positive time it stays on.
    blink_.start(flash / 2, this);
  } else {
    blink_.stop();
  }
}

// --- Drawing and measuring -------------------------------------------------------

int MultiLineEdit::lineHeight() const { return std::max(1, QFontMetrics(font()).height()); }

// Counts whole rows: 200 pixels at 16 a line give (200 - 4) / 16 = 12. A very low view gives 0, so
// callers that step or divide by rows raise it to 1 themselves.
int MultiLineEdit::fullRows() const {
  return std::max(0, (viewport()->height() - MARGIN) / lineHeight());
}

// The CR symbol is one UTF-16 unit like the CR, so units counted in the stored line fit this
// string. Its UTF-8 length differs, so byte columns must come from text_.line, not from here.
QString MultiLineEdit::shownLine(std::size_t index) const {
  std::string_view line = text_.line(index);
  QString shown = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  shown.replace(u'\r', QChar(LONE_CR));
  return shown;
}

// Makes exactly one unwrapped line, which is why the callers read lineAt(0). paintEvent and the
// hit tests share this setup, so a click lands where the character was drawn.
void MultiLineEdit::layOut(QTextLayout& layout, std::size_t index) const {
  layout.setText(shownLine(index));
  layout.setFont(font());
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTabStopDistance(TAB_STOP);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  // lineHeight uses the font height, which has no leading either; the rows would drift apart from
  // the text otherwise.
  if (line.isValid()) line.setLeadingIncluded(false);
  layout.endLayout();
}

// Measured from the left edge of the text; callers add the margin and take off the horizontal
// scroll.
qreal MultiLineEdit::columnX(std::size_t line, std::size_t column) const {
  if (column == 0) return 0;
  QTextLayout layout;
  layOut(layout, line);
  if (layout.lineCount() == 0) return 0;
  return layout.lineAt(0).cursorToX(Utf16Units(text_.line(line), column));
}

LinePos MultiLineEdit::placeAt(QPoint point) const {
  qint64 row = (point.y() - MARGIN) / lineHeight();
  if (point.y() < MARGIN) row = -1;
  qint64 index = verticalScrollBar()->value() + row;
  if (index < 0) return {0, 0};
  if (index >= static_cast<qint64>(text_.lineCount())) return text_.end();
  auto line = static_cast<std::size_t>(index);
  QTextLayout layout;
  layOut(layout, line);
  qreal x = point.x() - MARGIN + horizontalScrollBar()->value();
  int column = layout.lineAt(0).xToCursor(x);
  return {line, Utf8Bytes(text_.line(line), column)};
}

// The reverse of placeAt. It aims at the middle of the row, so rounding cannot push the point into
// a neighbouring row.
QPoint MultiLineEdit::pointOf(LinePos place) const {
  qint64 row = static_cast<qint64>(place.line) - verticalScrollBar()->value();
  int x = static_cast<int>(columnX(place.line, place.column)) + MARGIN - horizontalScrollBar()->value();
  return QPoint(x, static_cast<int>(row * lineHeight() + MARGIN + lineHeight() / 2));
}

QRect MultiLineEdit::caretRect() const {
  qint64 row = static_cast<qint64>(caret_.line) - verticalScrollBar()->value();
  int x = static_cast<int>(columnX(caret_.line, caret_.column)) + MARGIN - horizontalScrollBar()->value();
  // A caret far from the view is held just above it or far below it. The product is taken in 64
  // bits, and half the int range leaves room to add the height.
  int y = static_cast<int>(std::clamp<qint64>(row * lineHeight() + MARGIN, -lineHeight(), INT32_MAX / 2));
  return QRect(x, y, 1, lineHeight());
}

void MultiLineEdit::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  const QPalette& colours = palette();
  painter.setPen(colours.color(QPalette::Text));
  int height = lineHeight();
  auto first = static_cast<std::size_t>(verticalScrollBar()->value());
  // Two more than the whole rows, for the row cut off at the bottom and the shift by the top
  // margin. A row too many falls outside the view and is clipped.
  std::size_t rows = static_cast<std::size_t>(viewport()->height() / height) + 2;
  std::size_t last = std::min(text_.lineCount(), first + rows);
  qreal left = MARGIN - horizontalScrollBar()->value();
  LinePos from = selectionStart(), to = selectionEnd();
  qreal spaceWidth = QFontMetricsF(font()).horizontalAdvance(u' ');

  QTextCharFormat selected;
  selected.setBackground(colours.brush(QPalette::Highlight));
  selected.setForeground(colours.brush(QPalette::HighlightedText));
  for (std::size_t i = first; i < last; ++i) {
    QTextLayout layout;
    layOut(layout, i);
    qreal top = MARGIN + static_cast<qreal>(i - first) * height;
    QList<QTextLayout::FormatRange> ranges;
    if (hasSelection() && i >= from.line && i <= to.line) {
      std::string_view line = text_.line(i);
      // A selection over three lines takes the first from its column to the end, the middle one
      // whole and the last up to its column.
      int begin = i == from.line ? Utf16Units(line, from.column) : 0;
      int end = i == to.line ? Utf16Units(line, to.column) : Utf16Units(line, line.size());
      if (end > begin) ranges.append({begin, end - begin, selected});
      // Drawn as a block one space wide behind the text, so a selected empty line shows too.
      if (i < to.line) {  // the line's break is selected too
        qreal x = left + layout.lineAt(0).naturalTextWidth();
        painter.fillRect(QRectF(x, top, spaceWidth, height), colours.brush(QPalette::Highlight));
      }
    }
    layout.draw(&painter, QPointF(left, top), ranges);
  }
  if (hasFocus() && caretOn_) {
    QRect caret = caretRect();
    painter.fillRect(caret, colours.brush(QPalette::Text));
  }
}

void MultiLineEdit::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // The height sets the rows in a page and the width the horizontal range. A view that was at the
  // end stays there.
  updateScrollBars();
}

// The vertical value counts lines, not pixels, and paintEvent reads both values afresh, so
// repainting is enough.
void MultiLineEdit::scrollContentsBy(int, int) { viewport()->update(); }

void MultiLineEdit::timerEvent(QTimerEvent* event) {
  if (event->timerId() == blink_.timerId()) {
    caretOn_ = !caretOn_;
    viewport()->update(caretRect());
  } else if (event->timerId() == dragScroll_.timerId()) {
    QRect view = viewport()->rect();
    QScrollBar* vertical = verticalScrollBar();
    // A mouse held still outside the view sends no events, so the last point is used again. Once
    // the view has scrolled by a line, the same point lies over the next line and the selection
    // grows with it.
    if (dragPoint_.y() < view.top()) vertical->setValue(vertical->value() - 1);
    if (dragPoint_.y() > view.bottom()) vertical->setValue(vertical->value() + 1);
    moveCaret(placeAt(dragPoint_), true);
  } else {
    QAbstractScrollArea::timerEvent(event);
  }
}

void MultiLineEdit::focusInEvent(QFocusEvent* event) {
  restartBlink();
  viewport()->update();
  QAbstractScrollArea::focusInEvent(event);
}

void MultiLineEdit::focusOutEvent(QFocusEvent* event) {
  // paintEvent tests the focus as well, so the repaint below takes the caret away whichever phase
  // it was in.
  blink_.stop();
  viewport()->update();
  QAbstractScrollArea::focusOutEvent(event);
}

// --- The user's editing -------------------------------------------------------------

void MultiLineEdit::moveCaret(LinePos to, bool extend) {
  caret_ = to;
  // An extending move leaves the anchor, and the selection is what lies between it and the caret.
  if (!extend) anchor_ = to;
  // Does not wait for the queued refresh: the ranges must cover the text as it is now, or
  // showCaret would be cut short after an insertion.
  measureNewLines();
  updateScrollBars();
  showCaret();
  restartBlink();
  viewport()->update();
}

void MultiLineEdit::removeSelection() {
  if (!hasSelection()) return;
  // Worked out from anchor and caret, so it is taken before they change. The view does not scroll
  // here; callers that want the caret shown call moveCaret next.
  LinePos from = selectionStart();
  text_.remove(from, selectionEnd());
  anchor_ = caret_ = from;
  changed(from);
}

void MultiLineEdit::insertByUser(const QString& text) {
  LinePos from = selectionStart();
  text_.remove(from, selectionEnd());
  QByteArray bytes = text.toUtf8();
  // Goes through StoredForm, so a pasted CR LF makes one line break and Qt's own breaks become
  // symbols.
  caret_ = anchor_ = text_.insert(from, StoredForm(bytes.constData()));
  wantedX_ = -1;
  // Must come before moveCaret: it marks the lines from the edit on as unmeasured, and moveCaret
  // then measures them.
  changed(from);
  moveCaret(caret_, false);
}

void MultiLineEdit::copyTo(int mode) const {
  // Without a selection the clipboard keeps what it holds. The mode is a QClipboard::Mode passed
  // as an int.
  if (!hasSelection()) return;
  auto clipboardMode = static_cast<QClipboard::Mode>(mode);
  if (clipboardMode == QClipboard::Selection && !QApplication::clipboard()->supportsSelection()) return;
  QApplication::clipboard()->setText(selectedText(), clipboardMode);
}

void MultiLineEdit::paste(int mode) {
  QString text = QApplication::clipboard()->text(static_cast<QClipboard::Mode>(mode));
  // Empty text stops here, as insertByUser would still remove the selection.
  if (!text.isEmpty()) insertByUser(text);
}

// The layout finds the position before, so a character made of several code points is stepped over
// as one. From column 0 it goes to the end of the line above, and the start of the text returns
// itself.
LinePos MultiLineEdit::stepLeft(LinePos from) const {
  if (from.column == 0) return from.line == 0 ? from : LinePos{from.line - 1, text_.line(from.line - 1).size()};
  QTextLayout layout;
  layOut(layout, from.line);
  std::string_view line = text_.line(from.line);
  return {from.line, Utf8Bytes(line, layout.previousCursorPosition(Utf16Units(line, from.column)))};
}

LinePos MultiLineEdit::stepRight(LinePos from) const {
  std::string_view line = text_.line(from.line);
  // Past the end of a line comes the start of the next; the end of the text returns itself.
  if (from.column >= line.size()) return from.line + 1 < text_.lineCount() ? LinePos{from.line + 1, 0} : from;
  QTextLayout layout;
  layOut(layout, from.line);
  return {from.line, Utf8Bytes(line, layout.nextCursorPosition(Utf16Units(line, from.column)))};
}

// Ctrl+Left and Ctrl+Right: to the start of the word before, past the end of the next.
LinePos MultiLineEdit::wordEdge(LinePos from, bool forward) const {
  // In "ab, cd" going forward from 0 stops at 2 and then at 6; going back from 6 stops at 4 and
  // then at 0. At the edge of a line it crosses the break and goes no further.
  std::string_view line = text_.line(from.line);
  std::size_t column = from.column;
  if (forward) {
    if (column >= line.size()) return stepRight(from);
    while (column < line.size() && !IsWordByte(line[column])) ++column;
    while (column < line.size() && IsWordByte(line[column])) ++column;
  } else {
    if (column == 0) return stepLeft(from);
    while (column > 0 && !IsWordByte(line[column - 1])) --column;
    while (column > 0 && IsWordByte(line[column - 1])) --column;
  }
  return {from.line, CharacterStart(line, column)};
}

LinePos MultiLineEdit::lineStep(LinePos from, long rows) {
  // Kept through a run of vertical moves: a caret at 300 pixels that passes a short line is back
  // at 300 on the next long one. A negative value means it has to be measured anew.
  if (wantedX_ < 0) wantedX_ = columnX(from.line, from.column);
  auto target = static_cast<qint64>(from.line) + rows;
  // Moves beyond the first or last line end on that line. clamp needs its upper bound not below
  // the lower one, so the text must have at least one line.
  target = std::clamp<qint64>(target, 0, static_cast<qint64>(text_.lineCount()) - 1);
  auto line = static_cast<std::size_t>(target);
  QTextLayout layout;
  layOut(layout, line);
  return {line, Utf8Bytes(text_.line(line), layout.lineAt(0).xToCursor(wantedX_))};
}

bool MultiLineEdit::handleMoveKey(QKeyEvent* event) {
  bool extend = event->modifiers() & Qt::ShiftModifier;
  bool word = event->modifiers() & Qt::ControlModifier;
  long page = std::max(1, fullRows());
  LinePos to = caret_;
  bool vertical = false;
  switch (event->key()) {
    case Qt::Key_Left:
      // A plain arrow drops the selection and goes to its edge: with columns 3 to 7 selected, Left
      // gives 3 and Right gives 7.
      if (hasSelection() && !extend) {
        to = selectionStart();
      } else {
        to = word ? wordEdge(caret_, false) : stepLeft(caret_);
      }
      break;
    case Qt::Key_Right:
      if (hasSelection() && !extend) {
        to = selectionEnd();
      } else {
        to = word ? wordEdge(caret_, true) : stepRight(caret_);
      }
      break;
    case Qt::Key_Up:
      to = lineStep(caret_, -1), vertical = true;
      break;
    case Qt::Key_Down:
      to = lineStep(caret_, 1), vertical = true;
      break;
    case Qt::Key_PageUp:
      to = lineStep(caret_, -page), vertical = true;
      break;
    case Qt::Key_PageDown:
      to = lineStep(caret_, page), vertical = true;
      break;
    case Qt::Key_Home:
      to = word ? LinePos{} : LinePos{caret_.line, 0};
      break;
    case Qt::Key_End:
      to = word ? text_.end() : LinePos{caret_.line, text_.line(caret_.line).size()};
      break;
    default:
      // Returns before the caret or wantedX_ is touched, so handleEditKey can still take the key.
      return false;
  }
  // Any sideways move sets a new column to aim at; the vertical ones must keep the old one.
  if (!vertical) wantedX_ = -1;
  moveCaret(to, extend);
  return true;
}

bool MultiLineEdit::handleEditKey(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copyTo(QClipboard::Clipboard);
  } else if (event->matches(QKeySequence::Cut)) {
    copyTo(QClipboard::Clipboard);
    removeSelection();
    moveCaret(caret_, false);
  } else if (event->matches(QKeySequence::Paste)) {
    paste(QClipboard::Clipboard);
  } else if (event->matches(QKeySequence::SelectAll)) {
    anchor_ = {};
    moveCaret(text_.end(), true);
  } else if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
    // Steps the caret but not the anchor, which selects one character or line break for
    // removeSelection. At the start or end of the text the step stays put and nothing is removed.
    if (!hasSelection()) caret_ = event->key() == Qt::Key_Backspace ? stepLeft(caret_) : stepRight(caret_);
    removeSelection();
    moveCaret(caret_, false);
  } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    insertByUser(QStringLiteral("\n"));
  } else {
    QString typed = event->text();
    // Tab and Escape bring control characters, which are not printable, so they go on to the base
    // class, as do keys held with Ctrl, Alt or Meta.
    bool printable = !typed.isEmpty() && typed.front().isPrint() &&
                     !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (!printable) return false;
    insertByUser(typed);
  }
  return true;
}

void MultiLineEdit::keyPressEvent(QKeyEvent* event) {
  if (handleMoveKey(event) || handleEditKey(event)) {
    event->accept();
  } else {
    QAbstractScrollArea::keyPressEvent(event);
  }
}

bool MultiLineEdit::event(QEvent* event) {
  if (event->type() == QEvent::FontChange) {  // every line measures anew
    // Widths of the old font mean nothing in the new one, and a large old value would make
    // measureNewLines pass over lines.
    widest_ = 0;
    measuredLines_ = 0;
    queueRefresh();
  }
  // The keys an edit uses are its own, not a window's shortcut.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    bool plainText = !key->text().isEmpty() && key->text().front().isPrint() &&
                     !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (plainText || key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) ||
        key->matches(QKeySequence::Paste) || key->matches(QKeySequence::SelectAll)) {
      // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press, which then
      // reaches keyPressEvent.
      event->accept();
      return true;
    }
  }
  return QAbstractScrollArea::event(event);
}

void MultiLineEdit::mousePressEvent(QMouseEvent* event) {
  LinePos place = placeAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton) {
    dragging_ = true;
    dragPoint_ = event->position().toPoint();
    wantedX_ = -1;
    // With Shift the old anchor stays, so the click extends the selection.
    moveCaret(place, event->modifiers() & Qt::ShiftModifier);
  } else if (event->button() == Qt::MiddleButton && QApplication::clipboard()->supportsSelection()) {
    // Moves first and drops the selection, so the paste goes in at the click and replaces nothing.
    moveCaret(place, false);
    paste(QClipboard::Selection);
  }
}

void MultiLineEdit::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return;
  dragPoint_ = event->position().toPoint();
  // The timer runs just while the pointer is outside. It is not started again when already active,
  // as steady mouse moves would keep putting off its next tick.
  if (viewport()->rect().contains(dragPoint_)) {
    dragScroll_.stop();
  } else if (!dragScroll_.isActive()) {
    dragScroll_.start(DRAG_SCROLL_MS, this);
  }
  moveCaret(placeAt(dragPoint_), true);
}

void MultiLineEdit::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !dragging_) return;
  dragging_ = false;
  dragScroll_.stop();
  // The selection clipboard is set once, when the drag ends, not at each move. A simple click
  // selects nothing and leaves it alone.
  copyTo(QClipboard::Selection);
}

void MultiLineEdit::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  LinePos place = placeAt(event->position().toPoint());
  std::string_view line = text_.line(place.line);
  // Grows both ways from the click: column 5 of "foo.bar" selects 4 to 7. With no word byte on
  // either side, nothing is selected.
  std::size_t begin = place.column, end = place.column;
  while (begin > 0 && IsWordByte(line[begin - 1])) --begin;
  while (end < line.size() && IsWordByte(line[end])) ++end;
  anchor_ = {place.line, CharacterStart(line, begin)};
  moveCaret({place.line, end}, true);
  copyTo(QClipboard::Selection);
}

void MultiLineEdit::contextMenuEvent(QContextMenuEvent* event) {
  // Shown without a loop of its own: a transfer goes on while it is open.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Taken when the menu opens, but the text can change while it is open. The actions therefore
  // check again: copyTo and removeSelection return without a selection, paste without text.
  bool selection = hasSelection();
  bool canPaste = QApplication::clipboard()->mimeData() && QApplication::clipboard()->mimeData()->hasText();
  menu->addAction(tr("Cu&t"), this, [this] {
    copyTo(QClipboard::Clipboard);
    removeSelection();
  })->setEnabled(selection);
  menu->addAction(tr("&Copy"), this, [this] { copyTo(QClipboard::Clipboard); })->setEnabled(selection);
  menu->addAction(tr("&Paste"), this, [this] { paste(QClipboard::Clipboard); })->setEnabled(canPaste);
  menu->addAction(tr("Delete"), this, [this] { removeSelection(); })->setEnabled(selection);
  menu->addSeparator();
  menu->addAction(tr("Select All"), this, [this] {
    anchor_ = {};
    moveCaret(text_.end(), true);
  })->setEnabled(text_.length() > 0);
  menu->popup(event->globalPos());
}

void MultiLineEdit::inputMethodEvent(QInputMethodEvent* event) {
  // Only committed text goes in, and it replaces the selection as typing does.
  if (!event->commitString().isEmpty()) insertByUser(event->commitString());
  event->accept();
}

QVariant MultiLineEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImCursorRectangle:
      return caretRect();
    case Qt::ImSurroundingText:
      // The input method is given the caret's line alone, so the positions below are UTF-16 units
      // within that line.
      return shownLine(caret_.line);
    case Qt::ImCursorPosition:
      return Utf16Units(text_.line(caret_.line), caret_.column);
    case Qt::ImAnchorPosition:
      // An anchor in another line has no position in this text, so the caret's is given, which
      // reads as no selection.
      return anchor_.line == caret_.line ? Utf16Units(text_.line(caret_.line), anchor_.column)
                                         : Utf16Units(text_.line(caret_.line), caret_.column);
    default:
      return QAbstractScrollArea::inputMethodQuery(query);
  }
}

}  // namespace win::detail
