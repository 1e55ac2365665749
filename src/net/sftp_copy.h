// Copies over SFTP, handed to the engine as the far end of scp: a stream
// that speaks the record protocol to the engine as `scp -f` or `scp -t`
// would, and does the remote side's work with SFTP requests. So the engine's
// receiving and sending sides, with every local rule they keep, run
// unchanged over SFTP.
//
// A fetch keeps many READs in flight; a send keeps many WRITEs in flight,
// writes each file under a temporary name in its directory and renames it
// over the target only when whole (modes and times set first), so a cut
// connection never costs the old remote file; the temporary is removed on
// any failure.
#pragma once

#include <memory>
#include <string>

#include "net/winsock.h"

class SftpClient;

struct SftpCopyRequest {
  bool fetch = false;             // scp -f; else scp -t
  bool recursive = false;         // -r
  bool preserve = false;          // -p
  bool targetMustBeDir = false;   // -d
  std::string path;               // literal: no shell, no globs, relative to the remote home
  void (*failed)() = nullptr;     // called for each file or directory the copy could not do
};

// In flight at most: READ or WRITE requests, and their data together.
inline constexpr std::size_t MAX_DATA_REQUESTS = 64;
inline constexpr std::size_t MAX_DATA_IN_FLIGHT = 4 * 1024 * 1024;

// The stream over a started client.
std::unique_ptr<winsock::StreamEnd> SftpCopyStream(std::unique_ptr<SftpClient> client, SftpCopyRequest request);

// The request an scp command of the engine's asks for ("scp -r -p -f -- path");
// false when it is no such command.
bool SftpCopyRequestOf(const std::string& command, SftpCopyRequest* request, void (*failed)());
