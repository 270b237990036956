/*
 * Hands out page-rounded address ranges, tracked in one process-wide map under a mutex. This is
 * address bookkeeping only: the guest memory itself isn't touched.
 */
#include "kernel/guest_stack.h"

#include <map>
#include <mutex>

namespace ziv::system {
namespace {

struct StackArea {
  std::mutex mutex;
  std::map<uint32_t, uint32_t> used;  // base -> size
};

StackArea& Area() {
  static StackArea* area = new StackArea();
  return *area;
}

}  // namespace

uint32_t GuestStackAllocator::Allocate(uint32_t size) {
  // Rounded in 64 bits so that a size near 4 GiB can't wrap; 0x4001 becomes 0x5000.
  uint64_t rounded = (uint64_t(size < kMinimumSize ? kMinimumSize : size) + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  auto& area = Area();
  std::lock_guard lock(area.mutex);
  uint64_t candidate = kAreaBase;
  // The map is ordered by base, so this meets the gaps from low to high.
  for (auto [base, used_size] : area.used) {
    if (candidate + rounded <= base) break;
    candidate = uint64_t(base) + used_size;
  }
  if (candidate + rounded > kAreaEnd) return 0;
  area.used.emplace(static_cast<uint32_t>(candidate), static_cast<uint32_t>(rounded));
  return static_cast<uint32_t>(candidate);
}

void GuestStackAllocator::Free(uint32_t base) {
  auto& area = Area();
  std::lock_guard lock(area.mutex);
  area.used.erase(base);
}

}  // namespace ziv::system
