// The calls of the game UI's graphics screen (through the mid-function hook at the entry of guest 0x822A0F38), the
// costume natives registered with the game's own natives, and the guard of the UI members' release.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::graphics {

inline constexpr int32_t kQelScreenCode = 0x4B58;
inline constexpr int32_t kQelRequestCode = 0x4B59;

// Answers one call of the graphics screen on a scratch copy of the caller's context with r1 = the hook's r1; true
// with the answer in r3 when the call was ours.
bool HandleQelCall(const PPCContext& caller, uint64_t r1, uint8_t* base, uint32_t argument_count, uint64_t& r3);

// What the costume natives act on: the custom costume slots' operations.
struct CostumeOperations {
  std::function<uint32_t()> selected_slot;
  std::function<void(int32_t slot)> select_slot;
  std::function<std::string(int32_t slot)> slot_name;
  std::function<bool(int32_t slot)> cape_shown;
  std::function<void(int32_t slot, bool shown)> set_cape_shown;
};
// Installed by the costume slots' unit; without it the natives answer as for no custom costume.
void SetCostumeOperations(CostumeOperations operations);

// The release guard's check of the member table at guest address `table`: overwrites every invalid member pointer
// with 0 (guest data is read without faulting). Runs only once the costume menu has been used.
void GuardMemberRelease(uint8_t* base, uint32_t table);
bool CostumeMenuUsed();

}  // namespace aerolith::graphics

// The costume natives (host functions reached through thunks).
PPC_FUNC(KxNativeGetCustomCostume);
PPC_FUNC(KxNativeSetCustomCostume);
PPC_FUNC(KxNativeCostumeNameChar);
PPC_FUNC(KxNativeGetCostumeCape);
PPC_FUNC(KxNativeSetCostumeCape);
