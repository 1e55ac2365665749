// Host names that libssh refuses before any connection: the log says why.
#include <gtest/gtest.h>

#include <string>

#include "net/ssh.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "support/app.h"

namespace {

// Hands SshConnect host names that libssh turns down and expects INVALID_SOCKET, no open socket
// and one logged line. The log is cleared before each row because its whole text is compared, with
// quotes around names holding a space or a percent sign.
TEST(SshHostNames, ANameLibsshRefusesIsLoggedWithTheReason) {
  testapp::EnsureMainWindow();
  SetSshDirectory(testapp::TempDir());
  struct Case {
    std::string host;
    std::string logged;
  } cases[] = {
      {"bad_host", "ssh: bad_host: not a valid host name\n"},
      {"a b", "ssh: 'a b': not a valid host name\n"},
      {"ex%mple", "ssh: 'ex%mple': not a valid host name\n"},
  };
  for (const Case& row : cases) {
    testapp::ClearLog();
    EXPECT_EQ(SshConnect(row.host, nullptr, "scp -t x"), winsock::INVALID_SOCKET);
    EXPECT_EQ(testapp::LogText(), row.logged);
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
  SetSshDirectory("");
}

}  // namespace
