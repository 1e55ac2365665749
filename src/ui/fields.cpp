// The main window's remote fields, checked before a transfer or a Browse uses
// them; only a transfer keeps them in the settings.
#include <string>

#include "app/app.h"
#include "net/address.h"
#include "net/transport.h"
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

bool FailOnField(win::HWND window, int id) {
  win::HWND field = win::GetDlgItem(window, id);
  win::MessageBeep(0xFFFF);
  win::SetActiveWindow(field);
  // The user should be able to type the missing value at once.
  win::SetFocus(field);
  return false;
}

// Where the fields are read to: the settings for a transfer, each field
// before its test, so after a failure the fields read so far are there; a
// Browse's own copy, which leaves the settings alone.
struct FieldTargets {
  std::string* host;
  std::string* dir;
  std::string* localUser;
  std::string* user;
};

bool ReadMainFields(win::HWND window, bool dirRequired, const FieldTargets& to) {
  if (ReadHostField(window, to.host) != Field::Usable) return FailOnField(window, IDC_RHOST);
  const Field dir = ReadField(window, IDC_RDIR, 255, "", to.dir);
  if (dir != Field::Usable && (dirRequired || dir == Field::Refused))
    return FailOnField(window, IDC_RDIR);
  // Anyone but root sends the login name that LoadSettings gave the field;
  // a transport without a local user (ssh) does not need it.
  if (win::IsUserAnAdmin() &&
      ReadField(window, IDC_LUSER, 63, "", to.localUser) != Field::Usable &&
      TableOf(settings.transport).localUserApplies)
    return FailOnField(window, IDC_LUSER);
  if (ReadField(window, IDC_RUSER, 63, ":@/", to.user) == Field::Refused) return FailOnField(window, IDC_RUSER);
  return true;
}

}  // namespace

int ValidateMainFields(win::HWND window) {
  if (!ReadMainFields(window, true,
                      {&settings.remoteHost, &settings.remoteDir, &settings.localUser, &settings.remoteUser}))
    return 0;
  if (!settings.remoteUser.empty())
    ui.remoteSpec = settings.remoteUser + "@" + settings.remoteHost + ":" + settings.remoteDir;
  else
    ui.remoteSpec = settings.remoteHost + ":" + settings.remoteDir;
  return 1;
}

int ValidateBrowseFields(win::HWND window, MainFields* fields) {
  fields->localUser = settings.localUser;
  return ReadMainFields(window, false, {&fields->host, &fields->dir, &fields->localUser, &fields->user}) ? 1 : 0;
}
