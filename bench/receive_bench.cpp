// Many small files fetched into one directory: the cost per file at the start
// and at the end of 10,000 files, into an empty directory and into one that
// already holds 20,000 entries, for tarn and for Debian's rcp against the same
// rcp source (played here, on loopback port 514). A flat cost per file means
// that finding a name does not grow with the directory.
//
//   build/receive_bench            as root (port 514, reserved local ports)
//
// Environment: BENCH_FILES (10000), BENCH_ENTRIES (20000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_window.h"
#include "bench/socket_io.h"
#include "engine/transfer.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measure() asks for more than twice this many files, so a BENCH_FILES of 1000 or less is reported
// as incomplete.
constexpr int kWindow = 500;  // files averaged at the start and at the end
constexpr char kData[] = "12345678";

// An unset or empty variable gives the fallback; text that is not a number gives 0, as atoi reads
// it.
int Env(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}


// A remote rcp -f that sends files f00000.dat ... in one directory level and
// notes when each was accepted.
class Source {
 public:
  bool listenOn(const std::string& address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(514);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
           ::listen(listener_, 4) == 0;
  }

  // The socket already listens, so a client that connects before the thread reaches accept() waits
  // in the backlog. Each start() serves one connection and needs its finish() before the next,
  // since both runs share thread_ and accepted_.
  void start(int files) {
    accepted_.clear();
    thread_ = std::thread([this, files] { serve(files); });
  }
  // The times at which each file was accepted, once the client has closed.
  std::vector<Clock::time_point> finish() {
    // The join ends the thread's writes to accepted_, which has no lock of its own.
    thread_.join();
    return accepted_;
  }

 private:
  void serve(int files) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char byte = 0;
    // Only the zero bytes that end the four strings are counted. The command itself is not looked
    // at, so both clients are sent the same files.
    for (int field = 0; field < 4;) {  // second port, users, command
      if (!ReadByte(fd, &byte)) return closeFd(fd);
      if (byte == '\0') ++field;
    }
    // The zero accepts the command; the byte read back is the client's call for the first record.
    if (!SendAll(fd, std::string(1, '\0')) || !ReadByte(fd, &byte)) return closeFd(fd);
    // Reserved up front so that no reallocation falls between two timestamps.
    accepted_.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
      char record[64];
      // For i = 7 the record is "C0644 8 f00007.dat": the size leaves out the terminating zero of
      // kData.
      std::snprintf(record, sizeof record, "C0644 %zu f%05d.dat\n", sizeof kData - 1, i);
      if (!SendAll(fd, record) || !ReadByte(fd, &byte) || byte != '\0') break;
      // The zero after the data is the source's own status byte. A file counts as accepted once
      // the client has answered that with a zero too.
      if (!SendAll(fd, std::string(kData) + '\0') || !ReadByte(fd, &byte) || byte != '\0') break;
      accepted_.push_back(Clock::now());
    }
    closeFd(fd);
  }
  // Ends the sending side first, then reads until the client closes: closing with unread bytes
  // could reset the connection under the client.
  void closeFd(int fd) {
    ::shutdown(fd, SHUT_WR);
    char rest[256];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::thread thread_;
  std::vector<Clock::time_point> accepted_;
};

// Both costs stay 0 unless complete is set, so check it before dividing by them.
struct Costs {
  double start = 0, end = 0;  // microseconds per file
  bool complete = false;
};

Costs Measure(const std::vector<Clock::time_point>& times, int files) {
  Costs costs;
  // With 1001 files the windows run from 0 to 500 and from 500 to 1000: they meet but do not
  // overlap.
  costs.complete = static_cast<int>(times.size()) == files && files > 2 * kWindow;
  if (!costs.complete) return costs;
  // Divides by the intervals, not the timestamps: 501 times make 500 intervals. Counting from the
  // first acceptance leaves out the connection and the first file.
  auto per = [&](std::size_t from, std::size_t to) {
    return std::chrono::duration<double, std::micro>(times[to] - times[from]).count() /
           static_cast<double>(to - from);
  };
  costs.start = per(0, kWindow);
  costs.end = per(times.size() - 1 - kWindow, times.size() - 1);
  return costs;
}

// Whatever an earlier run fetched is removed first. The "e" names cannot collide with the "f"
// names the source sends.
void MakeDirectory(const std::string& dir, int entries) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/e%05d.txt", i);
    std::ofstream(dir + name) << "x";
  }
}

Costs RunTarn(Source& source, const std::string& host, const std::string& dir, int files) {
  source.start(files);
  // RunRcp cuts the remote word in place at its colon, so the words are writable strings built
  // anew for each run.
  std::vector<std::string> words = {host + ":*", dir};
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  try {
    // The error count is dropped: the run is judged by how many files the source saw accepted.
    RunRcp({}, ArgList{static_cast<int>(pointers.size()), pointers.data()});
  } catch (const win::Throw&) {
    std::fprintf(stderr, "tarn: the fetch was aborted\n");
  }
  return Measure(source.finish(), files);
}

Costs RunDebianRcp(Source& source, const std::string& address, const std::string& dir, int files) {
  source.start(files);
  pid_t child = ::fork();
  // No local shell is involved, so the "*" reaches rcp as typed. After a failed exec, _exit keeps
  // the child from running the parent's exit handlers or flushing its copied output buffers.
  if (child == 0) {
    std::string from = address + ":*";
    ::execlp("rcp", "rcp", from.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return Measure(source.finish(), files);
}

// A tarn/rcp ratio below 1 means that tarn took less time per file.
void Report(const char* scenario, const Costs& tarn, const Costs& rcp) {
  if (!tarn.complete || !rcp.complete) {
    std::printf("%-28s incomplete (tarn %s, rcp %s)\n", scenario, tarn.complete ? "ok" : "failed",
                rcp.complete ? "ok" : "failed");
    return;
  }
  std::printf("%-28s tarn %7.1f -> %7.1f us/file (end/start %.2f)   rcp %7.1f -> %7.1f us/file"
              "   tarn/rcp %.2f -> %.2f\n",
              scenario, tarn.start, tarn.end, tarn.end / tarn.start, rcp.start, rcp.end, tarn.start / rcp.start,
              tarn.end / rcp.end);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("receive bench: skipped, it needs root (port 514, reserved local ports)\n");
    return 0;
  }
  int files = Env("BENCH_FILES", 10000);
  int entries = Env("BENCH_ENTRIES", 20000);
  OpenBenchWindow(argc, argv);
  // "bench:*" names no user, so over rsh this name serves as both the local and the remote user.
  settings.localUser = "root";

  Source source;
  std::string address;
  for (int n = 240; n < 250 && address.empty(); ++n) {
    std::string candidate = "127.0.0." + std::to_string(n);
    if (source.listenOn(candidate)) address = candidate;
  }
  if (address.empty()) {
    std::fprintf(stderr, "receive bench: no free loopback address for port 514\n");
    return 1;
  }
  winsock::SetHostOverride("bench", "bench.test", {address});

  std::string base = fs::temp_directory_path() / ("tarn-receive-bench-" + std::to_string(::getpid()));
  std::printf("%d files of %zu bytes into one directory; cost per file over the first and the last %d\n",
              files, sizeof kData - 1, kWindow);
  struct Scenario {
    const char* name;
    int entries;
  } scenarios[] = {{"into an empty directory", 0}, {"into one of 20,000 entries", entries}};
  for (const auto& scenario : scenarios) {
    std::string dir = base + "/dest";
    MakeDirectory(dir, scenario.entries);
    Costs tarn = RunTarn(source, "bench", dir, files);
    // Rebuilt between the clients so that rcp creates its files anew, as tarn did, instead of
    // overwriting them.
    MakeDirectory(dir, scenario.entries);
    Costs rcp = RunDebianRcp(source, address, dir, files);
    Report(scenario.name, tarn, rcp);
  }
  fs::remove_all(base);
  return 0;
}
