// The command-line words: any words, as the program's arguments after its
// name (split at NUL bytes). No remote can be reached (every host name is
// unknown), so no copy may succeed, nothing may be created, and the run
// always ends.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transfer.h"
#include "fuzz/harness.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "platform/win/win.h"

namespace {
fuzz::Sandbox* sandbox;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::StartProgram(argc, argv);
  winsock::SetOverridesOnly(true);
  winsock::WSADATA data;
  winsock::WSAStartup(0x0101, &data);
  sandbox = new fuzz::Sandbox;
  ::chdir(sandbox->target().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words{"tarn"};
  for (size_t start = 0; start <= input.size() && words.size() < 12;) {
    size_t end = input.find('\0', start);
    words.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  sandbox->reset();
  fuzz::ResetTransfer();
  fuzz::BetweenInputs();
  winsock::ResetConnectAttemptCount();
  try {
    ParseCommandLineWords(static_cast<int>(words.size()), pointers.data());
  } catch (const win::Throw&) {
  }
  if (winsock::ConnectAttemptCount() != 0) fuzz::Fail("a connection was attempted", input);
  if (winsock::OpenSocketCount() != 0) fuzz::Fail("a socket was left open", input);
  if (fuzz::Checked("exit code") && transfer.outcome == RunOutcome::Copied)
    fuzz::Fail("a copy that reached no remote would end the program with code 0", input);
  if (std::string wrong = sandbox->checkOutside(); !wrong.empty()) fuzz::Fail(wrong, input);
  std::vector<std::string> names;
  bool exists = false;
  if (fuzz::ReadWholeFile(sandbox->oldFile(), &exists) != fuzz::Sandbox::OLD_CONTENT)
    fuzz::Fail("the old file changed", input);
  return 0;
}
