/* The frame of a whole-program benchmark: the same C is built natively, with and without auto-vectorisation (a
   function the benchmark calls), and for
   32-bit PowerPC (a freestanding program whose _start runs the body, prints its result as eight hex digits and
   exits), so the native run, the translated run and qemu compute the same thing and must print the same. */
#ifndef GUEST_BENCH_H
#define GUEST_BENCH_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned char u8;

#ifdef __powerpc__
static long bench_sys3(long n, long a, long b, long c) {
  register long r0 __asm__("r0") = n;
  register long r3 __asm__("r3") = a;
  register long r4 __asm__("r4") = b;
  register long r5 __asm__("r5") = c;
  __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
  return r3;
}
static char bench_line[9];
#define BENCH_MAIN(name)                                                  \
  static u32 bench_body(void);                                            \
  void _start(void) {                                                     \
    u32 r = bench_body();                                                 \
    for (int i = 0; i < 8; ++i) bench_line[i] = "0123456789abcdef"[(r >> (28 - 4 * i)) & 15]; \
    bench_line[8] = '\n';                                                 \
    bench_sys3(4, 1, (long)bench_line, 9);                                \
    bench_sys3(1, 0, 0, 0);                                               \
    for (;;) {}                                                           \
  }                                                                       \
  static u32 bench_body(void)
#elif defined(BENCH_SCALAR_BUILD)
/* The native build without auto-vectorisation: the scalar ceiling next to the vectorised one. */
#define BENCH_MAIN(name) u32 scalar_##name(void)
#else
#define BENCH_MAIN(name) u32 native_##name(void)
#endif

#endif
