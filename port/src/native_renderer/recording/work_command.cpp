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
  return ::operator new(kBlockBytes);
}

void FrozenBatchBlocks::Release(void* block, size_t bytes) {
  if (bytes > kBlockBytes) return ::operator delete(block);
  std::lock_guard lock(g_blocks_mutex);
  FreeBlocks().push_back(block);
}

bool ReadCapturedBe32(const WorkBatch& batch, const WorkCmd& cmd, uint32_t address, uint32_t& value) {
  auto from = [&](const CapturedRange* first, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const CapturedRange& r = first[i];
      if (address < r.address || uint64_t(address) + 4 > uint64_t(r.address) + r.size) continue;
      const uint64_t at = uint64_t(r.offset) + (address - r.address);
      if (at + 4 > batch.bytes.size()) continue;
      const uint8_t* b = batch.bytes.data() + at;
      value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
      return true;
    }
    return false;
  };
  const size_t first = std::min<size_t>(cmd.range_first, batch.command_ranges.size());
  const size_t count = std::min<size_t>(cmd.range_count, batch.command_ranges.size() - first);
  return from(batch.command_ranges.data() + first, count) || from(batch.batch_ranges.data(), batch.batch_ranges.size());
}

}  // namespace aerolith::graphics::guest
