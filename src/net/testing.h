// What tests may do with the sockets boundary and the remote command
// connection beyond the program's own calls. Only tests, and the files that
// carry a seam, include this.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/winsock.h"

namespace winsock {

// For tests: the result gethostbyname and getaddrinfo give for name, instead
// of asking the resolver (name without regard to case). addresses are dotted
// decimal or IPv6 text ("::1"), in the order the look-ups give them
// (gethostbyname the IPv4 ones only); an empty list makes the look-up fail.
void SetHostOverride(const std::string& name, const std::string& officialName,
                     const std::vector<std::string>& addresses);
void ClearHostOverrides();
// For tests: while on, a name without an override is not found (dotted
// numbers too), so a test can hand the engine any host name and reach
// nothing but the peers it set up.
void SetOverridesOnly(bool on);
// For tests: takes over fd, one end of a connected stream socket pair (no
// network), as a connected socket; closesocket releases it.
SOCKET AdoptConnectedSocket(int fd);
// For tests: the number of sockets the boundary holds open.
int OpenSocketCount();
// For tests: the clock that decides when the blocking hook is due (null:
// the steady clock), so a test can count the hook's calls per time passed.
void SetHookClockForTests(std::chrono::steady_clock::time_point (*now)());
// For tests: the number of connect calls since the last reset.
int ConnectAttemptCount();
void ResetConnectAttemptCount();

}  // namespace winsock

struct KnownHostsPolicy;
// For tests: the known_hosts policy every host key is checked by, instead
// of the one ssh_config gives (null: ssh_config's again).
void SetKnownHostsPolicyForTests(const KnownHostsPolicy* policy);
// For tests: the system-wide ssh_config read after the user's (empty:
// /etc/ssh/ssh_config), so a test does not depend on the machine's.
void SetSshSystemConfigForTests(const std::string& path);

// Every PumpMessagesFor limit since the last reset; none are kept before
// the first.
const std::string& PumpHistoryForTests();
void ResetPumpHistoryForTests();
// The connection's side of that seam: one back-off pause of limit seconds.
void NotePumpLimit(std::int32_t limit);
