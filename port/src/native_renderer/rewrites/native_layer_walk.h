// The layer-walk rewrite: the game's walk of one list of one layer (guest 0x82783948) — listener, record calls,
// each object's slot-7 and slot-2 virtual calls, listener again, the final call — in host code that reproduces the
// guest function exactly as seen from outside: the same frame, the same stores in the same order and the same calls
// with the same arguments and return addresses.
#pragma once

#include "cpu/ppc/guest_abi.h"
#include "native_renderer/rewrites/lockstep_shadow.h"
#include "native_renderer/rewrites/native_guest_rewrites.h"

namespace aerolith::native {

inline constexpr uint32_t kRunningWalkIterator = 0x829A93B4;
inline constexpr uint32_t kFirstRecordCallArgument = 0x82098FB8;

// Called by the replacement of 0x82783948 (inside its profile scope).
void RunLayerWalk(PPCContext& ctx, uint8_t* base);
int ReadEnvInt(const char* name, int default_value);
// The game's walk with the lockstep checker's hooks at its stores and calls: the guest side of compare mode.
void GuestLayerWalk(PPCContext& ctx, uint8_t* base);
lockstep::Counters& LayerWalkShadowCounters();

namespace layer_walk_testing {
void SetMode(RewriteMode mode);
void SetGameCode(PPCFunc* game_code);  // null: the kept translation
}

}  // namespace aerolith::native
