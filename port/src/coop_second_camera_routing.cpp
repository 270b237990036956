// Where the game's code must use P2's camera: the P2 actor's update runs with the camera singleton pointing to the
// second camera, port 1's camera input is routed to it, and cloth near it is kept awake.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "coop_guest.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "kernel/kernel_state.h"

PPC_EXTERN_FUNC(sub_821BE6C8_original);
PPC_EXTERN_FUNC(sub_8221E748_original);
PPC_EXTERN_FUNC(sub_82301510_original);

namespace aerolith::coop {

namespace {

constexpr uint32_t kCameraSingleton = 0x8296D86C;
constexpr uint32_t kPlayerTablePointer = 0x8296E8C8;
constexpr uint32_t kOwnerCameraInputSlot = 0x821AA4F8;

// Counts the opened scopes only to thin out the log; no decision rests on it.
uint32_t g_scope_count = 0;
std::atomic<uint32_t> g_grace_count{0};
// Counts per thread, so each thread logs its own first three routings. ResetCameraScopeCounts
// leaves it alone.
thread_local uint32_t t_routed = 0;

uint8_t* HookBase() {
  auto* kernel = ziv::system::kernel_state();
  return kernel && kernel->memory() ? kernel->memory()->virtual_membase() : nullptr;
}

// Both 0 and 255 stand for no actor here.
bool UsableId(uint32_t id) { return id != 0 && id != 255; }

}  // namespace

void ResetCameraScopeCounts() {
  g_scope_count = 0;
  g_grace_count.store(0);
}

namespace {

// All or nothing: any mismatch gives an all-zero state, which every user below treats as "do not
// touch". While a scope is open the singleton holds the second camera, not the primary, so a
// nested Begin or a routing call gets the empty state and changes nothing.
ActorCameraScopeState ReadScopeState(GuestWords& guest, const SecondCameraState& camera) {
  if (camera.camera == 0 || camera.target == 0) return {};
  if (guest.Read(kCameraSingleton) != camera.primary) return {};
  if (guest.Read(camera.camera + 432) != camera.target) return {};
  const uint32_t table = guest.Read(kPlayerTablePointer);
  uint8_t count = 0;
  if (table == 0 || !guest.ReadU8(table + 8, &count) || count <= 1) return {};
  // The port array holds one actor id per controller port: P1 at +0 and P2 at +4, hence the demand
  // above for a count of at least 2.
  const uint32_t ports = guest.Read(table + 4);
  if (ports == 0 || guest.Read(ports + 4) != camera.target) return {};
  return {camera.primary, camera.camera, guest.Read(ports), camera.target, camera.session_generation};
}

}  // namespace

ActorCameraScopeState ReadActorCameraScopeState(const uint8_t* base) {
  GuestWords guest(base);
  return ReadScopeState(guest, SecondCameraStateForHooks());
}

// Every test comes before the single guest write, so a refusal leaves the singleton untouched. The
// return value is what EndActorCameraScope must put back.
uint32_t BeginActorCameraScope(uint8_t* base, uint32_t actor) {
  const SecondCameraState camera = SecondCameraStateForHooks();
  // The sum is taken in 64 bits so it cannot wrap. The limit 65628 is 65536 + 92, which refuses
  // actors in the first 64 KiB; at the top 0xFFFFFFA3 still passes and 0xFFFFFFA4 does not.
  if (uint64_t(actor) + 92 < 65628 || uint64_t(actor) + 92 > 0xFFFFFFFFull) return 0;
  if (camera.storage == 0 || camera.camera == 0 || camera.target == 0) return 0;
  // The actor is whatever the game's caller passed: a wild pointer is refused like any other actor.
  GuestWords guest(base);
  uint32_t id = 0;
  if (!guest.Read(actor + 88, &id) || id != camera.target) return 0;
  const uint32_t singleton = guest.Read(kCameraSingleton);
  const ActorCameraScopeState st = ReadScopeState(guest, camera);
  const uint64_t word = SessionWord();
  // The session must be active and the same one the camera belongs to. A camera from word 3
  // (generation 1) is refused once a leave and a new join have made it 7 (generation 3).
  if (!(word & 1) || (word >> 1) != st.session_generation) return 0;
  if (camera.aim_generation == 0 || camera.aim_generation != camera.generation || id == 255) return 0;
  if (st.primary == 0 || st.second == 0 || st.primary == st.second) return 0;
  if (!UsableId(st.p1) || !UsableId(st.p2) || st.p1 == st.p2) return 0;
  if (singleton != st.primary || camera.target != st.p2) return 0;
  if (!guest.Write(kCameraSingleton, st.second)) return 0;
  g_scope_count += 1;
  if (g_scope_count < 4 || g_scope_count % 3600 == 0) {
    ZIV_INFO(ziv::log::core(), "coop actor camera scope: actor={} manager={:08X} primary={:08X} count={}",
             camera.target, st.second, singleton, g_scope_count);
  }
  return singleton;
}

// The old value goes back only while the singleton is still the camera the scope installed. If the
// update itself chose another camera, that choice stays.
void EndActorCameraScope(uint8_t* base, uint32_t previous, uint32_t camera) {
  GuestWords guest(base);
  uint32_t singleton = 0;
  if (guest.Read(kCameraSingleton, &singleton) && singleton == camera) {
    guest.Write(kCameraSingleton, previous);
    return;
  }
  ZIV_WARN(ziv::log::core(), "coop actor camera scope: singleton changed during P2 update ({:08X}); left as is",
           singleton);
}

namespace {

// The routing on a scope state already read: the port hook takes P2 from the same state it routes by.
void RouteCameraByState(const ActorCameraScopeState& st, ziv::ppc::Register& reg, uint32_t port, uint32_t actor) {
  uint32_t c = reg.u32;
  const uint64_t word = SessionWord();
  // Only a register that already holds the primary camera is redirected, and only for port 1 with
  // P2's actor. Any other camera the game selected passes through.
  if ((word & 1) && (word >> 1) == st.session_generation && st.primary != 0 && st.second != 0 &&
      st.primary != st.second && UsableId(st.p1) && c == st.primary && port == 1 && actor == st.p2 &&
      UsableId(st.p2) && st.p2 != st.p1) {
    c = st.second;
  }
  if (c == reg.u32) return;
  // Writes all 64 bits, so the upper half becomes zero; without a redirect the register is not
  // written at all.
  reg.u64 = c;
  if (++t_routed <= 3) {
    ZIV_INFO(ziv::log::core(), "coop camera input routed: port={} actor={} manager={:08X}", port, actor, c);
  }
}

}  // namespace

void RouteCamera(const uint8_t* base, ziv::ppc::Register& reg, uint32_t port, uint32_t actor) {
  RouteCameraByState(ReadActorCameraScopeState(base), reg, port, actor);
}

namespace {

// The game's actor update inside the actor camera scope; the singleton is put back also when an exception passes.
void RunInActorScope(PPCContext& ctx, uint8_t* base, uint32_t actor, PPCFunc* original) {
  // A result of 0 means no scope: the update still runs, with the primary camera, and the
  // destructor does nothing.
  const uint32_t previous = BeginActorCameraScope(base, actor);
  // Read before the update, so that the end of the scope compares with the camera it opened with
  // even if the update changes the second camera's state.
  const uint32_t camera = SecondCameraStateForHooks().camera;
  struct End {
    uint8_t* base;
    uint32_t previous, camera;
    ~End() {
      if (previous != 0) EndActorCameraScope(base, previous, camera);
    }
  } end{base, previous, camera};
  original(ctx, base);
}

}  // namespace

}  // namespace aerolith::coop

using namespace aerolith::coop;

PPC_FUNC(sub_821BE6C8) {
  if (SecondCameraStateForHooks().storage == 0) return sub_821BE6C8_original(ctx, base);
  RunInActorScope(ctx, base, ctx.r3.u32, sub_821BE6C8_original);
}

PPC_FUNC(sub_8221E748) {
  const SecondCameraState camera = SecondCameraStateForHooks();
  if (camera.storage == 0) return sub_8221E748_original(ctx, base);
  // This function's r3 is not the actor itself but an object that keeps the actor's address at
  // +32. An actor of 0 is refused by the range test in BeginActorCameraScope.
  const uint32_t actor = camera.target != 0 ? ReadGuestU32(base, ctx.r3.u32 + 32) : 0;
  RunInActorScope(ctx, base, actor, sub_8221E748_original);
}

// Can only set the grace counter beforehand; the original runs exactly once on every path.
PPC_FUNC(sub_82301510) {
  const uint32_t cloth = ctx.r3.u32;
  const double dt = ctx.f[1];
  // Written as a negation so that a NaN time step also takes the plain path.
  if (SecondCameraStateForHooks().storage == 0 || !(dt > 0)) return sub_82301510_original(ctx, base);
  const SecondCameraSnapshot snap = CopySecondCameraSnapshot();
  uint32_t raw[4];
  if (!snap.valid || !ReadGuest(base, cloth + 28176, raw, sizeof(raw))) return sub_82301510_original(ctx, base);
  uint32_t grace = 0;
  // A counter that is still positive is left alone, as writing 1 would shorten it.
  const bool eligible = !ReadGuestU32(base, cloth + 28256, &grace) || int32_t(grace) <= 0;
  // The bound is half the smallest positive float, so a step at or below it would round to 0 in
  // single precision.
  if (eligible && dt > 7.006492321624085e-46) {
    float position[3], camera[3];
    for (int i = 0; i < 3; ++i) {
      position[i] = std::bit_cast<float>(__builtin_bswap32(raw[i]));
      uint32_t bits;
      // Elements 12 to 14 of the view matrix, its translation row, start at byte 48 and are
      // big-endian like the cloth position.
      std::memcpy(&bits, snap.view.bytes + 48 + 4 * i, 4);
      camera[i] = std::bit_cast<float>(__builtin_bswap32(bits));
    }
    const float dx = position[0] - camera[0], dy = position[1] - camera[1], dz = position[2] - camera[2];
    const float d2 = dx * dx + dy * dy + dz * dz;
    // Compares squares to avoid a root: 5625 is 75 squared, so an offset of (45, 0, 60) just
    // qualifies. A NaN distance fails the test. The counter is written before the original runs,
    // so this same update sees it.
    if (d2 <= 5625.0f && WriteGuestU32(base, cloth + 28256, 1)) {
      const uint32_t count = g_grace_count.fetch_add(1) + 1;
      if (count < 4 || count % 3600 == 0) {
        ZIV_INFO(ziv::log::core(), "coop cloth: P2-camera grace object={:08X} count={}", cloth, count);
      }
    }
  }
  sub_82301510_original(ctx, base);
}

// Only the port is known at this place, so P2's id is taken from the scope state and the actor
// test holds by construction. What remains to decide is the camera, the port and the session.
void KxCoopRouteCameraInput(ziv::ppc::Register& r11, ziv::ppc::Register& r31) {
  if (SecondCameraStateForHooks().storage == 0 || r31.u32 != 1) return;
  const uint8_t* base = HookBase();
  if (!base) return;
  GuestWords guest(base);
  const ActorCameraScopeState st = ReadScopeState(guest, SecondCameraStateForHooks());
  RouteCameraByState(st, r11, r31.u32, st.p2);
}

// No port is at hand here, so 1 is passed and the actor id decides. It is found by following r30's
// component to its owner and reading the word at +88.
void KxCoopRouteOwnerCameraInput(ziv::ppc::Register& camera, ziv::ppc::Register& r30) {
  if (SecondCameraStateForHooks().storage == 0 || !(SessionWord() & 1)) return;
  const uint8_t* base = HookBase();
  if (!base) return;
  GuestWords guest(base);
  const uint32_t component = guest.Read(r30.u32 + 100);
  if (component == 0) return;
  const uint32_t table = guest.Read(component);
  // The function in slot 108 of the component's table identifies its kind; components with another
  // function there are not routed.
  if (table == 0 || guest.Read(table + 108) != kOwnerCameraInputSlot) return;
  const uint32_t owner = guest.Read(component + 4);
  if (owner == 0) return;
  const uint32_t actor = guest.Read(owner + 88);
  RouteCameraByState(ReadScopeState(guest, SecondCameraStateForHooks()), camera, 1, actor);
}

void KxCoopRouteActorCameraInput(ziv::ppc::Register& r29, ziv::ppc::Register& r27, ziv::ppc::Register& r31) {
  if (SecondCameraStateForHooks().storage == 0 || r31.u32 != 1) return;
  const uint8_t* base = HookBase();
  if (!base) return;
  GuestWords guest(base);
  // The id sits at +88 of the object in r27, the same offset BeginActorCameraScope reads.
  const uint32_t actor = guest.Read(r27.u32 + 88);
  RouteCameraByState(ReadScopeState(guest, SecondCameraStateForHooks()), r29, r31.u32, actor);
}
