// The Local filename prompt: every received file gets a DOS 8.3 name, asked
// of the user only when the remote name is not one already.
#include <cstring>
#include <string>
#include <utility>

#include "platform/dos/ascii.h"
#include "log/log.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "ui/ui.h"

std::string localNameResult;
bool localNameMustBeConfirmed = false;

namespace {

// Linux allows paths of 4096 bytes with the terminator; a shorter read would
// create the file somewhere the user did not ask for.
constexpr int ENTRY_SIZE = 4096;

// Plain ASCII classes: national characters are neither blanks nor letters.
bool IsBlank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsLetterOrDigit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool IsDosSpecial(char c) { return std::strchr("\",./:;=[\\]|", c) != nullptr && c != '\0'; }

void LowerCase(std::string& text) { text = dos::Lowercased(std::move(text)); }

// The file name is what follows the last "\" or "/" (the whole text without
// one): a Linux user types "/" paths into the prompt.
std::size_t NameOffset(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? 0 : slash + 1;
}

// Normalises the last component of path in place; 1 when it was already 8.3.
int NormaliseLastComponent(std::string& path) {
  std::size_t offset = NameOffset(path);
  std::string name = path.substr(offset);
  int valid = NormaliseDosName(name.data());
  path.resize(offset);
  path += name.c_str();  // the rule may have shortened the name in place
  return valid;
}

void GiveControlsTheFont(win::HWND dialog) {
  if (ui.controlFont == win::HFONT{}) return;
  for (int id : {win::IDOK, win::IDCANCEL, IDC_LOCAL_NAME, IDC_LOCAL_ABORT, IDC_LOCAL_LABEL})
    win::SendMessage(win::GetDlgItem(dialog, id), win::WM_SETFONT,
                     static_cast<win::WPARAM>(ui.controlFont), 0);
}

// Without a display nobody can correct a name: the dialog takes what its
// second OK would (an over-long name in its 8.3 form) and says so. A name
// that no OK would take, or one that must be confirmed, is not received.
void AnswerWithoutAnyone(win::HWND dialog, std::string working, bool mustConfirm) {
  const std::string shown = working;
  if (mustConfirm) {
    LogError("rcp: %s: nobody to confirm that it replaces the file received before (no display)\r\n",
             shown.c_str());
    win::EndDialog(dialog, LOCALNAME_NOT_RECEIVED);
    return;
  }
  NormaliseLastComponent(working);
  std::string again = working;
  if (!NormaliseLastComponent(again)) {
    LogError("rcp: %s: no DOS 8.3 form of the name, and nobody to type one (no display)\r\n",
             shown.c_str());
    win::EndDialog(dialog, LOCALNAME_NOT_RECEIVED);
    return;
  }
  LogPrintf("rcp: %s: received as %s (no display to ask)\r\n", shown.c_str(), again.c_str());
  localNameResult = again;
  win::EndDialog(dialog, 1);
}

win::BOOL InitLocalName(win::HWND dialog, char* proposed) {
  GiveControlsTheFont(dialog);
  if (!proposed) {
    win::EndDialog(dialog, IDC_LOCAL_ABORT);
    return win::TRUE_;
  }
  win::Ctl3dSubclassDlgEx(dialog, 0xFFFF);
  for (char* p = proposed; *p; ++p)
    if (*p == '/') *p = '\\';
  std::string working = proposed;
  size_t separator = working.rfind('\\');
  if (separator == std::string::npos) {
    LowerCase(working);
  } else {
    std::string name = working.substr(separator);
    LowerCase(name);
    working = LowerCasePath(working.substr(0, separator)) + name;
  }
  win::SetDlgItemText(dialog, IDC_LOCAL_NAME, working.c_str());
  bool mustShow = std::exchange(localNameMustBeConfirmed, false);
  std::string accepted = working;
  if (NormaliseLastComponent(accepted) && !mustShow) {
    localNameResult = accepted;
    win::EndDialog(dialog, 1);
  } else if (!win::SomeoneToAsk()) {
    AnswerWithoutAnyone(dialog, working, mustShow);
  }
  return win::TRUE_;
}

// A name that was only too long comes back shortened; the next OK takes it.
win::BOOL AcceptLocalName(win::HWND dialog) {
  std::string entry(ENTRY_SIZE, '\0');
  int length = win::GetDlgItemText(dialog, IDC_LOCAL_NAME, entry.data(), ENTRY_SIZE);
  entry.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  localNameResult = entry;
  if (entry.empty()) return win::TRUE_;
  if (!NormaliseLastComponent(localNameResult)) {
    win::SetDlgItemText(dialog, IDC_LOCAL_NAME, localNameResult.c_str());
    win::MessageBeep(0xFFFF);
    return win::TRUE_;
  }
  win::EndDialog(dialog, 1);
  return win::TRUE_;
}

}  // namespace

std::string LowerCasePath(const std::string& path) {
  std::string lower = path;
  LowerCase(lower);
  if (lower == path) return lower;
  dos::Stat original, lowered;
  if (dos::stat(path.c_str(), &original) != 0) return lower;
  bool same = dos::stat(lower.c_str(), &lowered) == 0 && lowered.device == original.device &&
              lowered.inode == original.inode;
  return same ? lower : path;
}

char* TrimBlanks(char* text) {
  if (!text) return nullptr;
  char* first = text;
  while (*first && IsBlank(static_cast<unsigned char>(*first))) ++first;
  if (!*first) return nullptr;
  char* last = first + std::strlen(first) - 1;
  while (last > first && IsBlank(static_cast<unsigned char>(*last))) *last-- = '\0';
  return first;
}

int HasNoDosSpecials(const char* text) {
  for (const char* p = text; *p; ++p)
    if (IsDosSpecial(*p)) return 0;
  return 1;
}

int NormaliseDosName(char* name) {
  if (!name || !TrimBlanks(name)) return 0;
  if (!IsLetterOrDigit(static_cast<unsigned char>(name[0]))) return 0;
  std::string copy = name;
  LowerCase(copy);
  std::size_t dot = copy.rfind('.');
  std::string base = copy.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : copy.substr(dot + 1);
  bool cut = false;
  if (base.size() > 8) {
    base.resize(8);
    cut = true;
  }
  if (extension.size() > 3) {
    extension.resize(3);
    cut = true;
  }
  // A second "." is still in the base here, so such names end as invalid.
  if (!HasNoDosSpecials(base.c_str()) || !HasNoDosSpecials(extension.c_str())) return 0;
  std::string result = base + (extension.empty() ? "" : ".") + extension;
  std::memcpy(name, result.c_str(), result.size() + 1);
  return cut ? 0 : 1;
}

win::BOOL LOCALFILEDLG(win::HWND dialog, win::UINT message, win::WPARAM wParam,
                       win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG:
      return InitLocalName(dialog, reinterpret_cast<char*>(lParam));
    case win::WM_COMMAND:
      if (win::HIWORD(lParam) != 0) return win::FALSE_;
      switch (static_cast<int>(wParam)) {
        case win::IDOK:
          return AcceptLocalName(dialog);
        case win::IDCANCEL:
        case IDC_LOCAL_ABORT:
          win::EndDialog(dialog, static_cast<win::LRESULT>(wParam));
          return win::TRUE_;
      }
      return win::FALSE_;
  }
  return win::FALSE_;
}
