// The queue and its loops: PeekMessage pumps, GetMessage and WM_QUIT,
// SendMessage and DispatchMessage, exceptions through them, the close box.
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTimer>

#include "platform/win/fixture.h"

namespace wintest {
namespace {

using MessagesTest = WinTest;

// Drives the message queue by hand and checks what reaches the program, and when. A test fills the
// queue with layer::Click, PostMessage or a close of the window, takes messages out with
// PeekMessage or GetMessage, and hands them on with DispatchMessage or DispatchAll. What was heard
// is then read from Log(), Commands() or HeardCommand. OnMainMessage() hooks a test's own function
// into the main window's handling, so that it can throw or look at the controls from in there.
constexpr UINT WM_PROBE = WM_USER + 50;
constexpr UINT WM_THROW = WM_USER + 51;

TEST_F(MessagesTest, APumpSeesAClickOnAButtonBeforeAnythingHandlesIt) {
  HWND abort = Item(ID_PUSH);
  layer::Click(abort);
  MSG msg;
  // PM_REMOVE takes the message out and the test never passes this one on, so the loop below can
  // dispatch whatever follows and still no command is heard.
  ASSERT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, abort) << "the message names the button: the Abort test";
  EXPECT_TRUE(Commands().empty());
  // Never dispatched: the click has no effect, however long the pump goes on.
  while (PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  ProcessPlatformEvents();
  EXPECT_FALSE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  EXPECT_TRUE(Commands().empty());
}

TEST_F(MessagesTest, LettingQtRunDispatchesNoProgramMessage) {
  layer::Click(Item(ID_PUSH));
  // Ten turns of Qt's own loop must leave the click where it is: nothing is heard, and the peek
  // below still finds a message.
  for (int i = 0; i < 10; ++i) ProcessPlatformEvents();
  EXPECT_TRUE(Log().empty());
  MSG msg;
  EXPECT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_NOREMOVE));
}

TEST_F(MessagesTest, PeekMessageReturnsAtOnceAndFilters) {
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  PostMessage(main, WM_PROBE, 1, 2);
  PostMessage(main, WM_PROBE + 1, 3, 4);
  EXPECT_FALSE(PeekMessage(&msg, Item(ID_LINE), 0, 0, PM_REMOVE)) << "not for that window";
  // The range from WM_PROBE + 1 to itself passes over the older WM_PROBE. PM_NOREMOVE leaves the
  // message in place, so the same peek with PM_REMOVE finds it again, and the unfiltered peek
  // after that gets WM_PROBE with lParam 2.
  ASSERT_TRUE(PeekMessage(&msg, main, WM_PROBE + 1, WM_PROBE + 1, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 3u);
  ASSERT_TRUE(PeekMessage(&msg, main, WM_PROBE + 1, WM_PROBE + 1, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_PROBE);
  EXPECT_EQ(msg.lParam, 2);
  EXPECT_FALSE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
}

TEST_F(MessagesTest, GetMessageGivesQueuedMessagesThenZeroOnQuit) {
  // The quit is posted first but comes out last: WM_QUIT waits until the posted messages are gone,
  // then makes GetMessage return zero with the exit code 3 in wParam.
  PostQuitMessage(3);
  PostMessage(main, WM_PROBE, 7, 0);
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, NULL_HWND, 0, 0));
  EXPECT_EQ(msg.message, WM_PROBE);
  // Zero from both means that neither took the message, so a loop that skips what IsDialogMessage
  // handles would still dispatch this one.
  EXPECT_EQ(TranslateMessage(&msg), 0);
  EXPECT_EQ(IsDialogMessage(main, &msg), 0);
  DispatchMessage(&msg);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].message, WM_PROBE);
  EXPECT_EQ(Log()[0].wParam, 7u);
  EXPECT_FALSE(GetMessage(&msg, NULL_HWND, 0, 0));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(MessagesTest, GetMessageWaitsInQtForAUserAction) {
  // The queue is empty when GetMessage is called, so it can return only if this timer fires during
  // the wait. A wait that kept Qt's events from running would hang here.
  QTimer::singleShot(20, [this] { layer::Click(Item(ID_PUSH)); });
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, NULL_HWND, 0, 0));
  EXPECT_EQ(msg.hwnd, Item(ID_PUSH));
  DispatchMessage(&msg);
  EXPECT_TRUE(HeardCommand(ID_PUSH, Item(ID_PUSH), BN_CLICKED));
}

TEST_F(MessagesTest, ExceptionsPassThroughSendAndDispatch) {
  OnMainMessage() = [](HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_THROW) throw Throw{static_cast<int>(wParam)};
  };
  EXPECT_THROW(SendMessage(main, WM_THROW, 1, 0), Throw);
  PostMessage(main, WM_THROW, 2, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  // A try block and not EXPECT_THROW, because the code is checked too: 2 is the wParam posted
  // above, which shows that the exception comes from this message.
  try {
    DispatchMessage(&msg);
    ADD_FAILURE() << "no throw";
  } catch (const Throw& thrown) {
    EXPECT_EQ(thrown.code, 2);
  }
  // A click whose command throws unwinds from the control's notice as well.
  OnMainMessage() = [](HWND, UINT message, WPARAM, LPARAM) {
    if (message == WM_COMMAND) throw Throw{3};
  };
  layer::Click(Item(ID_PUSH));
  EXPECT_THROW(DispatchAll(), Throw);
  // The layer goes on as before.
  OnMainMessage() = nullptr;
  // Cleared so that HeardCommand below can answer only for the new click.
  Log().clear();
  layer::Click(Item(ID_PUSH));
  DispatchAll();
  EXPECT_TRUE(HeardCommand(ID_PUSH, Item(ID_PUSH), BN_CLICKED));
}

TEST_F(MessagesTest, TheCloseBoxPostsSysCommandClose) {
  layer::WidgetOf(main)->close();
  EXPECT_TRUE(IsWindow(main)) << "the program decides";
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, main);
  EXPECT_EQ(msg.message, WM_SYSCOMMAND);
  EXPECT_EQ(msg.wParam, SC_CLOSE);
  DispatchMessage(&msg);  // DefWindowProc: WM_CLOSE, which destroys
  EXPECT_FALSE(IsWindow(main));
  std::vector<UINT> heard;
  for (const Heard& h : Log()) heard.push_back(h.message);
  // The whole list is compared, so the order counts and none of the three may come twice.
  EXPECT_EQ(heard, (std::vector<UINT>{WM_SYSCOMMAND, WM_CLOSE, WM_DESTROY}));
}

// The program disables its window for a transfer that may wait on a remote;
// the close must still reach it. A modal dialog's hold on its owner keeps it out.
TEST_F(MessagesTest, ADisabledWindowTakesItsCloseUnlessADialogHoldsIt) {
  EnableWindow(main, FALSE_);
  layer::WidgetOf(main)->close();
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, main);
  EXPECT_EQ(msg.message, WM_SYSCOMMAND);
  EXPECT_EQ(msg.wParam, SC_CLOSE);
  EnableWindow(main, TRUE_);

  // Starts as true, so the test also fails if the dialog's handler never runs.
  bool closeQueued = true;
  layer::SetDialogHandler([&](HWND dialog, int) {
    layer::WidgetOf(main)->close();
    MSG queued;
    // The filter looks for the close alone, so other messages that the dialog may cause do not
    // count.
    closeQueued = PeekMessage(&queued, main, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_NOREMOVE);
    EndDialog(dialog, 0);
  });
  DialogBoxParam(CurrentInstance(), DIALOG_TEMPLATE, main, DialogProc, 0);
  // The handler refers to closeQueued in this stack frame, so it has to go before the test
  // returns.
  layer::SetDialogHandler(nullptr);
  EXPECT_FALSE(closeQueued);
}

TEST_F(MessagesTest, WmDestroyStillFindsTheControls) {
  SetDlgItemText(main, ID_LINE, "kept");
  std::string seen;
  OnMainMessage() = [&seen](HWND window, UINT message, WPARAM, LPARAM) {
    if (message != WM_DESTROY) return;
    char buffer[16];
    GetDlgItemText(window, ID_LINE, buffer, sizeof buffer);
    seen = buffer;
    PostQuitMessage(0);
  };
  // The handler runs before DestroyWindow returns, so seen can be checked without a dispatch.
  DestroyWindow(main);
  EXPECT_EQ(seen, "kept");
  MSG msg;
  // The quit posted from WM_DESTROY is what ends this call; without it GetMessage would wait.
  EXPECT_FALSE(GetMessage(&msg, NULL_HWND, 0, 0));
}

TEST_F(MessagesTest, DefWindowProcKeepsTheCaption) {
  EXPECT_TRUE(SetWindowText(main, "Tarn"));
  char caption[8];
  // The count leaves out the terminating zero: four characters, though five bytes are written.
  EXPECT_EQ(GetWindowText(main, caption, sizeof caption), 4);
  EXPECT_STREQ(caption, "Tarn");
  EXPECT_EQ(layer::WidgetOf(main)->windowTitle(), QStringLiteral("Tarn"));
  EXPECT_EQ(DefWindowProc(main, WM_PROBE, 0, 0), 0);
}

TEST_F(MessagesTest, PointerMovementIsNoMessage) {
  QWidget* button = layer::WidgetOf(Item(ID_PUSH));
  for (int x = 0; x < button->width(); x += 5) {
    QPointF at(x, button->height() / 2);
    QMouseEvent move(QEvent::MouseMove, at, button->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(button, &move);
  }
  button->repaint();
  ProcessPlatformEvents();
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
}

TEST_F(MessagesTest, TickCountIsMonotonicMilliseconds) {
  DWORD first = GetTickCount();
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 30) {
  }
  // Unsigned subtraction stays right when the tick wraps: from 4294967290 to 20 gives 26.
  DWORD elapsed = GetTickCount() - first;
  // The tick moves in steps (as Windows' does, by 10 to 16 ms).
  EXPECT_GE(elapsed, 15u);
  // The upper bound catches a finer unit: 30 ms counted in microseconds would be 30000.
  EXPECT_LT(elapsed, 1000u);
}

}  // namespace
}  // namespace wintest
