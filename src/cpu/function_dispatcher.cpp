/*
 * Maps guest code addresses to host functions in two places kept in step: a table of host pointers
 * in guest memory, and the sorted function table plus a thunk map that Lookup searches. Install
 * checks the image and fills the first; AllocateThunk later adds to both. Lookup, AllocateThunk
 * and ExecuteInterrupt refuse to work until Install has succeeded.
 */
#include "cpu/function_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "base/logging.h"
#include "base/memory.h"

namespace ziv::runtime {
namespace {

// Called for an indirect target nobody knows; the asked-for address is in missed_target. Reported once per
// address, and the guest call returns as if the callee had returned at once.
PPC_FUNC(UnresolvedIndirectCall) {
  static std::mutex mutex;
  static std::set<uint32_t> reported;
  uint32_t target = ctx.missed_target;
  {
    std::lock_guard lock(mutex);
    // A repeated address leaves here silently, and the lock is released before logging.
    if (!reported.insert(target).second) return;
  }
  ZIV_ERROR(log::cpu(), "indirect call to unknown guest address {:08X} (lr {:08X})", target,
            static_cast<uint32_t>(ctx.lr));
}

}  // namespace

FunctionDispatcher& FunctionDispatcher::Get() {
  static FunctionDispatcher* dispatcher = new FunctionDispatcher();
  return *dispatcher;
}

bool FunctionDispatcher::Install(const PPCImageInfo& image, memory::Memory& memory) {
  if (!image.function_table || !memory.initialized()) return false;
  // The sums are 64-bit so that an image near the top of the guest address space cannot wrap past
  // the checks.
  const uint64_t code_end = uint64_t(image.code_base) + image.code_size;
  const uint64_t table_guest = uint64_t(image.image_base) + image.image_size;
  const uint64_t table_bytes = (uint64_t(image.code_size) + kThunkAreaSize) * 2;
  if (table_guest + table_bytes > memory::Memory::kPhysicalWindowBase) return false;

  size_t count = 0;
  uint64_t previous = 0;
  // The entry with a null host ends the table. Addresses must rise strictly because Lookup does a
  // binary search; nothing is stored until the whole table has passed, so a refused image leaves
  // the previous state intact.
  for (const PPCFuncMapping* entry = image.function_table; entry->host; ++entry, ++count) {
    if (entry->guest < image.code_base || entry->guest >= code_end) return false;
    if (count && entry->guest <= previous) return false;
    previous = entry->guest;
  }

  image_ = image;
  memory_ = &memory;
  table_guest_ = static_cast<uint32_t>(table_guest);
  entry_count_ = count;
  std::memset(memory.TranslateVirtual(table_guest_), 0, table_bytes);
  for (size_t i = 0; i < count; ++i) {
    WriteTableEntry(static_cast<uint32_t>(image.function_table[i].guest), image.function_table[i].host);
  }
  std::lock_guard lock(thunk_mutex_);
  thunks_.clear();
  // Thunk addresses start at the first multiple of 4 at or after the code: an end of 0x82001002
  // gives 0x82001004.
  next_thunk_ = static_cast<uint32_t>((code_end + 3) & ~uint64_t(3));
  return true;
}

void FunctionDispatcher::WriteTableEntry(uint32_t guest_address, PPCFunc* host) const {
  // Two table bytes per guest byte give each 4-byte instruction address an 8-byte slot: code_base
  // + 0x10 lies at table offset 0x20.
  uint8_t* slot = memory_->TranslateVirtual(table_guest_) + uint64_t(guest_address - image_.code_base) * 2;
  std::memcpy(slot, &host, sizeof(host));
}

PPCFunc* FunctionDispatcher::Lookup(uint32_t guest_address) const {
  if (!installed()) return nullptr;
  const PPCFuncMapping* first = image_.function_table;
  const PPCFuncMapping* last = first + entry_count_;
  const PPCFuncMapping* it = std::lower_bound(
      first, last, guest_address, [](const PPCFuncMapping& m, uint32_t address) { return m.guest < address; });
  // The image's own functions need no lock; the thunk map does, as AllocateThunk may be changing
  // it.
  if (it != last && it->guest == guest_address) return it->host;
  std::lock_guard lock(thunk_mutex_);
  auto thunk = thunks_.find(guest_address);
  return thunk == thunks_.end() ? nullptr : thunk->second;
}

PPCFunc* FunctionDispatcher::Resolve(uint32_t guest_address) const {
  PPCFunc* host = Lookup(guest_address);
  return host ? host : &UnresolvedIndirectCall;
}

uint32_t FunctionDispatcher::AllocateThunk(PPCFunc* host_function, uint32_t reserved) {
  if (!installed() || !host_function || reserved != 0) return 0;
  std::lock_guard lock(thunk_mutex_);
  const uint64_t area_end = uint64_t(image_.code_base) + image_.code_size + kThunkAreaSize;
  // Addresses are not reused, and registering the same function twice uses up two of them.
  if (uint64_t(next_thunk_) + 4 > area_end) return 0;
  uint32_t address = next_thunk_;
  next_thunk_ += 4;
  thunks_[address] = host_function;
  WriteTableEntry(address, host_function);
  return address;
}

PPCFunc* ResolveIndirectFunction(uint32_t guest_address) {
  return FunctionDispatcher::Get().Resolve(guest_address);
}

}  // namespace ziv::runtime

namespace ziv::runtime {

bool FunctionDispatcher::ExecuteInterrupt(PPCContext* context, uint32_t callback, const uint64_t* args,
                                          size_t arg_count) {
  // Null args are accepted when arg_count is 0.
  if (!context || arg_count > 8 || (arg_count && !args) || !memory_) return false;
  // Lookup rather than Resolve, so an unknown callback gives false instead of running the
  // reporting function.
  PPCFunc* fn = Lookup(callback);
  if (!fn) return false;
  // The whole record is kept aside: the handler may change any register, and the interrupted code must not see it.
  auto saved = std::make_unique<PPCContext>(*context);
  ziv::ppc::Register* regs[8] = {&context->r3, &context->r4, &context->r5, &context->r6,
                          &context->r7, &context->r8, &context->r9, &context->r10};
  // Argument registers past arg_count keep the interrupted code's values.
  for (size_t i = 0; i < arg_count; ++i) regs[i]->u64 = args[i];
  // A frame below the interrupted one, as the console's dispatcher leaves for the handler.
  context->r1.u64 = (context->r1.u32 - 0x100u) & ~0xFu;
  context->lr = 0;
  fn(*context, memory_->virtual_membase());
  *context = *saved;
  // The restore covers r3 too, so a result the callback left there is dropped, while its writes to
  // guest memory stay.
  return true;
}

}  // namespace ziv::runtime
