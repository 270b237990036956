/*
 * Reads both players' stamina out of guest memory and keeps the result as one snapshot behind a
 * mutex. Produce fills it by calling the game's own lookups on the caller's register record, and
 * stamps it with the generation found in the second camera's view. TakeStatus and ObserveHudEntry
 * work on a copy and get an entry only if the generation they ask for matches that stamp.
 * ObserveHudEntry only logs the entry, then runs the game's own draw.
 */
#include "coop_status.h"

#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "coop_guest.h"
#include "coop_qel_probe.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "coop_split_render.h"
#include "cpu/ppc/ppc_control.h"

PPC_EXTERN_FUNC(sub_821C23E0);  // actor object by id (r3)
PPC_EXTERN_FUNC(sub_82226C50);  // the stamina record of S (r3) for the key r4
PPC_EXTERN_FUNC(sub_82775EF8_original);

namespace aerolith::coop {

namespace {

constexpr uint32_t kHudModelPointer = 0x8296EE7C;
constexpr uint32_t kPlayerTablePointer = 0x8296E8C8;
constexpr uint32_t kCameraSingleton = 0x8296D86C;
constexpr uint32_t kActorComponent = 0x41435452;  // ACTR
constexpr uint32_t kStaminaKey = 0x8201C788;

// Both entries come from one run and are replaced together; while ready is false, EntryOf hands
// out neither.
struct StatusSnapshot {
  uint32_t generation = 0;
  uint64_t seq = 0;
  StatusEntry primary, secondary;
  bool ready = false;
};

std::mutex g_status_mutex;
StatusSnapshot g_status;
// This and g_last_published are used by Produce alone, outside the lock, so Produce must stay on
// one thread.
uint64_t g_runs = 0;
uint32_t g_last_published = 0;

bool UsableId(uint32_t id) { return id != 0 && id != 255; }

int32_t Capacity(int32_t maximum) { return maximum >= 501 ? maximum : 500; }
// With maximum 400 the capacity is 500, so 250 gives 5000 and a full 400 gives 8000, not 10000.
// ValidStatusEntry compares against this same float arithmetic, so entries must be built with it
// too.
int32_t Scaled(int32_t current, int32_t capacity) {
  return int32_t(float(current) / float(capacity) * 10000.0f);
}

// Both top bits must be set and the low 30 bits must not all be zero: 0xC0000001 passes,
// 0xC0000000 does not.
bool ValidGeneration(uint32_t generation) { return generation >= 0xC0000000u && (generation & 0x3FFFFFFFu) != 0; }

// Walks from the actor id to its stamina numbers through guest calls that take arguments from ctx
// and leave their result in r3. A null on the way gives an invalid entry. Registers are
// overwritten, so the caller must have saved them.
StatusEntry ReadStatusEntry(PPCContext& ctx, uint8_t* base, uint32_t id) {
  if (!UsableId(id)) return {};
  ctx.r3.u64 = id;
  sub_821C23E0(ctx, base);
  const uint32_t actor = ctx.r3.u32;
  if (actor == 0 || ReadGuestU32(base, actor + 88) != id) return {};
  uint32_t lookup = 0;
  // The actor's first word points to its function table; offset 36 is the tenth 4-byte slot,
  // called below with the component tag in r4.
  if (!ReadGuestU32(base, ReadGuestU32(base, actor) + 36, &lookup) || lookup == 0) return {};
  ctx.r3.u64 = actor;
  ctx.r4.u64 = kActorComponent;
  ctx.ctr = lookup;
  ppc_call_indirect(ctx, base, lookup);
  const uint32_t component = ctx.r3.u32;
  if (component == 0) return {};
  uint32_t s = 0;
  if (!ReadGuestU32(base, component + 104, &s) || s == 0) return {};
  ctx.r3.u64 = s;
  ctx.r4.u64 = kStaminaKey;
  sub_82226C50(ctx, base);
  const uint32_t g = ctx.r3.u32;
  if (g == 0) return {};
  uint32_t q = 0, current = 0, maximum = 0;
  if (!ReadGuestU32(base, g + 4, &q) || q == 0) return {};
  if (!ReadGuestU32(base, g + 16, &current) || !ReadGuestU32(base, q + 16, &maximum)) return {};
  return MakeStatusEntry(id, int32_t(current), int32_t(maximum));
}

void Publish(const StatusSnapshot& snapshot) {
  std::lock_guard lock(g_status_mutex);
  g_status = snapshot;
}

}  // namespace

StatusEntry MakeStatusEntry(uint32_t id, int32_t current, int32_t maximum) {
  if (!(maximum >= current && current >= 0 && UsableId(id) && maximum > 0)) return {};
  StatusEntry entry{id, current, maximum, Capacity(maximum), 0, true};
  entry.scaled = Scaled(current, entry.capacity);
  return entry;
}

bool ValidStatusEntry(const StatusEntry& e) {
  return e.valid && UsableId(e.id) && e.current >= 0 && e.current <= e.maximum && e.maximum > 0 &&
         e.capacity == Capacity(e.maximum) && e.scaled == Scaled(e.current, e.capacity);
}

void Produce(PPCContext& ctx, uint8_t* base) {
  if (!StatusProbeEnabled()) return;
  uint32_t model = 0;
  if (!ReadGuestU32(base, kHudModelPointer, &model) || model == 0) {
    std::lock_guard lock(g_status_mutex);
    g_status.ready = false;
    return;
  }
  const uint64_t seq = ++g_runs;
  const uint32_t caller = uint32_t(ctx.lr);
  // The guest calls below overwrite registers that the calling game code may still need; the
  // destructor puts the whole record back on return.
  struct Restore {
    PPCContext& ctx;
    PPCContext saved;
    ~Restore() { ctx = saved; }
  } restore{ctx, ctx};

  StatusSnapshot snapshot;
  const SecondCameraSnapshot cam = CopySecondCameraSnapshot();
  uint32_t primary = 0, secondary = 0;
  if (const uint32_t table = ReadGuestU32(base, kPlayerTablePointer)) {
    if (const uint32_t ids = ReadGuestU32(base, table + 4)) {
      primary = ReadGuestU32(base, ids);
      uint8_t count = 0;
      if (ReadGuestU8(base, table + 8, &count) && count >= 2) secondary = ReadGuestU32(base, ids + 4);
    }
  }
  // The second camera must target this same second player and its primary must still be the
  // current singleton, or stamina would be paired with an outdated view.
  const bool players = cam.valid && cam.target == secondary && UsableId(primary) && UsableId(secondary) &&
                       primary != secondary && cam.primary == ReadGuestU32(base, kCameraSingleton);
  if (players) {
    uint8_t before[12], after[12];
    // These 12 bytes are compared before and after the lookups to show that reading left the HUD
    // model as it was; a difference or a failed read discards both entries.
    const bool read_before = ReadGuest(base, model + 48, before, sizeof(before));
    const StatusEntry p1 = ReadStatusEntry(ctx, base, primary);
    const StatusEntry p2 = ReadStatusEntry(ctx, base, secondary);
    const bool read_after = ReadGuest(base, model + 48, after, sizeof(after));
    if (!read_before || !read_after || std::memcmp(before, after, sizeof(before)) != 0) {
      ZIV_ERROR(ziv::log::core(), "coop status failed: native HUD model readback");
    } else if (p1.valid && p2.valid) {
      uint32_t flags;
      // The generation is stored big-endian inside a byte array, hence the memcpy and the swap to
      // host order.
      std::memcpy(&flags, cam.view.bytes + 88, 4);
      const uint32_t generation = __builtin_bswap32(flags);
      snapshot = {generation, seq, p1, p2,
                  ValidGeneration(generation) && seq != 0 && p1.id != p2.id && ValidStatusEntry(p1) &&
                      ValidStatusEntry(p2)};
      if (!snapshot.ready) snapshot = StatusSnapshot();
      const auto word = [&](int i) {
        uint32_t w;
        std::memcpy(&w, before + 4 * i, 4);
        return __builtin_bswap32(w);
      };
      // Logs runs 1 to 3, each 120th run and a changed generation. The last test needs the
      // previous run's value, so g_last_published is updated only further down.
      if (snapshot.ready && (seq < 4 || seq % 120 == 0 || generation != g_last_published)) {
        ZIV_INFO(ziv::log::core(),
                 "coop status producer: seq={} generation={} primary={} primary_current={} primary_max={} "
                 "primary_scaled={} secondary={} secondary_current={} secondary_max={} secondary_scaled={} "
                 "model_unchanged=true primary_meter_matches={} city_cache={:08X} caller={:08X} qel_override=false",
                 seq, generation, p1.id, p1.current, p1.maximum, p1.scaled, p2.id, p2.current, p2.maximum, p2.scaled,
                 word(0) == uint32_t(p1.scaled) && word(2) == uint32_t(p1.capacity), word(1), caller);
      }
    }
  }
  // 0 means nothing is published; ValidGeneration rejects 0, so it cannot be mistaken for a real
  // generation.
  const uint32_t published = snapshot.ready ? snapshot.generation : 0;
  if (published != g_last_published) {
    ZIV_INFO(ziv::log::core(), "coop status binding: seq={} generation={} primary={} secondary={}", seq, published,
             snapshot.primary.id, snapshot.secondary.id);
    g_last_published = published;
  }
  // Stored even when not ready, so that entries of an earlier run do not outlive a failed one.
  Publish(snapshot);
}

namespace {
// The entry of a pass's player from one copy of the snapshot.
StatusEntry EntryOf(const StatusSnapshot& snapshot, uint32_t generation, uint32_t view) {
  // Repeats the producer's checks on the copy and needs an exact generation match, so a pass with
  // another camera gets an empty entry.
  if (view > 1 || !snapshot.ready || generation != snapshot.generation || !ValidGeneration(generation) ||
      snapshot.seq == 0 || snapshot.primary.id == snapshot.secondary.id || !ValidStatusEntry(snapshot.primary) ||
      !ValidStatusEntry(snapshot.secondary)) {
    return {};
  }
  return view == 0 ? snapshot.primary : snapshot.secondary;
}

StatusSnapshot CopySnapshot() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}
}  // namespace

StatusEntry TakeStatus(uint32_t generation, uint32_t view) {
  if (!StatusProbeEnabled()) return {};
  return EntryOf(CopySnapshot(), generation, view);
}

void ObserveHudEntry(PPCContext& ctx, uint8_t* base) {
  BeginQelHudProbe();
  struct EndProbe {
    ~EndProbe() { EndQelHudProbe(); }
  } end_probe;
  const SplitPass pass = CurrentSplitPass();
  if (StatusProbeEnabled() && pass.present && (pass.frame < 4 || pass.frame % 120 == 0)) {
    // One copy serves both the entry and the logged source_seq, so the two cannot come from
    // different runs.
    const StatusSnapshot snapshot = CopySnapshot();
    const StatusEntry e = EntryOf(snapshot, pass.generation, pass.view);
    if (e.valid) {
      ZIV_INFO(ziv::log::core(),
               "coop status draw: frame={} generation={} view={} ready=true source_seq={} target={} current={} "
               "maximum={} scaled={} qel_override=false",
               pass.frame, pass.generation, pass.view, snapshot.seq, e.id, e.current, e.maximum, e.scaled);
    } else {
      ZIV_INFO(ziv::log::core(), "coop status draw: frame={} generation={} view={} ready=false qel_override=false",
               pass.frame, pass.generation, pass.view);
    }
  }
  sub_82775EF8_original(ctx, base);
}

}  // namespace aerolith::coop

PPC_FUNC(sub_82775EF8) { aerolith::coop::ObserveHudEntry(ctx, base); }
