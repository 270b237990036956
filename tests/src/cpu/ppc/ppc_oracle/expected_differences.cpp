/*
 * Holds the table of accepted differences between qemu and the rules, handed out as a span by
 * ExpectedDifferences. Small predicates pick the rows for a case by its tag; a row also names the
 * target, the input mark and the Compare fields it excuses. The tags must match those that
 * CaseBuilder::Add stores, since a tag that no predicate knows is excused nothing. Predicates
 * overlap, so a tag such as fnmadds falls under several rows, each with its own mark and fields.
 */
#include "expected_differences.h"

#include <array>

namespace oracle {
namespace {

// Matches whole tags, dot included, so a plain form and its record form must both be listed.
bool Is(std::string_view tag, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (tag == n) return true;
  }
  return false;
}

// Record forms whose CR0 comes from the low word of the result (every one but the doubleword rotates and shifts).
bool WordRecordForm(std::string_view tag) {
  // For a result of 0x0000000080000000 the low word is negative but the whole register is
  // positive, so CR0 differs. The store-conditionals end in a dot too, but their CR0 tells whether
  // the store was done.
  return tag.size() > 1 && tag.back() == '.' &&
         !Is(tag, {"rldicl.", "rldicr.", "rldic.", "rldimi.", "rldcl.", "rldcr.", "sld.", "srd.", "srad.", "sradi.",
                   "stwcx.", "stdcx."});
}
// For -1 times 1 the rule gives 0xFFFFFFFFFFFFFFFF and qemu 0x00000000FFFFFFFF. Only the upper
// word is excused, so the low words must agree.
bool HighWordProduct(std::string_view tag) { return Is(tag, {"mulhw", "mulhw."}); }
// The overflowing signed word pair is 0x80000000 by -1, whose quotient 2^31 does not fit. The
// unsigned forms are here for the zero divisor. CR0 is excused along with the quotient because the
// record forms derive it from that value.
bool Division(std::string_view tag) {
  return Is(tag, {"divw", "divw.", "divwu", "divwu.", "divd", "divd.", "divdu", "divdu."});
}

// This and the next two reasons excuse CR0 and memory together: when one side stores and the other
// does not, both the success flag and the bytes differ.
constexpr std::string_view kUnreserved =
    "the store-conditional compares the word with the reservation cell, so it needs no reservation: one without "
    "a load-reserve before it succeeds when the word equals the cell's last value (0 in a fresh record)";
// If two words both hold 5, a reservation taken on the first lets a store-conditional to the
// second succeed.
constexpr std::string_view kElsewhere =
    "the reservation holds a value, not an address: a store-conditional to another word succeeds when that word "
    "holds the reserved value";
// After reserving a 5, storing 5 lets a second store-conditional succeed; storing 6 makes it fail,
// as the word no longer equals the reserved value.
constexpr std::string_view kTwice =
    "the reservation survives a store-conditional: a second one succeeds while the word still equals the reserved "
    "value";
// Scalar rules whose result can be a NaN that the host made or propagated.
bool FloatArithmetic(std::string_view tag) {
  return Is(tag, {"fadd", "fsub", "fmul", "fdiv", "fadds", "fsubs", "fmuls", "fdivs", "fmadd", "fmsub", "fnmadd",
                  "fnmsub", "fmadds", "fmsubs", "fnmadds", "fnmsubs", "frsp", "fsqrt", "fsqrts", "fres", "frsqrte",
                  "mtfsf", "mtfsfi", "mtfsb", "mffs"});
}
// An exact 1 + 2^-24 + 2^-60 becomes 1 + 2^-24 as a double, a tie that then rounds to 1.0 as a
// single; one rounding gives 1 + 2^-23.
bool FusedSingle(std::string_view tag) { return Is(tag, {"fmadds", "fmsubs", "fnmadds", "fnmsubs"}); }
// Covers both directions: a load shows the quieted NaN in the register and a store shows it in
// memory, which is why the row excuses both. The signalling 0x7F800001, for one, becomes
// 0x7FC00001.
bool SingleMemory(std::string_view tag) {
  return Is(tag, {"lfs", "lfsx", "lfsu", "lfsux", "stfs", "stfsx", "stfsu", "stfsux"});
}
// The row excuses the whole FPR image, so what still checks RN is the separate kFpscrRn field and
// the copy in r5.
bool Mffs(std::string_view tag) { return tag == "mffs"; }
// The row for these excuses kVrNan alone: a NaN on one side against a number on the other is
// classed as kVr and still counts.
bool VectorFloat(std::string_view tag) {
  return Is(tag, {"vaddfp", "vsubfp", "vmaddfp", "vnmsubfp", "vrefp", "vrsqrtefp", "vlogefp", "vrfin", "vrfiz",
                  "vrfim", "vrfip", "vmaxfp", "vminfp"});
}
// Needs kVr besides kVrOneUlp because cancellation can leave results more than one unit apart, or
// zeros of opposite sign.
bool VectorFused(std::string_view tag) { return Is(tag, {"vmaddfp", "vnmsubfp"}); }
// With +0 in vA and -0 in vB, vmaxfp gives -0 here and +0 on the guest.
bool VectorMinMax(std::string_view tag) { return Is(tag, {"vmaxfp", "vminfp"}); }
// Two rows use this: one ulp is excused for every input, a larger gap only for inputs marked
// kDenormalLog. For 2^-127 the rule gives -127 and the guest -infinity.
bool VectorLog(std::string_view tag) { return tag == "vlogefp"; }
bool Mixed(std::string_view tag) { return tag == "mixed"; }
// Toward +infinity, a sum of 1 + 2^-60 rounds to 1 + 2^-52 and is negated to -(1 + 2^-52); negated
// first, it rounds to -1. Rounding to nearest is symmetric, so the order does not matter there.
bool NegativeFused(std::string_view tag) { return Is(tag, {"fnmadd", "fnmsub", "fnmadds", "fnmsubs"}); }
// Loads are left out because widening a single to a double is exact and never rounds.
bool SingleStore(std::string_view tag) { return Is(tag, {"stfs", "stfsx", "stfsu", "stfsux"}); }
// Converting 16777217 shows the effect: to nearest it gives 16777216, toward +infinity 16777218.
bool VectorRounded(std::string_view tag) { return Is(tag, {"vaddfp", "vcfsx"}); }

constexpr std::string_view kDefaultNan =
    "invalid operations give the host's default NaN (sign set: 0xFFF8... double, 0xFFC00000 single) and the host "
    "propagates the NaN of its own first operand; the guest's default NaN has the sign clear and it takes frA, frB, "
    "frC in that order: NaN results are compared as NaN-ness, not payloads";

// A row holds for one target, so a difference seen on both needs two rows; the 64-bit division row
// adds kGprHigh because upper words are compared only there. Keep marks and fields as narrow as
// the reason allows, since whatever a row covers is no longer checked. The reasons are views of
// string literals, which outlive the table; a view of a temporary string would dangle.
const std::array kTable = {
    ExpectedDifference{
        Target::kPpc64, WordRecordForm, kDefined, kCr0,
        "record forms set CR0 from the low word of the result, as the console's 32-bit code needs; a 64-bit "
        "processor in 64-bit mode compares the whole register (the 32-bit target checks these CR0 values)"},
    ExpectedDifference{
        Target::kPpc64, HighWordProduct, kDefined, kGprHigh,
        "mulhw leaves the upper word undefined; the rule sign-extends the high word of the product, qemu "
        "zero-extends it"},
    ExpectedDifference{Target::kPpc32, Division, kUndefinedQuotient, kGprLow | kCr0,
                       "a zero divisor and the overflowing signed pair have no defined quotient; the rule gives 0 "
                       "so that no host division fault can occur"},
    ExpectedDifference{Target::kPpc64, Division, kUndefinedQuotient, kGprLow | kGprHigh | kCr0,
                       "a zero divisor and the overflowing signed pair have no defined quotient; the rule gives 0 "
                       "so that no host division fault can occur"},
    ExpectedDifference{Target::kPpc32, [](std::string_view t) { return t == "store-unreserved"; }, kDefined,
                       kCr0 | kMemory, kUnreserved},
    ExpectedDifference{Target::kPpc64, [](std::string_view t) { return t == "store-unreserved"; }, kDefined,
                       kCr0 | kMemory, kUnreserved},
    ExpectedDifference{Target::kPpc32, [](std::string_view t) { return t == "store-elsewhere"; }, kDefined,
                       kCr0 | kMemory, kElsewhere},
    ExpectedDifference{Target::kPpc64, [](std::string_view t) { return t == "store-elsewhere"; }, kDefined,
                       kCr0 | kMemory, kElsewhere},
    ExpectedDifference{Target::kPpc32, [](std::string_view t) { return t == "store-twice"; }, kDefined,
                       kCr0 | kMemory, kTwice},
    ExpectedDifference{Target::kPpc64, [](std::string_view t) { return t == "store-twice"; }, kDefined,
                       kCr0 | kMemory, kTwice},
    ExpectedDifference{Target::kPpc32, FloatArithmetic, kDefined, kFprNan, kDefaultNan},
    ExpectedDifference{Target::kPpc64, FloatArithmetic, kDefined, kFprNan, kDefaultNan},
    ExpectedDifference{Target::kPpc64, [](std::string_view t) { return t == "fres"; }, kReciprocalOfZero, kFpr,
                       "fres of a zero is an infinity of its sign, as the architecture defines and the rule gives; "
                       "the emulator answers 0.5 of that sign (an emulator fault, not a deliberate difference)"},
    ExpectedDifference{Target::kPpc32, FusedSingle, kDoubleRounding, kFpr,
                       "the single fused forms round twice, once in the double fused multiply-add and once to "
                       "single; where the double result lands on a single tie the guest's one rounding differs"},
    ExpectedDifference{Target::kPpc32, NegativeFused, kNegatedRounding, kFpr,
                       "fnmadd, fnmsub and their single forms round the fused sum and then negate it, as the "
                       "architecture defines; the emulated processor negates before rounding, so toward +infinity "
                       "and toward -infinity it rounds the other way"},
    ExpectedDifference{Target::kPpc32, SingleStore, kTruncatedStore, kMemory,
                       "stfs converts a double that is not a single under the current rounding mode; the guest's "
                       "store truncates it (the guest's code stores singles)"},
    ExpectedDifference{Target::kPpc32, SingleMemory, kSignallingNan, kFpr | kFprNan | kMemory,
                       "single loads and stores convert through the host, which quiets a signalling NaN; the guest "
                       "keeps it signalling"},
    ExpectedDifference{Target::kPpc32, Mffs, kDefined, kFpr | kMemory,
                       "mffs reports only RN; every other FPSCR field (exception and status bits, the result "
                       "class) reads as 0 (the case compares RN, which it also carries into r5)"},
    ExpectedDifference{Target::kPpc32, VectorFloat, kDefined, kVrNan, kDefaultNan},
    ExpectedDifference{Target::kPpc32, Mixed, kDefined, kVrNan | kFprNan, kDefaultNan},
    ExpectedDifference{Target::kPpc32, VectorFused, kFusedVector, kVr | kVrOneUlp,
                       "vmaddfp and vnmsubfp round the product to single before the sum (unfused), as the "
                       "console's vector unit does; the emulated processor fuses them (one rounding, and -0 where "
                       "product and addend cancel in vnmsubfp)"},
    ExpectedDifference{Target::kPpc32, VectorMinMax, kVectorNanOrZero, kVr,
                       "vmaxfp and vminfp are the host maximum and minimum with vA first: a NaN in vA, or two "
                       "zeros of opposite sign, give vB; the guest returns the NaN and orders -0 below +0"},
    ExpectedDifference{Target::kPpc32, VectorLog, kDefined, kVrOneUlp,
                       "vlogefp is the math library's log2f, within one unit in the last place of the exactly "
                       "rounded logarithm the emulated processor computes"},
    ExpectedDifference{Target::kPpc32, VectorLog, kDenormalLog, kVr,
                       "vlogefp calls log2f, which reads a denormal element as its own value (the flush of vector "
                       "mode applies to the host's vector arithmetic, not to the library's decomposition); the "
                       "guest's unit reads it as zero and gives -infinity"},
    ExpectedDifference{Target::kPpc32, VectorRounded, kVectorRounding, kVr | kVrOneUlp,
                       "vector rules round by the scalar RN (one host control word); the guest's vector unit always "
                       "rounds to nearest"},
};

}  // namespace

// The span points into the constant table, so callers may keep it.
std::span<const ExpectedDifference> ExpectedDifferences() { return kTable; }

}  // namespace oracle
