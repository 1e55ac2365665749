// The sending side's reply reader: any bytes as the remote's replies, read
// one reply after another until the run ends. A model of the rules says what
// each call returns and what goes back to the remote; the two must agree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transfer.h"
#include "fuzz/harness.h"
#include "platform/win/win.h"

namespace {

constexpr size_t TEXT_LIMIT = 511;

struct Expected {
  std::vector<int> results;  // of the calls that returned
  std::string echo;          // the error records sent back
  int errors = 0;
};

// 0x00 is ok; 0x01 a warning, 0x02 fatal, any other byte a fatal text that
// begins with itself. The text runs through its LF or 511 bytes; a cut
// warning has the rest of its line dropped. The echo is the text up to a NUL
// (a C string ends there), and always ends its line.
Expected Model(std::string_view in) {
  Expected e;
  size_t pos = 0;
  for (;;) {
    if (pos >= in.size()) return e;  // lost connection
    char code = in[pos++];
    if (code == '\0') {
      e.results.push_back(0);
      continue;
    }
    std::string text;
    if (code != '\x01' && code != '\x02') text += code;
    while (text.size() < TEXT_LIMIT && (text.empty() || text.back() != '\n')) {
      if (pos >= in.size()) return e;
      text += in[pos++];
    }
    bool cut = text.back() != '\n';
    if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul), text += '\n';
    if (cut) text.back() = '\n';
    e.echo += '\x01' + text;
    ++e.errors;
    if (code != '\x01') return e;
    if (cut) {
      while (pos < in.size() && in[pos] != '\n') ++pos;
      if (pos >= in.size()) return e;
      ++pos;
    }
    e.results.push_back(-1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::StartProgram(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::ResetTransfer();
  fuzz::ClearLog();
  Expected expected = Model(input);
  std::vector<int> results;
  {
    fuzz::Remote remote(input);
    try {
      for (;;) results.push_back(ReadReply());
    } catch (const win::Throw&) {
    }
    if (transfer.remoteSocket != winsock::INVALID_SOCKET) fuzz::Fail("the run ended with the connection open", input);
    std::string echo = remote.answers();
    if (results != expected.results)
      fuzz::Fail("results differ: " + std::to_string(results.size()) + " calls returned, " +
                     std::to_string(expected.results.size()) + " expected",
                 input);
    if (echo != expected.echo)
      fuzz::Fail("echo differs: " + fuzz::Escape(echo) + "\n*** expected: " + fuzz::Escape(expected.echo), input);
    if (std::string wrong = fuzz::CheckAnswers(echo); !wrong.empty()) fuzz::Fail(wrong, input);
  }
  if (transfer.errorCount != expected.errors)
    fuzz::Fail("error count " + std::to_string(transfer.errorCount) + ", expected " +
                   std::to_string(expected.errors),
               input);
  return 0;
}
