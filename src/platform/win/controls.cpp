// Messages to controls, and the calls that name a control by its number.
// A change the program makes to an edit notifies the parent at once
// (EN_CHANGE through SendMessage), as on Windows; nothing is queued for it.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QFontMetrics>
#include <QLabel>
#include <QVariant>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/win/internal.h"

namespace win {
namespace detail {
namespace {

// Turns Windows messages sent to a control into calls on its Qt widget. ControlMessage is the
// entry: it finds the record, runs Apply under a QuietScope so that the change does not look like
// a user action, and then tells the parent if an edit's text was changed. Apply handles text and
// fonts for every kind and passes the rest to the handler of the control's kind. Label texts take
// another path: they wait in the record until FlushLabelTexts, or a message other than a text one,
// pushes them to the widget. The dialog calls at the end find a control by number and mostly go
// through SendMessage.
constexpr int ITEM_BYTES = Qt::UserRole;  // a list item's text exactly as the program gave it

QByteArray Bytes(const char* text) { return QByteArray(text ? text : ""); }

bool IsEdit(const Window& control) { return control.kind == ControlKind::Edit; }

void NotifyParent(const Window& control, WORD code) {
  HWND parent = control.parent;
  // Narrowing to a WORD first keeps a negative number from spreading into the high bits: -1
  // arrives as 0xFFFF. The code travels in lParam beside the handle.
  auto id = static_cast<WPARAM>(static_cast<WORD>(control.id));
  SendMessage(parent, WM_COMMAND, id, MakeCommandLParam(control.handle, code));
}

// Labels pending a new text (their labelPending is set); FlushLabelTexts empties it.
std::vector<HWND>& PendingLabels() {
  static std::vector<HWND> pending;
  return pending;
}

QByteArray TextOf(const Window& control) {
  QWidget* widget = control.widget;
  switch (control.kind) {
    case ControlKind::Static:
      // As the label will hold it: through QString, as every control's text.
      return ToQString(control.labelText.c_str()).toUtf8();
    case ControlKind::GroupBox:
      return static_cast<QGroupBox*>(widget)->title().toUtf8();
    case ControlKind::PushButton:
    case ControlKind::CheckBox:
      return static_cast<QAbstractButton*>(widget)->text().toUtf8();
    case ControlKind::Edit:
      return EditText(control);
    case ControlKind::ComboBox: {
      auto* combo = static_cast<QComboBox*>(widget);
      // With nothing selected the text is empty. Otherwise it is the bytes the program added, not
      // the displayed string turned back.
      return combo->currentIndex() < 0 ? QByteArray()
                                       : combo->currentData(ITEM_BYTES).toByteArray();
    }
    default:
      return QByteArray();
  }
}

// A right-aligned label too narrow for its text would lose the text's start;
// it takes a smaller size of its own font instead (the font set for it is
// kept aside, so a shorter text gets it back).
void FitRightAlignedLabel(QLabel* label) {
  if (!(label->alignment() & Qt::AlignRight)) return;
  QVariant saved = label->property("tarnFullFont");
  // Starts again from the full font. Otherwise a label shrunk once would stay small, or shrink
  // further, when a shorter text arrives.
  if (saved.isValid()) label->setFont(saved.value<QFont>());
  const QFont full = label->font();
  QFont font = full;
  // A font set in pixels, as CreateFontIndirect does, reports no point size. At 96 dots per inch a
  // pixel is 0.75 point, so 12 pixels count as 9 points.
  double size = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 0.75;
  constexpr double SMALLEST = 6.0;
  // Goes down in half points and stops at 6, even if the text is still too wide there. A 10 point
  // font tries 9.5, then 9, and so on.
  while (QFontMetrics(font).horizontalAdvance(label->text()) > label->width() && size > SMALLEST) {
    size = std::max(SMALLEST, size - 0.5);
    font.setPointSizeF(size);
  }
  if (font != full) {
    label->setProperty("tarnFullFont", full);
    label->setFont(font);
  }
}

void StoreLabelText(Window& control, const char* text) {
  control.labelText = text ? text : "";
  // A label is queued once however often its text changes before the flush. The later texts just
  // replace the record, so the widget is laid out once, with the last one.
  if (!control.labelPending) {
    control.labelPending = true;
    PendingLabels().push_back(control.handle);
  }
}

void PushLabelText(Window& control) {
  if (!control.labelPending) return;
  // The flag and not the list decides whether there is work. After a push from ControlMessage the
  // handle still stands in the list, and the flush then passes over it here.
  control.labelPending = false;
  auto* label = static_cast<QLabel*>(control.widget.data());
  if (!label) return;
  label->setText(ToQString(control.labelText.c_str()));
  // Comes after setText, because the fitting measures the text the label holds.
  FitRightAlignedLabel(label);
}

void SetTextOf(Window& control, const char* text) {
  QWidget* widget = control.widget;
  QString value = ToQString(text);
  switch (control.kind) {
    case ControlKind::Static:
      StoreLabelText(control, text);
      break;
    case ControlKind::GroupBox:
      static_cast<QGroupBox*>(widget)->setTitle(value);
      break;
    case ControlKind::PushButton:
    case ControlKind::CheckBox:
      static_cast<QAbstractButton*>(widget)->setText(value);
      break;
    case ControlKind::Edit:
      SetEditText(control, value);
      break;
    default:
      break;
  }
}

// LBS_SORT / CBS_SORT order: letter case aside, then byte order.
bool SortsBefore(const QByteArray& a, const QByteArray& b) {
  int folded = qstricmp(a.constData(), b.constData());
  // The byte order settles names that differ in case alone, so "ABC" comes before "abc". That
  // makes the order total, which the binary search in LB_ADDSTRING needs.
  return folded != 0 ? folded < 0 : a < b;
}

bool StartsWithFolded(const QByteArray& text, const QByteArray& prefix) {
  // The length is tested first, so a text shorter than the prefix cannot match. An empty prefix
  // matches every text.
  return text.size() >= prefix.size() && qstrnicmp(text.constData(), prefix.constData(),
                                                   static_cast<uint>(prefix.size())) == 0;
}

int InsertListItem(QListWidget* list, int at, const QByteArray& text) {
  auto* added = new QListWidgetItem(QString::fromUtf8(text));
  // The displayed string may differ from the given bytes where they are not valid UTF-8.
  // LB_GETTEXT and the sorting use the bytes kept here.
  added->setData(ITEM_BYTES, text);
  list->insertItem(at, added);
  return at;
}

LRESULT ListMessage(const Window& control, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* list = static_cast<QListWidget*>(control.widget.data());
  int count = list->count();
  int index = static_cast<int>(static_cast<std::intptr_t>(wParam));
  // Null for an index out of range, including -1. The cases below test item instead of checking
  // the range again.
  QListWidgetItem* item = index >= 0 && index < count ? list->item(index) : nullptr;
  switch (message) {
    case LB_ADDSTRING: {
      QByteArray text = Bytes(reinterpret_cast<const char*>(lParam));
      int at = count;
      if (control.style & LBS_SORT) {
        int low = 0, high = count;  // the first item that sorts after text
        // Equal texts go after those already there. Adding b to a, b, b, c: the middle is 2, b
        // does not sort before b, so low becomes 3; then b sorts before c, and the place is 3. The
        // search relies on the list being in order, which LB_INSERTSTRING does not check.
        while (low < high) {
          int middle = (low + high) / 2;
          if (SortsBefore(text, list->item(middle)->data(ITEM_BYTES).toByteArray())) {
            high = middle;
          } else {
            low = middle + 1;
          }
        }
        at = low;
      }
      return InsertListItem(list, at, text);
    }
    case LB_INSERTSTRING:
      // An index equal to count is allowed and appends. So does an index out of range, such as -1.
      return InsertListItem(list, index >= 0 && index <= count ? index : count,
                            Bytes(reinterpret_cast<const char*>(lParam)));
    case LB_SETTABSTOPS: {
      QList<int> stops;
      const int* given = reinterpret_cast<const int*>(lParam);
      // wParam is the number of stops and lParam the array. A null array gives an empty list,
      // which removes the stops.
      for (WPARAM i = 0; given && i < wParam; ++i) stops.append(given[i]);
      list->setProperty(LIST_TAB_STOPS, QVariant::fromValue(stops));
      // The property alone causes no repaint, and TabStopDelegate reads it when it paints.
      list->viewport()->update();
      return TRUE_;
    }
    case LB_RESETCONTENT:
      list->clear();
      return 0;
    case LB_SETSEL: {
      // This message has its arguments the other way round: the index is in lParam and the new
      // state in wParam, so item above does not apply. An index of -1 means all items.
      int target = static_cast<int>(lParam);
      if (target == -1) {
        for (int i = 0; i < count; ++i) list->item(i)->setSelected(wParam != 0);
        return 0;
      }
      if (target < 0 || target >= count) return LB_ERR;
      list->item(target)->setSelected(wParam != 0);
      return 0;
    }
    case LB_SETCURSEL:
      list->clearSelection();
      if (!item) {
        // NoUpdate moves the current row without touching the selection, which was cleared just
        // before.
        list->setCurrentRow(-1, QItemSelectionModel::NoUpdate);
        return LB_ERR;  // also for -1, which only clears, as on Windows
      }
      list->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
      return index;
    case LB_GETSEL:
      return item ? (item->isSelected() ? 1 : 0) : LB_ERR;
    case LB_GETCURSEL:
      return list->currentRow() >= 0 ? list->currentRow() : LB_ERR;
    case LB_GETTEXT: {
      if (!item) return LB_ERR;
      QByteArray text = item->data(ITEM_BYTES).toByteArray();
      // The extra byte is the terminator. The buffer has to hold the text and that byte, while the
      // length returned here and by LB_GETTEXTLEN leaves it out. A null buffer just gets the
      // length.
      if (lParam) std::memcpy(reinterpret_cast<char*>(lParam), text.constData(), text.size() + 1);
      return text.size();
    }
    case LB_GETTEXTLEN:
      return item ? item->data(ITEM_BYTES).toByteArray().size() : LB_ERR;
    case LB_GETCOUNT:
      return count;
    case LB_GETSELCOUNT:
      return list->selectedItems().size();
    default:
      return 0;
  }
}

LRESULT ComboMessage(const Window& control, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* combo = static_cast<QComboBox*>(control.widget.data());
  int count = combo->count();
  int index = static_cast<int>(static_cast<std::intptr_t>(wParam));
  bool valid = index >= 0 && index < count;
  switch (message) {
    case CB_ADDSTRING: {
      QByteArray text = Bytes(reinterpret_cast<const char*>(lParam));
      int at = count;
      if (control.style & CBS_SORT) {
        // Stops at the first item that sorts after the text, so equal texts keep the order in
        // which they were added, as in the list box.
        at = 0;
        while (at < count && !SortsBefore(text, combo->itemData(at, ITEM_BYTES).toByteArray())) ++at;
      }
      combo->insertItem(at, QString::fromUtf8(text));
      combo->setItemData(at, text, ITEM_BYTES);
      return at;
    }
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return combo->currentIndex() >= 0 ? combo->currentIndex() : CB_ERR;
    case CB_GETLBTEXT: {
      if (!valid) return CB_ERR;
      QByteArray text = combo->itemData(index, ITEM_BYTES).toByteArray();
      if (lParam) std::memcpy(reinterpret_cast<char*>(lParam), text.constData(), text.size() + 1);
      return text.size();
    }
    case CB_RESETCONTENT:
      combo->clear();
      return 0;
    case CB_SELECTSTRING: {
      QByteArray prefix = Bytes(reinterpret_cast<const char*>(lParam));
      // With five items and wParam 3 the order is 4, 0, 1, 2, 3, so the given item is tried last.
      // If wParam is 4, start is 5 and the remainder brings it to 0. An empty box skips the loop,
      // so there is no division by zero.
      int start = valid ? index + 1 : 0;  // after wParam, wrapping round; -1: the whole list
      for (int step = 0; step < count; ++step) {
        int at = (start + step) % count;
        if (StartsWithFolded(combo->itemData(at, ITEM_BYTES).toByteArray(), prefix)) {
          combo->setCurrentIndex(at);
          return at;
        }
      }
      return CB_ERR;
    }
    case CB_SETCURSEL:
      // An index out of range clears the selection and still returns CB_ERR, also for the -1 that
      // asks for just that.
      combo->setCurrentIndex(valid ? index : -1);
      return valid ? index : CB_ERR;
    default:
      return 0;
  }
}

LRESULT ButtonMessage(const Window& control, UINT message, WPARAM wParam) {
  // A push button has no check state here, so it answers 0 to both messages.
  if (control.kind != ControlKind::CheckBox) return 0;
  auto* box = static_cast<QCheckBox*>(control.widget.data());
  if (message == BM_GETCHECK) return box->isChecked() ? 1 : 0;
  if (message == BM_SETCHECK) box->setChecked(wParam != 0);
  return 0;
}

LRESULT EditMessage(const Window& control, UINT message, WPARAM wParam, LPARAM lParam,
                    bool* changed) {
  switch (message) {
    case EM_SETSEL:
      SetEditSelection(control, lParam, wParam == 0);
      return 0;
    case EM_REPLACESEL:
      // Replaces text on behalf of the program, so unlike the other two messages it reports a
      // change and the parent gets EN_CHANGE.
      ReplaceEditSelection(control, reinterpret_cast<const char*>(lParam));
      *changed = true;
      return 0;
    case EM_SETREADONLY:
      SetEditReadOnly(control, wParam != 0);
      return TRUE_;
    default:
      return 0;
  }
}

// The message's effect on the widget; *changed when the program changed an
// edit's text, which its parent hears of.
LRESULT Apply(Window& control, UINT message, WPARAM wParam, LPARAM lParam, bool* changed) {
  switch (message) {
    case WM_SETTEXT:
      SetTextOf(control, reinterpret_cast<const char*>(lParam));
      *changed = IsEdit(control);
      return TRUE_;
    case WM_GETTEXT:
      return CopyOut(TextOf(control), reinterpret_cast<char*>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
      return IsEdit(control) ? EditLength(control) : TextOf(control).size();
    case WM_SETFONT: {
      QFont font;
      control.widget->setProperty("tarnFullFont", QVariant());  // a font set anew is the full one
      // A handle that is neither known nor 0 leaves the font as it is.
      if (FontOf(static_cast<HFONT>(wParam), &font)) {
        control.widget->setFont(font);
      } else if (wParam == 0) {
        control.widget->setFont(QFont());  // back to the window's font
      }
      return 0;
    }
    default:
      break;
  }
  switch (control.kind) {
    case ControlKind::Edit:
      return EditMessage(control, message, wParam, lParam, changed);
    case ControlKind::CheckBox:
    case ControlKind::PushButton:
      return ButtonMessage(control, message, wParam);
    case ControlKind::ListBox:
      return ListMessage(control, message, wParam, lParam);
    case ControlKind::ComboBox:
      return ComboMessage(control, message, wParam, lParam);
    default:
      return 0;
  }
}

}  // namespace

QString ToQString(const char* text) { return QString::fromUtf8(text ? text : ""); }

int CopyOut(const QByteArray& bytes, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // One byte is kept for the terminator: "hello" into a buffer of 4 gives "hel" and returns 3.
  int count = std::min<int>(static_cast<int>(bytes.size()), size - 1);
  std::memcpy(buffer, bytes.constData(), static_cast<size_t>(count));
  buffer[count] = '\0';
  return count;
}

LRESULT ControlMessage(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  Window* control = Find(handle);
  if (!control || !control->widget) return 0;
  if (message == WM_CONTROL_NOTIFY) {
    // Passes a notice on to the parent, with its code taken from wParam. It returns before the
    // QuietScope, so the parent's handler runs with the control's user actions still counted.
    NotifyParent(*control, static_cast<WORD>(wParam));
    return 0;
  }
  if (control->kind == ControlKind::Static) {
    // The text stays in the record; anything else (a font) comes after it.
    if (message == WM_SETTEXT) {
      StoreLabelText(*control, reinterpret_cast<const char*>(lParam));
      return TRUE_;
    }
    // The waiting text reaches the widget before the message acts on it, which keeps the program's
    // order. Reading the text needs no push, as TextOf uses the record.
    if (message != WM_GETTEXT && message != WM_GETTEXTLENGTH) PushLabelText(*control);
  }
  bool changed = false;
  LRESULT result;
  {
    // Only while the widget changes: the parent's handling of the notice
    // below may run a whole transfer, during which user actions count.
    QuietScope quiet(handle);
    result = Apply(*control, message, wParam, lParam, &changed);
  }
  if (changed) {
    // Looked up again instead of using the earlier pointer, so a record that is gone by now is
    // skipped. The result is already stored, so the parent's handler cannot alter it.
    if (Window* edit = Find(handle)) NotifyParent(*edit, EN_CHANGE);
  }
  return result;
}

void FlushLabelTexts() {
  std::vector<HWND>& pending = PendingLabels();
  if (pending.empty()) return;
  std::vector<HWND> labels;
  // The shared list is emptied before the loop, so a label stored during the flush is queued for
  // the next one and does not disturb the iteration.
  labels.swap(pending);
  for (HWND handle : labels)
    if (Window* control = Find(handle)) PushLabelText(*control);
}

void ForgetControlId(Window& parent, const Window& control) {
  auto found = parent.controlIds.find(control.id);
  // If the number leads to another control, the one going away was hidden behind it and the map
  // stays right.
  if (found == parent.controlIds.end() || found->second != control.handle) return;
  parent.controlIds.erase(found);
  // A later control of the same number is found from now on.
  for (HWND handle : parent.controls) {
    Window* other = Find(handle);
    if (other && handle != control.handle && other->id == control.id) {
      parent.controlIds.emplace(control.id, handle);
      return;
    }
  }
}

}  // namespace detail

HWND GetDlgItem(HWND dialog, int id) {
  detail::Window* window = detail::Find(dialog);
  if (!window || !window->topLevel) return NULL_HWND;
  auto found = window->controlIds.find(id);
  return found == window->controlIds.end() ? NULL_HWND : found->second;
}

int GetDlgCtrlID(HWND control) {
  detail::Window* window = detail::Find(control);
  // 0 stands for an unknown handle and for a top-level window, so it does not tell them apart from
  // a control numbered 0.
  return window && !window->topLevel ? window->id : 0;
}

HWND GetParent(HWND control) {
  detail::Window* window = detail::Find(control);
  if (!window) return NULL_HWND;
  // A top-level window has no parent record, so its owner is given instead.
  return window->topLevel ? window->owner : window->parent;
}

int GetDlgItemText(HWND dialog, int id, char* buffer, int size) {
  return GetWindowText(GetDlgItem(dialog, id), buffer, size);
}

BOOL SetDlgItemText(HWND dialog, int id, const char* text) {
  HWND control = GetDlgItem(dialog, id);
  if (control == NULL_HWND) return FALSE_;
  SendMessage(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  return TRUE_;
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
  // Set to false first, so each early return below reports failure. It is the caller's way to tell
  // a real 0 from an unreadable text.
  if (translated) *translated = FALSE_;
  char text[64];
  int length = GetDlgItemText(dialog, id, text, sizeof text);
  const char* at = text;
  const char* end = text + length;
  while (at < end && (*at == ' ' || *at == '\t')) ++at;
  bool negative = isSigned && at < end && *at == '-';
  if (negative) ++at;
  std::uint64_t value = 0;
  // Reads digits up to the first other character, so "12 files" gives 12. A plus sign, a second
  // minus or an empty text stops at once and fails, and a number past 64 bits sets the error.
  auto [stop, error] = std::from_chars(at, end, value);
  if (stop == at || error != std::errc()) return 0;
  // The negative limit is one higher, because -2147483648 fits in 32 bits and 2147483648 does not
  // when signed. Unsigned values go up to 4294967295.
  if (negative ? value > 0x80000000ull : value > (isSigned ? 0x7FFFFFFFull : 0xFFFFFFFFull))
    return 0;
  if (translated) *translated = TRUE_;
  // Negated in 64 bits, where even the largest magnitude fits, then cut to 32: "-5" comes back as
  // 0xFFFFFFFB, which the caller casts to int.
  return negative ? static_cast<UINT>(-static_cast<std::int64_t>(value)) : static_cast<UINT>(value);
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
  // The same bits read in two ways: 0xFFFFFFFF is written as "-1" when signed and as "4294967295"
  // when not.
  std::string text = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  return SetDlgItemText(dialog, id, text.c_str());
}

int GetWindowText(HWND window, char* buffer, int size) {
  // Emptied before the message goes out, so the caller has a valid string even if nothing answers.
  // A negative size is raised to 0 below, as it would turn into a huge WPARAM.
  if (buffer && size > 0) buffer[0] = '\0';
  return static_cast<int>(SendMessage(window, WM_GETTEXT, static_cast<WPARAM>(std::max(size, 0)),
                                      reinterpret_cast<LPARAM>(buffer)));
}

BOOL SetWindowText(HWND window, const char* text) {
  if (!detail::Find(window)) return FALSE_;
  // For an edit the parent's EN_CHANGE handler runs inside this call, before it returns.
  SendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  return TRUE_;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND control = GetDlgItem(dialog, id);
  if (control == NULL_HWND) return FALSE_;
  // Any value other than 0 checks the box, and no BN_CLICKED follows.
  SendMessage(control, BM_SETCHECK, check, 0);
  return TRUE_;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  return static_cast<UINT>(SendMessage(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0));
}

}  // namespace win
