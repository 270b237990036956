/*
 * Stores objects in a vector of slots and computes each handle from its slot's index, so no
 * separate handle map is needed. A freed slot is reused, and its handle value with it.
 */
#include "kernel/object_table.h"

#include <optional>
#include <utility>

namespace ziv::system::util {
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr uint32_t kStatusNoMemory = 0xC0000017;

// Maps 0xF8000004 to slot 0 and 0xF8000008 to slot 1; a handle that is too low, misaligned or past
// the table gives nothing. The slot found may still be free, which callers have to check.
std::optional<size_t> SlotOf(uint32_t handle, size_t slots) {
  if (handle < ObjectTable::kHandleBase + 4 || handle % 4 != 0) return std::nullopt;
  size_t slot = (handle - ObjectTable::kHandleBase) / 4 - 1;
  if (slot >= slots) return std::nullopt;
  return slot;
}

}  // namespace

ObjectTable::ObjectTable() = default;

ObjectTable::~ObjectTable() {
  std::lock_guard lock(mutex_);
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    if (XObject* object = slots_[slot]) {
      object->Release();
    }
  }
}

uint32_t ObjectTable::AddHandle(XObject* object, uint32_t* out_handle) {
  std::lock_guard lock(mutex_);
  size_t slot = 0;
  while (slot < slots_.size() && slots_[slot]) ++slot;
  if (slot == slots_.size()) {
    if (slots_.size() >= kMaximumSlots) return kStatusNoMemory;
    slots_.push_back(nullptr);
  }
  uint32_t handle = kHandleBase + uint32_t(slot + 1) * 4;
  object->Retain();
  slots_[slot] = object;
  if (out_handle) *out_handle = handle;
  return kStatusSuccess;
}

uint32_t ObjectTable::RemoveHandle(uint32_t handle) {
  XObject* object = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto slot = SlotOf(handle, slots_.size());
    if (!slot || !slots_[*slot]) return kStatusInvalidHandle;
    object = std::exchange(slots_[*slot], nullptr);
  }
  // Dropping the last reference runs the object's destructor, so this waits until the table's lock
  // is released.
  object->Release();
  return kStatusSuccess;
}

XObject* ObjectTable::LookupObject(uint32_t handle, bool already_locked) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!already_locked) lock.lock();
  auto slot = SlotOf(handle, slots_.size());
  if (!slot) return nullptr;
  XObject* object = slots_[*slot];
  // Taken while the table is locked, so a concurrent RemoveHandle can't destroy the object before
  // the caller has its reference.
  if (object) object->Retain();
  return object;
}

}  // namespace ziv::system::util
