// A fetch and a send cut at every byte: the remote goes away at each offset
// of a whole session, and each time the run ends soon, creates nothing
// outside its target, leaves an old file whole, says in the log that the copy
// failed, and a command-line copy does not end with code 0 unless the stream
// was whole.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "engine/engine_fixture.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

// The names below root, relative to it, directories with a trailing "/".
std::set<std::string> TreeOf(const std::string& root) {
  std::set<std::string> names;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    names.insert(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  return names;
}

class CutTest : public EngineTest {
 protected:
  struct Outcome {
    bool endsWithZero = false;  // the copy's exit code would be 0: every file went through
    std::chrono::milliseconds took{};
  };

  // One command-line copy, as start-up runs it.
  Outcome CommandLineCopy(std::vector<std::string> words) {
    transfer.errorCount = 0;  // as at start-up: the count is never reset between runs
    testapp::ClearLog();
    storage = std::move(words);
    storage.insert(storage.begin(), "tarn");
    pointers.clear();
    for (auto& word : storage) pointers.push_back(word.data());
    auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    ui.commandLineCopy = true;
    try {
      ParseCommandLineWords(static_cast<int>(pointers.size()), pointers.data());
    } catch (const win::Throw&) {
      // The window stays with the log; closing it ends with the copy's code.
    }
    outcome.endsWithZero = transfer.outcome == RunOutcome::Copied;
    ui.commandLineCopy = false;
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return outcome;
  }

  static constexpr auto QUICK = std::chrono::seconds(5);
};

// What the remote source says, step by step: bytes, then the answer it waits for.
struct Step {
  std::string sent;
  std::string answer;
};

std::vector<Step> FetchSession(const std::string& data) {
  return {
      {"T1700000000 0 1700000001 0\n", "\0"s},
      {"D0755 0 src\n", "\0"s},
      {"T1600000000 0 1600000000 0\n", "\0"s},
      {"C0644 0 empty\n", "\0"s},
      {"\0"s, "\0"s},
      {"T1500000000 0 1500000000 0\n", "\0"s},
      {"D0755 0 sub\n", "\0"s},
      {"T1400000000 0 1400000000 0\n", "\0"s},
      {"C0644 300 data.txt\n", "\0"s},
      {data + '\0', "\0"s},
      {"E\n", "\0"s},
      {"E\n", "\0"s},
  };
}

// What one fetch cut after cut bytes of the session left behind.
struct FetchCut {
  std::string log;
  bool endsWithZero = false;
  std::chrono::milliseconds took{};
  bool peerDone = false;
  std::string peerReport;
  std::set<std::string> outside;     // names beside the targets, under the test's directory
  std::set<std::string> leftBehind;  // names in the target that the session does not have
  std::string data;                  // what src/sub/data.txt holds afterwards
  std::int64_t dataTime = 0;
  bool emptyThere = false;
};

class FetchCutTest : public CutTest {
 protected:
  void SetUp() override {
    CutTest::SetUp();
    if (IsSkipped()) return;
    data.resize(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    session = FetchSession(data);
    for (const Step& step : session) whole += step.sent.size();
  }

  // The remote sends the session's first cut bytes, waiting for the answer
  // to each whole step, then closes; the target holds an old data.txt.
  FetchCut Run(size_t cut) {
    std::string target = dir + "/t" + std::to_string(cut);
    fs::create_directories(target + "/src/sub");
    testapp::WriteFile(target + "/src/sub/data.txt", OLD);

    peers::ScriptedPeer peer("", [&](peers::Connection& c) {
      AcceptRcp(c);
      if (!c.expect("\0"sv)) return;
      size_t left = cut;
      for (const Step& step : session) {
        size_t part = std::min(left, step.sent.size());
        c.send(step.sent.substr(0, part));
        left -= part;
        if (part < step.sent.size()) break;  // gone in the middle of a step
        if (cut == whole) {
          c.expect(step.answer);
        } else {
          c.readExactly(step.answer.size());
        }
        if (left == 0) break;
      }
      c.close();
    });
    Outcome outcome = CommandLineCopy({"-r", "-p", HostFor(peer) + ":src", target});
    FetchCut result;
    result.endsWithZero = outcome.endsWithZero;
    result.took = outcome.took;
    result.peerDone = peer.waitDone();
    result.peerReport = peer.ok() ? "" : peer.report();
    result.log = testapp::LogText();
    for (const std::string& name : TreeOf(dir))
      if (name.rfind("t", 0) != 0) result.outside.insert(name);
    std::set<std::string> allowed = {"src/", "src/empty", "src/sub/", "src/sub/data.txt"};
    for (const std::string& name : TreeOf(target))
      if (!allowed.count(name)) result.leftBehind.insert(name);
    result.data = testapp::ReadFile(target + "/src/sub/data.txt");
    result.dataTime = testapp::ModificationTime(target + "/src/sub/data.txt");
    result.emptyThere = testapp::Exists(target + "/src/empty");
    return result;
  }

  inline static const std::string OLD = "the old data, which must stay whole\n";
  std::string data;
  std::vector<Step> session;
  size_t whole = 0;
};

#define AT_CUT(cut) SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(whole) + " bytes")

TEST_F(FetchCutTest, EveryCutEndsSoonAndTouchesNothingElse) {
  for (size_t cut = 0; cut <= whole; ++cut) {
    AT_CUT(cut);
    FetchCut run = Run(cut);
    EXPECT_LT(run.took, QUICK);
    EXPECT_TRUE(run.peerDone) << run.peerReport;
    EXPECT_EQ(run.outside, std::set<std::string>{});
    EXPECT_EQ(run.leftBehind, std::set<std::string>{});
    if (cut == whole) {
      EXPECT_TRUE(run.endsWithZero) << run.log;
      EXPECT_EQ(run.peerReport, "");
      EXPECT_EQ(run.data, data);
      EXPECT_EQ(run.dataTime, 1400000000);
      EXPECT_TRUE(run.emptyThere);
    }
    if (HasFailure()) break;  // one offset's story is enough to read
  }
}

TEST_F(FetchCutTest, EveryCutLeavesTheOldFileWhole) {
  for (size_t cut = 0; cut < whole; ++cut) {
    AT_CUT(cut);
    FetchCut run = Run(cut);
    EXPECT_TRUE(run.data == OLD || run.data == data) << "data.txt holds " << run.data.size() << " bytes";
    if (HasFailure()) break;
  }
}

TEST_F(FetchCutTest, EveryCutIsReportedAsAFailure) {
  for (size_t cut = 0; cut < whole; ++cut) {
    AT_CUT(cut);
    FetchCut run = Run(cut);
    EXPECT_FALSE(run.endsWithZero);
    EXPECT_NE(run.log.find("lost connection"), std::string::npos) << run.log;
    if (HasFailure()) break;
  }
}

// The remote as a sink that reads at most budget bytes of what the client
// sends, answering each record and each file's data with 0x00, then closes.
// Returns the bytes it read.
size_t SinkReading(peers::Connection& c, size_t budget) {
  size_t read = 0;
  auto take = [&](size_t n) {
    n = std::min(n, budget - read);
    std::string got = c.readExactly(n);
    read += got.size();
    return got;
  };
  AcceptRcp(c);
  c.send("\0"sv);  // rcp -t is ready
  while (read < budget) {
    std::string line;
    while (read < budget && (line.empty() || line.back() != '\n')) {
      std::string byte = take(1);
      if (byte.empty()) return read;  // the client closed: the session is over
      line += byte;
    }
    if (line.empty() || line.back() != '\n') break;
    if (line[0] == 'C') {
      c.send("\0"sv);
      size_t size = std::stoul(line.substr(line.find(' ') + 1));
      if (take(size + 1).size() < size + 1) break;
    }
    c.send("\0"sv);
  }
  c.close();
  return read;
}

TEST_F(CutTest, SendCutAfterEveryOffsetOfTheRecordsAndThroughTheData) {
  std::string src = dir + "/src";
  fs::create_directories(src + "/sub");
  testapp::WriteFile(src + "/empty", "");
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  testapp::WriteFile(src + "/sub/data.bin", data);
  for (const char* path : {"/sub/data.bin", "/empty", "/sub", ""})
    testapp::SetModificationTime(src + path, 1400000000);
  std::set<std::string> tree = TreeOf(dir);

  auto sendCut = [&](size_t budget, size_t* read) {
    peers::ScriptedPeer peer("", [&](peers::Connection& c) { *read = SinkReading(c, budget); });
    Outcome outcome = CommandLineCopy({"-r", "-p", src, HostFor(peer) + ":dest"});
    EXPECT_LT(outcome.took, QUICK);
    EXPECT_TRUE(peer.waitDone()) << peer.report();
    return outcome;
  };

  size_t whole = 0;
  Outcome full = sendCut(SIZE_MAX, &whole);
  ASSERT_TRUE(full.endsWithZero) << testapp::LogText();
  ASSERT_GT(whole, data.size());

  std::vector<size_t> cuts;
  size_t records = whole - data.size();  // every byte that is not the file's data
  for (size_t k = 0; k <= records + 8; ++k) cuts.push_back(k);
  for (size_t k = records; k < whole; k += data.size() / 37) cuts.push_back(k);
  for (size_t k = whole - 8; k < whole; ++k) cuts.push_back(k);
  for (size_t cut : cuts) {
    AT_CUT(cut);
    size_t read = 0;
    Outcome outcome = sendCut(cut, &read);
    std::string log = testapp::LogText();
    EXPECT_FALSE(outcome.endsWithZero) << log;
    EXPECT_NE(log.find("lost connection"), std::string::npos) << log;
    EXPECT_EQ(TreeOf(dir), tree);
    EXPECT_EQ(testapp::ReadFile(src + "/sub/data.bin"), data);
    if (HasFailure()) break;
  }
}

}  // namespace
