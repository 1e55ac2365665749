// The Remote files dialog (template 108): lists a remote directory through a
// listing source, lets the user walk the tree and writes the chosen entries
// into Dir / File. Nothing of a listing reaches a local path: only the words
// in Dir / File, which a Receive sends and whose answer the receiving side
// checks as always.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/run.h"
#include "net/address.h"
#include "net/shell_word.h"
#include "net/transport.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/browse.h"
#include "ui/ui.h"

namespace {

constexpr win::UINT WM_LIST_DIRECTORY = win::WM_USER + 100;  // posted: list browse.nextPath
constexpr std::size_t DIR_FILE_LIMIT = 255;  // what the main window reads of Dir / File
constexpr std::size_t STATUS_EVERY = 200;    // entries between two counts in the status line
constexpr const char* PARENT_ROW = "[..]";
constexpr int TAB_STOPS[] = {136, 192, 228};  // type, size, modified: dialog units

// The dialog's state, from WM_INITDIALOG to its end.
struct BrowseState {
  win::HWND dialog{};
  ListingRequest request;        // BrowseRemote: host and users; path of each listing
  std::string nextPath;          // the path the posted WM_LIST_DIRECTORY lists
  std::string listedPath;        // the directory the remote listed; empty until it says
  std::vector<RemoteEntry> entries;  // in list order, after the [..] row if there is one
  bool parentRow = false;
  bool listing = false;          // a listing runs: other commands wait for it
  bool cancelWanted = false;     // Cancel came while a listing ran
};
BrowseState browse;

win::HWND Item(int id) { return win::GetDlgItem(browse.dialog, id); }

bool IsDirectoryKind(RemoteKind kind) {
  return kind == RemoteKind::Directory || kind == RemoteKind::LinkToDirectory;
}

// Directories first, then by name as the list boxes sort: letter case aside,
// then byte order.
bool ListedBefore(const RemoteEntry& a, const RemoteEntry& b) {
  bool aDir = IsDirectoryKind(a.kind), bDir = IsDirectoryKind(b.kind);
  if (aDir != bDir) return aDir;
  auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto less = [&](char x, char y) {
    return static_cast<unsigned char>(folded(x)) < static_cast<unsigned char>(folded(y));
  };
  if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), less))
    return true;
  if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(), less))
    return false;
  return a.name < b.name;
}

const char* KindText(RemoteKind kind) {
  switch (kind) {
    case RemoteKind::File: return "file";
    case RemoteKind::Directory: return "dir";
    case RemoteKind::Link: return "link";
    case RemoteKind::LinkToDirectory: return "dir link";
    case RemoteKind::Other: break;
  }
  return "other";
}

std::string TimeText(const std::optional<ListedTime>& time) {
  if (!time) return "";
  char text[32];
  if (time->hour < 0)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", time->year, time->month, time->day);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", time->year, time->month, time->day,
                  time->hour, time->minute);
  return text;
}

std::string RowText(const RemoteEntry& entry) {
  std::string row = ShownName(entry.name) + (entry.nameCut ? "\xE2\x80\xA6" : "");
  row += '\t';
  row += KindText(entry.kind);
  if (!NameOffered(entry)) row += " (unusable)";
  row += '\t';
  if (entry.size >= 0) row += std::to_string(entry.size);
  row += '\t';
  row += TimeText(entry.modified);
  return row;
}

void SetStatus(const std::string& text) { win::SetDlgItemText(browse.dialog, IDC_BROWSE_STATUS, text.c_str()); }

std::string CountText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// A Cancel the user gave (its click, Escape, the close box), queued and not
// yet handled, ends the listing's wait as an Abort ends a copy's.
bool CancelQueued() { return RunEndQueued(Item(win::IDCANCEL), browse.dialog); }

bool ListingCancelWanted() { return browse.cancelWanted || CancelQueued(); }

// Puts each entry into the list where it sorts, as it arrives.
class DialogSink : public ListingSink {
 public:
  void Directory(const std::string& path) override {
    browse.listedPath = path;
    win::SetDlgItemText(browse.dialog, IDC_BROWSE_PATH, ShownName(path).c_str());
    if (path != "/") {
      win::SendMessage(Item(IDC_BROWSE_LIST), win::LB_INSERTSTRING, 0,
                       reinterpret_cast<win::LPARAM>(PARENT_ROW));
      browse.parentRow = true;
    }
  }
  bool Entry(RemoteEntry entry) override {
    auto at = std::upper_bound(browse.entries.begin(), browse.entries.end(), entry, ListedBefore);
    std::size_t index = static_cast<std::size_t>(at - browse.entries.begin());
    std::string row = RowText(entry);
    browse.entries.insert(at, std::move(entry));
    win::SendMessage(Item(IDC_BROWSE_LIST), win::LB_INSERTSTRING, index + (browse.parentRow ? 1 : 0),
                     reinterpret_cast<win::LPARAM>(row.c_str()));
    if (browse.entries.size() % STATUS_EVERY == 0)
      SetStatus("Listing... " + CountText(browse.entries.size()));
    return true;
  }
  bool KeepGoing() override {
    win::ProcessPlatformEvents();
    return !ListingCancelWanted();
  }
};

std::string EndText(const ListingResult& result) {
  switch (result.end) {
    case ListingEnd::Complete:
      return CountText(browse.entries.size());
    case ListingEnd::Limit:
      return "Stopped at " + CountText(browse.entries.size()) + ": the rest is not listed";
    case ListingEnd::Stopped:
    case ListingEnd::Cancelled:
      return "Listing cancelled";
    case ListingEnd::Failed:
      break;
  }
  return ShownName(result.message);
}

void ListDirectory(const std::string& path) {
  browse.listing = true;
  browse.cancelWanted = false;
  browse.entries.clear();
  browse.parentRow = false;
  browse.listedPath.clear();
  win::SendMessage(Item(IDC_BROWSE_LIST), win::LB_RESETCONTENT, 0, 0);
  win::SetDlgItemText(browse.dialog, IDC_BROWSE_PATH, path.empty() ? "(home)" : ShownName(path).c_str());
  SetStatus("Listing...");
  win::EnableWindow(Item(win::IDOK), win::FALSE_);

  ListingRequest request = browse.request;
  request.path = path;
  DialogSink sink;
  ListingResult result = ListingSourceOfWindow()(request, &sink, ListingCancelWanted);

  browse.listing = false;
  win::EnableWindow(Item(win::IDOK), win::TRUE_);
  SetStatus(EndText(result));
}

// The entry of a list row; null for the [..] row or none.
const RemoteEntry* EntryOfRow(win::LRESULT row) {
  if (row < 0) return nullptr;
  std::size_t index = static_cast<std::size_t>(row);
  if (browse.parentRow) {
    if (index == 0) return nullptr;
    --index;
  }
  return index < browse.entries.size() ? &browse.entries[index] : nullptr;
}

std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// [..] or an offered directory in the current row: that directory is listed.
bool EnterCurrentRow() {
  win::LRESULT row = win::SendMessage(Item(IDC_BROWSE_LIST), win::LB_GETCURSEL, 0, 0);
  if (row == 0 && browse.parentRow) {
    ListDirectory(ParentOf(browse.listedPath));
    return true;
  }
  const RemoteEntry* entry = EntryOfRow(row);
  if (!entry || !IsDirectoryKind(entry->kind)) return false;
  if (!NameOffered(*entry)) {
    win::MessageBeep(0xFFFF);
    return true;
  }
  ListDirectory(JoinRemotePath(browse.listedPath, entry->name));
  return true;
}

void Refuse(const std::string& why) {
  win::MessageBeep(0xFFFF);
  SetStatus(why);
}

// Ok: the selected entries, or the listed directory when none is selected.
void Accept() {
  if (browse.listedPath.empty()) return Refuse("Nothing was listed");
  win::HWND list = Item(IDC_BROWSE_LIST);
  win::LRESULT rows = win::SendMessage(list, win::LB_GETCOUNT, 0, 0);
  std::vector<std::string> names;
  for (win::LRESULT row = 0; row < rows; ++row) {
    if (win::SendMessage(list, win::LB_GETSEL, static_cast<win::WPARAM>(row), 0) <= 0) continue;
    const RemoteEntry* entry = EntryOfRow(row);
    if (!entry) continue;  // [..]
    if (!NameOffered(*entry))
      return Refuse(ShownName(entry->name) + " cannot be written into Dir / File");
    names.push_back(entry->name);
  }
  std::string words = names.empty() ? ShellWord(browse.listedPath) : DirFileWords(browse.listedPath, names);
  if (words.size() > DIR_FILE_LIMIT)
    return Refuse("Too long for Dir / File (" + std::to_string(DIR_FILE_LIMIT) + " characters)");
  // Only in the field: the settings take it when a transfer starts.
  win::SetDlgItemText(app.mainWindow, IDC_RDIR, words.c_str());
  win::EndDialog(browse.dialog, win::IDOK);
}

// Enter in the list on a directory enters it, as a double click does.
void OkOrEnter() {
  win::HWND list = Item(IDC_BROWSE_LIST);
  if (win::GetFocus() == list && win::SendMessage(list, win::LB_GETSELCOUNT, 0, 0) <= 1 &&
      EnterCurrentRow())
    return;
  Accept();
}

win::BOOL Command(win::WPARAM wParam, win::LPARAM lParam) {
  const int id = static_cast<int>(wParam);
  const win::WORD code = static_cast<win::WORD>(win::HIWORD(lParam));
  if (id == win::IDCANCEL) {
    browse.cancelWanted = true;  // a listing under way ends at its next wait
    win::EndDialog(browse.dialog, win::IDCANCEL);
    return win::TRUE_;
  }
  // A pump inside a listing (the connection's back-off) may hand us these.
  if (browse.listing) return win::TRUE_;
  if (id == win::IDOK) {
    OkOrEnter();
    return win::TRUE_;
  }
  if (id == IDC_BROWSE_LIST && code == win::LBN_DBLCLK) {
    EnterCurrentRow();
    return win::TRUE_;
  }
  return win::FALSE_;
}

}  // namespace

ListingSource ListingSourceOfWindow() {
  return TableOf(settings.transport).list;
}

win::BOOL REMOTEFILESDLG(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG:
      browse.dialog = dialog;
      win::SendMessage(win::GetDlgItem(dialog, IDC_BROWSE_LIST), win::LB_SETTABSTOPS,
                       std::size(TAB_STOPS), reinterpret_cast<win::LPARAM>(TAB_STOPS));
      win::PostMessage(dialog, WM_LIST_DIRECTORY, 0, 0);
      return win::TRUE_;
    case WM_LIST_DIRECTORY:
      ListDirectory(browse.nextPath);
      return win::TRUE_;
    case win::WM_COMMAND:
      return Command(wParam, lParam);
  }
  return win::FALSE_;
}

void BrowseRemote(win::HWND window) {
  MainFields fields;
  if (!ValidateBrowseFields(window, &fields)) return;
  std::string start;
  // A text the shell would expand in ways we cannot follow lists the home.
  if (!FirstShellWord(fields.dir, &start)) start.clear();
  browse = BrowseState{};
  // "[::1]" names the host ::1, as in a copy.
  browse.request.host = WithoutBrackets(fields.host);
  browse.request.localUser = fields.localUser;
  browse.request.remoteUser = fields.user;
  browse.nextPath = start;
  win::DialogBox(app.instance, REMOTE_FILES_TEMPLATE, app.mainWindow, REMOTEFILESDLG);
  browse = BrowseState{};
}
