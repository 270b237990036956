// Shared idle: the game's one idle state (its idle camera and HUD) is owned by P1, and either co-op controller
// port keeps it awake. P2's binding of the idle state is skipped; inside P1's binding the idle time of P1's port is
// combined with P2's, the smaller winning.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/logging.h"
#include "coop_guest.h"
#include "coop_idle.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "cpu/ppc/guest_abi.h"

PPC_EXTERN_FUNC(sub_82258240_original);  // the idle camera/HUD binding (r3 idle controller, r4 actor, r5 mode)
PPC_EXTERN_FUNC(sub_8229AAD8_original);  // the idle time of a port (r3 player table, r4 port), in f1
PPC_EXTERN_FUNC(sub_8224A978_original);  // idle enter (r3 the idle object)
PPC_EXTERN_FUNC(sub_8224AA68_original);  // idle leave (r3 the idle object)

namespace aerolith::coop {

namespace {

constexpr uint32_t kIdleControllerPointer = 0x8296E0E4;
constexpr uint32_t kPlayerTablePointer = 0x8296E8C8;
constexpr uint32_t kCameraSingleton = 0x8296D86C;
constexpr uint32_t kRadarManagerPointer = 0x82970174;
// A return address 0xB4 bytes past the start of sub_82258240, so only the idle time query made
// there is combined.
constexpr uint32_t kBindingReturn = 0x822582F4;

// Stays all zero when the players cannot be established; the binding hook then matches neither P1
// nor P2 and leaves the call to the game.
struct IdlePlayers {
  uint32_t primary = 0, secondary = 0, generation = 0;
};

// Kept per thread, so p1_binding is seen only by idle time queries made on the thread that is
// running P1's binding.
struct IdleCounters {
  uint32_t last_generation = 0;
  uint64_t primary_updates = 0;
  uint64_t secondary_skips = 0;
  bool p1_binding = false;
};
thread_local IdleCounters t_idle;

// Cross-checks the camera snapshot against the game: its primary must be the current camera, the
// table must count at least two ports, and the second id word must equal the snapshot's target.
// P1's id is then the first word.
IdlePlayers ReadIdlePlayers(const uint8_t* base) {
  const SecondCameraSnapshot snap = CopySecondCameraSnapshot();
  if (!snap.valid || snap.primary != ReadGuestU32(base, kCameraSingleton)) return {};
  const uint32_t table = ReadGuestU32(base, kPlayerTablePointer);
  uint8_t count = 0;
  if (table == 0 || !ReadGuestU8(base, table + 8, &count) || count < 2) return {};
  const uint32_t ports = ReadGuestU32(base, table + 4);
  if (ports == 0 || ReadGuestU32(base, ports + 4) != snap.target) return {};
  uint32_t flags;
  std::memcpy(&flags, snap.view.bytes + 88, 4);
  return {ReadGuestU32(base, ports), snap.target, __builtin_bswap32(flags)};
}

// A flag byte that cannot be read counts as not shown.
bool IdleShown(const uint8_t* base, uint32_t idle_object) {
  uint8_t shown = 0;
  return ReadGuestU8(base, idle_object + 41, &shown) && shown != 0;
}

void LogTransition(const uint8_t* base, bool enter, uint32_t caller) {
  const uint32_t camera = ReadGuestU32(base, kCameraSingleton);
  const uint32_t radar = ReadGuestU32(base, kRadarManagerPointer);
  uint8_t radar_visible = 0;
  if (radar == 0 || !ReadGuestU8(base, radar + 0xC30, &radar_visible)) radar_visible = 0;
  ZIV_INFO(ziv::log::core(),
           "coop idle transition: enter={} caller={:08X} mode={} radar_visible={} generation={} primary_updates={} "
           "secondary_skips={}",
           enter, caller, camera ? ReadGuestU32(base, camera + 0x1320) : 0, radar_visible,
           ReadIdlePlayers(base).generation, t_idle.primary_updates, t_idle.secondary_skips);
}

}  // namespace

// The minimum of both ports' idle times, when both are usable: a slightly negative secondary time counts as 0.
double CombineIdleTimes(double primary, double secondary) {
  // With 12.0 and 3.0 the result is 3.0, and a secondary of -0.0005 gives 0. A secondary of -0.5
  // or NaN is ignored and the primary time is returned as it is, as is an unusable primary.
  if (std::isfinite(primary) && primary >= 0 && std::isfinite(secondary) && secondary >= -0.001) {
    return std::fmin(std::fmax(secondary, 0.0), primary);
  }
  return primary;
}

}  // namespace aerolith::coop

using namespace aerolith::coop;

PPC_FUNC(sub_82258240) {
  if (!IdleEnabled() || ctx.r3.u32 != ReadGuestU32(base, kIdleControllerPointer)) {
    return sub_82258240_original(ctx, base);
  }
  const IdlePlayers players = ReadIdlePlayers(base);
  // A null actor gives id 0, which can match neither player because the ids test refuses 0.
  const uint32_t bound = ctx.r4.u32 != 0 ? ReadGuestU32(base, ctx.r4.u32 + 88) : 0;
  const bool ids = players.primary != 0 && players.primary != 255 && players.secondary != 0 &&
                   players.secondary != 255 && players.primary != players.secondary;
  // Requires both top bits and a nonzero remainder, the same form ValidRadarReading demands.
  const bool generation = (players.generation & 0xC0000000u) == 0xC0000000u && (players.generation & 0x3FFFFFFFu);
  const bool p1 = ids && generation && ctx.r5.u32 == 0 && bound == players.primary;
  const bool p2 = ids && generation && ctx.r5.u32 == 1 && bound == players.secondary;
  // The counters restart with each change of generation, including a change to 0 when the players
  // are no longer established.
  if (players.generation != t_idle.last_generation) {
    t_idle.last_generation = players.generation;
    t_idle.primary_updates = t_idle.secondary_skips = 0;
    ZIV_INFO(ziv::log::core(), "coop idle binding: generation={} primary={} secondary={}", players.generation,
             players.primary, players.secondary);
  }
  if (p2) {
    t_idle.secondary_skips += 1;
    return;  // P2 never takes the shared idle state
  }
  // A call that fits neither player, for example with a mode that does not go with the bound id,
  // runs as the game has it.
  if (!p1) return sub_82258240_original(ctx, base);
  t_idle.primary_updates += 1;
  // The member initializer reads the old flag before the constructor body sets it, so the
  // destructor restores the right value after nested calls and exceptions.
  struct Flag {
    bool previous = t_idle.p1_binding;
    Flag() { t_idle.p1_binding = true; }
    ~Flag() { t_idle.p1_binding = previous; }
  } flag;
  sub_82258240_original(ctx, base);
}

PPC_FUNC(sub_8229AAD8) {
  // Copied before the call, which may change these registers and lr.
  const uint32_t table = ctx.r3.u32, port = ctx.r4.u32, caller = uint32_t(ctx.lr);
  sub_8229AAD8_original(ctx, base);
  const double primary = ctx.f[1];
  // Only P1's query from inside the binding is altered; other callers get the game's value for the
  // port they asked about.
  if (!t_idle.p1_binding || caller != kBindingReturn || port != 0 || table != ReadGuestU32(base, kPlayerTablePointer)) {
    return;
  }
  double secondary;
  {
    // The second query uses the whole register record, so it is saved and put back; afterwards f1
    // is the one register changed, by the combined time.
    const PPCContext saved = ctx;
    ctx.r3.u64 = table;
    ctx.r4.u64 = 1;
    sub_8229AAD8_original(ctx, base);
    secondary = ctx.f[1];
    ctx = saved;
  }
  const double combined = CombineIdleTimes(primary, secondary);
  ctx.f[1] = combined;
  // The binding hook has already raised the count, so updates 1 to 3 and every 120th are logged.
  if (t_idle.primary_updates < 4 || t_idle.primary_updates % 120 == 0) {
    ZIV_INFO(ziv::log::core(),
             "coop idle sample: seq={} generation={} primary_idle={} secondary_idle={} combined_idle={} "
             "primary_updates={} secondary_skips={} context_preserved=true",
             t_idle.primary_updates, t_idle.last_generation, primary, secondary, combined, t_idle.primary_updates,
             t_idle.secondary_skips);
  }
}

PPC_FUNC(sub_8224A978) {
  const uint32_t idle = ctx.r3.u32, caller = uint32_t(ctx.lr);
  // The state is sampled on both sides of the game's call, so entering while idle is already shown
  // logs nothing.
  const bool before = IdleEnabled() && IdleShown(base, idle);
  sub_8224A978_original(ctx, base);
  if (IdleEnabled() && !before && IdleShown(base, idle)) LogTransition(base, true, caller);
}

PPC_FUNC(sub_8224AA68) {
  const uint32_t idle = ctx.r3.u32, caller = uint32_t(ctx.lr);
  // The mirror of entering: a transition is logged only when idle was shown before and no longer
  // is.
  const bool before = IdleEnabled() && IdleShown(base, idle);
  sub_8224AA68_original(ctx, base);
  if (IdleEnabled() && before && !IdleShown(base, idle)) LogTransition(base, false, caller);
}
