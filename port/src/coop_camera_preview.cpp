/*
 * Puts the second view stored in the game's view packet onto the world camera through the game's
 * own setters, then checks that the packet and the HUD camera kept their bytes. The result goes
 * into a thread-local frame state, which ObserveP2CameraDraw compares with guest memory before the
 * world is drawn, so the apply has to come first and on the same thread. When the second view ends
 * after having been applied, one more frame state lets the draw check confirm that the primary
 * matrix is back.
 */
#include "coop_camera_preview.h"

#include <bit>
#include <cstring>

#include "base/logging.h"
#include "coop_camera_transport.h"
#include "coop_guest.h"
#include "coop_split.h"
#include "coop_split_render.h"

PPC_EXTERN_FUNC(sub_827858F0);  // camera field of view (r3 camera, f1)
PPC_EXTERN_FUNC(sub_82785960);  // camera aspect
PPC_EXTERN_FUNC(sub_82785758);  // camera near plane
PPC_EXTERN_FUNC(sub_82785768);  // camera far plane
PPC_EXTERN_FUNC(sub_82785778);  // camera viewport (r4 x, r5 y, r6 width, r7 height)
PPC_EXTERN_FUNC(sub_82786208);  // camera view matrix (r4 the matrix)
PPC_EXTERN_FUNC(sub_827863D0);  // camera update

namespace aerolith::coop {

namespace {

constexpr uint32_t kViewSystemPointer = 0x829A9398;
// Return address that marks the apply belonging to the render frame; an apply reached from another
// call site keeps the game's camera.
constexpr uint32_t kRenderFrameCall = 0x82776000;
constexpr uint32_t kMatrixOffset = 112;

// Process-wide, touched only from the camera apply on the render thread.
struct Preview {
  bool applied = false;
  uint64_t sequence = 0;
  uint32_t generation = 0;
};
Preview g_preview;

// What the draw check expects; camera 0 means there is nothing to check. Mode 1 compares the world
// camera with the packet's second view, mode 0 with the primary matrix at byte 16. The apply fills
// the struct by position, so the field order matters.
struct PreviewFrameState {
  uint32_t graphics = 0, camera = 0, hud = 0, packet = 0, generation = 0;
  uint64_t sequence = 0;
  bool log = false;
  uint32_t mode = 1;
};
thread_local PreviewFrameState t_frame;

// Calls a setter by the guest convention: the object in r3 and the float widened to double in f1.
void SetField(PPCFunc* function, PPCContext& ctx, uint8_t* base, uint32_t camera, float value) {
  ctx.r3.u64 = camera;
  ctx.f[1] = double(value);
  function(ctx, base);
}

}  // namespace

bool SameCameraMatrix(uint64_t a, uint64_t b, const uint8_t* matrix_a, size_t size_a, const uint8_t* matrix_b,
                      size_t size_b) {
  const uint32_t world = uint32_t(a), hud = uint32_t(a >> 32);
  // Both sizes are tested before memcmp, so a shorter buffer is not read. Raw bytes are compared,
  // so 0.0 and -0.0 differ.
  return world != 0 && hud != 0 && world != hud && a == b && size_a == 64 && size_b == 64 &&
         std::memcmp(matrix_a, matrix_b, 64) == 0;
}

void ApplyP2CameraPreview(PPCContext& ctx, uint8_t* base, uint32_t graphics, uint32_t view, uint32_t caller) {
  if (!CameraPreviewEnabled() || caller != kRenderFrameCall || view != 0) return;
  // A frame state left from an earlier frame is never checked against this one's draw, also once the session has
  // ended; the end of the session stops the preview like an empty second record.
  t_frame = PreviewFrameState{};
  const bool active = SessionActive();
  const uint32_t system = ReadGuestU32(base, kViewSystemPointer);
  const uint32_t packet = system != 0 ? system + 96 : 0;
  uint8_t before[kViewPacketBytes];
  if (!ReadGuest(base, packet, before, sizeof(before))) return;
  ParsedView rec;
  const bool valid = active && ParseViewRecord(before, sizeof(before), &rec);
  const uint64_t cams = ReadViewCameras(base, graphics);
  if (!valid) {
    if (!active || Word(before, 200) == 0) {
      // Generation 0 and mode 0 request the check of the restored primary matrix. Clearing applied
      // afterwards makes this happen once per end of the preview, not on every frame without a
      // second view.
      if (g_preview.applied) t_frame = {graphics, uint32_t(cams), uint32_t(cams >> 32), packet, 0, 0, true, 0};
      g_preview.applied = false;
      return;
    }
    g_preview.applied = false;
    ZIV_WARN(ziv::log::core(), "coop camera preview refused: invalid secondary view");
    return;
  }
  const uint32_t world = uint32_t(cams), hud = uint32_t(cams >> 32);
  uint8_t hud_before[64];
  // The HUD matrix is copied before any setter runs, since the later comparison needs its earlier
  // bytes. One camera serving both roles is refused because the setters would move the HUD too.
  if (world == hud || world == 0 || hud == 0 || !ReadGuest(base, hud + kMatrixOffset, hud_before, 64)) {
    ZIV_WARN(ziv::log::core(), "coop camera preview refused: missing distinct world/HUD cameras");
    return;
  }
  {
    // The setter calls overwrite argument registers in the shared context, so it is saved before
    // the first of them.
    SavedContext saved(ctx);
    SetField(sub_827858F0, ctx, base, world, rec.fov);
    SetField(sub_82785960, ctx, base, world, rec.aspect);
    SetField(sub_82785758, ctx, base, world, rec.near);
    SetField(sub_82785768, ctx, base, world, rec.far);
    ctx.r3.u64 = world;
    ctx.r4.u64 = 0, ctx.r5.u64 = 0, ctx.r6.u64 = 1280, ctx.r7.u64 = 720;
    sub_82785778(ctx, base);
    ctx.r3.u64 = world;
    ctx.r4.u64 = packet + kSecondViewOffset;
    sub_82786208(ctx, base);
    ctx.r3.u64 = world;
    sub_827863D0(ctx, base);
  }

  uint8_t after[kViewPacketBytes], hud_after[64], matrix[64];
  const bool packet_unchanged =
      ReadGuest(base, packet, after, sizeof(after)) && std::memcmp(before, after, sizeof(after)) == 0;
  const bool hud_unchanged =
      ReadGuest(base, hud + kMatrixOffset, hud_after, 64) && std::memcmp(hud_before, hud_after, 64) == 0;
  const bool matrix_matches =
      ReadGuest(base, world + kMatrixOffset, matrix, 64) &&
      SameCameraMatrix(cams, ReadViewCameras(base, graphics), before + kSecondViewOffset, 64, matrix, 64);
  // On failure the frame state stays empty, so the draw check is skipped, and no sequence number
  // is used up.
  if (!(packet_unchanged && hud_unchanged && matrix_matches)) {
    ZIV_ERROR(ziv::log::core(), "coop camera preview failed: packet_unchanged={} hud_unchanged={} matrix_matches={}",
              packet_unchanged, hud_unchanged, matrix_matches);
    return;
  }
  const uint64_t sequence = ++g_preview.sequence;
  bool log = false;
  // Logs the first three applies, every 120th, and any that starts the preview again or brings a
  // new flags word: with nothing changed, 4 to 119 are silent and 120 is logged.
  if (!(g_preview.applied && sequence > 3 && sequence % 120 != 0 && g_preview.generation == rec.flags)) {
    log = true;
    ZIV_INFO(ziv::log::core(),
             "coop camera preview: seq={} generation={} graphics={:08X} camera={:08X} hud={:08X} packet={:08X} "
             "packet_unchanged={} hud_unchanged={} matrix_matches={} selection_matches=true position={},{},{}",
             sequence, rec.flags, graphics, world, hud, packet, packet_unchanged, hud_unchanged, matrix_matches,
             rec.matrix[12], rec.matrix[13], rec.matrix[14]);
  }
  g_preview.applied = true;
  g_preview.generation = rec.flags;
  t_frame = {graphics, world, hud, packet, rec.flags, sequence, log, 1};
}

void ObserveP2CameraDraw(uint8_t* base, uint32_t graphics) {
  const PreviewFrameState& s = t_frame;
  if (!CameraPreviewEnabled() || s.camera == 0 || s.graphics != graphics) return;
  const uint64_t cams = ReadViewCameras(base, graphics);
  uint8_t packet[kViewPacketBytes], matrix[64];
  const size_t shown = s.mode == 1 ? kSecondViewOffset : 16;
  // The camera pair is rebuilt with the HUD in the high half: camera 0x10 and HUD 0x20 give
  // 0x0000002000000010. A swapped camera, a changed flags word or a different matrix each fail the
  // check.
  const bool holds = ReadGuest(base, s.packet, packet, sizeof(packet)) &&
                     ReadGuest(base, uint32_t(cams) + kMatrixOffset, matrix, 64) &&
                     Word(packet, 200) == s.generation && s.camera != s.hud && s.hud != 0 &&
                     cams == (uint64_t(s.hud) << 32 | s.camera) && std::memcmp(matrix, packet + shown, 64) == 0;
  if (!holds) {
    ZIV_ERROR(ziv::log::core(), "coop camera preview failed: world preparation changed the selected camera");
    return;
  }
  if (!s.log) return;
  if (s.mode == 1) {
    ZIV_INFO(ziv::log::core(),
             "coop camera preview draw: seq={} generation={} camera={:08X} hud={:08X} matrix_matches={} "
             "selection_matches=true position={},{},{}",
             s.sequence, s.generation, s.camera, s.hud, true, Float(matrix, 48), Float(matrix, 52), Float(matrix, 56));
  } else {
    ZIV_INFO(ziv::log::core(),
             "coop camera preview restored: generation=0 camera={:08X} hud={:08X} matrix_matches={} "
             "selection_matches=true position={},{},{}",
             s.camera, s.hud, true, Float(matrix, 48), Float(matrix, 52), Float(matrix, 56));
  }
}

}  // namespace aerolith::coop
