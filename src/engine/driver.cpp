// The transfer driver: one copy from a list of paths, in either direction.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/checks.h"
#include "engine/fetch_filter.h"
#include "engine/switches.h"
#include "engine/transfer.h"
#include "engine/view.h"
#include "log/log.h"
#include "net/address.h"
#include "net/socket_error.h"
#include "net/transport.h"
#include "platform/dos/dos.h"
#include "platform/win/win.h"
#include "settings/settings.h"

namespace {

// The parts of a remote argument once it has been cut at its ":" and "@".
struct RemoteArgument {
  char* user = nullptr;  // none when absent or empty
  std::string_view host;
  const char* path = nullptr;
};

RemoteArgument SplitRemote(char* argument, char* colon) {
  RemoteArgument remote;
  *colon = '\0';
  remote.path = colon[1] ? colon + 1 : ".";
  remote.host = argument;
  if (char* at = std::strchr(argument, '@')) {
    *at = '\0';
    remote.user = argument[0] ? argument : nullptr;
    remote.host = at + 1;
  }
  remote.host = WithoutBrackets(remote.host);
  return remote;
}

// The ':' after a host written as an IPv6 address in brackets, "[::1]:path"
// or "user@[::1]:path"; null for every other argument.
char* ColonAfterBracketedHost(char* argument) {
  char* host = argument;
  char* first = std::strpbrk(argument, "@:/");
  if (first && *first == '@') host = first + 1;
  if (*host != '[') return nullptr;
  char* close = std::strchr(host, ']');
  if (!close || close[1] != ':' || !IsBracketedIpv6(std::string_view(host, close + 1 - host))) return nullptr;
  return close + 1;
}

std::string BuildCommand(const char* direction, const char* path) {
  try {
    const char* endOfOptions = transfer.via->endOfOptionsBeforePath && path[0] == '-' ? "-- " : "";
    return std::string(transfer.commandPrefix) + ' ' + direction + ' ' + endOfOptions + path;
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory();
  }
}

// The connected socket; a connection attempt the user cancelled ends the run.
winsock::SOCKET Connect(std::string_view host, const char* remoteUser, const std::string& command) {
  RemoteLogin login{std::string(host), transfer.servicePort, settings.localUser.c_str(), remoteUser};
  winsock::SOCKET s = transfer.via->connect(login, command);
  if (s == winsock::INVALID_SOCKET) AbortIfCancelled();
  return s;
}

// The user a remote argument names, else the one the transport implies: the
// local user, or none (ssh: the ssh config's, else the login name).
const char* RemoteUserOf(const char* named) {
  if (named) return named;
  return transfer.via->defaultsToLocalUser ? settings.localUser.c_str() : nullptr;
}

// A remote copy program that ended with a failure status failed the copy (its
// status is logged); rsh tells nothing of the kind.
void NoteRemoteExit() {
  if (transfer.via->takeRemoteFailure && transfer.via->takeRemoteFailure()) NoteFailure();
}

// The end of a send: what is still buffered must reach the remote, or the
// last file did not go through.
void CloseSendingConnection() {
  winsock::SOCKET s = std::exchange(transfer.remoteSocket, winsock::INVALID_SOCKET);
  if (winsock::closesocket(s) == 0) {
    NoteRemoteExit();
    return;
  }
  AbortIfCancelled();
  LostConnection();
}

void SendToRemote(ArgList args, char* colon) {
  RemoteArgument target = SplitRemote(args.items[args.count - 1], colon);
  if (target.user && !IsValidUserName(target.user)) {
    WarnInvalidUserName(target.user);
    SendError("invalid user name");
    AbortTransfer(1);
  }
  const char* remoteUser = RemoteUserOf(target.user);
  for (int i = 0; i < args.count - 1; ++i) {
    if (transfer.remoteSocket == winsock::INVALID_SOCKET) {
      std::string command = BuildCommand("-t", target.path);
      transfer.remoteSocket = Connect(target.host, remoteUser, command);
      if (transfer.remoteSocket == winsock::INVALID_SOCKET) {
        SendError("could not connect to remote host!");
        AbortTransfer(1);
      }
      if (ReadReply() < 0) {
        SendError("no response from host");
        AbortTransfer(1);
      }
      LogPrintf("%s\r\n", command.c_str());
    }
    SendFiles(1, &args.items[i]);
  }
  CloseSendingConnection();
}

// Where a fetched source goes: the last argument, or the remote name itself.
std::string ChooseLocalTarget(const char* lastArgument, const std::string& remotePath) {
  if (lastArgument[0]) return lastArgument;
  size_t slash = remotePath.rfind('/');
  return slash == std::string::npos ? remotePath : remotePath.substr(slash + 1);
}

void FetchOne(char* source, const char* lastArgument) {
  char* colon = FindRemoteColon(source);
  if (!colon) {
    NoteFailure();
    ShowSocketError("local to local not supported!");
    return;
  }
  RemoteArgument remote = SplitRemote(source, colon);
  if (remote.user && !IsValidUserName(remote.user)) {
    WarnInvalidUserName(remote.user);
    NoteFailure();
    return;
  }
  const char* remoteUser = RemoteUserOf(remote.user);

  std::string command = BuildCommand("-f", remote.path);
  transfer.remoteSocket = Connect(remote.host, remoteUser, command);
  if (transfer.remoteSocket == winsock::INVALID_SOCKET) {
    SendError("could not connect to remote host");
    AbortTransfer(1);
  }
  LogPrintf("%s\r\n", command.c_str());

  std::string target = ChooseLocalTarget(lastArgument, remote.path);
  SetFetchRequest(remote.path);
  char* targets[] = {target.data()};
  ReceiveFiles(1, targets);
  ClearFetchRequest();
  // A close may wait (ssh's for the remote scp's end): Abort ends that wait too.
  if (winsock::closesocket(std::exchange(transfer.remoteSocket, winsock::INVALID_SOCKET)) != 0)
    AbortIfCancelled();
  NoteRemoteExit();
}

void FetchFromRemote(ArgList args) {
  const char* lastArgument = args.items[args.count - 1];
  for (int i = 0; i < args.count - 1; ++i) FetchOne(args.items[i], lastArgument);
}

}  // namespace

int RunRcp(TransferFlags flags, ArgList args) {
  transfer.outcome = RunOutcome::Copied;
  // Whatever an earlier run or command left open, this run's lines start anew.
  EndOpenLogLine();
  ForgetReceivedFiles();
  CurrentRunView().BeginRun();
  if (args.count < 2) ShowUsage();
  transfer.preserve = flags.preserve;
  transfer.recursive = flags.recursive;
  transfer.targetMustBeDir = flags.targetMustBeDir;
  transfer.transport = flags.transport;
  transfer.nativeNames = flags.nativeNames;
  dos::FindNamesExactly(flags.nativeNames);
  struct ExactForThisRun {
    ~ExactForThisRun() { dos::FindNamesExactly(false); }  // an abort's unwinding too
  } exactForThisRun;
  transfer.via = &TableOf(flags.transport);
  // A status left by an aborted run is not this run's.
  if (transfer.via->takeRemoteFailure) transfer.via->takeRemoteFailure();

  winsock::servent* service = winsock::getservbyname("cmd", "tcp");
  if (!service) {
    LogError("rcp: %s/tcp: unknown service\n", "cmd");
    AbortTransfer(1);
  }
  transfer.servicePort = service->s_port;
  if (args.count > 2) transfer.targetMustBeDir = true;
  transfer.remoteSocket = winsock::INVALID_SOCKET;
  FormatString(transfer.commandPrefix, sizeof transfer.commandPrefix,
               "%s%s%s%s", transfer.via->copyProgram, transfer.recursive ? " -r" : "", transfer.preserve ? " -p" : "",
               transfer.targetMustBeDir ? " -d" : "");

  if (char* colon = FindRemoteColon(args.items[args.count - 1])) {
    SendToRemote(args, colon);
  } else {
    FetchFromRemote(args);
  }
  return transfer.errorCount;
}

char* FindRemoteColon(char* argument) {
  if (argument[0] >= 'a' && argument[0] <= 'z' && argument[1] == ':' && argument[2] == '\\')
    return nullptr;
  if (char* colon = ColonAfterBracketedHost(argument)) return colon;
  for (char* p = argument; *p; ++p) {
    if (*p == ':') return p;
    if (*p == '/') return nullptr;
  }
  return nullptr;
}

int ParseCommandLine() { return ParseCommandLineWords(win::ArgCount(), win::ArgWords()); }

int ParseCommandLineWords(int count, char** words) {
  SwitchWords read = ReadSwitchWords(count, words, CommandLineDefaults());
  if (!read.error.empty()) {
    LogError("%s", read.error.c_str());
    transfer.outcome = RunOutcome::UsageError;
    return 0;
  }
  // The command line's ssh options are this copy's alone, however it ends.
  struct SwitchLines {
    void (*take)(std::vector<std::string>);
    ~SwitchLines() {
      if (take) take({});
    }
  } switchLines{TableOf(read.switches.flags.transport).takeSwitchLines};
  if (switchLines.take) switchLines.take(read.switches.sshLines);
  ArgList args{count - read.first, words + read.first};
  int errors = RunRcp(read.switches.flags, args);
  if (errors != 0) NoteFailure();
  return errors == 0 ? 1 : 0;
}
