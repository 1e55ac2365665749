// The seams of the sockets boundary and the remote command connection.
#include "net/testing.h"

#include <fcntl.h>

#include "net/boundary.h"
#include "platform/dos/ascii.h"

namespace winsock {
using namespace detail;

void SetHostOverride(const std::string& name, const std::string& officialName,
                     const std::vector<std::string>& addresses) {
  // Folding A-Z makes "Host" and "HOST" one key, so a later call for either replaces the earlier
  // entry.
  state.hostOverrides[dos::Lowercased(name)] = HostOverride{officialName, addresses};
}

void ClearHostOverrides() { state.hostOverrides.clear(); }

void SetOverridesOnly(bool on) { state.overridesOnly = on; }

SOCKET AdoptConnectedSocket(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // Wait() sleeps in poll() and calls the hook between slices; a descriptor left blocking could
  // stall inside the kernel instead. On failure nothing is registered, so fd stays the caller's to
  // close.
  if (fd < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno();
  return Register(fd, true);
}

int OpenSocketCount() { return static_cast<int>(state.sockets.size()); }

void SetHookClockForTests(std::chrono::steady_clock::time_point (*now)()) {
  state.hookClock = now;
  state.nextHook = {};
}

int ConnectAttemptCount() { return state.connectAttempts; }

void ResetConnectAttemptCount() { state.connectAttempts = 0; }

}  // namespace winsock

namespace {

// Kept only once a test asks for it: the program's own back-offs note nothing.
bool watchingPumps = false;  // ResetPumpHistoryForTests sets it
std::string pumpHistory;     // PumpMessagesFor, through NotePumpLimit, while watched

}  // namespace

void NotePumpLimit(std::int32_t limit) {
  if (watchingPumps) pumpHistory += std::to_string(limit) + " ";
}

const std::string& PumpHistoryForTests() { return pumpHistory; }
void ResetPumpHistoryForTests() {
  watchingPumps = true;
  pumpHistory.clear();
}
