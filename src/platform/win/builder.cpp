// Templates, icons and fonts, and the builder that turns a template into Qt
// widgets: one piece of code for every dialog of the program.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QValidator>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/win/internal.h"
#include "platform/win/multiline.h"

namespace win {
namespace detail {
namespace {

// Keeps the registered templates, icons and fonts in one shared Resources object and builds
// windows from them. BuildWindow makes the top widget, measures the template's font for the dialog
// units, and hands each item to AddControl, which makes the widget, files its record under the
// parent, places it and wires its signals. The window stays unshown until ShowTopLevel. User
// actions come back through NotifyUser, which drops them while the control's quiet count is not
// zero. Templates and icons have to be registered before a window that uses them is built.
struct Resources {
  std::unordered_map<int, DialogTemplate> templates;      // RegisterDialogTemplate
  std::unordered_map<int, const char* const*> icons;      // RegisterIconResource
  std::unordered_map<int, QPixmap> pixmaps;               // made from icons on first use
  std::unordered_map<std::uint32_t, QFont> fonts;         // CreateFontIndirect adds, DeleteObject removes
  std::uint32_t lastFont = 0;
};
// Built on the first call, so a registration that runs during static initialisation finds the maps
// ready whatever the order of the source files.
Resources& TheResources() {
  static Resources resources;
  return resources;
}

// ES_LOWERCASE: letters turn to lower case as they are typed.
class LowerCaseValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Rewrites the input in place and accepts it, so no key is refused: typing "A" gives "a".
  // Lower-casing could change the length only in rare scripts, and the cursor position is left as
  // it came.
  State validate(QString& input, int&) const override {
    input = input.toLower();
    return Acceptable;
  }
};

// Every template font is "Arial" (Liberation Sans stands in) at its size.
QFont TemplateFont(const DialogTemplate& tmpl) {
  QFont font(QStringLiteral("Arial"));
  // Qt rejects a point size of zero or less, so a template without a usable size gets 1.
  font.setPointSize(std::max(1, tmpl.pointSize));
  return font;
}

// Windows' own rule: the average width of the 52 letters, and the height.
BaseUnits UnitsOf(const QFont& font) {
  QFontMetrics metrics(font);
  int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Dividing by 26 gives twice the average of the 52 letters, and adding 1 before halving rounds
  // it: a width of 338 gives 13, then 14 / 2 = 7 for an average of 6.5. Neither unit falls below
  // 1, so a strange font cannot collapse every control to nothing.
  return {std::max(1, (width / 26 + 1) / 2), std::max(1, metrics.height())};
}

// Adding half the divisor rounds to the nearest pixel instead of down: 7 units at base 6 over 4
// give (42 + 2) / 4 = 11, where the exact value is 10.5.
int Scale(int units, int base, int divisor) { return (units * base + divisor / 2) / divisor; }

// Horizontal units are quarters of the average letter width, vertical ones eighths of the height.
// With units of 6 and 13, x = 10 gives 15 pixels and y = 16 gives 26.
QRect Pixels(BaseUnits units, int x, int y, int cx, int cy) {
  return QRect(Scale(x, units.x, 4), Scale(y, units.y, 8), Scale(cx, units.x, 4),
               Scale(cy, units.y, 8));
}

Qt::WindowFlags FlagsOf(const DialogTemplate& tmpl) {
  // CustomizeWindowHint switches off the default decorations, so the title, the close button and
  // the minimize button appear just where the style bits below ask for them.
  Qt::WindowFlags flags = (tmpl.className ? Qt::Window : Qt::Dialog) | Qt::CustomizeWindowHint;
  if (tmpl.style & WS_CAPTION) flags |= Qt::WindowTitleHint;
  if (tmpl.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (tmpl.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
  return flags;
}

// A dialog's position is relative to its owner, the main window's to the screen.
QPoint Origin(HWND owner) {
  // geometry() leaves out the window frame, so the offset counts from the owner's client area.
  // Without an owner widget the screen's available area is used, which keeps clear of panels.
  if (QWidget* widget = WidgetOfHandle(owner)) return widget->geometry().topLeft();
  if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry().topLeft();
  return QPoint(0, 0);
}

// The kinds that only show something. AddControl gives them no focus, lets the mouse through and
// puts them behind the others.
bool IsDecoration(ControlKind kind) {
  switch (kind) {
    case ControlKind::Static:
    case ControlKind::BlackFrame:
    case ControlKind::WhiteFrame:
    case ControlKind::GroupBox:
    case ControlKind::Icon:
      return true;
    default:
      return false;
  }
}

QWidget* MakeStatic(const DialogItem& item, QWidget* parent) {
  auto* label = new QLabel(ToQString(item.text), parent);
  // Without this QLabel would guess the format, and a text that looks like markup would be
  // rendered instead of shown as it is.
  label->setTextFormat(Qt::PlainText);
  Qt::Alignment horizontal = Qt::AlignLeft;
  // The two low style bits hold one alignment value, so they are compared as a whole. The right
  // alignment set here is also what FitRightAlignedLabel looks for later.
  if ((item.style & 0x3u) == SS_CENTER) horizontal = Qt::AlignHCenter;
  if ((item.style & 0x3u) == SS_RIGHT) horizontal = Qt::AlignRight;
  label->setAlignment(horizontal | Qt::AlignTop);
  return label;
}

QWidget* MakeFrame(const QColor& colour, QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setFrameStyle(QFrame::Box | QFrame::Plain);
  frame->setLineWidth(1);
  QPalette palette = frame->palette();
  // A plain box frame is drawn in the palette's WindowText colour, so this colours the line and
  // not the inside.
  palette.setColor(QPalette::WindowText, colour);
  frame->setPalette(palette);
  return frame;
}

QWidget* MakeIcon(const DialogItem& item, QWidget* parent) {
  auto* label = new QLabel(parent);
  // An icon item carries its resource number as decimal text. Text that is missing or does not
  // start with a number gives 0, and a number that is not registered leaves the label empty.
  int resource = item.text ? std::atoi(item.text) : 0;
  if (IconRegistered(resource)) label->setPixmap(IconPixmap(resource));
  return label;
}

QWidget* MakeEdit(const DialogItem& item, QWidget* parent) {
  bool border = item.style & WS_BORDER;
  // ES_MULTILINE picks the widget class here, and Wire casts by the same bit. The two tests must
  // agree, or the cast there would be to the wrong class.
  if (item.style & ES_MULTILINE) {
    auto* edit = new MultiLineEdit(parent);
    edit->setFrameShape(border ? QFrame::StyledPanel : QFrame::NoFrame);
    edit->setVerticalScrollBarPolicy((item.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                : Qt::ScrollBarAsNeeded);
    edit->setHorizontalScrollBarPolicy((item.style & WS_HSCROLL) ? Qt::ScrollBarAlwaysOn
                                                                  : Qt::ScrollBarAsNeeded);
    return edit;
  }
  auto* edit = new QLineEdit(parent);
  edit->setFrame(border);
  if (item.style & ES_PASSWORD) edit->setEchoMode(QLineEdit::Password);
  if (item.style & ES_LOWERCASE) edit->setValidator(new LowerCaseValidator(edit));
  return edit;
}

// LBS_USETABSTOPS: each tab-separated part of an item starts at its stop
// and is cut short (with an ellipsis) before the next one, as columns.
class TabStopDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString text = item.text;
    // The style draws the background, selection and focus with the text taken out. The text is
    // drawn by hand below, in columns, and would otherwise appear twice.
    item.text.clear();
    const QWidget* view = option.widget;
    QStyle* style = view ? view->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, view);

    // The stops are those LB_SETTABSTOPS stored as a property of the list, in dialog units. They
    // are scaled by the list's own font, so the columns grow with it.
    QList<int> stops = view ? view->property(LIST_TAB_STOPS).value<QList<int>>() : QList<int>{};
    BaseUnits units = UnitsOf(option.font);
    QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &item, view);
    const QStringList parts = text.split(u'\t');
    painter->save();
    painter->setFont(option.font);
    painter->setPen(option.palette.color(
        option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    int left = area.left();
    for (qsizetype i = 0; i < parts.size(); ++i) {
      // A cell ends half a unit before its stop, which leaves a gap between columns. With a stop
      // at 40 and units.x of 6, the next part starts 60 pixels from the left edge and this one is
      // cut at 57.
      int right = i < stops.size() ? area.left() + Scale(stops[i], units.x, 4) - units.x / 2
                                   : area.right();
      QRect cell(left, area.top(), std::max(0, right - left), area.height());
      QString shown = option.fontMetrics.elidedText(parts[i], Qt::ElideRight, cell.width());
      painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
      if (i < stops.size()) left = area.left() + Scale(stops[i], units.x, 4);
    }
    painter->restore();
  }
};

QWidget* MakeListBox(const DialogItem& item, QWidget* parent) {
  auto* list = new QListWidget(parent);
  if (item.style & LBS_USETABSTOPS) list->setItemDelegate(new TabStopDelegate(list));
  // Extended selection wins when a template sets both bits.
  if (item.style & LBS_EXTENDEDSEL) {
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  } else if (item.style & LBS_MULTIPLESEL) {
    list->setSelectionMode(QAbstractItemView::MultiSelection);
  } else {
    list->setSelectionMode(QAbstractItemView::SingleSelection);
  }
  // The view may then measure one item and use its size for the rest, which keeps long lists
  // quick.
  list->setUniformItemSizes(true);
  list->setFrameShape((item.style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
  return list;
}

QWidget* MakeWidget(const DialogItem& item, QWidget* parent) {
  switch (item.kind) {
    case ControlKind::Static:
      return MakeStatic(item, parent);
    case ControlKind::BlackFrame:
      return MakeFrame(Qt::black, parent);
    case ControlKind::WhiteFrame:
      return MakeFrame(Qt::white, parent);
    case ControlKind::GroupBox:
      return new QGroupBox(ToQString(item.text), parent);
    case ControlKind::Icon:
      return MakeIcon(item, parent);
    case ControlKind::Edit:
      return MakeEdit(item, parent);
    case ControlKind::CheckBox:
      return new QCheckBox(ToQString(item.text), parent);
    case ControlKind::PushButton: {
      auto* button = new QPushButton(ToQString(item.text), parent);
      button->setAutoDefault(false);  // Enter is the window's business (topwindow.cpp)
      button->setDefault(item.style & BS_DEFPUSHBUTTON);
      return button;
    }
    case ControlKind::ListBox:
      return MakeListBox(item, parent);
    case ControlKind::ComboBox:
      return new QComboBox(parent);
  }
  // A kind the switch does not name still gets a plain widget, so the caller has something to
  // place and record.
  return new QWidget(parent);
}

// A user action: queued, unless the layer itself is changing the control.
void NotifyUser(HWND control, WORD code) {
  Window* window = Find(control);
  if (window && window->quiet == 0) PostNotify(control, code);
}

void Wire(const Window& control) {
  HWND handle = control.handle;
  QWidget* widget = control.widget;
  // The slots keep the handle and not the record. NotifyUser looks it up at each signal, so a
  // signal that comes after the record is gone does nothing.
  auto notify = [handle](WORD code) { return [handle, code] { NotifyUser(handle, code); }; };
  switch (control.kind) {
    case ControlKind::PushButton:
    case ControlKind::CheckBox:
      // clicked comes from a click and not from setChecked, so BM_SETCHECK raises no BN_CLICKED.
      QObject::connect(static_cast<QAbstractButton*>(widget), &QAbstractButton::clicked,
                       notify(BN_CLICKED));
      break;
    case ControlKind::Edit:
      if (control.style & ES_MULTILINE) {
        // textChanged fires for the program's changes too, and the quiet count in NotifyUser sifts
        // those out. QLineEdit's textEdited below fires for the user's edits alone.
        QObject::connect(static_cast<MultiLineEdit*>(widget), &MultiLineEdit::textChanged,
                         notify(EN_CHANGE));
      } else {
        QObject::connect(static_cast<QLineEdit*>(widget), &QLineEdit::textEdited,
                         notify(EN_CHANGE));
      }
      break;
    case ControlKind::ListBox: {
      auto* list = static_cast<QListWidget*>(widget);
      QObject::connect(list, &QListWidget::itemSelectionChanged, notify(LBN_SELCHANGE));
      QObject::connect(list, &QListWidget::itemDoubleClicked, notify(LBN_DBLCLK));
      break;
    }
    case ControlKind::ComboBox:
      // activated comes when the user picks an item, even the current one again. Setting the index
      // from the program does not raise it.
      QObject::connect(static_cast<QComboBox*>(widget), &QComboBox::activated,
                       notify(CBN_SELCHANGE));
      break;
    default:
      break;
  }
}

void AddControl(HWND parent, const DialogItem& item, BaseUnits units) {
  QWidget* widget = MakeWidget(item, WidgetOfHandle(parent));
  Window& control = NewWindow(false, widget);
  control.parent = parent;
  control.id = item.id;
  control.kind = item.kind;
  control.style = item.style;
  Window* top = Find(parent);
  top->controls.push_back(control.handle);
  top->controlIds.emplace(item.id, control.handle);  // the first of a number wins
  // Reading a label's text goes to this record and not to the widget, so it has to hold the
  // template's text from the start.
  if (item.kind == ControlKind::Static) control.labelText = item.text ? item.text : "";

  QRect place = Pixels(units, item.x, item.y, item.cx, item.cy);
  // On Windows a combo box's template height includes its drop-down list. The closed box takes its
  // natural height instead.
  if (item.kind == ControlKind::ComboBox) place.setHeight(widget->sizeHint().height());
  if (item.kind == ControlKind::Icon && widget->sizeHint().isValid())
    place.setSize(widget->sizeHint());
  widget->setGeometry(place);

  if (IsDecoration(item.kind)) {
    widget->setFocusPolicy(Qt::NoFocus);
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    widget->lower();  // group boxes and frames come late in a template: keep them behind
  } else {
    // ClickFocus keeps a control without WS_TABSTOP out of the Tab chain but still lets a click
    // focus it. ChainTabOrder tests for exactly StrongFocus.
    widget->setFocusPolicy((item.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
  }
  if (item.kind == ControlKind::Edit && item.text && *item.text) {
    QuietScope quiet(control.handle);
    SetEditText(control, ToQString(item.text));
  }
  if (item.style & WS_DISABLED) widget->setEnabled(false);
  // An explicit hide is remembered by Qt, so the control stays hidden when its parent is shown.
  if (item.hidden) widget->setVisible(false);
  PassFileDropsToWindow(widget);
  // Connected last, so that nothing done to the widget above can come back as an action of the
  // user.
  Wire(control);
}

void ChainTabOrder(const Window& window) {
  QWidget* previous = nullptr;
  for (HWND handle : window.controls) {
    QWidget* widget = WidgetOfHandle(handle);
    if (!widget || widget->focusPolicy() != Qt::StrongFocus) continue;
    // Links neighbours in template order: for tab stops A, B and C it sets A to B, then B to C. A
    // control that is no tab stop is passed over without breaking the chain.
    if (previous) QWidget::setTabOrder(previous, widget);
    previous = widget;
  }
}

}  // namespace

const DialogTemplate* FindTemplate(int number) {
  auto& templates = TheResources().templates;
  auto found = templates.find(number);
  // The pointer goes to the stored template. Adding other templates leaves it valid, but
  // registering the same number again changes what it points to.
  return found == templates.end() ? nullptr : &found->second;
}

HWND BuildWindow(const DialogTemplate& tmpl, HWND owner, WNDPROC wndProc, DLGPROC dlgProc,
                 HICON icon) {
  QWidget* top = NewTopWidget(tmpl.className == nullptr);
  // This reference is used again after the loop over the items, so a record must keep its address
  // while AddControl creates more of them.
  Window& window = NewWindow(true, top);
  window.wndProc = wndProc;
  window.dlgProc = dlgProc;
  window.owner = owner;
  window.templateNumber = tmpl.number;

  QFont font = TemplateFont(tmpl);
  BaseUnits units = UnitsOf(font);
  // The controls inherit this font as children of top. It is the same font the units were measured
  // with, so texts and rectangles fit together.
  top->setFont(font);
  top->setWindowFlags(FlagsOf(tmpl));
  top->setWindowTitle(ToQString(tmpl.caption));
  QRect frame = Pixels(units, tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
  top->setFixedSize(frame.size());
  top->move(Origin(owner) + frame.topLeft());
  if (IconRegistered(static_cast<int>(icon)))
    top->setWindowIcon(QIcon(IconPixmap(static_cast<int>(icon))));

  for (const DialogItem& item : tmpl.items) AddControl(window.handle, item, units);
  ChainTabOrder(window);
  return window.handle;
}

void ShowTopLevel(HWND handle) {
  Window* window = Find(handle);
  if (!window || !window->widget) return;
  QWidget* top = window->widget;
  QWidget* owner = WidgetOfHandle(window->owner);
  if (owner && !top->isVisible()) {
    // Stacked over the owner without being its Qt child, so that disabling
    // the owner leaves the dialog usable.
    top->winId();
    // winId() makes Qt create the native window. Before that windowHandle() may be null and there
    // would be nothing to link. The link is made before the first show, so the window manager
    // knows it from the start.
    owner->winId();
    if (top->windowHandle() && owner->windowHandle())
      top->windowHandle()->setTransientParent(owner->windowHandle());
  }
  top->show();
  top->activateWindow();
}

HWND FirstTabStop(HWND handle) {
  Window* window = Find(handle);
  if (!window) return NULL_HWND;
  for (HWND control : window->controls) {
    Window* item = Find(control);
    if (item && (item->style & WS_TABSTOP) && item->widget &&
        item->widget->isVisibleTo(window->widget) && IsWindowEnabled(control))
      return control;
  }
  return NULL_HWND;
}

bool IconRegistered(int resource) { return TheResources().icons.count(resource) != 0; }

QPixmap IconPixmap(int resource) {
  Resources& resources = TheResources();
  auto made = resources.pixmaps.find(resource);
  if (made != resources.pixmaps.end()) return made->second;
  auto icon = resources.icons.find(resource);
  if (icon == resources.icons.end()) return QPixmap();
  // Converted on first use and not at registration, because a QPixmap needs the running
  // application object.
  QPixmap pixmap(icon->second);
  resources.pixmaps.emplace(resource, pixmap);
  return pixmap;
}

bool FontOf(HFONT font, QFont* out) {
  auto& fonts = TheResources().fonts;
  auto found = fonts.find(static_cast<std::uint32_t>(font));
  if (found == fonts.end()) return false;
  *out = found->second;
  return true;
}

}  // namespace detail

void RegisterDialogTemplate(const DialogTemplate& tmpl) {
  // Stores a copy and replaces an earlier template of that number. The item texts are plain
  // pointers, so the strings must outlive the registration.
  detail::TheResources().templates.insert_or_assign(tmpl.number, tmpl);
}

void RegisterIconResource(int number, const char* const* xpm) {
  auto& resources = detail::TheResources();
  resources.icons.insert_or_assign(number, xpm);
  // Drops the picture made from the earlier data, so the next IconPixmap converts the new one. The
  // xpm data itself is not copied and must stay in place.
  resources.pixmaps.erase(number);
}

HICON LoadIcon(HINSTANCE, int resource) {
  return detail::IconRegistered(resource) ? static_cast<HICON>(resource) : HICON{};
}

HFONT CreateFontIndirect(const LOGFONT* logical) {
  if (!logical) return HFONT{};
  // A face name may fill its whole array without a terminator, so the length is bounded by the
  // array.
  std::string face(logical->lfFaceName, strnlen(logical->lfFaceName, sizeof logical->lfFaceName));
  QFont font(face.empty() ? QStringLiteral("Arial") : QString::fromLatin1(face.c_str()));
  // Negative: the character height; positive: the cell height, leading included.
  if (logical->lfHeight < 0) font.setPixelSize(-logical->lfHeight);
  // A cell height of 16 becomes a character height of 14, and 1 is held at 1 where the division
  // would give 0. A height of zero leaves the default size.
  if (logical->lfHeight > 0) font.setPixelSize(std::max(1, logical->lfHeight * 7 / 8));
  if (logical->lfWeight > 0)
    font.setWeight(static_cast<QFont::Weight>(std::clamp(logical->lfWeight, 100, 900)));
  font.setItalic(logical->lfItalic != 0);
  font.setUnderline(logical->lfUnderline != 0);
  font.setStrikeOut(logical->lfStrikeOut != 0);
  auto& resources = detail::TheResources();
  // Counting starts at 1, which leaves 0 as the null handle. A deleted font's number is not handed
  // out again soon, so a stale handle finds nothing instead of another font.
  auto handle = ++resources.lastFont;
  resources.fonts.emplace(handle, font);
  return static_cast<HFONT>(handle);
}

BOOL DeleteObject(HFONT font) {
  // Widgets hold their own copy of the font, so deleting it here does not change how they look.
  return detail::TheResources().fonts.erase(static_cast<std::uint32_t>(font)) ? TRUE_ : FALSE_;
}

}  // namespace win
