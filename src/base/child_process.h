// Runs an outside program (a shader tool, a compile script) as a child process and collects what it wrote.
//
// The program is started from an argument vector with posix_spawn, never through a shell, so no argument can change
// what runs. It gets /dev/null as standard input, none of our other descriptors, default signal handling and a
// process group of its own: a time-out or a cancel kills that whole group, so a tool's own children die with it,
// and the group is killed after the tool exits too, so a child it left behind cannot keep our pipes open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ziv::process {

struct ProcessRequest {
  // argv[0] is the program's absolute path; it is run as it stands (no PATH search).
  std::vector<std::string> argv;
  // Empty: the caller's working folder.
  std::string working_directory;
  // Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Polled while the child runs; once true the child's group is killed.
  const std::atomic<bool>* cancel = nullptr;
  // Bytes kept per stream; the rest is read and dropped so the child never blocks on a full pipe.
  size_t output_limit = size_t{64} << 20;
};

enum class ProcessEnd : uint8_t {
  kNotStarted,  // error says why
  kExited,      // exit_code holds the status
  kSignalled,   // signal holds the signal number
  kTimedOut,
  kCancelled,
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::kNotStarted;
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  bool output_truncated = false;
  std::string error;
  std::chrono::milliseconds elapsed{0};

  bool Succeeded() const { return end == ProcessEnd::kExited && exit_code == 0; }
};

// Blocks until the child has ended (or been killed) and been reaped.
ProcessResult RunProcess(const ProcessRequest& request);

const char* ProcessEndName(ProcessEnd end);

}  // namespace ziv::process
