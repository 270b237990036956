#include "native_renderer/d3d12/hang_watchdog.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "cpu/ppc/ppc_image.h"
#include "fatal_error.h"

ZIV_DEFINE_FLAG_INT32(kx_native_hang_watchdog_s, 6, "Aerolith Native",
                      "Log all thread stacks when no swap happens for this many seconds (0 = off)");

namespace aerolith::native {
namespace {

constexpr int kMaxFrames = 24;
// Frames of the signal handler and the kernel's return trampoline come before the interrupted ones.
constexpr int kCapturedFrames = kMaxFrames + 8;
constexpr uintptr_t kGuestFunctionReach = 0x100000;

std::atomic<uint32_t> g_last_swap_tid{0};
std::atomic<int64_t> g_last_swap_ms{0};
std::atomic<uint64_t> g_heartbeats{0};
std::once_flag g_start_once;

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The stack request answered by the signalled thread. A request belongs to one thread id; the handler claims it
// before writing, and the dumper withdraws it when the thread does not answer in time, so a late answer never
// writes into the request of the next thread.
constexpr int32_t kRequestIdle = 0;
constexpr int32_t kRequestBusy = -1;
constexpr int32_t kRequestDone = -2;
struct StackRequest {
  std::atomic<int32_t> owner{kRequestIdle};  // tid asked, kRequestBusy while it writes, kRequestDone when written
  void* frames[kCapturedFrames];
  int count = 0;
  uintptr_t pc = 0;
};
StackRequest g_request;
std::mutex g_dump_mutex;  // one dump at a time: the request is process-wide
int g_stack_signal = 0;

void OnStackSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  int32_t expected = static_cast<int32_t>(CurrentTid());
  if (g_request.owner.compare_exchange_strong(expected, kRequestBusy)) {
    g_request.pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    g_request.count = backtrace(g_request.frames, kCapturedFrames);
    g_request.owner.store(kRequestDone);
  }
  errno = saved_errno;
}

bool InstallStackSignal() {
  static const bool installed = [] {
    // backtrace loads the unwinder on its first call, which is not safe inside a signal handler: load it here.
    void* warm[2];
    backtrace(warm, 2);
    g_stack_signal = SIGRTMIN + 3;
    struct sigaction action {};
    action.sa_sigaction = &OnStackSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(g_stack_signal, &action, nullptr) == 0;
  }();
  return installed;
}

std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return tids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  return tids;
}

std::string ThreadStackText(pid_t tid, const GuestSymbolMap& map, uintptr_t executable_base) {
  g_request.count = 0;
  g_request.owner.store(static_cast<int32_t>(tid));
  if (syscall(SYS_tgkill, getpid(), tid, g_stack_signal) != 0) {
    g_request.owner.store(kRequestIdle);
    return {};
  }
  // Up to half a second for the answer.
  for (int waited = 0; waited < 500 && g_request.owner.load() != kRequestDone; ++waited) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  int32_t unanswered = static_cast<int32_t>(tid);
  if (g_request.owner.compare_exchange_strong(unanswered, kRequestIdle)) return {};
  // The handler may be writing after the last look: it finishes without blocking.
  while (g_request.owner.load() == kRequestBusy) std::this_thread::yield();
  g_request.owner.store(kRequestIdle);

  // Start at the interrupted frame; without it (an unwinder that cannot see through the signal frame) keep all.
  int first = 0;
  for (int i = 0; i < g_request.count; ++i) {
    if (reinterpret_cast<uintptr_t>(g_request.frames[i]) == g_request.pc) {
      first = i;
      break;
    }
  }
  std::string text;
  for (int i = first; i < g_request.count && i - first < kMaxFrames; ++i) {
    const uintptr_t pc = reinterpret_cast<uintptr_t>(g_request.frames[i]);
    if (pc == 0) break;
    text += DescribeFrame(pc, map, executable_base);
  }
  return text;
}

const GuestSymbolMap& ProcessGuestSymbolMap() {
  static const GuestSymbolMap* map = new GuestSymbolMap(BuildGuestSymbolMap(PPCImageConfig.function_table));
  return *map;
}

[[noreturn]] void WatchdogMain() {
  HangWatchdogState state;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    int64_t elapsed_ms = 0;
    // The setting may change on any thread while the watchdog runs: read it as an atomic.
    const int32_t limit_s = std::atomic_ref<int32_t>(FLAGS_kx_native_hang_watchdog_s).load(std::memory_order_relaxed);
    if (HangWatchdogPass(state, limit_s, g_last_swap_ms.load(), MonotonicMs(), elapsed_ms)) {
      LogAllThreadStacks(elapsed_ms, static_cast<pid_t>(g_last_swap_tid.load()), ProcessGuestSymbolMap());
    }
  }
}

}  // namespace

void NoteSwapHeartbeat() {
  std::call_once(g_start_once, [] {
    try {
      std::thread(&WatchdogMain).detach();
    } catch (const std::system_error& error) {
      FatalError(fmt::format("native watchdog: thread start failed: {}", error.what()));
    }
  });
  g_last_swap_tid.exchange(static_cast<uint32_t>(CurrentTid()));
  g_last_swap_ms.exchange(MonotonicMs());
  g_heartbeats.fetch_add(1, std::memory_order_relaxed);
}

uint64_t SwapHeartbeatCount() { return g_heartbeats.load(std::memory_order_relaxed); }

bool HangWatchdogPass(HangWatchdogState& state, int32_t limit_s, int64_t last_swap_ms, int64_t now_ms,
                      int64_t& elapsed_ms) {
  if (last_swap_ms == 0 || limit_s <= 0) return false;
  elapsed_ms = now_ms - last_swap_ms;
  const int64_t limit = int64_t(limit_s) * 1000;
  if (elapsed_ms < limit) {
    state.dumps = 0;
    state.next_threshold_ms = limit;
    return false;
  }
  if (state.next_threshold_ms == 0) state.next_threshold_ms = limit;
  if (state.dumps >= 3 || elapsed_ms < state.next_threshold_ms) return false;
  ++state.dumps;
  state.next_threshold_ms *= 5;
  return true;
}

uintptr_t ExecutableBase() {
  static const uintptr_t base = [] {
    uintptr_t found = 0;
    // The first object dl_iterate_phdr reports is the executable.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
          *static_cast<uintptr_t*>(out) = info->dlpi_addr;
          return 1;
        },
        &found);
    return found;
  }();
  return base;
}

std::string DescribeFrame(uintptr_t pc, const GuestSymbolMap& map, uintptr_t executable_base) {
  Dl_info info{};
  ElfW(Sym)* symbol = nullptr;
  // dladdr names the nearest dynamic symbol below pc even far past its end (an executable exports few symbols, so
  // guest code would borrow the name of one): a symbol counts only when pc lies inside it.
  if (dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) &&
      info.dli_sname && info.dli_saddr && symbol &&
      (symbol->st_size == 0 || pc - reinterpret_cast<uintptr_t>(info.dli_saddr) < symbol->st_size)) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    if (name.size() > 255) name.resize(255);
    return fmt::format("\n    {}+0x{:X}", name, pc - reinterpret_cast<uintptr_t>(info.dli_saddr));
  }
  if (const auto* entry = FindGuestFunction(map, pc); entry && pc - entry->first <= kGuestFunctionReach) {
    return fmt::format("\n    {} [exe+0x{:X}]", fmt::format("sub_{:08X}+0x{:X}", entry->second, pc - entry->first),
                       pc - executable_base);
  }
  return fmt::format("\n    0x{:X}", pc);
}

std::vector<ThreadStack> DumpAllThreadStacks(const GuestSymbolMap& map) {
  std::vector<ThreadStack> stacks;
  const pid_t self = CurrentTid();
  const bool can_signal = InstallStackSignal();
  const uintptr_t executable_base = ExecutableBase();
  std::lock_guard lock(g_dump_mutex);
  for (pid_t tid : ProcessThreads()) {
    if (tid == self) continue;
    stacks.push_back({tid, can_signal ? ThreadStackText(tid, map, executable_base) : std::string()});
  }
  return stacks;
}

void LogAllThreadStacks(int64_t elapsed_ms, pid_t swap_tid, const GuestSymbolMap& map) {
  ZIV_WARN(ziv::log::core(), "native watchdog: no swap for {} ms, dumping thread stacks", elapsed_ms);
  for (const ThreadStack& stack : DumpAllThreadStacks(map)) {
    ZIV_WARN(ziv::log::core(), "native watchdog: thread {}{}:{}", stack.tid,
             stack.tid == swap_tid ? " (swap thread)" : "", stack.text);
  }
  ziv::FlushLogging();
}

}  // namespace aerolith::native
