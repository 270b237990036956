/* A call-heavy recursive function: calls, returns and the stack frame on every one. */
#include "guest_bench.h"

__attribute__((noinline)) static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
__attribute__((noinline)) static u32 ack(u32 m, u32 n) {
  if (m == 0) return n + 1;
  if (n == 0) return ack(m - 1, 1);
  return ack(m - 1, ack(m, n - 1));
}

BENCH_MAIN(recursion) {
  u32 sum = 0;
  for (u32 round = 0; round < 8; ++round) sum = sum * 33u + fib(27 + (round & 1)) + ack(2, 200 + round);
  return sum;
}
