// Logs one line to the file it is given, then ends by the named signal, raised the way that signal usually comes:
//   fatal_signal_child <log file> segv|bus|fpe|ill|abrt
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "runtime/log_config.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ziv::InitLoggingEarly();
  if (!ziv::InitLogging(ziv::BuildLogConfig(argv[1], "info", {}))) return 3;
  ZIV_INFO(ziv::log::core(), "the last line before {}", argv[2]);
  const std::string how = argv[2];
  if (how == "segv") {
    // A store into a page that allows no access.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  } else if (how == "bus") {
    // A read of a file mapping past the end of the file.
    char name[] = "/tmp/fatal_signal_XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    std::printf("%d\n", *static_cast<volatile int*>(page));
  } else if (how == "ill") {
    __builtin_trap();
  } else if (how == "fpe") {
    raise(SIGFPE);
  } else if (how == "abrt") {
    std::abort();
  }
  return 4;
}
