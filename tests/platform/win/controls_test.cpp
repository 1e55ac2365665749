// Controls from templates: found by number, user actions queued as
// notifications, program changes notified at once, the control messages.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QAbstractScrollArea>
#include <QPushButton>
#include <QStyle>

#include <functional>
#include <string>

#include "platform/win/fixture.h"

namespace wintest {
namespace {

using ControlsTest = WinTest;

// A dialog whose controls share numbers, as a template may have them.
constexpr int TWINS_TEMPLATE = 902;
constexpr int ID_TWIN = 310;
// Order matters: a number finds its earliest remaining item, so 310 gives First, then Second, then
// Third, though the last is a label and not a button. The two labels share -1 in the same way.
constexpr DialogItem TWIN_ITEMS[] = {
    {-1, ControlKind::Static, 0, "first label", 10, 10, 60, 8},
    {ID_TWIN, ControlKind::PushButton, WS_TABSTOP, "First", 10, 20, 40, 14},
    {-1, ControlKind::Static, 0, "second label", 10, 40, 60, 8},
    {ID_TWIN, ControlKind::PushButton, WS_TABSTOP, "Second", 60, 20, 40, 14},
    {ID_TWIN, ControlKind::Static, 0, "Third", 110, 20, 40, 8},
};
constexpr DialogTemplate TWINS{TWINS_TEMPLATE, "Twins", nullptr, "MS Sans Serif", 8,
                               WS_POPUP | WS_CAPTION | DS_MODALFRAME, 20, 20, 160, 60, TWIN_ITEMS};

// Cuts at 255 bytes. A number without a control gives an empty text, since GetDlgItemText then
// empties the buffer.
std::string Text(HWND dialog, int id) {
  char buffer[256];
  GetDlgItemText(dialog, id, buffer, sizeof buffer);
  return buffer;
}

// The message picks the kind of control, LB_ADDSTRING or CB_ADDSTRING. SendMessage returns when
// the text has been handled, so the pointers need to live no longer than the call.
void AddStrings(HWND control, UINT message, std::initializer_list<const char*> texts) {
  for (const char* text : texts) SendMessage(control, message, 0, reinterpret_cast<LPARAM>(text));
}

std::string ListText(HWND list, int index) {
  // Zeroed so that a failed LB_GETTEXT reads as an empty text. The message carries no buffer size,
  // so the items must stay below 256 bytes.
  char buffer[256] = {};
  SendMessage(list, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

TEST_F(ControlsTest, ControlsAreFoundByTheirNumbers) {
  for (int id : {ID_LINE, ID_LOG, ID_CHECK, ID_PUSH, ID_LIST, ID_COMBO, ID_LABEL, ID_OFF}) {
    HWND control = Item(id);
    ASSERT_NE(control, NULL_HWND) << id;
    EXPECT_EQ(GetDlgCtrlID(control), id);
    EXPECT_EQ(GetParent(control), main);
    // The mapping must hold both ways: from the handle to its widget and back to the same handle.
    EXPECT_EQ(layer::HandleOf(layer::WidgetOf(control)), control);
  }
  EXPECT_EQ(GetDlgItem(main, 999), NULL_HWND);
  EXPECT_NE(qobject_cast<QLineEdit*>(layer::WidgetOf(Item(ID_LINE))), nullptr);
  EXPECT_NE(qobject_cast<QAbstractScrollArea*>(layer::WidgetOf(Item(ID_LOG))), nullptr);
  EXPECT_NE(qobject_cast<QCheckBox*>(layer::WidgetOf(Item(ID_CHECK))), nullptr);
  auto* list = qobject_cast<QListWidget*>(layer::WidgetOf(Item(ID_LIST)));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_NE(qobject_cast<QComboBox*>(layer::WidgetOf(Item(ID_COMBO))), nullptr);
  auto* secret = qobject_cast<QLineEdit*>(layer::WidgetOf(Item(ID_SECRET)));
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(IsWindowEnabled(Item(ID_OFF)));
  EXPECT_EQ(Text(main, ID_LABEL), "Label");
  auto* label = qobject_cast<QLabel*>(layer::WidgetOf(Item(ID_LABEL)));
  ASSERT_NE(label, nullptr);
  // Tests one bit, because the alignment also holds a vertical part that is of no interest here.
  EXPECT_TRUE(label->alignment() & Qt::AlignRight);
  auto* icon = qobject_cast<QLabel*>(layer::WidgetOf(Item(ID_ICON)));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->pixmap().size(), QSize(4, 3)) << "the registered XPM drawing";
  EXPECT_FALSE(layer::WidgetOf(main)->windowIcon().isNull()) << "the class icon";
}

TEST_F(ControlsTest, TheFirstControlOfANumberIsFoundTillItIsDestroyed) {
  RegisterDialogTemplate(TWINS);
  HWND dialog = CreateDialog(CurrentInstance(), TWINS_TEMPLATE, main, DialogProc);
  ASSERT_NE(dialog, NULL_HWND);
  // Turns a lookup into text, so that a missing control compares as "none" and a failure shows
  // which twin was found.
  auto found = [dialog](int id) {
    HWND control = GetDlgItem(dialog, id);
    return control == NULL_HWND ? std::string("none") : layer::WindowText(control);
  };
  // Both labels have -1; the earlier one in the template wins.
  EXPECT_EQ(found(-1), "first label");
  EXPECT_EQ(found(999), "none");
  struct Step {
    const char* destroyed;  // the text of the control DestroyWindow ends
    const char* thenFound;  // GetDlgItem(dialog, ID_TWIN) after it
  };
  // Each row destroys the twin found at that moment, so the rows depend on their order and must
  // walk the template from front to back.
  const Step steps[] = {
      {"First", "Second"}, {"Second", "Third"}, {"Third", "none"}};
  EXPECT_EQ(found(ID_TWIN), "First");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.destroyed);
    HWND control = GetDlgItem(dialog, ID_TWIN);
    ASSERT_EQ(layer::WindowText(control), step.destroyed);
    // A label's widget may get its new text only when Qt runs, so for Third this can leave a
    // change waiting while the control goes away.
    SetDlgItemText(dialog, ID_TWIN, "changed just before its end");
    ASSERT_TRUE(DestroyWindow(control));
    // Lets Qt do whatever is still due for the dead control, so a leftover would show here and not
    // in a later step.
    ProcessPlatformEvents();
    EXPECT_FALSE(IsWindow(control));
    EXPECT_EQ(found(ID_TWIN), step.thenFound);
  }
  EXPECT_EQ(found(-1), "first label") << "other numbers keep theirs";
  // Taken while the dialog lives: it is the label that -1 finds, and its handle has to end with
  // the dialog.
  HWND second = GetDlgItem(dialog, -1);
  ASSERT_TRUE(DestroyWindow(dialog));
  EXPECT_EQ(GetDlgItem(dialog, -1), NULL_HWND);
  EXPECT_FALSE(IsWindow(second));
  EXPECT_NE(Item(ID_PUSH), NULL_HWND) << "the owner keeps its controls";
}

TEST_F(ControlsTest, TheBuilderUsesDialogUnitsOfTheTemplateFont) {
  QFont font(QStringLiteral("Arial"), 10);
  QFontMetrics metrics(font);
  // The average letter width, rounded: if the 52 letters take 312 pixels, 312 / 26 is 12, and (12
  // + 1) / 2 gives 6.
  int averageWidth = (metrics.horizontalAdvance(QStringLiteral(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  int height = metrics.height();
  // A horizontal unit is a quarter of the average width, with halves rounded up: 50 units at width
  // 7 are 87.5, and (350 + 2) / 4 gives 88.
  auto x = [&](int units) { return (units * averageWidth + 2) / 4; };
  // A vertical unit is an eighth of the font height: 14 units at height 16 give (224 + 4) / 8,
  // which is 28.
  auto y = [&](int units) { return (units * height + 4) / 8; };
  QWidget* push = layer::WidgetOf(Item(ID_PUSH));
  EXPECT_EQ(push->geometry(), QRect(x(140), y(24), x(50), y(14)));
  EXPECT_EQ(layer::WidgetOf(main)->size(), QSize(x(300), y(150)));
  EXPECT_EQ(push->font().family(), QStringLiteral("Arial"));
  EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
  EXPECT_EQ(push->palette().color(QPalette::Window), QColor(192, 192, 192));
}

TEST_F(ControlsTest, TabOrderIsTemplateOrder) {
  std::vector<int> order;
  QWidget* first = layer::WidgetOf(Item(ID_LINE));
  QWidget* widget = first;
  // Qt's focus chain is a ring, so the walk ends when it is back at the first widget. The limit of
  // 20 found controls ends it if the chain never comes back.
  do {
    HWND handle = layer::HandleOf(widget);
    // The chain also holds widgets that are not controls themselves. Only a widget its own handle
    // leads back to is counted, so no control is listed for an inner part.
    if (layer::WidgetOf(handle) == widget && widget->focusPolicy() == Qt::StrongFocus)
      order.push_back(GetDlgCtrlID(handle));
    widget = widget->nextInFocusChain();
  } while (widget != first && order.size() < 20);
  // ID_OFF is expected though it is disabled, because the focus policy is looked at and not the
  // enabled state.
  EXPECT_EQ(order,
            (std::vector<int>{ID_LINE, ID_CHECK, ID_PUSH, ID_LIST, ID_COMBO, ID_OFF, ID_SECRET}));
}

struct UserAction {
  const char* name;
  int id;
  // The notification code that the dispatched command must carry.
  WORD code;
  std::function<void(HWND)> act;
};

TEST_F(ControlsTest, UserActionsAreQueuedAndCommandOnlyWhenDispatched) {
  AddStrings(Item(ID_LIST), LB_ADDSTRING, {"a", "b", "c"});
  // Two entries, so that choosing index 1 below changes the selection to something other than the
  // first.
  AddStrings(Item(ID_COMBO), CB_ADDSTRING, {"[-c-]", "[-d-]"});
  const UserAction actions[] = {
      {"click a button", ID_PUSH, BN_CLICKED, [](HWND c) { layer::Click(c); }},
      {"click a check box", ID_CHECK, BN_CLICKED, [](HWND c) { layer::Click(c); }},
      {"select list items", ID_LIST, LBN_SELCHANGE,
       [](HWND c) { layer::SelectItems(c, {0, 2}); }},
      {"double click an item", ID_LIST, LBN_DBLCLK, [](HWND c) { layer::DoubleClickItem(c, 1); }},
      {"choose a drive", ID_COMBO, CBN_SELCHANGE, [](HWND c) { layer::ChooseComboItem(c, 1); }},
      {"type in a line", ID_LINE, EN_CHANGE, [](HWND c) { layer::TypeText(c, "ab"); }},
      {"type in the log", ID_LOG, EN_CHANGE, [](HWND c) { layer::TypeText(c, "xy"); }},
  };
  for (const UserAction& action : actions) {
    SCOPED_TRACE(action.name);
    HWND control = Item(action.id);
    // Clears what the setup or the row before left in the queue, so the message read after the
    // action belongs to the action.
    DispatchAll();
    Log().clear();
    action.act(control);
    MSG msg;
    ASSERT_TRUE(Queued(&msg));
    EXPECT_EQ(msg.hwnd, control);
    EXPECT_EQ(msg.message, WM_CONTROL_NOTIFY);
    EXPECT_TRUE(Commands().empty()) << "nothing is heard before dispatch";
    DispatchAll();
    EXPECT_TRUE(HeardCommand(action.id, control, action.code));
    // Every command heard must name this control in the low word of lParam, so a stray
    // notification from another one fails the row.
    for (const Heard& command : Commands()) EXPECT_EQ(LOWORD(command.lParam), static_cast<std::uint32_t>(control));
  }
  // The rows share one window, so the effects of the clicks are still there after the loop.
  EXPECT_TRUE(IsDlgButtonChecked(main, ID_CHECK));
  EXPECT_EQ(SendMessage(Item(ID_COMBO), CB_GETCURSEL, 0, 0), 1);
}

TEST_F(ControlsTest, DisabledAndHiddenControlsTakeNoClicks) {
  layer::Click(Item(ID_OFF));
  ShowWindow(Item(ID_PUSH), SW_HIDE);
  layer::Click(Item(ID_PUSH));
  // ID_CHECK itself is enabled and visible; its disabled parent alone has to stop the click.
  EnableWindow(main, FALSE_);
  layer::Click(Item(ID_CHECK));
  MSG msg;
  EXPECT_FALSE(Queued(&msg));
  // An empty queue is not enough: the box must not have changed silently either.
  EXPECT_FALSE(IsDlgButtonChecked(main, ID_CHECK));
}

struct ProgramChange {
  const char* name;
  int id;
  bool notifies;  // EN_CHANGE heard at once
  std::function<void(HWND main, HWND control)> act;
};

TEST_F(ControlsTest, ProgramChangesNotifyAtOnceAndQueueNothing) {
  const ProgramChange changes[] = {
      {"SetDlgItemText on an edit", ID_LINE, true,
       [](HWND m, HWND) { SetDlgItemText(m, ID_LINE, "typed by the program"); }},
      {"WM_SETTEXT on the log", ID_LOG, true,
       [](HWND, HWND c) { SendMessage(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("a\r\nb")); }},
      {"EM_REPLACESEL", ID_LOG, true,
       [](HWND, HWND c) { SendMessage(c, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("more")); }},
      {"CheckDlgButton", ID_CHECK, false, [](HWND m, HWND) { CheckDlgButton(m, ID_CHECK, 1); }},
      {"list box changes", ID_LIST, false,
       [](HWND, HWND c) {
         AddStrings(c, LB_ADDSTRING, {"x", "y"});
         // LB_SETSEL takes the state first and the index second, so this selects item 0.
         // LB_SETCURSEL on the next line takes the index first and means item 1.
         SendMessage(c, LB_SETSEL, 1, 0);
         SendMessage(c, LB_SETCURSEL, 1, 0);
         SendMessage(c, LB_RESETCONTENT, 0, 0);
       }},
      {"combo box changes", ID_COMBO, false,
       [](HWND, HWND c) {
         AddStrings(c, CB_ADDSTRING, {"[-c-]"});
         SendMessage(c, CB_SETCURSEL, 0, 0);
       }},
      {"SetDlgItemText on a label", ID_LABEL, false,
       [](HWND m, HWND) { SetDlgItemText(m, ID_LABEL, "Cur dir:"); }},
  };
  for (const ProgramChange& change : changes) {
    SCOPED_TRACE(change.name);
    Log().clear();
    HWND control = Item(change.id);
    change.act(main, control);
    // Nothing has been dispatched since the change, so a command in the log was delivered during
    // the call itself.
    EXPECT_EQ(HeardCommand(change.id, control, EN_CHANGE), change.notifies);
    // Exactly one for an edit: a single change must not be reported twice.
    EXPECT_EQ(Commands().size(), change.notifies ? 1u : 0u);
    MSG msg;
    EXPECT_FALSE(Queued(&msg));
  }
  EXPECT_EQ(Text(main, ID_LABEL), "Cur dir:");
}

// The ways Qt gets to run, or a test gets to look, after the program set a
// label's text: the label shows the newest text then.
struct LabelShown {
  const char* name;
  // Gets the newest text so that a way which has to wait can tell when it is done.
  std::function<void(HWND main, QLabel* label, const QString& newest)> run;
};

TEST_F(ControlsTest, ALabelsTextReadsBackAtOnceAndIsShownWhenQtRuns) {
  HWND control = Item(ID_LABEL);
  // Fetched once and kept: looking the widget up through the layer is itself one of the ways that
  // bring the label up to date, so doing it again before the check would hide a failure of the
  // others.
  auto* label = qobject_cast<QLabel*>(layer::WidgetOf(control));
  ASSERT_NE(label, nullptr);
  const LabelShown ways[] = {
      {"ProcessPlatformEvents", [](HWND, QLabel*, const QString&) { ProcessPlatformEvents(); }},
      {"a PeekMessage pump",
       [](HWND, QLabel* shown, const QString& newest) {
         // Qt runs from the pump now and then; a few seconds are plenty.
         QElapsedTimer waited;
         waited.start();
         MSG msg;
         // Ends on the right text or after five seconds; in the second case the check after the
         // run reports the failure and the test does not hang.
         while (shown->text() != newest && waited.elapsed() < 5000)
           PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE);
       }},
      {"a test looks at the widget",
       [](HWND m, QLabel*, const QString&) { layer::WidgetOf(GetDlgItem(m, ID_LABEL)); }},
      {"UpdateWindow", [](HWND m, QLabel*, const QString&) { UpdateWindow(m); }},
  };
  // Runs on through the ways, so each ends on a new text: 2560, 5120, 7680, then 10240. A label
  // still showing the text of the way before is caught.
  long long bytes = 0;
  for (const LabelShown& way : ways) {
    SCOPED_TRACE(way.name);
    std::string newest;
    for (int block = 0; block < 5; ++block) {  // a byte counter, as a transfer shows it
      bytes += 512;
      newest = std::to_string(bytes);
      ASSERT_TRUE(SetDlgItemText(main, ID_LABEL, newest.c_str()));
      // Qt has not been given a turn since the text was set, so the three reads here must not
      // depend on what the widget shows.
      EXPECT_EQ(Text(main, ID_LABEL), newest);
      char buffer[32];
      EXPECT_EQ(GetWindowText(control, buffer, sizeof buffer), static_cast<int>(newest.size()));
      EXPECT_EQ(SendMessage(control, WM_GETTEXTLENGTH, 0, 0),
                static_cast<LRESULT>(newest.size()));
    }
    way.run(main, label, QString::fromStdString(newest));
    // Only the last of the five texts has to appear; those in between may be skipped.
    EXPECT_EQ(label->text().toStdString(), newest);
  }
  SendMessage(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Cur dir:"));
  EXPECT_EQ(layer::WindowText(control), "Cur dir:");
  EXPECT_EQ(qobject_cast<QLabel*>(layer::WidgetOf(control))->text(), QStringLiteral("Cur dir:"));
}

TEST_F(ControlsTest, ARightAlignedLabelShrinksItsFontForATextTooWide) {
  LOGFONT logical;
  // A negative height means the size of the letters in pixels, so -12 is expected back as pixel
  // size 12.
  logical.lfHeight = -12;
  std::strcpy(logical.lfFaceName, "Arial");
  HFONT font = CreateFontIndirect(&logical);
  HWND control = Item(ID_LABEL);
  SendMessage(control, WM_SETFONT, static_cast<WPARAM>(font), 0);
  auto* label = qobject_cast<QLabel*>(layer::WidgetOf(control));
  ASSERT_NE(label, nullptr);
  SetDlgItemText(main, ID_LABEL, "a text far too wide for this label");
  // The size is checked after Qt has run, since the label's text reaches the widget only then.
  ProcessPlatformEvents();
  EXPECT_LT(label->font().pixelSize(), 12);
  SetDlgItemText(main, ID_LABEL, "Cur:");
  ProcessPlatformEvents();
  EXPECT_EQ(label->font().pixelSize(), 12) << "a text that fits has the full size again";
  DeleteObject(font);
}

TEST_F(ControlsTest, TextReadsAreCutToTheBufferLessOne) {
  SetDlgItemText(main, ID_LINE, "hello");
  char buffer[4];
  // Four bytes hold three characters and the ending zero; the count returned leaves out the zero.
  EXPECT_EQ(GetDlgItemText(main, ID_LINE, buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "hel");
  // A missing control must also overwrite the buffer, which still holds "hel" from the read
  // before.
  EXPECT_EQ(GetDlgItemText(main, 999, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(SendMessage(Item(ID_LINE), WM_GETTEXTLENGTH, 0, 0), 5);
  // The length is in the bytes a read hands out, whatever the characters.
  const std::string wide = "r\xC3\xA9sum\xC3\xA9 \xEF\xBF\xBD";
  // The text has 8 characters in 12 bytes: two of them take two bytes and one takes three. A
  // length counted in characters would give 8 and fail.
  SetDlgItemText(main, ID_LINE, wide.c_str());
  EXPECT_EQ(SendMessage(Item(ID_LINE), WM_GETTEXTLENGTH, 0, 0), static_cast<LRESULT>(wide.size()));
}

TEST_F(ControlsTest, LowerCaseEditTurnsTypedLettersToLowerCase) {
  // Goes in as typing, not as a program's text; digits and the space stay as they are, and the
  // password display does not change what is read.
  layer::TypeText(Item(ID_SECRET), "SeCrEt 42");
  EXPECT_EQ(Text(main, ID_SECRET), "secret 42");
}

TEST_F(ControlsTest, GetDlgItemIntReadsALeadingNumber) {
  struct Row {
    const char* text;
    BOOL isSigned;
    UINT value;
    BOOL translated;
  };
  // Leading spaces are skipped and reading stops at the first character that is no digit. A minus
  // counts only when signed is asked for. 4294967295 is the largest 32-bit value; one more does
  // not fit and gives 0 with FALSE_.
  const Row rows[] = {
      {"42", FALSE_, 42, TRUE_},        {"  17 days", FALSE_, 17, TRUE_},
      {"abc", FALSE_, 0, FALSE_},       {"", FALSE_, 0, FALSE_},
      {"-5", TRUE_, static_cast<UINT>(-5), TRUE_}, {"-5", FALSE_, 0, FALSE_},
      {"4294967295", FALSE_, 4294967295u, TRUE_},  {"4294967296", FALSE_, 0, FALSE_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    SetDlgItemText(main, ID_LINE, row.text);
    // Neither TRUE_ nor FALSE_, so the check below fails if the call leaves it untouched.
    BOOL translated = 2;
    EXPECT_EQ(GetDlgItemInt(main, ID_LINE, &translated, row.isSigned), row.value);
    EXPECT_EQ(translated, row.translated);
  }
  // The value travels as an unsigned number; the signed flag makes it come out as -12 and not as
  // 4294967284.
  SetDlgItemInt(main, ID_LINE, static_cast<UINT>(-12), TRUE_);
  EXPECT_EQ(Text(main, ID_LINE), "-12");
  SetDlgItemInt(main, ID_LINE, 900, FALSE_);
  EXPECT_EQ(Text(main, ID_LINE), "900");
}

TEST_F(ControlsTest, CheckBoxesKeepTheirState) {
  EXPECT_EQ(IsDlgButtonChecked(main, ID_CHECK), 0u);
  CheckDlgButton(main, ID_CHECK, 1);
  EXPECT_EQ(IsDlgButtonChecked(main, ID_CHECK), 1u);
  layer::Click(Item(ID_CHECK));  // automatic: the click itself toggles
  EXPECT_EQ(IsDlgButtonChecked(main, ID_CHECK), 0u);
}

TEST_F(ControlsTest, ListBoxSortsWithoutRegardToCaseAndReportsSelection) {
  HWND list = Item(ID_LIST);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), LB_ERR);
  AddStrings(list, LB_ADDSTRING, {"b.txt", "[..]", "A.TXT", "[docs]", "c.txt"});
  // The bracket comes before the small letters but after the capitals, so folding to lower case is
  // what puts "[docs]" ahead of "A.TXT". Between the bracketed names the dot sorts before the d.
  const char* sorted[] = {"[..]", "[docs]", "A.TXT", "b.txt", "c.txt"};
  ASSERT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ListText(list, i), sorted[i]);
    EXPECT_EQ(SendMessage(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0),
              static_cast<LRESULT>(std::strlen(sorted[i])));
  }
  // Index 9 is past the five items. The buffer pointer here is null, so the index has to be
  // refused before any text is written.
  EXPECT_EQ(SendMessage(list, LB_GETTEXT, 9, 0), LB_ERR);
  EXPECT_EQ(SendMessage(list, LB_GETSEL, 9, 0), LB_ERR);

  layer::SelectItems(list, {1, 3});
  EXPECT_EQ(SendMessage(list, LB_GETSELCOUNT, 0, 0), 2);
  EXPECT_NE(SendMessage(list, LB_GETSEL, 1, 0), 0);
  EXPECT_EQ(SendMessage(list, LB_GETSEL, 2, 0), 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 3) << "the last item clicked is current";

  // Index -1 stands for all items, so this clears the whole selection.
  SendMessage(list, LB_SETSEL, FALSE_, -1);
  EXPECT_EQ(SendMessage(list, LB_GETSELCOUNT, 0, 0), 0);
  SendMessage(list, LB_SETSEL, TRUE_, 4);
  EXPECT_NE(SendMessage(list, LB_GETSEL, 4, 0), 0);
  SendMessage(list, LB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), LB_ERR);
}

TEST_F(ControlsTest, ComboBoxSelectsByPrefixWithoutRegardToCase) {
  HWND combo = Item(ID_COMBO);
  AddStrings(combo, CB_ADDSTRING, {"[-d-]", "[-c-]", "[-a-]"});
  EXPECT_EQ(SendMessage(combo, CB_GETCOUNT, 0, 0), 3);
  // Starting at -1 searches from the top. "[-C" matches the beginning of "[-c-]" in either case,
  // and the result is that entry's index, 1.
  EXPECT_EQ(SendMessage(combo, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>("[-C")),
            1);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 1);
  char buffer[16];
  // Returns the length without the ending zero, 5 for "[-c-]".
  EXPECT_EQ(SendMessage(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(buffer)), 5);
  EXPECT_STREQ(buffer, "[-c-]");
  EXPECT_EQ(SendMessage(combo, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>("[-z-]")),
            CB_ERR);
  EXPECT_EQ(SendMessage(combo, CB_SETCURSEL, 2, 0), 2);
  EXPECT_EQ(SendMessage(combo, CB_GETLBTEXT, 7, reinterpret_cast<LPARAM>(buffer)), CB_ERR);
  SendMessage(combo, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), CB_ERR);
}

TEST_F(ControlsTest, ControlFontComesFromALogicalFont) {
  LOGFONT logical;
  logical.lfHeight = -14;
  logical.lfWeight = FW_THIN;
  std::strcpy(logical.lfFaceName, "Arial");
  HFONT font = CreateFontIndirect(&logical);
  ASSERT_NE(font, HFONT{});
  SendMessage(Item(ID_PUSH), WM_SETFONT, static_cast<WPARAM>(font), 0);
  // A copy of the widget's font, so it can still be read whatever happens to the handle.
  QFont used = layer::WidgetOf(Item(ID_PUSH))->font();
  EXPECT_EQ(used.pixelSize(), 14);
  EXPECT_EQ(used.weight(), QFont::Thin);
  EXPECT_EQ(used.family(), QStringLiteral("Arial"));
  EXPECT_TRUE(DeleteObject(font));
  // The first call ended the handle, so the second has nothing to delete and must say so.
  EXPECT_FALSE(DeleteObject(font));
}

TEST_F(ControlsTest, EnableShowAndFocus) {
  HWND push = Item(ID_PUSH);
  // The result tells whether the window was disabled before the call, not whether the call worked.
  EXPECT_FALSE(EnableWindow(push, FALSE_)) << "it was enabled";
  EXPECT_FALSE(IsWindowEnabled(push));
  EXPECT_TRUE(EnableWindow(push, TRUE_)) << "it was disabled";
  EXPECT_TRUE(IsWindowEnabled(push));

  EnableWindow(Item(ID_OFF), FALSE_);
  // Qt disables the children along with their parent. Enabling the parent again must bring back
  // ID_PUSH but not ID_OFF, which was disabled on its own account.
  EnableWindow(main, FALSE_);
  EnableWindow(main, TRUE_);
  EXPECT_FALSE(IsWindowEnabled(Item(ID_OFF))) << "a control keeps its own state";
  EXPECT_TRUE(layer::WidgetOf(push)->isEnabled());

  SetActiveWindow(Item(ID_LINE));
  // Focus is checked only after the pending window events have been handled.
  ProcessPlatformEvents();
  EXPECT_EQ(GetFocus(), Item(ID_LINE)) << "the field the program points at takes the keys";
  SetFocus(Item(ID_SECRET));
  EXPECT_EQ(GetFocus(), Item(ID_SECRET));

  EXPECT_TRUE(IsWindowVisible(push));
  ShowWindow(push, SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(push));
  ShowWindow(main, SW_SHOWMINIMIZED);
  EXPECT_TRUE(IsIconic(main));
  ShowWindow(main, SW_SHOWNORMAL);
  EXPECT_FALSE(IsIconic(main));
  EXPECT_TRUE(IsWindowVisible(main));
}

TEST_F(ControlsTest, ADestroyedWindowsHandlesAreHarmless) {
  // Taken before the window goes, to have the handle of a control that ends with its parent.
  HWND line = Item(ID_LINE);
  ASSERT_TRUE(DestroyWindow(main));
  EXPECT_FALSE(IsWindow(main));
  EXPECT_FALSE(IsWindow(line));
  EXPECT_EQ(GetDlgItem(main, ID_LINE), NULL_HWND);
  EXPECT_FALSE(SetDlgItemText(main, ID_LINE, "x"));
  EXPECT_EQ(SendMessage(line, WM_GETTEXTLENGTH, 0, 0), 0);
  EXPECT_FALSE(PostMessage(line, WM_USER, 0, 0));
  EXPECT_FALSE(EnableWindow(main, TRUE_));
  EXPECT_FALSE(ShowWindow(main, SW_SHOWNORMAL));
  EXPECT_FALSE(DestroyWindow(main));
  // Built by hand, like a notification still held by a program after its control is gone.
  // Dispatching it must return 0 and reach no dialog procedure.
  MSG stale{line, WM_CONTROL_NOTIFY, BN_CLICKED, 0};
  EXPECT_EQ(DispatchMessage(&stale), 0);
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace wintest
