// What tests may do with the user interface beyond the program's own calls.
// Only tests, and the files that carry a seam, include this.
#pragma once

#include <cstdint>

#include "engine/transfer.h"

// The transfer commands run this in place of the engine (RunRcp), so a test
// sees the argument list a command builds without a network.
using RunRcpFunction = int (*)(TransferFlags, ArgList);
extern RunRcpFunction runRcpForTests;
// The commands' side of that seam: the engine, or what a test put there.
int RunTransfer(TransferFlags flags, ArgList args);

// Sees every number ShowNumber writes; null sees none.
using NumberObserver = void (*)(int controlId, std::int64_t value);
void SetNumberObserver(NumberObserver observer);
// ShowNumber's side of that seam.
void NoteNumberShown(int controlId, std::int64_t value);
