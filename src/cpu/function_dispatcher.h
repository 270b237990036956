// Keeps the indirect-call table that translated code reads filled from the guest function table, answers the
// addresses it does not cover, and hands out guest addresses for host functions (thunks).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "cpu/ppc/guest_abi.h"

namespace ziv::memory {
class Memory;
}

namespace ziv::runtime {

class FunctionDispatcher {
 public:
  // The table covers the code plus this much room after it, where thunks get their addresses.
  static constexpr uint32_t kThunkAreaSize = 0x10000;

  // Fills the indirect-call table (at image base + image size in guest memory) from the descriptor's function
  // table. False when the descriptor is not usable (no table, a table that is not sorted, entries outside the code).
  bool Install(const PPCImageInfo& image, memory::Memory& memory);
  bool installed() const { return memory_ != nullptr; }
  // The guest memory of the installed image (null before Install).
  memory::Memory* memory() const { return memory_; }

  uint32_t table_guest_address() const { return table_guest_; }
  uint32_t covered_size() const { return image_.code_size + kThunkAreaSize; }

  // Host function of a guest address by the function table or the thunks; null when none.
  PPCFunc* Lookup(uint32_t guest_address) const;
  // Lookup, or the function that reports an unknown target: always callable.
  PPCFunc* Resolve(uint32_t guest_address) const;

  // A guest address that reaches host_function through the indirect-call table; 0 when the area is full or no
  // image is installed. The second argument is reserved and must be 0.
  uint32_t AllocateThunk(PPCFunc* host_function, uint32_t reserved = 0);

  // Runs the guest function at callback on the calling thread with the arguments in r3, r4, ... (at most 8), on
  // the thread's context, as an interrupt does: the context is saved before and restored after, so the code the
  // interrupt arrived in sees its registers unchanged. Returns when the callback returns; false (nothing run)
  // without a context, with too many arguments, or when no function has that address.
  bool ExecuteInterrupt(PPCContext* context, uint32_t callback, const uint64_t* args, size_t arg_count);

  // The process's dispatcher (the one the installed image uses).
  static FunctionDispatcher& Get();

 private:
  void WriteTableEntry(uint32_t guest_address, PPCFunc* host) const;

  PPCImageInfo image_{};
  memory::Memory* memory_ = nullptr;
  uint32_t table_guest_ = 0;
  size_t entry_count_ = 0;
  mutable std::mutex thunk_mutex_;
  uint32_t next_thunk_ = 0;
  std::unordered_map<uint32_t, PPCFunc*> thunks_;
};

}  // namespace ziv::runtime
