/*
 * Replaces four guest functions with host code: a sphere-against-planes test, a light reach test,
 * and two passes that use both tests to sort instances or flag an object. Each has a RewriteSwitch
 * that selects the game's code, the host code or a comparison of the two, with results counted
 * through CountComparedCall. The passes build a guest stack frame and call the tests through their
 * guest entry points with pointers into it. All of them share guest statics behind guard words and
 * the float mode in ctx.fpscr, which VectorMode and ScalarMode move between flushing and keeping
 * denormals; arithmetic must stay on its own side of those steps.
 */
#include "native_renderer/rewrites/native_guest_rewrites.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"

PPC_EXTERN_FUNC(sub_82319108_original);
PPC_EXTERN_FUNC(sub_8231A5F8_original);
PPC_EXTERN_FUNC(sub_823055A8_original);
PPC_EXTERN_FUNC(sub_82305B88_original);
PPC_EXTERN_FUNC(sub_82319108);

namespace aerolith::native {

// Unset, empty, negative or above 2 all give the native mode: -1 becomes a huge unsigned value.
// Text that is not a number gives 0 from atoi, and so mode 0.
RewriteMode ParseRewriteMode(const char* text) {
  if (!text || !*text) return RewriteMode::kNative;
  const unsigned value = unsigned(std::atoi(text));
  return value <= 2 ? RewriteMode(value) : RewriteMode::kNative;
}

RewriteMode ReadRewriteMode(const char* variable_name) { return ParseRewriteMode(std::getenv(variable_name)); }

// The environment is read once per switch, on first use; a later change of the variable has no
// effect. The mutex-free load after call_once pairs with the release store.
RewriteMode RewriteSwitch::ReadMode() {
  std::call_once(read_once_, [this] {
    read_mode_.store(int(ReadRewriteMode(variable_name_)), std::memory_order_release);
  });
  return RewriteMode(read_mode_.load(std::memory_order_acquire));
}

// Call and mismatch numbers start at 1, and the first 20 mismatches are marked for logging. The
// interval must be a power of two because it is used as a mask: with 65536, totals fall due at
// calls 65536, 131072 and so on.
CompareOutcome CountComparedCall(RewriteCounters& counters, bool equal, uint64_t totals_interval) {
  CompareOutcome outcome;
  outcome.call = counters.calls.fetch_add(1) + 1;
  if (!equal) {
    outcome.mismatch = counters.mismatches.fetch_add(1) + 1;
    outcome.log_mismatch = outcome.mismatch <= 20;
  }
  outcome.totals_due = (outcome.call & (totals_interval - 1)) == 0;
  return outcome;
}

namespace {

RewriteSwitch g_frustum{"KX_NATIVE_FRUSTUM_CULL", sub_82319108_original};
RewriteSwitch g_light{"KX_NATIVE_LIGHT_TEST", sub_8231A5F8_original};

// --- Vectors in host lanes: guest element i (x = 0) is lane 3 - i, as in the translation's vector cells ---------

const __m128i kReverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);

// The low four address bits are dropped, as the guest's vector load does, so an unaligned address
// reads the block around it. Reversing all 16 bytes swaps each float to host order and puts x in
// lane 3 at the same time.
__m128 LoadV(uint8_t* base, uint32_t ea) {
  const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(ppc_host_address(base, ea & ~15u)));
  return _mm_castsi128_ps(_mm_shuffle_epi8(block, kReverse));
}
void StoreV(uint8_t* base, uint32_t ea, __m128 v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(ppc_host_address(base, ea & ~15u)),
                  _mm_shuffle_epi8(_mm_castps_si128(v), kReverse));
}
template <int kElement>
__m128 Splat(__m128 v) {
  // Multiplying by 0x55 repeats the 2-bit lane number four times: element 0 is lane 3, giving
  // 0xFF.
  return _mm_shuffle_ps(v, v, (3 - kElement) * 0x55);
}
template <int kElement>
float Element(__m128 v) {
  return _mm_cvtss_f32(Splat<kElement>(v));
}
// v with guest element kElement taken from s (any lane of s holding the same value as its lane 3 - kElement).
template <int kElement>
__m128 WithElement(__m128 v, __m128 s) {
  // Element 0 lies in lane 3 and needs mask 8; element 3 lies in lane 0 and needs mask 1.
  return _mm_blend_ps(v, s, 1 << (3 - kElement));
}
// (w·w' + z·z') + (y·y' + x·x') and (0 + z·z') + (y·y' + x·x') in every element: the host dot product adds its
// lanes in exactly this order.
__m128 Dot4(__m128 a, __m128 b) { return _mm_dp_ps(a, b, 0xFF); }
// The upper half of 0xEF leaves out lane 0, which is guest w; the lower half writes the sum to all
// four lanes.
__m128 Dot3(__m128 a, __m128 b) { return _mm_dp_ps(a, b, 0xEF); }
// a × c + b in two roundings.
__m128 MulAdd(__m128 a, __m128 c, __m128 b) { return _mm_add_ps(_mm_mul_ps(a, c), b); }
// Byte j of the result: byte (c_j & 15) of b when bit 4 of c_j is set, else of a (the guest's permute on a ‖ b).
__m128 Merge(__m128 a, __m128 b, __m128i control) {
  // Inverting the low four bits turns guest byte numbers into positions in the reversed register:
  // control 0x12 gives index 13, which is guest byte 2.
  const __m128i index = _mm_andnot_si128(control, _mm_set1_epi8(0x0F));
  const __m128i from_a = _mm_shuffle_epi8(_mm_castps_si128(a), index);
  const __m128i from_b = _mm_shuffle_epi8(_mm_castps_si128(b), index);
  // The shift brings bit 4 of each control byte up to bit 7, the one the blend looks at. Bits that
  // cross from the neighbouring byte land in the low three bits and do not matter.
  return _mm_castsi128_ps(_mm_blendv_epi8(from_a, from_b, _mm_slli_epi16(control, 3)));
}

// The mode steps of the translation. The values that live across a step pass through Pin, and a step that loads
// the control word is fenced for memory, so no arithmetic moves to the other side of it. A step that changes
// nothing has no fence: a fence there would make every pass through it reload and store back what the compiler
// keeps in memory, whatever the mode.
inline void Pin() {}
template <typename... Rest>
inline void Pin(__m128& v, Rest&... rest) {
  // The empty asm claims to change the register, so the compiler must have the value computed
  // before this point and cannot carry an expression across it.
  asm volatile("" : "+x"(v));
  Pin(rest...);
}
inline void LoadControlWordFenced(PPCContext& ctx) {
  asm volatile("" ::: "memory");
  ziv::ppc::LoadControlWord(ctx);
  asm volatile("" ::: "memory");
}
// Enters flush mode if the flush bits are not all set already. Each vector that is computed before
// the step and used after it must be passed as live, or its arithmetic may be moved into the wrong
// mode.
template <typename... Live>
void VectorMode(PPCContext& ctx, Live&... live) {
  Pin(live...);
  if (__builtin_expect((ctx.fpscr & ziv::ppc::kFlushMask) != ziv::ppc::kFlushMask, 0)) {
    ctx.fpscr |= ziv::ppc::kFlushMask;
    LoadControlWordFenced(ctx);
  }
  Pin(live...);
}
// The opposite step, taken when even one flush bit is set, so that a partly set mask counts as
// neither mode and both functions act on it.
template <typename... Live>
void ScalarMode(PPCContext& ctx, Live&... live) {
  Pin(live...);
  if (__builtin_expect((ctx.fpscr & ziv::ppc::kFlushMask) != 0, 0)) {
    ctx.fpscr &= ziv::ppc::kScalarModeMask;
    LoadControlWordFenced(ctx);
  }
  Pin(live...);
}

// Guest statics: bit n of the big-endian guard word marks static n built; the guard is stored before the value.
bool ClaimStatic(uint8_t* base, uint32_t guard, uint32_t bit) {
  // Returns true to the first caller for a bit and false from then on. A caller that gets true has
  // to build the static, since no later caller will.
  const uint32_t word = ppc_load_u32(base, guard);
  if (word & bit) return false;
  ppc_store_u32(base, guard, word | bit);
  return true;
}

// A float word moved through a scalar register, as the game's lfs / stfs do.
void MoveFloat(uint8_t* base, uint32_t from, uint32_t to) { ppc_stfs(base, to, ppc_lfs(base, from)); }

// {k0, c0, 0, 0} of the frustum test, moved as words.
__m128 FrustumStatic(uint8_t* base) {
  // Copied as integers, so the result does not depend on the float mode and no mode step is
  // needed.
  if (ClaimStatic(base, 0x82970280, 1)) {
    ppc_store_u32(base, 0x82970270, ppc_load_u32(base, kGameFloatK0));
    ppc_store_u32(base, 0x82970274, ppc_load_u32(base, kGameFloatC0));
    ppc_store_u32(base, 0x82970278, 0);
    ppc_store_u32(base, 0x8297027C, 0);
  }
  return LoadV(base, 0x82970270);
}

// A static of four floats assembled in a 16-byte slot and moved to the static as a vector (scalar mode).
void BuildFloatStatic(uint8_t* base, uint32_t slot, uint32_t target, const uint32_t (&words)[4]) {
  // The entries of words are guest addresses of floats, with 0 standing for a zero element. The
  // slot must be 16-byte aligned: LoadV rounds its address down and would otherwise miss part of
  // what was just stored.
  for (int i = 0; i < 4; ++i) {
    if (words[i] == 0) {
      ppc_store_u32(base, slot + 4 * i, 0);
    } else {
      MoveFloat(base, words[i], slot + 4 * i);
    }
  }
  StoreV(base, target, LoadV(base, slot));
}

}  // namespace

RewriteCounters& FrustumCullCounters() {
  static RewriteCounters counters;
  return counters;
}
LightTestCounters& LightTestCounter() {
  static LightTestCounters counters;
  return counters;
}

// Returns 1 unless some plane's dot product with the point, plus element 0 of the bias, is below
// c0. With a sphere's centre and radius this rejects a sphere that lies wholly behind one of the
// five planes.
uint32_t FrustumCullResult(PPCContext& ctx, uint8_t* base, uint32_t planes, uint32_t point, uint32_t bias) {
  const __m128 limits = FrustumStatic(base);
  VectorMode(ctx);
  const __m128 p = LoadV(base, point), b = LoadV(base, bias);
  // Only element 0 of the minimum decides. The first four planes' dot products are made side by side, each product
  // and sum as the host dot product makes them (see Dot4), in place of four dot product instructions (each several
  // times the work of a multiply); the minimum then takes them in the game's order.
  __m128 q0 = LoadV(base, planes), q1 = LoadV(base, planes + 16), q2 = LoadV(base, planes + 32),
         q3 = LoadV(base, planes + 48);
  // Turns four dot products of four terms into four multiplies on whole registers. The sums keep
  // the pairing (w + z) + (y + x), because another order could round differently.
  _MM_TRANSPOSE4_PS(q0, q1, q2, q3);  // host lane k of plane i now in lane i of qk
  const __m128 low = _mm_add_ps(_mm_mul_ps(q0, _mm_shuffle_ps(p, p, 0x00)), _mm_mul_ps(q1, _mm_shuffle_ps(p, p, 0x55)));
  const __m128 high = _mm_add_ps(_mm_mul_ps(q2, _mm_shuffle_ps(p, p, 0xAA)), _mm_mul_ps(q3, _mm_shuffle_ps(p, p, 0xFF)));
  const __m128 b0 = Splat<0>(b);
  const __m128 d = _mm_add_ps(_mm_add_ps(low, high), b0);  // lane i: plane i's value
  // The minimum starts from k0, so the result cannot exceed it when no value is a NaN.
  __m128 m = Splat<0>(limits);
  // The order of the operands and of the planes matters with NaNs: this instruction returns its
  // second operand if either is a NaN, so a NaN from plane 1 enters m and is then replaced by
  // plane 2's value.
  m = _mm_min_ss(m, d);
  m = _mm_min_ss(m, _mm_shuffle_ps(d, d, 0x55));
  m = _mm_min_ss(m, _mm_shuffle_ps(d, d, 0xAA));
  m = _mm_min_ss(m, _mm_shuffle_ps(d, d, 0xFF));
  // The fifth plane does not fit the group of four and uses the dot product instruction.
  m = _mm_min_ss(m, _mm_add_ps(Dot4(LoadV(base, planes + 64), p), b0));
  __m128 c0 = Splat<1>(limits);
  ScalarMode(ctx, m, c0);
  // Not less than: a NaN passes.
  return _mm_cvtss_f32(m) < Element<0>(c0) ? 0 : 1;
}

void RunFrustumCull(PPCContext& ctx, uint8_t* base) {
  const RewriteMode mode = g_frustum.mode();
  if (mode == RewriteMode::kOriginal) return g_frustum.game_code()(ctx, base);
  const uint32_t planes = ctx.r3.u32, point = ctx.r4.u32, bias = ctx.r5.u32;
  // Computed before the game's code runs, from arguments already copied out, since that code
  // returns its own result in r3.
  const uint32_t result = FrustumCullResult(ctx, base, planes, point, bias);
  if (mode == RewriteMode::kNative) {
    ctx.r3.u64 = result;
    return;
  }
  ctx.r3.u64 = ctx.r3.u32;
  g_frustum.game_code()(ctx, base);
  const uint32_t original = ctx.r3.u32;
  // In compare mode r3 keeps the game's result; the host result is used only for this check.
  const CompareOutcome outcome = CountComparedCall(FrustumCullCounters(), original == result, 1u << 20);
  if (outcome.log_mismatch) {
    ZIV_WARN(ziv::log::core(),
             "[native frustum cull] MISMATCH #{} planes={:08X} point={:08X} bias={:08X} original={} native={}",
             outcome.mismatch, planes, point, bias, original, result);
  }
  if (outcome.totals_due) {
    ZIV_INFO(ziv::log::core(), "[native frustum cull] shadow calls={} mismatches={}", outcome.call,
             FrustumCullCounters().mismatches.load());
  }
}

namespace {

// Three rows of a transform and the permute control that joins their results.
struct LightSpace {
  __m128 m0, m1, m2;
  __m128i control;
  // The dot product with m2 always ends up in z. Where the other two go is decided by the control
  // vector from guest memory, not by this code.
  __m128 Transform(__m128 x) const {
    const __m128 u2 = Dot4(x, m2);
    return WithElement<2>(Merge(Dot4(x, m0), Dot4(x, m1), control), u2);
  }
};

// The four statics of the box test, S0..S3 (guard 0x829702E0 bits 0..3), S0..S2 assembled in the slot.
void BoxStatics(PPCContext& ctx, uint8_t* base, uint32_t slot) {
  if (ClaimStatic(base, 0x829702E0, 1)) {
    ScalarMode(ctx);
    BuildFloatStatic(base, slot, 0x829702D0, {kGameFloatC1, kGameFloatC0, kGameFloatC0, kGameFloatC0});
  }
  if (ClaimStatic(base, 0x829702E0, 2)) {
    ScalarMode(ctx);
    BuildFloatStatic(base, slot, 0x829702C0, {kGameFloatC0, kGameFloatC0, kGameFloatC0, 0});
  }
  if (ClaimStatic(base, 0x829702E0, 4)) {
    ScalarMode(ctx);
    BuildFloatStatic(base, slot, 0x829702B0, {kGameFloatC1, kGameFloatC1, kGameFloatC1, 0});
  }
  // This one is the difference of the two statics before it, so it has to come last; it is also
  // the only one computed with vector arithmetic, hence the other mode.
  if (ClaimStatic(base, 0x829702E0, 8)) {
    VectorMode(ctx);
    StoreV(base, 0x829702A0, _mm_sub_ps(LoadV(base, 0x829702B0), LoadV(base, 0x829702C0)));
  }
}

}  // namespace

namespace {

// x < y for the float bits x and y as scalar mode compares them (ordered, so false with a NaN; -0 equal to +0;
// denormals kept), on the bits themselves, so that it holds whatever the host's flush mode is.
bool ScalarLess(uint32_t x, uint32_t y) {
  // Float bits are sign and magnitude, so negating the magnitude of negative values gives integers
  // in the same order: -1.0 (0xBF800000) becomes -0x3F800000, and both zeros become 0. A magnitude
  // above 0x7F800000 is a NaN.
  const uint32_t mx = x & 0x7FFFFFFFu, my = y & 0x7FFFFFFFu;
  if (mx > 0x7F800000u || my > 0x7F800000u) return false;
  const int64_t kx = x >> 31 ? -int64_t(mx) : int64_t(mx), ky = y >> 31 ? -int64_t(my) : int64_t(my);
  return kx < ky;
}
template <int kElement>
uint32_t Bits(__m128 v) {
  return std::bit_cast<uint32_t>(Element<kElement>(v));
}

// The box test. Its closing comparisons are scalar mode's, made on the bits, so the mode steps the game's code
// takes around them change no result: a caller that goes on in vector mode (kEndScalar false) skips the two
// control-word loads and leaves the step to scalar mode to the exit it takes.
template <bool kEndScalar>
bool LightSpaceBox(PPCContext& ctx, uint8_t* base, __m128 a, __m128 b, uint32_t slot) {
  // Builds the statics first, because doing so may switch to scalar mode; the arithmetic below
  // needs vector mode.
  BoxStatics(ctx, base, slot);
  VectorMode(ctx, a, b);
  const __m128 s1 = LoadV(base, 0x829702C0), s2 = LoadV(base, 0x829702B0), s3 = LoadV(base, 0x829702A0);
  // The sum of the two lengths on each axis: the box from a to b and the fixed range from s1 to
  // s2.
  const __m128 f = _mm_add_ps(_mm_sub_ps(b, a), s3);
  const __m128 lo = _mm_min_ps(a, s1), hi = _mm_max_ps(b, s2);
  // The game's code steps to scalar and back here with no arithmetic between: no value changes, so no step.
  __m128 u = _mm_sub_ps(_mm_sub_ps(hi, lo), f);
  if constexpr (kEndScalar) ScalarMode(ctx, u, a);
  const uint32_t c0 = ppc_load_u32(base, kGameFloatC0), c1 = ppc_load_u32(base, kGameFloatC1);
  // Overlap is asked for in x and y only. In z the near corner just has to lie below c1, so a box
  // far on the other side still passes.
  return ScalarLess(Bits<0>(u), c0) && ScalarLess(Bits<1>(u), c0) && ScalarLess(Bits<2>(a), c1);
}

}  // namespace

// Public for the level-of-detail passes' shadow; a and b are the box corners in light space.
bool TestLightSpaceBox(PPCContext& ctx, uint8_t* base, __m128 a, __m128 b, uint32_t slot) {
  // Always ends in scalar mode, unlike the first box test in RunLightTest.
  return LightSpaceBox<true>(ctx, base, a, b, slot);
}

// Decides in three stages, cheapest first, whether the light range k reaches a sphere: distance
// from the light's axis, then the sphere's box in light space, then the caller's own box if there
// is one. Returns 0 or 1 and leaves the guest registers alone; the caller puts the result in r3.
uint32_t RunLightTest(PPCContext& ctx, uint8_t* base) {
  LightTestCounters& counters = LightTestCounter();
  const uint32_t r1 = ctx.r1.u32, owner = ctx.r3.u32, k = ctx.r6.u32;
  const uint32_t box_min = ctx.r7.u32, box_max = ctx.r8.u32, box_matrix = ctx.r9.u32;
  // These stores go into the caller's frame on every path, early rejects included, because they
  // are visible in guest memory.
  ppc_store_u32(base, r1 + 0x14, owner);
  ppc_store_u32(base, r1 + 0x24, ctx.r5.u32);
  ppc_store_u32(base, r1 + 0x2C, k);
  ppc_store_u32(base, r1 + 0x34, box_min);
  ppc_store_u32(base, r1 + 0x3C, box_max);
  ppc_store_u32(base, r1 + 0x44, box_matrix);

  VectorMode(ctx);
  const __m128 p = LoadV(base, ctx.r4.u32), r = LoadV(base, ctx.r5.u32);
  const __m128 light = LoadV(base, owner + 0x240 + 16 * k);
  const __m128 axis = LoadV(base, owner + 0x290);
  const __m128 d = _mm_sub_ps(p, light);
  // Length of d along the axis. Taking that part away leaves the offset at right angles to the
  // axis, provided the axis has unit length.
  const __m128 proj = Dot3(d, axis);
  const __m128 perp = _mm_sub_ps(d, _mm_mul_ps(axis, proj));
  const __m128 dist2 = Dot3(perp, perp);
  // Element 3 of the light vector acts as a radius and is added to the sphere's own; comparing
  // squares avoids a square root.
  const __m128 reach = _mm_add_ps(Splat<3>(light), r);
  const __m128 reach2 = _mm_mul_ps(reach, reach);
  // Rejects only if no lane is less. A NaN distance compares false in each lane and is therefore
  // rejected.
  if (_mm_movemask_ps(_mm_cmplt_ps(dist2, reach2)) == 0) {
    counters.cylinder_reject.fetch_add(1);
    return 0;
  }
  if (k != 0) counters.light_index_nonzero.fetch_add(1);

  // Scratch space below the stack pointer, used only when a static has to be built.
  const uint32_t slot = r1 - 0x130;
  // Copies that can be pinned: p and r are needed again after the mode steps around the static.
  __m128 keep_p = p, keep_r = r;
  if (ClaimStatic(base, 0x82970300, 1)) {
    ScalarMode(ctx, keep_p, keep_r);
    BuildFloatStatic(base, slot, 0x829702F0, {kGameFloatC1, kGameFloatC0, kGameFloatC0, kGameFloatC0});
  }
  const __m128 v = LoadV(base, 0x829702F0);
  VectorMode(ctx, keep_p, keep_r);

  const LightSpace space{LoadV(base, owner + 0x120), LoadV(base, owner + 0x130), LoadV(base, owner + 0x140),
                         _mm_castps_si128(LoadV(base, kLightMergeControl))};
  const __m128 c1 = Splat<0>(v);
  // The three axis vectors added up and scaled by the radius give the offset from the centre to a
  // corner; the box runs from centre - ext to centre + ext.
  const __m128 ext = _mm_mul_ps(_mm_add_ps(axis, _mm_add_ps(LoadV(base, owner + 0x2A0), LoadV(base, owner + 0x2B0))),
                                keep_r);
  // w is set to c1 so that the fourth column of the rows acts as a translation.
  __m128 t1 = space.Transform(WithElement<3>(_mm_sub_ps(keep_p, ext), c1));
  __m128 t2 = space.Transform(WithElement<3>(_mm_add_ps(ext, keep_p), c1));
  // Each lower index adds one scale-and-offset step, with the scale in element 3. For k = 2 the
  // vectors at 0x150 and 0x160 are applied in that order; for k = 0 none is.
  for (uint32_t j = 0; j < k; ++j) {
    const __m128 w = LoadV(base, owner + 0x150 + 16 * j);
    const __m128 scale = Splat<3>(w);
    t1 = MulAdd(t1, scale, w);
    t2 = MulAdd(t2, scale, w);
  }
  // Vector mode goes on into the second box, so the first box test leaves the step to scalar mode to the exits
  // that end here, where the game's code is in scalar mode.
  if (!LightSpaceBox<false>(ctx, base, t1, t2, slot)) {
    ScalarMode(ctx);
    counters.box1_reject.fetch_add(1);
    return 0;
  }
  // Without a box of its own, the sphere's box decides. The object pass always ends here, as it
  // passes zero for r7 to r9.
  if (box_min == 0) {
    ScalarMode(ctx);
    counters.no_box_accept.fetch_add(1);
    return 1;
  }
  counters.box2.fetch_add(1);

  VectorMode(ctx);
  const __m128 b0 = LoadV(base, box_min), b1 = LoadV(base, box_max);
  const uint32_t rows = box_matrix & ~15u;
  const __m128 g0 = LoadV(base, rows), g1 = LoadV(base, rows + 16), g2 = LoadV(base, rows + 32),
               g3 = LoadV(base, rows + 48);
  // The box becomes one corner and three edge vectors, so only four vectors need transforming
  // instead of eight corners.
  const __m128 size = _mm_sub_ps(b1, b0);
  const __m128 c1v = Splat<0>(LoadV(base, 0x829702F0));
  __m128 x = _mm_mul_ps(Splat<0>(size), g0);
  __m128 y = _mm_mul_ps(Splat<1>(size), g1);
  __m128 z = _mm_mul_ps(Splat<2>(size), g2);
  // The corner is a point and needs w = c1; the edges are directions and must not pick up the
  // translation.
  const __m128 b0w = WithElement<3>(b0, c1v);
  __m128 o = _mm_mul_ps(g0, Splat<0>(b0w));
  o = MulAdd(g1, Splat<1>(b0w), o);
  o = MulAdd(g2, Splat<2>(b0w), o);
  o = MulAdd(g3, Splat<3>(b0w), o);
  o = WithElement<3>(o, c1v);
  x = space.Transform(x);
  y = space.Transform(y);
  z = space.Transform(z);
  o = space.Transform(o);
  for (uint32_t j = 0; j < k; ++j) {
    const __m128 w = LoadV(base, owner + 0x150 + 16 * j);
    const __m128 scale = Splat<3>(w);
    // Edges take the scale only. Adding w to them as well would shift the box once for each edge.
    x = _mm_mul_ps(x, scale);
    y = _mm_mul_ps(y, scale);
    z = _mm_mul_ps(z, scale);
    o = MulAdd(o, scale, w);
  }
  // Grows the bounds one edge at a time. With lo = 1 and hi = 4, an edge component of -2 moves lo
  // to -1 and leaves hi at 4, so after three edges the bounds hold all eight corners.
  const __m128 xo = _mm_add_ps(x, o);
  __m128 lo = _mm_min_ps(o, xo), hi = _mm_max_ps(o, xo);
  lo = _mm_min_ps(lo, _mm_add_ps(lo, y));
  hi = _mm_max_ps(hi, _mm_add_ps(y, hi));
  lo = _mm_min_ps(lo, _mm_add_ps(lo, z));
  hi = _mm_max_ps(hi, _mm_add_ps(z, hi));
  const bool reached = TestLightSpaceBox(ctx, base, lo, hi, slot);
  if (reached) counters.box2_accept.fetch_add(1);
  return reached ? 1 : 0;
}

// --- The instance pass of the level-of-detail rewrites ---

namespace {

constexpr uint32_t kViewChain = 0x829A9384;
constexpr uint32_t kInstancePlanes = 0x82970154;
constexpr uint32_t kLightOwner = 0x82970190;
constexpr uint32_t kLightSelector = 0x829701A8;
constexpr uint32_t kSelectorByte = 0x82970260;
constexpr uint32_t kLightMaskTable = 0x8296FEB0;

RewriteSwitch g_instance{"KX_NATIVE_INSTANCE_LOD", sub_823055A8_original};

float LoadF(uint8_t* base, uint32_t a) { return float(ppc_lfs(base, a)); }

// Word 0 of the selected light-mask table entry, or of the table's first entry.
uint32_t LightMask(uint8_t* base, uint32_t obj) {
  // Table entries are 20 bytes apart: index 3 reads at offset 60. A zero selector, an index above
  // 31 or an entry of all ones falls back to the first entry.
  const uint32_t selector = ppc_load_u32(base, kLightSelector);
  if (selector == 0 && ppc_load_u8(base, kSelectorByte) == 0) ppc_store_u8(base, kSelectorByte, 1);
  const uint32_t index = ppc_load_u32(base, obj + 0x40);
  if (selector != 0 && index <= 31) {
    const uint32_t entry = ppc_load_u32(base, kLightMaskTable + 20 * index);
    if (entry != 0xFFFFFFFF) return entry;
  }
  return ppc_load_u32(base, kLightMaskTable);
}

void CopyWords(uint8_t* base, uint32_t from, uint32_t to, uint32_t words) {
  for (uint32_t w = 0; w < words; ++w) ppc_store_u32(base, to + 4 * w, ppc_load_u32(base, from + 4 * w));
}

// y' = ((1 - (y·y)·t)·(y·0.5)) + y: a Newton step of 1/√t.
__m128 RsqrtStep(__m128 y, __m128 t) {
  // For t = 4 and y = 0.4 the error term is 1 - 0.16 × 4 = 0.36, and the step gives 0.4 + 0.36 ×
  // 0.2 = 0.472, closer to 0.5.
  const __m128 e = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_mul_ps(y, y), t));
  return MulAdd(e, _mm_mul_ps(y, _mm_set1_ps(0.5f)), y);
}
// g' = g - (q·g + (-1))·g: a Newton step of 1/q.
__m128 RecipStep(__m128 g, __m128 q) {
  // For q = 4 and g = 0.2 the error term is -0.2, and the step gives 0.24, closer to 0.25.
  const __m128 e = MulAdd(q, g, _mm_set1_ps(-1.0f));
  return _mm_sub_ps(g, _mm_mul_ps(e, g));
}

// Bit 3 of the mask belongs to lane 3, guest x. The result is false if either side is a NaN.
bool LessX(__m128 a, __m128 b) { return (_mm_movemask_ps(_mm_cmplt_ps(a, b)) & 8) != 0; }

}  // namespace

RewriteCounters& InstanceLodCounters() {
  static RewriteCounters counters;
  return counters;
}

// Tests each instance against the planes, picks a level for the visible ones and appends their
// data to that level's bucket, then records which lights reach each instance. Returns false before
// touching anything if the bucket count is 0 or above 5, so the caller can still run the game's
// code from a clean start.
bool BucketInstances(PPCContext& ctx, uint8_t* base) {
  const uint32_t obj = ctx.r3.u32;
  const uint32_t n = ppc_load_u32(base, obj + 0xD4);
  if (n == 0 || n > 5) return false;
  const uint64_t r1 = ctx.r1.u64, lr = ctx.lr;
  const uint32_t frame = ctx.r1.u32 - 0x1B0;
  ppc_store_u32(base, frame, ctx.r1.u32);
  ScalarMode(ctx);
  const uint32_t model = ppc_load_u32(base, ctx.r4.u32 + 0x44);

  // The frame the nested calls read through pointers; each vector assembled as four words and moved.
  for (uint32_t w = 0; w < 4; ++w) MoveFloat(base, model + 0x34, frame + 0x70 + 4 * w);
  // The model's sphere: its centre goes to frame + 0x60 with w = c1, while the radius has just
  // been spread over frame + 0x70.
  for (uint32_t w = 0; w < 3; ++w) MoveFloat(base, model + 0x28 + 4 * w, frame + 0x60 + 4 * w);
  MoveFloat(base, kGameFloatC1, frame + 0x6C);
  const __m128 centre = LoadV(base, frame + 0x60);
  StoreV(base, frame + 0x50, centre);
  // The next two vectors are the model's box corners. They stay at frame + 0xC0 and 0xB0 for the
  // whole pass and reach the light test as r7 and r8.
  for (uint32_t w = 0; w < 3; ++w) MoveFloat(base, model + 0x10 + 4 * w, frame + 0x60 + 4 * w);
  ppc_store_u32(base, frame + 0x6C, 0);
  StoreV(base, frame + 0xC0, LoadV(base, frame + 0x60));
  for (uint32_t w = 0; w < 3; ++w) MoveFloat(base, model + 0x1C + 4 * w, frame + 0x60 + 4 * w);
  ppc_store_u32(base, frame + 0x6C, 0);
  StoreV(base, frame + 0xB0, LoadV(base, frame + 0x60));

  uint32_t cursor[5];
  for (uint32_t i = 0; i < n; ++i) {
    // Each bucket's write position starts at its list address. The copies in the frame overwrite
    // the centre stored at frame + 0x50, which lives on in the host variable.
    cursor[i] = ppc_load_u32(base, obj + 0xEC + 4 * i);
    ppc_store_u32(base, obj + 0xD8 + 4 * i, 0);
    ppc_store_u32(base, frame + 0x50 + 4 * i, cursor[i]);
  }

  const uint32_t view = ppc_load_u32(base, ppc_load_u32(base, ppc_load_u32(base, ppc_load_u32(base, kViewChain) + 0x60)));
  const uint32_t count = ppc_load_u32(base, obj + 0x98);
  const uint32_t owner = ppc_load_u32(base, kLightOwner);
  const uint32_t lights = ppc_load_u32(base, owner + 0x2D0);
  const float d0 = LoadF(base, 0x82913CC0) * LoadF(base, 0x820203E0);
  const float d1 = LoadF(base, 0x820203E4) * (LoadF(base, 0x82913CCC) * LoadF(base, 0x82913CE0));
  const float d2 = LoadF(base, 0x820203E8) * (LoadF(base, 0x82913CD0) * LoadF(base, 0x82913CE8));
  ppc_stfs(base, frame + 0x80, d0);
  ppc_stfs(base, frame + 0x90, d1);
  ppc_stfs(base, frame + 0xA0, d2);
  // Reuses the slots of d1 and d2, which from here on exist only in host variables. The c0 left at
  // frame + 0xA0 is what a short entry carries in its fourth word when there is just one bucket.
  MoveFloat(base, kGameFloatC0, frame + 0x90);
  for (uint32_t w = 1; w < 4; ++w) ppc_store_u32(base, frame + 0x90 + 4 * w, 0);
  for (uint32_t w = 0; w < 4; ++w) MoveFloat(base, kGameFloatC0, frame + 0xA0 + 4 * w);
  const uint32_t mask = LightMask(base, obj);
  __m128 near2 = _mm_set1_ps(d0), far2 = _mm_set1_ps(d1), size_limit = _mm_set1_ps(d2);
  VectorMode(ctx, near2, far2, size_limit);
  // The two distances are squared because they are compared with a squared distance; size_limit
  // stays as it is.
  near2 = _mm_mul_ps(near2, near2);
  far2 = _mm_mul_ps(far2, far2);

  uint32_t flags = 0;
  // The value r3 ends with when there are no instances; otherwise the last nested call or chosen
  // level replaces it.
  uint64_t result = view + 0x70;
  const bool short_entries = ppc_load_u32(base, obj + 0xE8) == 2;
  const uint32_t entry_size = short_entries ? 32 : 64;
  for (uint32_t i = 0; i < count; ++i) {
    // Repeated for every instance, since the nested tests and the short-entry copy can leave
    // scalar mode behind.
    VectorMode(ctx, near2, far2, size_limit);
    const uint32_t matrix = ppc_load_u32(base, obj + 0x94) + 64 * i;
    const __m128 m0 = LoadV(base, matrix), m1 = LoadV(base, matrix + 16), m2 = LoadV(base, matrix + 32),
                 m3 = LoadV(base, matrix + 48);
    // Transforms the centre by this instance's matrix, whose rows are 16 bytes apart; the result
    // goes through the frame because the nested calls take pointers.
    __m128 p = _mm_mul_ps(m0, Splat<0>(centre));
    p = MulAdd(m1, Splat<1>(centre), p);
    p = MulAdd(m2, Splat<2>(centre), p);
    p = MulAdd(m3, Splat<3>(centre), p);
    StoreV(base, frame + 0x60, p);

    ctx.r1.u64 = frame;
    ctx.r3.u64 = ppc_load_u32(base, kInstancePlanes);
    ctx.r4.u64 = frame + 0x60;
    ctx.r5.u64 = frame + 0x70;
    // The return address the guest call would leave in the link register.
    ctx.lr = 0x823058DC;
    Pin(p, near2, far2, size_limit);
    sub_82319108(ctx, base);
    result = ctx.r3.u64;
    // Only the low byte of r3 is looked at, as a truth value.
    if (ctx.r3.u8 != 0) {
      VectorMode(ctx, p, near2, far2, size_limit);
      uint32_t level = 0;
      __m128 t = _mm_set1_ps(0.0f);
      if (n >= 2) {
        const __m128 d = _mm_sub_ps(p, LoadV(base, view + 0xA0));
        t = Dot3(d, d);
      }
      // Two buckets need only the squared distance. From three on, a small apparent size can also
      // force level 2. No level above 2 is ever chosen, so buckets 3 and 4 stay at zero.
      if (n == 2) {
        level = LessX(near2, t) ? 1 : 0;
      } else if (n >= 3) {
        // An estimate of 1/√t refined by two Newton steps; multiplied by t it gives the distance
        // q.
        const __m128 y0 = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(t));
        const __m128 y2 = RsqrtStep(RsqrtStep(y0, t), t);
        // At t = 0 the estimate is infinite and the product a NaN, so q is forced to 0. The size
        // below then becomes a NaN, both comparisons fail, and the instance gets level 0.
        const __m128 q = _mm_andnot_ps(_mm_cmpeq_ps(t, _mm_setzero_ps()), _mm_mul_ps(y2, t));
        const __m128 g0 = _mm_div_ps(_mm_set1_ps(1.0f), q);
        // Radius over distance, a measure of how large the instance appears.
        const __m128 size = _mm_mul_ps(RecipStep(RecipStep(g0, q), q), LoadV(base, frame + 0x70));
        if (LessX(far2, t) || LessX(size, size_limit)) {
          level = 2;
        } else {
          level = LessX(near2, t) ? 1 : 0;
        }
      }
      result = level;
      if (short_entries) {
        if (n >= 2) StoreV(base, frame + 0xA0, t);
        ScalarMode(ctx, near2, far2, size_limit);
        // A short entry is 32 bytes: three words from the matrix's last row, one word of squared
        // distance, and four words from the per-instance array at obj + 0xE4.
        CopyWords(base, matrix + 0x30, cursor[level], 3);
        CopyWords(base, frame + 0xA0, cursor[level] + 12, 1);
        CopyWords(base, ppc_load_u32(base, obj + 0xE4) + 16 * i, cursor[level] + 16, 4);
      } else {
        CopyWords(base, matrix, cursor[level], 16);
      }
      cursor[level] += entry_size;
      flags |= 1;
      // Position and count are written back to guest memory after each instance, not just at the
      // end.
      ppc_store_u32(base, frame + 0x50 + 4 * level, cursor[level]);
      ppc_store_u32(base, obj + 0xD8 + 4 * level, ppc_load_u32(base, obj + 0xD8 + 4 * level) + 1);
    }

    uint32_t bits = 0;
    // Lights are tried from the highest index down, also for instances that the plane test
    // rejected. The signed index lets the loop end cleanly with zero lights.
    for (int32_t k = int32_t(lights) - 1; k >= 0; --k) {
      // The bound has to be tested first: shifting the 32-bit mask by 32 or more is undefined.
      if (k >= 32 || !(mask >> k & 1)) continue;
      // The test gets a fresh copy of the position for each light.
      CopyWords(base, frame + 0x60, frame + 0x90, 4);
      ctx.r1.u64 = frame;
      ctx.r3.u64 = owner;
      ctx.r4.u64 = frame + 0x90;
      ctx.r5.u64 = frame + 0x70;
      ctx.r6.u64 = uint32_t(k);
      ctx.r7.u64 = frame + 0xC0;
      ctx.r8.u64 = frame + 0xB0;
      ctx.r9.u64 = matrix;
      ctx.lr = 0x82305B34;
      Pin(near2, far2, size_limit);
      sub_8231A5F8(ctx, base);
      result = ctx.r3.u64;
      // The first light that misses ends the search, so lower indices are not tried and their bits
      // stay clear.
      if (ctx.r3.u8 == 0) break;
      // The instance's byte has room for lights 0 to 7. In the object's word bit 0 means that some
      // instance is visible, so lights sit one higher: light 3 sets 8 here and 16 there.
      if (k < 8) bits |= 1u << k;
      if (k < 31) flags |= 2u << k;
    }
    ppc_store_u8(base, ppc_load_u32(base, obj + 0xCC) + i, uint8_t(bits));
  }
  ctx.r3.u64 = result;
  ppc_store_u32(base, obj + 0x30, flags);
  ctx.r1.u64 = r1;
  ctx.lr = lr;
  return true;
}

// Gathers everything the pass writes for later comparison, with the bucket contents joined end to
// end in bucket order. The bucket addresses come from the caller. Returns false if the counts make
// no sense.
bool CaptureInstanceLodResult(uint8_t* base, uint32_t obj, uint32_t r3, const uint32_t (&buckets)[5],
                              InstanceLodCapture& capture) {
  const uint32_t count = ppc_load_u32(base, obj + 0xD4);
  if (count > 5) return false;
  capture = InstanceLodCapture{};
  capture.r3 = r3;
  capture.flags = ppc_load_u32(base, obj + 0x30);
  const uint32_t entry_size = ppc_load_u32(base, obj + 0xE8) == 2 ? 32 : 64;
  for (uint32_t i = 0; i < count; ++i) {
    capture.counts[i] = ppc_load_u32(base, obj + 0xD8 + 4 * i);
    // Taken in 64 bits: a garbage count times 64 could wrap in 32 bits and slip past the check
    // below.
    const uint64_t bytes = uint64_t(capture.counts[i]) * entry_size;
    // Guest counts: a bucket that would run past the end of guest memory is no result to compare.
    if (buckets[i] + bytes > (1ull << 32)) return false;
    const uint8_t* from = ppc_host_address(base, buckets[i]);
    capture.bucket_bytes.insert(capture.bucket_bytes.end(), from, from + bytes);
  }
  // The word at obj + 0x98 is the instance count in BucketInstances, so this is one byte per
  // instance rather than per light.
  const uint32_t lights = ppc_load_u32(base, obj + 0x98), light_bytes = ppc_load_u32(base, obj + 0xCC);
  if (uint64_t(light_bytes) + lights > (1ull << 32)) return false;
  const uint8_t* from = ppc_host_address(base, light_bytes);
  capture.light_bytes.assign(from, from + lights);
  return true;
}

void RunInstanceLod(PPCContext& ctx, uint8_t* base) {
  const RewriteMode mode = g_instance.mode();
  if (mode == RewriteMode::kOriginal) return g_instance.game_code()(ctx, base);
  if (mode == RewriteMode::kNative) {
    // A false return means nothing was written, so the game's code can take the call whole.
    if (!BucketInstances(ctx, base)) g_instance.game_code()(ctx, base);
    return;
  }
  const uint32_t obj = ctx.r3.u32;
  const uint64_t r1 = ctx.r1.u64, r4 = ctx.r4.u64, lr = ctx.lr;
  const uint32_t n = ppc_load_u32(base, obj + 0xD4);
  uint32_t buckets[5] = {};
  // Noted before either run. The minimum keeps a bad bucket count inside the array.
  for (uint32_t i = 0; i < std::min(n, 5u); ++i) buckets[i] = ppc_load_u32(base, obj + 0xEC + 4 * i);
  // The game's code goes first and its results are captured; then the host pass runs over the same
  // object, and at the end the captured results are written back.
  g_instance.game_code()(ctx, base);
  if (n == 0 || n > 5) return;
  InstanceLodCapture game, rewrite;
  if (!CaptureInstanceLodResult(base, obj, ctx.r3.u32, buckets, game)) return;
  // The registers BucketInstances reads, as they were on entry.
  ctx.r3.u64 = obj;
  ctx.r4.u64 = r4;
  ctx.r1.u64 = r1;
  ctx.lr = lr;
  const bool ran = BucketInstances(ctx, base);
  // Stays false if the second pass or its capture fails, so that counts as a mismatch.
  bool equal = false;
  if (ran && CaptureInstanceLodResult(base, obj, ctx.r3.u32, buckets, rewrite)) {
    equal = game.r3 == rewrite.r3 && game.flags == rewrite.flags &&
            std::equal(std::begin(game.counts), std::end(game.counts), std::begin(rewrite.counts)) &&
            game.bucket_bytes == rewrite.bucket_bytes && game.light_bytes == rewrite.light_bytes;
  }
  // The game's results stand.
  ppc_store_u32(base, obj + 0x30, game.flags);
  const uint32_t entry_size = ppc_load_u32(base, obj + 0xE8) == 2 ? 32 : 64;
  const uint32_t now = std::min(ppc_load_u32(base, obj + 0xD4), 5u);
  size_t offset = 0;
  for (uint32_t i = 0; i < now; ++i) {
    ppc_store_u32(base, obj + 0xD8 + 4 * i, game.counts[i]);
    const size_t bytes = size_t(game.counts[i]) * entry_size;
    // The bytes were captured for the bucket count of that moment; this stops the copy from
    // reading past them if the count or entry size has changed since.
    if (offset + bytes > game.bucket_bytes.size()) break;
    // An empty bucket list has no storage at all: nothing is copied from it.
    if (bytes) std::memcpy(ppc_host_address(base, buckets[i]), game.bucket_bytes.data() + offset, bytes);
    offset += bytes;
  }
  if (!game.light_bytes.empty()) {
    std::memcpy(ppc_host_address(base, ppc_load_u32(base, obj + 0xCC)), game.light_bytes.data(),
                game.light_bytes.size());
  }
  ctx.r3.u64 = game.r3;
  ctx.r1.u64 = r1;
  ctx.lr = lr;
  const CompareOutcome outcome = CountComparedCall(InstanceLodCounters(), equal, 65536);
  if (outcome.log_mismatch) {
    ZIV_WARN(ziv::log::core(),
             "[native instance lod] MISMATCH #{} obj={:08X} ran={} r3 {}/{} flags {:08X}/{:08X} counters {}/{} {}/{} "
             "{}/{} buckets_equal={} light_bytes_equal={}",
             outcome.mismatch, obj, ran, game.r3, rewrite.r3, game.flags, rewrite.flags, game.counts[0],
             rewrite.counts[0], game.counts[1], rewrite.counts[1], game.counts[2], rewrite.counts[2],
             game.bucket_bytes == rewrite.bucket_bytes, game.light_bytes == rewrite.light_bytes);
  }
  if (outcome.totals_due) {
    ZIV_INFO(ziv::log::core(), "[native instance lod] shadow calls={} mismatches={}", outcome.call,
             InstanceLodCounters().mismatches.load());
  }
}

// --- The object pass of the level-of-detail rewrites ---

namespace {

constexpr uint32_t kObjectPlanes = 0x829A9390;
constexpr uint32_t kObjectStatic = 0x82970360, kObjectStaticGuard = 0x82970370;
constexpr uint32_t kAllocator = 0x8278D258;

RewriteSwitch g_object{"KX_NATIVE_OBJECT_LOD", sub_82305B88_original};

// A call through a guest function pointer, as the game makes it: r11 and the count register hold the target.
void CallThrough(PPCContext& ctx, uint8_t* base, uint32_t target, uint32_t return_address) {
  ctx.r11.u64 = target;
  ctx.ctr = target;
  ctx.lr = return_address;
  ppc_indirect_function(ctx, base, target)(ctx, base);
}

// The model's second level and the descriptor; 0 when the chain ends early.
uint32_t ObjectLevel(uint8_t* base, uint32_t obj) {
  // Follows obj + 0x58, then two links at offset 0xC. The last link may be zero too, and callers
  // treat both cases as nothing to do.
  const uint32_t m1 = ppc_load_u32(base, ppc_load_u32(base, obj + 0x58) + 0xC);
  if (m1 == 0) return 0;
  return ppc_load_u32(base, m1 + 0xC);
}

// The static of four c1 (guard bit 0), built from the vector {c1, 0, 0, 0} at F+0x80.
__m128 ObjectStatic(PPCContext& ctx, uint8_t* base, uint32_t frame) {
  if (ClaimStatic(base, kObjectStaticGuard, 1)) {
    ScalarMode(ctx);
    MoveFloat(base, kGameFloatC1, frame + 0x80);
    for (uint32_t w = 1; w < 4; ++w) ppc_store_u32(base, frame + 0x80 + 4 * w, 0);
    StoreV(base, kObjectStatic, Splat<0>(LoadV(base, frame + 0x80)));
  }
  return LoadV(base, kObjectStatic);
}

struct ObjectShadowCounters : RewriteCounters {
  std::atomic<uint64_t> hidden{0};
  std::atomic<uint64_t> lit{0};
};
ObjectShadowCounters& ObjectCounters() {
  static ObjectShadowCounters counters;
  return counters;
}

}  // namespace

// The same object as ObjectCounters, seen without its two extra totals.
RewriteCounters& ObjectLodCounters() { return ObjectCounters(); }

// Leaves three vectors in the frame: the world-space centre at 0x70, the radius in all elements at
// 0x90 and the local sphere at 0xB0. Compare checks exactly these three against what the game's
// code left there.
void ObjectSphereToWorld(PPCContext& ctx, uint8_t* base, uint32_t obj, uint32_t model, uint32_t frame,
                         __m128 with_w) {
  ScalarMode(ctx, with_w);
  MoveFloat(base, model + 0x34, frame + 0x80);
  for (uint32_t w = 1; w < 4; ++w) ppc_store_u32(base, frame + 0x80 + 4 * w, 0);
  StoreV(base, frame + 0x90, Splat<0>(LoadV(base, frame + 0x80)));
  for (uint32_t w = 0; w < 3; ++w) MoveFloat(base, model + 0x28 + 4 * w, frame + 0x80 + 4 * w);
  MoveFloat(base, model + 0x34, frame + 0x8C);
  // The radius just stored as the fourth word is replaced at once, so that w takes part in the
  // transform as with_w.
  const __m128 sphere = WithElement<3>(LoadV(base, frame + 0x80), with_w);
  StoreV(base, frame + 0x70, sphere);
  StoreV(base, frame + 0xB0, sphere);
  __m128 local = LoadV(base, frame + 0xB0);
  VectorMode(ctx, local, with_w);
  __m128 p = _mm_mul_ps(LoadV(base, obj + 0x80), Splat<0>(local));
  p = MulAdd(LoadV(base, obj + 0x90), Splat<1>(local), p);
  p = MulAdd(LoadV(base, obj + 0xA0), Splat<2>(local), p);
  p = MulAdd(LoadV(base, obj + 0xB0), Splat<3>(local), p);
  StoreV(base, frame + 0x70, WithElement<3>(p, with_w));
}

namespace object_lod {
namespace {

// Makes sure the object has its helper block, runs two of the block's methods, then tests the
// object's sphere against planes and lights and stores the result as bits. The guest stack pointer
// is set again around the calls, and both it and the link register are restored on the way out.
void Native(PPCContext& ctx, uint8_t* base) {
  const uint32_t obj = ctx.r3.u32;
  const uint64_t r1 = ctx.r1.u64, lr = ctx.lr;
  const uint32_t frame = ctx.r1.u32 - 0x100;
  ppc_store_u32(base, frame, ctx.r1.u32);
  ppc_store_u32(base, ctx.r1.u32 + 0x14, obj);
  const uint32_t m2 = ObjectLevel(base, obj);
  // The stack pointer has not been moved yet, so there is nothing to undo.
  if (m2 == 0) return;
  ctx.r1.u64 = frame;
  // The helper block is made on first use and kept at obj + 0xDC for later passes.
  uint32_t aux = ppc_load_u32(base, obj + 0xDC);
  if (aux == 0) {
    ppc_store_u32(base, frame + 0x54, 0);
    ctx.r3.u64 = 0x740;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = ppc_load_u32(base, 0x8296D894);
    ctx.r6.u64 = 2;
    ctx.r7.u64 = 16;
    ctx.r8.u64 = ctx.r9.u64 = ctx.r10.u64 = 0;
    ctx.lr = 0x82305BF8;
    ppc_indirect_function(ctx, base, kAllocator)(ctx, base);
    aux = ctx.r3.u32;
    if (aux == 0) {
      // No block: the pass would write guest words 4 and 8 and call through address 0. It stops here instead.
      ZIV_ERROR(ziv::log::core(), "[native object lod] allocator returned 0 for obj={:08X}; pass stopped", obj);
      ctx.r1.u64 = r1;
      ctx.lr = lr;
      return;
    }
    // The first word is the address of the function table that the two calls below go through.
    ppc_store_u32(base, aux, 0x820217A8);
    ppc_store_u32(base, aux + 4, 0);
    ppc_store_u32(base, aux + 8, 2);
    ppc_store_u32(base, aux + 12, 0);
    ppc_store_u32(base, obj + 0xDC, aux);
  }
  ppc_store_u32(base, aux + 8, 0);
  ppc_store_u32(base, aux + 4, 0);
  ctx.r3.u64 = aux;
  ctx.r4.u64 = ppc_load_u32(base, obj + 8);
  CallThrough(ctx, base, ppc_load_u32(base, ppc_load_u32(base, aux) + 0x1C), 0x82305C48);
  ctx.r1.u64 = frame;
  // Read again from the object instead of reusing aux, because the call before may have changed
  // it.
  ctx.r3.u64 = ppc_load_u32(base, obj + 0xDC);
  ctx.r4.u64 = obj + 0x80;
  CallThrough(ctx, base, ppc_load_u32(base, ppc_load_u32(base, ctx.r3.u32) + 0x30), 0x82305C64);
  ctx.r1.u64 = frame;
  ppc_store_u32(base, frame + 0x60, 1);
  // Bit 0x80 marks the object as hidden. It is cleared here and set again only if the plane test
  // fails.
  ppc_store_u32(base, obj + 0x10, ppc_load_u32(base, obj + 0x10) & ~0x80u);

  const uint32_t model = ppc_load_u32(base, m2 + 0x44);
  // The static is an argument and so is built before the function body runs; both use frame + 0x80
  // as scratch space.
  ObjectSphereToWorld(ctx, base, obj, model, frame, ObjectStatic(ctx, base, frame));
  ctx.r3.u64 = ppc_load_u32(base, kObjectPlanes);
  ctx.r4.u64 = frame + 0x70;
  ctx.r5.u64 = frame + 0x90;
  ctx.lr = 0x82305DD4;
  sub_82319108(ctx, base);
  uint32_t bits = 1;
  if (ctx.r3.u8 == 0) {
    ppc_store_u32(base, obj + 0x10, ppc_load_u32(base, obj + 0x10) | 0x80u);
    // A hidden object still goes through the light loop and can end with light bits but no bit 0.
    bits = 0;
  }
  const uint32_t mask = LightMask(base, obj);
  const uint32_t owner = ppc_load_u32(base, kLightOwner), lights = ppc_load_u32(base, owner + 0x2D0);
  for (int32_t k = int32_t(lights) - 1; k >= 0; --k) {
    if (k >= 32 || !(mask >> k & 1)) continue;
    CopyWords(base, frame + 0x70, frame + 0x80, 4);
    ctx.r1.u64 = frame;
    ctx.r3.u64 = owner;
    ctx.r4.u64 = frame + 0x80;
    ctx.r5.u64 = frame + 0x90;
    ctx.r6.u64 = uint32_t(k);
    // Zero box pointers make the light test stop after the sphere's own box.
    ctx.r7.u64 = ctx.r8.u64 = ctx.r9.u64 = 0;
    ctx.lr = 0x82305EB0;
    sub_8231A5F8(ctx, base);
    if (ctx.r3.u8 == 0) break;
    // Bit 0 is visibility, so light 0 sets bit 1; light 31 would have no bit left.
    if (k < 31) bits |= 2u << k;
  }
  ppc_store_u32(base, obj + 0x30, bits);
  CopyWords(base, frame + 0x70, frame + 0xA0, 4);
  ctx.r1.u64 = frame;
  ctx.r3.u64 = obj;
  ctx.r4.u64 = frame + 0xA0;
  CallThrough(ctx, base, ppc_load_u32(base, ppc_load_u32(base, obj) + 0x58), 0x82305EFC);
  // Set only after the object's own method has returned.
  ppc_store_u32(base, obj + 0x10, ppc_load_u32(base, obj + 0x10) | 0x200u);
  ctx.r1.u64 = r1;
  ctx.lr = lr;
}

// The game's code runs once and in full. Only the sphere, the plane test and the lights are then
// worked out again, because repeating the whole pass would repeat its allocation and its calls
// through function tables.
void Compare(PPCContext& ctx, uint8_t* base) {
  const uint32_t obj = ctx.r3.u32;
  const uint64_t r1 = ctx.r1.u64, lr = ctx.lr;
  g_object.game_code()(ctx, base);
  const uint32_t m2 = ObjectLevel(base, obj);
  if (m2 == 0) return;
  // The address the game's frame had, now below the stack pointer. Its contents must be saved
  // before other code uses that stack, and ObjectSphereToWorld writes to the same slots.
  const uint32_t frame = uint32_t(r1) - 0x100;
  uint8_t snapshot[3][16];
  const uint32_t snapshot_at[3] = {frame + 0x70, frame + 0x90, frame + 0xB0};
  for (int v = 0; v < 3; ++v) std::memcpy(snapshot[v], ppc_host_address(base, snapshot_at[v]), 16);
  const uint32_t flags_game = ppc_load_u32(base, obj + 0x30);
  const bool hidden_game = (ppc_load_u32(base, obj + 0x10) & 0x80) != 0;
  // Setting up the light tests overwrites these registers, and the caller must get back what the
  // game's code left in them.
  const uint64_t kept[7] = {ctx.r3.u64, ctx.r4.u64, ctx.r5.u64, ctx.r6.u64, ctx.r7.u64, ctx.r8.u64, ctx.r9.u64};

  // The static is read without its guard because the game's code has just been through the part
  // that builds it.
  ObjectSphereToWorld(ctx, base, obj, ppc_load_u32(base, m2 + 0x44), frame, LoadV(base, kObjectStatic));
  bool vectors_equal = true;
  for (int v = 0; v < 3; ++v) {
    vectors_equal = vectors_equal && std::memcmp(snapshot[v], ppc_host_address(base, snapshot_at[v]), 16) == 0;
  }
  ObjectShadowCounters& counters = ObjectCounters();
  // The light test stores its arguments relative to r1 and takes scratch space below it, so it
  // must see the frame address, as in the real pass.
  ctx.r1.u64 = frame;
  // Called directly, as is RunLightTest below, so the tests' own modes play no part in this
  // comparison.
  const uint32_t visible = FrustumCullResult(ctx, base, ppc_load_u32(base, kObjectPlanes), frame + 0x70, frame + 0x90);
  if (!visible) counters.hidden.fetch_add(1);
  uint32_t bits = visible;
  const uint32_t mask = LightMask(base, obj);
  const uint32_t owner = ppc_load_u32(base, kLightOwner), lights = ppc_load_u32(base, owner + 0x2D0);
  for (int32_t k = int32_t(lights) - 1; k >= 0; --k) {
    if (k >= 32 || !(mask >> k & 1)) continue;
    CopyWords(base, frame + 0x70, frame + 0x80, 4);
    ctx.r1.u64 = frame;
    ctx.r3.u64 = owner;
    ctx.r4.u64 = frame + 0x80;
    ctx.r5.u64 = frame + 0x90;
    ctx.r6.u64 = uint32_t(k);
    ctx.r7.u64 = ctx.r8.u64 = ctx.r9.u64 = 0;
    if (RunLightTest(ctx, base) == 0) break;
    if (k < 31) bits |= 2u << k;
  }
  // Any value from 2 up has at least one light bit set.
  if (bits >= 2) counters.lit.fetch_add(1);
  // The flag in the object has to be the opposite of bit 0.
  const bool hidden_bit_equal = hidden_game == ((bits & 1) == 0);
  ziv::ppc::Register* restore[7] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8, &ctx.r9};
  for (int r = 0; r < 7; ++r) restore[r]->u64 = kept[r];
  ctx.r1.u64 = r1;
  ctx.lr = lr;
  const bool equal = vectors_equal && bits == flags_game && hidden_bit_equal;
  const CompareOutcome outcome = CountComparedCall(counters, equal, 65536);
  if (outcome.log_mismatch) {
    ZIV_WARN(ziv::log::core(),
             "[native object lod] MISMATCH #{} obj={:08X} vectors_equal={} flags {:08X}/{:08X} hidden_bit_equal={}",
             outcome.mismatch, obj, vectors_equal, flags_game, bits, hidden_bit_equal);
  }
  if (outcome.totals_due) {
    ZIV_INFO(ziv::log::core(), "[native object lod] shadow calls={} mismatches={} hidden={} lit={}", outcome.call,
             counters.mismatches.load(), counters.hidden.load(), counters.lit.load());
  }
}

}  // namespace

// Handles all three modes, not just the comparison.
void Shadow(PPCContext& ctx, uint8_t* base) {
  switch (g_object.mode()) {
    case RewriteMode::kOriginal: return g_object.game_code()(ctx, base);
    case RewriteMode::kNative: return Native(ctx, base);
    case RewriteMode::kCompare: return Compare(ctx, base);
  }
}

}  // namespace object_lod

namespace guest_rewrites_testing {
void SetObjectLodMode(RewriteMode mode) { g_object.ForceModeForTesting(mode); }
void SetObjectLodGameCode(PPCFunc* game_code) { g_object.ForceGameCodeForTesting(game_code); }
void SetInstanceLodMode(RewriteMode mode) { g_instance.ForceModeForTesting(mode); }
void SetInstanceLodGameCode(PPCFunc* game_code) { g_instance.ForceGameCodeForTesting(game_code); }
void SetFrustumCullMode(RewriteMode mode) { g_frustum.ForceModeForTesting(mode); }
void SetLightTestMode(RewriteMode mode) { g_light.ForceModeForTesting(mode); }
void SetFrustumCullGameCode(PPCFunc* game_code) { g_frustum.ForceGameCodeForTesting(game_code); }
void SetLightTestGameCode(PPCFunc* game_code) { g_light.ForceGameCodeForTesting(game_code); }
}  // namespace guest_rewrites_testing

}  // namespace aerolith::native

// The light test is its own replacement and opens no profile scope.
PPC_FUNC(sub_8231A5F8) {
  using namespace aerolith::native;
  const RewriteMode mode = g_light.mode();
  if (mode == RewriteMode::kOriginal) return g_light.game_code()(ctx, base);
  if (mode == RewriteMode::kNative) {
    ctx.r3.u64 = RunLightTest(ctx, base);
    return;
  }
  // The arguments are kept so that the game's code can start from the same registers after the
  // host test has run.
  const uint32_t r3 = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, r6 = ctx.r6.u32, r7 = ctx.r7.u32,
                 r8 = ctx.r8.u32, r9 = ctx.r9.u32, r1 = ctx.r1.u32;
  const uint64_t lr = ctx.lr;
  const uint32_t native = RunLightTest(ctx, base);
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  ctx.r5.u64 = r5;
  ctx.r6.u64 = r6;
  ctx.r7.u64 = r7;
  ctx.r8.u64 = r8;
  ctx.r9.u64 = r9;
  ctx.r1.u64 = r1;
  ctx.lr = lr;
  g_light.game_code()(ctx, base);
  const uint32_t original = ctx.r3.u32;
  LightTestCounters& c = LightTestCounter();
  // The game's result counts only by its low byte, which is all that the callers here look at; r3
  // keeps the full value.
  const CompareOutcome outcome = CountComparedCall(c, (original & 0xFF) == native, 1u << 18);
  if (outcome.log_mismatch) {
    ZIV_WARN(ziv::log::core(),
             "[native light test] MISMATCH #{} owner={:08X} light={} box={:08X} original={} native={}",
             outcome.mismatch, r3, r6, r7, original, native);
  }
  if (outcome.totals_due) {
    ZIV_INFO(ziv::log::core(),
             "[native light test] shadow calls={} mismatches={} cylinder_reject={} box1_reject={} no_box_accept={} "
             "box2={} box2_accept={} light_index_nonzero={}",
             outcome.call, c.mismatches.load(), c.cylinder_reject.load(), c.box1_reject.load(), c.no_box_accept.load(),
             c.box2.load(), c.box2_accept.load(), c.light_index_nonzero.load());
  }
}
