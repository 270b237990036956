#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace ziv::process {
namespace {

using Clock = std::chrono::steady_clock;

// How often a cancel flag is looked at while the child is quiet.
constexpr std::chrono::milliseconds kCancelPoll{10};
// The longest poll; after the child has ended, how long the pipes may stay silent before we stop reading them.
constexpr std::chrono::milliseconds kDrainQuiet{100};

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void CloseWrite() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  ~Pipe() {
    CloseWrite();
    if (read_end >= 0) close(read_end);
  }
};

// Starts the child; 0 or an errno value.
int Spawn(const ProcessRequest& request, Pipe& out, Pipe& err, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  // Descriptors the program opened without O_CLOEXEC (a library's, a log file) must not reach the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!request.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Our threads block or ignore some signals; the tool starts with the defaults.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(request.argv.size() + 1);
  for (const std::string& a : request.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Only called while the leader is not yet reaped: its pid, and so the group id, cannot have been reused.
void KillGroup(pid_t group) {
  // ESRCH (the group is empty) is the usual answer after a clean exit.
  kill(-group, SIGKILL);
}

// True once the child has ended; it stays a zombie, unreaped, so its group can still be addressed safely.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

const char* ProcessEndName(ProcessEnd end) {
  switch (end) {
    case ProcessEnd::kNotStarted: return "not started";
    case ProcessEnd::kExited: return "exited";
    case ProcessEnd::kSignalled: return "signalled";
    case ProcessEnd::kTimedOut: return "timed out";
    case ProcessEnd::kCancelled: return "cancelled";
  }
  return "unknown";
}

ProcessResult RunProcess(const ProcessRequest& request) {
  ProcessResult result;
  const Clock::time_point start = Clock::now();
  if (request.argv.empty() || request.argv[0].empty() || request.argv[0][0] != '/') {
    result.error = request.argv.empty() ? std::string("no program given")
                                        : "not an absolute path: " + request.argv[0];
    return result;
  }
  Pipe out, err;
  if (!out.Open() || !err.Open()) {
    result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = 0;
  const int rc = Spawn(request, out, err, &pid);
  out.CloseWrite();
  err.CloseWrite();
  if (rc != 0) {
    result.error = "cannot start " + request.argv[0] + ": " + std::strerror(rc);
    return result;
  }

  const bool limited = request.timeout.count() > 0;
  const Clock::time_point deadline = start + request.timeout;
  pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  int status = 0;
  bool ended = false;  // seen through waitid without reaping
  bool killed = false;
  char buffer[16384];
  while (open_streams > 0) {
    if (request.cancel != nullptr && request.cancel->load(std::memory_order_acquire)) {
      result.end = ProcessEnd::kCancelled;
      killed = true;
      break;
    }
    // Wake now and then even when nothing is written: a child can end while a descendant it left behind keeps the
    // pipes open and silent.
    int wait_ms = int(kDrainQuiet.count());
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.end = ProcessEnd::kTimedOut;
        killed = true;
        break;
      }
      wait_ms = int(std::min<int64_t>(left.count(), wait_ms));
    }
    if (request.cancel != nullptr) wait_ms = std::min(wait_ms, int(kCancelPoll.count()));
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // After the child ended, a quiet spell means what is left holds the pipes from outside the group.
      if (ended) break;
      if (HasEnded(pid)) ended = true, KillGroup(pid);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        const size_t room = request.output_limit - std::min(request.output_limit, sinks[i]->size());
        if (size_t(n) > room) result.output_truncated = true;
        sinks[i]->append(buffer, std::min(size_t(n), room));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
    if (!ended && HasEnded(pid)) ended = true, KillGroup(pid);
  }

  // The streams can close before the child ends (a tool that closes its output early): wait for it, still under
  // the time-out and the cancel flag.
  for (int nap_ms = 1; !killed && !ended;) {
    if (HasEnded(pid)) {
      ended = true;
    } else if (request.cancel != nullptr && request.cancel->load(std::memory_order_acquire)) {
      result.end = ProcessEnd::kCancelled;
      killed = true;
    } else if (limited && Clock::now() >= deadline) {
      result.end = ProcessEnd::kTimedOut;
      killed = true;
    } else {
      poll(nullptr, 0, nap_ms);
      nap_ms = std::min(nap_ms * 2, int(kCancelPoll.count()));
    }
  }

  KillGroup(pid);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed) {
    if (WIFEXITED(status)) {
      result.end = ProcessEnd::kExited;
      result.exit_code = WEXITSTATUS(status);
    } else {
      result.end = ProcessEnd::kSignalled;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

}  // namespace ziv::process
