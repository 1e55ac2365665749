// A full disk for real: a fetch into a small tmpfs that the test mounts.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "engine/engine_fixture.h"

namespace {

class FullDiskTest : public EngineTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs";
    EngineTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so without this check the
    // mount would go ahead with no test directory.
    if (IsSkipped()) return;
    disk = dir + "/disk";
    std::filesystem::create_directory(disk);
    // The 128 KiB limit lies between the two files of the test: 300 KiB cannot fit, 20 KiB can. On
    // failure the assertion returns with mounted still false, and TearDown leaves the path alone.
    ASSERT_EQ(::mount("tarn-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128k,mode=0700"), 0)
        << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree even if a file on it is still open.
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    EngineTest::TearDown();
  }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string disk;
  bool mounted = false;
};

TEST_F(FullDiskTest, TheWriteErrorIsReportedOnceAndTheNextFileArrivesWhole) {
  std::string big(300 * 1024, 'b');
  std::string small(20 * 1024, '\0');
  // A period of 253 does not divide the usual power-of-two block sizes, so a shifted or repeated
  // block would show in the comparison.
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>(i % 253);
  std::string answer;
  peers::ScriptedPeer peer("", [&](peers::Connection& c) {
    AcceptRcp(c);
    if (!c.expect("\0"sv)) return;
    c.send("C0644 " + std::to_string(big.size()) + " big.bin\n");
    if (!c.expect("\0"sv)) return;
    // All 307200 bytes and the status byte are sent although the disk fills midway; the client has
    // to read them all to find the next record.
    c.send(big + '\0');
    answer = c.readLine();  // one error record in place of the 0x00
    // Fits only if the space taken by the partial big.bin has been given back.
    ProvideFile(c, "C0644 " + std::to_string(small.size()) + " small.bin\n", small);
    c.close();
  });
  bool aborted = Run({}, {HostFor(peer) + ":*", disk});
  EXPECT_FALSE(aborted) << testapp::LogText();
  ASSERT_TRUE(peer.waitDone()) << peer.report();
  EXPECT_TRUE(peer.ok()) << peer.report();

  std::string full = std::strerror(ENOSPC);
  EXPECT_EQ(answer.substr(0, 1), "\x01");
  EXPECT_NE(answer.find(full), std::string::npos) << peers::Escape(answer);
  EXPECT_EQ(Count(testapp::LogText(), full), 1u) << testapp::LogText();
  std::string arrived = testapp::ReadFile(disk + "/small.bin");
  // Compared inside EXPECT_TRUE so that a mismatch prints a size, not 20 KiB of binary.
  EXPECT_TRUE(arrived == small) << "small.bin holds " << arrived.size() << " bytes";
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(disk)) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"small.bin"}) << "nothing half-written may stay";
}

}  // namespace
