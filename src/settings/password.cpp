// The Password dialog: sets the lock password (twice, to be sure of it) or
// checks an entry against the stored hash. Only the crypt(3) hash is kept:
// a new one is yescrypt with a salt of its own, and crypt reads any stored
// form back (the older DES hashes included) from the hash itself.
#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

#include "settings/settings.h"

namespace {

constexpr win::UINT STANDARD_BEEP = 0xFFFF;
constexpr int ENTRY_SIZE = 16;
constexpr int ENTRY_MAX_CHARS = 14;
static_assert(ENTRY_MAX_CHARS < ENTRY_SIZE);
// yescrypt, libcrypt's strongest and its default.
constexpr char NEW_HASH_PREFIX[] = "$y$";
static_assert(PASSWORD_HASH_MAX_CHARS >= CRYPT_OUTPUT_SIZE - 1, "a stored hash is never cut");

struct PasswordState {
  std::string* storedHash = nullptr;  // opening: null in set mode, the hash to check otherwise
  bool firstEntry = false;            // set mode until the first entry is taken
  char entry[ENTRY_SIZE] = {};        // the first entry in set mode, the entry in check mode
  char verify[ENTRY_SIZE] = {};       // the second entry in set mode
};
PasswordState state;

void Forget(char* buffer) { explicit_bzero(buffer, ENTRY_SIZE); }

void ForgetEntries() {
  Forget(state.entry);
  Forget(state.verify);
}

void TakeEntry(win::HWND dialog, char* buffer) {
  win::GetDlgItemText(dialog, IDC_PASSWORD_EDIT, buffer, ENTRY_MAX_CHARS + 1);
}

// A hash of the entry under setting (a salt, or a stored hash to check
// against), or empty when crypt gives none: an empty hash never matches a
// stored one and is never stored.
std::string HashOf(const char* entry, const char* setting) {
  auto work = std::make_unique<crypt_data>();
  const char* result = crypt_rn(entry, setting, work.get(), sizeof *work);
  std::string hash = (result != nullptr && result[0] != '*') ? result : "";
  // The work area holds what was derived from the entry.
  explicit_bzero(work.get(), sizeof *work);
  return hash;
}

// A fresh random salt for each password set: equal passwords give different
// hashes, on one machine and across machines.
std::string NewHashOf(const char* entry) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(NEW_HASH_PREFIX, 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  return HashOf(entry, salt);
}

void AskFirstEntry(win::HWND dialog) {
  win::HWND edit = win::GetDlgItem(dialog, IDC_PASSWORD_EDIT);
  win::SetDlgItemText(dialog, IDC_PASSWORD_EDIT, "");
  win::SetFocus(edit);
  win::SetDlgItemText(dialog, win::IDOK, "&Ok");
  state.firstEntry = true;
  ForgetEntries();
}

void TakeFirstEntry(win::HWND dialog) {
  TakeEntry(dialog, state.entry);
  win::SetDlgItemText(dialog, IDC_PASSWORD_EDIT, "");
  win::SetFocus(win::GetDlgItem(dialog, IDC_PASSWORD_EDIT));
  state.firstEntry = false;
  win::SetDlgItemText(dialog, win::IDOK, "Verify");
}

void CheckEntry(win::HWND dialog) {
  TakeEntry(dialog, state.entry);
  const bool matches = PasswordMatches(state.entry, *state.storedHash);
  Forget(state.entry);
  if (matches) {
    win::EndDialog(dialog, win::IDOK);
    return;
  }
  win::MessageBeep(STANDARD_BEEP);
}

void TakeSecondEntry(win::HWND dialog) {
  TakeEntry(dialog, state.verify);
  const bool same = std::strcmp(state.entry, state.verify) == 0;
  const std::string hash = same ? NewHashOf(state.entry) : "";
  if (hash.empty()) {
    // Different entries, or no hash to be had: both entries are asked anew.
    win::MessageBeep(STANDARD_BEEP);
    AskFirstEntry(dialog);
    return;
  }
  ForgetEntries();
  settings.passwordHash = hash;
  win::EndDialog(dialog, win::IDOK);
}

void InitPassword(win::HWND dialog, win::LPARAM param) {
  win::Ctl3dSubclassDlgEx(dialog, 0xFFFF);
  state.storedHash = reinterpret_cast<std::string*>(param);
  win::MessageBeep(STANDARD_BEEP);
  state.firstEntry = state.storedHash == nullptr;
  ForgetEntries();
}

}  // namespace

// The stored hash is its own setting: a yescrypt hash and an old DES one both
// check the entry in their own form.
bool PasswordMatches(const char* entry, const std::string& storedHash) {
  if (storedHash.empty()) return false;
  const std::string hash = HashOf(entry, storedHash.c_str());
  return !hash.empty() && hash == storedHash;
}

win::BOOL PASSWORDDLG(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG:
      InitPassword(dialog, lParam);
      return win::TRUE_;
    case win::WM_COMMAND:
      switch (static_cast<int>(wParam & 0xFFFF)) {
        case win::IDOK:
          if (state.firstEntry)
            TakeFirstEntry(dialog);
          else if (state.storedHash != nullptr)
            CheckEntry(dialog);
          else
            TakeSecondEntry(dialog);
          return win::TRUE_;
        case win::IDCANCEL:
          ForgetEntries();
          win::EndDialog(dialog, win::IDCANCEL);
          return win::TRUE_;
        default:
          return win::FALSE_;
      }
    default:
      return win::FALSE_;
  }
}
