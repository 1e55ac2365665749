// The text of edit controls. A multi-line edit keeps its lines as Qt
// paragraphs; its positions count a line break as two characters (CR LF), as
// Windows does, so WM_GETTEXTLENGTH, EM_SETSEL and EM_REPLACESEL agree and
// each costs the same at the end of a log of 100,000 lines as of an empty one.
#include <QApplication>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

#include "platform/win/internal.h"

namespace win::detail {
namespace {

// A CR that does not begin a line break stays a character; Qt would make
// it a paragraph, so it is kept as this stand-in (shown as a CR symbol).
constexpr char16_t LONE_CR = u'\u240D';
// Windows breaks a line only at CR LF; Qt also breaks at these (a remote's
// text could fake a line of the log with them), so each shows as a symbol.
constexpr char16_t QT_LINE_BREAKS[] = {u'\u2028', u'\u2029', u'\uFDD0', u'\uFDD1'};
constexpr char16_t SHOWN_BREAK = u'\u2424';
constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;

bool IsMultiLine(const Window& edit) { return edit.style & ES_MULTILINE; }

QPlainTextEdit* MultiLine(const Window& edit) {
  return static_cast<QPlainTextEdit*>(edit.widget.data());
}
QLineEdit* SingleLine(const Window& edit) { return static_cast<QLineEdit*>(edit.widget.data()); }

// Windows text to document text: CR LF (or a bare LF) is a paragraph break.
QString ToDocument(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', QChar(LONE_CR));
  for (char16_t lineBreak : QT_LINE_BREAKS) text.replace(QChar(lineBreak), QChar(SHOWN_BREAK));
  return text;
}

QString FromDocument(QString text) {
  text.replace(u'\n', QStringLiteral("\r\n"));
  text.replace(QChar(LONE_CR), u'\r');
  return text;
}

qint64 WindowsLength(const QTextDocument& document) {
  return (document.characterCount() - 1) + (document.blockCount() - 1);
}

// A block starts at its document position plus one for each break before it.
qint64 WindowsStart(const QTextBlock& block) { return block.position() + block.blockNumber(); }

int DocumentPosition(const QTextDocument& document, std::uint32_t position) {
  int end = document.characterCount() - 1;
  if (position == NO_POSITION || position >= WindowsLength(document)) return end;
  int low = 0, high = document.blockCount() - 1;  // the last block starting at or before position
  while (low < high) {
    int middle = (low + high + 1) / 2;
    if (WindowsStart(document.findBlockByNumber(middle)) <= position) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  QTextBlock block = document.findBlockByNumber(low);
  int inBlock = static_cast<int>(position - WindowsStart(block));
  return block.position() + std::min(inBlock, block.length() - 1);  // the LF of CR LF: the break
}

}  // namespace

QString EditText(const Window& edit) {
  if (IsMultiLine(edit)) return FromDocument(MultiLine(edit)->document()->toPlainText());
  return SingleLine(edit)->text();
}

void SetEditText(const Window& edit, const QString& text) {
  if (IsMultiLine(edit)) {
    MultiLine(edit)->setPlainText(ToDocument(text));
  } else {
    SingleLine(edit)->setText(text);
  }
}

LRESULT EditLength(const Window& edit) {
  if (IsMultiLine(edit)) return WindowsLength(*MultiLine(edit)->document());
  return SingleLine(edit)->text().size();
}

void SetEditSelection(const Window& edit, LPARAM range, bool scroll) {
  std::uint32_t start = LOWORD(range), end = HIWORD(range);
  if (!IsMultiLine(edit)) {
    QLineEdit* line = SingleLine(edit);
    int length = static_cast<int>(line->text().size());
    if (start == NO_POSITION) {
      line->deselect();
      return;
    }
    int from = static_cast<int>(std::min<std::uint32_t>(start, length));
    int to = end == NO_POSITION ? length : static_cast<int>(std::min<std::uint32_t>(end, length));
    line->setSelection(from, to - from);
    return;
  }
  QPlainTextEdit* text = MultiLine(edit);
  QTextCursor cursor = text->textCursor();
  if (start == NO_POSITION) {
    cursor.clearSelection();
  } else {
    const QTextDocument& document = *text->document();
    cursor.setPosition(DocumentPosition(document, start));
    cursor.setPosition(DocumentPosition(document, end), QTextCursor::KeepAnchor);
  }
  text->setTextCursor(cursor);
  if (scroll) text->ensureCursorVisible();
}

void SetEditReadOnly(const Window& edit, bool readOnly) {
  if (IsMultiLine(edit)) {
    MultiLine(edit)->setReadOnly(readOnly);
  } else {
    SingleLine(edit)->setReadOnly(readOnly);
  }
  // As on Windows, a field that takes no typing looks like the window behind it.
  QWidget* widget = edit.widget.data();
  QPalette palette = widget->palette();
  QPalette::ColorRole background = readOnly ? QPalette::Window : QPalette::Base;
  palette.setColor(QPalette::Base, QApplication::palette(widget).color(background));
  widget->setPalette(palette);
}

void ReplaceEditSelection(const Window& edit, const char* text) {
  QString value = ToQString(text);
  if (!IsMultiLine(edit)) {
    SingleLine(edit)->insert(value);
    return;
  }
  QPlainTextEdit* multi = MultiLine(edit);
  QTextCursor cursor = multi->textCursor();
  cursor.insertText(ToDocument(value));
  multi->setTextCursor(cursor);
  multi->ensureCursorVisible();
}

}  // namespace win::detail
