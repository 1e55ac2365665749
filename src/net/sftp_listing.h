// The Browse dialog's listing over SFTP, on a client of our own.
#pragma once

#include <string>

#include "net/listing.h"

class SftpClient;

// Starts the client's session and lists path on it (empty: the remote home;
// a path that is no directory lists its directory part), the directory as
// the server names it canonically. Everything the server sends counts
// toward the listing's bounds: entries ("." and ".." too), rounds and bytes.
ListingResult ListOverSftp(SftpClient& client, const std::string& path, ListingSink* sink);

// The most a listing takes from the server, all packets together.
inline constexpr std::uint64_t MAX_LISTING_BYTES = 32 * 1024 * 1024;
