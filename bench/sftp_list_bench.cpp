// Browse's SFTP listing of one directory, as the window runs it: the
// session, the listing on our own client, a sink that looks at the window
// whenever the listing asks. Prints the entries and the seconds it took.
//
//   sftp_list_bench HOST PATH      (~/.ssh of $HOME: config, keys, known_hosts)
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_window.h"
#include "net/listing.h"
#include "platform/win/win.h"

namespace {

struct Counted : ListingSink {
  std::size_t entries = 0;
  void Directory(const std::string&) override {}
  bool Entry(RemoteEntry) override {
    ++entries;
    return true;
  }
  bool KeepGoing() override {
    win::ProcessPlatformEvents();
    return true;
  }
};

bool NoCancel() { return false; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sftp_list_bench HOST PATH\n");
    return 2;
  }
  OpenBenchWindow(1, argv);
  Counted sink;
  auto start = std::chrono::steady_clock::now();
  ListingResult result = ListOverSsh({.host = argv[1], .localUser = {}, .remoteUser = {}, .path = argv[2]}, &sink, NoCancel);
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  std::printf("%zu entries, end %d, %.3f s %s\n", sink.entries, static_cast<int>(result.end), spent.count(),
              result.message.c_str());
  return result.end == ListingEnd::Complete || result.end == ListingEnd::Limit ? 0 : 1;
}
