// Child processes of the test peers: started with their output into a pipe,
// read as it comes, reaped by pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace peers {

// Runs args (args[0] looked up in PATH) with standard input from /dev/null
// and standard output and error into a new pipe, whose read end is returned
// through *output; env comes before the test's own environment.
pid_t SpawnWithOutput(const std::vector<std::string>& args, int* output,
                      const std::vector<std::string>& env = {});

// One read from the pipe appended to *text; false at end of file.
bool ReadSome(int fd, std::string* text);

// Waits for pid to end; its wait status.
int Reap(pid_t pid);

// Ends a child by its pid (SIGTERM, repeated, then SIGKILL after 5 s)
// and reaps it; its wait status.
int Stop(pid_t pid);

// Ends a peer's child by its pid, then wakes its output's drainer through
// wakeWrite and joins it.
void StopChildAndDrainer(pid_t pid, int wakeWrite, std::thread* drainer);

}  // namespace peers
