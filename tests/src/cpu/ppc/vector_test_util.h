// Building and reading vector cells in guest element order, for the vector rule tests.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace vector_test {

using ziv::ppc::VRegister;

// Translated code sees register values only at run time: the barrier keeps the compiler from folding a rule on
// constant inputs at build time (where it ignores the flush bits and the rounding mode).
inline VRegister Opaque(VRegister r) {
  asm volatile("" : "+m"(r));
  return r;
}
// Guest word i goes to host lane 3 - i.
inline VRegister Words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  VRegister r;
  r.u32[3] = w0, r.u32[2] = w1, r.u32[1] = w2, r.u32[0] = w3;
  return Opaque(r);
}
inline VRegister Floats(float f0, float f1, float f2, float f3) {
  return Words(std::bit_cast<uint32_t>(f0), std::bit_cast<uint32_t>(f1), std::bit_cast<uint32_t>(f2),
               std::bit_cast<uint32_t>(f3));
}
inline VRegister Splat(float f) { return Floats(f, f, f, f); }
inline VRegister Bytes(const std::array<uint8_t, 16>& guest) {
  VRegister r;
  for (int j = 0; j < 16; ++j) r.u8[15 - j] = guest[j];
  return Opaque(r);
}
inline std::array<uint32_t, 4> GuestWords(const VRegister& v) { return {v.u32[3], v.u32[2], v.u32[1], v.u32[0]}; }
inline std::array<float, 4> GuestFloats(const VRegister& v) { return {v.f32[3], v.f32[2], v.f32[1], v.f32[0]}; }
inline std::array<uint8_t, 16> GuestBytes(const VRegister& v) {
  std::array<uint8_t, 16> b;
  for (int j = 0; j < 16; ++j) b[j] = v.u8[15 - j];
  return b;
}
inline std::array<uint16_t, 8> GuestHalves(const VRegister& v) {
  std::array<uint16_t, 8> h;
  for (int k = 0; k < 8; ++k) h[k] = v.u16[7 - k];
  return h;
}

// Runs the body with the host control word in vector mode (flush bits set, the given host rounding control) and
// restores the thread's word afterwards.
class VectorMode {
 public:
  explicit VectorMode(uint32_t rounding = 0) : saved_(_mm_getcsr()) {
    ppc_init_host_context(ctx_);
    ctx_.fpscr = (ctx_.fpscr & ~ziv::ppc::kRoundingControlMask) | rounding;
    ppc_vector_mode_set(ctx_);
  }
  ~VectorMode() { _mm_setcsr(saved_); }
  PPCContext& ctx() { return ctx_; }

 private:
  uint32_t saved_;
  PPCContext ctx_;
};

}  // namespace vector_test
