// The receiving side as a whole: any bytes from the remote, into a fresh
// target directory that holds an old file.
//
// Input: one byte of switches, the requested remote path up to the first
// LF, then the bytes the remote sends. Switches: 1 -r, 2 -p, 4 -d,
// 8 and 16 choose the target (the directory, a new name in it, the old file,
// the directory with a trailing "/"), 32 makes the name prompt end the run
// instead of taking a name of its own.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/fetch_filter.h"
#include "engine/transfer.h"
#include "fuzz/harness.h"
#include "platform/win/testing.h"
#include "platform/win/win.h"
#include "ui/ui.h"

namespace {

fuzz::Sandbox* sandbox;
bool promptAborts = false;
unsigned promptsAnswered = 0;  // this input's; each pick is a name of its own

// The name prompt shows only for a name that is not 8.3: a user either picks
// a name of their own in the proposed directory or ends the run. The prompt
// refuses a name this copy has already received, so every pick is new.
void AnswerPrompt(win::HWND dialog, int) {
  if (promptAborts) {
    win::testing::Click(win::GetDlgItem(dialog, 203));
    return;
  }
  std::string proposed = win::testing::WindowText(win::GetDlgItem(dialog, 202));
  size_t separator = proposed.rfind('\\');
  char name[16];
  std::snprintf(name, sizeof name, "pk%06u.dat", promptsAnswered++ % 1000000);
  std::string picked = (separator == std::string::npos ? "" : proposed.substr(0, separator + 1)) + name;
  win::SetDlgItemText(dialog, 202, picked.c_str());
  win::testing::Click(win::GetDlgItem(dialog, win::IDOK));
}

// True when content is the whole data of some C record of the stream. File
// data ends no line, so a record may begin anywhere.
bool IsWholeFileOfStream(std::string_view stream, const std::string& content) {
  for (size_t at = stream.find('C'); at != std::string_view::npos; at = stream.find('C', at + 1)) {
    size_t end = stream.find('\n', at);
    if (end == std::string_view::npos) break;
    std::string_view record = stream.substr(at, end - at);
    if (record.size() <= 6 || record[5] != ' ') continue;
    std::string_view fields = record.substr(6);
    size_t blank = fields.find(' ');
    if (blank == std::string_view::npos || blank >= 19) continue;  // an empty size is 0
    bool digits = true;
    std::uint64_t size = 0;
    for (char c : fields.substr(0, blank)) {
      digits = digits && c >= '0' && c <= '9';
      size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && size == content.size() && stream.substr(end + 1, size) == content) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::StartProgram(argc, argv);
  sandbox = new fuzz::Sandbox;
  win::testing::SetDialogHandler(AnswerPrompt);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  unsigned switches = static_cast<unsigned char>(input[0]);
  std::string_view rest = input.substr(1);
  size_t lineEnd = rest.find('\n');
  std::string requested(rest.substr(0, std::min<size_t>(lineEnd, 200)));
  std::string_view stream = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);

  sandbox->reset();
  fuzz::ResetTransfer();
  fuzz::BetweenInputs();
  transfer.recursive = switches & 1;
  transfer.preserve = switches & 2;
  transfer.targetMustBeDir = switches & 4;
  promptAborts = switches & 32;
  promptsAnswered = 0;
  std::string target = sandbox->target();
  switch ((switches >> 3) & 3) {
    case 1: target += "/new"; break;
    case 2: target = sandbox->oldFile(); break;
    case 3: target += "/"; break;
  }

  fuzz::Remote remote(stream);
  SetFetchRequest(requested);
  char* targets[] = {target.data()};
  try {
    ReceiveFiles(1, targets);
  } catch (const win::Throw&) {
  }
  ClearFetchRequest();
  std::string answers = remote.answers();

  if (std::string wrong = fuzz::CheckAnswers(answers); !wrong.empty())
    fuzz::Fail(wrong + "\n*** answers: " + fuzz::Escape(answers), input);
  if (std::string wrong = sandbox->checkOutside(); !wrong.empty()) fuzz::Fail(wrong, input);
  if (!fuzz::Checked("old file whole")) return 0;
  bool exists = false;
  std::string old = fuzz::ReadWholeFile(sandbox->oldFile(), &exists);
  if (!exists) fuzz::Fail("the old file is gone", input);
  if (old != fuzz::Sandbox::OLD_CONTENT && !IsWholeFileOfStream(stream, old))
    fuzz::Fail("the old file holds neither its old content nor a whole received file: " +
                   fuzz::Escape(old.substr(0, 200)),
               input);
  return 0;
}
