/*
 * Wraps the steps of the game's camera chain, from the gameplay update through packet submission
 * and consumption to the apply, the render frame and its effects. Each wrapper runs the game's
 * function and some also drive co-op work, which happens whether or not the probe is on. With the
 * probe on, process-wide counters number the events, so a log line can show how far the other
 * steps had come. A thread-local frame record limits group, effect and technique lines to a render
 * frame that is itself being logged.
 */
#include "coop_camera_probe.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/logging.h"
#include "coop_camera_preview.h"
#include "coop_guest.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "coop_split_render.h"
#include "coop_status.h"

// The game's own bodies. Each replacement below calls its one exactly once on every path; leaving
// the call out would drop that step from the game.
PPC_EXTERN_FUNC(sub_821808F8_original);
PPC_EXTERN_FUNC(sub_82176698_original);
PPC_EXTERN_FUNC(sub_82777150_original);
PPC_EXTERN_FUNC(sub_82775AA0_original);
PPC_EXTERN_FUNC(sub_827758F8_original);
PPC_EXTERN_FUNC(sub_82776038_original);
PPC_EXTERN_FUNC(sub_82776EB0_original);
PPC_EXTERN_FUNC(sub_8277B998_original);

namespace aerolith::coop {

namespace {

struct CameraProbeCounters {
  std::atomic<uint64_t> presents{0}, updates{0}, submissions{0}, consumes{0}, applies{0}, fallbacks{0},
      render_frames{0}, effect_frames{0};
};
// Relaxed counting is enough because the numbers only label log lines. Counters read together for
// one line are not a single consistent snapshot.
CameraProbeCounters g_counters;

// Set up by RenderFrame for the frame it is drawing. The counts outlive the logging flag, so the
// closing frame line can still print them.
struct CameraProbeFrame {
  bool logging = false;
  uint32_t groups = 0;
  uint32_t techniques = 0;
};
thread_local CameraProbeFrame t_frame;

// fetch_add returns the old value, so adding 1 makes the first event number 1 and Logged passes
// events 1, 2, 3, 120, 240 and so on.
uint64_t Count(std::atomic<uint64_t>& counter) { return counter.fetch_add(1, std::memory_order_relaxed) + 1; }
uint64_t Load(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }
bool Logged(uint64_t sequence) { return sequence < 4 || sequence % 120 == 0; }

// Big-endian words of a guest block in host order; all zero when the block cannot be read.
template <size_t N>
bool ReadWords(const uint8_t* base, uint32_t address, uint32_t (&words)[N]) {
  uint8_t bytes[4 * N];
  if (!ReadGuest(base, address, bytes, sizeof(bytes))) {
    std::memset(words, 0, sizeof(words));
    return false;
  }
  for (size_t i = 0; i < N; ++i) {
    uint32_t raw;
    // memcpy avoids an unaligned load. Guest bytes 00 00 05 00 load as 0x00050000 on a
    // little-endian host and become 0x500 after the swap.
    std::memcpy(&raw, bytes + 4 * i, 4);
    words[i] = __builtin_bswap32(raw);
  }
  return true;
}
float AsFloat(uint32_t word) { return std::bit_cast<float>(word); }

void ObserveCamera(PPCContext& ctx, uint8_t* base) {
  // Registers are read before the game's update, which may reuse them; the second camera needs the
  // same camera and time step that the game was given.
  const uint32_t camera = ctx.r3.u32, caller = uint32_t(ctx.lr);
  const double dt = ctx.f[1];
  sub_821808F8_original(ctx, base);
  // These two calls stand before the probe test because co-op depends on them. They follow the
  // game's update so that they work from this step's primary camera.
  UpdateSecondCamera(ctx, base, camera, dt);
  Produce(ctx, base);
  if (!CameraProbeEnabled()) return;
  const uint64_t sequence = Count(g_counters.updates);
  if (!Logged(sequence)) return;
  uint32_t pose[12], mode[5] = {};
  // If the pose cannot be read, the second read is skipped, which is why mode starts as zeros;
  // pose needs no initial value because ReadWords fills it even on failure.
  const bool readable = ReadWords(base, camera + 448, pose) && ReadWords(base, camera + 4880, mode);
  ZIV_INFO(ziv::log::core(),
           "coop camera update: seq={} present={} submissions={} manager={:08X} caller={:08X} readable={} target={} "
           "active={:08X} mode={} pose={:08X},{:08X},{:08X},{:08X},{:08X},{:08X},{:08X},{:08X} position={},{},{}",
           sequence, Load(g_counters.presents), Load(g_counters.submissions), camera, caller, readable,
           ReadGuestU32(base, camera + 432), mode[0], mode[4], pose[0], pose[1], pose[2], pose[3], pose[4], pose[5],
           pose[6], pose[7], AsFloat(pose[8]), AsFloat(pose[9]), AsFloat(pose[10]));
}

void ObservePacket(const uint8_t* base, uint32_t owner, uint32_t packet, uint32_t caller, uint64_t sequence,
                   const char* stage) {
  // Word index times 4 is the byte offset in the packet: word 40 is byte 160, the second view's
  // position, and word 50 is byte 200, its flags.
  uint32_t w[70];
  const bool readable = ReadWords(base, packet, w);
  uint32_t dispatch = 0;
  bool finite = false;
  if (readable) {
    dispatch = ReadGuestU32(base, w[0] + 12);
    finite = true;
    // Tests words 4 to 23, the primary transform and projection; the secondary values are printed
    // without this test.
    for (int i = 4; i < 24; ++i) finite &= std::isfinite(AsFloat(w[i]));
  }
  const auto f = [&](int i) { return AsFloat(w[i]); };
  ZIV_INFO(ziv::log::core(),
           "coop camera packet: seq={} present={} updates={} owner={:08X} packet={:08X} caller={:08X} readable={} "
           "dispatch={:08X} finite={} transform={},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{} "
           "projection={},{},{},{} viewport={:08X},{:08X} flags={:08X} stage={} secondary_position={},{},{} "
           "secondary_projection={},{},{},{} secondary_viewport={:08X},{:08X} secondary_flags={:08X}",
           sequence, Load(g_counters.presents), Load(g_counters.updates), owner, packet, caller, readable, dispatch,
           finite, f(4), f(5), f(6), f(7), f(8), f(9), f(10), f(11), f(12), f(13), f(14), f(15), f(16), f(17), f(18),
           f(19), f(20), f(21), f(22), f(23), w[24], w[25], w[26], stage, f(40), f(41), f(42), f(44), f(45), f(46),
           f(47), w[48], w[49], w[50]);
}

void ObserveApply(const uint8_t* base, uint32_t graphics, uint32_t view, uint32_t caller) {
  const uint64_t sequence = Count(g_counters.applies);
  if (!Logged(sequence)) return;
  uint32_t camera = 0;
  const uint32_t t = ReadGuestU32(base, graphics + 96);
  const uint32_t table = t != 0 ? ReadGuestU32(base, t) : 0;
  // The camera is reached through two pointers and then a table with one 4-byte entry per view, so
  // view 1 reads table + 4. A null on the way, or a view above 1, leaves the camera 0 and the
  // matrix zeros.
  if (table != 0 && view <= 1) camera = ReadGuestU32(base, table + 4 * view);
  uint32_t matrix[16] = {};
  const bool readable = camera != 0 && ReadWords(base, camera + 112, matrix);
  ZIV_INFO(ziv::log::core(),
           "coop camera apply: seq={} present={} updates={} submissions={} consumes={} fallbacks={} graphics={:08X} "
           "view={} camera={:08X} caller={:08X} readable={} position={},{},{}",
           sequence, Load(g_counters.presents), Load(g_counters.updates), Load(g_counters.submissions),
           Load(g_counters.consumes), Load(g_counters.fallbacks), graphics, view, camera, caller, readable,
           AsFloat(matrix[12]), AsFloat(matrix[13]), AsFloat(matrix[14]));
}

// The render frame: the split world draws around the game's, and with the probe the frame's count and line.
void RenderFrame(PPCContext& ctx, uint8_t* base) {
  const uint32_t graphics = ctx.r3.u32;
  // Begins the split before the game draws. The result is kept because EndSplitWorld must run
  // after the game's frame exactly when the split was begun, on the probe's path and on the plain
  // one.
  const bool split = BeginSplitWorld(base, graphics);
  ObserveP2CameraDraw(base, graphics);
  if (!CameraProbeEnabled()) {
    sub_82776038_original(ctx, base);
    if (split) EndSplitWorld(ctx, base, graphics);
    return;
  }
  const uint64_t sequence = Count(g_counters.render_frames);
  const bool logging = Logged(sequence);
  t_frame = CameraProbeFrame{logging, 0, 0};
  // Clears the flag also when an exception leaves the frame early; otherwise later groups and
  // techniques on this thread would be logged as part of a finished frame.
  struct EndFrame {
    ~EndFrame() { t_frame.logging = false; }
  } end_frame;
  sub_82776038_original(ctx, base);
  if (split) EndSplitWorld(ctx, base, graphics);
  // Cleared after EndSplitWorld, so groups and techniques that it draws on this thread still count
  // towards this frame.
  t_frame.logging = false;
  if (!logging) return;
  uint32_t route[2];
  const bool readable = ReadWords(base, graphics + 100, route);
  ZIV_INFO(ziv::log::core(),
           "coop camera render frame: seq={} present={} updates={} submissions={} consumes={} applies={} "
           "effect_frames={} fallbacks={} graphics={:08X} readable={} route={:08X} groups={} techniques={}",
           sequence, Load(g_counters.presents), Load(g_counters.updates), Load(g_counters.submissions),
           Load(g_counters.consumes), Load(g_counters.applies), Load(g_counters.effect_frames),
           Load(g_counters.fallbacks), graphics, readable, route[0], t_frame.groups, t_frame.techniques);
}

void Effects(PPCContext& ctx, uint8_t* base) {
  const uint32_t owner = ctx.r3.u32;
  // The owner is taken above, and the log is written before the game's call, so the line shows the
  // effect state as the game is about to use it.
  if (!CameraProbeEnabled()) return sub_82776EB0_original(ctx, base);
  Count(g_counters.effect_frames);
  if (t_frame.logging) {
    uint32_t assets[6];
    const bool readable = ReadWords(base, owner + 80, assets);
    ZIV_INFO(ziv::log::core(),
             "coop camera effects: present={} owner={:08X} readable={} assets={:08X},{:08X},{:08X} count={} "
             "order={},{},{} mode={}",
             Load(g_counters.presents), owner, readable, assets[0], assets[1], assets[2],
             ReadGuestU32(base, owner + 316), ReadGuestU32(base, owner + 304), ReadGuestU32(base, owner + 308),
             ReadGuestU32(base, owner + 312), ReadGuestU32(base, owner + 336));
  }
  sub_82776EB0_original(ctx, base);
}

}  // namespace

void NoteCameraProbePresent() {
  if (CameraProbeEnabled()) Count(g_counters.presents);
}

void NoteCameraProbeGroup(uint32_t group, uint32_t subgroup, uint32_t caller) {
  if (!t_frame.logging || !CameraProbeEnabled()) return;
  // Counting goes on past the limit: a frame with 100 groups logs 96 group lines, yet its closing
  // line says groups=100.
  if (++t_frame.groups > 96) return;
  ZIV_INFO(ziv::log::core(), "coop camera render group: present={} ordinal={} group={} subgroup={} caller={:08X}",
           Load(g_counters.presents), t_frame.groups, group, subgroup, caller);
}

}  // namespace aerolith::coop

using namespace aerolith::coop;

// The gameplay camera update: the game's update, then the second camera and both players' status.
PPC_FUNC(sub_821808F8) { ObserveCamera(ctx, base); }

// The camera's submission into a view packet (r3 the owner, its packet at + 16).
PPC_FUNC(sub_82176698) {
  if (!CameraProbeEnabled()) return sub_82176698_original(ctx, base);
  const uint32_t owner = ctx.r3.u32, caller = uint32_t(ctx.lr);
  // Read before the submission, so the line names the packet the owner held on entry even if the
  // game changes that slot during the call.
  const uint32_t packet = ReadGuestU32(base, owner + 16);
  sub_82176698_original(ctx, base);
  const uint64_t sequence = Count(g_counters.submissions);
  if (Logged(sequence)) ObservePacket(base, owner, packet, caller, sequence, "submit");
}

// The view packet's consumption (r3 the owner, its packet at + 96).
PPC_FUNC(sub_82777150) {
  if (!CameraProbeEnabled()) return sub_82777150_original(ctx, base);
  const uint32_t owner = ctx.r3.u32, caller = uint32_t(ctx.lr);
  sub_82777150_original(ctx, base);
  const uint64_t sequence = Count(g_counters.consumes);
  if (Logged(sequence)) ObservePacket(base, owner, owner + 96, caller, sequence, "consume");
}

// The camera apply of one view of a graphics object: after the game's apply, the split camera is prepared, or
// else the camera preview applied.
PPC_FUNC(sub_82775AA0) {
  // Kept from entry because the game's apply may overwrite these registers, and the calls after it
  // all need them.
  const uint32_t graphics = ctx.r3.u32, view = ctx.r4.u32, caller = uint32_t(ctx.lr);
  sub_82775AA0_original(ctx, base);
  // Observed before the split or the preview can change the camera, so the logged position is the
  // one the game applied.
  if (CameraProbeEnabled()) ObserveApply(base, graphics, view, caller);
  if (PrepareSplitCamera(ctx, base, graphics, view, caller)) return;
  ApplyP2CameraPreview(ctx, base, graphics, view, caller);
}

// The fallback render groups.
PPC_FUNC(sub_827758F8) {
  if (CameraProbeEnabled()) {
    // Logged ahead of the game's call, while ctx.lr still holds the caller's return address.
    const uint64_t sequence = Count(g_counters.fallbacks);
    if (Logged(sequence)) {
      ZIV_INFO(ziv::log::core(),
               "coop camera fallback groups: seq={} present={} updates={} submissions={} consumes={} applies={} "
               "caller={:08X}",
               sequence, Load(g_counters.presents), Load(g_counters.updates), Load(g_counters.submissions),
               Load(g_counters.consumes), Load(g_counters.applies), uint32_t(ctx.lr));
    }
  }
  sub_827758F8_original(ctx, base);
}

// The render frame of the world view.
PPC_FUNC(sub_82776038) { RenderFrame(ctx, base); }

// The camera effects (r3 the effect owner).
PPC_FUNC(sub_82776EB0) { Effects(ctx, base); }

// A camera technique (r3 the effect, r4 the technique).
PPC_FUNC(sub_8277B998) {
  // The increment stands after the logging test, so techniques outside a logged frame are not
  // counted. It goes on past 16 for the frame line's total, though the lines themselves stop
  // there.
  if (CameraProbeEnabled() && t_frame.logging && ++t_frame.techniques <= 16) {
    ZIV_INFO(ziv::log::core(), "coop camera technique: present={} ordinal={} effect={:08X} technique={} caller={:08X}",
             Load(g_counters.presents), t_frame.techniques, ctx.r3.u32, ctx.r4.u32, uint32_t(ctx.lr));
  }
  sub_8277B998_original(ctx, base);
}
