/* A small freestanding program for 32-bit PowerPC: recursion, function pointers, switches that become jump
   tables, loops over arrays and strings, vector and single-precision loops. Its output under qemu-ppc is compared with
   the output of its translation. */

typedef unsigned int u32;

static long sys3(long n, long a, long b, long c) {
  register long r0 __asm__("r0") = n;
  register long r3 __asm__("r3") = a;
  register long r4 __asm__("r4") = b;
  register long r5 __asm__("r5") = c;
  __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
  return r3;
}

static char out[4096];
static u32 out_len;

__attribute__((noinline)) static void put_char(char c) {
  if (out_len < sizeof(out)) out[out_len++] = c;
}
__attribute__((noinline)) static void put_str(const char* s) {
  while (*s) put_char(*s++);
}
__attribute__((noinline)) static void put_int(int v) {
  char digits[12];
  int n = 0;
  u32 u = v < 0 ? 0u - (u32)v : (u32)v;
  if (v < 0) put_char('-');
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  while (n) put_char(digits[--n]);
}
__attribute__((noinline)) static void put_hex(u32 v) {
  for (int shift = 28; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 15]);
}

__attribute__((noinline)) static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
__attribute__((noinline)) static int gcd(int a, int b) { return b == 0 ? a : gcd(b, a % b); }
/* Pops its frame and branches to another function, which returns to this one's caller. */
__attribute__((noinline)) static int bracketed_gcd(int a, int b) {
  put_char('[');
  return gcd(a * 3, b + 7);
}

__attribute__((noinline)) static int op_add(int a, int b) { return a + b; }
__attribute__((noinline)) static int op_sub(int a, int b) { return a - b; }
__attribute__((noinline)) static int op_mul(int a, int b) { return a * b; }
__attribute__((noinline)) static int op_div(int a, int b) { return b ? a / b : 0; }
__attribute__((noinline)) static int op_rot(int a, int b) { return (int)(((u32)a << (b & 31)) | ((u32)a >> ((32 - b) & 31))); }
typedef int (*op_fn)(int, int);
static op_fn const ops[] = {op_add, op_sub, op_mul, op_div, op_rot};
static const char* const op_names[] = {"add", "sub", "mul", "div", "rot"};

__attribute__((noinline)) static const char* weekday(int d) {
  switch (d) {
    case 0: return "monday";
    case 1: return "tuesday";
    case 2: return "wednesday";
    case 3: return "thursday";
    case 4: return "friday";
    case 5: return "saturday";
    case 6: return "sunday";
    default: return "never";
  }
}

__attribute__((noinline)) static int score(int x) {
  int s = 0;
  switch (x & 7) {
    case 0: s = x * 3; break;
    case 1: s = x - 17; break;
    case 2: s = -x; break;
    case 3: s = x ^ 0x55; break;
    case 4: s = x << 3; break;
    case 5: s = x >> 1; break;
    case 6: s = (x * x) & 0xFFF; break;
    case 7: s = 7; break;
  }
  return s;
}

__attribute__((noinline)) static u32 checksum(const unsigned char* p, u32 n) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

static int table[16];

__attribute__((noinline)) static void sort(int* a, int n) {
  for (int i = 1; i < n; ++i) {
    int v = a[i], j = i - 1;
    while (j >= 0 && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

/* The end of a zero-ended run of words: the loop moves the pointer by an update form, and the pointer where it
   stops is the answer. */
static int run[24];
__attribute__((noinline, optimize("no-reorder-blocks"))) static const int* run_end(const int* p) {
  --p;
  int v;
  do {
    v = *++p;
  } while (v != 0);
  return p;
}

/* Two arrays walked by update forms in one counted loop, upwards and downwards. */
static u32 mixed[16], unmixed[16];
__attribute__((noipa, optimize("no-tree-vectorize"))) static u32* mix(u32* dst, const u32* src, u32 n, u32 k) {
  const u32* s = src - 1;
  u32* d = dst - 1;
  for (u32 i = 0; i < n; ++i) {
    u32 v = *++s;
    *++d = (v * 3u) ^ (v >> 5) ^ k;
  }
  return d;
}
__attribute__((noipa, optimize("no-tree-vectorize"))) static u32* mix_down(u32* dst_end, const u32* src_end, u32 n, u32 k) {
  const u32* s = src_end;
  u32* d = dst_end;
  for (u32 i = 0; i < n; ++i) {
    u32 v = *--s;
    *--d = (v * 3u) ^ (v >> 5) ^ k;
  }
  return d;
}

static float fa[24], fb[24], fc[24];
/* A vector loop (AltiVec flushes denormals) followed by a scalar reduction: the reduction's loop head finds the
   vector mode and switches, and the products of the tiny values are denormal, so a reduction that ran in the
   flush mode would print 0. */
__attribute__((noinline)) static void blend(int n) {
  for (int i = 0; i < n; ++i) fc[i] = fa[i] * 0.5f + fb[i];
}
__attribute__((noinline, optimize("no-tree-vectorize"))) static u32 dot(const float* a, const float* b, int n) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  union {
    float f;
    u32 u;
  } v;
  v.f = s;
  return v.u;
}
/* A sum that the loop carries in a register through fused multiply-adds, read after the loop by a call that takes it
   in the record and by the return in f1; the products of the tiny values are denormal singles. */
__attribute__((noinline)) static u32 float_bits(float f) {
  union {
    float f;
    u32 u;
  } v;
  v.f = f;
  return v.u;
}
__attribute__((noinline, optimize("no-tree-vectorize"))) static float chained(const float* a, const float* b) {
  float s = a[23];
  for (int i = 0; i < 24; ++i) s += a[i] * b[i];
  put_hex(float_bits(s));
  put_char(' ');
  return s * 0.25f;
}
/* The four single fused forms, written out so that one operand can be a double that is no single: the host's single
   fused operation may serve the forms only when all three operands are singles. */
static volatile double tenth = 0.1;
__attribute__((noinline)) static void fused(double a, float c, float b, u32* out) {
  union {
    float f;
    u32 u;
  } r[4];
  __asm__("fmadds %0,%1,%2,%3" : "=f"(r[0].f) : "f"(a), "f"(c), "f"(b));
  __asm__("fmsubs %0,%1,%2,%3" : "=f"(r[1].f) : "f"(a), "f"(c), "f"(b));
  __asm__("fnmadds %0,%1,%2,%3" : "=f"(r[2].f) : "f"(a), "f"(c), "f"(b));
  __asm__("fnmsubs %0,%1,%2,%3" : "=f"(r[3].f) : "f"(a), "f"(c), "f"(b));
  for (int i = 0; i < 4; ++i) out[i] = r[i].u;
}
void _start(void) {
  put_str("fib:");
  for (int i = 0; i < 15; ++i) {
    put_char(' ');
    put_int(fib(i));
  }
  put_str("\ngcd: ");
  put_int(gcd(1071, 462));
  put_char(' ');
  put_int(bracketed_gcd(84, 29));
  put_char(']');
  put_char('\n');
  for (int k = 0; k < 5; ++k) {
    for (int a = -7; a <= 40; a += 23) {
      put_str(op_names[k]);
      put_char('(');
      put_int(a);
      put_str(", 5) = ");
      put_int(ops[k](a, 5));
      put_char('\n');
    }
  }
  for (int d = -1; d <= 7; ++d) {
    put_str(weekday(d));
    put_char(d == 7 ? '\n' : ' ');
  }
  int total = 0;
  for (int x = -20; x < 60; ++x) total += score(x);
  put_str("score total: ");
  put_int(total);
  put_char('\n');
  for (int i = 0; i < 16; ++i) table[i] = (i * 7919) % 61 - 30;
  sort(table, 16);
  for (int i = 0; i < 16; ++i) {
    put_int(table[i]);
    put_char(i == 15 ? '\n' : ',');
  }
  for (int i = 0; i < 24; ++i) run[i] = i % 11 == 10 ? 0 : i + 1;
  put_str("run ends: ");
  put_int((int)(run_end(run) - run));
  put_char(' ');
  put_int((int)(run_end(run + 11) - run));
  put_char('\n');
  for (int i = 0; i < 16; ++i) mixed[i] = (u32)i * 2654435761u;
  put_str("mixed: ");
  put_int((int)(mix(unmixed, mixed, 16, 0x5a5a5a5au) - unmixed));
  put_char(' ');
  put_int((int)(mix(mixed + 3, unmixed, 9, 7u) - mixed));
  put_char(' ');
  put_int((int)(mix_down(unmixed + 15, mixed + 16, 12, 99u) - unmixed));
  put_char(' ');
  put_hex(checksum((const unsigned char*)mixed, sizeof(mixed)));
  put_char(' ');
  put_hex(checksum((const unsigned char*)unmixed, sizeof(unmixed)));
  put_char('\n');
  put_str("checksum: ");
  put_hex(checksum((const unsigned char*)op_names[2], 3));
  put_char(' ');
  put_hex(checksum((const unsigned char*)table, sizeof(table)));
  put_char('\n');
  for (int i = 0; i < 24; ++i) {
    fa[i] = (float)(i - 11) * 0.375f;
    fb[i] = (float)(i % 5) * 1.0e-20f;
  }
  put_str("dot: ");
  blend(24);
  put_hex(dot(fa, fb, 24));
  put_char(' ');
  blend(24);
  put_hex(dot(fb, fb, 24));
  put_char(' ');
  put_hex(dot(fc, fc, 24));
  put_char('\n');
  put_str("chained: ");
  put_hex(float_bits(chained(fa, fb)));
  put_char(' ');
  put_hex(float_bits(chained(fb, fb)));
  put_char(' ');
  put_hex(float_bits(chained(fa, fa)));
  put_char('\n');
  put_str("fused:");
  u32 fused_out[4];
  fused(tenth, 10.0f, 1.0f, fused_out);  /* 0.1 as a double: a*c - b is 2^-54, as a single it would be 2^-26 */
  for (int i = 0; i < 4; ++i) {
    put_char(' ');
    put_hex(fused_out[i]);
  }
  fused(0.375, 1.25f, -2.0f, fused_out);
  for (int i = 0; i < 4; ++i) {
    put_char(' ');
    put_hex(fused_out[i]);
  }
  put_char('\n');
  sys3(4, 1, (long)out, (long)out_len);
  sys3(1, 0, 0, 0);
  for (;;) {
  }
}
