#include "audio/audio_exports.h"

#include "audio/audio_system.h"
#include "base/memory.h"
#include "kernel/kernel_state.h"

namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;

ziv::audio::AudioSystem* ProcessAudioSystem() {
  auto* kernel = ziv::system::kernel_state();
  return kernel ? kernel->audio_system() : nullptr;
}

// The client index of a handle, or false when the handle is not one of ours.
bool ClientIndex(uint32_t handle, size_t* index) {
  if ((handle & 0xFFFF0000u) != ziv::audio::kRenderDriverHandleTag) return false;
  *index = handle & 0xFFFFu;
  return *index < ziv::audio::AudioSystem::kMaximumClientCount;
}

// A guest word the caller names: false when it does not lie in guest memory (outside input).
bool GuestWordInRange(uint32_t address) { return address != 0 && address <= 0xFFFFFFFCu && (address & 3) == 0; }

}  // namespace

PPC_FUNC(__imp__XAudioRegisterRenderDriverClient) {
  const uint32_t record = ctx.r3.u32;
  const uint32_t handle_out = ctx.r4.u32;
  auto* audio = ProcessAudioSystem();
  if (!audio || !GuestWordInRange(record) || !GuestWordInRange(record + 4) || !GuestWordInRange(handle_out)) {
    ctx.r3.u64 = audio ? kStatusInvalidParameter : kStatusUnsuccessful;
    return;
  }
  const uint32_t callback = ppc_load_u32(base, record);
  const uint32_t callback_arg = ppc_load_u32(base, record + 4);
  // The handle is in guest memory before the callback, which may read it, first runs.
  ctx.r3.u64 = audio->RegisterClient(callback, callback_arg, nullptr, [base, handle_out](size_t index) {
    ppc_store_u32(base, handle_out, ziv::audio::kRenderDriverHandleTag | uint32_t(index));
  });
}

PPC_FUNC(__imp__XAudioUnregisterRenderDriverClient) {
  size_t index = 0;
  auto* audio = ProcessAudioSystem();
  if (!audio || !ClientIndex(ctx.r3.u32, &index)) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  audio->UnregisterClient(index);
  ctx.r3.u64 = kStatusSuccess;
}

PPC_FUNC(__imp__XAudioSubmitRenderDriverFrame) {
  size_t index = 0;
  auto* audio = ProcessAudioSystem();
  if (!audio || !ClientIndex(ctx.r3.u32, &index)) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  ctx.r3.u64 = audio->SubmitFrame(index, ctx.r4.u32) ? kStatusSuccess : kStatusInvalidParameter;
}
