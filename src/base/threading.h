// Process-wide synchronisation shared by guest code and the runtime, and the host forms of the console kernel's
// waits: events (condition variables), microsecond sleeps (clock_nanosleep) and the memory barrier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ziv::thread {

// The console's interrupt-disabling regions become one process-wide recursive mutex.
struct global_critical_region {
  static std::recursive_mutex& mutex();
  // A word on the mutex's own cache line, for a count changed only while the mutex is held: the holder already
  // owns that line, so the count costs no second line moving between cores.
  static std::atomic<uint32_t>& mutex_line_word();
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
