// The replacements of the game's camera chain that drive co-op. The gameplay camera update runs the game's update,
// then advances the second camera with the same camera and frame time and reads both players' status.
#include "coop_second_camera.h"
#include "coop_status.h"

PPC_EXTERN_FUNC(sub_821808F8_original);

PPC_FUNC(sub_821808F8) {
  const uint32_t camera = ctx.r3.u32;
  const double dt = ctx.f[1];
  sub_821808F8_original(ctx, base);
  aerolith::coop::UpdateSecondCamera(ctx, base, camera, dt);
  aerolith::coop::Produce(ctx, base);
}
