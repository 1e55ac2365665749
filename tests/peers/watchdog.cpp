#include "peers/watchdog.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace peers {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(d);
  }
  return names;
}

pid_t ParentOf(const std::string& pid) {
  std::string stat = FileText("/proc/" + pid + "/stat");
  // The name in parentheses may hold anything; the fields follow its end.
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

void DescribeProcess(const std::string& pid, std::string* out) {
  std::string command = FileText("/proc/" + pid + "/cmdline");
  for (char& c : command)
    if (c == '\0') c = ' ';
  *out += "process " + pid + ": " + command + "\n";
  for (const std::string& task : Entries("/proc/" + pid + "/task")) {
    std::string base = "/proc/" + pid + "/task/" + task;
    *out += "  thread " + task + " wchan=" + FileText(base + "/wchan") + " syscall=" + FileText(base + "/syscall");
    std::string stack = FileText(base + "/stack");
    if (!stack.empty()) *out += stack;
  }
  for (const std::string& fd : Entries("/proc/" + pid + "/fd")) {
    char target[256] = {};
    ssize_t n = ::readlink(("/proc/" + pid + "/fd/" + fd).c_str(), target, sizeof target - 1);
    if (n > 0) *out += "  fd " + fd + " -> " + std::string(target, static_cast<size_t>(n)) + "\n";
  }
}

// root and every process below it, root first.
std::vector<std::string> Descendants(pid_t root) {
  std::vector<std::string> below{std::to_string(root)};
  // Processes are listed in pid order, so a child may come before its
  // parent: repeat until no more join.
  for (bool grew = true; grew;) {
    grew = false;
    for (const std::string& pid : Entries("/proc")) {
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::find(below.begin(), below.end(), pid) != below.end()) continue;
      if (std::find(below.begin(), below.end(), std::to_string(ParentOf(pid))) != below.end()) {
        below.push_back(pid);
        grew = true;
      }
    }
  }
  return below;
}

// What the kernel says each thread of root and each process below it waits
// in, with the open descriptors and this machine's TCP sockets.
std::string WaitReport(pid_t root) {
  std::string out;
  std::vector<std::string> below = Descendants(root);
  for (const std::string& pid : below) DescribeProcess(pid, &out);
  out += "tcp:\n" + FileText("/proc/net/tcp") + FileText("/proc/net/tcp6");
  return out;
}

}  // namespace

Watchdog::Watchdog(int seconds, std::function<std::string()> peerLog) {
  thread_ = std::thread([this, seconds, peerLog = std::move(peerLog)] {
    std::unique_lock lock(mutex_);
    if (done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; })) return;
    std::string report = "\n*** the test has waited " + std::to_string(seconds) + " s; ending it\n" +
                         WaitReport(::getpid()) + "--- peer:\n" + (peerLog ? peerLog() : std::string()) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    // What the test started goes with it.
    std::vector<std::string> below = Descendants(::getpid());
    for (std::size_t i = 1; i < below.size(); ++i) ::kill(std::stoi(below[i]), SIGKILL);
    ::_exit(124);
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  done_.notify_all();
  thread_.join();
}

}  // namespace peers
