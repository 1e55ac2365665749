// The Remote files dialog behind the main window's Browse button: a listing
// of a remote directory, whose chosen entries go into Dir / File.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/shown_text.h"
#include "net/listing.h"
#include "platform/win/win.h"

inline constexpr int REMOTE_FILES_TEMPLATE = 108;
inline constexpr int IDC_BROWSE_PATH = 801;    // the directory listed
inline constexpr int IDC_BROWSE_LIST = 802;    // [..], then directories, then the rest
inline constexpr int IDC_BROWSE_STATUS = 803;  // how the listing went

// A listing source: the listing script over rsh or over ssh, as the
// transport chosen.
using ListingSource = ListingResult (*)(const ListingRequest&, ListingSink*, bool (*cancelWanted)());
ListingSource ListingSourceOfWindow();

// Browse: checks Host and User as a copy does, opens the dialog at the
// directory Dir / File names, and on Ok writes the choice into Dir / File.
void BrowseRemote(win::HWND window);
win::BOOL REMOTEFILESDLG(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
void RegisterBrowseTemplate();

// Names as the dialog shows them: ShownName (log/shown_text.h).
// Whether an entry can be written into Dir / File and fetched exactly: a
// whole name of printable UTF-8, no "/", not "." or "..".
bool NameOffered(const RemoteEntry& entry);
// The first word of a shell text as a literal path ("~/x" is x, relative to
// the home); false when the shell would expand it in a way we cannot.
bool FirstShellWord(std::string_view text, std::string* word);
// dir/name for each name, each as one shell word, joined by blanks.
std::string DirFileWords(const std::string& dir, const std::vector<std::string>& names);
std::string JoinRemotePath(const std::string& dir, const std::string& name);
