// The record-bits rewrite: the game's walk of a chain of variable-length records (guest 0x826092B8) that sets
// each record's bit in a bitset and stores its value or data address in a slot table, done in host code. Its
// compare mode walks as a shadow whose writes go to a host map, then runs the game's code and checks both agree.
#pragma once

#include "cpu/ppc/guest_abi.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"

namespace aerolith::native {

inline constexpr uint32_t kRecordBitset = 0x82998A00;
inline constexpr uint32_t kRecordSlots = 0x82998B00;

// The entry the replacement calls (r3 = the first record); mode from KX_NATIVE_RECORD_BITS.
void RunRecordBits(PPCContext& ctx, uint8_t* base);
RewriteCounters& RecordBitsCounters();

namespace record_bits_testing {
// In place of the mode read from the environment, and of the game's code (null: the kept translation).
void SetMode(RewriteMode mode);
void SetGameCode(PPCFunc* game_code);
}  // namespace record_bits_testing

}  // namespace aerolith::native
