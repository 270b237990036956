// The console's left/right partial loads and stores have no counterpart the emulated processor runs, but their
// pairs do the job of a standard unaligned access: lvlx(EA) | lvrx(EA + 16) is the lvsl + vperm load of the 16
// bytes at EA, and stvlx(EA) with stvrx(EA + 16) is the lvsr + vperm + 16 x stvebx store. Checked for every shift
// against the standard sequence under qemu.
#include <gtest/gtest.h>

#include <random>

#include "guest_state.h"
#include "qemu_runner.h"
#include "rule_machine.h"

namespace oracle {
namespace {

std::vector<GuestState> EveryShift() {
  std::mt19937_64 rng(0x1DEA);
  std::vector<GuestState> inputs;
  for (uint32_t s = 0; s < 16; ++s) {
    for (int copy = 0; copy < 3; ++copy) {
      GuestState in;
      for (auto& byte : in.mem) byte = uint8_t(rng());
      for (auto& byte : in.vr[4]) byte = uint8_t(rng());
      in.gpr[3] = kScratch + 16 * (1 + rng() % 12);
      in.gpr[4] = s;
      inputs.push_back(in);
    }
  }
  return inputs;
}

bool RunOnQemu(const char* text, const std::vector<GuestState>& inputs, std::vector<GuestState>* outputs) {
  std::string missing;
  auto tools = FindToolchain(Target::kPpc32, &missing);
  if (!tools) {
    ADD_FAILURE() << missing;
    return false;
  }
  std::vector<CaseProgram> programs = {{text, inputs}};
  std::vector<CaseRun> runs;
  std::string error;
  if (!RunUnderQemu(*tools, programs, &runs, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  *outputs = runs[0].outputs;
  return true;
}

// Guest memory holding the input's scratch block, for the host side of the pair.
struct HostMemory {
  std::vector<uint8_t> storage = std::vector<uint8_t>(kMemSize + 32);
  uint8_t* block;
  explicit HostMemory(const GuestState& in) {
    block = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t(15));
    std::memcpy(block, in.mem.data(), kMemSize);
  }
  uint8_t* base() { return block - kScratch; }  // guest kScratch is the block
};

TEST(Vmx128PartialAccess, LeftRightLoadPairEqualsThePermutedLoad) {
  const auto inputs = EveryShift();
  std::vector<GuestState> qemu;
  if (!RunOnQemu("lvx v1, r3, r4\naddi r5, r4, 16\nlvx v2, r3, r5\nlvsl v3, r3, r4\nvperm v4, v1, v2, v3", inputs, &qemu)) return;
  for (size_t i = 0; i < inputs.size(); ++i) {
    HostMemory memory(inputs[i]);
    const uint32_t ea = uint32_t(inputs[i].gpr[3] + inputs[i].gpr[4]);
    ziv::ppc::VRegister left, right, both;
    ppc_lvlx(left, memory.base(), ea);
    ppc_lvrx(right, memory.base(), ea + 16);
    ppc_vor(both, left, right);
    std::array<uint8_t, 16> ours;
    for (int j = 0; j < 16; ++j) ours[j] = both.u8[15 - j];
    EXPECT_EQ(ours, qemu[i].vr[4]) << "shift " << (ea & 15);
  }
}

TEST(Vmx128PartialAccess, LeftRightStorePairEqualsTheByteStores) {
  const auto inputs = EveryShift();
  std::string bytes = "lvsr v3, r3, r4\nvperm v5, v4, v4, v3\nadd r5, r3, r4\n";
  for (int k = 0; k < 16; ++k) bytes += "stvebx v5, 0, r5\naddi r5, r5, 1\n";
  std::vector<GuestState> qemu;
  if (!RunOnQemu(bytes.c_str(), inputs, &qemu)) return;
  for (size_t i = 0; i < inputs.size(); ++i) {
    HostMemory memory(inputs[i]);
    const uint32_t ea = uint32_t(inputs[i].gpr[3] + inputs[i].gpr[4]);
    ziv::ppc::VRegister v;
    for (int j = 0; j < 16; ++j) v.u8[15 - j] = inputs[i].vr[4][j];
    ppc_stvlx(memory.base(), ea, v);
    ppc_stvrx(memory.base(), ea + 16, v);
    EXPECT_EQ(std::memcmp(memory.block, qemu[i].mem.data(), kMemSize), 0) << "shift " << (ea & 15);
  }
}

}  // namespace
}  // namespace oracle
