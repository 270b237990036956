/*
 * Setup places one array of contexts in guest memory, and the record with id i serves the context
 * at array + i * 64. Allocating binds a record to its context, enabling marks it and runs the work
 * function, and releasing frees it for reuse. AllocateContext gives 0 until Setup has succeeded.
 * Where both locks are held, the allocation mutex is taken before the record's.
 */
#include "kernel/xma_decoder.h"

#include <cstring>

#include "audio/audio_system.h"
#include "base/memory.h"
#include "kernel/kernel_state.h"
#include "memory/heap.h"

namespace ziv::apu {

// The record embeds a std::mutex, so the mutex's size is part of the layout: from 0x18 it must
// fill 40 bytes for flags to land at 0x68.
struct XmaDecoderLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(sizeof(XmaContextRecord) == 0x3898);
  static_assert(offsetof(XmaContextRecord, guest_address) == 0x14);
  static_assert(offsetof(XmaContextRecord, lock) == 0x18);
  static_assert(offsetof(XmaContextRecord, flags) == 0x68);
  static_assert(offsetof(XmaContextRecord, block_area) == 0x2089);
  static_assert(offsetof(XmaContextRecord, carried_block) == 0x3089);
  static_assert(offsetof(XmaContextRecord, output_count) == 0x388C);
  static_assert(offsetof(XmaContextRecord, block_pending) == 0x3890);
  static_assert(offsetof(XmaContextRecord, block_flags) == 0x3891);
  static_assert(offsetof(XmaContextRecord, carried_block_valid) == 0x3893);
  static_assert(offsetof(XmaContextRecord, carried_flags) == 0x3894);
  static_assert(offsetof(XmaContextRecord, carried_subframes) == 0x3895);
  static_assert(offsetof(XmaDecoder, records_) == XmaDecoder::kRecordsOffset);
#pragma GCC diagnostic pop
};

// Zeroed records start out free. The id is set once here, and AllocateContext derives the guest
// address from it.
XmaDecoder::XmaDecoder(memory::Memory* memory) : state_{memory, 0, {}, {}}, unused_{}, records_{} {
  for (size_t i = 0; i < kContextCount; ++i) records_[i].id = uint32_t(i);
}

XmaDecoder::~XmaDecoder() = default;

bool XmaDecoder::Setup() {
  // A repeated call keeps the array, so contexts already handed out stay where they are.
  if (state_.context_array) return true;
  memory::BaseHeap* heap = state_.memory->LookupHeapByType(true, 0x10000);
  uint32_t address = 0;
  if (!heap || !heap->Alloc(uint32_t(kContextCount * kContextSize), 0x10000,
                            memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit,
                            memory::kMemoryProtectRead | memory::kMemoryProtectWrite, false, &address)) {
    return false;
  }
  state_.context_array = address;
  std::memset(state_.memory->TranslateVirtual(address), 0, kContextCount * kContextSize);
  return true;
}

uint32_t XmaDecoder::AllocateContext() {
  std::lock_guard allocation(state_.allocation_mutex);
  if (!state_.context_array) return 0;
  for (auto& record : records_) {
    std::lock_guard lock(record.lock);
    if (record.in_use()) continue;
    // For example, id 3 gives the array's address + 0xC0.
    uint32_t address = state_.context_array + record.id * uint32_t(kContextSize);
    std::memset(state_.memory->TranslateVirtual(address), 0, kContextSize);
    record.guest_address = address;
    record.enabled = 0;
    record.flags |= XmaContextRecord::kInUse;
    return address;
  }
  return 0;
}

void XmaDecoder::ReleaseContext(uint32_t guest_address) {
  std::lock_guard allocation(state_.allocation_mutex);
  XmaContextRecord* record = FindRecord(guest_address);
  if (!record) return;
  std::lock_guard lock(record->lock);
  // Only the in-use bit is cleared; guest_address keeps its old value, which is why FindRecord
  // tests in_use() as well.
  record->flags &= uint8_t(~XmaContextRecord::kInUse);
  record->enabled = 0;
}

XmaContextRecord* XmaDecoder::FindRecord(uint32_t guest_address) {
  for (auto& record : records_) {
    if (record.guest_address == guest_address && record.in_use()) return &record;
  }
  return nullptr;
}

bool XmaDecoder::EnableContext(uint32_t guest_address) {
  XmaContextRecord* record = FindRecord(guest_address);
  if (!record) return false;
  {
    std::lock_guard lock(record->lock);
    record->enabled = 1;
    ++record->enable_count;
  }
  // The function is copied under the lock but called without it, so the work may itself allocate
  // or release contexts, or install another function.
  WorkFunction work;
  {
    std::lock_guard allocation(state_.allocation_mutex);
    work = state_.work;
  }
  if (work) work(*record);
  return true;
}

void XmaDecoder::SetWorkFunction(WorkFunction work) {
  std::lock_guard allocation(state_.allocation_mutex);
  state_.work = std::move(work);
}

}  // namespace ziv::apu

namespace {

ziv::apu::XmaDecoder* ProcessDecoder() {
  auto* kernel = ziv::system::kernel_state();
  auto* audio = kernel ? kernel->audio_system() : nullptr;
  return audio ? audio->xma_decoder() : nullptr;
}

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;

}  // namespace

PPC_FUNC(__imp__XMAEnableContext) {
  auto* decoder = ProcessDecoder();
  bool enabled = decoder && decoder->EnableContext(ctx.r3.u32);
  // Writes all 64 bits of r3, so a failure leaves 0x00000000C000000D there. Having no decoder
  // gives the same status as an unknown context.
  ctx.r3.u64 = enabled ? kStatusSuccess : kStatusInvalidParameter;
}
