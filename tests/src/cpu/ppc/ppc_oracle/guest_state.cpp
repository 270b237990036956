/*
 * Converts a GuestState to and from the fixed-size big-endian record that the PowerPC runner loads
 * and stores. Numeric fields pass through the byte-swapping helpers, while scratch memory and
 * vector registers are copied as raw bytes. Both directions use the same offsets, but the taken
 * and trap results are only decoded.
 */
#include "guest_state.h"

#include <cstring>

namespace oracle {
namespace {

// The unconditional swap relies on a little-endian host: 0x20000000 is stored as 20 00 00 00.
// memcpy lets p have any alignment.
void Put32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace

const char* TargetName(Target target) { return target == Target::kPpc32 ? "qemu-ppc" : "qemu-ppc64"; }

void EncodeRecord(const GuestState& s, std::span<uint8_t, ORACLE_RECORD_SIZE> record) {
  uint8_t* r = record.data();
  // Clears what is not written below: the taken and trap cells, the runner's saved registers and
  // the first 12 bytes of the VSCR vector.
  std::memset(r, 0, ORACLE_RECORD_SIZE);
  for (int n = 0; n < 32; ++n) Put64(r + ORACLE_GPR(n), s.gpr[n]);
  Put64(r + ORACLE_CTR, s.ctr);
  Put64(r + ORACLE_LR, s.lr);
  Put32(r + ORACLE_CR, s.cr);
  Put32(r + ORACLE_XER, s.xer);
  std::memcpy(r + ORACLE_MEM, s.mem.data(), kMemSize);
  for (int n = 0; n < 32; ++n) Put64(r + ORACLE_FPR(n), s.fpr[n]);
  Put64(r + ORACLE_FPSCR, s.fpscr);
  Put32(r + ORACLE_VSCR + 12, s.vscr);  // mtvscr takes the last word
  for (int n = 0; n < 32; ++n) std::memcpy(r + ORACLE_VR(n), s.vr[n].data(), 16);
}

GuestState DecodeRecord(std::span<const uint8_t, ORACLE_RECORD_SIZE> record) {
  const uint8_t* r = record.data();
  GuestState s;
  for (int n = 0; n < 32; ++n) s.gpr[n] = Get64(r + ORACLE_GPR(n));
  s.ctr = Get64(r + ORACLE_CTR);
  s.lr = Get64(r + ORACLE_LR);
  s.cr = Get32(r + ORACLE_CR);
  s.xer = Get32(r + ORACLE_XER);
  s.taken = Get32(r + ORACLE_TAKEN);
  s.traps = Get32(r + ORACLE_TRAPS);
  std::memcpy(s.mem.data(), r + ORACLE_MEM, kMemSize);
  for (int n = 0; n < 32; ++n) s.fpr[n] = Get64(r + ORACLE_FPR(n));
  s.fpscr = Get64(r + ORACLE_FPSCR);
  s.vscr = Get32(r + ORACLE_VSCR + 12);
  for (int n = 0; n < 32; ++n) std::memcpy(s.vr[n].data(), r + ORACLE_VR(n), 16);
  return s;
}

}  // namespace oracle
