// Process-wide synchronisation shared by guest code and the runtime, and the host forms of the console kernel's
// waits: events (condition variables), microsecond sleeps (clock_nanosleep) and the memory barrier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

namespace ziv::thread {

namespace detail {
// The mutex and a word on its own cache line. Constant-initialised and trivially destructible, so it exists before
// any static initialiser runs and outlives every guest thread without a guarded function-local static; guest code
// reaches it through an inline accessor at a fixed address instead of an out-of-line call.
struct alignas(64) CriticalRegionLine {
  std::recursive_mutex mutex;
  std::atomic<uint32_t> word{0};
};
static_assert(sizeof(CriticalRegionLine) == 64, "the mutex and its word fill one cache line");
static_assert(std::is_trivially_destructible_v<CriticalRegionLine>, "the line is never torn down under a thread");
extern constinit CriticalRegionLine critical_region_line;
}  // namespace detail

// The console's interrupt-disabling regions become one process-wide recursive mutex.
struct global_critical_region {
  static std::recursive_mutex& mutex() { return detail::critical_region_line.mutex; }
  // A word on the mutex's own cache line, for a count changed only while the mutex is held: the holder already
  // owns that line, so the count costs no second line moving between cores.
  static std::atomic<uint32_t>& mutex_line_word() { return detail::critical_region_line.word; }
};

// A kernel-style event. An auto-reset event releases one waiter per Set and is then clear again; a manual-reset
// event stays set until Reset.
class Event {
 public:
  static std::unique_ptr<Event> CreateAutoResetEvent(bool initial_state);
  static std::unique_ptr<Event> CreateManualResetEvent(bool initial_state);

  void Set();
  void Reset();
  // True when the event was set within the timeout (microseconds); an auto-reset event is cleared by the wait
  // that takes it.
  bool WaitFor(uint64_t timeout_us);
  void Wait();

 private:
  Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), signalled_(initial_state) {}
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_reset_;
  bool signalled_;
};

// Sleeps at least this many microseconds on the monotonic clock (restarted after a signal).
void Sleep(uint64_t microseconds);
// Gives the processor to another thread.
void MaybeYield();
// One processor pause, for short spins.
inline void Pause() { __builtin_ia32_pause(); }
// A full memory barrier: guest stores made on other threads before it are seen after it.
void SyncMemory();

}  // namespace ziv::thread
