// The local side of the main window: the file list of the current directory,
// the drive list and the pattern.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "ui/commands.h"
#include "ui/ui.h"

namespace {

constexpr int PATTERN_SIZE = 14;  // 13 characters, as the pattern field allows

// Names kept as Linux has them show the directory as Linux writes it; the
// DOS names as c:\dir.
constexpr const char* LINUX_ROOT_ENTRY = "/";

char PathSeparator() { return settings.nativeNames ? '/' : '\\'; }
std::string RootOf(char letter) {
  return settings.nativeNames ? std::string("/") : std::string(1, letter) + ":\\";
}

std::string ShownPath(char letter, const std::string& dir) {
  std::string path = RootOf(letter) + dir;
  for (char& c : path)
    if (c == '\\') c = PathSeparator();
  return path;
}

// One attempt at listing drive letter (0: the current drive); 1 when listed.
int ListDrive(char letter) {
  win::HWND window = app.mainWindow;
  win::UINT oldMode = win::SetErrorMode(win::SEM_FAILCRITICALERRORS);
  if (letter != 0)
    dos::chdrive(letter - 'a' + 1);
  else
    letter = ui.currentDrive;
  std::string dir;
  bool read = letter >= 'a' && letter <= 'z' && dos::getcurdir(letter - 'a' + 1, &dir);
  win::SetErrorMode(oldMode);
  if (!read) {
    win::MessageBeep(0xFFFF);
    return 0;
  }
  ui.currentDrive = letter;
  ui.currentDir = dir;

  char pattern[PATTERN_SIZE] = {};
  win::GetDlgItemText(window, IDC_PATTERN, pattern, PATTERN_SIZE);
  // Only the last component is a pattern, and never a directory's name: a
  // path or a directory typed into the field made DlgDirList list (and
  // enter) another directory than the current one, a level further at every
  // refresh for "..", while a Receive still wrote into the current one.
  std::string name = pattern;
  std::size_t cut = name.find_last_of("\\/:");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  dos::Stat named;
  if (name.empty() || (name.find_first_of("*?") == std::string::npos &&
                       dos::stat(name.c_str(), &named) == 0 && named.isDirectory))
    name = "*.*";
  // DlgDirList leaves only the pattern in the listing path; never longer.
  std::string listing = std::string(1, letter) + ":\\" + dir + (dir.empty() ? "" : "\\") + name;
  win::DlgDirList(window, listing.data(), IDC_FILES, IDC_CURDIR, win::DDL_READONLY | win::DDL_DIRECTORY);
  win::DlgDirListComboBox(window, listing.data(), IDC_DRIVES, 0, win::DDL_DRIVES);
  std::string entry = std::string("[-") + letter + "-]";
  if (settings.nativeNames) {
    // One tree under /: its root stands for the one drive.
    entry = LINUX_ROOT_ENTRY;
    win::HWND drives = win::GetDlgItem(window, IDC_DRIVES);
    win::SendMessage(drives, win::CB_RESETCONTENT, 0, 0);
    win::SendMessage(drives, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(LINUX_ROOT_ENTRY));
  }
  win::SendMessage(win::GetDlgItem(window, IDC_DRIVES), win::CB_SELECTSTRING,
                   static_cast<win::WPARAM>(-1), reinterpret_cast<win::LPARAM>(entry.c_str()));
  ui.currentPath = ShownPath(letter, dir);
  if (settings.nativeNames) win::SetDlgItemText(window, IDC_CURDIR, ui.currentPath.c_str());
  // Nothing is selected after a refresh.
  win::EnableWindow(win::GetDlgItem(window, IDC_SEND), win::FALSE_);
  return 1;
}

// The current directory of a drive that is still there is gone when another
// program removed it. Trying other drives cannot mend that: the nearest
// directory left on the path last shown (itself first, for one made anew
// under the same name; the drive's root at the last) becomes current.
bool ListNearestExistingDirectory(char letter) {
  const std::string root = RootOf(letter);
  std::string candidate = ui.currentPath.rfind(root, 0) == 0 ? ui.currentPath : root;
  for (;;) {
    if (dos::chdir(candidate.c_str()) == 0) return ListDrive(letter) != 0;
    if (candidate.size() <= root.size()) return false;
    std::size_t cut = candidate.rfind(PathSeparator());
    candidate = cut < root.size() ? root : candidate.substr(0, cut);
  }
}

// After drive letter could not be listed: the nearest directory left on
// that drive, or, for a drive that is not there, the last drive that worked,
// then c to y.
void ListAnotherPlace(char letter) {
  const std::vector<char> drives = dos::Drives();
  bool driveThere = std::find(drives.begin(), drives.end(), letter) != drives.end();
  if (driveThere && ListNearestExistingDirectory(letter)) return;
  if (ui.currentDrive == 0 || !ListDrive(ui.currentDrive)) {
    for (char other = 'c'; other <= 'y'; ++other)
      if (ListDrive(other)) break;
  }
}

}  // namespace

int RefreshFileList(char letter) {
  const char drive = letter != 0 ? letter : ui.currentDrive;
  if (ListDrive(letter)) return 1;
  ListAnotherPlace(drive);
  return 0;
}

void ChooseDrive(win::HWND window) {
  win::HWND drives = win::GetDlgItem(window, IDC_DRIVES);
  win::LRESULT index = win::SendMessage(drives, win::CB_GETCURSEL, 0, 0);
  if (index == win::CB_ERR) return;
  char entry[1024] = {};
  win::SendMessage(drives, win::CB_GETLBTEXT, static_cast<win::WPARAM>(index),
                   reinterpret_cast<win::LPARAM>(entry));
  // Drive entries read [-x-], or / for the one drive of Linux paths.
  RefreshFileList(std::strcmp(entry, LINUX_ROOT_ENTRY) == 0 ? 'c' : entry[2]);
}

std::string ListItemText(win::HWND list, int index) {
  win::LRESULT length = win::SendMessage(list, win::LB_GETTEXTLEN, static_cast<win::WPARAM>(index), 0);
  if (length < 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  win::SendMessage(list, win::LB_GETTEXT, static_cast<win::WPARAM>(index),
                   reinterpret_cast<win::LPARAM>(text.data()));
  text.resize(std::strlen(text.c_str()));
  return text;
}

// A directory is listed as [name]: only that first and last bracket are the
// list's own, so [draft].txt and [a]b] keep theirs. A file may be named [x]
// itself; it is that file unless x is a directory.
ListedEntry ListedName(const std::string& text) {
  bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (!bracketed) return {text, false};
  std::string inner = text.substr(1, text.size() - 2);
  dos::Stat status;
  bool innerIsDirectory = dos::stat(inner.c_str(), &status) == 0 && status.isDirectory;
  if (!innerIsDirectory && dos::stat(text.c_str(), &status) == 0 && !status.isDirectory)
    return {text, false};
  return {inner, true};
}

void EnterListedDirectory(win::HWND window) {
  win::HWND files = win::GetDlgItem(window, IDC_FILES);
  win::LRESULT index = win::SendMessage(files, win::LB_GETCURSEL, 0, 0);
  if (index == win::LB_ERR) return;
  ListedEntry entry = ListedName(ListItemText(files, static_cast<int>(index)));
  if (!entry.directory) return;
  // A directory that cannot be entered lists the unchanged one again.
  dos::chdir(entry.name.c_str());
  RefreshFileList(0);
}
