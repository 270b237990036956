// Runs cases under real PowerPC execution: writes the cases as one assembly file with their input records, links
// it with the prebuilt runner (oracle_runner.c, oracle_call.S) and runs it under qemu-user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guest_state.h"

namespace oracle {

// Instructions of one case, one per line, in the GNU assembler's syntax with register names (r3); a branch
// target of "%taken" leaves the case through its taken exit. Every input runs the same instructions.
struct CaseProgram {
  std::string text;
  std::vector<GuestState> inputs;
};

struct CaseRun {
  uint64_t body_address = 0;    // guest address of the case's first instruction
  std::vector<uint32_t> words;  // the instructions as assembled
  std::vector<GuestState> outputs;  // one per input
};

// The cross tools and qemu of a target, or a message naming what is missing.
struct Toolchain {
  std::string compiler;
  std::string qemu;
  std::vector<std::string> cpu_flags;
  std::vector<std::string> qemu_cpu;
  std::string runner_objects[2];
};
std::optional<Toolchain> FindToolchain(Target target, std::string* missing);

bool RunUnderQemu(const Toolchain& tools, std::span<const CaseProgram> cases, std::vector<CaseRun>* runs,
                  std::string* error);

}  // namespace oracle
