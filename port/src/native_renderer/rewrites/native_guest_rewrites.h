// Host rewrites of hot guest functions: each runs as the game's own code (original), as the rewrite (native, the
// default) or both with the results compared (compare), chosen once per process from its environment variable.
// The mode type, how it is read, and the counting and logging every compare mode shares; the frustum test and the
// light test, whose results must equal the game's bit for bit.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::native {

enum class RewriteMode : uint32_t { kOriginal = 0, kNative = 1, kCompare = 2 };

// The variable's value as the C library's atoi reads it; 0, 1 and 2 are modes, anything else (unset or empty
// included) is native.
RewriteMode ReadRewriteMode(const char* variable_name);
RewriteMode ParseRewriteMode(const char* text);

// A rewrite's mode, read from its variable once (at the first call), and the game's code it falls back on; tests
// may set either in their place.
class RewriteSwitch {
 public:
  constexpr RewriteSwitch(const char* variable_name, PPCFunc* game_code)
      : variable_name_(variable_name), game_code_(game_code) {}
  // Asked on every call of a rewrite: inline, the variable read once behind it.
  RewriteMode mode() {
    const int forced = forced_mode_.load(std::memory_order_relaxed);
    if (forced >= 0) return RewriteMode(forced);
    const int read = read_mode_.load(std::memory_order_acquire);
    return read >= 0 ? RewriteMode(read) : ReadMode();
  }
  PPCFunc* game_code() const {
    PPCFunc* forced = forced_game_code_.load(std::memory_order_relaxed);
    return forced ? forced : game_code_;
  }
  void ForceModeForTesting(RewriteMode mode) { forced_mode_.store(int(mode)); }
  void ForceGameCodeForTesting(PPCFunc* game_code) { forced_game_code_.store(game_code); }

 private:
  const char* variable_name_;
  PPCFunc* game_code_;
  RewriteMode ReadMode();
  std::once_flag read_once_;
  std::atomic<int> read_mode_{-1};
  std::atomic<int> forced_mode_{-1};
  std::atomic<PPCFunc*> forced_game_code_{nullptr};
};

// The compare-mode counters of one rewrite; never reset.
struct RewriteCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> mismatches{0};
};

// One compared call: counts it, and on a mismatch counts that and says whether its message is to be logged (the
// first 20 are). Returns the mismatch number (0 when equal) and sets totals_due when the call count reached a
// multiple of totals_interval (a power of two).
struct CompareOutcome {
  uint64_t call = 0;
  uint64_t mismatch = 0;  // 0: the results agreed
  bool log_mismatch = false;
  bool totals_due = false;
};
CompareOutcome CountComparedCall(RewriteCounters& counters, bool equal, uint64_t totals_interval);

// The game's constants the tests read.
inline constexpr uint32_t kGameFloatC0 = 0x820013B8;
inline constexpr uint32_t kGameFloatC1 = 0x820013C0;
inline constexpr uint32_t kGameFloatK0 = 0x82021360;
inline constexpr uint32_t kLightMergeControl = 0x829112A0;

// The frustum test (guest 0x82319108): r3 = five planes, r4 = the point, r5 = the bias (radius in x); r3 = 1 when
// the sphere is not outside. Mode from KX_NATIVE_FRUSTUM_CULL.
void RunFrustumCull(PPCContext& ctx, uint8_t* base);
// The computation alone (no mode): 0 or 1.
uint32_t FrustumCullResult(PPCContext& ctx, uint8_t* base, uint32_t planes, uint32_t point, uint32_t bias);

// The light test's computation (guest 0x8231A5F8, whose replacement is the entry): r3 = owner, r4 = point, r5 =
// radius vector, r6 = light index, r7 = box minimum or 0, r8 = box maximum, r9 = box matrix. 0 or 1.
uint32_t RunLightTest(PPCContext& ctx, uint8_t* base);
// Whether the light-space box a..b (vectors in the translation's lane order: guest element i in lane 3 - i) passes
// the game's box test; slot is the 16-byte scratch slot its statics are assembled in.
bool TestLightSpaceBox(PPCContext& ctx, uint8_t* base, __m128 a, __m128 b, uint32_t slot);

struct LightTestCounters : RewriteCounters {
  std::atomic<uint64_t> cylinder_reject{0};
  std::atomic<uint64_t> light_index_nonzero{0};
  std::atomic<uint64_t> box1_reject{0};
  std::atomic<uint64_t> no_box_accept{0};
  std::atomic<uint64_t> box2{0};
  std::atomic<uint64_t> box2_accept{0};
};
RewriteCounters& FrustumCullCounters();
LightTestCounters& LightTestCounter();

// The instance pass of the level-of-detail rewrites (guest 0x823055A8): r3 = the instance set, r4 = its model.
// Mode from KX_NATIVE_INSTANCE_LOD.
void RunInstanceLod(PPCContext& ctx, uint8_t* base);
// The pass in host code; false (nothing written) for a bucket count of 0 or above 5.
bool BucketInstances(PPCContext& ctx, uint8_t* base);

struct InstanceLodCapture {
  uint32_t r3 = 0;
  uint32_t flags = 0;
  uint32_t counts[5] = {};
  std::vector<uint8_t> bucket_bytes;
  std::vector<uint8_t> light_bytes;
};
// What the pass left for the instance set obj (bucket addresses as they were before it); false when the set has
// more than five buckets.
bool CaptureInstanceLodResult(uint8_t* base, uint32_t obj, uint32_t r3, const uint32_t (&buckets)[5],
                              InstanceLodCapture& capture);
RewriteCounters& InstanceLodCounters();

// The object pass (guest 0x82305B88): r3 = the object. Native mode is the pass in host code; compare mode runs the
// game's code, then recomputes the sphere, frustum and light results as a shadow and checks them. Mode from
// KX_NATIVE_OBJECT_LOD.
namespace object_lod {
void Shadow(PPCContext& ctx, uint8_t* base);
}  // namespace object_lod
// The object's bounding sphere into the guest frame: radius vector at +0x90, the local sphere at +0xB0 and the
// world sphere at +0x70, each w taken from with_w (host lane order).
void ObjectSphereToWorld(PPCContext& ctx, uint8_t* base, uint32_t obj, uint32_t model, uint32_t frame,
                         __m128 with_w);
RewriteCounters& ObjectLodCounters();

namespace guest_rewrites_testing {
void SetObjectLodMode(RewriteMode mode);
void SetObjectLodGameCode(PPCFunc* game_code);
void SetInstanceLodMode(RewriteMode mode);
void SetInstanceLodGameCode(PPCFunc* game_code);
// In place of the modes read from the environment, and of the game's code (null: the kept translation).
void SetFrustumCullMode(RewriteMode mode);
void SetLightTestMode(RewriteMode mode);
void SetFrustumCullGameCode(PPCFunc* game_code);
void SetLightTestGameCode(PPCFunc* game_code);
}  // namespace guest_rewrites_testing

}  // namespace aerolith::native

PPC_EXTERN_FUNC(sub_8231A5F8);
