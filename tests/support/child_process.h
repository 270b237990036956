// Runs a program of the tests or benchmarks as a child process (an argument vector, never a shell) and collects
// its exit status and both output streams. Test support only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ChildResult {
  bool started = false;
  std::string error;  // why it could not start
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

// argv must hold at least the program's path, which is used as given, without a search through
// PATH.
inline ChildResult RunChild(const std::vector<std::string>& argv) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the pipe ends in the child at exec; the copies made as descriptors 1 and 2 do
  // not inherit the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result.error = std::strerror(errno), result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result.error = std::strerror(errno), result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report the end of the stream and the loop
  // below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    result.started = true;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    // Watches both pipes at once, so a child that fills one of them is never stuck while the
    // parent waits on the other.
    while (open_streams > 0 && poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
          sinks[i]->append(buffer, size_t(n));
        } else {
          // poll skips entries with a negative descriptor.
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by signal 9 gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    result.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return result;
}

}  // namespace test_support
