/*
 * Keeps a constant table of the differences that are expected between a rule and its reference,
 * and hands it out as a span. A row joins a target, a test on the instruction tag, a kind of case,
 * a mask of fields ORed together and the reason in words. The tag tests compare names and never
 * look at operand values.
 */
#include "expected_differences.h"

#include <array>

namespace oracle {
namespace {

// Matches whole names, so a form with a trailing dot has to be listed next to the plain one.
bool Is(std::string_view tag, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (tag == n) return true;
  }
  return false;
}

// Record forms whose CR0 comes from the low word of the result (every one but the doubleword rotates and shifts).
bool WordRecordForm(std::string_view tag) {
  // The size test comes first because back() on an empty tag is undefined. "add." passes and
  // "sld." does not. The store-conditionals end in a dot too, but their CR0 tells whether the
  // store happened, not the sign of a result.
  return tag.size() > 1 && tag.back() == '.' &&
         !Is(tag, {"rldicl.", "rldicr.", "rldic.", "rldimi.", "rldcl.", "rldcr.", "sld.", "srd.", "srad.", "sradi.",
                   "stwcx.", "stdcx."});
}
bool HighWordProduct(std::string_view tag) { return Is(tag, {"mulhw", "mulhw."}); }
bool Division(std::string_view tag) {
  return Is(tag, {"divw", "divw.", "divwu", "divwu.", "divd", "divd.", "divdu", "divdu."});
}

constexpr std::string_view kUnreserved =
    "the store-conditional compares the word with the reservation cell, so it needs no reservation: one without "
    "a load-reserve before it succeeds when the word equals the cell's last value (0 in a fresh record)";
constexpr std::string_view kElsewhere =
    "the reservation holds a value, not an address: a store-conditional to another word succeeds when that word "
    "holds the reserved value";
constexpr std::string_view kTwice =
    "the reservation survives a store-conditional: a second one succeeds while the word still equals the reserved "
    "value";

// Rows may overlap: on kPpc64 the tag "divw." satisfies both WordRecordForm and Division. A row
// covers one target, so a difference found on both needs two, and the 32-bit rows leave out
// kGprHigh because Compare reports upper words for kPpc64 alone.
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
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ExpectedDifference> ExpectedDifferences() { return kTable; }

}  // namespace oracle
