// Wearing one of the game's unlockable costumes without unlocking it: after each load of the film suit, the
// wanted costume is written into the hero's actor flow through the game's own lookups. Nothing is saved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "aerolith_pch.h"

namespace aerolith::texture_mods {

// What the forced costume uses of the game and of the texture mods; the program's own are the defaults.
struct ForcedCostumeCalls {
  PPCFunc* find_hero = nullptr;         // guest 0x821F6850
  PPCFunc* find_flow_record = nullptr;  // guest 0x826CD770
  std::function<int()> body_decodes;
  std::function<int()> alt_body_decodes;
  std::function<std::string()> setting;  // kx_costume
};
ForcedCostumeCalls DefaultForcedCostumeCalls();

// The state of one run; the presenting guest thread alone drives it.
class ForcedCostume {
 public:
  explicit ForcedCostume(ForcedCostumeCalls calls) : calls_(std::move(calls)) {}
  void OnPresent(PPCContext& ctx, uint8_t* base);

 private:
  void Wear(PPCContext& ctx, uint8_t* base);

  ForcedCostumeCalls calls_;
  bool read_ = false;
  bool enabled_ = false;
  int32_t costume_ = 0;
  int32_t last_body_ = 0;
  int32_t last_alt_ = 0;
  int32_t countdown_ = 0;
  int32_t tries_ = 0;
};

// Once per presented guest frame, on the presenting thread.
void ApplyForcedCostume(PPCContext& ctx, uint8_t* base);

}  // namespace aerolith::texture_mods
