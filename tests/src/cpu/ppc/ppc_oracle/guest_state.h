// One machine state as the differential check sees it, and its record image (oracle_layout.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "oracle_layout.h"

namespace oracle {

enum class Target {
  kPpc32,  // qemu-ppc -cpu 7400: the console's 32-bit-mode results (low words, CA, CR0, low-word CTR)
  kPpc64,  // qemu-ppc64 -cpu power9: full 64-bit register values; CR0 and CTR tests follow 64-bit mode there
};
const char* TargetName(Target target);

inline constexpr uint32_t kXerSo = 0x80000000u;
inline constexpr uint32_t kXerCa = 0x20000000u;
inline constexpr uint32_t kXerCa32 = 0x00040000u;  // 64-bit processors: the carry out of the low word

inline constexpr uint32_t kVscrNonJava = 0x00010000u;  // VSCR[NJ]: denormals flushed, as the console runs

inline constexpr uint32_t kScratch = ORACLE_SCRATCH;
inline constexpr size_t kMemSize = ORACLE_MEM_SIZE;

struct GuestState {
  std::array<uint64_t, 32> gpr{};  // r1 and r31 belong to the runner and are never compared
  uint64_t ctr = 0;
  uint64_t lr = 0;
  uint32_t cr = 0;
  uint32_t xer = 0;
  uint32_t taken = 0;  // out: the case left through its taken label
  uint32_t traps = 0;  // out: traps taken
  std::array<uint8_t, kMemSize> mem{};  // the scratch block at kScratch
  std::array<uint64_t, 32> fpr{};  // raw images
  uint64_t fpscr = 0;  // in: the guest RN (0..3); out: qemu's whole FPSCR, our RN
  std::array<std::array<uint8_t, 16>, 32> vr{};  // memory order
  uint32_t vscr = kVscrNonJava;  // in only: what mtvscr loads (no vector status is kept by the rules)
};

void EncodeRecord(const GuestState& state, std::span<uint8_t, ORACLE_RECORD_SIZE> record);
GuestState DecodeRecord(std::span<const uint8_t, ORACLE_RECORD_SIZE> record);

}  // namespace oracle
