// What the user-interface tests share: a private settings directory, a small
// tree of local files, the message pump and readers of control texts.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/testing.h"
#include "ui/ui.h"

namespace uitest {

inline std::string MakeTempDir(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("tarn-ui-" + tag + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// tarn.ini lives here for the whole test run, never in the user's own.
struct ConfigDir {
  ConfigDir() : path(MakeTempDir("config")) { setenv("XDG_CONFIG_HOME", path.c_str(), 1); }
  ~ConfigDir() { std::filesystem::remove_all(path); }
  std::string path;
};
inline const std::string& ConfigHome() {
  static const ConfigDir dir;
  return dir.path;
}
inline const bool configHomeSet = !ConfigHome().empty();

inline std::filesystem::path IniPath() {
  return std::filesystem::path(ConfigHome()) / "tarn" / "tarn.ini";
}

inline void WriteIni(const std::string& text) {
  std::filesystem::create_directories(IniPath().parent_path());
  std::ofstream(IniPath()) << text;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A working directory of known files, left again afterwards.
class LocalTree {
 public:
  LocalTree() : root_(MakeTempDir("tree")), previous_(std::filesystem::current_path()) {
    for (const char* file : {"a.txt", "b.txt", "notes.doc", "docs/inner.txt", "Upper/Report.TXT"}) {
      std::filesystem::path path = root_ / file;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "data\n";
    }
    std::filesystem::current_path(root_);
  }
  ~LocalTree() {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }
  const std::filesystem::path& root() const { return root_; }
  // The DOS form the program uses for a path below the root, lower-cased.
  std::string DosLower(const std::string& below = "") const {
    std::string path = "c:" + (below.empty() ? root_.string() : (root_ / below).string());
    for (char& c : path) {
      if (c == '/') c = '\\';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return path;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// The main window as start-up's first steps open it (the class registered
// once per process); null when it could not be made.
inline win::HWND OpenTestMainWindow() {
  RegisterResources();
  if (!win::IsClassRegistered("Tarn_de_kvl") && !RegisterMainClass(win::CurrentInstance()))
    return win::NULL_HWND;
  app.instance = win::CurrentInstance();
  return OpenMainWindow(app.instance, win::SW_SHOWNORMAL);
}

// The main window open with drive c: listed, as the user first sees it;
// null when it could not be made.
inline win::HWND OpenListedMainWindow() {
  win::HWND window = OpenTestMainWindow();
  if (window == win::NULL_HWND) return window;
  ui.currentDrive = 'c';
  RefreshFileList('c');
  return window;
}

// A fresh program for each test: no windows, queue, beeps or dialog handler
// left from the one before, state and settings as at start-up, and engine
// in place of the real one until EndProgram.
inline void FreshProgram(RunRcpFunction engine) {
  win::testing::Reset();
  ui = UiState{};
  settings = Settings{};
  runRcpForTests = engine;
}

inline void EndProgram() {
  runRcpForTests = RunRcp;
  win::testing::Reset();
}

// Dispatches what is queued, as the program's loops do.
inline void Pump() {
  win::MSG msg;
  while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) {
    if (app.mainWindow != win::NULL_HWND && win::IsDialogMessage(app.mainWindow, &msg)) continue;
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
}

inline std::string WindowText(win::HWND window) {
  auto length = win::SendMessage(window, win::WM_GETTEXTLENGTH, 0, 0);
  std::string text(static_cast<std::size_t>(length < 0 ? 0 : length) + 1, '\0');
  int copied = win::GetWindowText(window, text.data(), static_cast<int>(text.size()));
  text.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
  return text;
}

inline std::string ItemText(win::HWND dialog, int id) {
  return WindowText(win::GetDlgItem(dialog, id));
}

inline std::vector<std::string> ComboItems(win::HWND combo) {
  std::vector<std::string> items;
  auto count = win::SendMessage(combo, win::CB_GETCOUNT, 0, 0);
  for (int i = 0; i < count; ++i) {
    char text[1024] = {};
    win::SendMessage(combo, win::CB_GETLBTEXT, static_cast<win::WPARAM>(i), reinterpret_cast<win::LPARAM>(text));
    items.push_back(text);
  }
  return items;
}

inline std::vector<std::string> ListItems(win::HWND list) {
  std::vector<std::string> items;
  auto count = win::SendMessage(list, win::LB_GETCOUNT, 0, 0);
  for (int i = 0; i < count; ++i) {
    auto length = win::SendMessage(list, win::LB_GETTEXTLEN, static_cast<win::WPARAM>(i), 0);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    win::SendMessage(list, win::LB_GETTEXT, static_cast<win::WPARAM>(i),
                     reinterpret_cast<win::LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    items.push_back(text);
  }
  return items;
}

inline int IndexOf(const std::vector<std::string>& items, const std::string& text) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == text) return static_cast<int>(i);
  return -1;
}

// Clears the field, then types into it as a user does.
inline void Fill(win::HWND dialog, int id, const std::string& text) {
  win::SetDlgItemText(dialog, id, "");
  if (!text.empty()) win::testing::TypeText(win::GetDlgItem(dialog, id), text);
}

}  // namespace uitest
