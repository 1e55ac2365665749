// A scripted remote and the program's main window, for tests of one run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/transfer.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "platform/win/win.h"
#include "peers/scripted_peer.h"
#include "settings/settings.h"
#include "support/app.h"

using namespace std::literals;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PEERS_SKIP_UNLESS_PRIVILEGED();
    testapp::EnsureMainWindow();
    testapp::ClearLog();
    testapp::WatchCounter();
    dir = testapp::TempDir();
    transfer.errorCount = 0;
    transfer.bytesMoved = 0;
    settings.newerThanDays = 0;
  }
  void TearDown() override { winsock::ClearHostOverrides(); }

  // The host name "peer" resolves to the peer's address.
  std::string HostFor(const peers::ScriptedPeer& peer) {
    winsock::SetHostOverride("peer", "peer.test", {peer.address()});
    return "peer";
  }

  // Runs one copy; true when it ended by an abort.
  bool Run(TransferFlags flags, std::vector<std::string> words) {
    return testapp::RunWords(flags, std::move(words), &storage, &pointers);
  }

  // Sends sources to d on the peer: every byte the remote read after the
  // handshake and its ready reply; aborted says whether the run ended so.
  std::string SendThrough(peers::ScriptedPeer& peer, TransferFlags flags,
                          std::vector<std::string> sources, bool* aborted) {
    sources.push_back(HostFor(peer) + ":d");
    *aborted = Run(flags, std::move(sources));
    EXPECT_TRUE(peer.waitDone()) << peer.report();
    EXPECT_TRUE(peer.ok()) << peer.report();
    const std::string& command = peer.handshake(0).command;
    std::string received = peer.received(0);
    return received.substr(received.find(command) + command.size() + 1);
  }

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

// The remote's side of a connection up to the rcp's first reply.
inline peers::Handshake AcceptRcp(peers::Connection& c) {
  peers::Handshake handshake = c.readHandshake();
  c.send("\0"sv);  // the command runs
  return handshake;
}

// The remote, as the sink, takes one record and answers it with 0x00.
inline void AcceptRecord(peers::Connection& c, std::string_view record) {
  c.expect(record);
  c.send("\0"sv);
}

// The remote accepts one file: its C record, then its data and status byte.
inline void AcceptFile(peers::Connection& c, std::string_view record, std::string_view data) {
  AcceptRecord(c, record);
  AcceptRecord(c, std::string(data) + '\0');
}

// The remote, as the source, sends one file and sees it accepted.
inline void ProvideFile(peers::Connection& c, std::string_view record, std::string_view data) {
  c.send(record);
  c.expect("\0"sv);
  c.send(std::string(data) + '\0');
  c.expect("\0"sv);
}
