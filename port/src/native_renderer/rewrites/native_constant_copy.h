// The native float-constant copy: the game's two constant-copy functions (vertex 0x820F4920, pixel 0x820F4A30)
// done with one block copy and the guest function's stack stores and register results reproduced exactly; any
// argument that fails a check makes it decline and run the game's code itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "cpu/ppc/guest_abi.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"

namespace aerolith::native::constant_copy {

struct Counters {
  RewriteCounters compare;
  std::atomic<uint64_t> fallbacks{0};
  std::atomic<uint64_t> count{0}, dev_align{0}, dev_range{0}, src_range{0}, stack{0}, overlap{0};
};
Counters& CopyCounters();

// Bank 0 vertex, 1 pixel. False only in mode 0 (nothing done; the hook goes on); true once the call is carried out
// (natively, by the compare run, or by the kept translation on a decline).
bool Run(PPCContext& ctx, uint8_t* base, int bank, PPCFunc* kept);

namespace testing {
void SetMode(RewriteMode mode);
}

}  // namespace aerolith::native::constant_copy
