// A counting semaphore of the runtime: released by one thread with a count, waited on by another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ziv::thread {

class Semaphore {
 public:
  Semaphore(int32_t initial_count, int32_t maximum_count);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds count (above 0); false, with nothing changed, when that would pass the maximum. The count before is stored
  // in previous_count when it is given.
  bool Release(int32_t count, int32_t* previous_count = nullptr);
  void Wait();
  // False when the timeout passed with the count at 0.
  bool WaitFor(std::chrono::nanoseconds timeout);

  int32_t count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int32_t count_;
  int32_t maximum_;
};

}  // namespace ziv::thread
