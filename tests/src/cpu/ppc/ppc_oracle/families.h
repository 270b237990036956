// Instruction families of the differential check: each is a list of cases (instructions in assembly plus input
// states) run on one target. A family is a function that builds its cases with a CaseBuilder; register it in
// AllFamilies (families.cpp). Differences that are intended are listed in expected_differences.cpp, never
// worked around here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guest_state.h"

namespace oracle {

// Marks on an input, one bit each: the architecture leaves the result undefined for it, or a deliberate difference
// applies to it (expected_differences.cpp says which).
enum InputMark : uint32_t {
  kDefined = 0,
  kUndefinedQuotient = 1,  // divide by zero or the overflowing signed pair
  kDoubleRounding = 1 << 1,   // a fused single form whose double result lands on a single tie
  kFusedVector = 1 << 2,      // a vector multiply-add whose unfused result differs from the fused one
  kVectorNanOrZero = 1 << 3,  // a vector maximum or minimum with a NaN in vA, or two zeros of opposite sign
  kVectorRounding = 1 << 4,   // a vector rule whose result depends on a rounding mode other than to-nearest
  kSignallingNan = 1 << 5,    // a single-precision load or store of a signalling NaN
  kNegatedRounding = 1 << 6,  // a negative fused form whose result depends on rounding before or after negation
  kDenormalLog = 1 << 7,      // vlogefp of a denormal element
  kTruncatedStore = 1 << 8,   // stfs of a double that is not a single
  kReciprocalOfZero = 1 << 9,  // fres of a zero
};

struct OracleCase {
  std::string text;  // instructions, one per line; "%taken" names the taken exit
  std::string tag;   // what expected differences match: the first mnemonic unless set
  std::vector<GuestState> inputs;
  std::vector<uint32_t> marks;  // InputMark bits, one entry per input
};

struct Family {
  std::string name;
  Target target;
  std::vector<OracleCase> cases;
};

// Builds inputs: edge values and seeded random values for the operand registers, random values everywhere
// else. On the 32-bit target the upper words our side sees are random (qemu sees only low words), so every rule
// is checked to ignore them where it must.
class CaseBuilder {
 public:
  CaseBuilder(Target target, std::string_view family);

  Target target() const { return target_; }
  uint64_t Random() { return rng_(); }
  uint64_t RandomBelow(uint64_t n) { return rng_() % n; }
  // A state with random registers, CR, SO and CA, and random scratch memory.
  GuestState Fresh();
  // Edge values of an operand for this target (words on the 32-bit target, with random upper halves).
  const std::vector<uint64_t>& Edges() const;
  uint64_t Widen(uint64_t value);

  // Every pair of the first `pair_edges` edge values in the sources (all edges for one source), then `random`
  // states with random or edge values; with vary_ca each state is taken with CA 0 and 1.
  std::vector<GuestState> Operands(std::initializer_list<unsigned> sources, bool vary_ca = false, int random = 64,
                                   size_t pair_edges = 16);

  void Add(Family& family, std::string text, std::vector<GuestState> inputs, std::string tag = {});

 private:
  uint64_t RandomOperand();

  Target target_;
  std::mt19937_64 rng_;
};

std::vector<Family> AllFamilies();

// The families, by area.
void AddIntegerFamilies(std::vector<Family>& out);
void AddRotateFamilies(std::vector<Family>& out);
void AddConditionFamilies(std::vector<Family>& out);
void AddMemoryFamilies(std::vector<Family>& out);
void AddAtomicAndTrapFamilies(std::vector<Family>& out);
void AddFloatFamilies(std::vector<Family>& out);
void AddVectorFamilies(std::vector<Family>& out);

}  // namespace oracle
