// The transfer engine: one rcp copy from a list of paths and three switches.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/run.h"
#include "net/transport.h"
#include "net/winsock.h"
#include "settings/settings.h"

struct TransferFlags {
  bool preserve = false;         // -p
  bool recursive = false;        // -r
  bool targetMustBeDir = false;  // -d
  Transport transport = DEFAULT_TRANSPORT;  // -S
  bool nativeNames = false;      // -N, or the setting: names as Linux has them
};

// Elements 0..count-2 are sources, count-1 the target; the engine may change
// the strings during a run.
struct ArgList {
  int count = 0;
  char** items = nullptr;
};

// The sending side's block buffer, allocated at first use and kept.
struct TransferBuffer {
  std::uint32_t capacity = 0;  // size last asked for; 0 while no block exists
  std::unique_ptr<char[]> data;
};

struct TransferState {
  winsock::SOCKET remoteSocket = winsock::INVALID_SOCKET;  // set on connect; none between runs
  bool preserve = false;         // RunRcp, from the run's flags
  bool recursive = false;        // RunRcp
  bool targetMustBeDir = false;  // RunRcp; forced on for more than one source
  Transport transport = DEFAULT_TRANSPORT;  // RunRcp, from the run's flags
  bool nativeNames = false;      // RunRcp, from the run's flags
  const TransportTable* via = &RSH_TRANSPORT;  // RunRcp: the table of transport
  char commandPrefix[64] = {};   // RunRcp: "rcp -r -p -d" as switched on
  std::uint16_t servicePort = 0; // RunRcp: the "cmd" port, network order
  int errorCount = 0;            // the remote's warnings and fatals since start; never reset
  std::int64_t bytesMoved = 0;   // caller sets 0; both sides add the data moved
  TransferBuffer sendBuffer;     // the sending side, at its first file
  RunOutcome outcome = RunOutcome::Copied;  // RunRcp resets; each failure of the run sets it
};
extern TransferState transfer;

int RunRcp(TransferFlags flags, ArgList args);
char* FindRemoteColon(char* argument);
// 1 when the copy counted no errors, else 0.
int ParseCommandLine();
// The same for the given words (word 0, the program, is skipped).
int ParseCommandLineWords(int count, char** words);


// Control channel.
int ReadReply();
// Logs a warning as an error line and sends it to the remote as a warning
// record. It only writes: the caller counts the failure (NoteFailure) or
// ends the run (AbortTransfer), as a utility warns and then sets its status.
void SendError(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void LostConnection();

// Sending and receiving sides.
int SendFiles(int count, char** paths);
int ReceiveFiles(int count, char** targets);
// A new run: no file counts as received by it yet.
void ForgetReceivedFiles();
