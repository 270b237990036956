// The runtime's stand-ins for the guest's own memcpy and memset: r3 destination, r4 source or fill byte, r5 count;
// r3 is returned unchanged. Guest addresses wrap at 2^32 as the guest's do, so a range is split where it wraps.
#include <algorithm>
#include <cstring>

#include "cpu/ppc/guest_abi.h"
#include "base/memory.h"

namespace {

using ziv::memory::Memory;

// Largest piece of [guest, guest + n) before the address wraps round to 0.
uint32_t ContiguousPiece(uint32_t guest, uint32_t n) { return uint32_t(std::min<uint64_t>(n, (1ull << 32) - guest)); }

}  // namespace

PPC_FUNC(zivcrt_memcpy) {
  uint32_t dst = ctx.r3.u32, src = ctx.r4.u32, n = ctx.r5.u32;
  while (n) {
    uint32_t piece = std::min(ContiguousPiece(dst, n), ContiguousPiece(src, n));
    std::memmove(base + Memory::HostOffset(dst), base + Memory::HostOffset(src), piece);
    dst += piece;
    src += piece;
    n -= piece;
  }
}

PPC_FUNC(zivcrt_memset) {
  uint32_t dst = ctx.r3.u32, n = ctx.r5.u32;
  auto value = static_cast<uint8_t>(ctx.r4.u32);
  while (n) {
    uint32_t piece = ContiguousPiece(dst, n);
    std::memset(base + Memory::HostOffset(dst), value, piece);
    dst += piece;
    n -= piece;
  }
}
