// tarn.ini: read once at start into the main window and `settings`, written
// once and whole when the main window goes away.
#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"

Settings settings;

namespace {

constexpr const char* INI_FILE = "tarn.ini";
constexpr const char* INI_SECTION = "Tarn";

enum class KeyKind {
  RemoteText,  // a text field of the main window, stored only with OPT_SAVE_REMOTE
  Switch,      // a check box of the main window, stored as "1" or "0"
  Mask,        // optionMask
  Hash,        // passwordHash, read and stored only with OPT_PASSWORD
};

struct IniKey {
  const char* name;
  KeyKind kind;
  std::string Settings::*field;  // RemoteText, Hash
  int control;                   // RemoteText, Switch
  const char* textDefault;       // RemoteText, Hash
  int numberDefault;             // Switch, Mask
  int maxChars;                  // RemoteText, Hash
};

// Load and save both walk this in order: the mask comes before the hash that
// depends on it.
constexpr IniKey INI_KEYS[] = {
    {"rhost", KeyKind::RemoteText, &Settings::remoteHost, IDC_RHOST, "", 0, 255},
    {"ruser", KeyKind::RemoteText, &Settings::remoteUser, IDC_RUSER, "", 0, 63},
    {"rdir", KeyKind::RemoteText, &Settings::remoteDir, IDC_RDIR, "", 0, 255},
    {"luser", KeyKind::RemoteText, &Settings::localUser, IDC_LUSER, "local", 0, 63},
    {"recurse", KeyKind::Switch, nullptr, IDC_RECURSE, nullptr, 0, 0},
    {"preserve", KeyKind::Switch, nullptr, IDC_PRESERVE, nullptr, 1, 0},
    {"destbedir", KeyKind::Switch, nullptr, IDC_DESTDIR, nullptr, 0, 0},
    {"options", KeyKind::Mask, nullptr, 0, nullptr, OPT_SOUND_WHEN_DONE, 0},
    {"passwd", KeyKind::Hash, &Settings::passwordHash, 0, "", 0, PASSWORD_HASH_MAX_CHARS},
};

std::string ReadText(const IniKey& key) {
  std::vector<char> buffer(key.maxChars + 1);
  win::GetPrivateProfileString(INI_SECTION, key.name, key.textDefault, buffer.data(),
                               static_cast<win::DWORD>(buffer.size()), INI_FILE);
  return buffer.data();
}

// transport=rsh|ssh; a file without the key, or with another word, reads as rsh.
constexpr const char* TRANSPORT_KEY = "transport";

Transport ReadTransport() {
  char word[8];
  win::GetPrivateProfileString(INI_SECTION, TRANSPORT_KEY, "rsh", word, sizeof word, INI_FILE);
  Transport transport = DEFAULT_TRANSPORT;
  ParseTransport(word, &transport);
  return transport;
}

// names=native|dos; a file without the key, or with another word, reads as
// dos. A key of its own: the options mask keeps the meaning it always had.
constexpr const char* NAMES_KEY = "names";
constexpr const char* NATIVE_NAMES = "native";

bool ReadNativeNames() {
  char word[8];
  win::GetPrivateProfileString(INI_SECTION, NAMES_KEY, "dos", word, sizeof word, INI_FILE);
  return std::strcmp(word, NATIVE_NAMES) == 0;
}

// The first failure of a save, if any: its errno.
struct SaveResult {
  bool failed = false;
  win::DWORD error = 0;

  void Note(win::BOOL done) {
    if (done || failed) return;
    failed = true;
    error = win::GetLastError();
  }
};

void Write(const IniKey& key, const char* value, SaveResult* result) {
  result->Note(win::WritePrivateProfileString(INI_SECTION, key.name, value, INI_FILE));
}

std::string IniPath() { return win::WindowsDirectory() + "/" + INI_FILE; }

// Saving happens as the program ends, when the log is no longer seen. A file
// that could not be read is never written: the reason is the read's.
void ReportNotSaved(win::DWORD error) {
  std::string why = win::ProfileReadProblem(INI_FILE);
  if (why.empty()) why = std::strerror(static_cast<int>(error));
  std::fprintf(stderr, "tarn: settings not saved to %s: %s\n", IniPath().c_str(), why.c_str());
}

// Said at once: the program starts as without the file, and keeps it as it is.
void ReportNotRead() {
  std::string why = win::ProfileReadProblem(INI_FILE);
  if (why.empty()) return;
  std::fprintf(stderr, "tarn: settings not read from %s: %s; starting without them\n",
               IniPath().c_str(), why.c_str());
}

// Only root may name the local user of a handshake (see rcmd). Anyone else
// sees their login name in a field that takes no typing, and the luser of
// the file stays there untouched, for root and for older copies.
bool LocalUserIsLogin(const IniKey& key) {
  return key.field == &Settings::localUser && !win::IsUserAnAdmin();
}

void ShowLoginAsLocalUser(win::HWND window) {
  char login[win::UNLEN + 1];
  win::DWORD size = sizeof login;
  settings.localUser = win::GetUserName(login, &size) ? login : "";
  win::SetDlgItemText(window, IDC_LUSER, settings.localUser.c_str());
  win::SendMessage(win::GetDlgItem(window, IDC_LUSER), win::EM_SETREADONLY, win::TRUE_, 0);
}

}  // namespace

void ShowTransportChoice(win::HWND window) {
  win::SendMessage(win::GetDlgItem(window, IDC_TRANSPORT), win::CB_SETCURSEL,
                   static_cast<win::WPARAM>(TransportIndex(settings.transport)), 0);
  // While a run holds the controls the field stays as the run left it.
  if (win::IsWindowEnabled(win::GetDlgItem(window, IDC_TRANSPORT)))
    win::EnableWindow(win::GetDlgItem(window, IDC_LUSER), TableOf(settings.transport).localUserApplies);
}

void LoadSettings() {
  win::HWND window = app.mainWindow;
  for (const IniKey& key : INI_KEYS) {
    switch (key.kind) {
      case KeyKind::RemoteText:
        if (LocalUserIsLogin(key)) {
          ShowLoginAsLocalUser(window);
          break;
        }
        settings.*key.field = ReadText(key);
        win::SetDlgItemText(window, key.control, (settings.*key.field).c_str());
        break;
      case KeyKind::Switch: {
        win::UINT value = win::GetPrivateProfileInt(INI_SECTION, key.name, key.numberDefault,
                                                    INI_FILE);
        win::CheckDlgButton(window, key.control, value != 0 ? 1 : 0);
        break;
      }
      case KeyKind::Mask:
        settings.optionMask = static_cast<std::uint16_t>(
            win::GetPrivateProfileInt(INI_SECTION, key.name, key.numberDefault, INI_FILE));
        break;
      case KeyKind::Hash:
        settings.*key.field = (settings.optionMask & OPT_PASSWORD) ? ReadText(key) : "";
        break;
    }
  }
  settings.transport = ReadTransport();
  settings.nativeNames = ReadNativeNames();
  ShowTransportChoice(window);
  ReportNotRead();
}

// The nine keys go to the profile cache and reach the file in one flush, so
// the file never holds the lock bit without the hash it needs.
void SaveSettings() {
  win::HWND window = app.mainWindow;
  SaveResult result;
  const bool saveRemote = settings.optionMask & OPT_SAVE_REMOTE;
  const bool locked = settings.optionMask & OPT_PASSWORD;
  for (const IniKey& key : INI_KEYS) {
    switch (key.kind) {
      case KeyKind::RemoteText:
        if (LocalUserIsLogin(key)) break;
        Write(key, saveRemote ? (settings.*key.field).c_str() : "", &result);
        break;
      case KeyKind::Switch:
        Write(key, win::IsDlgButtonChecked(window, key.control) ? "1" : "0", &result);
        break;
      case KeyKind::Mask: {
        // The 16-bit mask as the signed number the file has always held.
        char number[8];
        std::snprintf(number, sizeof number, "%d", static_cast<std::int16_t>(settings.optionMask));
        Write(key, number, &result);
        break;
      }
      case KeyKind::Hash:
        Write(key, locked ? (settings.*key.field).c_str() : "", &result);
        break;
    }
  }
  result.Note(win::WritePrivateProfileString(INI_SECTION, TRANSPORT_KEY, TransportName(settings.transport),
                                             INI_FILE));
  result.Note(win::WritePrivateProfileString(INI_SECTION, NAMES_KEY,
                                             settings.nativeNames ? NATIVE_NAMES : "dos", INI_FILE));
  if (!result.failed)
    result.Note(win::WritePrivateProfileString(nullptr, nullptr, nullptr, INI_FILE));
  if (result.failed) ReportNotSaved(result.error);
}
