/* A loop GCC vectorises: with AltiVec for the guest, with SSE natively. */
#include "guest_bench.h"

#define N 8192
static u32 a[N] __attribute__((aligned(16))), b[N] __attribute__((aligned(16))), c[N] __attribute__((aligned(16)));

__attribute__((noinline)) static void combine(u32 k) {
  for (int i = 0; i < N; ++i) c[i] = (a[i] + b[i]) ^ (k + (u32)i);
}

BENCH_MAIN(vector_loop) {
  for (int i = 0; i < N; ++i) {
    a[i] = (u32)i * 2654435761u;
    b[i] = (u32)i ^ 0x5A5A5A5Au;
  }
  u32 sum = 0;
  for (u32 round = 0; round < 3000; ++round) {
    combine(round);
    sum += c[(round * 13u) % N];
    a[round % N] = sum;
  }
  return sum;
}
