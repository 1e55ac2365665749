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

struct Expected {
  std::vector<int> results;  // of the calls that returned
  std::string echo;          // the error records sent back
  int errors = 0;
};

Expected Model(std::string_view in) {
  Expected e;
  size_t pos = 0;
  for (;;) {
    fuzz::Reply reply = fuzz::NextReply(in, &pos);
    // A warning lost while its rest was dropped has been echoed already.
    if (!reply.echo.empty()) e.echo += reply.echo, ++e.errors;
    if (reply.kind == fuzz::Reply::Ok) e.results.push_back(0);
    else if (reply.kind == fuzz::Reply::Warning) e.results.push_back(-1);
    else return e;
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
  fuzz::BetweenInputs();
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
