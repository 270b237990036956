#include "base/threading.h"

namespace ziv::thread {

std::recursive_mutex& global_critical_region::mutex() {
  static std::recursive_mutex* m = new std::recursive_mutex();  // outlives every guest thread
  return *m;
}

}  // namespace ziv::thread
