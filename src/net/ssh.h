// The ssh transport: OpenSSH's scp at the far end of an ssh channel, handed
// to the engine as a connected socket of the sockets boundary, and the
// Browse dialog's SFTP listing. Only src/net/ssh*.cpp include libssh:
// ssh_session.cpp (connect, host keys, logins), ssh_channel.cpp (the remote
// command as a socket), ssh_sftp.cpp (the listing); ssh_private.h holds what
// they share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/listing.h"
#include "net/winsock.h"

// A passphrase, a password or a server's question, typed into answer (size
// bytes with its NUL; shown as typed only with echo). False: the user
// cancelled.
using SshQuestion = bool (*)(const char* title, const char* prompt, bool echo, char* answer, std::size_t size);

// What only the user can answer; start-up installs it. Each is called from
// Tarn's own code between two libssh calls, never inside one, and may unwind
// (the user's Abort).
struct SshAsker {
  // A host key known_hosts does not know: true trusts it and remembers it.
  bool (*trustHostKey)(const char* host, const char* keyType, const char* fingerprint);
  // A key other than the one remembered: the user is told, nothing is asked.
  void (*refuseHostKey)(const char* text);
  SshQuestion ask;
};
// Null, or while nobody can answer a dialog (win::SomeoneToAsk): an unknown
// host key is refused, and a secret is asked on the terminal (below) or not
// at all.
void SetSshAsker(const SshAsker* asker);
// Asks for passphrases, passwords and the server's questions while nobody
// can answer a dialog but standard input is a terminal, as OpenSSH's client
// asks there. Host keys are never trusted from the terminal.
void SetSshTerminalQuestion(SshQuestion ask);

// Connects to host (a name, or a Host of ~/.ssh/config with its HostName,
// Port, User and IdentityFile) as remoteUser (null: the config's User, else
// the login name), checks its key against ~/.ssh/known_hosts, logs in and
// runs command. The connected socket, or INVALID_SOCKET after the reason was
// logged; WSAEINTR is then left when the user cancelled or aborted.
winsock::SOCKET SshConnect(const std::string& host, const char* remoteUser, const std::string& command);
// As SshConnect, but command (an scp command as the engine makes it) is done
// over SFTP by our own client: the socket speaks scp's records to the engine.
winsock::SOCKET SftpConnect(const std::string& host, const char* remoteUser, const std::string& command);

// Lists request.path over SFTP on a session connected and logged in as for
// SshConnect (request.remoteUser empty: the config's User, else the login
// name): the path canonical as the server gives it (the remote home when
// empty; a path that is no directory lists its directory part), every entry
// with the kind, size and time of its attributes. Every wait goes through
// the boundary's blocking hook; the caller's hook cancels them.
ListingResult SshList(const ListingRequest& request, ListingSink* sink);

// True, once, after a remote command of this transport ended with a status
// other than 0 or none at all (logged when it ended).
bool SshTakeRemoteFailure();

// The directory that stands for ~/.ssh: config, known_hosts, keys. Empty
// (the default): .ssh in $HOME, else in the login's home directory.
void SetSshDirectory(const std::string& dir);

// The ssh options of the command line as ssh_config lines ("Port 2222",
// "IdentityFile /x", "ProxyJump a,b", each -o as "Option value"), in their
// order. They come before ~/.ssh/config, as OpenSSH's command line does (the
// first value wins); empty: none. Until another call replaces them.
void SetSshCommandLineOptions(std::vector<std::string> lines);
