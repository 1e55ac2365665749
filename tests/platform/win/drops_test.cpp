// File drops: a drop of Linux paths becomes WM_DROPFILES with a handle that
// holds each path in its DOS form.
#include <string>

#include "platform/win/fixture.h"

namespace wintest {
namespace {

using DropsTest = WinTest;

// Checks on each call that the returned length is the number of characters copied. With a size of
// 8 that is 7, for c:\home. The size must not exceed the 512 bytes of the buffer.
std::string DroppedPath(HDROP drop, UINT index, UINT size = 512) {
  char buffer[512] = "untouched";
  UINT length = DragQueryFile(drop, index, buffer, size);
  EXPECT_EQ(length, std::string(buffer).size());
  return buffer;
}

TEST_F(DropsTest, ADropBecomesWmDropFilesWithDosPaths) {
  DragAcceptFiles(main, TRUE_);
  layer::DropFiles(main, {"/home/ann/Report.TXT", "/tmp/two words.txt"});
  EXPECT_TRUE(Log().empty()) << "nothing is heard before dispatch";
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, main);
  ASSERT_EQ(msg.message, WM_DROPFILES);
  DispatchMessage(&msg);
  ASSERT_EQ(Log().size(), 1u);
  // MainProc logged the message, and its wParam is the drop handle, still valid after the dispatch
  // until DragFinish.
  auto drop = static_cast<HDROP>(Log()[0].wParam);
  // The index 0xFFFF asks for the number of files instead of a path.
  EXPECT_EQ(DragQueryFile(drop, 0xFFFF, nullptr, 0), 2u);
  EXPECT_EQ(DroppedPath(drop, 0), "c:\\home\\ann\\Report.TXT");
  EXPECT_EQ(DroppedPath(drop, 1), "c:\\tmp\\two words.txt");
  EXPECT_EQ(DroppedPath(drop, 0, 8), "c:\\home") << "cut to the size less one";
  DragFinish(drop);
  DragFinish(drop);  // a second finish is harmless
  EXPECT_EQ(DragQueryFile(drop, 0xFFFF, nullptr, 0), 0u);
}

// The first drop comes before the window accepts any, the second while it accepts them but is
// disabled. One look at the queue covers both.
TEST_F(DropsTest, AWindowThatDoesNotAcceptDropsGetsNone) {
  layer::DropFiles(main, {"/home/ann/a.txt"});
  DragAcceptFiles(main, TRUE_);
  EnableWindow(main, FALSE_);
  layer::DropFiles(main, {"/home/ann/a.txt"});
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, NULL_HWND, 0, 0, PM_REMOVE));
}

}  // namespace
}  // namespace wintest
