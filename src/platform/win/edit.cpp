// The text of edit controls. A multi-line edit is our own view over a compact
// store of its lines (multiline.h); its positions count bytes and a line
// break as two characters (CR LF), as Windows does, so WM_GETTEXTLENGTH,
// EM_SETSEL and EM_REPLACESEL agree and each costs the same at the end of a
// log of a million lines as of an empty one.
#include <QApplication>
#include <QLineEdit>
#include <QPalette>

#include <algorithm>

#include "platform/win/internal.h"
#include "platform/win/multiline.h"

namespace win::detail {
namespace {

constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;

bool IsMultiLine(const Window& edit) { return edit.style & ES_MULTILINE; }

MultiLineEdit* MultiLine(const Window& edit) { return static_cast<MultiLineEdit*>(edit.widget.data()); }
QLineEdit* SingleLine(const Window& edit) { return static_cast<QLineEdit*>(edit.widget.data()); }

std::uint64_t MultiLinePosition(std::uint32_t position) {
  return position == NO_POSITION ? UINT64_MAX : position;  // -1: the end
}

}  // namespace

QByteArray EditText(const Window& edit) {
  if (IsMultiLine(edit)) return MultiLine(edit)->windowsText();
  return SingleLine(edit)->text().toUtf8();
}

void SetEditText(const Window& edit, const QString& text) {
  if (IsMultiLine(edit)) {
    MultiLine(edit)->setText(MultiLineEdit::StoredForm(text.toUtf8().constData()));
  } else {
    SingleLine(edit)->setText(text);
  }
}

LRESULT EditLength(const Window& edit) {
  if (IsMultiLine(edit)) return static_cast<LRESULT>(MultiLine(edit)->length());
  return SingleLine(edit)->text().toUtf8().size();  // bytes, as WM_GETTEXT hands them out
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
  MultiLineEdit* text = MultiLine(edit);
  if (start == NO_POSITION) {
    text->collapseSelection();
    return;
  }
  text->select(MultiLinePosition(start), MultiLinePosition(end), scroll);
}

// Single-line fields only: the program never locks its multi-line log.
void SetEditReadOnly(const Window& edit, bool readOnly) {
  if (IsMultiLine(edit)) return;
  SingleLine(edit)->setReadOnly(readOnly);
  // As on Windows, a field that takes no typing looks like the window behind it.
  QWidget* widget = edit.widget.data();
  QPalette palette = widget->palette();
  QPalette::ColorRole background = readOnly ? QPalette::Window : QPalette::Base;
  palette.setColor(QPalette::Base, QApplication::palette(widget).color(background));
  widget->setPalette(palette);
}

void ReplaceEditSelection(const Window& edit, const char* text) {
  if (!IsMultiLine(edit)) {
    SingleLine(edit)->insert(ToQString(text));
    return;
  }
  MultiLine(edit)->replaceSelection(MultiLineEdit::StoredForm(text));
}

}  // namespace win::detail
