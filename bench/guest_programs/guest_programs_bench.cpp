// Whole guest programs at three speeds in one run: the C built natively with -O2, its PowerPC build translated and
// run on the guest rules, and the same PowerPC build under qemu-ppc. The three must print the same result; the
// summary at the end gives each program's translated speed as a fraction of native.
#include <benchmark/benchmark.h>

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
uint32_t native_int_loop();
uint32_t native_crc32();
uint32_t native_matmul();
uint32_t native_recursion();
uint32_t native_vector_loop();
}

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

struct Program {
  const char* name;
  uint32_t (*native)();
  const PPCFuncMapping* functions;
  const TranslatedSegment* segments;
  uint32_t entry;
  const char* elf;
};

const Program kPrograms[] = {
    {"int_loop", native_int_loop, int_loop::kTranslatedFunctions, int_loop::kTranslatedSegments,
     int_loop::kTranslatedEntry, GUEST_PROGRAM_ELF_INT_LOOP},
    {"crc32", native_crc32, crc32::kTranslatedFunctions, crc32::kTranslatedSegments, crc32::kTranslatedEntry,
     GUEST_PROGRAM_ELF_CRC32},
    {"matmul", native_matmul, matmul::kTranslatedFunctions, matmul::kTranslatedSegments, matmul::kTranslatedEntry,
     GUEST_PROGRAM_ELF_MATMUL},
    {"recursion", native_recursion, recursion::kTranslatedFunctions, recursion::kTranslatedSegments,
     recursion::kTranslatedEntry, GUEST_PROGRAM_ELF_RECURSION},
    {"vector_loop", native_vector_loop, vector_loop::kTranslatedFunctions, vector_loop::kTranslatedSegments,
     vector_loop::kTranslatedEntry, GUEST_PROGRAM_ELF_VECTOR_LOOP},
};

std::string g_output;
struct GuestExit {};

ziv::memory::Memory& GuestMemory() {
  static ziv::memory::Memory* memory = [] {
    auto* m = new ziv::memory::Memory();
    if (!m->Initialize()) std::abort();
    return m;
  }();
  return *memory;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x\n", v);
  return text;
}

// One translated run from a fresh image: the program's segments loaded, a host-made record, its entry called.
std::string RunTranslated(const Program& p) {
  uint8_t* base = GuestMemory().virtual_membase();
  for (const TranslatedSegment* s = p.segments; s->bytes; ++s) {
    std::memcpy(base + ziv::memory::Memory::HostOffset(s->address), s->bytes, s->size);
  }
  PPCFunc* entry = nullptr;
  for (const PPCFuncMapping* f = p.functions; f->host; ++f) {
    if (f->guest == p.entry) entry = f->host;
  }
  if (!entry) return "no entry function";
  PPCContext ctx;
  ppc_init_host_context(ctx);
  ctx.r1.u64 = 0x7FFF0000 - 64;
  g_output.clear();
  try {
    entry(ctx, base);
  } catch (const GuestExit&) {
  }
  return g_output;
}

std::string RunQemu(const Program& p, std::string* error) {
  const auto run = test_support::RunChild({GUEST_PROGRAMS_QEMU_PPC, "-cpu", "7400", p.elf});
  if (!run.started) *error = run.error;
  else if (run.exit_code != 0) *error = "qemu-ppc exited with " + std::to_string(run.exit_code);
  return run.out;
}

// Each program's three results, compared once before anything is timed.
bool Agree(const Program& p, std::string* why) {
  static std::map<std::string, std::string> verdicts;
  auto known = verdicts.find(p.name);
  if (known == verdicts.end()) {
    std::string error;
    const std::string native = Hex(p.native()), translated = RunTranslated(p), qemu = RunQemu(p, &error);
    std::string verdict;
    if (!error.empty()) verdict = error;
    else if (translated != native || qemu != native) {
      verdict = "results differ: native " + native + " translated " + translated + " qemu " + qemu;
    }
    known = verdicts.emplace(p.name, verdict).first;
  }
  *why = known->second;
  return why->empty();
}

void BM_Native(benchmark::State& state, const Program* p) {
  std::string why;
  if (!Agree(*p, &why)) return state.SkipWithError(why.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(p->native());
}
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
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// Keeps each run's time so that the summary can set the three side by side.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    std::printf("\n%-12s %12s %12s %12s %18s %14s\n", "program", "native ms", "translated ms", "qemu ms",
                "translated/native", "qemu/native");
    for (const Program& p : kPrograms) {
      const double native = Get("BM_Native/", p.name), translated = Get("BM_Translated/", p.name),
                   qemu = Get("BM_Qemu/", p.name);
      if (native <= 0 || translated <= 0) continue;
      std::printf("%-12s %12.2f %13.2f %12.2f %17.2fx %13.2fx\n", p.name, native, translated, qemu,
                  native / translated, qemu > 0 ? native / qemu : 0.0);
    }
    std::printf("(speeds as a fraction of native: 1.00x is native speed)\n");
  }

 private:
  double Get(const char* kind, const char* name) const {
    for (const auto& [key, value] : times_) {
      if (key.rfind(std::string(kind) + name, 0) == 0) return value;
    }
    return 0;
  }
  std::map<std::string, double> times_;
};

}  // namespace

void guest_system_call(PPCContext& ctx, uint8_t* base) {
  switch (ctx.r0.u32) {
    case 4:  // write(fd, buffer, size)
      for (uint32_t i = 0; i < ctx.r5.u32; ++i) g_output.push_back(char(ppc_load_u8(base, ctx.r4.u32 + i)));
      ctx.r3.u64 = ctx.r5.u32;
      return;
    default:  // exit
      throw GuestExit{};
  }
}

int main(int argc, char** argv) {
  for (const Program& p : kPrograms) {
    benchmark::RegisterBenchmark((std::string("BM_Native/") + p.name).c_str(), BM_Native, &p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Translated/") + p.name).c_str(), BM_Translated, &p)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Qemu/") + p.name).c_str(), BM_Qemu, &p)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
