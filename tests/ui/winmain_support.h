// Tests that run the whole program through WINMAIN: the user acts from Qt
// timers, which only queue input as a real user's would.
#pragma once

#include <gtest/gtest.h>

#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "platform/win/win.h"
#include "ui/ui.h"
#include "ui_support.h"

namespace uitest {

// Start-up has logged the usage text: the message loop waits for the user.
inline bool StartUpDone() {
  return app.logControl != win::NULL_HWND &&
         WindowText(app.logControl).find("Command line usage:") != std::string::npos;
}

// A command line handed to the platform as the program's own words
// (StartPlatform), after the program's name; they live as long as this.
class ProgramWords {
 public:
  void Give(std::vector<std::string> words) {
    storage_ = std::move(words);
    storage_.insert(storage_.begin(), "tarn");
    pointers_.clear();
    for (auto& word : storage_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
    win::StartPlatform(static_cast<int>(storage_.size()), pointers_.data());
  }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Runs user once ready() holds, checked each time the program waits in Qt.
inline void When(std::function<bool()> ready, std::function<void()> user) {
  QTimer::singleShot(0, [ready, user] {
    if (!ready()) return When(ready, user);
    user();
  });
}

// The program from start to its end, with a command line only when one is
// given (its words are the platform's, StartPlatform); WINMAIN's result.
inline int RunWinMain(std::string commandLine = "") {
  // A safety net only: a broken recovery would otherwise never end the loop.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    ADD_FAILURE() << "the program did not end";
    win::PostQuitMessage(0);
  });
  watchdog.start(30000);
  win::HINSTANCE previous =
      win::IsClassRegistered("Tarn_de_kvl") ? win::CurrentInstance() : win::HINSTANCE{};
  return WINMAIN(win::CurrentInstance(), previous, commandLine.data(), win::SW_SHOWNORMAL);
}

}  // namespace uitest
