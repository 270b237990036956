// Our side of the differential check: a small decoder that runs the words of a case through the rules of the
// common header on a PPCContext and guest memory, as translated code would.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cpu/ppc/guest_abi.h"
#include "guest_state.h"

namespace oracle {

enum class StepResult {
  kNext,       // continue with the next word
  kBranch,     // continue at the word branch_offset bytes away
  kUnknown,    // no rule for this word
};

// Executes one guest instruction at guest address pc. Extend the switch in rule_machine.cpp for new families.
StepResult Step(uint32_t word, uint64_t pc, PPCContext& ctx, uint8_t* base, int64_t* branch_offset,
                uint32_t* traps);

// The floating-point and vector instructions (fp_vector_rule_machine.cpp), with the flush-mode step the translator
// would emit before each, from the mode state `mode` carries through the case.
StepResult StepFloatVector(uint32_t word, PPCContext& ctx, uint8_t* base, ziv::ppc::FlushModeTracker& mode);

// Runs a case's words from state `in`; false (with the word in *error) when a word has no rule.
bool RunRules(std::span<const uint32_t> words, uint64_t body_address, const GuestState& in, GuestState* out,
              std::string* error);

}  // namespace oracle
