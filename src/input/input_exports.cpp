#include "input/input_exports.h"

#include <cstring>

#include "input/input_system.h"

PPC_FUNC(__imp__XamInputGetState) {
  using namespace ziv::input;
  const uint32_t record = ctx.r5.u32;
  InputSystem* input = InputSystem::Current();
  X_INPUT_STATE state{};
  // The record is the guest's own pointer: one that does not fit below 2^32 is refused.
  if (!input || record == 0 || uint64_t(record) + sizeof(state) > 0x1'0000'0000ull) {
    ctx.r3.u64 = kDeviceNotConnected;
    return;
  }
  const uint32_t result = input->GetUserState(ctx.r3.u32, &state);
  if (result == kInputSuccess) std::memcpy(base + record, &state, sizeof(state));
  ctx.r3.u64 = result;
}
