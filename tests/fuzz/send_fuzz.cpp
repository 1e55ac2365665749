// The sending side as a whole: a small tree sent with any replies from the
// remote. A sink that takes the replies in the same order checks that what
// goes out is a well-formed record stream in step with them: records whole,
// each accepted file followed by exactly its bytes and one status, every
// warning echoed once, a directory closed only when it was accepted, and
// nothing after a fatal reply or after the replies run out.
//
// Input: one byte of switches (1 -r, 2 -p), then the remote's replies.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transfer.h"
#include "fuzz/harness.h"
#include "platform/win/win.h"

namespace {

std::string source;                          // the tree's top directory
std::map<std::string, std::string> files;    // record name -> content
std::vector<std::string> directories;        // record names
// The modes of the tree: with -p they go out, without it 0600 and 0700.
constexpr std::filesystem::perms FILE_MODE = std::filesystem::perms(0640);
constexpr std::filesystem::perms DIR_MODE = std::filesystem::perms(0750);

void MakeTree() {
  char pattern[] = "/tmp/tarn-fuzz-send-XXXXXX";
  source = std::string(mkdtemp(pattern)) + "/src";
  std::filesystem::create_directories(source + "/sub");
  files = {{"a.txt", std::string(100, 'a')}, {"empty", ""}, {"b.bin", std::string(1500, '\x07')},
           {"caps.txt", "CAP"}};
  const std::pair<const char*, const char*> places[] = {
      {"a.txt", "/a.txt"}, {"empty", "/empty"}, {"b.bin", "/sub/b.bin"}, {"caps.txt", "/Caps.TXT"}};
  for (const auto& [name, place] : places) {
    std::ofstream(source + place, std::ios::binary) << files[name];
    std::filesystem::permissions(source + place, FILE_MODE);
  }
  for (const char* place : {"", "/sub"}) std::filesystem::permissions(source + place, DIR_MODE);
  directories = {"src", "sub"};
}

// The sink's side of the check; Fail()s at the first difference.
class Sink {
 public:
  Sink(std::string_view out, std::string_view replies, std::string_view input)
      : out_(out), replies_(replies), input_(input) {}

  void check() {
    while (at_ < out_.size()) {
      std::string line = takeLine();
      char kind = line[0];
      if (kind == '\x01') continue;  // an error record of the sender's own
      if (kind == 'T') {
        expectTimes(line);
        if (!reply()) return;
      } else if (kind == 'C') {
        auto [size, name] = entry(line, transfer.preserve ? "C0640 " : "C0600 ");
        auto file = files.find(name);
        if (file == files.end() || file->second.size() != size) fail("a file record for no such file: " + line);
        if (!reply()) return;
        if (lastAccepted_) {
          if (out_.substr(at_, size) != file->second) fail("the data of " + name + " is not its content");
          at_ += size;
          if (at_ >= out_.size()) fail("no status after the data of " + name);
          if (out_[at_] == '\0') ++at_;
          else takeLine();  // an error record as the status
          if (!reply()) return;
        }
      } else if (kind == 'D') {
        auto [size, name] = entry(line, transfer.preserve ? "D0750 " : "D0700 ");
        if (size != 0 || std::find(directories.begin(), directories.end(), name) == directories.end())
          fail("a directory record for no such directory: " + line);
        if (!reply()) return;
        if (lastAccepted_) opened_.push_back(name);
      } else if (kind == 'E') {
        if (line != "E\n") fail("a malformed end record");
        if (opened_.empty()) fail("an end record with no accepted directory open");
        opened_.pop_back();
        if (!reply()) return;
      } else {
        fail("a line that is no record: " + fuzz::Escape(line));
      }
    }
    if (!ended_ && !opened_.empty()) fail("the stream ended inside a directory");
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    fuzz::Fail(what + " at byte " + std::to_string(at_) + "\n*** sent: " + fuzz::Escape(out_.substr(0, 3000)), input_);
  }

  std::string takeLine() {
    size_t end = out_.find('\n', at_);
    if (end == std::string_view::npos) fail("a line without its end");
    std::string line(out_.substr(at_, end + 1 - at_));
    at_ = end + 1;
    return line;
  }

  void expectTimes(const std::string& line) {
    size_t i = 1;
    for (int field = 0; field < 4; ++field) {
      size_t start = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i == start || line[i] != (field < 3 ? ' ' : '\n')) fail("a malformed times record: " + line);
      if ((field == 1 || field == 3) && line.substr(start, i - start) != "0") fail("microseconds not 0");
      ++i;
    }
  }

  std::pair<size_t, std::string> entry(const std::string& line, const char* head) {
    if (line.rfind(head, 0) != 0) fail("malformed record: " + fuzz::Escape(line));
    size_t blank = line.find(' ', 6);
    if (blank == std::string::npos) fail("malformed record: " + fuzz::Escape(line));
    return {std::stoul(line.substr(6, blank - 6)), line.substr(blank + 1, line.size() - blank - 2)};
  }

  // The reply the sender reads after what it just sent, and its echo, which
  // must follow at once. False when the run ends there: nothing may follow.
  bool reply() {
    fuzz::Reply r = fuzz::NextReply(replies_, &pos_);
    if (!r.echo.empty()) {
      if (out_.substr(at_, r.echo.size()) != r.echo) fail("the echo " + fuzz::Escape(r.echo) + " is missing");
      at_ += r.echo.size();
    }
    lastAccepted_ = r.kind == fuzz::Reply::Ok;
    if (r.kind == fuzz::Reply::Ok || r.kind == fuzz::Reply::Warning) return true;
    if (at_ != out_.size()) fail("bytes after the run ended");
    ended_ = true;
    return false;
  }

  std::string_view out_, replies_, input_;
  size_t at_ = 0, pos_ = 0;
  bool lastAccepted_ = false;
  bool ended_ = false;
  std::vector<std::string> opened_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::StartProgram(argc, argv);
  MakeTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  fuzz::ResetTransfer();
  fuzz::BetweenInputs();
  transfer.recursive = input[0] & 1;
  transfer.preserve = input[0] & 2;
  std::string_view replies = input.substr(1);
  fuzz::Remote remote(replies);
  std::string path = source;
  char* paths[] = {path.data()};
  try {
    SendFiles(1, paths);
  } catch (const win::Throw&) {
  }
  std::string out = remote.answers();
  Sink(out, replies, input).check();
  return 0;
}
