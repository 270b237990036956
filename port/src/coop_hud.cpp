/*
 * Runs the game's radar producer a second time for P2 and swaps the result in when P2's half of
 * the HUD is drawn. Produce lets the game finish its own run, then repeats it on a private manager
 * copy, where Lookup supplies P2's actor and CaptureRadarReading takes the reading. That reading
 * crosses to the drawing side through one mutex-guarded copy tagged with its camera generation.
 * There Draw selects the aspect, DrawElement sets up the pass and its cache, and ReadData patches
 * the data object. Thread-local state tells the inner hooks whether they run inside such a call.
 */
#include "coop_hud.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "base/memory.h"
#include "coop_guest.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "coop_split_render.h"
#include "native_renderer/front_end/native_bridge.h"
#include "runtime/runtime.h"

PPC_EXTERN_FUNC(sub_82308DB0_original);
PPC_EXTERN_FUNC(sub_821CC2E0_original);
PPC_EXTERN_FUNC(sub_823149B8_original);
PPC_EXTERN_FUNC(sub_8230EC00_original);
PPC_EXTERN_FUNC(sub_822F2668_original);
PPC_EXTERN_FUNC(sub_827759C0_original);
PPC_EXTERN_FUNC(sub_821C23E0);  // actor object by id (r3)

namespace aerolith::coop {

namespace {

constexpr uint32_t kRadarManagerPointer = 0x82970174;
constexpr uint32_t kCameraSingleton = 0x8296D86C;
constexpr uint32_t kManagerBytes = 3232;
constexpr uint32_t kPublisherOffset = 0xC00;
constexpr uint32_t kProducerBytes = 3328;
// The target block sits directly behind the manager copy: 0xCA0 is 3232, the manager's size, and
// 3232 + 96 gives the 3328 bytes allocated.
constexpr uint32_t kTargetBlockOffset = 0xCA0;
constexpr uint32_t kTargetBlockBytes = 96;
constexpr uint32_t kRadarDataClass = 0x820215D0;
constexpr uint32_t kValidTag = 0x56414C44;  // VALD
constexpr uint32_t kRadarDataBytes = 3120;
constexpr uint32_t kCacheOffset = 0x70;
constexpr uint32_t kCacheBytes = 1648;
// A return address 0x10C bytes past the start of sub_82308DB0; it tells the producer's own lookup
// from one made elsewhere with the same key.
constexpr uint32_t kLookupCaller = 0x82308EBC;
constexpr uint32_t kLookupKey = 0x820209D0;
constexpr uint32_t kAspectCaller = 0x8230EC70;
constexpr uint64_t kHalfAspectBits = 0x3FEC71C71C71C71Cull;  // 8/9

// Guest address of the private block, set by InstallCoopHud. While it is 0, Produce makes no
// private run and keeps the published reading cleared.
uint32_t g_producer = 0;
std::mutex g_radar_mutex;
RadarReading g_published{};

// Links the private run to the hooks it passes through: RunPrivateProducer fills in the
// expectations, Lookup sets retargeted and CaptureRadarReading sets captured. Both flags must be
// set before the reading is published.
struct RadarProducerState {
  bool active = false, captured = false, retargeted = false;
  uint32_t target_block = 0;
  uint32_t expected_publisher = 0;
  RadarReading reading{};
};
thread_local RadarProducerState t_producer;

// Describes one element draw, except for half_width, which belongs to the surrounding Draw, and
// the cache fields, which outlive the draw.
struct RadarDrawState {
  bool active = false, p2_pass = false;
  uint32_t expected_data = 0;
  RadarReading reading{};
  bool readback_ok = false, retargeted = false, aspect_applied = false;
  uint32_t cache_owner = 0, cache_generation = 0;
  std::vector<uint8_t> cache;  // P2's own display cache, kept from one P2 draw to the next
  bool half_width = false;
};
thread_local RadarDrawState t_draw;

// The copies the producer run, the P2 draw and the data read compare against, kept per thread so that a frame
// allocates none; each function has its own, as they nest inside one another's guest calls. The read-backs compare
// in place.
struct RadarScratch {
  std::array<uint8_t, kManagerBytes> manager;
  std::array<uint8_t, kCacheBytes> cache_p1;
  std::array<uint8_t, kRadarDataBytes> data;
};
thread_local RadarScratch t_scratch;

// The index must be 0 to 5, as the 24 reading bytes hold six big-endian floats.
float ReadingFloat(const RadarReading& reading, int index) {
  uint32_t raw;
  std::memcpy(&raw, reading.bytes + 4 * index, 4);
  return std::bit_cast<float>(__builtin_bswap32(raw));
}

void PublishRadarReading(const RadarReading& reading) {
  std::lock_guard lock(g_radar_mutex);
  g_published = reading;
}
// An all-zero reading has target 0, which ValidRadarReading refuses, so clearing needs no separate
// flag.
void ClearPublishedReading() { PublishRadarReading(RadarReading{}); }

// The private run of the producer for P2 (steps 3 to 8): true when a reading was published.
bool RunPrivateProducer(PPCContext& ctx, uint8_t* base, GuestWords& guest, uint32_t manager,
                        const SecondCameraSnapshot& snap) {
  // The snapshot holds an actor id, but the target block needs the actor object, so the game
  // resolves it first; a result of 0 ends the run.
  ctx.r3.u64 = snap.target;
  sub_821C23E0(ctx, base);
  const uint32_t actor = ctx.r3.u32;
  if (actor == 0) return false;
  std::array<uint8_t, kManagerBytes>& copy_a = t_scratch.manager;
  if (!guest.ReadBlock(manager, copy_a.data(), copy_a.size())) return false;
  if (!guest.WriteBlock(g_producer, copy_a.data(), copy_a.size())) return false;
  const uint32_t block = g_producer + kTargetBlockOffset;
  uint8_t target[kTargetBlockBytes] = {};
  const auto put = [&](uint32_t offset, uint32_t value) {
    const uint32_t raw = __builtin_bswap32(value);
    std::memcpy(target + offset, &raw, 4);
  };
  // The words at 0x40 and 0x44 bracket the four bytes at 0x50, which hold P2's actor, so the pair
  // spans exactly one entry.
  put(0x40, block + 0x50);
  put(0x44, block + 0x54);
  put(0x50, actor);
  if (!guest.WriteBlock(block, target, sizeof(target))) return false;

  RadarProducerState& state = t_producer;
  state = RadarProducerState{};
  state.active = true;
  state.target_block = block;
  // Taken from the live manager through two reads; CaptureRadarReading compares the publisher in
  // r4 with this word.
  state.expected_publisher = guest.Read(guest.Read(manager + kPublisherOffset) + 8);
  state.reading.generation = 0;
  std::memcpy(&state.reading.generation, snap.view.bytes + 88, 4);
  state.reading.generation = __builtin_bswap32(state.reading.generation);
  state.reading.target = snap.target;
  // Disarms the hooks on every way out, an exception included; otherwise CaptureRadarReading would
  // go on suppressing the game's own publishing on this thread.
  struct Deactivate {
    ~Deactivate() { t_producer.active = false; }
  } deactivate;

  // The _original entry is needed here, since the hooked name would lead back into Produce.
  ctx.r3.u64 = g_producer;
  sub_82308DB0_original(ctx, base);

  // The host copy taken before the run doubles as the reference: all 3,232 bytes of P1's manager
  // must still match, or P2's reading is dropped.
  if (!guest.Equals(manager, copy_a.data(), copy_a.size())) {
    ZIV_ERROR(ziv::log::core(), "coop radar failed: primary manager changed");
    return false;
  }
  // The generation is compared with itself here, so this tests its form, the target id and the
  // floats; ReadData later matches it against the pass being drawn.
  if (!(state.captured && state.retargeted && ValidRadarReading(state.reading, state.reading.generation))) {
    return false;
  }
  PublishRadarReading(state.reading);
  if (snap.sequence < 4 || snap.sequence % 120 == 0) {
    const RadarReading& r = state.reading;
    ZIV_INFO(ziv::log::core(),
             "coop radar producer: seq={} target={} generation={} primary_unchanged=true position={},{},{} "
             "terrain={} heading={}",
             snap.sequence, snap.target, r.generation, ReadingFloat(r, 0), ReadingFloat(r, 1), ReadingFloat(r, 2),
             ReadingFloat(r, 4), ReadingFloat(r, 5));
  }
  return true;
}

void LogDraw(const SplitPass& pass, bool cache_restored) {
  const RadarDrawState& s = t_draw;
  // Without a verified readback there are no values worth logging; otherwise frames 0 to 3 and
  // every 120th are logged.
  if (!s.readback_ok || !(pass.frame < 4 || pass.frame % 120 == 0)) return;
  ZIV_INFO(ziv::log::core(),
           "coop radar draw: frame={} generation={} view={} target={} retargeted={} packet_verified=true "
           "cache_restored={} aspect_applied={} position={},{},{} terrain={} heading={}",
           pass.frame, pass.generation, pass.view, s.reading.target, s.retargeted, cache_restored, s.aspect_applied,
           ReadingFloat(s.reading, 0), ReadingFloat(s.reading, 1), ReadingFloat(s.reading, 2),
           ReadingFloat(s.reading, 4), ReadingFloat(s.reading, 5));
}

// Leaves half_width to Draw, which restores it, and keeps the cache for P2's next draw.
void EndDraw() {
  t_draw.active = false;
  t_draw.p2_pass = false;
}

// P2's half: the element draws with P2's display cache in place of P1's, which is put back afterwards.
void DrawP2Radar(PPCContext& ctx, uint8_t* base, uint32_t element, const SplitPass& pass) {
  RadarDrawState& s = t_draw;
  GuestWords guest(base);
  const uint32_t cache = element + kCacheOffset;
  const std::array<uint8_t, kCacheBytes>& copy_p1 = t_scratch.cache_p1;
  if (!guest.ReadBlock(cache, t_scratch.cache_p1.data(), copy_p1.size())) return EndDraw();
  // P2's cache starts as a copy of P1's when there is none yet, or when the element or camera
  // generation changes; otherwise it continues from P2's previous draw.
  if (s.cache_owner != element || s.cache_generation != pass.generation || s.cache.size() != kCacheBytes) {
    s.cache.assign(copy_p1.begin(), copy_p1.end());
    s.cache_owner = element;
    s.cache_generation = pass.generation;
  }
  if (!guest.WriteBlock(cache, s.cache.data(), s.cache.size())) {
    ZIV_ERROR(ziv::log::core(), "coop radar failed: private cache activation");
    // A failed write may have replaced part of the cache, so P1's bytes are written again before
    // giving up.
    guest.WriteBlock(cache, copy_p1.data(), copy_p1.size());
    return EndDraw();
  }
  bool private_read = false, restored = false;
  // The order matters: the cache as the element left it is saved for P2 before P1's bytes
  // overwrite it. The restoration counts only once the guest bytes compare equal.
  const auto put_back = [&] {
    private_read = guest.ReadBlock(cache, s.cache.data(), s.cache.size());
    restored = guest.WriteBlock(cache, copy_p1.data(), copy_p1.size()) &&
               guest.Equals(cache, copy_p1.data(), copy_p1.size());
  };
  try {
    sub_823149B8_original(ctx, base);
  } catch (...) {
    put_back();
    EndDraw();
    throw;
  }
  put_back();
  if (!private_read || !restored) ZIV_ERROR(ziv::log::core(), "coop radar failed: private cache restoration");
  LogDraw(pass, restored);
  EndDraw();
}

}  // namespace

bool ValidRadarReading(const RadarReading& reading, uint32_t generation) {
  if (reading.target == 0 || reading.target == 255) return false;
  // Both top bits must be set and the low 30 bits nonzero: 0xC0000001 passes, while 0xC0000000 and
  // 0x40000001 do not.
  if ((generation >> 30) != 3 || (generation & 0x3FFFFFFFu) == 0 || reading.generation != generation) return false;
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(ReadingFloat(reading, i))) return false;
  }
  return true;
}

RadarReading PublishedRadarReading() {
  // The reading is copied whole under the lock, so its bytes, generation and target come from the
  // same publication.
  std::lock_guard lock(g_radar_mutex);
  return g_published;
}

void InstallCoopHud(ziv::Runtime* runtime) { InstallCoopHud(runtime ? &runtime->memory() : nullptr); }

void InstallCoopHud(ziv::memory::Memory* memory) {
  if (!RadarEnabled()) return;
  ClearPublishedReading();
  // A null memory takes the same path as a failed allocation: the address is 0 and P2 gets no
  // reading.
  g_producer = memory ? memory->SystemHeapAlloc(kProducerBytes, 32, ziv::memory::Memory::kSystemHeapVirtual) : 0;
  if (g_producer == 0) {
    ZIV_ERROR(ziv::log::core(), "coop radar failed: producer allocation");
    return;
  }
  ZIV_INFO(ziv::log::core(), "coop radar enabled: private producer={:08X}", g_producer);
}

bool CaptureRadarReading(PPCContext& ctx, uint8_t* base) {
  RadarProducerState& state = t_producer;
  if (!state.active) return false;
  // Only the expected publisher with a radar data object is recorded, yet the result is true
  // either way, so nothing published during the private run goes through the game's publisher.
  if (ctx.r4.u32 == state.expected_publisher && ReadGuestU32(base, ctx.r3.u32) == kRadarDataClass) {
    state.captured = ReadGuest(base, ctx.r3.u32 + 16, state.reading.bytes, sizeof(state.reading.bytes));
  }
  return true;
}

namespace radar {

void Produce(PPCContext& ctx, uint8_t* base) {
  const uint32_t manager = ctx.r3.u32;
  sub_82308DB0_original(ctx, base);
  if (!RadarEnabled()) return;
  const SecondCameraSnapshot snap = CopySecondCameraSnapshot();
  GuestWords guest(base);
  // A reading is made only for the live radar manager and while the snapshot still belongs to the
  // current camera; otherwise the old one is cleared so that it cannot be drawn.
  if (g_producer == 0 || !snap.valid || guest.Read(kRadarManagerPointer) != manager ||
      guest.Read(kCameraSingleton) != snap.primary || !native::BridgeIsDlssOff()) {
    return ClearPublishedReading();
  }
  // Saved after the game's own run, so the caller gets that run's register results back once the
  // private run has overwritten them.
  SavedContext saved(ctx);
  bool published = false;
  try {
    published = RunPrivateProducer(ctx, base, guest, manager, snap);
  } catch (...) {
    ClearPublishedReading();
    throw;
  }
  if (!published) ClearPublishedReading();
}

// During the private run the producer's target lookup hands out the block that holds P2's actor.
void Lookup(PPCContext& ctx, uint8_t* base) {
  RadarProducerState& state = t_producer;
  // Caller and key must both match; any other lookup during the private run still goes to the
  // game.
  if (state.active && uint32_t(ctx.lr) == kLookupCaller && ctx.r4.u32 == kLookupKey) {
    ctx.r3.u64 = state.target_block;
    state.retargeted = true;
    return;
  }
  sub_821CC2E0_original(ctx, base);
}

void DrawElement(PPCContext& ctx, uint8_t* base) {
  const uint32_t element = ctx.r3.u32;
  const SplitPass pass = CurrentSplitPass();
  if (!RadarEnabled() || !pass.present) return sub_823149B8_original(ctx, base);
  RadarDrawState& s = t_draw;
  s.active = true;
  s.p2_pass = pass.view == 1;
  s.aspect_applied = s.readback_ok = s.retargeted = false;
  s.reading = RadarReading{};
  // ReadData compares this word with its r4 to recognise the request for this element's data.
  s.expected_data = ReadGuestU32(base, element + 8);
  if (!s.p2_pass) {
    struct End {
      ~End() { EndDraw(); }
    } end;
    sub_823149B8_original(ctx, base);
    LogDraw(pass, true);
    return;
  }
  DrawP2Radar(ctx, base, element, pass);
}

void Draw(PPCContext& ctx, uint8_t* base) {
  RadarDrawState& s = t_draw;
  // The previous value is put back on return or exception, so a nested Draw does not switch off
  // the outer one's aspect.
  const bool previous = s.half_width;
  s.half_width = RadarEnabled() && CurrentSplitPass().present;
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{s.half_width, previous};
  sub_8230EC00_original(ctx, base);
}

void Aspect(PPCContext& ctx, uint8_t* base) {
  // Read before the call, because the game function may change lr.
  const uint32_t caller = uint32_t(ctx.lr);
  sub_827759C0_original(ctx, base);
  if (t_draw.half_width && caller == kAspectCaller) {
    ctx.f[1] = std::bit_cast<double>(kHalfAspectBits);
    t_draw.aspect_applied = true;
  }
}

void ReadData(PPCContext& ctx, uint8_t* base) {
  const uint32_t wanted = ctx.r4.u32;
  sub_822F2668_original(ctx, base);
  RadarDrawState& s = t_draw;
  const uint32_t data = ctx.r3.u32;
  const SplitPass pass = CurrentSplitPass();
  if (!s.active || wanted != s.expected_data || data == 0 || !pass.present) return;
  // P1's pass leaves the data object alone and copies the reading only for the log.
  if (pass.view == 0) {
    s.readback_ok = ReadGuest(base, data + 16, s.reading.bytes, sizeof(s.reading.bytes));
    return;
  }
  const RadarReading published = PublishedRadarReading();
  std::array<uint8_t, kRadarDataBytes>& copy_b = t_scratch.data;
  GuestWords guest(base);
  // The class and the tag are checked in the copy just read.
  const bool usable = guest.ReadBlock(data, copy_b.data(), copy_b.size()) &&
                      Word(copy_b.data(), 0) == kRadarDataClass && Word(copy_b.data(), 4) == kValidTag &&
                      ValidRadarReading(published, pass.generation);
  if (usable) {
    // The host copy gets the same 24 bytes, so comparing the whole 3,120-byte object shows both
    // that the patch arrived and that the bytes around it are unchanged.
    std::memcpy(copy_b.data() + 16, published.bytes, sizeof(published.bytes));
    const bool equal = guest.WriteBlock(data + 16, published.bytes, sizeof(published.bytes)) &&
                       guest.Equals(data, copy_b.data(), copy_b.size());
    s.retargeted = s.readback_ok = equal;
    s.reading = published;
    if (!equal) ZIV_ERROR(ziv::log::core(), "coop radar failed: retarget readback");
  }
  if (!s.retargeted) ctx.r3.u64 = 0;  // no radar rather than P1's in P2's half
}

}  // namespace radar

}  // namespace aerolith::coop

// These definitions take the game's function names, so game calls enter the hooks, which reach the
// game's own code through the _original names.
PPC_FUNC(sub_82308DB0) { aerolith::coop::radar::Produce(ctx, base); }

PPC_FUNC(sub_821CC2E0) { aerolith::coop::radar::Lookup(ctx, base); }

PPC_FUNC(sub_823149B8) { aerolith::coop::radar::DrawElement(ctx, base); }
PPC_FUNC(sub_8230EC00) { aerolith::coop::radar::Draw(ctx, base); }
PPC_FUNC(sub_827759C0) { aerolith::coop::radar::Aspect(ctx, base); }
PPC_FUNC(sub_822F2668) { aerolith::coop::radar::ReadData(ctx, base); }
