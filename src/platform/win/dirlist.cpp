// Directory lists in a list box or combo box, from the DOS file services:
// files that match the pattern, every subdirectory as [name] (the parent
// as [..], not at the root), drives as [-x-].
#include <cctype>
#include <cstring>

#include "platform/dos/ascii.h"
#include "platform/dos/dos.h"
#include "platform/win/internal.h"

namespace win {
namespace {

struct Spec {
  std::string directory;  // with its drive and a final separator; empty: the current one
  std::string pattern;
};

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

Spec Split(const char* text) {
  std::string spec(text ? text : "");
  Spec result;
  std::size_t cut = spec.find_last_of("\\/");
  if (cut == std::string::npos && spec.size() >= 2 && spec[1] == ':') cut = 1;
  if (cut == std::string::npos) {
    result.pattern = spec;
  } else {
    result.directory = spec.substr(0, cut + 1);
    result.pattern = spec.substr(cut + 1);
  }
  // A directory named without a pattern lists all of it, as on Windows.
  dos::Stat status;
  if (!result.pattern.empty() && !HasWildcard(result.pattern) &&
      dos::stat(spec.c_str(), &status) == 0 && status.isDirectory) {
    result.directory = spec + "\\";
    result.pattern.clear();
  }
  if (result.pattern.empty()) result.pattern = "*.*";
  return result;
}

bool EnterDirectory(const std::string& directory) {
  if (directory.empty()) return true;
  std::string path = directory;
  if (path.size() >= 2 && path[1] == ':') {
    int drive = dos::FoldCase(path[0]) - 'a' + 1;
    if (dos::chdrive(drive) != 0) return false;
    if (path.size() == 2) return true;
  }
  bool root = path.size() == 1 || (path.size() == 3 && path[1] == ':');
  if (!root) path.pop_back();  // the final separator
  return dos::chdir(path.c_str()) == 0;
}

std::string CurrentDirectory() {
  int drive = dos::getdrive();
  std::string directory;
  dos::getcurdir(drive, &directory);
  return std::string(1, static_cast<char>('a' + drive - 1)) + ":\\" + directory;
}

bool AtRoot() {
  std::string directory;
  return dos::getcurdir(dos::getdrive(), &directory) && directory.empty();
}

// A DOS path takes a backslash for a separator: an entry whose name holds
// one would be reached as another file (sub\f as f in sub).
bool Nameable(const std::string& name) { return name.find('\\') == std::string::npos; }

// The entries of a list, in the forms the program reads; false when the
// directory cannot be read.
bool Entries(const std::string& pattern, UINT fileType, std::vector<std::string>* out) {
  // On Windows DDL_DRIVES brings DDL_EXCLUSIVE with it: no files then.
  if (!(fileType & (DDL_DRIVES | DDL_EXCLUSIVE))) {
    std::vector<dos::DirEntry> files;
    if (!dos::FindFiles(pattern, &files)) return false;
    for (const dos::DirEntry& file : files) {
      if (file.attributes & (dos::A_SUBDIR | dos::A_HIDDEN | dos::A_SYSTEM)) continue;
      if (!Nameable(file.name)) continue;
      if ((file.attributes & dos::A_RDONLY) && !(fileType & DDL_READONLY)) continue;
      out->push_back(file.name);
    }
  }
  if (fileType & DDL_DIRECTORY) {
    std::vector<dos::DirEntry> all;
    if (!dos::FindFiles("*.*", &all)) return false;
    bool root = AtRoot();
    for (const dos::DirEntry& entry : all) {
      if (!(entry.attributes & dos::A_SUBDIR) || entry.name == "." || !Nameable(entry.name)) continue;
      bool parent = entry.name == "..";
      if (parent ? root : (entry.attributes & dos::A_HIDDEN) != 0) continue;
      out->push_back("[" + entry.name + "]");
    }
  }
  if (fileType & DDL_DRIVES) {
    for (char drive : dos::Drives())
      out->push_back(std::string("[-") +
                     dos::FoldCase(drive) + "-]");
  }
  return true;
}

void Fill(HWND control, UINT reset, UINT add, const std::vector<std::string>& entries) {
  if (control == NULL_HWND) return;
  SendMessage(control, reset, 0, 0);
  for (const std::string& entry : entries)
    SendMessage(control, add, 0, reinterpret_cast<LPARAM>(entry.c_str()));
}

// What both calls share; reset and add are the list's or the combo's messages.
int DirList(HWND dialog, char* spec, int controlId, int staticId, UINT fileType, UINT reset,
            UINT add) {
  Spec parts = Split(spec);
  if (!EnterDirectory(parts.directory)) return 0;
  std::vector<std::string> entries;
  if (!Entries(parts.pattern, fileType, &entries)) return 0;
  if (controlId != 0) Fill(GetDlgItem(dialog, controlId), reset, add, entries);
  if (staticId != 0) SetDlgItemText(dialog, staticId, CurrentDirectory().c_str());
  if (spec && parts.pattern.size() <= std::strlen(spec))
    std::memcpy(spec, parts.pattern.c_str(), parts.pattern.size() + 1);
  return 1;
}

}  // namespace

int DlgDirList(HWND dialog, char* spec, int listId, int staticId, UINT fileType) {
  return DirList(dialog, spec, listId, staticId, fileType, LB_RESETCONTENT, LB_ADDSTRING);
}

int DlgDirListComboBox(HWND dialog, char* spec, int comboId, int staticId, UINT fileType) {
  return DirList(dialog, spec, comboId, staticId, fileType, CB_RESETCONTENT, CB_ADDSTRING);
}

}  // namespace win
