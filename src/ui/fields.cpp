// The main window's remote fields, read into the settings and checked before
// a transfer or a Browse uses them.
#include <string>

#include "app/app.h"
#include "net/address.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/ui.h"

namespace {

enum class Field { Empty, Usable, Refused };

// Reads a field into its setting, cut to limit characters. A field longer
// than that is refused rather than cut: a path or a host cut short names
// another place. A pasted line end would end the remote command early and
// start another one the user never saw. The characters in refused would make
// the engine cut "user@host:dir" at another place than where the fields meet
// (':' or '/' in the host or the user, '@' in the user): another host, or a
// path the user did not type.
Field ReadField(win::HWND window, int id, int limit, const char* refused, std::string* field) {
  std::string text(static_cast<std::size_t>(limit) + 2, '\0');
  int length = win::GetDlgItemText(window, id, text.data(), limit + 2);
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  const bool fits = text.size() <= static_cast<std::size_t>(limit);
  if (!fits) text.resize(static_cast<std::size_t>(limit));
  *field = text;
  if (text.empty()) return Field::Empty;
  if (!fits || text.find_first_of("\r\n") != std::string::npos ||
      text.find_first_of(refused) != std::string::npos)
    return Field::Refused;
  return Field::Usable;
}

// A host name, or an IPv6 address in brackets: only there may a ':' stand,
// and brackets nowhere else.
Field ReadHostField(win::HWND window, std::string* field) {
  Field read = ReadField(window, IDC_RHOST, 255, "/", field);
  if (read == Field::Usable && !IsBracketedIpv6(*field) && field->find_first_of(":[]") != std::string::npos)
    return Field::Refused;
  return read;
}

int FailOnField(win::HWND window, int id) {
  win::HWND field = win::GetDlgItem(window, id);
  win::MessageBeep(0xFFFF);
  win::SetActiveWindow(field);
  // The user should be able to type the missing value at once.
  win::SetFocus(field);
  return 0;
}

int CheckMainFields(win::HWND window, bool dirRequired) {
  if (ReadHostField(window, &settings.remoteHost) != Field::Usable)
    return FailOnField(window, IDC_RHOST);
  const Field dir = ReadField(window, IDC_RDIR, 255, "", &settings.remoteDir);
  if (dir != Field::Usable && (dirRequired || dir == Field::Refused))
    return FailOnField(window, IDC_RDIR);
  // Anyone but root sends the login name that LoadSettings gave the field;
  // ssh logs in as the remote user alone: the local user does not apply.
  if (win::IsUserAnAdmin() &&
      ReadField(window, IDC_LUSER, 63, "", &settings.localUser) != Field::Usable &&
      settings.transport == Transport::Rsh)
    return FailOnField(window, IDC_LUSER);
  const Field user = ReadField(window, IDC_RUSER, 63, ":@/", &settings.remoteUser);
  if (user == Field::Refused) return FailOnField(window, IDC_RUSER);
  const bool hasUser = user == Field::Usable;
  if (hasUser)
    ui.remoteSpec = settings.remoteUser + "@" + settings.remoteHost + ":" + settings.remoteDir;
  else
    ui.remoteSpec = settings.remoteHost + ":" + settings.remoteDir;
  return 1;
}

}  // namespace

int ValidateMainFields(win::HWND window) { return CheckMainFields(window, true); }
int ValidateBrowseFields(win::HWND window) { return CheckMainFields(window, false); }
