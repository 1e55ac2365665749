// Modal dialogs: WM_INITDIALOG and its parameter, never shown when ended
// there, Escape and Enter, the disabled owner, exceptions out of the
// dialog procedure; message boxes and beeps.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "platform/win/fixture.h"

namespace wintest {
namespace {

using DialogsTest = WinTest;

// The call blocks until the dialog ends and returns the value given to EndDialog. A test therefore
// sets its handler first, and the handler acts on the open dialog from inside this call.
LRESULT RunDialog(HWND owner, LPARAM param = 0) {
  return DialogBoxParam(CurrentInstance(), DIALOG_TEMPLATE, owner, DialogProc, param);
}

// Counts visible top-level widgets of every kind. SetUp leaves the main window showing, so 1 after
// a dialog means nothing else stayed on screen; a dialog left behind would make it 2.
int VisibleWindows() {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible()) ++count;
  return count;
}

TEST_F(DialogsTest, EndedDuringInitDialogItNeverShows) {
  LPARAM seen = 0;
  // This hook takes the place of the default answers in DialogProc, so it has to end the dialog
  // itself.
  OnDialogMessage() = [&seen](HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    if (message != WM_INITDIALOG) return FALSE_;
    seen = lParam;
    // The 1 given here is what RunDialog returns. The dialog ends before its handler would be
    // called, which is why shown must stay false.
    EndDialog(dialog, 1);
    return TRUE_;
  };
  bool shown = false;
  layer::SetDialogHandler([&shown](HWND, int) { shown = true; });
  EXPECT_EQ(RunDialog(main, 1234), 1);
  EXPECT_EQ(seen, 1234);
  EXPECT_FALSE(shown);
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_EQ(VisibleWindows(), 1);
}

// One round of the key test: the control that has the focus, the key pressed there, and the value
// RunDialog must then return.
struct KeyCase {
  const char* name;
  int focusId;  // where the focus is when the key comes
  int key;
  LRESULT result;
};

TEST_F(DialogsTest, EscapeGivesCancelAndEnterTheDefaultButton) {
  // No hook is set, so DialogProc ends the dialog with the number of the command it gets. Escape
  // arrives as IDCANCEL although the Cancel button is hidden. Enter in the field picks the default
  // button, IDOK, but on the Other button it picks that button, giving 303.
  const KeyCase cases[] = {
      {"Escape in the field", ID_FIELD, Qt::Key_Escape, IDCANCEL},
      {"Enter in the field", ID_FIELD, Qt::Key_Return, IDOK},
      {"Enter on another button", ID_OTHER, Qt::Key_Return, ID_OTHER},
  };
  for (const KeyCase& keyCase : cases) {
    SCOPED_TRACE(keyCase.name);
    // The handler holds a reference to the row of this round. That is sound because RunDialog
    // calls it before the loop moves on, and the next round sets a new one.
    layer::SetDialogHandler([&keyCase](HWND dialog, int number) {
      EXPECT_EQ(number, DIALOG_TEMPLATE);
      SetFocus(GetDlgItem(dialog, keyCase.focusId));
      layer::PressKey(dialog, keyCase.key);
    });
    EXPECT_EQ(RunDialog(main), keyCase.result);
  }
}

TEST_F(DialogsTest, InitDialogTrueFocusesTheFirstTabStop) {
  HWND focus{};
  layer::SetDialogHandler([&focus](HWND dialog, int) {
    // Pending events are handled first, so that the focus is read after the dialog has settled.
    ProcessPlatformEvents();
    focus = GetFocus();
    EXPECT_EQ(focus, GetDlgItem(dialog, ID_FIELD));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDCANCEL))) << "a hidden item";
    EndDialog(dialog, 5);
  });
  EXPECT_EQ(RunDialog(main), 5);
  // The copy kept outside the handler shows that the handler ran and that the focus was a real
  // window. Two null handles would also have passed the comparison inside.
  EXPECT_NE(focus, HWND{});
}

TEST_F(DialogsTest, TheUserTypesAndClicksInTheDialog) {
  std::string typed;
  // Only OK ends this dialog. The default procedure ends it on any command, so a notification from
  // the field while text is typed could close it too early.
  OnDialogMessage() = [&typed](HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message != WM_COMMAND) return message == WM_INITDIALOG ? TRUE_ : FALSE_;
    if (wParam != IDOK) return FALSE_;
    char buffer[32];
    // The field is read while the dialog still exists. The text is copied into typed because the
    // buffer ends with this call and the dialog's controls are gone once RunDialog returns.
    GetDlgItemText(dialog, ID_FIELD, buffer, sizeof buffer);
    typed = buffer;
    EndDialog(dialog, IDOK);
    return TRUE_;
  };
  layer::SetDialogHandler([](HWND dialog, int) {
    layer::TypeText(GetDlgItem(dialog, ID_FIELD), "report.txt");
    layer::Click(GetDlgItem(dialog, IDOK));
  });
  EXPECT_EQ(RunDialog(main), IDOK);
  EXPECT_EQ(typed, "report.txt");
}

TEST_F(DialogsTest, TheOwnerIsDisabledButNotTheDialog) {
  layer::SetDialogHandler([this](HWND dialog, int) {
    EXPECT_FALSE(IsWindowEnabled(main));
    // In Qt a widget counts as disabled when an ancestor is, so the button shows that disabling
    // the window reaches its controls.
    EXPECT_FALSE(layer::WidgetOf(Item(ID_PUSH))->isEnabled());
    EXPECT_TRUE(layer::WidgetOf(dialog)->isEnabled());
    EXPECT_TRUE(layer::WidgetOf(GetDlgItem(dialog, ID_OTHER))->isEnabled());
    QWidget* widget = layer::WidgetOf(dialog);
    // Qt would disable the dialog along with its owner if it were a child widget. The tie to the
    // owner is made between the native windows instead, as the transient parent checked below.
    EXPECT_EQ(widget->parentWidget(), nullptr) << "not a Qt child the owner could disable";
    // A failed ASSERT returns from the handler only, not from the test, and needs the lambda to
    // return void.
    ASSERT_NE(widget->windowHandle(), nullptr);
    EXPECT_EQ(widget->windowHandle()->transientParent(), layer::WidgetOf(main)->windowHandle())
        << "stacked over its owner";
    // This click must have no effect; the check for its BN_CLICKED after the dialog has ended
    // proves it. The click on Other then ends the dialog through the default procedure.
    layer::Click(Item(ID_PUSH));  // the owner takes no input meanwhile
    layer::Click(GetDlgItem(dialog, ID_OTHER));
  });
  EXPECT_EQ(RunDialog(main), ID_OTHER);
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_TRUE(layer::WidgetOf(Item(ID_PUSH))->isEnabled());
  EXPECT_FALSE(HeardCommand(ID_PUSH, Item(ID_PUSH), BN_CLICKED));
  EXPECT_EQ(VisibleWindows(), 1);
}

// The dialog must put back the state it found, not simply enable the owner when it ends.
TEST_F(DialogsTest, AnOwnerDisabledBeforeStaysDisabled) {
  EnableWindow(main, FALSE_);
  layer::SetDialogHandler([](HWND dialog, int) { layer::PressKey(dialog, Qt::Key_Escape); });
  EXPECT_EQ(RunDialog(main), IDCANCEL);
  EXPECT_FALSE(IsWindowEnabled(main));
}

TEST_F(DialogsTest, ADialogInsideADialogOfTheSameOwner) {
  // The Options dialog opens the Password dialog, both owned by the main window.
  HWND outer{};
  bool ownerStillDisabled = false;
  // Both dialogs share this hook, and outer tells them apart. The click on Other in the first one
  // runs the second from within its command. Escape ends that one with IDCANCEL, which is 2, so
  // the first ends with 100 + 2 = 102.
  OnDialogMessage() = [this, &outer, &ownerStillDisabled](HWND dialog, UINT message,
                                                          WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE_;
    if (message != WM_COMMAND) return FALSE_;
    LRESULT result = static_cast<LRESULT>(wParam);
    if (dialog == outer && wParam == ID_OTHER) {
      // The added 100 marks the result as the outer dialog's. Had Escape reached the outer dialog
      // directly, the result would be a plain 2.
      result = 100 + RunDialog(main);
      // Read between the end of the inner dialog and the end of the outer one, the only moment
      // that shows whether the inner one enabled the owner too early.
      ownerStillDisabled = !IsWindowEnabled(main);
    }
    EndDialog(dialog, result);
    return TRUE_;
  };
  int shown = 0;
  // One handler serves both dialogs: the first call opens the second dialog, the second call
  // closes it.
  layer::SetDialogHandler([&shown, &outer](HWND dialog, int) {
    if (++shown == 1) {
      // Must be set before the click, because the procedure compares its dialog with outer while
      // the click is being handled.
      outer = dialog;
      layer::Click(GetDlgItem(dialog, ID_OTHER));
    } else {
      EXPECT_TRUE(layer::WidgetOf(dialog)->isEnabled());
      layer::PressKey(dialog, Qt::Key_Escape);
    }
  });
  EXPECT_EQ(RunDialog(main), 100 + IDCANCEL);
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(ownerStillDisabled);
  EXPECT_TRUE(IsWindowEnabled(main));
}

TEST_F(DialogsTest, AThrowOutOfTheDialogProcedureLeavesNoDialogAndAnEnabledOwner) {
  HWND opened{};
  // The exception starts in the procedure, during the click made by the handler, and has to come
  // out of RunDialog with its type kept.
  OnDialogMessage() = [](HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_COMMAND && wParam == ID_OTHER) throw Throw{1};
    return message == WM_INITDIALOG ? TRUE_ : FALSE_;
  };
  layer::SetDialogHandler([&opened](HWND dialog, int) {
    opened = dialog;
    layer::Click(GetDlgItem(dialog, ID_OTHER));
  });
  EXPECT_THROW(RunDialog(main), Throw);
  EXPECT_NE(opened, HWND{});
  // The handle was kept outside the handler so that it can be tested after the throw: it must no
  // longer name a window.
  EXPECT_FALSE(IsWindow(opened));
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_EQ(VisibleWindows(), 1);

  OnDialogMessage() = [](HWND, UINT message, WPARAM, LPARAM) -> BOOL {
    // Now the throw comes while the dialog is still being set up, before it is shown. The owner
    // must be enabled and no dialog left here as well.
    if (message == WM_INITDIALOG) throw Throw{2};
    return FALSE_;
  };
  EXPECT_THROW(RunDialog(main), Throw);
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_EQ(VisibleWindows(), 1);

  // And the next dialog works as ever.
  OnDialogMessage() = nullptr;
  layer::SetDialogHandler([](HWND dialog, int) { layer::Click(GetDlgItem(dialog, IDOK)); });
  EXPECT_EQ(RunDialog(main), IDOK);
}

TEST_F(DialogsTest, MessageBoxesAreRecordedAndAnsweredByTheHandler) {
  std::vector<layer::BoxRecord> asked;
  // The box offers only an OK button, yet IDCANCEL comes back, so the answer is plainly the
  // handler's.
  layer::SetMessageBoxHandler([&asked](const layer::BoxRecord& box) {
    asked.push_back(box);
    return IDCANCEL;
  });
  EXPECT_EQ(MessageBox(main, "rcmd: socket: (10048)", "Socket Error", MB_OK | MB_ICONEXCLAMATION),
            IDCANCEL);
  // The handler above refers to the local vector, so it must not be called once this test has
  // ended.
  layer::SetMessageBoxHandler([](const layer::BoxRecord&) { return IDOK; });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, "rcmd: socket: (10048)");
  EXPECT_EQ(asked[0].caption, "Socket Error");
  EXPECT_EQ(asked[0].type, MB_OK | MB_ICONEXCLAMATION);
  // The layer keeps its own record of boxes, apart from what the handler collected.
  ASSERT_EQ(layer::MessageBoxes().size(), 1u);
  EXPECT_EQ(layer::MessageBoxes()[0].caption, "Socket Error");

  MessageBeep(0xFFFF);
  MessageBeep(MB_ICONEXCLAMATION);
  EXPECT_EQ(layer::Beeps(), (std::vector<UINT>{0xFFFF, MB_ICONEXCLAMATION}));
}

TEST_F(DialogsTest, ARealMessageBoxIsUsableWhileItsOwnerIsDisabled) {
  EnableWindow(main, FALSE_);  // a Receive disables the whole window
  // Without a handler the layer shows a real QMessageBox, which waits for a click.
  layer::SetMessageBoxHandler(nullptr);
  bool usable = false;
  // MessageBox blocks, so the click has to be scheduled before the call. The timer fires in the
  // event loop that runs while the box is open.
  QTimer::singleShot(10, [&usable] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    // A box made a child of the disabled window would itself be disabled, and click() on a
    // disabled button does nothing.
    usable = box->isEnabled() && box->text() == QStringLiteral("warning");
    box->button(QMessageBox::Ok)->click();
  });
  int answer = MessageBox(main, "warning", "Socket Error", MB_OK | MB_ICONEXCLAMATION);
  layer::SetMessageBoxHandler([](const layer::BoxRecord&) { return IDOK; });
  EXPECT_EQ(answer, IDOK);
  EXPECT_TRUE(usable);
}

}  // namespace
}  // namespace wintest
