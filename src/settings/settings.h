// Settings kept between runs in tarn.ini, the option bits, the Options dialog
// and the password lock.
#pragma once

#include <cstdint>
#include <string>

#include "net/transport.h"
#include "platform/win/win.h"

inline constexpr std::uint16_t OPT_MINIMISE_ON_SEND = 0x01;
inline constexpr std::uint16_t OPT_MINIMISE_ON_RETRIEVE = 0x02;
inline constexpr std::uint16_t OPT_SOUND_WHEN_DONE = 0x04;
inline constexpr std::uint16_t OPT_SAVE_REMOTE = 0x08;
inline constexpr std::uint16_t OPT_PASSWORD = 0x10;

// The main window's transport choice shows settings.transport, and the Local
// user field is usable only where the transport takes one.
void ShowTransportChoice(win::HWND window);

struct Settings {
  std::string remoteHost;   // LoadSettings, ValidateMainFields
  std::string remoteUser;
  std::string remoteDir;
  std::string localUser;   // the login name for anyone but root (LoadSettings)
  std::uint16_t optionMask = 0;  // LoadSettings; the Options dialog on OK
  std::string passwordHash;      // LoadSettings with the lock on; the Password dialog
  Transport transport = DEFAULT_TRANSPORT;  // LoadSettings; the main window's choice
  // Names kept as Linux has them, not made DOS 8.3 names: LoadSettings
  // (names=native), the Options dialog on OK; -N asks it for one copy.
  bool nativeNames = false;
  std::int32_t newerThanDays = 0;  // the Options dialog, never stored; 0 sends every file
};
extern Settings settings;

void LoadSettings();
void SaveSettings();

// Controls of the Options dialog (template 103).
inline constexpr int IDC_OPT_MINIMISE_SEND = 401;
inline constexpr int IDC_OPT_MINIMISE_RETRIEVE = 402;
inline constexpr int IDC_OPT_SOUND = 403;
inline constexpr int IDC_OPT_SAVE_REMOTE = 404;
inline constexpr int IDC_OPT_PASSWORD = 405;
inline constexpr int IDC_OPT_NEWER = 406;
inline constexpr int IDC_OPT_NEWER_DAYS = 407;
inline constexpr int IDC_OPT_NATIVE_NAMES = 408;
// Controls of the Password dialog (template 104).
inline constexpr int IDC_PASSWORD_EDIT = 501;
inline constexpr int IDC_PASSWORD_PROMPT = 502;

// The longest passwd value read: any crypt(3) hash, whole.
inline constexpr int PASSWORD_HASH_MAX_CHARS = 383;

win::BOOL OPTIONSDLG(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
// Creation parameter: 0 sets a new password, a std::string* to the stored
// hash (settings.passwordHash) checks against it.
win::BOOL PASSWORDDLG(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
// Whether an entry is the password of the stored hash: the dialog's check,
// and the terminal's when there is no display.
bool PasswordMatches(const char* entry, const std::string& storedHash);

// Templates 103 and 104; RegisterResources calls it.
void RegisterSettingsTemplates();
