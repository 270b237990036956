// Scalar floating point: loads and stores, arithmetic, fused multiply-add, conversions, select, compares and the
// FPSCR moves, each case run in all four rounding modes. Single-precision forms get single values, as the guest's
// code gives them.
#include <immintrin.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>

#include "cpu/ppc/guest_abi.h"
#include "families.h"
#include "rounding_scope.h"

namespace oracle {
namespace {

const std::vector<double> kDoubleEdges = {
    0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, -2.5, 3.0, 1.0 / 3.0, -2.0 / 3.0, 1e300, -1e300, DBL_MAX, DBL_MIN,
    0x1p-1074, -0x0.fffffffffffffp-1022, INFINITY, -INFINITY, std::bit_cast<double>(0x7FF8000000000000ull),
    std::bit_cast<double>(0xFFF8000000000123ull), std::bit_cast<double>(0x7FF0000000000001ull), 1.0 + 0x1p-52,
    1.0 - 0x1p-53, 2147483647.9, 2147483648.0, -2147483649.0, 4294967296.5, 0x1p63, -0x1p63, 0x1p64, -0x1p64 * 3,
    0x1p-149, FLT_MAX, 1e-310, 123456789.125, -0.75};

const std::vector<double> kSingleEdges = {
    0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 3.0, -2.5, double(0.1f), double(1.0f / 3.0f), double(FLT_MAX), double(FLT_MIN),
    0x1p-149, -0x1.8p-127, INFINITY, -INFINITY, std::bit_cast<double>(0x7FF8000000000000ull), 1.0 + 0x1p-23,
    1.0 + 0x1p-12, 0x1p-60, 16777216.0, 2147483648.0, double(-1e30f), double(1.17549421e-38f)};

constexpr unsigned kRoundingModes = 4;

class FloatInputs {
 public:
  FloatInputs(CaseBuilder& b, bool single) : b_(b), edges_(single ? kSingleEdges : kDoubleEdges), single_(single) {}

  double Random() {
    switch (b_.RandomBelow(4)) {
      case 0: return edges_[b_.RandomBelow(edges_.size())];
      case 1: return double(std::bit_cast<float>(uint32_t(b_.Random())));
      default:
        if (single_) return double(std::bit_cast<float>((uint32_t(b_.Random()) & 0xBFFFFFFFu) | 0x3C000000u));
        return std::bit_cast<double>(b_.Random());
    }
  }
  GuestState Fresh() {
    GuestState s = b_.Fresh();
    for (auto& f : s.fpr) f = std::bit_cast<uint64_t>(Random());
    return s;
  }
  // Pairs of edge values in the first two sources (all edges for one), the rest random; then random states; every
  // state in each rounding mode.
  std::vector<GuestState> Operands(std::initializer_list<unsigned> sources, int random = 48, size_t pair_edges = 14) {
    std::vector<unsigned> regs(sources);
    std::vector<GuestState> base;
    auto set = [](GuestState& s, unsigned r, double v) { s.fpr[r] = std::bit_cast<uint64_t>(v); };
    if (regs.size() == 1) {
      for (double e : edges_) {
        GuestState s = Fresh();
        set(s, regs[0], e);
        base.push_back(s);
      }
    } else if (regs.size() >= 2) {
      const size_t n = std::min(pair_edges, edges_.size());
      for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
          GuestState s = Fresh();
          set(s, regs[0], edges_[i]);
          set(s, regs[1], edges_[j]);
          base.push_back(s);
        }
      }
    }
    for (int i = 0; i < random; ++i) base.push_back(Fresh());
    std::vector<GuestState> out;
    for (unsigned rn = 0; rn < kRoundingModes; ++rn) {
      for (GuestState s : base) {
        s.fpscr = rn;
        out.push_back(s);
      }
    }
    return out;
  }

 private:
  CaseBuilder& b_;
  const std::vector<double>& edges_;
  bool single_;
};

double F(const GuestState& s, unsigned n) { return std::bit_cast<double>(s.fpr[n]); }

// Marks the inputs of a case "op f4, f1, f3, f2" where two references, each computed under the input's rounding
// mode apart from the rules, disagree.
void MarkWhereDiffer(OracleCase& c, uint32_t mark, const std::function<double(double, double, double)>& one,
                     const std::function<double(double, double, double)>& other) {
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const GuestState& s = c.inputs[i];
    volatile double a = F(s, 1), m = F(s, 3), b = F(s, 2);
    const uint64_t x = UnderRounding(unsigned(s.fpscr), [&] { return std::bit_cast<uint64_t>(one(a, m, b)); });
    const uint64_t y = UnderRounding(unsigned(s.fpscr), [&] { return std::bit_cast<uint64_t>(other(a, m, b)); });
    if (x != y && !std::isnan(std::bit_cast<double>(x))) c.marks[i] |= mark;
  }
}
// The negative forms: rounding the sum and then negating it against negating first (the emulated processor's way).
void MarkNegatedRounding(OracleCase& c, bool single, bool subtract) {
  const double sign = subtract ? -1.0 : 1.0;
  if (single) {
    MarkWhereDiffer(c, kNegatedRounding,
                    [=](double a, double m, double b) { return double(-std::fma(float(a), float(m), float(sign * b))); },
                    [=](double a, double m, double b) { return double(std::fma(-float(a), float(m), -float(sign * b))); });
  } else {
    MarkWhereDiffer(c, kNegatedRounding, [=](double a, double m, double b) { return -std::fma(a, m, sign * b); },
                    [=](double a, double m, double b) { return std::fma(-a, m, -sign * b); });
  }
}

void AddArithmetic(CaseBuilder& b, Family& f) {
  FloatInputs doubles(b, false), singles(b, true);
  for (const char* op : {"fadd", "fsub", "fdiv"}) b.Add(f, std::string(op) + " f4, f1, f2", doubles.Operands({1, 2}));
  b.Add(f, "fmul f4, f1, f3", doubles.Operands({1, 3}));
  for (const char* op : {"fadds", "fsubs", "fdivs"}) b.Add(f, std::string(op) + " f4, f1, f2", singles.Operands({1, 2}));
  b.Add(f, "fmuls f4, f1, f3", singles.Operands({1, 3}));
  b.Add(f, "fmuls f1, f1, f1", singles.Operands({1}));  // the destination may be a source
  // The product of two singles then rounded once to single equals the float product.
  b.Add(f, "frsp f4, f1", doubles.Operands({1}));
  for (const char* op : {"fmadd", "fmsub", "fnmadd", "fnmsub"}) {
    b.Add(f, std::string(op) + " f4, f1, f3, f2", doubles.Operands({1, 3, 2}));
  }
  MarkNegatedRounding(f.cases[f.cases.size() - 2], false, false);
  MarkNegatedRounding(f.cases.back(), false, true);
}

void AddFused(CaseBuilder& b, Family& f) {
  FloatInputs singles(b, true);
  struct Fused {
    const char* op;
    bool negative, subtract;
  };
  const Fused forms[] = {{"fmadds", false, false}, {"fmsubs", false, true}, {"fnmadds", true, false}, {"fnmsubs", true, true}};
  for (const Fused& form : forms) {
    auto inputs = singles.Operands({1, 3, 2}, 200);
    // A product on a single tie with a small addend: the exact sum is just off the tie, its double is on it.
    for (unsigned rn = 0; rn < kRoundingModes; ++rn) {
      GuestState s = singles.Fresh();
      s.fpr[1] = s.fpr[3] = std::bit_cast<uint64_t>(1.0 + 0x1p-12);
      s.fpr[2] = std::bit_cast<uint64_t>(0x1p-60);
      s.fpscr = rn;
      inputs.push_back(s);
    }
    b.Add(f, std::string(form.op) + " f4, f1, f3, f2", inputs);
    // Twice rounded (the double fused operation, then to single) against once (the single fused operation).
    const double sign = form.subtract ? -1.0 : 1.0, negate = form.negative ? -1.0 : 1.0;
    MarkWhereDiffer(
        f.cases.back(), kDoubleRounding,
        [=](double a, double m, double b) { return negate * double(float(std::fma(a, m, sign * b))); },
        [=](double a, double m, double b) { return negate * double(std::fma(float(a), float(m), float(sign * b))); });
    if (form.negative) MarkNegatedRounding(f.cases.back(), true, form.subtract);
  }
}

void AddSelectCompareMove(CaseBuilder& b, Family& f) {
  FloatInputs doubles(b, false);
  b.Add(f, "fsel f4, f1, f3, f2", doubles.Operands({1, 3}));
  b.Add(f, "fcmpu cr3, f1, f2", doubles.Operands({1, 2}, 48, 38));
  b.Add(f, "fcmpo cr0, f1, f2", doubles.Operands({1, 2}));
  for (const char* op : {"fmr", "fneg", "fabs", "fnabs"}) b.Add(f, std::string(op) + " f4, f1", doubles.Operands({1}));
  b.Add(f, "fctiwz f4, f1", doubles.Operands({1}, 64));
  std::vector<GuestState> near_bounds = doubles.Operands({1}, 64);
  for (size_t k = 0; k < near_bounds.size(); k += 3) {
    const double v[] = {2147483647.4, 2147483647.5, 2147483647.7, -2147483648.4, -2147483648.5, -2147483648.7, 0.5, -1.5};
    near_bounds[k].fpr[1] = std::bit_cast<uint64_t>(v[(k / 3) % 8]);
  }
  b.Add(f, "fctiw f4, f1", near_bounds);
  // The moves that name RN: mtfsfi of field 7, mtfsb0 and mtfsb1 of bits 30 and 31; then an add that rounds by it.
  std::vector<GuestState> sums = doubles.Operands({2, 3}, 16, 6);
  for (const char* move : {"mtfsfi 7, 0", "mtfsfi 7, 1", "mtfsfi 7, 2", "mtfsfi 7, 3", "mtfsfi 6, 3", "mtfsb0 30",
                           "mtfsb0 31", "mtfsb1 30", "mtfsb1 31"}) {
    b.Add(f, std::string(move) + "\nfadd f4, f2, f3", sums, move[4] == 'b' ? "mtfsb" : "mtfsfi");
  }
  // mtfsf takes RN from fB (enable bits set at random alongside); the add after it rounds by the new mode.
  std::vector<GuestState> images = doubles.Operands({2, 3}, 32, 8);
  // Status bits at random; the enable bits stay clear (the emulated process would take the exception).
  for (GuestState& s : images) s.fpr[1] = b.RandomBelow(4) | (b.Random() & 0xFFFFFF00u);
  b.Add(f, "mtfsf 0xff, f1\nfadd f4, f2, f3", images);
  b.Add(f, "mtfsf 0x01, f1\nfdivs f4, f2, f3", images);
  // mffs: the rules keep only RN, so its image is compared through the RN bits it carries.
  std::vector<GuestState> plain = doubles.Operands({1, 2}, 8, 4);
  for (GuestState& s : plain) s.gpr[3] = kScratch;
  b.Add(f, "fadd f5, f1, f2\nmffs f4\nstfd f4, 0(r3)\nlwz r5, 4(r3)\nclrlwi r5, r5, 30", plain, "mffs");
}

bool SignallingSingle(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) && !(bits & 0x00400000u); }
bool SignallingDouble(uint64_t bits) {
  return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull) &&
         !(bits & 0x0008000000000000ull);
}

// Marks the inputs whose single load (at EA, from scratch memory) or store (of f1) meets a signalling NaN.
void MarkSignalling(OracleCase& c, uint32_t (*ea)(const GuestState&), bool store) {
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const GuestState& s = c.inputs[i];
    const uint32_t at = ea(s) - kScratch;
    const uint32_t loaded = uint32_t(s.mem[at]) << 24 | s.mem[at + 1] << 16 | s.mem[at + 2] << 8 | s.mem[at + 3];
    if (store ? SignallingDouble(s.fpr[1]) : SignallingSingle(loaded)) c.marks[i] |= kSignallingNan;
    const double value = std::bit_cast<double>(s.fpr[1]);
    if (store && std::isfinite(value) && double(float(value)) != value) c.marks[i] |= kTruncatedStore;
  }
}

void AddMemory(CaseBuilder& b, Family& f) {
  FloatInputs doubles(b, false), singles(b, true);
  auto addressed = [&](std::vector<GuestState> v, bool indexed) {
    for (GuestState& s : v) {
      const uint32_t offset = uint32_t(b.RandomBelow(kMemSize / 8 - 2)) * 8;
      s.gpr[3] = indexed ? kScratch : kScratch + offset;
      s.gpr[4] = indexed ? offset : 0;
      // Single and double images in memory, to be loaded.
      const uint64_t image = b.RandomBelow(2) ? std::bit_cast<uint64_t>(doubles.Random())
                                              : uint64_t(std::bit_cast<uint32_t>(float(singles.Random()))) << 32;
      for (int k = 0; k < 8; ++k) s.mem[offset + k] = uint8_t(image >> (56 - 8 * k));
    }
    return v;
  };
  b.Add(f, "lfd f4, 0(r3)", addressed(doubles.Operands({}, 24), false));
  auto base = [](const GuestState& s) { return uint32_t(s.gpr[3]); };
  auto indexed = [](const GuestState& s) { return uint32_t(s.gpr[3] + s.gpr[4]); };
  auto plus8 = [](const GuestState& s) { return uint32_t(s.gpr[3] + 8); };
  b.Add(f, "lfs f4, 0(r3)", addressed(doubles.Operands({}, 48), false));
  MarkSignalling(f.cases.back(), base, false);
  b.Add(f, "lfsx f4, r3, r4", addressed(doubles.Operands({}, 24), true));
  MarkSignalling(f.cases.back(), indexed, false);
  b.Add(f, "lfdux f4, r3, r4", addressed(doubles.Operands({}, 24), true));
  b.Add(f, "lfdx f4, r3, r4", addressed(doubles.Operands({}, 24), true));
  b.Add(f, "lfdu f4, 8(r3)", addressed(doubles.Operands({}, 24), false));
  b.Add(f, "lfsux f4, r3, r4", addressed(doubles.Operands({}, 24), true));
  MarkSignalling(f.cases.back(), indexed, false);
  b.Add(f, "lfsu f4, 8(r3)", addressed(doubles.Operands({}, 24), false));
  MarkSignalling(f.cases.back(), plus8, false);
  b.Add(f, "stfd f1, 0(r3)", addressed(doubles.Operands({1}), false));
  b.Add(f, "stfdu f1, 8(r3)", addressed(doubles.Operands({1}), false));
  b.Add(f, "stfdx f1, r3, r4", addressed(doubles.Operands({1}), true));
  b.Add(f, "stfdux f1, r3, r4", addressed(doubles.Operands({1}), true));
  b.Add(f, "stfsu f1, 8(r3)", addressed(singles.Operands({1}), false));
  MarkSignalling(f.cases.back(), plus8, true);
  b.Add(f, "stfs f1, 0(r3)", addressed(singles.Operands({1}), false));
  MarkSignalling(f.cases.back(), base, true);
  b.Add(f, "stfsx f1, r3, r4", addressed(doubles.Operands({1}), true));  // doubles rounded by RN on both sides
  MarkSignalling(f.cases.back(), indexed, true);
  b.Add(f, "stfsux f1, r3, r4", addressed(singles.Operands({1}), true));
  MarkSignalling(f.cases.back(), indexed, true);
  // A single loaded and stored again is unchanged (denormals included: scalar mode keeps them).
  b.Add(f, "lfs f4, 0(r3)\nstfs f4, 8(r3)", addressed(doubles.Operands({}, 48), false));
  MarkSignalling(f.cases.back(), base, false);
}

// The doubleword conversions, the square roots and stfiwx are not on the 32-bit processor; the 64-bit target
// runs them.
void AddWide(CaseBuilder& b, Family& f) {
  FloatInputs doubles(b, false), singles(b, true);
  b.Add(f, "fctid f4, f1", doubles.Operands({1}, 64));
  b.Add(f, "fctidz f4, f1", doubles.Operands({1}, 64));
  b.Add(f, "fctiwz f4, f1", doubles.Operands({1}, 64));
  std::vector<GuestState> integers = doubles.Operands({1}, 64);
  for (GuestState& s : integers) {
    s.fpr[1] = b.RandomBelow(3) ? b.Random() >> b.RandomBelow(64) : b.Widen(b.Edges()[b.RandomBelow(b.Edges().size())]);
  }
  b.Add(f, "fcfid f4, f1", integers);
  b.Add(f, "fsqrt f4, f1", doubles.Operands({1}, 64));
  b.Add(f, "fsqrts f4, f1", singles.Operands({1}, 64));
  b.Add(f, "fres f4, f1", doubles.Operands({1}, 64));
  for (size_t i = 0; i < f.cases.back().inputs.size(); ++i) {
    if (F(f.cases.back().inputs[i], 1) == 0.0) f.cases.back().marks[i] |= kReciprocalOfZero;
  }
  b.Add(f, "frsqrte f4, f1", doubles.Operands({1}, 64));
  std::vector<GuestState> stores = doubles.Operands({1}, 16);
  for (GuestState& s : stores) {
    s.gpr[3] = kScratch;
    s.gpr[4] = b.RandomBelow(kMemSize / 4) * 4;
  }
  b.Add(f, "fctiwz f1, f1\nstfiwx f1, r3, r4", stores);
}

}  // namespace

void AddFloatFamilies(std::vector<Family>& out) {
  struct Area {
    const char* name;
    Target target;
    void (*add)(CaseBuilder&, Family&);
  };
  const Area areas[] = {{"fp_arithmetic", Target::kPpc32, AddArithmetic},
                        {"fp_fused_single", Target::kPpc32, AddFused},
                        {"fp_select_compare_move", Target::kPpc32, AddSelectCompareMove},
                        {"fp_memory", Target::kPpc32, AddMemory},
                        {"fp_doubleword", Target::kPpc64, AddWide}};
  for (const Area& area : areas) {
    Family f{area.name, area.target, {}};
    CaseBuilder b(area.target, area.name);
    area.add(b, f);
    out.push_back(std::move(f));
  }
}

}  // namespace oracle
