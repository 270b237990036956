/*
 * Serves requests of up to 128 bytes from a process-wide, mutex-guarded free list, and larger ones
 * straight from the heap.
 */
#include "native_renderer/recording/work_command.h"

#include <algorithm>
#include <new>

namespace aerolith::graphics::guest {
namespace {

std::mutex g_blocks_mutex;
std::vector<void*>& FreeBlocks() {
  static auto* blocks = new std::vector<void*>();  // records may be released until the process ends
  return *blocks;
}

}  // namespace

void* FrozenBatchBlocks::Allocate(size_t bytes) {
  if (bytes > kBlockBytes) return ::operator new(bytes);
  {
    std::lock_guard lock(g_blocks_mutex);
    std::vector<void*>& blocks = FreeBlocks();
    if (!blocks.empty()) {
      void* block = blocks.back();
      blocks.pop_back();
      return block;
    }
  }
  // Full size whatever was asked: the list records no sizes, so a block first used for 40 bytes
  // may next serve 128.
  return ::operator new(kBlockBytes);
}

void FrozenBatchBlocks::Release(void* block, size_t bytes) {
  if (bytes > kBlockBytes) return ::operator delete(block);
  std::lock_guard lock(g_blocks_mutex);
  FreeBlocks().push_back(block);
}

}  // namespace aerolith::graphics::guest
