/* An integer loop over arrays through pointers, as GCC writes it with update-form loads and stores. */
#include "guest_bench.h"

#define N 4096
static u32 a[N], b[N];

__attribute__((noinline)) static void pass(u32* dst, const u32* src, u32 n, u32 k) {
  const u32* s = src - 1;
  u32* d = dst - 1;
  for (u32 i = 0; i < n; ++i) {
    u32 v = *++s;
    *++d = (v * 3u) ^ (v >> 5) ^ k;
  }
}

BENCH_MAIN(int_loop) {
  for (u32 i = 0; i < N; ++i) a[i] = i * 2654435761u;
  u32 sum = 0;
  for (u32 round = 0; round < 4000; ++round) {
    pass(b, a, N, round);
    pass(a, b, N, round * 7u);
    sum += a[round % N];
  }
  return sum;
}
