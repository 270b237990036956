/* The PowerPC side of the differential check: a freestanding program (no libc) for qemu-ppc and qemu-ppc64. The
   generated case file provides oracle_case_table, oracle_records and the cases' code; for every record of every
   case the runner copies the record's memory into the scratch block, runs the case (which loads the whole state
   from the record, executes the instructions and stores the state back), copies the block back and counts the
   traps. At the end it writes, to standard output, each case's body address and words, then all records. */
#include "oracle_layout.h"

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef unsigned long ulong;

extern const u8 oracle_case_table[]; /* u32 count, u32 pad, then count entries */
extern u8 oracle_records[];
extern void oracle_call(ulong enter, u8* record);

static long syscall6(long n, long a, long b, long c, long d, long e, long f) {
  register long r0 __asm__("r0") = n;
  register long r3 __asm__("r3") = a;
  register long r4 __asm__("r4") = b;
  register long r5 __asm__("r5") = c;
  register long r6 __asm__("r6") = d;
  register long r7 __asm__("r7") = e;
  register long r8 __asm__("r8") = f;
  __asm__ volatile("sc"
                   : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                   :
                   : "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
  return r3;
}

enum { kSysExit = 1, kSysWrite = 4, kSysMmap = 90, kSysRtSigaction = 173 };

static void write_all(const void* data, ulong size) {
  const u8* p = (const u8*)data;
  while (size) {
    long n = syscall6(kSysWrite, 1, (long)p, (long)size, 0, 0, 0);
    if (n <= 0) syscall6(kSysExit, 3, 0, 0, 0, 0, 0);
    p += n;
    size -= (ulong)n;
  }
}

static void copy(u8* dst, const u8* src, ulong n) {
  for (ulong i = 0; i < n; ++i) dst[i] = src[i];
}

static u32 load32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u64 load64(const u8* p) { return (u64)load32(p) << 32 | load32(p + 4); }
static void store32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

static volatile u32 g_traps;

/* Trap instructions raise SIGTRAP: count it and continue after the trap. Any other signal ends the run with the
   signal number as exit code, so a broken case is reported instead of looping. */
static void on_signal(int sig, void* info, void* uc) {
  if (sig != 5) syscall6(kSysExit, 100 + sig, 0, 0, 0, 0, 0);
  ++g_traps;
#ifdef __powerpc64__
  u64* regs = *(u64**)((u8*)uc + 224); /* uc_mcontext.regs */
  regs[32] += 4;                       /* nip */
#else
  u32* regs = *(u32**)((u8*)uc + 48); /* uc_regs */
  regs[32] += 4;
#endif
  (void)info;
}

static void install_handler(int sig) {
  ulong action[5] = {(ulong)&on_signal, 4 /* SA_SIGINFO */, 0, 0, 0};
  syscall6(kSysRtSigaction, sig, (long)action, 0, 8, 0, 0);
}

void _start(void) {
  install_handler(5);  /* SIGTRAP */
  install_handler(4);  /* SIGILL */
  install_handler(11); /* SIGSEGV */
  install_handler(7);  /* SIGBUS */
  long scratch = syscall6(kSysMmap, ORACLE_SCRATCH, 0x10000, 3 /* rw */, 0x32 /* private|anon|fixed */, -1, 0);
  if (scratch != ORACLE_SCRATCH) syscall6(kSysExit, 4, 0, 0, 0, 0, 0);

  u32 count = load32(oracle_case_table);
  const u8* entry = oracle_case_table + 8;
  for (u32 c = 0; c < count; ++c, entry += ORACLE_CASE_SIZE) {
    ulong enter = (ulong)load64(entry + ORACLE_CASE_ENTER);
    u32 first = load32(entry + ORACLE_CASE_FIRST);
    u32 records = load32(entry + ORACLE_CASE_COUNT);
    for (u32 r = 0; r < records; ++r) {
      u8* record = oracle_records + (ulong)(first + r) * ORACLE_RECORD_SIZE;
      copy((u8*)ORACLE_SCRATCH, record + ORACLE_MEM, ORACLE_MEM_SIZE);
      g_traps = 0;
      oracle_call(enter, record);
      store32(record + ORACLE_TRAPS, g_traps);
      copy(record + ORACLE_MEM, (const u8*)ORACLE_SCRATCH, ORACLE_MEM_SIZE);
    }
  }

  entry = oracle_case_table + 8;
  u32 total = 0;
  for (u32 c = 0; c < count; ++c, entry += ORACLE_CASE_SIZE) {
    u8 header[12];
    u64 body = load64(entry + ORACLE_CASE_BODY);
    u32 words = load32(entry + ORACLE_CASE_WORDS);
    store32(header, (u32)(body >> 32));
    store32(header + 4, (u32)body);
    store32(header + 8, words);
    write_all(header, sizeof(header));
    write_all((const void*)(ulong)body, words * 4ul);
    total += load32(entry + ORACLE_CASE_COUNT);
  }
  write_all(oracle_records, (ulong)total * ORACLE_RECORD_SIZE);
  syscall6(kSysExit, 0, 0, 0, 0, 0, 0);
  for (;;) {
  }
}
