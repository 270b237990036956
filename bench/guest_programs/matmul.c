/* A single-precision matrix multiply: float loads, fused multiply-adds and stores. */
#include "guest_bench.h"

#define M 48
static float x[M][M], y[M][M], z[M][M];

/* c must not overlap a or b, since its elements are written while later ones still read both
   inputs. */
__attribute__((noinline)) static void multiply(float (*c)[M], float (*a)[M], float (*b)[M]) {
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < M; ++j) {
      float s = 0.0f;
      for (int k = 0; k < M; ++k) s += a[i][k] * b[k][j];
      c[i][j] = s;
    }
  }
}

BENCH_MAIN(matmul) {
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < M; ++j) {
      /* Multiples of 1/8 from -1 to 1, all exact in float. */
      x[i][j] = (float)((i * 7 + j * 3) % 17) * 0.125f - 1.0f;
      y[i][j] = (float)((i * 5 + j * 11) % 13) * 0.0625f;
    }
  }
  u32 sum = 0;
  for (int round = 0; round < 200; ++round) {
    multiply(z, x, y);
    union { float f; u32 u; } v;
    v.f = z[round % M][(round * 7) % M];
    sum = sum * 31u + v.u;
    /* Changing x after the read gives the next round a different product, so no multiply can be
       reused. */
    x[round % M][round % M] += 0.5f;
  }
  return sum;
}
