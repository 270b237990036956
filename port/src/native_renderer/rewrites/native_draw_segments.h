// The draw-segments rewrite: the game's pass-by-pass, segment-by-segment walk of a mesh (guest 0x822F5290) that
// calls the segment-draw function (0x8261CED0) once per segment, done in host code making the same calls. Its
// compare mode compares call sequences: a shadow walk records the calls it would make, the game's function runs
// while the segment-draw replacement records the calls it really makes, and the two logs must be equal.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/ppc/guest_abi.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"

namespace aerolith::native {

// One call of the segment-draw function: r3..r10, the four stack arguments and the call site.
struct DrawSegmentCall {
  uint64_t r3, r4, r5, r6, r7, r8, r9, r10;
  uint32_t stack_57;  // byte at the caller's r1 + 0x57
  uint32_t stack_5C;  // word at r1 + 0x5C
  uint32_t stack_64;  // word at r1 + 0x64
  uint32_t stack_6F;  // byte at r1 + 0x6F
  uint32_t link;      // low word of the link register
  bool operator==(const DrawSegmentCall&) const = default;
};
using DrawSegmentLog = std::vector<DrawSegmentCall>;

inline constexpr uint32_t kFirstDrawFlag = 0x8297013B;
inline constexpr uint32_t kTableCallSite = 0x822F540C;
inline constexpr uint32_t kListCallSite = 0x822F54A4;

void RunDrawSegments(PPCContext& ctx, uint8_t* base);
void EmitDrawSegments(PPCContext& ctx, uint8_t* base);
void RecordDrawSegments(PPCContext ctx, uint8_t* base, DrawSegmentLog& log);
bool SameCallLog(const DrawSegmentLog& a, const DrawSegmentLog& b);
RewriteCounters& DrawSegmentsCounters();

namespace draw_segments_testing {
void SetMode(RewriteMode mode);
void SetGameCode(PPCFunc* game_code);  // null: the kept translation
}  // namespace draw_segments_testing

}  // namespace aerolith::native
