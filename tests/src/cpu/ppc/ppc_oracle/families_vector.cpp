// The vector unit: loads and stores, floating point (with VSCR[NJ] set, as the console runs), integer, logic and
// permutes, on the 32-bit processor with the vector extension.
#include <immintrin.h>

#include <bit>
#include <cfloat>
#include <cmath>

#include "cpu/ppc/guest_abi.h"
#include "families.h"
#include "rounding_scope.h"

namespace oracle {
namespace {

const float kFloatEdges[] = {0.0f,    -0.0f,    1.0f,     -1.0f,        0.5f,          1.5f,          2.5f,
                             3.5f,    -0.5f,    -2.5f,    FLT_MAX,      FLT_MIN,       0x1p-149f,     -0x1p-130f,
                             INFINITY, -INFINITY, NAN,    2147483648.0f, 4294967296.0f, -2147483648.0f, 3e9f,
                             1e10f,   1.0f + 0x1p-23f, 1.0f - 0x1p-24f, 0.1f,   1.0f / 3.0f,   -7.75f,        4.0f,
                             16.0f,   0.25f,    -1e-30f,  65536.5f};
const uint32_t kWordEdges[] = {0,          1,          0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x00007FFF, 0x00008000,
                               0x0000FFFF, 0x000000FF, 0x00000100, 0x00000080, 0x0000007F, 0x12345678, 0xFFFF8000,
                               0x80008000, 0x7F7F7F7F, 0x80808080, 0x0000001F, 0x00000021, 0xFFFFFFF0, 0x00010000,
                               // halfway between two floats above 2^31: ties to the even neighbour
                               0x80000080, 0x80000180, 0xFFFFFF80};

void PutWord(std::array<uint8_t, 16>& v, int e, uint32_t w) {
  for (int k = 0; k < 4; ++k) v[4 * e + k] = uint8_t(w >> (24 - 8 * k));
}
uint32_t GetWord(const std::array<uint8_t, 16>& v, int e) {
  return uint32_t(v[4 * e]) << 24 | v[4 * e + 1] << 16 | v[4 * e + 2] << 8 | v[4 * e + 3];
}
float GetFloat(const std::array<uint8_t, 16>& v, int e) { return std::bit_cast<float>(GetWord(v, e)); }

class VectorInputs {
 public:
  VectorInputs(CaseBuilder& b, bool floats) : b_(b), floats_(floats) {}

  uint32_t RandomElement() {
    if (floats_) {
      switch (b_.RandomBelow(4)) {
        case 0: return uint32_t(b_.Random());
        case 1: return (uint32_t(b_.Random()) & 0x83FFFFFFu) | 0x3C000000u;  // moderate magnitudes
        default: return std::bit_cast<uint32_t>(kFloatEdges[b_.RandomBelow(std::size(kFloatEdges))]);
      }
    }
    switch (b_.RandomBelow(3)) {
      case 0: return uint32_t(b_.Random());
      default: return kWordEdges[b_.RandomBelow(std::size(kWordEdges))] ^ (b_.RandomBelow(4) ? 0 : 0xFF);
    }
  }
  std::array<uint8_t, 16> RandomVector() {
    std::array<uint8_t, 16> v;
    for (int e = 0; e < 4; ++e) PutWord(v, e, RandomElement());
    return v;
  }
  GuestState Fresh() {
    GuestState s = b_.Fresh();
    for (auto& v : s.vr) v = RandomVector();
    return s;
  }
  // Every edge value in every element of the sources (each element of a source taken against rotated edges of the
  // other), then random states.
  std::vector<GuestState> Operands(std::initializer_list<unsigned> sources, int random = 96) {
    std::vector<GuestState> out;
    std::vector<unsigned> regs(sources);
    const size_t n = floats_ ? std::size(kFloatEdges) : std::size(kWordEdges);
    auto edge = [&](size_t i) { return floats_ ? std::bit_cast<uint32_t>(kFloatEdges[i % n]) : kWordEdges[i % n]; };
    for (size_t i = 0; i < n && !regs.empty(); ++i) {
      for (size_t shift = 0; shift < n; shift += 4) {
        GuestState s = Fresh();
        for (size_t r = 0; r < regs.size(); ++r) {
          for (int e = 0; e < 4; ++e) PutWord(s.vr[regs[r]], e, edge(r == 0 ? i : i + shift + size_t(e) * 7 * r));
        }
        out.push_back(s);
      }
    }
    for (int i = 0; i < random; ++i) out.push_back(Fresh());
    return out;
  }

 private:
  CaseBuilder& b_;
  bool floats_;
};

// References for the marks, computed element by element in scalar code, apart from the rules: the guest's vector
// unit reads denormals as zero and flushes denormal results. Both sides detect a tiny result before rounding, so a
// reference rounds an exact double value to single only when it is not below the smallest normal.
float Flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }
float RoundFlushed(double exact) {
  return std::fabs(exact) < double(FLT_MIN) ? std::copysign(0.0f, float(exact)) : float(exact);
}
bool Same(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b)); }

// vD = a × c + b (vA, vC, vB the given registers): marked where the fused and the unfused results differ.
void MarkFused(OracleCase& c, bool negative, unsigned va = 1, unsigned vc = 3, unsigned vb = 2) {
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const GuestState& s = c.inputs[i];
    for (int e = 0; e < 4; ++e) {
      const volatile float a = Flush(GetFloat(s.vr[va], e)), m = Flush(GetFloat(s.vr[vc], e)),
                          b = Flush(GetFloat(s.vr[vb], e));
      const double exact_product = double(a) * double(m);  // exact: two 24-bit significands
      const float product = RoundFlushed(exact_product);
      const float unfused = RoundFlushed(negative ? double(b) - double(product) : double(product) + double(b));
      // The exact sum as a double plus its rounding error, to tell whether it is below the smallest normal.
      const double x = negative ? double(b) : exact_product, y = negative ? -exact_product : double(b);
      const double sum = x + y, back = sum - x, error = (x - (sum - back)) + (y - back);
      const bool tiny = sum != 0.0 && (std::fabs(sum) < double(FLT_MIN) ||
                                       (std::fabs(sum) == double(FLT_MIN) && error != 0.0 &&
                                        std::signbit(error) != std::signbit(sum)));
      float fused = negative ? -std::fma(float(a), float(m), -b) : std::fma(float(a), float(m), float(b));
      if (tiny) fused = std::copysign(0.0f, float(sum));
      if (!Same(unfused, fused)) c.marks[i] |= kFusedVector;
    }
  }
}

void MarkDenormals(OracleCase& c) {
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    for (int e = 0; e < 4; ++e) {
      if (std::fpclassify(GetFloat(c.inputs[i].vr[1], e)) == FP_SUBNORMAL) c.marks[i] |= kDenormalLog;
    }
  }
}

void MarkMinMax(OracleCase& c) {
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    for (int e = 0; e < 4; ++e) {
      const float a = Flush(GetFloat(c.inputs[i].vr[1], e)), b = Flush(GetFloat(c.inputs[i].vr[2], e));
      if (std::isnan(a) || (a == 0.0f && b == 0.0f && std::signbit(a) != std::signbit(b))) c.marks[i] |= kVectorNanOrZero;
    }
  }
}

// Inputs whose elementwise result depends on the rounding mode (an inexact result): the guest rounds to nearest.
template <typename Op>
void MarkRounding(OracleCase& c, Op op) {
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const GuestState& s = c.inputs[i];
    for (int e = 0; e < 4; ++e) {
      volatile uint32_t a = GetWord(s.vr[1], e), b = GetWord(s.vr[2], e);
      const float nearest = UnderRounding(0, [&] { return Flush(op(a, b)); });
      const float directed = UnderRounding(unsigned(s.fpscr), [&] { return Flush(op(a, b)); });
      if (!Same(nearest, directed)) c.marks[i] |= kVectorRounding;
    }
  }
}

void AddFloat(CaseBuilder& b, Family& f) {
  VectorInputs in(b, true);
  b.Add(f, "vaddfp v4, v1, v2", in.Operands({1, 2}));
  b.Add(f, "vsubfp v4, v1, v2", in.Operands({1, 2}));
  b.Add(f, "vmaddfp v4, v1, v3, v2", in.Operands({1, 3, 2}, 256));
  MarkFused(f.cases.back(), false);
  b.Add(f, "vnmsubfp v4, v1, v3, v2", in.Operands({1, 3, 2}, 256));
  MarkFused(f.cases.back(), true);
  b.Add(f, "vmaddfp v1, v1, v1, v1", in.Operands({1}));  // vD may be any source
  MarkFused(f.cases.back(), false, 1, 1, 1);
  for (const char* op : {"vrefp", "vrsqrtefp", "vlogefp", "vrfin", "vrfiz", "vrfim", "vrfip"}) {
    b.Add(f, std::string(op) + " v4, v1", in.Operands({1}, 128));
  }
  MarkDenormals(f.cases[f.cases.size() - 5]);  // vlogefp
  b.Add(f, "vmaxfp v4, v1, v2", in.Operands({1, 2}));
  MarkMinMax(f.cases.back());
  b.Add(f, "vminfp v4, v1, v2", in.Operands({1, 2}));
  MarkMinMax(f.cases.back());
  for (const char* op :
       {"vcmpeqfp", "vcmpgefp", "vcmpgtfp", "vcmpbfp", "vcmpeqfp.", "vcmpgefp.", "vcmpgtfp.", "vcmpbfp."}) {
    b.Add(f, std::string(op) + " v4, v1, v2", in.Operands({1, 2}));
  }
  VectorInputs words(b, false);
  for (unsigned uimm : {0u, 1u, 5u, 31u}) {
    const std::string u = std::to_string(uimm);
    b.Add(f, "vcfsx v4, v1, " + u, words.Operands({1}, 64));
    b.Add(f, "vcfux v4, v1, " + u, words.Operands({1}, 64));
    b.Add(f, "vctsxs v4, v1, " + u, in.Operands({1}, 64));
    b.Add(f, "vctuxs v4, v1, " + u, in.Operands({1}, 64));
  }
  // Vector rounding follows the scalar RN here; the guest's vector unit always rounds to nearest.
  for (unsigned rn = 1; rn < 4; ++rn) {
    std::vector<GuestState> sums = in.Operands({1, 2}, 64), ints = words.Operands({1}, 64);
    for (auto& s : sums) s.fpscr = rn;
    for (auto& s : ints) s.fpscr = rn;
    b.Add(f, "vaddfp v4, v1, v2", sums);
    MarkRounding(f.cases.back(), [](uint32_t a, uint32_t b) {
      return Flush(std::bit_cast<float>(a)) + Flush(std::bit_cast<float>(b));
    });
    b.Add(f, "vcfsx v4, v1, 0", ints);
    MarkRounding(f.cases.back(), [](uint32_t a, uint32_t) { return float(int32_t(a)); });
  }
}

void AddInteger(CaseBuilder& b, Family& f) {
  VectorInputs in(b, false);
  for (const char* op :
       {"vand", "vandc", "vor", "vxor", "vnor", "vaddubm", "vadduhm", "vadduwm", "vsububm", "vsubuhm", "vsubuwm",
        "vaddubs", "vaddsbs", "vaddshs", "vsubshs", "vsubsws", "vavgub", "vavguh", "vmaxub", "vmaxuh", "vmaxuw",
        "vmaxsb", "vmaxsh", "vmaxsw", "vminub", "vminuh", "vminuw", "vminsb", "vminsh", "vminsw", "vslb", "vslh",
        "vslw", "vsrb", "vsrh", "vsrw", "vsrab", "vsrah", "vsraw", "vmrghb", "vmrghh", "vmrghw", "vmrglb", "vmrglh",
        "vmrglw", "vpkuhum", "vpkuwum", "vpkuhus", "vpkuwus", "vpkshus", "vpkswus", "vpkshss", "vpkswss",
        "vaddcuw", "vsubcuw", "vadduhs", "vadduws", "vaddsws", "vsububs", "vsubuhs", "vsubuws", "vsubsbs", "vavgsb",
        "vavgsh", "vavgsw", "vavguw", "vrlb", "vrlh", "vrlw", "vmuleub", "vmuloub", "vmulesb", "vmulosb", "vmuleuh",
        "vmulouh", "vmulesh", "vmulosh", "vsumsws", "vsum2sws", "vsum4ubs", "vsum4sbs", "vsum4shs", "vpkpx"}) {
    b.Add(f, std::string(op) + " v4, v1, v2", in.Operands({1, 2}, 48));
  }
  for (const char* op : {"vcmpequb", "vcmpequh", "vcmpequw", "vcmpgtub", "vcmpgtuh", "vcmpgtuw", "vcmpgtsb",
                         "vcmpgtsh", "vcmpgtsw"}) {
    b.Add(f, std::string(op) + " v4, v1, v2", in.Operands({1, 2}, 32));
    b.Add(f, std::string(op) + ". v4, v1, v2", in.Operands({1, 2}, 32));
  }
  b.Add(f, "vcmpequw. v4, v1, v1", in.Operands({1}, 8));  // all true
  for (const char* op : {"vupkhsb", "vupkhsh", "vupklsb", "vupklsh", "vupkhpx", "vupklpx"}) {
    b.Add(f, std::string(op) + " v4, v1", in.Operands({1}, 32));
  }
  for (const char* op : {"vmhaddshs", "vmhraddshs", "vmladduhm", "vmsumubm", "vmsummbm", "vmsumuhm", "vmsumuhs",
                         "vmsumshm", "vmsumshs"}) {
    b.Add(f, std::string(op) + " v4, v1, v2, v3", in.Operands({1, 2, 3}, 48));
  }
  // Whole-vector shifts: every byte of vB carries the same count, as the architecture requires.
  for (const char* op : {"vsl", "vsr", "vslo", "vsro"}) {
    std::vector<GuestState> counts = in.Operands({1}, 32);
    for (GuestState& s : counts) s.vr[2].fill(uint8_t(b.Random()));
    b.Add(f, std::string(op) + " v4, v1, v2", counts);
  }
  // The vector status register: mtvscr of NJ alone, read back.
  std::vector<GuestState> status = in.Operands({}, 4);
  for (GuestState& s : status) s.vr[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  b.Add(f, "mtvscr v1\nmfvscr v4", status);
  b.Add(f, "vsel v4, v1, v2, v3", in.Operands({1, 2, 3}, 32));
  b.Add(f, "vperm v4, v1, v2, v3", in.Operands({1, 2, 3}, 128));
  b.Add(f, "vperm v4, v1, v1, v3", in.Operands({1, 3}, 32));
  for (int sh : {0, 1, 4, 7, 15}) b.Add(f, "vsldoi v4, v1, v2, " + std::to_string(sh), in.Operands({1, 2}, 16));
  for (int u : {0, 3, 9, 15}) b.Add(f, "vspltb v4, v1, " + std::to_string(u), in.Operands({1}, 8));
  for (int u : {0, 2, 7}) b.Add(f, "vsplth v4, v1, " + std::to_string(u), in.Operands({1}, 8));
  for (int u : {0, 1, 2, 3}) b.Add(f, "vspltw v4, v1, " + std::to_string(u), in.Operands({1}, 8));
  for (int simm : {-16, -1, 0, 5, 15}) {
    for (const char* op : {"vspltisb", "vspltish", "vspltisw"}) {
      b.Add(f, std::string(op) + " v4, " + std::to_string(simm), in.Operands({}, 4));
    }
  }
}

void AddMemory(CaseBuilder& b, Family& f) {
  VectorInputs in(b, false);
  // r3 is a scratch address with every low-nibble value; r4 an index.
  auto addressed = [&](int count, uint32_t low_bits, bool any_low) {
    std::vector<GuestState> v;
    for (int i = 0; i < count; ++i) {
      GuestState s = in.Fresh();
      s.gpr[3] = kScratch + 16 * uint32_t(b.RandomBelow(kMemSize / 16 - 2));
      s.gpr[4] = any_low ? uint32_t(i % 16) : low_bits;
      v.push_back(s);
    }
    return v;
  };
  for (const char* op : {"lvx", "lvxl", "stvx", "stvxl", "lvsl", "lvsr", "stvewx", "stvehx", "stvebx"}) {
    b.Add(f, std::string(op) + " v4, r3, r4", addressed(48, 0, true));
  }
  b.Add(f, "lvsl v4, 0, r4", addressed(16, 0, true));
  // The element loads leave the other elements undefined: the cases compare the loaded element only, splatted.
  for (uint32_t low : {0u, 4u, 8u, 12u}) {
    b.Add(f, "lvewx v4, r3, r4\nvspltw v4, v4, " + std::to_string(low / 4), addressed(12, low, false));
  }
  for (uint32_t low : {2u, 14u}) b.Add(f, "lvehx v4, r3, r4\nvsplth v4, v4, " + std::to_string(low / 2), addressed(12, low, false));
  for (uint32_t low : {0u, 7u, 15u}) b.Add(f, "lvebx v4, r3, r4\nvspltb v4, v4, " + std::to_string(low), addressed(12, low, false));
  // The unaligned-load idiom with a permute control from lvsl, and a vector stored then read back by words.
  b.Add(f, "lvx v1, r3, r4\naddi r5, r4, 16\nlvx v2, r3, r5\nlvsl v3, r3, r4\nvperm v4, v1, v2, v3", addressed(48, 0, true));
  b.Add(f, "stvx v1, r3, r4\nlwz r5, 0(r3)\nlwz r6, 4(r3)\nlwz r7, 8(r3)\nlwz r8, 12(r3)", addressed(16, 0, false));
}

// Scalar and vector floating point in one sequence: the flush-mode steps between them must give scalar code its
// denormals back and vector code its flush, whatever ran before.
void AddMixed(CaseBuilder& b, Family& f) {
  VectorInputs in(b, true);
  const double denormals[] = {0x1p-1074, -0x1.8p-1060, 1e-310, 0x1p-1022, 0x1p-149, -0x1p-140, 1.0, 0x1p-1000};
  auto with_denormals = [&](int count) {
    std::vector<GuestState> v = in.Operands({1, 2}, count);
    for (GuestState& s : v) {
      for (unsigned r : {1u, 2u, 3u}) s.fpr[r] = std::bit_cast<uint64_t>(denormals[b.RandomBelow(std::size(denormals))]);
      s.gpr[3] = kScratch + 16 * uint32_t(b.RandomBelow(kMemSize / 16 - 1));
      const uint32_t single = std::bit_cast<uint32_t>(float(denormals[b.RandomBelow(std::size(denormals))]));
      for (int k = 0; k < 4; ++k) s.mem[s.gpr[3] - kScratch + k] = uint8_t(single >> (24 - 8 * k));
    }
    return v;
  };
  b.Add(f, "vaddfp v4, v1, v2\nfadd f4, f1, f2\nfmul f5, f1, f3", with_denormals(16), "mixed");
  b.Add(f, "fadd f4, f1, f2\nvaddfp v4, v1, v2\nfsub f5, f2, f1\nvsubfp v5, v2, v1", with_denormals(16), "mixed");
  b.Add(f, "vaddfp v4, v1, v2\nlfs f4, 0(r3)\nstfs f4, 8(r3)\nvperm v5, v1, v2, v3\nfmuls f5, f4, f1", with_denormals(16),
        "mixed");
  b.Add(f, "vsubfp v4, v1, v2\nfsel f4, f1, f2, f3\nvcmpgtfp. v5, v1, v2\nfcmpu cr2, f1, f2", with_denormals(16), "mixed");
}

}  // namespace

void AddVectorFamilies(std::vector<Family>& out) {
  struct Area {
    const char* name;
    void (*add)(CaseBuilder&, Family&);
  };
  for (const Area& area : {Area{"vector_float", AddFloat}, Area{"vector_integer", AddInteger},
                           Area{"vector_memory", AddMemory}, Area{"fp_vector_mixed", AddMixed}}) {
    Family f{area.name, Target::kPpc32, {}};
    CaseBuilder b(Target::kPpc32, area.name);
    area.add(b, f);
    out.push_back(std::move(f));
  }
}

}  // namespace oracle
