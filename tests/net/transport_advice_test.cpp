// Each transport explains a failed connection in its own words.
#include <string>

#include "engine/engine_fixture.h"
#include "net/ssh.h"
#include "net/transport.h"
#include "platform/win/testing.h"

namespace {

// An address of the loopback range where nothing listens, on the port each
// transport would use there.
const char* const CLOSED = "127.0.0.250";
constexpr int CLOSED_SSH_PORT = 1;

// Both transports are given the host name "closed" and must reach the same dead address: ssh
// through the config written here, rsh through the host override.
class TransportAdviceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    sshDir = testapp::TempDir();
    testapp::WriteFile(sshDir + "/config", std::string("Host closed\n  HostName ") + CLOSED + "\n  Port " +
                                               std::to_string(CLOSED_SSH_PORT) + "\n");
    SetSshDirectory(sshDir);
    winsock::SetHostOverride("closed", "closed.test", {CLOSED});
    win::testing::MessageBoxes().clear();
  }
  void TearDown() override {
    // The directory is set outside the fixture object, so left alone it would carry this test's
    // config into later ones.
    SetSshDirectory("");
    EngineTest::TearDown();
  }
  std::string sshDir;
};

TEST_F(TransportAdviceTest, ARefusedConnectionIsExplainedByItsTransport) {
  const std::string rshAdvice = "connection refused: the host runs no rsh service on that port";
  const std::string sshAdvice =
      "connection refused: the host runs no ssh server on that port; start one there (Debian: "
      "openssh-server), or check the host name and the Port of ~/.ssh/config";
  struct Case {
    Transport transport;
    // Both advices begin "connection refused: the host runs no", so notAdvice has to be text found
    // only in the other transport's wording.
    std::string advice, notAdvice;
  } cases[] = {
      {Transport::Rsh, rshAdvice, "ssh server"},
      {Transport::Ssh, sshAdvice, rshAdvice},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(TransportName(row.transport));
    testapp::ClearLog();
    // Emptied for each row, or the box raised by the rsh row would satisfy the ssh row's check
    // below.
    win::testing::MessageBoxes().clear();
    TransferFlags flags;
    flags.transport = row.transport;
    Run(flags, {"closed:f", Path("f")});
    std::string log = testapp::LogText();
    // 10061 is WSAECONNREFUSED; searching for code and advice as one string also proves that the
    // advice directly follows the code.
    EXPECT_NE(log.find("Socket Error 10061: " + row.advice), std::string::npos) << log;
    EXPECT_EQ(log.find(row.notAdvice), std::string::npos) << log;
    EXPECT_FALSE(win::testing::MessageBoxes().empty());
    EXPECT_EQ(winsock::OpenSocketCount(), 0);
  }
}

}  // namespace
