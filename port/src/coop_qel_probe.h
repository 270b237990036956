// The QEL movie probe: read-only observation of the HUD movie while a split HUD pass draws it. A pass per HUD
// entry draw keeps a stack of the display-list nodes being drawn, the carrier of the current draw, and recognises
// from the stack which part of the stamina meter a packet belongs to. Bounded, sampled log lines only; nothing is
// written to guest memory.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/ppc/guest_abi.h"

namespace ziv {
class Runtime;
}
namespace ziv::memory {
class Memory;
}

namespace aerolith::coop {

enum class MovieRole : uint32_t { kNone = 0, kMainHud = 1, kStaminaMeter = 2, kGenericMeter = 3 };
enum class MeterPart : uint32_t { kNone = 0, kMask = 1, kRight = 2, kBody = 3, kLeft = 4, kNotch = 5 };

struct QelScopeEntry {
  uint32_t node = 0, character = 0, root = 0;
  int32_t index = 0;
  uint32_t depth = 0;
  MovieRole role = MovieRole::kNone;
  bool exported = false;
  float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  float basis[16] = {};
  bool transform_valid = false;
  bool basis_valid = false;
};

struct ScopeMatch {
  MeterPart part = MeterPart::kNone;
  uint32_t meter_index = 0, part_index = 0;
  bool matched = false;
};

// The stamina meter part the innermost nodes of a scope stack belong to.
ScopeMatch MatchMeterScope(const QelScopeEntry* entries, uint64_t count, bool valid);

// The HUD entry draw opens and closes a probe pass around the game's draw; passes nest.
void BeginQelHudProbe();
void EndQelHudProbe();

// An export name: printable ASCII up to a NUL within 128 bytes, else empty.
std::string ReadExportName(const uint8_t* base, uint32_t address);

// The private status preview: P2's stamina meter in P2's half, drawn from a private copy of each part's packet.
// At co-op start-up with the preview gate on: the private block.
void InstallStaminaPreview(ziv::Runtime* runtime);
void InstallStaminaPreview(ziv::memory::Memory* memory);

// Where a meter part sits for a scaled stamina (0..10000) on a meter `width` wide with its authored fill start and
// notch; false when it cannot be placed.
bool DesiredOffset(MeterPart part, int32_t scaled, float width, float fill_left, float notch, float* offset);

// The 96-byte private copy of a part's packet and matrix record (big-endian guest bytes), its translation moved by
// desired - local along the first row of the meter's basis; false when the numbers do not allow it.
struct PrivatePacket {
  uint8_t bytes[96];
};
bool BuildPrivatePacket(const uint8_t (&packet)[16], const uint8_t (&record)[80], uint32_t scratch, float desired,
                        float local, const float (&basis)[16], PrivatePacket* out);

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_8268C568);
PPC_EXTERN_FUNC(sub_8268C670);
PPC_EXTERN_FUNC(sub_82685290);
PPC_EXTERN_FUNC(sub_826ACD18);
PPC_EXTERN_FUNC(sub_826D1648);
PPC_EXTERN_FUNC(sub_826E08F8);
