/*
 * Generates the starting states and cases that the oracle runs, and gathers the families in a
 * fixed order. CaseBuilder makes a random but repeatable state with Fresh, Operands overwrites the
 * source registers with edge or random values, and Add wraps the states and the instruction text
 * into a case. All draws come from one generator, so an added or reordered draw changes every
 * later input of that builder.
 */
#include "families.h"

#include <functional>

namespace oracle {
namespace {

// Order matters in both lists: for two or more sources, Operands pairs only the first pair_edges
// values.
const std::vector<uint64_t> kWordEdges = {
    0,          1,          2,          3,          4,          0x1F,       0x20,       0x3F,
    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFC, 0x00008000, 0x0000FFFF, 0xFFFFFFFD,
    0x40,       0x7F,       0x7FFF,     0x10000,    0x80000001, 0x12345678, 0xF0000001, 0xFFFF8000};
const std::vector<uint64_t> kDoublewordEdges = {
    0,
    1,
    0xFFFFFFFFFFFFFFFF,
    0x8000000000000000,
    0x7FFFFFFFFFFFFFFF,
    0x00000000FFFFFFFF,
    0x0000000080000000,
    0x00000001FFFFFFFC,
    0x0000000100000000,
    0xFFFFFFFF00000000,
    0x0000000180000000,
    0xFFFFFFFFFFFFFFFD,
    0x000000000000003F,
    0x0000000000000040,
    0x00000000000000C8,
    0x0123456789ABCDEF,
    2,
    0x7F,
    0x80,
    0xFFFFFFFF80000000,
    0x000000007FFFFFFF,
    0xFFFFFFFFFFFFFFF9,
    0x00000000FFFFFFFC,
    0x8000000000000001};

}  // namespace

// Seeding from the family name keeps one family's inputs unchanged when another family is edited.
CaseBuilder::CaseBuilder(Target target, std::string_view family)
    : target_(target), rng_(std::hash<std::string_view>{}(family) ^ 0xAE201174u) {}

const std::vector<uint64_t>& CaseBuilder::Edges() const {
  return target_ == Target::kPpc32 ? kWordEdges : kDoublewordEdges;
}

// On the 32-bit target the upper half is filled with noise, so a rule that wrongly reads above the
// low word gives a visible difference.
uint64_t CaseBuilder::Widen(uint64_t value) {
  return target_ == Target::kPpc32 ? (rng_() << 32) | uint32_t(value) : value;
}

uint64_t CaseBuilder::RandomOperand() {
  const auto& edges = Edges();
  // A quarter of the draws are edges, a quarter are below 256 and half are full 64-bit values.
  switch (rng_() % 4) {
    case 0: return Widen(edges[rng_() % edges.size()]);
    case 1: return Widen(rng_() & 0xFF);
    default: return rng_();
  }
}

GuestState CaseBuilder::Fresh() {
  GuestState s;
  for (auto& g : s.gpr) g = rng_();
  s.gpr[1] = s.gpr[31] = 0;
  s.ctr = rng_();
  s.lr = rng_() & ~3ull;
  s.cr = uint32_t(rng_());
  // CA and CA32 start out equal because Compare sets qemu's CA32 against our CA; unequal, they
  // would differ even after an instruction that leaves the carry alone.
  uint32_t ca = (rng_() & 1) ? kXerCa | (target_ == Target::kPpc64 ? kXerCa32 : 0) : 0;
  s.xer = ((rng_() & 3) == 0 ? kXerSo : 0) | ca;
  for (auto& byte : s.mem) byte = uint8_t(rng_());
  return s;
}

// With two sources, pair_edges 5 and random 10 this gives 25 + 10 = 35 states, and 70 with
// vary_ca, which emits each state with the carry clear and then set. Third and later sources get
// random operands.
std::vector<GuestState> CaseBuilder::Operands(std::initializer_list<unsigned> sources, bool vary_ca, int random,
                                              size_t pair_edges) {
  const auto& edges = Edges();
  std::vector<GuestState> out;
  auto push = [&](GuestState s) {
    if (!vary_ca) {
      out.push_back(s);
      return;
    }
    const uint32_t ca = kXerCa | (target_ == Target::kPpc64 ? kXerCa32 : 0);
    s.xer &= ~ca;
    out.push_back(s);
    s.xer |= ca;
    out.push_back(s);
  };
  std::vector<unsigned> regs(sources);
  if (regs.size() == 1) {
    for (uint64_t e : edges) {
      GuestState s = Fresh();
      s.gpr[regs[0]] = Widen(e);
      push(s);
    }
  } else if (regs.size() >= 2) {
    size_t n = std::min(pair_edges, edges.size());
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        GuestState s = Fresh();
        s.gpr[regs[0]] = Widen(edges[i]);
        s.gpr[regs[1]] = Widen(edges[j]);
        for (size_t k = 2; k < regs.size(); ++k) s.gpr[regs[k]] = RandomOperand();
        push(s);
      }
    }
  }
  for (int i = 0; i < random; ++i) {
    GuestState s = Fresh();
    for (unsigned r : regs) s.gpr[r] = RandomOperand();
    push(s);
  }
  return out;
}

void CaseBuilder::Add(Family& family, std::string text, std::vector<GuestState> inputs, std::string tag) {
  // Takes the first word, so "add. 3,4,5" is tagged "add."; text without a space or newline is
  // used whole. This must come before text is moved from.
  if (tag.empty()) tag = text.substr(0, text.find_first_of(" \n"));
  OracleCase c{std::move(text), std::move(tag), std::move(inputs), {}};
  // Keeps one mark per input, in the same order. Inputs start as kDefined, which does not match
  // rows that need a special mark.
  c.marks.assign(c.inputs.size(), kDefined);
  family.cases.push_back(std::move(c));
}

std::vector<Family> AllFamilies() {
  std::vector<Family> out;
  AddIntegerFamilies(out);
  AddRotateFamilies(out);
  AddConditionFamilies(out);
  AddMemoryFamilies(out);
  AddAtomicAndTrapFamilies(out);
  AddFloatFamilies(out);
  AddVectorFamilies(out);
  return out;
}

}  // namespace oracle
