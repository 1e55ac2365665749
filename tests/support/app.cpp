/*
 * Opens the program's main window for tests, with its configuration in a temporary directory, and
 * lets them read its log, watch its counter and run the engine directly. Directories from TempDir
 * go into one static list, whose destructor removes them at a normal exit. Counter values pass
 * from the number observer through RecordCounter into one shared vector, so WatchCounter has to
 * come before the run that is to be observed. The log functions use app.logControl and therefore
 * need EnsureMainWindow first.
 */
#include "support/app.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "platform/win/win.h"
#include "settings/settings.h"
#include "ui/testing.h"
#include "ui/ui.h"

namespace testapp {
namespace {

// The directories made, removed when the process ends.
struct TempDirList {
  std::vector<std::string> dirs;
  ~TempDirList() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    for (const auto& dir : dirs) std::filesystem::remove_all(dir, ignored);
  }
};

std::vector<std::string>& TempDirs() {
  static TempDirList list;
  return list.dirs;
}

void RecordCounter(int controlId, std::int64_t value) {
  if (controlId == IDC_CURDIR) CounterValues().push_back(value);
}

}  // namespace

void EnsureMainWindow() {
  if (win::IsWindow(app.mainWindow)) return;
  // Static, so a window opened after the first was destroyed uses the same directory.
  static std::string configHome = TempDir();
  setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  RegisterResources();
  app.instance = win::CurrentInstance();
  // The class outlives a destroyed window, so it may be registered already.
  if (!win::IsClassRegistered("Tarn_de_kvl")) RegisterMainClass(app.instance);
  OpenMainWindow(app.instance, win::SW_SHOWNORMAL);
  settings.localUser = "local";
}

std::string LogText() {
  auto length = win::SendMessage(app.logControl, win::WM_GETTEXTLENGTH, 0, 0);
  // One extra character for the terminating null; the resize below removes it again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  int got = win::GetWindowText(app.logControl, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(got));
  std::string clean;
  for (char c : text)
    if (c != '\r') clean += c;
  return clean;
}

void ClearLog() { win::SetWindowText(app.logControl, ""); }

std::string TempDir() {
  std::string pattern = "/tmp/tarn-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (!made) std::abort();
  TempDirs().push_back(made);
  // mkdtemp fills in the name inside pattern, so the text is copied out before pattern goes away.
  return made;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling link exists too.
  return ::lstat(path.c_str(), &status) == 0;
}

std::int64_t ModificationTime(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return -1;
  return status.st_mtime;
}

void SetModificationTime(const std::string& path, std::int64_t seconds) {
  struct utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
  ::utime(path.c_str(), &times);
}

std::vector<std::int64_t>& CounterValues() {
  static std::vector<std::int64_t> values;
  return values;
}

void WatchCounter() {
  CounterValues().clear();
  SetNumberObserver(RecordCounter);
}

bool RunWords(TransferFlags flags, std::vector<std::string> words, std::vector<std::string>* storage,
              std::vector<char*>* pointers) {
  *storage = std::move(words);
  pointers->clear();
  // Points into the strings of *storage, which must not be resized or reassigned while the
  // pointers are in use.
  for (auto& word : *storage) pointers->push_back(word.data());
  try {
    RunRcp(flags, ArgList{static_cast<int>(pointers->size()), pointers->data()});
  } catch (const win::Throw&) {
    return true;
  }
  return false;
}

std::string OdHex(std::string_view bytes) {
  std::string hex;
  // A space, two digits and the terminating null fill it exactly.
  char pair[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(pair, sizeof pair, " %02x", static_cast<unsigned char>(bytes[i]));
    hex += pair;
    if (i % 16 == 15) hex += '\n';
  }
  // Sixteen bytes have ended their line already; seventeen need this newline, and no bytes give a
  // single empty line.
  if (hex.empty() || hex.back() != '\n') hex += '\n';
  return hex;
}

}  // namespace testapp
