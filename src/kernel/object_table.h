// The kernel's handle table: guest handles to kernel objects. Each handle holds one reference of its object.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kernel/xobject.h"

namespace ziv::system::util {

class ObjectTable {
 public:
  // Handles are 4 apart from here on; 0 is never a handle.
  static constexpr uint32_t kHandleBase = 0xF8000000;

  ObjectTable();
  ~ObjectTable();
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Gives the object a new handle, which holds a reference. Status 0, or 0xC0000017 when the table is full.
  uint32_t AddHandle(XObject* object, uint32_t* out_handle);
  // Removes the handle and drops its reference. Status 0, or 0xC0000008 for an unknown handle.
  uint32_t RemoveHandle(uint32_t handle);
  // The object of a handle with one more reference, which the caller gives up with Release; null for an unknown
  // handle. already_locked: the caller holds mutex().
  XObject* LookupObject(uint32_t handle, bool already_locked);

  std::recursive_mutex& mutex() { return mutex_; }

 private:
  static constexpr uint32_t kMaximumSlots = 0x10000;

  std::recursive_mutex mutex_;
  std::vector<XObject*> slots_;  // null: free
};

}  // namespace ziv::system::util
