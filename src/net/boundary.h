// Inside the sockets boundary: the state its files share. Only
// src/net/winsock*.cpp, streams.cpp, names.cpp and testing.cpp include this.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/winsock.h"

namespace winsock::detail {

// 64 KiB stays in the processor's cache between the copies; larger buffers
// measured no faster.
constexpr std::size_t kBufferSize = 64 * 1024;

// One socket's buffers.
struct Socket {
  int fd = -1;
  bool connected = false;          // set by a successful connect
  std::vector<char> out;           // accepted by send, not yet taken by the kernel
  std::vector<char> in;            // kBufferSize bytes; [inStart, inEnd) not yet delivered
  std::size_t inStart = 0;
  std::size_t inEnd = 0;
  int writeError = 0;              // set by a failed flush; every later send fails with it
  bool trickling = false;          // set by a bulk read that found little; the next one lets it gather
  bool hardClose = false;          // setsockopt SO_LINGER on with 0: closesocket never waits
  std::unique_ptr<StreamEnd> stream;  // AdoptStream: reads and writes go to it, not to fd
};

struct HostOverride {
  std::string officialName;
  std::vector<std::string> addresses;
};

// What gethostbyname, getservbyname and inet_ntoa hand out; each call
// overwrites its own part, as Windows Sockets does.
struct LookupResults {
  std::string hostName;
  std::vector<std::string> hostAliases;
  std::vector<char*> hostAliasList;
  std::vector<std::array<char, 4>> hostAddresses;
  std::vector<char*> hostAddressList;
  hostent host{};
  std::string serviceName;
  std::vector<std::string> serviceAliases;
  std::vector<char*> serviceAliasList;
  std::string serviceProto;
  servent service{};
  char dotted[16] = {};
};

struct Boundary {
  int lastError = 0;                  // set by each failed call and WSASetLastError
  int startups = 0;                   // WSAStartup adds one, WSACleanup takes one off
  BlockingHook hook = nullptr;        // WSASetBlockingHook sets, WSAUnhookBlockingHook clears
  bool inHook = false;                // true while the hook runs inside a blocking call
  bool cancelRequested = false;       // WSACancelBlockingCall sets in the hook; the waiting call takes it
  int connectAttempts = 0;            // connect adds one, ResetConnectAttemptCount clears
  bool sentSinceRead = false;         // a write to a peer sets, the next wait to read clears
  bool answersCameSoon = false;       // each wait to read after a write sets: it ended within kSpin
  bool streamCameSoon = false;        // each wait to read sets: it ended within kStreamSpin
  std::chrono::steady_clock::time_point nextHook{};  // ServeHookWhenDue sets when it runs the hook
  std::chrono::steady_clock::time_point (*hookClock)() = nullptr;  // SetHookClockForTests; tests set
  std::optional<std::chrono::steady_clock::time_point> waitLimit;  // WaitLimit sets and puts back
  std::map<SOCKET, std::unique_ptr<Socket>> sockets;  // socket adds, closesocket removes
  // AdoptStream's next handle: above every descriptor, since streams may
  // share one (channels of one ssh session) or have none.
  SOCKET nextStreamHandle = 1 << 24;
  std::map<std::string, HostOverride> hostOverrides;  // keyed by lower-case name; tests set
  bool overridesOnly = false;         // SetOverridesOnly; tests set
  LookupResults results;
};
extern Boundary state;

int CodeOf(int error);
// Sets the last error; SOCKET_ERROR.
int Fail(int code);
int FailWithErrno();
// Our address family in POSIX's numbers; nothing for one we do not know.
std::optional<int> PosixFamily(int family);
// The socket s names, or null with the call's failure code set.
Socket* Enter(SOCKET s);
// Waits until fd is ready for events, calling the hook meanwhile; 0, or a
// code: WSAETIMEDOUT once until (or a WaitLimit's time) has passed.
int Wait(int fd, short events, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
// Sleeps until fd is readable or ms have passed; 0, or WSAEINTR.
int WaitAWhile(int fd, int ms);


// A POSIX socket address.
struct PosixAddress {
  ::sockaddr_storage storage{};
  socklen_t length = 0;
  const ::sockaddr* get() const { return reinterpret_cast<const ::sockaddr*>(&storage); }
};

// address (a sockaddr_in or sockaddr_in6 of length bytes) in POSIX form; 0,
// or the code.
int ToPosix(const sockaddr* address, int length, PosixAddress* out);

// Takes fd into the boundary's table with both buffers ready; fd is the handle.
SOCKET Register(int fd, bool connected);
void CloseWithoutFlush(Socket& socket);

}  // namespace winsock::detail
