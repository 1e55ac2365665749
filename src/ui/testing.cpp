// The seams of the user interface.
#include "ui/testing.h"

RunRcpFunction runRcpForTests = RunRcp;

int RunTransfer(TransferFlags flags, ArgList args) { return runRcpForTests(flags, args); }

namespace {

NumberObserver numberObserver = nullptr;  // tests, while they watch a counter

}  // namespace

void SetNumberObserver(NumberObserver observer) { numberObserver = observer; }

void NoteNumberShown(int controlId, std::int64_t value) {
  if (numberObserver) numberObserver(controlId, value);
}
