// The differential check of the guest rules against real PowerPC execution.
//
// How it is put together (each part in its own file, so that new instruction families plug in):
//   families*.cpp           instruction families: cases in assembly text with seeded edge and random inputs
//   expected_differences.cpp  every deliberate difference from hardware, with its reason
//   qemu_runner.cpp         builds one program per family (the cases linked with oracle_runner.c and
//                           oracle_call.S, prebuilt for both targets) and runs it under qemu-ppc -cpu 7400 or
//                           qemu-ppc64 -cpu power9
//   rule_machine.cpp        runs the words qemu ran through the header's rules (a decoder: add a case per
//                           instruction)
//   compare.cpp             field-by-field comparison (GPRs, CR, XER SO/CA, CTR, LR, taken, traps, memory)
//   guest_state.h, oracle_layout.h  the state record both sides exchange
// To add state (FPRs, FPSCR, vector registers): grow the record in oracle_layout.h and the load/store macros in
// oracle_macros.inc, then GuestState, its encoding, RunRules and Compare.
#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <sstream>

#include "compare.h"
#include "expected_differences.h"
#include "families.h"
#include "qemu_runner.h"
#include "rule_machine.h"

namespace oracle {
namespace {

const std::vector<Family>& Families() {
  static const std::vector<Family> families = AllFamilies();
  return families;
}

std::vector<std::string> FamilyNames() {
  std::vector<std::string> names;
  for (const auto& f : Families()) names.push_back(f.name);
  return names;
}

const ExpectedDifference* Excuse(const Family& family, const OracleCase& c, uint32_t mark, Field field) {
  for (const auto& e : ExpectedDifferences()) {
    if (e.target == family.target && (e.fields & field) && e.applies_to(c.tag) && (e.mark == kDefined || (e.mark & mark))) {
      return &e;
    }
  }
  return nullptr;
}

std::string Hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

std::string DescribeInput(const GuestState& s) {
  std::ostringstream out;
  for (unsigned n : {3, 4, 5, 6, 10}) out << " r" << n << "=" << Hex(s.gpr[n]);
  out << " cr=" << Hex(s.cr) << " xer=" << Hex(s.xer) << " ctr=" << Hex(s.ctr);
  out << " fpscr.rn=" << (s.fpscr & 3);
  for (unsigned n : {1, 2, 3}) out << " f" << n << "=" << Hex(s.fpr[n]);
  for (unsigned n : {1, 2, 3}) {
    out << " v" << n << "=";
    for (uint8_t byte : s.vr[n]) out << std::hex << std::setw(2) << std::setfill('0') << unsigned(byte);
    out << std::dec;
  }
  return out.str();
}

class OracleFamily : public ::testing::TestWithParam<std::string> {};

TEST_P(OracleFamily, MatchesRealPowerPcExecution) {
  const Family* family = nullptr;
  for (const auto& f : Families()) {
    if (f.name == GetParam()) family = &f;
  }
  ASSERT_NE(family, nullptr);
  std::string missing;
  auto tools = FindToolchain(family->target, &missing);
  // The README's test command installs both tools: a missing one fails the check rather than skipping it.
  ASSERT_TRUE(tools) << missing;

  std::vector<CaseProgram> programs;
  for (const auto& c : family->cases) programs.push_back({c.text, c.inputs});
  std::vector<CaseRun> runs;
  std::string error;
  ASSERT_TRUE(RunUnderQemu(*tools, programs, &runs, &error)) << error;

  std::map<const ExpectedDifference*, size_t> excused;
  size_t reported = 0, compared = 0;
  for (size_t i = 0; i < family->cases.size(); ++i) {
    const OracleCase& c = family->cases[i];
    ASSERT_EQ(runs[i].outputs.size(), c.inputs.size());
    for (size_t k = 0; k < c.inputs.size(); ++k) {
      GuestState ours;
      ASSERT_TRUE(RunRules(runs[i].words, runs[i].body_address, c.inputs[k], &ours, &error))
          << "[" << c.text << "]: " << error;
      ++compared;
      for (const Difference& d : Compare(family->target, runs[i].outputs[k], ours)) {
        if (const ExpectedDifference* e = Excuse(*family, c, c.marks[k], d.field)) {
          ++excused[e];
          continue;
        }
        if (++reported <= 25) {
          ADD_FAILURE() << "[" << c.text << "] on" << DescribeInput(c.inputs[k]) << ": " << d.what << " is "
                        << Hex(d.qemu) << " under " << TargetName(family->target) << ", " << Hex(d.ours)
                        << " by the rules";
        }
      }
    }
  }
  EXPECT_EQ(reported, 0u) << "unexplained differences in " << compared << " runs";

  // Every expected difference that covers a case of this family must have excused something.
  for (const auto& e : ExpectedDifferences()) {
    if (e.target != family->target) continue;
    bool covers = false;
    for (const auto& c : family->cases) covers = covers || e.applies_to(c.tag);
    if (covers) {
      EXPECT_GT(excused[&e], 0u) << "expected difference never seen: " << e.reason;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, OracleFamily, ::testing::ValuesIn(FamilyNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace oracle
