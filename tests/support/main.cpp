// One main for every test binary: an offscreen application through the window
// layer, message boxes answered with OK unless a test says otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win/testing.h"
#include "platform/win/win.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  win::StartPlatform(argc, argv);
  win::testing::SetMessageBoxHandler([](const win::testing::BoxRecord&) { return win::IDOK; });
  return RUN_ALL_TESTS();
}
