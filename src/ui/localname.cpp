// The Local filename prompt: every received file gets a DOS 8.3 name, asked
// of the user only when the remote name is not one already.
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "engine/records.h"
#include "log/log.h"
#include "log/shown_text.h"
#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "ui/ui.h"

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

// The prompt open now: WM_INITDIALOG takes it from its param, and OK writes
// the accepted path into it. The dialog is modal, so one at a time.
LocalNamePrompt* openPrompt = nullptr;

// The last directory part shown this run and its shown form: finding
// whether lower case names another directory walks the whole path.
struct ShownDirectory {
  std::string given;
  std::string shown;
};
std::optional<ShownDirectory> lastShownDirectory;

const std::string& ShownDirectoryForm(const std::string& directory) {
  if (!lastShownDirectory || lastShownDirectory->given != directory)
    lastShownDirectory = ShownDirectory{directory, LowerCasePath(directory)};
  return lastShownDirectory->shown;
}

// The name as the prompt shows it: backslashes, the file name in lower case,
// the directory part too unless lower case would name another directory.
std::string ShownForm(std::string proposed) {
  for (char& c : proposed)
    if (c == '/') c = '\\';
  std::size_t separator = proposed.rfind('\\');
  if (separator == std::string::npos) {
    LowerCase(proposed);
    return proposed;
  }
  std::string name = proposed.substr(separator);
  LowerCase(name);
  return ShownDirectoryForm(proposed.substr(0, separator)) + name;
}

bool Taken(const ReceivedThisCopy& received, const std::string& path) {
  return received && received(path);
}

// A valid 8.3 form of any name: the first OK's form where there is one,
// else the name without its DOS specials and without what leads up to its
// first letter or digit.
std::string DosFormOf(std::string name) {
  std::string shortened = name;
  if (NormaliseDosName(shortened.data()) || NormaliseDosName(shortened.data()))
    return shortened.c_str();
  if (!TrimBlanks(name.data())) return "file";
  LowerCase(name);
  name.resize(std::strlen(name.c_str()));
  std::size_t dot = name.rfind('.');
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  auto clean = [](const std::string& part) {
    std::string kept;
    for (char c : part) {
      if (IsDosSpecial(c)) continue;
      if (kept.empty() && !IsLetterOrDigit(static_cast<unsigned char>(c))) continue;
      kept += c;
    }
    return kept;
  };
  base = clean(base);
  extension = clean(extension);
  if (base.empty()) std::swap(base, extension);
  if (base.empty()) base = "file";
  std::string form = base.substr(0, 8) + (extension.empty() ? "" : "." + extension.substr(0, 3));
  form.push_back('\0');
  NormaliseDosName(form.data());  // trailing blanks of a cut part
  return form.c_str();
}

// The path's 8.3 form that this copy has not received yet: name~1.ext,
// name~2.ext ... where the form itself is taken.
std::string FreeDosForm(const std::string& path, const ReceivedThisCopy& received) {
  std::size_t offset = NameOffset(path);
  std::string directory = path.substr(0, offset);
  std::string name = DosFormOf(path.substr(offset));
  if (!Taken(received, directory + name)) return directory + name;
  std::size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string candidate;
  for (int number = 1; number < 1000000; ++number) {  // a letter of the base stays
    std::string suffix = "~" + std::to_string(number);
    candidate = directory + base.substr(0, 8 - suffix.size()) + suffix + extension;
    if (!Taken(received, candidate)) break;
  }
  return candidate;
}

// Names kept as Linux has them: a name is at most NAME_MAX bytes, a path
// shorter than ENTRY_SIZE.
constexpr std::size_t NATIVE_NAME_MAX = 255;

bool NativeNameFits(const std::string& path) {
  std::string name = path.substr(NameOffset(path));
  return !name.empty() && name != "." && name != ".." && name.size() <= NATIVE_NAME_MAX &&
         path.size() < static_cast<std::size_t>(ENTRY_SIZE);
}

// At most limit bytes of text, not cutting a UTF-8 sequence apart.
std::string CutToBytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The name as it came where it fits and is free, else cut to fit and, where
// taken, name~1.ext, name~2.ext ...
std::string FreeNativeForm(const std::string& path, const ReceivedThisCopy& received) {
  std::size_t offset = NameOffset(path);
  std::string directory = path.substr(0, offset);
  std::string name = path.substr(offset);
  if (name.empty() || name == "." || name == "..") name = "file";
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  std::string extension = CutToBytes(name.substr(dot), NATIVE_NAME_MAX / 2);
  std::string base = name.substr(0, dot);
  std::string candidate = directory + CutToBytes(base, NATIVE_NAME_MAX - extension.size()) + extension;
  for (int number = 1; Taken(received, candidate) && number < 1000000; ++number) {
    std::string suffix = "~" + std::to_string(number);
    candidate = directory + CutToBytes(base, NATIVE_NAME_MAX - suffix.size() - extension.size()) +
                suffix + extension;
  }
  return candidate;
}

std::string FreeForm(const std::string& path, const ReceivedThisCopy& received) {
  return transfer.nativeNames ? FreeNativeForm(path, received) : FreeDosForm(path, received);
}

// Without a display nobody can correct a name: the answer is what the
// dialog proposes, said so.
LocalNameChoice AnswerWithoutAnyone(const std::string& shown, const ReceivedThisCopy& received) {
  std::string proposal = FreeForm(shown, received);
  if (transfer.nativeNames)
    LogPrintf("rcp: %s: received as %s (no display to ask)\r\n", PrintableName(shown).c_str(),
              PrintableName(proposal).c_str());
  else
    LogPrintf("rcp: %s: received as %s (no display to ask)\r\n", shown.c_str(), proposal.c_str());
  return {LOCALNAME_ACCEPTED, proposal};
}

win::BOOL InitLocalName(win::HWND dialog, LocalNamePrompt* prompt) {
  GiveControlsTheFont(dialog);
  openPrompt = prompt;
  if (!prompt) {
    win::EndDialog(dialog, IDC_LOCAL_ABORT);
    return win::TRUE_;
  }
  win::Ctl3dSubclassDlgEx(dialog, 0xFFFF);
  // What OK takes is what the user saw: nothing in it reorders or hides.
  win::SetDlgItemText(dialog, IDC_LOCAL_NAME, WithFormattingShown(prompt->shown).c_str());
  return win::TRUE_;
}

// A name that was only too long comes back shortened, one that is no 8.3
// name or that this copy has received already in a valid free form; the
// next OK takes it.
win::BOOL AcceptLocalName(win::HWND dialog) {
  std::string entry(ENTRY_SIZE, '\0');
  int length = win::GetDlgItemText(dialog, IDC_LOCAL_NAME, entry.data(), ENTRY_SIZE);
  entry.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  if (entry.empty()) return win::TRUE_;
  static const ReceivedThisCopy nothingReceived;
  const ReceivedThisCopy& received = openPrompt ? openPrompt->received : nothingReceived;
  std::string typed = entry;
  bool valid = transfer.nativeNames ? NativeNameFits(entry) : NormaliseLastComponent(entry) != 0;
  if (!valid || Taken(received, entry)) {
    win::SetDlgItemText(dialog, IDC_LOCAL_NAME, FreeForm(typed, received).c_str());
    win::MessageBeep(0xFFFF);
    return win::TRUE_;
  }
  if (openPrompt) openPrompt->accepted = entry;
  win::EndDialog(dialog, LOCALNAME_ACCEPTED);
  return win::TRUE_;
}

}  // namespace

void ForgetShownDirectories() { lastShownDirectory.reset(); }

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
      return InitLocalName(dialog, reinterpret_cast<LocalNamePrompt*>(lParam));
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

namespace {

win::LRESULT ShowPrompt(win::HWND owner, LocalNamePrompt* prompt) {
  win::LRESULT result = win::DialogBoxParam(app.instance, LOCALFILE_TEMPLATE, owner, LOCALFILEDLG,
                                            reinterpret_cast<win::LPARAM>(prompt));
  openPrompt = nullptr;
  return result;
}

// Names kept as they are: the path as it came, asked for only where the name
// cannot be made here or this copy has received it already.
LocalNameChoice ChooseNativeName(win::HWND owner, std::string proposed,
                                 const ReceivedThisCopy& received) {
  bool taken = Taken(received, proposed);
  if (NativeNameFits(proposed) && !taken) return {LOCALNAME_ACCEPTED, std::move(proposed)};
  if (taken)
    LogPrintf("rcp: %s: this copy has already received a file of that name\r\n",
              PrintableName(proposed).c_str());
  if (!win::SomeoneToAsk()) return AnswerWithoutAnyone(proposed, received);
  LocalNamePrompt prompt;
  prompt.shown = FreeNativeForm(proposed, received);
  prompt.received = received;
  win::LRESULT result = ShowPrompt(owner, &prompt);
  if (result != LOCALNAME_ACCEPTED) return {result, {}};
  return {result, std::move(prompt.accepted)};
}

}  // namespace

// A name that is 8.3 already, and not received yet by this copy, is taken
// without a dialog: a tree of such names would otherwise build one for every
// file. The dialog shows an over-long name as it came, for the first OK to
// shorten; any other name in the free 8.3 form its OK accepts.
LocalNameChoice ChooseLocalName(win::HWND owner, std::string proposed,
                                const ReceivedThisCopy& received) {
  if (transfer.nativeNames) return ChooseNativeName(owner, std::move(proposed), received);
  LocalNamePrompt prompt;
  prompt.shown = ShownForm(std::move(proposed));
  prompt.received = received;
  std::string form = prompt.shown;
  bool valid = NormaliseLastComponent(form);
  bool shortens = !valid && NormaliseLastComponent(form);  // form: what the second OK takes
  bool taken = (valid || shortens) && Taken(received, form);
  if (valid && !taken) return {LOCALNAME_ACCEPTED, form};
  if (taken)
    LogPrintf("rcp: %s: this copy has already received a file of that name\r\n", form.c_str());
  if (!win::SomeoneToAsk()) return AnswerWithoutAnyone(prompt.shown, received);
  if (!shortens || taken) prompt.shown = FreeDosForm(prompt.shown, received);
  win::LRESULT result = ShowPrompt(owner, &prompt);
  if (result != LOCALNAME_ACCEPTED) return {result, {}};
  return {result, std::move(prompt.accepted)};
}
