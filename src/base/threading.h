// Process-wide synchronisation shared by guest code and the runtime.
#pragma once

#include <mutex>

namespace ziv::thread {

// The console's interrupt-disabling regions become one process-wide recursive mutex.
struct global_critical_region {
  static std::recursive_mutex& mutex();
};

}  // namespace ziv::thread
