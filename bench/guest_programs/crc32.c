/* A table-driven CRC-32 over a buffer: byte loads, shifts and table lookups. */
#include "guest_bench.h"

#define N 16384
static u32 table[256];
static u8 data[N];

__attribute__((noinline)) static u32 crc(const u8* p, u32 n, u32 c) {
  c = ~c;
  for (u32 i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

BENCH_MAIN(crc32) {
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  for (u32 i = 0; i < N; ++i) data[i] = (u8)(i * 31u + (i >> 7));
  u32 c = 0;
  for (u32 round = 0; round < 2000; ++round) c = crc(data, N, c);
  return c;
}
