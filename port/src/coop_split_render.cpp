/*
 * Draws the world twice in one frame, first with P1's view and then with P2's, both taken from the
 * game's view packet. PrepareSplitCamera copies the packet and sets up P1's camera,
 * BeginSplitWorld saves the effect phase before the first draw, and EndSplitWorld switches to P2,
 * repeats the draw from the saved phase and puts P1's state back. The three share a thread-local
 * state, so they must run on one thread in this order, and each later step does nothing unless the
 * earlier one succeeded. Markers recorded through the native bridge delimit the two views, and
 * CurrentSplitPass reports which one is being drawn.
 */
#include "coop_split_render.h"

#include <bit>
#include <cstring>

#include "base/logging.h"
#include "coop_camera_transport.h"
#include "coop_guest.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "native_renderer/front_end/native_bridge.h"

PPC_EXTERN_FUNC(sub_82776038_original);
PPC_EXTERN_FUNC(sub_827858F0);  // camera field of view (r3 camera, f1)
PPC_EXTERN_FUNC(sub_82785960);  // camera aspect (r3 camera, f1)
PPC_EXTERN_FUNC(sub_82785758);  // camera near plane (r3 camera, f1)
PPC_EXTERN_FUNC(sub_82785768);  // camera far plane (r3 camera, f1)
PPC_EXTERN_FUNC(sub_82785778);  // camera viewport (r3 camera, r4 x, r5 y, r6 width, r7 height)
PPC_EXTERN_FUNC(sub_82786208);  // camera view matrix (r3 camera, r4 the matrix)
PPC_EXTERN_FUNC(sub_827863D0);  // camera update (r3 camera)
PPC_EXTERN_FUNC(sub_82783B48);  // the extra preparation pass (r3 its object, f1 time step)

namespace aerolith::coop {

namespace {

constexpr uint32_t kViewSystemPointer = 0x829A9398;
constexpr uint32_t kExtraPreparePointer = 0x829A93B8;
constexpr uint32_t kRenderFrameCall = 0x82776000;  // the camera apply's return address inside the render frame
constexpr uint32_t kPacketOffset = 0x60;
constexpr uint32_t kFirstViewOffset = 16;
constexpr uint32_t kMatrixOffset = 0x70;
// Half of a 1280 by 720 picture is 640 by 720, and 640 / 720 is 8 / 9.
constexpr float kHalfAspect = 8.0f / 9.0f;

// A complete frame records 0, 1, 2 and 3 in that order; when the second view fails, kAbort takes
// the place of kEndSecondView.
enum Step : uint32_t { kBeginFirstView = 0, kEndFirstView = 1, kBeginSecondView = 2, kEndSecondView = 3, kAbort = 4 };

// The values both draws must start from: two words in each of three guest entries, and the frame
// time. Equality covers the addresses and the valid flag too, so the final comparison also notices
// an entry that was replaced.
struct EffectPhase {
  struct Entry {
    uint32_t address = 0, first = 0, second = 0;
    bool operator==(const Entry&) const = default;
  };
  Entry entries[3];
  uint64_t frame_time = 0;
  bool valid = false;

  bool operator==(const EffectPhase&) const = default;
};

struct ViewSetting {
  float near = 0, far = 0, fov = 0;
  float position[3] = {};
};

// One frame's split. A default state has graphics and generation 0, which BeginSplitWorld refuses.
// The packet copy is the reference against which later steps detect a change in guest memory.
struct SplitPassState {
  uint32_t graphics = 0;
  uint32_t packet = 0;
  uint32_t generation = 0;
  // The world camera first, then the HUD camera.
  uint32_t cameras[2] = {};
  uint8_t packet_copy[kViewPacketBytes] = {};
  ParsedView p2{};
  // True only from a recorded first marker until EndSplitWorld is done.
  bool begun = false;
  bool second_view = false;
  uint64_t frame = 0;
  EffectPhase saved_phase;
};

thread_local SplitPassState t_state;
// Kept outside the state because that is cleared for each preparation, while frame numbers must go
// on rising.
thread_local uint64_t t_split_counter = 0;

// P1's view as the game filled the first record of the packet copy.
ViewSetting FirstView(const SplitPassState& state) {
  ViewSetting view;
  // The 64-byte matrix starts at 16, so near, far and field of view follow at 80, 84 and 88.
  view.near = Float(state.packet_copy, 80);
  view.far = Float(state.packet_copy, 84);
  view.fov = Float(state.packet_copy, 88);
  for (int i = 0; i < 3; ++i) view.position[i] = Float(state.packet_copy, kFirstViewOffset + 4 * (12 + i));
  return view;
}

void CallWithFloat(PPCFunc* function, PPCContext& ctx, uint8_t* base, uint32_t target, float value) {
  ctx.r3.u64 = target;
  ctx.f[1] = double(value);
  function(ctx, base);
}

// Sets r3 again before each call, since a callee may overwrite it under the PowerPC calling
// convention. The camera update comes last, when every setting is in place. Argument registers are
// overwritten, so callers take a SavedContext first.
void ApplySplitView(PPCContext& ctx, uint8_t* base, uint32_t target, float near, float far, float fov,
                    uint32_t matrix) {
  CallWithFloat(sub_827858F0, ctx, base, target, fov);
  CallWithFloat(sub_82785960, ctx, base, target, kHalfAspect);
  CallWithFloat(sub_82785758, ctx, base, target, near);
  CallWithFloat(sub_82785768, ctx, base, target, far);
  ctx.r3.u64 = target;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = 0;
  // Both views use the full 1280 by 720 viewport; only the aspect is that of a half.
  ctx.r6.u64 = 1280;
  ctx.r7.u64 = 720;
  sub_82785778(ctx, base);
  ctx.r3.u64 = target;
  ctx.r4.u64 = matrix;
  sub_82786208(ctx, base);
  ctx.r3.u64 = target;
  sub_827863D0(ctx, base);
}

// Packs two guest addresses into one value, the world camera low and the HUD camera high:
// 0xA0001000 and 0xA0002000 give 0xA0002000A0001000. 0 means the camera list could not be reached.
uint64_t ReadViewCameras(GuestWords& guest, uint32_t graphics) {
  uint32_t table = 0, cameras = 0;
  if (!guest.Read(graphics + 96, &table) || !guest.Read(table, &cameras) || cameras == 0) return 0;
  return uint64_t(guest.Read(cameras)) | (uint64_t(guest.Read(cameras + 4)) << 32);
}

// True when the guest packet still equals the copy, the same two distinct cameras are in place and
// the world camera's matrix is the one at this offset of the packet. This catches both a setting
// that did not take effect and a change made by the game in between.
bool WorldCameraHolds(GuestWords& guest, const SplitPassState& state, size_t offset) {
  if (!guest.Equals(state.packet, state.packet_copy, sizeof(state.packet_copy))) return false;
  const uint64_t cameras = ReadViewCameras(guest, state.graphics);
  const uint32_t world = uint32_t(cameras), hud = uint32_t(cameras >> 32);
  if (world == 0 || hud == 0 || world == hud || world != state.cameras[0] || hud != state.cameras[1]) return false;
  return guest.Equals(world + kMatrixOffset, state.packet_copy + offset, 64);
}

EffectPhase ReadEffectPhase(GuestWords& guest, uint32_t graphics) {
  EffectPhase phase;
  const uint32_t system = guest.Read(kViewSystemPointer);
  bool valid = system != 0;
  for (uint32_t i = 0; i < 3 && valid; ++i) {
    uint32_t object = 0, entry = 0;
    EffectPhase::Entry& e = phase.entries[i];
    // Follows a pointer chain and stops at the first null or unreadable link, which makes the
    // whole phase invalid.
    valid = guest.Read(system + 0x50 + 4 * i, &object) && object != 0 && guest.Read(object + 12, &entry) &&
            entry != 0 && guest.Read(entry + 0x50, &e.first) && guest.Read(entry + 0x12C, &e.second);
    e.address = entry;
  }
  const uint64_t high = guest.Read(graphics + 0x50), low = guest.Read(graphics + 0x54);
  phase.frame_time = (high << 32) | low;
  phase.valid = valid;
  return phase;
}

// Goes on after a failed write, so false can mean that part of the phase was written and the
// caller has to write a full one. The target addresses come from the phase itself, which is why
// SameEntries is checked first.
bool WriteEffectPhase(GuestWords& guest, uint32_t graphics, const EffectPhase& phase) {
  bool ok = true;
  for (const EffectPhase::Entry& e : phase.entries) {
    ok &= guest.Write(e.address + 0x50, e.first);
    ok &= guest.Write(e.address + 0x12C, e.second);
  }
  ok &= guest.Write(graphics + 0x50, uint32_t(phase.frame_time >> 32));
  ok &= guest.Write(graphics + 0x54, uint32_t(phase.frame_time));
  return ok;
}

bool SameEntries(const EffectPhase& a, const EffectPhase& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.entries[i].address != b.entries[i].address) return false;
  }
  return true;
}

bool Marker(uint8_t* base, Step step, const SplitPassState& state) {
  return native::BridgeRecordCoopSplitMarker(base, step, state.frame, state.generation);
}

}  // namespace

uint64_t ReadViewCameras(const uint8_t* base, uint32_t graphics) {
  GuestWords guest(base);
  return ReadViewCameras(guest, graphics);
}

bool PrepareSplitCamera(PPCContext& ctx, uint8_t* base, uint32_t graphics, uint32_t view, uint32_t caller) {
  // Calls for another view or from another place leave before the state is touched, so they cannot
  // wipe a prepared frame.
  if (caller != kRenderFrameCall || view != 0 || !SplitEnabled()) return false;
  SplitPassState& state = t_state;
  // Cleared before the session test, so a frame without a split leaves nothing old for
  // BeginSplitWorld to pick up.
  state = SplitPassState{};
  if (!SessionActive() || !native::BridgeIsDlssOff()) return false;
  GuestWords guest(base);
  const uint32_t system = guest.Read(kViewSystemPointer);
  if (system == 0) return false;
  // Read straight into the state's copy: a failed preparation clears the state again below.
  uint8_t* packet = state.packet_copy;
  const auto refuse = [&state] {
    state = SplitPassState{};
    return false;
  };
  if (!guest.ReadBlock(system + kPacketOffset, packet, kViewPacketBytes)) return refuse();
  ParsedView record;
  const bool parsed = ParseViewRecord(packet, kViewPacketBytes, &record);
  const SecondCameraSnapshot snap = CopySecondCameraSnapshot();
  const uint64_t cameras = ReadViewCameras(guest, graphics);
  const uint32_t world = uint32_t(cameras), hud = uint32_t(cameras >> 32);
  // The snapshot's word at byte 88 must equal the flags parsed from the packet, which ties the
  // packet's P2 view to the current snapshot. The same flags then serve as the frame's generation.
  if (!parsed || !snap.valid || Word(snap.view.bytes, 88) != record.flags || world == 0 || hud == 0 ||
      world == hud) {
    return refuse();
  }
  state.graphics = graphics;
  state.packet = system + kPacketOffset;
  state.generation = record.flags;
  state.cameras[0] = world;
  state.cameras[1] = hud;
  state.p2 = record;
  state.frame = ++t_split_counter;

  SavedContext saved(ctx);
  const ViewSetting p1 = FirstView(state);
  // The target here is the graphics object, whereas EndSplitWorld uses the world camera; the check
  // that follows confirms that P1's matrix reached the world camera.
  ApplySplitView(ctx, base, graphics, p1.near, p1.far, p1.fov, state.packet + kFirstViewOffset);
  if (WorldCameraHolds(guest, state, kFirstViewOffset)) return true;
  ZIV_ERROR(ziv::log::core(), "coop split failed: primary preparation");
  state = SplitPassState{};
  return false;
}

bool BeginSplitWorld(uint8_t* base, uint32_t graphics) {
  // The session is tested again because P2 may have left since the preparation.
  if (!SplitEnabled() || !SessionActive()) return false;
  SplitPassState& state = t_state;
  if (state.graphics != graphics || state.generation == 0 || state.begun) return false;
  GuestWords guest(base);
  if (!WorldCameraHolds(guest, state, kFirstViewOffset)) {
    ZIV_ERROR(ziv::log::core(), "coop split failed: primary draw selection");
    return false;
  }
  // Must be read before P1's draw, as the second draw has to start from these values.
  const EffectPhase phase = ReadEffectPhase(guest, graphics);
  if (!phase.valid) {
    ZIV_ERROR(ziv::log::core(), "coop split failed: unreadable effect phase");
    return false;
  }
  state.saved_phase = phase;
  // If the marker is not recorded, begun stays false and EndSplitWorld returns at once, leaving a
  // single view.
  state.begun = Marker(base, kBeginFirstView, state);
  return state.begun;
}

void EndSplitWorld(PPCContext& ctx, uint8_t* base, uint32_t graphics) {
  SplitPassState& state = t_state;
  if (!state.begun || state.graphics != graphics) return;
  SavedContext saved(ctx);
  GuestWords guest(base);
  const uint32_t world = state.cameras[0], hud = state.cameras[1];
  uint8_t hud_before[64];
  // Kept to show afterwards that the second pass left the HUD camera alone. If it cannot be read,
  // the HUD counts as changed.
  const bool hud_read = guest.ReadBlock(hud + kMatrixOffset, hud_before, sizeof(hud_before));
  Marker(base, kEndFirstView, state);
  Marker(base, kBeginSecondView, state);
  ApplySplitView(ctx, base, world, state.p2.near, state.p2.far, state.p2.fov, state.packet + kSecondViewOffset);
  // From here CurrentSplitPass reports view 1, including during the extra preparation.
  state.second_view = true;
  if (const uint32_t extra = guest.Read(kExtraPreparePointer)) {
    ctx.r3.u64 = extra;
    // A time step of 0, as for the draw below, so the second view adds no time of its own.
    ctx.f[1] = 0.0;
    sub_82783B48(ctx, base);
  }

  // Tested after the extra preparation, so a camera change made by that pass is caught too.
  const bool selected = WorldCameraHolds(guest, state, kSecondViewOffset);
  bool phase_restored = false;
  if (!selected) {
    ZIV_ERROR(ziv::log::core(), "coop split failed: secondary draw selection");
    Marker(base, kAbort, state);
  } else {
    // The phase after P1's draw, with which the game must go on. If that draw moved a word from 10
    // to 12, the second draw starts at 10 again and 12 is written back, so the frame advances only
    // once.
    const EffectPhase phase1 = ReadEffectPhase(guest, graphics);
    bool drawn = false;
    // If an entry was replaced during the first draw, the saved values would go to an address no
    // longer in use, so the second draw is skipped.
    if (phase1.valid && SameEntries(phase1, state.saved_phase)) {
      if (!WriteEffectPhase(guest, graphics, state.saved_phase)) {
        // The failed write may have changed some words, so P1's phase is written over all of them.
        WriteEffectPhase(guest, graphics, phase1);
      } else {
        ctx.r3.u64 = graphics;
        ctx.r5.u64 = 1;
        ctx.f[1] = 0.0;
        try {
          sub_82776038_original(ctx, base);
        } catch (...) {
          // The phase is put back before the exception goes on to the caller.
          WriteEffectPhase(guest, graphics, phase1);
          throw;
        }
        drawn = WriteEffectPhase(guest, graphics, phase1);
        // One more try to leave the right values in guest memory. drawn stays false even if it
        // works, so the frame still ends with kAbort.
        if (!drawn) WriteEffectPhase(guest, graphics, phase1);
      }
    }
    if (drawn) {
      // Read back from the guest rather than trusting the write results: only an exact match ends
      // the second view normally.
      const EffectPhase phase2 = ReadEffectPhase(guest, graphics);
      phase_restored = phase2.valid && phase2 == phase1;
    }
    if (phase_restored) {
      Marker(base, kEndSecondView, state);
    } else {
      ZIV_ERROR(ziv::log::core(), "coop split failed: effect phase restoration");
      Marker(base, kAbort, state);
    }
  }

  const ViewSetting p1 = FirstView(state);
  // Runs after an aborted second view as well, so later code finds P1's camera in either case.
  ApplySplitView(ctx, base, world, p1.near, p1.far, p1.fov, state.packet + kFirstViewOffset);
  const bool primary_restored = WorldCameraHolds(guest, state, kFirstViewOffset);
  const bool hud_unchanged = hud_read && guest.Equals(hud + kMatrixOffset, hud_before, sizeof(hud_before));
  if (!primary_restored || !hud_unchanged) ZIV_ERROR(ziv::log::core(), "coop split failed: primary/HUD restoration");
  // Logs the first three frames and then every 120th.
  if (state.frame < 4 || state.frame % 120 == 0) {
    ZIV_INFO(ziv::log::core(),
             "coop split world: frame={} generation={} selected={} primary_restored={} hud_unchanged={} "
             "phase_restored={} passes=2 extra_prepare=1 extra_dt=0 primary={},{},{} secondary={},{},{}",
             state.frame, state.generation, selected, primary_restored, hud_unchanged, phase_restored, p1.position[0],
             p1.position[1], p1.position[2], state.p2.matrix[12], state.p2.matrix[13], state.p2.matrix[14]);
  }
  state.begun = false;
}

namespace split_testing {
void Reset() {
  t_state = SplitPassState{};
  t_split_counter = 0;
}
}  // namespace split_testing

// Outside a begun split the result is empty; inside it the view index is 0 for P1 and 1 for P2.
SplitPass CurrentSplitPass() {
  const SplitPassState& state = t_state;
  if (!state.begun) return {};
  return {state.frame, state.generation, state.second_view ? 1u : 0u, true};
}

}  // namespace aerolith::coop
