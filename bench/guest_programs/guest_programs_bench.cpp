// Whole guest programs at four speeds in one run: the C built natively with -O2 (the vectorised ceiling) and with
// -O2 -fno-tree-vectorize (the scalar one), its PowerPC build translated and run on the guest rules, and the same
// PowerPC build under qemu-ppc. All must print the same result. The summary at the end gives each program's
// translated speed as a fraction of both native builds, from the medians of the repetitions, and the median of
// those fractions over the programs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/memory.h"
#include "child_process.h"
#include "translated_program.h"

extern "C" {
// The same C bodies built twice under different prefixes by BENCH_MAIN. They are compiled as C, so
// they need C linkage to be found by these names.
uint32_t native_int_loop();
uint32_t native_crc32();
uint32_t native_matmul();
uint32_t native_recursion();
uint32_t native_vector_loop();
uint32_t scalar_int_loop();
uint32_t scalar_crc32();
uint32_t scalar_matmul();
uint32_t scalar_recursion();
uint32_t scalar_vector_loop();
}

// Each translated program defines the same three symbols, and a namespace per program keeps them
// apart at link time.
#define GUEST_PROGRAM_NAMESPACE(name)                  \
  namespace name {                                     \
  extern const PPCFuncMapping kTranslatedFunctions[];  \
  extern const TranslatedSegment kTranslatedSegments[]; \
  extern const uint32_t kTranslatedEntry;              \
  }
GUEST_PROGRAM_NAMESPACE(int_loop)
GUEST_PROGRAM_NAMESPACE(crc32)
GUEST_PROGRAM_NAMESPACE(matmul)
GUEST_PROGRAM_NAMESPACE(recursion)
GUEST_PROGRAM_NAMESPACE(vector_loop)

namespace {

// One program in its different builds. The function table ends at a null host pointer and the
// segment table at null bytes; neither carries a count. The name is also the key for verdicts and
// times, so it must be unique.
struct Program {
  const char* name;
  uint32_t (*native)();
  uint32_t (*scalar)();
  const PPCFuncMapping* functions;
  const TranslatedSegment* segments;
  uint32_t entry;
  const char* elf;
};

const Program kPrograms[] = {
    {"int_loop", native_int_loop, scalar_int_loop, int_loop::kTranslatedFunctions, int_loop::kTranslatedSegments,
     int_loop::kTranslatedEntry, GUEST_PROGRAM_ELF_INT_LOOP},
    {"crc32", native_crc32, scalar_crc32, crc32::kTranslatedFunctions, crc32::kTranslatedSegments, crc32::kTranslatedEntry,
     GUEST_PROGRAM_ELF_CRC32},
    {"matmul", native_matmul, scalar_matmul, matmul::kTranslatedFunctions, matmul::kTranslatedSegments, matmul::kTranslatedEntry,
     GUEST_PROGRAM_ELF_MATMUL},
    {"recursion", native_recursion, scalar_recursion, recursion::kTranslatedFunctions, recursion::kTranslatedSegments,
     recursion::kTranslatedEntry, GUEST_PROGRAM_ELF_RECURSION},
    {"vector_loop", native_vector_loop, scalar_vector_loop, vector_loop::kTranslatedFunctions, vector_loop::kTranslatedSegments,
     vector_loop::kTranslatedEntry, GUEST_PROGRAM_ELF_VECTOR_LOOP},
};

// Collects what the translated program writes: guest_system_call appends to it and RunTranslated
// clears it before each run.
std::string g_output;
// Thrown by the exit system call to unwind out of the translated code, since the guest's _start
// loops forever once its exit call returns.
struct GuestExit {};

// One guest memory shared by all programs, made at first use and kept until the process ends. A
// failed initialisation aborts, so callers get a usable reference.
ziv::memory::Memory& GuestMemory() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    return m;
  }();
  return *memory;
}

// Must match the guest's _start byte for byte, newline included, because results are compared as
// text: 255 gives 000000ff and a newline.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x\n", v);
  return text;
}

// One translated run from a fresh image: the program's segments loaded, a host-made record, its entry called.
std::string RunTranslated(const Program& p) {
  uint8_t* base = GuestMemory().virtual_membase();
  // Copying the segments again before each run undoes what an earlier run, or another program in
  // the same memory, left in them. This copy is part of the time BM_Translated measures.
  for (const TranslatedSegment* s = p.segments; s->bytes; ++s) {
    std::memcpy(base + ziv::memory::Memory::HostOffset(s->address), s->bytes, s->size);
  }
  PPCFunc* entry = nullptr;
  for (const PPCFuncMapping* f = p.functions; f->host; ++f) {
    if (f->guest == p.entry) entry = f->host;
  }
  // This text can never equal eight hex digits, so Agree reports it as a difference instead of
  // timing an empty run.
  if (!entry) return "no entry function";
  PPCContext ctx;
  ppc_init_host_context(ctx);
  // The stack grows down from 0x7FFEFFC0. The 64 bytes above it leave room for what a PowerPC
  // function stores in its caller's frame, such as the saved link register.
  ctx.r1.u64 = 0x7FFF0000 - 64;
  g_output.clear();
  try {
    entry(ctx, base);
  } catch (const GuestExit&) {
  }
  return g_output;
}

// The error string is written only on failure and never cleared, so the caller passes an empty
// one. Exit code 0 is expected because the guest exits with status 0.
std::string RunQemu(const Program& p, std::string* error) {
  const auto run = test_support::RunChild({GUEST_PROGRAMS_QEMU_PPC, "-cpu", "7400", p.elf});
  if (!run.started) *error = run.error;
  else if (run.exit_code != 0) *error = "qemu-ppc exited with " + std::to_string(run.exit_code);
  return run.out;
}

// Each program's three results, compared once before anything is timed.
bool Agree(const Program& p, std::string* why) {
  // The library calls a benchmark function several times to size and repeat it, so the verdict is
  // kept by program name and the four builds are compared once. An empty verdict means agreement.
  static std::map<std::string, std::string> verdicts;
  auto known = verdicts.find(p.name);
  if (known == verdicts.end()) {
    std::string error;
    const std::string native = Hex(p.native()), scalar = Hex(p.scalar()), translated = RunTranslated(p),
                      qemu = RunQemu(p, &error);
    std::string verdict;
    // A qemu failure is reported ahead of a mismatch, since its output would then differ anyway
    // and hide the cause.
    if (!error.empty()) verdict = error;
    else if (scalar != native || translated != native || qemu != native) {
      verdict = "results differ: native " + native + " scalar " + scalar + " translated " + translated + " qemu " + qemu;
    }
    known = verdicts.emplace(p.name, verdict).first;
  }
  *why = known->second;
  return why->empty();
}

void BM_Native(benchmark::State& state, const Program* p) {
  std::string why;
  // The check runs before the timing loop, so its cost is not measured. A skipped run is marked as
  // an error, which keeps it out of the summary.
  if (!Agree(*p, &why)) return state.SkipWithError(why.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(p->native());
}
void BM_Scalar(benchmark::State& state, const Program* p) {
  std::string why;
  if (!Agree(*p, &why)) return state.SkipWithError(why.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(p->scalar());
}
// Times a whole run: loading the segments, finding the entry, executing the program and collecting
// its output.
void BM_Translated(benchmark::State& state, const Program* p) {
  std::string why;
  if (!Agree(*p, &why)) return state.SkipWithError(why.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(RunTranslated(*p));
}
// Wall time of the whole process, qemu's start included (a few milliseconds against runs of tenths of seconds).
void BM_Qemu(benchmark::State& state, const Program* p) {
  std::string why;
  if (!Agree(*p, &why)) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    benchmark::DoNotOptimize(RunQemu(*p, &error));
    // The benchmark is registered with manual time, so this value in seconds is what gets
    // reported.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// Keeps each benchmark's time (the median of its repetitions, or its one run) so that the summary can set the
// four side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A failed benchmark stores no time, so Get later returns 0 for it.
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;  // without the repetition and iteration suffixes
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // Times are in the unit the benchmark was registered with, milliseconds for all of them,
        // so the summary can divide them directly.
        medians_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration) {
        // Repetitions overwrite one another here; the value matters when no median exists, as for
        // the qemu runs, which are registered without repetitions.
        singles_[name] = run.GetAdjustedRealTime();
      }
    }
    // The base class still prints the usual console lines.
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    std::printf("\n%-12s %10s %10s %14s %10s %18s %18s %12s\n", "program", "native ms", "scalar ms", "translated ms",
                "qemu ms", "translated/native", "translated/scalar", "qemu/native");
    std::vector<double> of_native, of_scalar;
    for (const Program& p : kPrograms) {
      const double native = Get("BM_Native/", p.name), scalar = Get("BM_Scalar/", p.name),
                   translated = Get("BM_Translated/", p.name), qemu = Get("BM_Qemu/", p.name);
      // A row needs all three times, so a filtered or failed benchmark drops its program from the
      // table and the medians. A missing qemu time only prints as 0.
      if (native <= 0 || scalar <= 0 || translated <= 0) continue;
      // Speed is the inverse of time: 100 ms native against 125 ms translated gives 0.80x.
      of_native.push_back(native / translated);
      of_scalar.push_back(scalar / translated);
      std::printf("%-12s %10.2f %10.2f %14.2f %10.2f %17.2fx %17.2fx %11.2fx\n", p.name, native, scalar, translated,
                  qemu, native / translated, scalar / translated, qemu > 0 ? native / qemu : 0.0);
    }
    std::printf("%-12s %10s %10s %14s %10s %17.2fx %17.2fx\n", "median", "", "", "", "", Median(of_native),
                Median(of_scalar));
    std::printf("(speeds as a fraction of native: 1.00x is native speed; times are medians of the repetitions)\n");
  }

 private:
  // Takes a copy because it sorts. An even count averages the middle two: 0.5, 0.7, 0.8 and 0.9
  // give 0.75.
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
  }
  // The key is built as main builds the registered name, for example BM_Native/crc32; a change to
  // either prefix must be made in both places. 0 means no time was recorded.
  double Get(const char* kind, const char* name) const {
    const std::string key = std::string(kind) + name;
    if (auto m = medians_.find(key); m != medians_.end()) return m->second;
    if (auto s = singles_.find(key); s != singles_.end()) return s->second;
    return 0;
  }
  std::map<std::string, double> medians_, singles_;
};

}  // namespace

// Called by the translated code for the sc instruction, hence outside the unnamed namespace. The
// call number is in r0 and the arguments start at r3.
void guest_system_call(PPCContext& ctx, uint8_t* base) {
  switch (ctx.r0.u32) {
    case 4:  // write(fd, buffer, size)
      // The descriptor in r3 is ignored. Bytes are read from guest memory one at a time, and the
      // full size is returned as the count written.
      for (uint32_t i = 0; i < ctx.r5.u32; ++i) g_output.push_back(char(ppc_load_u8(base, ctx.r4.u32 + i)));
      ctx.r3.u64 = ctx.r5.u32;
      return;
    default:  // exit
      // Any number other than 4 ends the run, not just the 1 that _start passes for exit.
      throw GuestExit{};
  }
}

int main(int argc, char** argv) {
  for (const Program& p : kPrograms) {
    // Five repetitions each: the summary takes their medians.
    using Body = void (*)(benchmark::State&, const Program*);
    const std::pair<const char*, Body> kinds[] = {
        {"BM_Native/", BM_Native}, {"BM_Scalar/", BM_Scalar}, {"BM_Translated/", BM_Translated}};
    for (auto [kind, bench] : kinds) {
      // The pointer to p stays valid when the benchmarks run later, because kPrograms has static
      // storage.
      benchmark::RegisterBenchmark((std::string(kind) + p.name).c_str(), bench, &p)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(5)
          ->DisplayAggregatesOnly(true);
    }
    // Three fixed iterations, since each starts a process; the reported time is their average.
    benchmark::RegisterBenchmark((std::string("BM_Qemu/") + p.name).c_str(), BM_Qemu, &p)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter has its times only once the run has finished, so the summary comes after it.
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
