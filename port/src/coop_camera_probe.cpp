// The replacements of the game's camera chain that drive co-op. The gameplay camera update runs the game's update,
// then advances the second camera with the same camera and frame time and reads both players' status.
#include "coop_second_camera.h"
#include "coop_split_render.h"
#include "coop_status.h"

PPC_EXTERN_FUNC(sub_821808F8_original);

PPC_FUNC(sub_821808F8) {
  const uint32_t camera = ctx.r3.u32;
  const double dt = ctx.f[1];
  sub_821808F8_original(ctx, base);
  aerolith::coop::UpdateSecondCamera(ctx, base, camera, dt);
  aerolith::coop::Produce(ctx, base);
}

PPC_EXTERN_FUNC(sub_82775AA0_original);
PPC_EXTERN_FUNC(sub_82776038_original);

// The camera apply of one view of a graphics object: after the game's apply, the split camera is prepared.
PPC_FUNC(sub_82775AA0) {
  const uint32_t graphics = ctx.r3.u32, view = ctx.r4.u32, caller = uint32_t(ctx.lr);
  sub_82775AA0_original(ctx, base);
  aerolith::coop::PrepareSplitCamera(ctx, base, graphics, view, caller);
}

// The render frame of the world view: with a split begun, the game's draw is the first view and the second follows.
PPC_FUNC(sub_82776038) {
  const uint32_t graphics = ctx.r3.u32;
  const bool split = aerolith::coop::BeginSplitWorld(base, graphics);
  sub_82776038_original(ctx, base);
  if (split) aerolith::coop::EndSplitWorld(ctx, base, graphics);
}
