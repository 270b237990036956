// Scalar floating point of translated guest code: FPR loads and stores, arithmetic, fused multiply-add,
// conversions, compares and the two FPSCR moves, plus the flush-mode protocol that lets scalar code (IEEE
// denormals) and vector code (denormals flushed) share the one host SSE control word of the thread.
//
// The FPSCR cell of the record holds an image of the host control word (MXCSR layout); of the guest FPSCR only the
// rounding mode is represented. Every rule relies on the cell being equal to the live control word whenever
// translated code runs: host code that makes a record for its own guest calls sets it up with ppc_init_host_context,
// and a thread that runs translated code on a record made elsewhere calls ppc_adopt_thread_control_word first.
//
// Translated code that changes the rounding mode must be compiled with -frounding-math, so that the host compiler
// neither folds nor moves floating-point operations across a control-word load.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ppc_context.h"
#include "ppc_memory.h"

// The one place where translated code loads the host control word. A test may define it before including the
// common header to observe every load.
#ifndef PPC_LOAD_CONTROL_WORD
#define PPC_LOAD_CONTROL_WORD(value) ziv::ppc::HostLoadControlWord(value)
#endif

namespace ziv::ppc {

// ldmxcsr through a per-thread slot whose address the asm gets in a register: the compiler's builtin counts as a call
// that may touch any memory, and even an asm with a memory operand makes the compiler keep every register cell of a
// loop in memory. The compiler never reads the slot, so it need not know the asm writes it; the stack pointer stays
// where it is, so a signal handler's unwinder sees a consistent frame at every instruction.
inline void HostLoadControlWord(uint32_t value) {
  static thread_local uint32_t slot;
  asm volatile(
      "movl %0, (%1)\n\t"
      "ldmxcsr (%1)"
      :
      : "r"(value), "r"(&slot));
}

inline constexpr uint32_t kFlushMask = 0x8040;          // flush-to-zero | denormals-are-zero
inline constexpr uint32_t kScalarModeMask = 0xFFFF7FBF;  // ~kFlushMask
inline constexpr uint32_t kRoundingControlMask = 0x6000;
inline constexpr uint32_t kRoundingControlShift = 13;
// Indexed by the host rounding-control value: the guest RN (0 nearest, 1 toward zero, 2 up, 3 down).
inline constexpr uint8_t kHostToGuestRounding[4] = {0, 3, 2, 1};
// Indexed by guest RN: the host rounding-control bits, already in place.
inline constexpr uint32_t kGuestToHostRounding[4] = {0x0000, 0x6000, 0x4000, 0x2000};

}  // namespace ziv::ppc

namespace ziv::ppc {

// Loads the control word from the record's cell. The load is fenced for the compiler: -frounding-math alone does
// not stop it from reusing a value computed under the old mode, so the cells floating-point results live in (the
// condition fields that compares write, FPRs and vector registers, which lie together in the record) are read
// again after the load and results written before it. The fence names just that part of the record, not all
// memory, so general-register cells stay in host registers across a loop whose head tests the mode.
struct FloatingPointCells {
  uint8_t bytes[offsetof(PPCContext, v) + sizeof(PPCContext::v) - offsetof(PPCContext, cr0)];
};
inline void LoadControlWord(PPCContext& ctx) {
  asm volatile("" : "+m"(*reinterpret_cast<FloatingPointCells*>(&ctx.cr0)));
  PPC_LOAD_CONTROL_WORD(ctx.fpscr);
  asm volatile("" : "+m"(*reinterpret_cast<FloatingPointCells*>(&ctx.cr0)));
}

}  // namespace ziv::ppc

// --- The flush-mode protocol: the run-time steps the translator emits --------------------------------------------

// Mode unknown before a scalar instruction: flush bits off, loading the control word only when the cell has any set.
inline void ppc_scalar_mode_test(PPCContext& ctx) {
  if (__builtin_expect((ctx.fpscr & ziv::ppc::kFlushMask) != 0, 0)) {
    ctx.fpscr &= ziv::ppc::kScalarModeMask;
    ziv::ppc::LoadControlWord(ctx);
  }
}

namespace ziv::ppc {
// An empty asm that the compiler must assume changes the cell: a value computed from the cell cannot be moved from
// one side of it to the other. Register operands only, so the cell can still live in a host register.
[[gnu::always_inline]] inline void PassThrough(double& cell) {
  double value = cell;
  asm("" : "+x"(value));
  cell = value;
}
[[gnu::always_inline]] inline void PassThrough(float& single) { asm("" : "+x"(single)); }
[[gnu::always_inline]] inline void PassThrough(uint64_t& cell) {
  uint64_t value = cell;
  asm("" : "+r"(value));
  cell = value;
}
template <uint32_t kFloatCells, uint32_t kGeneralCells, size_t... k>
[[gnu::always_inline]] inline void PassThroughCells(PPCContext& ctx, std::index_sequence<k...>) {
  ((((kFloatCells >> k) & 1) ? PassThrough(ctx.f[k]) : void()), ...);
  // By name, as translated code names them: the compiler keeps a cell in a register only when every access to it
  // has the same form. r2 is never touched.
  if constexpr ((kGeneralCells >> 0) & 1) PassThrough(ctx.r0.u64);
  if constexpr ((kGeneralCells >> 1) & 1) PassThrough(ctx.r1.u64);
  if constexpr ((kGeneralCells >> 3) & 1) PassThrough(ctx.r3.u64);
  if constexpr ((kGeneralCells >> 4) & 1) PassThrough(ctx.r4.u64);
  if constexpr ((kGeneralCells >> 5) & 1) PassThrough(ctx.r5.u64);
  if constexpr ((kGeneralCells >> 6) & 1) PassThrough(ctx.r6.u64);
  if constexpr ((kGeneralCells >> 7) & 1) PassThrough(ctx.r7.u64);
  if constexpr ((kGeneralCells >> 8) & 1) PassThrough(ctx.r8.u64);
  if constexpr ((kGeneralCells >> 9) & 1) PassThrough(ctx.r9.u64);
  if constexpr ((kGeneralCells >> 10) & 1) PassThrough(ctx.r10.u64);
  if constexpr ((kGeneralCells >> 11) & 1) PassThrough(ctx.r11.u64);
  if constexpr ((kGeneralCells >> 12) & 1) PassThrough(ctx.r12.u64);
  if constexpr ((kGeneralCells >> 13) & 1) PassThrough(ctx.r13.u64);
  if constexpr ((kGeneralCells >> 14) & 1) PassThrough(ctx.r14.u64);
  if constexpr ((kGeneralCells >> 15) & 1) PassThrough(ctx.r15.u64);
  if constexpr ((kGeneralCells >> 16) & 1) PassThrough(ctx.r16.u64);
  if constexpr ((kGeneralCells >> 17) & 1) PassThrough(ctx.r17.u64);
  if constexpr ((kGeneralCells >> 18) & 1) PassThrough(ctx.r18.u64);
  if constexpr ((kGeneralCells >> 19) & 1) PassThrough(ctx.r19.u64);
  if constexpr ((kGeneralCells >> 20) & 1) PassThrough(ctx.r20.u64);
  if constexpr ((kGeneralCells >> 21) & 1) PassThrough(ctx.r21.u64);
  if constexpr ((kGeneralCells >> 22) & 1) PassThrough(ctx.r22.u64);
  if constexpr ((kGeneralCells >> 23) & 1) PassThrough(ctx.r23.u64);
  if constexpr ((kGeneralCells >> 24) & 1) PassThrough(ctx.r24.u64);
  if constexpr ((kGeneralCells >> 25) & 1) PassThrough(ctx.r25.u64);
  if constexpr ((kGeneralCells >> 26) & 1) PassThrough(ctx.r26.u64);
  if constexpr ((kGeneralCells >> 27) & 1) PassThrough(ctx.r27.u64);
  if constexpr ((kGeneralCells >> 28) & 1) PassThrough(ctx.r28.u64);
  if constexpr ((kGeneralCells >> 29) & 1) PassThrough(ctx.r29.u64);
  if constexpr ((kGeneralCells >> 30) & 1) PassThrough(ctx.r30.u64);
  if constexpr ((kGeneralCells >> 31) & 1) PassThrough(ctx.r31.u64);
}
}  // namespace ziv::ppc

// The scalar test for a loop. The fenced test above keeps every cell of a loop in memory, because the compiler's loop
// store motion gives up on a loop that contains any asm with a memory operand. This form names no memory: instead,
// on the cold path, the floating-point cells and general-register cells of the function (bit n of the masks: fn and
// rn) pass through empty asms, so no floating-point operation on them and no guest load addressed through them can
// be hoisted above the mode switch or sunk below it, while store motion keeps them in host registers. The
// translator gives the masks of every cell the function uses. A guest load at a constant address has no cell to
// hold it back, and vector cells do not pass through, so a function with such a load or with vector code uses the
// fenced test. Singles that a loop carries in host locals in place of their cells are passed along and pass through
// the same way.
template <uint32_t kFloatCells, uint32_t kGeneralCells, typename... Singles>
[[gnu::always_inline]] inline void ppc_scalar_mode_test_in_loop(PPCContext& ctx, Singles&... singles) {
  if (__builtin_expect((ctx.fpscr & ziv::ppc::kFlushMask) != 0, 0)) {
    ctx.fpscr &= ziv::ppc::kScalarModeMask;
    PPC_LOAD_CONTROL_WORD(ctx.fpscr);
    ziv::ppc::PassThroughCells<kFloatCells, kGeneralCells>(ctx, std::make_index_sequence<32>());
    (ziv::ppc::PassThrough(singles), ...);
  }
}
// Mode known to be vector before a scalar instruction.
inline void ppc_scalar_mode_set(PPCContext& ctx) {
  ctx.fpscr &= ziv::ppc::kScalarModeMask;
  ziv::ppc::LoadControlWord(ctx);
}
// Mode unknown before a vector floating-point instruction.
inline void ppc_vector_mode_test(PPCContext& ctx) {
  if (__builtin_expect((ctx.fpscr & ziv::ppc::kFlushMask) != ziv::ppc::kFlushMask, 0)) {
    ctx.fpscr |= ziv::ppc::kFlushMask;
    ziv::ppc::LoadControlWord(ctx);
  }
}
// Mode known to be scalar before a vector floating-point instruction.
inline void ppc_vector_mode_set(PPCContext& ctx) {
  ctx.fpscr |= ziv::ppc::kFlushMask;
  ziv::ppc::LoadControlWord(ctx);
}

namespace ziv::ppc {

// Translation-time mode tracking: which step, if any, precedes an instruction. The state lives only while one
// function is emitted, in guest instruction order.
enum class FlushMode : uint8_t { kUnknown, kScalar, kVector };
enum class FlushStep : uint8_t { kNone, kScalarTest, kScalarSet, kVectorTest, kVectorSet };

class FlushModeTracker {
 public:
  FlushMode mode() const { return mode_; }
  // Before every scalar FP rule except mffs.
  FlushStep BeforeScalar() { return Enter(FlushMode::kScalar, FlushStep::kScalarTest, FlushStep::kScalarSet); }
  // Before every vector FP arithmetic, compare, estimate and conversion rule; vector loads, stores, permutes and
  // integer rules take no step.
  FlushStep BeforeVector() { return Enter(FlushMode::kVector, FlushStep::kVectorTest, FlushStep::kVectorSet); }
  // A branch or jump-table target: control may arrive from anywhere.
  void AtBranchTarget() { mode_ = FlushMode::kUnknown; }
  // After any branch-and-link, direct or indirect: the callee may leave either mode. Math-library calls inside a
  // rule are no guest calls and keep the state.
  void AfterGuestCall() { mode_ = FlushMode::kUnknown; }

 private:
  FlushStep Enter(FlushMode want, FlushStep test, FlushStep set) {
    const FlushMode was = mode_;
    mode_ = want;
    if (was == want) return FlushStep::kNone;
    return was == FlushMode::kUnknown ? test : set;
  }
  FlushMode mode_ = FlushMode::kUnknown;
};

// The host statement for a step, as the translator emits it.
inline void ApplyFlushStep(FlushStep step, PPCContext& ctx) {
  switch (step) {
    case FlushStep::kNone: break;
    case FlushStep::kScalarTest: ppc_scalar_mode_test(ctx); break;
    case FlushStep::kScalarSet: ppc_scalar_mode_set(ctx); break;
    case FlushStep::kVectorTest: ppc_vector_mode_test(ctx); break;
    case FlushStep::kVectorSet: ppc_vector_mode_set(ctx); break;
  }
}

}  // namespace ziv::ppc

// --- Host-made records ------------------------------------------------------------------------------------------

// The FPSCR cell of a record that is about to run translated code on the calling thread: that thread's live control
// word. Call it on the thread that enters translated code, when the record was made on another one.
inline void ppc_adopt_thread_control_word(PPCContext& ctx) { ctx.fpscr = _mm_getcsr(); }

// Prepares a record that host code makes for its own guest calls: every field zero, the host machine-state word, and
// the FPSCR cell taken from the calling thread's live control word, so that the first mode step keeps the thread's
// exception masks (a zero cell would unmask every host exception and the next inexact operation would trap).
inline void ppc_init_host_context(PPCContext& ctx) {
  std::memset(static_cast<void*>(&ctx), 0, sizeof(ctx));
  ctx.msr = kHostContextMsr;
  ppc_adopt_thread_control_word(ctx);
}

// --- Loads and stores (guest FP data is big-endian, as all guest data) ------------------------------------------

inline double ppc_lfs(uint8_t* base, uint32_t ea) {
  uint32_t bits;
  std::memcpy(&bits, ppc_host_address(base, ea), 4);
  // The host conversion quiets a signalling NaN and keeps a denormal single (scalar mode).
  return double(std::bit_cast<float>(__builtin_bswap32(bits)));
}
inline double ppc_lfd(uint8_t* base, uint32_t ea) {
  uint64_t bits;
  std::memcpy(&bits, ppc_host_address(base, ea), 8);
  return std::bit_cast<double>(__builtin_bswap64(bits));
}
inline void ppc_stfs(uint8_t* base, uint32_t ea, double value) {
  const uint32_t bits = __builtin_bswap32(std::bit_cast<uint32_t>(float(value)));  // current rounding mode
  std::memcpy(ppc_host_address(base, ea), &bits, 4);
}
inline void ppc_stfd(uint8_t* base, uint32_t ea, double value) {
  const uint64_t bits = __builtin_bswap64(std::bit_cast<uint64_t>(value));
  std::memcpy(ppc_host_address(base, ea), &bits, 8);
}
inline void ppc_stfiwx(uint8_t* base, uint32_t ea, double value) {
  const uint32_t bits = __builtin_bswap32(uint32_t(std::bit_cast<uint64_t>(value)));
  std::memcpy(ppc_host_address(base, ea), &bits, 4);
}

// --- Moves and arithmetic ---------------------------------------------------------------------------------------

// Round to single: to float under the current rounding mode and back (host conversions, so NaNs come out quiet).
inline double ppc_round_single(double x) { return double(float(x)); }

inline double ppc_frsp(double b) { return ppc_round_single(b); }

inline double ppc_fneg(double b) { return std::bit_cast<double>(std::bit_cast<uint64_t>(b) ^ 0x8000000000000000ull); }
inline double ppc_fnabs(double b) { return std::bit_cast<double>(std::bit_cast<uint64_t>(b) | 0x8000000000000000ull); }
inline double ppc_fabs(double b) { return std::bit_cast<double>(std::bit_cast<uint64_t>(b) & 0x7FFFFFFFFFFFFFFFull); }

inline double ppc_fadds(double a, double b) { return ppc_round_single(a + b); }
inline double ppc_fsubs(double a, double b) { return ppc_round_single(a - b); }
inline double ppc_fmuls(double a, double b) { return ppc_round_single(a * b); }
inline double ppc_fdivs(double a, double b) { return ppc_round_single(a / b); }

namespace ziv::ppc {
// Whether the host has the fused multiply-add instruction; set before any translated code runs.
extern const bool kHostHasFma;
// The math library's fma, for hosts without the instruction. Declared const: it reads nothing but its operands and
// the control word (which the control-word fences order), so a call on the cold path does not keep a loop's
// register cells in memory.
[[gnu::const]] double MathLibraryFma(double a, double c, double b);
// a * c + b rounded once. Translated code is built for the baseline host, where a plain fma is a call into the math
// library that also spills every register cell the loop keeps; with the instruction present (nearly every host)
// it is one instruction in place.
inline double FusedMultiplyAdd(double a, double c, double b) {
  if (__builtin_expect(kHostHasFma, 1)) {
    asm("vfmadd231sd %2, %1, %0" : "+x"(b) : "x"(a), "x"(c));
    return b;
  }
  return MathLibraryFma(a, c, b);
}
}  // namespace ziv::ppc

inline double ppc_fmadd(double a, double c, double b) { return ziv::ppc::FusedMultiplyAdd(a, c, b); }
inline double ppc_fmsub(double a, double c, double b) { return ziv::ppc::FusedMultiplyAdd(a, c, -b); }
inline double ppc_fnmadd(double a, double c, double b) { return -ziv::ppc::FusedMultiplyAdd(a, c, b); }
inline double ppc_fnmsub(double a, double c, double b) { return -ziv::ppc::FusedMultiplyAdd(a, c, -b); }
namespace ziv::ppc {
// The single forms round twice: once in the fused operation (to double), once to single. On singles, as
// single-precision code gives them, the host's single fused operation rounds once to the same float except where
// the double result lies on a tie between two floats (or the roundings meet the single denormal range). Both are
// computed and compared: where they differ (any operand that is no single may make them) the twice-rounded float
// is taken, so the result is always the twice-rounded one, while a chain of multiply-adds waits only for the single
// instruction and not for the double one and two conversions.
inline float FusedSingle(double a, double c, double b) {
  const float twice = float(FusedMultiplyAdd(a, c, b));
  if (!__builtin_expect(kHostHasFma, 1)) return twice;
  float once = float(b);
  asm("vfmadd231ss %2, %1, %0" : "+x"(once) : "x"(float(a)), "x"(float(c)));
  if (__builtin_expect(std::bit_cast<uint32_t>(once) != std::bit_cast<uint32_t>(twice), 0)) return twice;
  return once;
}
}  // namespace ziv::ppc

inline double ppc_fmadds(double a, double c, double b) { return double(ziv::ppc::FusedSingle(a, c, b)); }
inline double ppc_fmsubs(double a, double c, double b) { return double(ziv::ppc::FusedSingle(a, c, -b)); }
// The negation follows the rounding to float, as the guest's does, so directed modes round the magnitude.
inline double ppc_fnmadds(double a, double c, double b) { return double(-ziv::ppc::FusedSingle(a, c, b)); }
inline double ppc_fnmsubs(double a, double c, double b) { return double(-ziv::ppc::FusedSingle(a, c, -b)); }

// The inlined host square root; the math library's sqrt runs only for negative or NaN operands (errno path).
inline double ppc_fsqrt(double b) { return std::sqrt(b); }
inline double ppc_fsqrts(double b) { return ppc_round_single(std::sqrt(b)); }

inline double ppc_fsel(double a, double c, double b) { return a >= 0.0 ? c : b; }

// The estimates are exact, as the vector estimates are: a correctly rounded reciprocal (to single for fres) and
// reciprocal square root, so code that refines them by Newton steps converges at once.
inline double ppc_fres(double b) { return ppc_round_single(1.0 / b); }
inline double ppc_frsqrte(double b) { return 1.0 / std::sqrt(b); }

// --- Conversions ------------------------------------------------------------------------------------------------

inline double ppc_fcfid(double b) {
  return double(std::bit_cast<int64_t>(b));  // cvtsi2sd: current rounding mode
}
inline double ppc_fctiwz(double b) {
  int32_t r;
  if (std::isnan(b)) return std::bit_cast<double>(uint64_t(0x80000000u));
  if (b >= 2147483647.0) return std::bit_cast<double>(uint64_t(0x7FFFFFFFu));
  r = _mm_cvttsd_si32(_mm_set_sd(b));  // below -2^31 (and -infinity) gives 0x80000000
  return std::bit_cast<double>(int64_t(r));
}
// fctiw: as fctiwz, rounding under the current rounding mode.
inline double ppc_fctiw(double b) {
  if (std::isnan(b)) return std::bit_cast<double>(uint64_t(0x80000000u));
  if (b >= 2147483648.0) return std::bit_cast<double>(uint64_t(0x7FFFFFFFu));
  // Just below 2^31, the rounding mode decides whether the value saturates.
  if (b > 2147483647.0 && _mm_cvtsd_si64(_mm_set_sd(b)) > INT32_MAX) {
    return std::bit_cast<double>(uint64_t(0x7FFFFFFFu));
  }
  return std::bit_cast<double>(int64_t(_mm_cvtsd_si32(_mm_set_sd(b))));  // below -2^31: 0x80000000
}
inline double ppc_fctidz(double b) {
  if (std::isnan(b)) return std::bit_cast<double>(0x8000000000000000ull);
  if (b >= 9223372036854775808.0) return std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);
  return std::bit_cast<double>(_mm_cvttsd_si64(_mm_set_sd(b)));
}
inline double ppc_fctid(double b) {
  if (std::isnan(b)) return std::bit_cast<double>(0x8000000000000000ull);
  if (b >= 9223372036854775808.0) return std::bit_cast<double>(0x7FFFFFFFFFFFFFFFull);
  return std::bit_cast<double>(_mm_cvtsd_si64(_mm_set_sd(b)));  // current rounding mode
}

// --- Compares and the FPSCR moves -------------------------------------------------------------------------------

inline void ppc_fcmpu(ziv::ppc::CRField& cr, double a, double b) {
  cr.lt = a < b;
  cr.gt = a > b;
  cr.eq = a == b;
  cr.so = std::isunordered(a, b);
}
inline void ppc_fcmpo(ziv::ppc::CRField& cr, double a, double b) { ppc_fcmpu(cr, a, b); }

// Only RN is represented; every other FPSCR field reads as 0.
inline double ppc_mffs(PPCContext& ctx) {
  ctx.fpscr = _mm_getcsr();
  const uint32_t rc = (ctx.fpscr >> ziv::ppc::kRoundingControlShift) & 3;
  return std::bit_cast<double>(uint64_t(ziv::ppc::kHostToGuestRounding[rc]));
}
// mtfsfi and mtfsb0/mtfsb1 change RN when they name it (field 7, bits 30 and 31) and nothing else.
inline void ppc_set_rounding(PPCContext& ctx, unsigned rn) {
  ctx.fpscr = (ctx.fpscr & ~ziv::ppc::kRoundingControlMask) | ziv::ppc::kGuestToHostRounding[rn & 3];
  ziv::ppc::LoadControlWord(ctx);
}
inline unsigned ppc_rounding(const PPCContext& ctx) {
  return ziv::ppc::kHostToGuestRounding[(ctx.fpscr >> ziv::ppc::kRoundingControlShift) & 3];
}
inline void ppc_mtfsfi(PPCContext& ctx, unsigned field, unsigned imm) {
  if (field == 7) ppc_set_rounding(ctx, imm & 3);
}
inline void ppc_mtfsb0(PPCContext& ctx, unsigned bit) {
  if (bit >= 30) ppc_set_rounding(ctx, ppc_rounding(ctx) & ~(1u << (31 - bit)));
}
inline void ppc_mtfsb1(PPCContext& ctx, unsigned bit) {
  if (bit >= 30) ppc_set_rounding(ctx, ppc_rounding(ctx) | (1u << (31 - bit)));
}

// Only RN is taken from fB; the guest's enables, non-IEEE mode and status fields are ignored.
inline void ppc_mtfsf(PPCContext& ctx, double b) {
  const uint32_t rn = uint32_t(std::bit_cast<uint64_t>(b)) & 3;
  ctx.fpscr = (ctx.fpscr & ~ziv::ppc::kRoundingControlMask) | ziv::ppc::kGuestToHostRounding[rn];
  ziv::ppc::LoadControlWord(ctx);
}
