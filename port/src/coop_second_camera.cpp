/*
 * Runs a second gameplay camera in a private guest block beside the game's own and publishes its
 * view as a snapshot that other threads can copy. Installation allocates the block once; the two
 * hooks at the end construct and destroy the camera in it, so the block outlives the cameras built
 * there. Each update checks the session, the players and the primary camera, makes the second
 * camera follow player two, runs its mode, view and aim steps, then publishes the resulting
 * matrix. Camera state in g_camera has no lock; only the snapshot is guarded by the mutex.
 */
#include "coop_second_camera.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "base/memory.h"
#include "coop_guest.h"
#include "coop_split.h"
#include "cpu/ppc/ppc_control.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"

PPC_EXTERN_FUNC(sub_8218CCD0_original);
PPC_EXTERN_FUNC(sub_821620E8_original);
PPC_EXTERN_FUNC(sub_8218C4C0);  // construct a gameplay camera in place (r3 = block)
PPC_EXTERN_FUNC(sub_82197E08);  // destroy a gameplay camera in place (r3 = camera, r4 = 0)
PPC_EXTERN_FUNC(sub_82181590);  // the camera (r3) follows the actor object (r4)
PPC_EXTERN_FUNC(sub_821C23E0);  // actor object by id (r3)
PPC_EXTERN_FUNC(sub_82174758);  // switch the camera's mode (r3 = camera)
PPC_EXTERN_FUNC(sub_821624D8);  // aim step 1 (r3 = camera, r4 = camera + 480)
PPC_EXTERN_FUNC(sub_821759B8);  // aim step 2 (r3 = camera)

namespace aerolith::coop {

namespace {

constexpr uint32_t kCameraSingleton = 0x8296D86C;
constexpr uint32_t kPlayerTablePointer = 0x8296E8C8;
constexpr uint32_t kAimScratchPointer = 0x82970174;
constexpr uint32_t kAimScratchOffset = 3104;
constexpr uint32_t kActorComponent = 0x41435452;  // ACTR
constexpr uint32_t kFly = 0x00464C59;
constexpr uint32_t kLoco = 0x4C4F434F;

// A zero camera means none is constructed, and otherwise it equals storage. A zero target means
// nobody is followed, which makes the next update with a usable actor start following again. The
// generation changes at each such start, and aim_generation catches up once a finite aim point has
// been read for it.
struct SecondCamera {
  uint32_t storage = 0;
  uint32_t camera = 0;
  uint32_t primary = 0;
  uint32_t target = 0;
  uint32_t generation = 0;
  uint32_t aim_generation = 0;
  bool waiting_logged = false;
  uint64_t session_generation = 0;
  uint64_t sequence = 0;
  uint32_t locomotion = 0;
};

SecondCamera g_camera;
std::mutex g_snapshot_mutex;
SecondCameraSnapshot g_snapshot{};

// 0.0 when the float cannot be read.
float ReadFloat(GuestWords& guest, uint32_t address) {
  uint32_t bits = 0;
  return guest.Read(address, &bits) ? std::bit_cast<float>(bits) : 0.0f;
}

// Leaves the old view bytes in place, so a reader has to check valid before using them.
void ClearSnapshot() {
  std::lock_guard lock(g_snapshot_mutex);
  g_snapshot.valid = 0;
  g_snapshot.target = g_snapshot.primary = 0;
  g_snapshot.sequence = g_snapshot.session_generation = 0;
}

// Guest calls of one operation: the register record is saved once and restored when the operation ends. The
// operation's guest reads and writes go through `guest`, which looks the mapping up once.
class Calls {
 public:
  // The copy in saved_ is taken before any guest call can change a register. Between calls of one
  // operation nothing is restored: each call sets only its own arguments and inherits the rest
  // from the call before.
  Calls(PPCContext& ctx, uint8_t* base) : ctx_(ctx), base_(base), saved_(ctx), guest_(base) {}
  ~Calls() { ctx_ = saved_; }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  uint32_t Direct(PPCFunc* function, uint32_t r3, uint32_t r4 = 0) {
    ctx_.r3.u64 = r3;
    ctx_.r4.u64 = r4;
    function(ctx_, base_);
    return ctx_.r3.u32;
  }
  // Through a guest function pointer, as the game calls a virtual function.
  uint32_t Indirect(uint32_t target, uint32_t r3, uint32_t r4 = 0, double f1 = 0.0) {
    // Sets ctr as well as passing the target, because a PowerPC indirect call branches through
    // that register.
    ctx_.r3.u64 = r3;
    ctx_.r4.u64 = r4;
    ctx_.f[1] = f1;
    ctx_.ctr = target;
    ppc_call_indirect(ctx_, base_, target);
    return ctx_.r3.u32;
  }
  GuestWords& guest() { return guest_; }

 private:
  PPCContext& ctx_;
  uint8_t* base_;
  PPCContext saved_;
  GuestWords guest_;
};

void Destroy(Calls& calls, uint8_t* base) {
  (void)base;
  ClearSnapshot();
  if (g_camera.camera == 0) return;
  const uint32_t camera = g_camera.camera;
  const uint32_t target = g_camera.target;
  // The fields are cleared before the guest destructor runs, so a repeated Destroy stops at the
  // zero camera instead of destroying twice. Storage, generation and sequence are kept, which lets
  // a later construction reuse the block and continue the numbering.
  g_camera.target = g_camera.primary = g_camera.camera = 0;
  g_camera.waiting_logged = false;
  calls.Direct(sub_82197E08, camera, 0);
  ZIV_INFO(ziv::log::core(), "coop second camera destroyed: owner={:08X} target={}", camera, target);
}

// Asks the actor for its component through a virtual call, walks from there to an object whose own
// virtual call returns a locomotion code, and matches the camera's mode to that code. A zero at
// any checked link leaves the mode as it is.
void SelectLocomotionCamera(Calls& calls, uint32_t actor) {
  GuestWords& guest = calls.guest();
  const uint32_t query = guest.Read(guest.Read(actor) + 36);
  if (query == 0) return;
  const uint32_t component = calls.Indirect(query, actor, kActorComponent);
  if (component == 0) return;
  const uint32_t d = guest.Read(component + 96);
  if (d == 0) return;
  const uint32_t l = guest.Read(d + 4);
  if (l == 0) return;
  const uint32_t f = guest.Read(guest.Read(l) + 4);
  if (f == 0) return;
  const uint32_t code = calls.Indirect(f, l);
  g_camera.locomotion = code;
  const uint32_t camera = g_camera.camera;
  const uint32_t wanted = code == kLoco ? 1 : 0;
  const uint32_t mode = guest.Read(camera + 4896);
  uint32_t blocked = 0;
  // The switch function is given no wanted mode, so it is called only when the mode really
  // differs. With kLoco the wanted mode is 1: a camera in mode 0 is switched, one already in mode
  // 1 is left alone. Other codes, modes of 2 and up, and a nonzero word at camera + 16 also leave
  // it alone.
  if ((code != kLoco && code != kFly) || mode == wanted || mode >= 2 ||
      (guest.Read(camera + 16, &blocked) && blocked != 0)) {
    return;
  }
  calls.Direct(sub_82174758, camera);
  ZIV_INFO(ziv::log::core(), "coop second camera locomotion: target={} previous={} mode={}", g_camera.target, mode,
           guest.Read(camera + 4896));
}

// Runs the two aim steps for the second camera, then reads back its aim point to check and log it.
// The 16 scratch bytes reached through a global pointer are saved before and put back after, so
// what the steps leave there does not carry over into the game's later use of them.
void UpdateSecondaryAim(Calls& calls, uint32_t primary) {
  GuestWords& guest = calls.guest();
  const uint32_t camera = g_camera.camera;
  const uint32_t scratch = guest.Read(kAimScratchPointer);
  uint8_t saved[16];
  const bool kept = scratch != 0 && guest.ReadBlock(scratch + kAimScratchOffset, saved, sizeof(saved));
  calls.Direct(sub_821624D8, camera, camera + 480);
  calls.Direct(sub_821759B8, camera);
  if (kept) guest.WriteBlock(scratch + kAimScratchOffset, saved, sizeof(saved));
  uint32_t aim[3];
  if (!guest.ReadBlock(camera + 528, aim, sizeof(aim))) {
    g_camera.aim_generation = 0;
    return;
  }
  float point[3];
  // ReadBlock delivers the guest's big-endian bytes unchanged, so each word is swapped before it
  // is read as a float. The scratch bytes above need no swap because they go back exactly as they
  // came.
  for (int i = 0; i < 3; ++i) point[i] = std::bit_cast<float>(__builtin_bswap32(aim[i]));
  if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) {
    g_camera.aim_generation = 0;
    return;
  }
  // Limits the log line to one per generation; an unreadable or non-finite aim resets
  // aim_generation, so recovery is logged again.
  if (g_camera.aim_generation == g_camera.generation) return;
  g_camera.aim_generation = g_camera.generation;
  ZIV_INFO(ziv::log::core(), "coop second camera aim ready: target={} aim={},{},{} primary_aim={},{},{}",
           g_camera.target, point[0], point[1], point[2], ReadFloat(guest, primary + 528),
           ReadFloat(guest, primary + 532), ReadFloat(guest, primary + 536));
}

// The update's steps; true when it published a snapshot.
bool Update(Calls& calls, uint8_t* base, uint32_t primary, double dt) {
  GuestWords& guest = calls.guest();
  const uint64_t word = SessionWord();
  // The low bit of the session word says whether a session is active and the remaining bits are
  // its generation: 7 means generation 3, active. A new generation drops the target, so following
  // starts afresh.
  if ((word >> 1) != g_camera.session_generation) {
    g_camera.target = 0;
    g_camera.session_generation = word >> 1;
  }
  if ((word & 1) == 0) {
    g_camera.target = 0;
    return false;
  }
  const uint32_t table = guest.Read(kPlayerTablePointer);
  const uint32_t ports = guest.Read(table + 4);
  uint8_t count = 0;
  if (!guest.ReadU8(table + 8, &count)) count = 0;
  const uint32_t p1 = ports != 0 && count != 0 ? guest.Read(ports) : 0;
  const uint32_t p2 = ports != 0 && count > 1 ? guest.Read(ports + 4) : 0;
  // Ids 0 and 255 count as no player, and an id equal to player one's is refused so that both
  // cameras never follow the same actor.
  const uint32_t actor = p2 != 0 && p2 != 255 && p2 != p1 ? calls.Direct(sub_821C23E0, p2) : 0;
  if (primary == 0) {
    Destroy(calls, base);
    return false;
  }
  uint32_t singleton = 0;
  if (!guest.Read(kCameraSingleton, &singleton)) singleton = 0;
  // The second camera is tied to the primary it was constructed beside. If the singleton now names
  // another camera, it is destroyed, and only the construction hook builds a new one.
  if (singleton != primary || (g_camera.camera != 0 && singleton != g_camera.primary)) {
    Destroy(calls, base);
    return false;
  }
  const uint32_t camera = g_camera.camera;
  if (camera == 0) return false;
  // Losing the actor only suspends the camera: it stays constructed, and a zero target makes the
  // follow step below run when the actor returns.
  if (actor == 0) {
    if (g_camera.target != 0) {
      ZIV_INFO(ziv::log::core(), "coop second camera suspended: owner={:08X} removed_target={}", camera,
               g_camera.target);
    }
    g_camera.target = 0;
    return false;
  }
  if (p2 != g_camera.target) {
    const uint32_t foot = guest.Read(camera + 2272);
    const uint32_t flight = guest.Read(camera + 1888);
    // Following waits until both parameter words are nonzero and is retried on each update, while
    // waiting_logged keeps the message to one line until the camera is destroyed.
    if (foot == 0 || flight == 0) {
      if (!g_camera.waiting_logged) {
        ZIV_INFO(ziv::log::core(), "coop second camera waiting for parameters: foot={:08X} flight={:08X}", foot,
                 flight);
      }
      g_camera.waiting_logged = true;
      return false;
    }
    calls.Direct(sub_82181590, camera, actor);
    g_camera.target = p2;
    g_camera.generation = NextGeneration(g_camera.generation);
    // If the primary camera is on player two's id at this point, it is pointed back at player one.
    if (guest.Read(primary + 432) == p2 && p1 != 0 && p1 != 255) {
      if (const uint32_t home = calls.Direct(sub_821C23E0, p1)) {
        calls.Direct(sub_82181590, primary, home);
        ZIV_INFO(ziv::log::core(), "coop second camera restored primary home: target={}", p1);
      }
    }
    ZIV_INFO(ziv::log::core(), "coop second camera created: owner={:08X} primary={:08X} target={}", camera, primary,
             g_camera.target);
  }
  // Checked after the follow step, so an update with a zero frame time can still take up a target.
  // It then runs no camera step, and the false return clears the snapshot.
  if (!UsableFrameTime(dt)) return false;
  SelectLocomotionCamera(calls, actor);
  // Read after the locomotion step so that a mode switch made there is picked up. Both function
  // pointers are checked before either is called, so the mode step never runs without the view
  // step.
  const uint32_t mode_object = guest.Read(camera + 4880);
  const uint32_t fm = mode_object != 0 ? guest.Read(guest.Read(mode_object) + 16) : 0;
  const uint32_t view = guest.Read(camera + 40);
  if (view == 0) return false;
  const uint32_t fv = guest.Read(guest.Read(view) + 44);
  if (fm == 0 || fv == 0) return false;
  calls.Indirect(fm, mode_object, 0, dt);
  const uint32_t matrix_address = g_camera.storage + kSecondCameraMatrixOffset;
  calls.Indirect(fv, view, matrix_address);
  UpdateSecondaryAim(calls, primary);

  uint32_t raw[16];
  float matrix[16];
  bool finite = guest.ReadBlock(matrix_address, raw, sizeof(raw));
  for (int i = 0; i < 16; ++i) {
    // After the first non-finite element the rest become zero. The update still publishes, with
    // valid at 0, and the sequence still advances.
    matrix[i] = finite ? std::bit_cast<float>(__builtin_bswap32(raw[i])) : 0.0f;
    finite = finite && std::isfinite(matrix[i]);
  }
  g_camera.sequence += 1;
  ViewRecord record{};
  bool valid = false;
  if (finite && guest.Read(view + 20) <= 0xFFFFFF) {
    // Reordered from the view object's layout into near, far, field of view and aspect, as
    // BuildViewRecord expects.
    const float projection[4] = {ReadFloat(guest, view + 12), ReadFloat(guest, view + 16), ReadFloat(guest, view + 4),
                                 ReadFloat(guest, view + 8)};
    // The set high bits keep the flags nonzero, which BuildViewRecord requires; generation 5 gives
    // 0xC0000005.
    valid = BuildViewRecord(matrix, projection, g_camera.generation | 0xC0000000u, &record);
  }
  {
    // All fields change under one lock, so a reader cannot pair one update's view with another's
    // target or sequence.
    std::lock_guard lock(g_snapshot_mutex);
    g_snapshot.view = record;
    g_snapshot.valid = valid ? 1 : 0;
    g_snapshot.target = g_camera.target;
    g_snapshot.primary = primary;
    g_snapshot.sequence = g_camera.sequence;
    g_snapshot.session_generation = g_camera.session_generation;
  }
  const uint64_t sequence = g_camera.sequence;
  // Logs sequences 1, 2 and 3, then every 120th.
  if (sequence < 4 || sequence % 120 == 0) {
    ZIV_INFO(ziv::log::core(),
             "coop second camera: seq={} owner={:08X} primary={:08X} target={} primary_target={} "
             "singleton_unchanged={} finite={} position={},{},{} primary_position={},{},{} mode={} primary_mode={} "
             "p2_locomotion={:08X} forward={},{},{}",
             sequence, camera, primary, g_camera.target, guest.Read(primary + 432),
             guest.Read(kCameraSingleton) == primary, finite, matrix[12], matrix[13], matrix[14],
             ReadFloat(guest, primary + 480), ReadFloat(guest, primary + 484), ReadFloat(guest, primary + 488),
             guest.Read(camera + 4896), guest.Read(primary + 4896), g_camera.locomotion, matrix[8],
             matrix[9], matrix[10]);
  }
  return true;
}

}  // namespace

// The finite test rejects NaN and infinity; 0.25 is accepted, 0 and 0.3 are not.
bool UsableFrameTime(double dt) { return std::isfinite(dt) && dt > 0.0 && dt <= 0.25; }

// Checks every input before the first write, so a false return leaves the record untouched. The
// result is 96 big-endian bytes: the matrix at 0, the projection at 64 and four words from 80. The
// field of view is in radians, strictly between 0 and pi.
bool BuildViewRecord(const float matrix[16], const float projection[4], uint32_t flags, ViewRecord* record) {
  if (flags == 0) return false;
  for (int i = 0; i < 16; ++i) {
    if (!std::isfinite(matrix[i])) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(projection[i])) return false;
  }
  const double near = projection[0], far = projection[1], fov = projection[2], aspect = projection[3];
  if (!(near > 0 && near < far && fov > 0 && fov < 3.141592653589793 && aspect > 0)) return false;
  const auto put = [record](uint32_t offset, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(record->bytes + offset, &value, 4);
  };
  for (int i = 0; i < 16; ++i) put(uint32_t(4 * i), std::bit_cast<uint32_t>(matrix[i]));
  for (int i = 0; i < 4; ++i) put(64 + uint32_t(4 * i), std::bit_cast<uint32_t>(projection[i]));
  put(80, 0x00000000);
  put(84, 0x050002D0);
  put(88, flags);
  put(92, 0);
  return true;
}

void InstallSecondCamera(ziv::Runtime* runtime) { InstallSecondCamera(runtime ? &runtime->memory() : nullptr); }

void InstallSecondCamera(ziv::memory::Memory* memory) {
  // With a gate off, storage keeps its initial zero, and the construct, destroy and update entry
  // points return at once.
  if (!FLAGS_kx_coop_second_camera || !FLAGS_kx_coop_input || benchmark::IsActive()) return;
  g_camera = SecondCamera();
  ClearSnapshot();
  ResetCameraScopeCounts();
  const uint32_t storage =
      memory ? memory->SystemHeapAlloc(kSecondCameraBlockSize, 32, ziv::memory::Memory::kSystemHeapVirtual) : 0;
  if (storage == 0) {
    ZIV_ERROR(ziv::log::core(), "coop second camera: outer allocation failed");
    return;
  }
  g_camera.storage = storage;
  ZIV_INFO(ziv::log::core(), "coop second camera enabled: storage={:08X}; controller-only development mode", storage);
}

void InitializeSecondCamera(PPCContext& ctx, uint8_t* base) {
  uint32_t singleton = 0;
  if (!ReadGuestU32(base, kCameraSingleton, &singleton)) singleton = 0;
  // Requires the game's own camera to exist already and refuses to construct over a live second
  // camera.
  if (g_camera.storage == 0 || singleton == 0 || g_camera.camera != 0) return;
  Calls calls(ctx, base);
  calls.Direct(sub_8218C4C0, g_camera.storage);
  g_camera.camera = g_camera.storage;
  g_camera.primary = singleton;
  ZIV_INFO(ziv::log::core(), "coop second camera constructed at camera initialization: owner={:08X} primary={:08X}",
           g_camera.camera, g_camera.primary);
}

void DestroySecondCamera(PPCContext& ctx, uint8_t* base) {
  if (g_camera.storage == 0) return;
  Calls calls(ctx, base);
  Destroy(calls, base);
}

void UpdateSecondCamera(PPCContext& ctx, uint8_t* base, uint32_t primary, double dt) {
  if (g_camera.storage == 0) return;
  // The last snapshot stays published while the game's camera functions run: readers on other threads see it
  // until this update replaces it, or clears it at the end when the update publishes nothing.
  Calls calls(ctx, base);
  if (!Update(calls, base, primary, dt)) ClearSnapshot();
}

SecondCameraSnapshot CopySecondCameraSnapshot() {
  const uint64_t word = SessionWord();
  std::lock_guard lock(g_snapshot_mutex);
  // Comparing generations turns away a snapshot left from an earlier session even before an update
  // has cleared it.
  if ((word & 1) && (word >> 1) == g_snapshot.session_generation) return g_snapshot;
  return SecondCameraSnapshot{};
}

// Copies g_camera without a lock, so it suits callers on the thread that runs the camera
// functions; other threads have CopySecondCameraSnapshot.
SecondCameraState SecondCameraStateForHooks() {
  return {g_camera.storage, g_camera.camera,     g_camera.primary,        g_camera.target,
          g_camera.generation, g_camera.aim_generation, g_camera.session_generation};
}

}  // namespace aerolith::coop

PPC_FUNC(sub_8218CCD0) {
  // The game's function goes first because InitializeSecondCamera builds nothing while the
  // singleton is zero. Its return registers survive, since Calls restores them.
  sub_8218CCD0_original(ctx, base);
  aerolith::coop::InitializeSecondCamera(ctx, base);
}

PPC_FUNC(sub_821620E8) {
  // Destroys the second camera while the game's own still stands; the restored registers hand the
  // game's function its arguments unchanged.
  aerolith::coop::DestroySecondCamera(ctx, base);
  sub_821620E8_original(ctx, base);
}
