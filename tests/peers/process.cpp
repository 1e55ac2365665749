/*
 * Starts child processes with their output on a pipe, reads that pipe and ends the children. The
 * caller owns the pid and read end that a spawn hands back: it reads until false, then collects
 * the exit status by waiting or by forcing the end.
 */
#include "peers/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace peers {
namespace {

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

pid_t SpawnWithOutput(const std::vector<std::string>& args, int* output, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Throw("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 lose close-on-exec while both pipe ends keep it, so end of file comes
  // once no process holds those copies.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> argv = args;
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // The caller's entries go first because getenv takes the first match, so they win over inherited
  // duplicates.
  std::vector<std::string> environment = env;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envPointers;
  for (std::string& e : environment) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawnp returns its error code, but Throw reads errno.
    errno = rc;
    Throw("start " + args[0]);
  }
  *output = out[0];
  return pid;
}

bool ReadSome(int fd, std::string* text) {
  char chunk[4096];
  ssize_t n;
  do n = ::read(fd, chunk, sizeof chunk);
  while (n < 0 && errno == EINTR);
  // End of file and a read error both give false.
  if (n <= 0) return false;
  text->append(chunk, static_cast<size_t>(n));
  return true;
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int Stop(pid_t pid) {
  // dropbear checks for the signal before it goes back to select(): one that
  // comes in between (a session ending, say) waits for the next wake-up,
  // which may never come. So the request is repeated, then enforced.
  for (int tick = 0;; ++tick) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // 0 means still running; -1, as for a pid already reaped, also ends the loop, with status 0.
    if (done != 0) return status;
    // A signal goes out every tenth 10 ms tick: SIGTERM at ticks 0 to 490, about five seconds,
    // then SIGKILL from 500.
    if (tick % 10 == 0) ::kill(pid, tick < 500 ? SIGTERM : SIGKILL);
    ::usleep(10 * 1000);
  }
}

void StopChildAndDrainer(pid_t pid, int wakeWrite, std::thread* drainer) {
  Stop(pid);
  char stop = 1;
  while (::write(wakeWrite, &stop, 1) < 0 && errno == EINTR) {
  }
  drainer->join();
}

}  // namespace peers
