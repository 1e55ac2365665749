// Dispatching the program's pending window messages in the middle of a run.
#pragma once

// With watchAbort, a message for the Send button (which reads "Abort" during
// a Send) ends the run before anything handles it.
void PumpPendingMessages(bool watchAbort);
