// A user's actions for tests, made of the Qt events a real user's would be:
// they reach the widgets through QApplication, so they only queue messages.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUrl>

#include "platform/win/internal.h"
#include "platform/win/multiline.h"
#include "platform/win/testing.h"

namespace win::testing {
namespace {

// Each event is about the left button, while held is the state after it, as Qt defines it: empty
// for a release, left for a press, a double click or a move. A move sent through here therefore
// counts as a drag.
void Mouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::KeyboardModifiers modifiers) {
  Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::LeftButton, held,
                    modifiers);
  // sendEvent runs the widget's handlers before it returns and takes no ownership, so the event
  // can live on the stack.
  QApplication::sendEvent(widget, &event);
}

void MouseClick(QWidget* widget, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  Mouse(widget, QEvent::MouseButtonPress, at, modifiers);
  Mouse(widget, QEvent::MouseButtonRelease, at, modifiers);
}

void Key(QWidget* widget, int key, const QString& text, Qt::KeyboardModifiers modifiers = {}) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QApplication::sendEvent(widget, &release);
}

// 'a' and 'A' both give 0x41, which is Qt::Key_A; the case travels in the event's text and the
// Shift modifier that the callers add.
int KeyOf(QChar c) {
  if (c == u'\n' || c == u'\r') return Qt::Key_Return;
  if (c == u'\t') return Qt::Key_Tab;
  return c.toUpper().unicode();  // Qt's key codes of printable ASCII
}

// The widget a user can reach: shown, in a window that takes input.
QWidget* Reachable(HWND window) {
  QWidget* widget = WidgetOf(window);
  // isVisible is also false while an ancestor is hidden, so a control in a window not yet shown
  // gives null.
  return widget && widget->isVisible() ? widget : nullptr;
}

// qobject_cast passes null through: an unknown handle, a hidden control and one that is no list
// all end as null.
QListWidget* ListOf(HWND listBox) { return qobject_cast<QListWidget*>(Reachable(listBox)); }

// The index must be in range; the callers check it. Scrolling comes first because visualItemRect
// depends on the scroll position, and its result is in the viewport's coordinates, so the click
// has to go to the viewport.
QPoint ItemPoint(QListWidget* list, int index) {
  QListWidgetItem* item = list->item(index);
  list->scrollToItem(item);
  return list->visualItemRect(item).center();
}

// Where a click toggles the control: a check box only takes it on its box or label.
QPoint ClickPoint(QWidget* widget) {
  if (auto* box = qobject_cast<QCheckBox*>(widget)) {
    QStyleOptionButton option;
    option.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
  }
  return widget->rect().center();
}

// Qt's own choice of the widget that gets a drag at a point of a window:
// the widget there, or its first ancestor that accepts drops.
QWidget* DropTarget(QWidget* top, QPoint at) {
  QWidget* widget = top->childAt(at);
  // childAt finds no child where only the window's own background lies.
  if (!widget) widget = top;
  while (widget && !widget->isWindow() && !widget->acceptDrops()) widget = widget->parentWidget();
  // The loop also stops at the window itself, which may not accept drops, so this is asked once
  // more.
  return widget && widget->acceptDrops() ? widget : nullptr;
}

}  // namespace

void Click(HWND control) {
  if (QWidget* widget = Reachable(control)) MouseClick(widget, ClickPoint(widget));
}

void DoubleClickItem(HWND listBox, int index) {
  QListWidget* list = ListOf(listBox);
  if (!list || index < 0 || index >= list->count()) return;
  QWidget* viewport = list->viewport();
  QPoint at = ItemPoint(list, index);
  MouseClick(viewport, at);
  // Qt delivers a real double click as press, release, double click, release: this event stands in
  // place of the second press.
  Mouse(viewport, QEvent::MouseButtonDblClick, at, Qt::NoModifier);
  Mouse(viewport, QEvent::MouseButtonRelease, at, Qt::NoModifier);
}

void SelectItems(HWND listBox, const std::vector<int>& indexes) {
  QListWidget* list = ListOf(listBox);
  if (!list) return;
  // The first index in range gets a plain click, which replaces the old selection; the later ones
  // add to it with Ctrl. With four items, {5, 1, 3} skips 5, clicks 1 and control-clicks 3.
  // Without extended selection each click is plain, so the last one wins.
  bool first = true;
  for (int index : indexes) {
    if (index < 0 || index >= list->count()) continue;
    bool many = list->selectionMode() == QAbstractItemView::ExtendedSelection;
    MouseClick(list->viewport(), ItemPoint(list, index),
               first || !many ? Qt::NoModifier : Qt::ControlModifier);
    first = false;
  }
}

void ChooseComboItem(HWND comboBox, int index) {
  auto* combo = qobject_cast<QComboBox*>(Reachable(comboBox));
  if (!combo || index < 0 || index >= combo->count()) return;
  combo->showPopup();
  QAbstractItemView* view = combo->view();
  view->setCurrentIndex(combo->model()->index(index, combo->modelColumn()));
  // Return in the open list makes the choice as a user does, and the combo box emits activated;
  // setting its current index from code would not.
  Key(view, Qt::Key_Return, QStringLiteral("\r"));
  if (view->isVisible()) combo->hidePopup();
}

void TypeText(HWND edit, const std::string& text) {
  QWidget* widget = Reachable(edit);
  if (!widget) return;
  for (QChar c : QString::fromUtf8(text)) {
    bool upper = c.isUpper();
    // A line break goes out as "\r", the text Qt gives a real Return key.
    Key(widget, KeyOf(c), c == u'\n' ? QStringLiteral("\r") : QString(c),
        upper ? Qt::ShiftModifier : Qt::NoModifier);
  }
}

void PressKey(HWND window, int qtKey, Qt::KeyboardModifiers modifiers) {
  QWidget* widget = Reachable(window);
  if (!widget) return;
  detail::Window* target = detail::Find(window);
  // A top-level window passes the key on to its focused child; a control's handle gets it
  // directly, whatever has the focus.
  if (target && target->topLevel && widget->focusWidget()) widget = widget->focusWidget();
  // Keys other than those below go out with empty text, so a letter key sent this way brings no
  // character to insert; TypeText does.
  QString text;
  if (qtKey == Qt::Key_Return || qtKey == Qt::Key_Enter) text = QStringLiteral("\r");
  if (qtKey == Qt::Key_Escape) text = QString(QChar(0x1B));
  if (qtKey == Qt::Key_Space) text = QStringLiteral(" ");
  Key(widget, qtKey, text, modifiers);
}

void TypeAtFocus(HWND window, const std::string& keys) {
  QWidget* top = Reachable(window);
  if (!top) return;
  top = top->window();
  for (QChar c : QString::fromUtf8(keys)) {
    // Asked again for each key, since the key before may have moved the focus; if nothing has it,
    // the remaining keys are dropped.
    QWidget* focus = top->focusWidget();
    if (!focus) return;
    Key(focus, KeyOf(c), c == u'\n' ? QStringLiteral("\r") : QString(c),
        c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier);
  }
}

void DropFiles(HWND window, const std::vector<std::string>& linuxPaths) {
  QWidget* widget = Reachable(window);
  if (!widget) return;
  QWidget* top = widget->window();
  // The middle is taken in the window's coordinates because DropTarget searches from the window;
  // it is mapped again below for the widget that gets the events.
  QPoint atTop = widget->mapTo(top, widget->rect().center());
  QWidget* target = DropTarget(top, atTop);
  if (!target) return;
  QMimeData data;
  QList<QUrl> urls;
  for (const std::string& path : linuxPaths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
  data.setUrls(urls);
  data.setText(urls.isEmpty() ? QString() : urls.front().toString());  // as file managers add
  QPoint at = target->mapFrom(top, atTop);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // A real drag goes enter, move, drop, and a widget that refuses one step never sees the next.
  if (!enter.isAccepted()) return;
  QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  if (!move.isAccepted()) return;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

namespace {

// Visibility is not asked here, so the lines of a hidden edit can be read too. The cast relies on
// every Edit with ES_MULTILINE having a MultiLineEdit as its widget.
detail::MultiLineEdit* MultiLineOf(HWND edit) {
  detail::Window* window = detail::Find(edit);
  if (!window || window->kind != ControlKind::Edit || !(window->style & ES_MULTILINE)) return nullptr;
  return static_cast<detail::MultiLineEdit*>(window->widget.data());
}

}  // namespace

std::size_t EditLineCount(HWND edit) {
  detail::MultiLineEdit* multi = MultiLineOf(edit);
  return multi ? multi->lines().lineCount() : 0;
}

std::string ShownEditLine(HWND edit, std::size_t line) {
  detail::MultiLineEdit* multi = MultiLineOf(edit);
  // A line past the end gives the same empty string as an empty line; EditLineCount tells them
  // apart.
  if (!multi || line >= multi->lines().lineCount()) return {};
  return multi->shownLine(line).toStdString();
}

void DragInEdit(HWND edit, std::size_t fromLine, std::size_t fromColumn, std::size_t toLine,
                std::size_t toColumn) {
  detail::MultiLineEdit* multi = MultiLineOf(edit);
  if (!multi || !multi->isVisible()) return;
  QWidget* viewport = multi->viewport();
  QPoint from = multi->pointOf({fromLine, fromColumn});
  QPoint to = multi->pointOf({toLine, toColumn});
  Mouse(viewport, QEvent::MouseButtonPress, from, Qt::NoModifier);
  // The move carries the held left button; without it the edit would see no drag.
  Mouse(viewport, QEvent::MouseMove, to, Qt::NoModifier);
  Mouse(viewport, QEvent::MouseButtonRelease, to, Qt::NoModifier);
}

std::string WindowText(HWND window) {
  detail::FlushLabelTexts();
  // A length of 10 makes a buffer of 41 bytes: four for each position and one for the closing NUL.
  LRESULT length = SendMessage(window, WM_GETTEXTLENGTH, 0, 0);
  // An edit's length counts positions; its text may take more bytes.
  std::string text(static_cast<std::size_t>(length) * 4 + 1, '\0');
  int copied = GetWindowText(window, text.data(), static_cast<int>(text.size()));
  // Cuts off the unused zero bytes, which would otherwise count as part of the string when a test
  // compares it.
  text.resize(static_cast<std::size_t>(copied));
  return text;
}

}  // namespace win::testing
