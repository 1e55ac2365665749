// A window that holds a long text for reading (the manual): it scrolls, and
// Ctrl+F opens a search line. No program code runs in it: it only shows.
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "platform/win/internal.h"
#include "platform/win/testing.h"

namespace win {
namespace detail {
namespace {

class TextWindow : public QWidget {
 public:
  TextWindow() : QWidget(nullptr, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The manual is laid out in columns by its formatter.
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    find_ = new QLineEdit(this);
    find_->setPlaceholderText(QStringLiteral("Find"));
    find_->setClearButtonEnabled(true);
    status_ = new QLabel(this);
    auto* next = new QPushButton(QStringLiteral("&Next"), this);
    auto* previous = new QPushButton(QStringLiteral("&Previous"), this);
    bar_ = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar_);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->addWidget(find_, 1);
    barLayout->addWidget(previous);
    barLayout->addWidget(next);
    barLayout->addWidget(status_);
    bar_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(text_, 1);
    layout->addWidget(bar_);

    auto* open = new QShortcut(QKeySequence::Find, this);
    QObject::connect(open, &QShortcut::activated, this, [this] { OpenFindBar(); });
    auto* again = new QShortcut(QKeySequence::FindNext, this);
    QObject::connect(again, &QShortcut::activated, this, [this] { Find(true); });
    auto* back = new QShortcut(QKeySequence::FindPrevious, this);
    QObject::connect(back, &QShortcut::activated, this, [this] { Find(false); });
    auto* hide = new QShortcut(QKeySequence(Qt::Key_Escape), bar_);
    hide->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(hide, &QShortcut::activated, this, [this] {
      bar_->hide();
      text_->setFocus();
    });
    QObject::connect(find_, &QLineEdit::returnPressed, this, [this] { Find(true); });
    QObject::connect(find_, &QLineEdit::textEdited, this, [this] { FindFromTop(); });
    QObject::connect(next, &QPushButton::clicked, this, [this] { Find(true); });
    QObject::connect(previous, &QPushButton::clicked, this, [this] { Find(false); });
    // The formatter's 80 columns fit without scrolling sideways.
    const int columns = text_->fontMetrics().horizontalAdvance(QLatin1Char('m')) * 82;
    resize(columns + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 40, 600);
  }

  void SetText(const QString& caption, const QString& text) {
    setWindowTitle(caption);
    text_->setPlainText(text);
  }

 private:
  void OpenFindBar() {
    bar_->show();
    find_->setFocus();
    find_->selectAll();
  }

  // Typing searches from the top, so the first match of what is typed shows.
  void FindFromTop() {
    QTextCursor top = text_->textCursor();
    top.movePosition(QTextCursor::Start);
    text_->setTextCursor(top);
    Find(true);
  }

  // Wraps around at either end of the text.
  void Find(bool forward) {
    const QString wanted = find_->text();
    if (wanted.isEmpty()) {
      status_->clear();
      return;
    }
    QTextDocument::FindFlags flags;
    if (!forward) flags |= QTextDocument::FindBackward;
    if (text_->find(wanted, flags)) {
      status_->clear();
      return;
    }
    QTextCursor restart = text_->textCursor();
    QTextCursor saved = restart;
    restart.movePosition(forward ? QTextCursor::Start : QTextCursor::End);
    text_->setTextCursor(restart);
    if (text_->find(wanted, flags)) {
      status_->setText(QStringLiteral("wrapped"));
      return;
    }
    text_->setTextCursor(saved);
    status_->setText(QStringLiteral("not found"));
  }

  QPlainTextEdit* text_;
  QLineEdit* find_;
  QLabel* status_;
  QWidget* bar_;
};

QPointer<TextWindow>& TheTextWindow() {
  static QPointer<TextWindow> window;
  return window;
}

}  // namespace
}  // namespace detail

void ShowTextWindow(HWND owner, const char* caption, const char* text) {
  auto& window = detail::TheTextWindow();
  const bool fresh = !window;
  if (fresh) window = new detail::TextWindow;
  window->SetText(detail::ToQString(caption), detail::ToQString(text));
  if (fresh) {
    // Beside its owner in the stacking order, but its own window: it stays
    // usable while the owner is busy or disabled.
    if (QWidget* top = detail::WidgetOfHandle(owner)) window->move(top->geometry().topLeft() + QPoint(40, 40));
  }
  window->show();
  window->raise();
  window->activateWindow();
}

namespace testing {

QWidget* TextWindow() { return detail::TheTextWindow().data(); }

}  // namespace testing
}  // namespace win
