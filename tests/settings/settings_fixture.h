// A fresh configuration directory, a main window and scripted modal dialogs
// for the settings tests.
#pragma once

#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/transfer.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"

namespace settings_test {

namespace fs = std::filesystem;

inline constexpr win::UINT STANDARD_BEEP = 0xFFFF;
using Beeps = std::vector<win::UINT>;

// Dispatches what user actions queued, as a nested pump of the program does.
inline void Settle() {
  win::MSG msg;
  while (win::PeekMessage(&msg, win::NULL_HWND, 0, 0, win::PM_REMOVE)) {
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
}

inline void Type(win::HWND dialog, int id, const std::string& text) {
  if (!text.empty()) win::testing::TypeText(win::GetDlgItem(dialog, id), text);
  Settle();
}

// Clicks and lets the click happen: a dialog it opens runs to its end inside.
inline void Click(win::HWND dialog, int id) {
  win::testing::Click(win::GetDlgItem(dialog, id));
  Settle();
}

inline std::string TextOf(win::HWND dialog, int id) {
  char buffer[512];
  win::GetDlgItemText(dialog, id, buffer, sizeof buffer);
  return buffer;
}

// Section and key names are found without regard to letter case.
inline bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

inline bool Checked(win::HWND dialog, int id) { return win::IsDlgButtonChecked(dialog, id) != 0; }

// What a test does inside one modal dialog once it is shown. It must end the
// dialog (OK or Cancel), or the dialog's loop waits for a user.
using DialogScript = std::function<void(win::HWND dialog)>;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::testing::Reset();
    win::testing::ForgetProfiles();
    std::string pattern = (fs::temp_directory_path() / "tarn-settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    configHome_ = pattern;
    setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);

    settings = Settings{};
    settings.newerThanDays = 0;
    win::testing::Beeps().clear();
    win::testing::SetDialogHandler([this](win::HWND dialog, int templateNumber) {
      openedTemplates.push_back(templateNumber);
      if (scripts_.empty()) {
        win::testing::Click(win::GetDlgItem(dialog, win::IDCANCEL));
        return;
      }
      DialogScript script = std::move(scripts_.front());
      scripts_.pop_front();
      script(dialog);
    });

    RegisterResources();
    app.instance = win::CurrentInstance();
    // Taken already when an earlier test registered it.
    RegisterMainClass(app.instance);
    mainWindow = OpenMainWindow(app.instance, win::SW_SHOWNORMAL);
    ASSERT_NE(mainWindow, win::NULL_HWND);
  }

  void TearDown() override {
    win::testing::SetDialogHandler(nullptr);
    win::testing::Reset();
    win::testing::ForgetProfiles();
    app.mainWindow = win::NULL_HWND;
    EXPECT_TRUE(scripts_.empty()) << "a scripted dialog never opened";
    std::error_code ignored;
    fs::permissions(configHome_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(configHome_, ignored);
  }

  fs::path ConfigHome() const { return configHome_; }
  fs::path IniPath() const { return configHome_ / "tarn" / "tarn.ini"; }

  void WriteIni(const std::string& text) const {
    fs::create_directories(IniPath().parent_path());
    std::ofstream(IniPath(), std::ios::binary) << text;
  }

  std::string ReadIni() const {
    std::ifstream in(IniPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The value of a key of section Tarn in the file; none when it is missing.
  std::optional<std::string> IniValue(const std::string& key) const {
    std::istringstream in(ReadIni());
    std::string line;
    bool inTarn = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() == '[') {
        inTarn = SameName(line, "[Tarn]");
        continue;
      }
      if (inTarn && line.size() > key.size() && line[key.size()] == '=' &&
          SameName(line.substr(0, key.size()), key))
        return line.substr(key.size() + 1);
    }
    return std::nullopt;
  }

  // Scripts for the modal dialogs, in the order the dialogs open. A dialog
  // that finds none left is cancelled.
  void OnDialogs(std::vector<DialogScript> scripts) {
    for (DialogScript& script : scripts) scripts_.push_back(std::move(script));
  }

  win::LRESULT RunOptions() {
    return win::DialogBox(app.instance, OPTIONS_TEMPLATE, app.mainWindow, OPTIONSDLG);
  }

  win::LRESULT RunPassword(std::string* storedHash) {
    return win::DialogBoxParam(app.instance, PASSWORD_TEMPLATE, app.mainWindow, PASSWORDDLG,
                               reinterpret_cast<win::LPARAM>(storedHash));
  }

  // Sets the lock password as a user does: the same entry twice.
  void SetPassword(const std::string& typed) {
    OnDialogs({[typed](win::HWND dialog) {
      Type(dialog, IDC_PASSWORD_EDIT, typed);
      Click(dialog, win::IDOK);
      Type(dialog, IDC_PASSWORD_EDIT, typed);
      Click(dialog, win::IDOK);
    }});
    ASSERT_EQ(RunPassword(nullptr), win::IDOK);
    win::testing::Beeps().clear();
    openedTemplates.clear();
  }

  win::HWND mainWindow{};
  std::vector<int> openedTemplates;  // each modal dialog's template, as it opened

 private:
  fs::path configHome_;
  std::deque<DialogScript> scripts_;
};

}  // namespace settings_test
