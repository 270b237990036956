// The vector load/store and vector floating-point rules of translated code against the same work written by hand
// in SSE, in one run. The rules work on context cells and guest addresses; the baselines on host pointers and
// registers, so the difference is what the cell round trips and the address rule cost.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu/ppc/guest_abi.h"

namespace {

constexpr uint32_t kBytes = 64 * 1024;  // fits in L2: measures the rules, not memory

struct Fixture {
  std::vector<uint8_t> storage = std::vector<uint8_t>(kBytes + 64);
  uint8_t* base;  // guest address 0
  PPCContext ctx;
  Fixture() {
    base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t(15));
    for (uint32_t i = 0; i < kBytes; ++i) base[i] = uint8_t(i * 7);
    ppc_init_host_context(ctx);
  }
};

// Guest floats are big-endian, as all guest data: both kernels read the same ordinary values (stored in host order
// they would read as byte-swapped patterns, many of them denormals, which the two sides treat differently).
void StoreGuestFloats(Fixture& f) {
  for (uint32_t i = 0; i < kBytes; i += 4) ppc_store_u32(f.base, i, std::bit_cast<uint32_t>(float(i % 1000) * 0.37f));
}

const __m128i kReverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);

// lvx + stvx: copy a block of guest vectors through a cell, swapping at both ends.
void BM_Rule_LvxStvx(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    for (uint32_t ea = 0; ea < kBytes / 2; ea += 16) {
      ppc_lvx(f.ctx.v[1], f.base, ea);
      ppc_stvx(f.base, ea + kBytes / 2, f.ctx.v[1]);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes / 2);
}
void BM_Sse_LoadStoreSwap(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    for (uint32_t ea = 0; ea < kBytes / 2; ea += 16) {
      const __m128i v = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(f.base + ea)), kReverse);
      _mm_store_si128(reinterpret_cast<__m128i*>(f.base + ea + kBytes / 2), _mm_shuffle_epi8(v, kReverse));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytes / 2);
}

// The guest's unaligned load (lvlx, lvrx of EA + 16, vor) against an unaligned host load and one swap.
void BM_Rule_UnalignedLoad(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    __m128i acc = _mm_setzero_si128();
    for (uint32_t ea = 3; ea < kBytes - 32; ea += 16) {
      ppc_lvlx(f.ctx.v[2], f.base, ea);
      ppc_lvrx(f.ctx.v[3], f.base, ea + 16);
      ppc_vor(f.ctx.v[4], f.ctx.v[2], f.ctx.v[3]);
      acc = _mm_xor_si128(acc, ziv::ppc::VLoadI(f.ctx.v[4]));
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (kBytes - 32));
}
void BM_Sse_UnalignedLoad(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    __m128i acc = _mm_setzero_si128();
    for (uint32_t ea = 3; ea < kBytes - 32; ea += 16)
      acc = _mm_xor_si128(acc, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(f.base + ea)), kReverse));
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (kBytes - 32));
}

// A vector FP kernel as translated code runs it: load, multiply-add, convert to integers with saturation, store;
// the vector-mode step in front (the mode is known after the first rule, so the step is emitted once).
void BM_Rule_VectorFloatKernel(benchmark::State& state) {
  Fixture f;
  StoreGuestFloats(f);
  const uint32_t saved = _mm_getcsr();
  for (auto _ : state) {
    ppc_vector_mode_test(f.ctx);
    for (uint32_t ea = 0; ea < kBytes / 2; ea += 16) {
      ppc_lvx(f.ctx.v[5], f.base, ea);
      ppc_vmaddfp(f.ctx.v[6], f.ctx.v[5], f.ctx.v[5], f.ctx.v[5]);
      ppc_vctsxs(f.ctx.v[7], f.ctx.v[6], 4);
      ppc_stvx(f.base, ea + kBytes / 2, f.ctx.v[7]);
    }
    benchmark::ClobberMemory();
  }
  _mm_setcsr(saved);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBytes / 8);
}
void BM_Sse_VectorFloatKernel(benchmark::State& state) {
  Fixture f;
  StoreGuestFloats(f);
  const __m128 scale = _mm_set1_ps(16.0f);
  for (auto _ : state) {
    for (uint32_t ea = 0; ea < kBytes / 2; ea += 16) {
      const __m128 x = _mm_castsi128_ps(_mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(f.base + ea)), kReverse));
      const __m128 y = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(x, x), x), scale);
      const __m128i t = _mm_cvttps_epi32(y);  // the plain conversion, without the guest's saturation fix-ups
      _mm_store_si128(reinterpret_cast<__m128i*>(f.base + ea + kBytes / 2), _mm_shuffle_epi8(t, kReverse));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBytes / 8);
}

// Unsigned conversion to float: the rule's built path against the usual two-halves SSE idiom.
void BM_Rule_Vcfux(benchmark::State& state) {
  Fixture f;
  const uint32_t saved = _mm_getcsr();
  for (auto _ : state) {
    ppc_vector_mode_test(f.ctx);
    for (uint32_t ea = 0; ea < kBytes; ea += 16) {
      ppc_lvx(f.ctx.v[8], f.base, ea);
      ppc_vcfux(f.ctx.v[9], f.ctx.v[8], 0);
      benchmark::DoNotOptimize(f.ctx.v[9]);
    }
  }
  _mm_setcsr(saved);
  state.SetItemsProcessed(int64_t(state.iterations()) * kBytes / 4);
}
void BM_Sse_Cvtepu32(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    for (uint32_t ea = 0; ea < kBytes; ea += 16) {
      const __m128i x = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(f.base + ea)), kReverse);
      const __m128 hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(x, 16)), _mm_set1_ps(65536.0f));
      __m128 r = _mm_add_ps(hi, _mm_cvtepi32_ps(_mm_and_si128(x, _mm_set1_epi32(0xFFFF))));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBytes / 4);
}

BENCHMARK(BM_Rule_LvxStvx);
BENCHMARK(BM_Sse_LoadStoreSwap);
BENCHMARK(BM_Rule_UnalignedLoad);
BENCHMARK(BM_Sse_UnalignedLoad);
BENCHMARK(BM_Rule_VectorFloatKernel);
BENCHMARK(BM_Sse_VectorFloatKernel);
BENCHMARK(BM_Rule_Vcfux);
BENCHMARK(BM_Sse_Cvtepu32);

}  // namespace
