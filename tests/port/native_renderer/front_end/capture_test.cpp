// The hook-call capture and the handoff/unlock audits, in a program of their own: both are switched on once per
// process (the capture setting and the audit's environment switch are read at first use).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/texture_layout.h"
#include "native_renderer/diagnostics/handoff_audit.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/native_hooks.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;

fs::path CapturePath() { return fs::temp_directory_path() / ("native_capture_test_" + std::to_string(getpid()) + ".json"); }

class CaptureAndAuditOn : public ::testing::Environment {
 public:
  void SetUp() override {
    // A file an earlier process of the same id left does not count, and the capture's own write at exit (registered
    // later, so run earlier) is removed after it.
    fs::remove(CapturePath());
    std::atexit([] { fs::remove(CapturePath()); });
    FLAGS_kx_native_capture = true;
    FLAGS_kx_native_capture_out_storage_() = CapturePath().string();
    setenv("KX_NATIVE_RESOURCE_UNLOCK_AUDIT", "1", 1);
  }
  void TearDown() override { fs::remove(CapturePath()); }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CaptureAndAuditOn);

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    sink->set_pattern("%v");
    ziv::AddSink(sink);
  }
  void TearDown() override { ziv::RemoveSink(sink); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& e : sink->TakeSnapshot().entries) out.push_back(e.text);
    return out;
  }
  std::shared_ptr<ziv::LogCaptureSink> sink = std::make_shared<ziv::LogCaptureSink>();
};

using Capture = Logged;

TEST_F(Capture, CountsSamplesSwapsAndDeviceGlobalsAndWritesAtTheThirtiethSwap) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  uint8_t* base = memory.virtual_membase();
  constexpr uint32_t kDevice = 0x8296E0A0;
  for (uint32_t global : {0x82000100u, 0x829A0E1Cu}) {
    const uint32_t be = __builtin_bswap32(kDevice);
    std::memcpy(base + global, &be, 4);
  }
  for (uint32_t i = 0; i < 12; ++i) RecordHookCall("DrawVertices", kDevice, 10 + (i % 9));  // 9 distinct: 8 kept
  RecordHookCall("NotARole", 1, 2);  // counted, never written
  SwapCapture(base, 0, 0);           // a swap without a device: no device, no scan
  for (uint32_t swap = 2; swap <= 29; ++swap) SwapCapture(base, kDevice, swap);
  EXPECT_FALSE(fs::exists(CapturePath()));
  SwapCapture(base, kDevice, 30);
  ASSERT_TRUE(fs::exists(CapturePath()));
  const std::string text = ReadFile(CapturePath());
  EXPECT_EQ(text, CaptureJsonText());
  std::string samples;
  for (uint32_t v = 10; v < 18; ++v) samples += fmt::format("{}[\"8296E0A0\", \"{:08X}\"]", v == 10 ? "" : ", ", v);
  std::string swap_samples = "[\"00000000\", \"00000000\"]";
  for (uint32_t v = 2; v <= 8; ++v) swap_samples += fmt::format(", [\"8296E0A0\", \"{:08X}\"]", v);
  auto role = [](const char* name, const char* address, bool absent, uint64_t calls, const char* per_swap,
                 const std::string& s) {
    return fmt::format(
        "    {{\"role\": \"{}\", \"address\": \"{}\", \"confirmed\": true, \"absent\": {}, \"calls\": {}, "
        "\"calls_per_swap\": {}, \"samples\": [{}]}}",
        name, address, absent, calls, per_swap, s);
  };
  EXPECT_NE(text.find("{\n  \"swaps\": 30,\n  \"profile_confirmed\": true,\n  \"roles\": [\n" +
                      role("DrawVertices", "820FBBF8", false, 12, "0.40", samples) + ",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(role("GpuBeginShaderConstantF4", "82861150", true, 0, "0.00", "")), std::string::npos);
  EXPECT_NE(text.find(role("Swap", "82112050", false, 30, "1.00", swap_samples)), std::string::npos);
  EXPECT_NE(text.find(role("FloatCopyPS", "820F4A30", false, 0, "0.00", "") +
                      "\n  ],\n  \"devices\": [\"8296E0A0\"],\n  \"device_pointer_globals\": [\"82000100\", "
                      "\"829A0E1C\"],\n  \"anomalies\": [\n  ]\n}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("NotARole"), std::string::npos);
  // Swaps 31 to 149 do not write; the 150th does.
  fs::remove(CapturePath());
  for (uint32_t swap = 31; swap < 150; ++swap) SwapCapture(base, kDevice, swap);
  EXPECT_FALSE(fs::exists(CapturePath()));
  SwapCapture(base, kDevice, 150);
  EXPECT_TRUE(fs::exists(CapturePath()));
  EXPECT_NE(FirstSwapTimeNs.load(), 0);
  EXPECT_EQ(Lines().front(), "kx_native_capture: recording hook calls to '" + CapturePath().string() + "'");
}

TEST_F(Capture, AnAnomalyValueIsLoggedOnceAndAtMostSixteenPerText) {
  for (uint32_t v = 0; v < 17; ++v) LogCaptureAnomalyOnce("CreateShader container not recognised", 0x4A0B0000 + v);
  LogCaptureAnomalyOnce("CreateShader container not recognised", 0x4A0B0000);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "native hooks: CreateShader container not recognised (4A0B0000); check game_profile");
  const std::string text = CaptureJsonText();
  EXPECT_NE(text.find("\"anomalies\": [\n    {\"what\": \"CreateShader container not recognised\", \"values\": "
                      "[\"4A0B0000\", \"4A0B0001\""),
            std::string::npos);
  EXPECT_EQ(text.find("4A0B0010"), std::string::npos);
}

// ---- Audits ----

class Audit : public Logged {
 protected:
  void SetUp() override {
    Logged::SetUp();
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
  }
  void Put32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(base + a, &v, 4);
  }
  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
};

PPC_FUNC(ReturnZero) { ctx.r3.u64 = 0; }
PPC_FUNC(CallsHandoffAgain) {
  ctx.lr = 0x82000000;
  sub_824707B0(ctx, base);
}

TEST_F(Audit, HandoffPlanesMatchMissAndCompleteAGroup) {
  // The handoff object, its vtable (targets in slots 18 and 19) and a descriptor of kind 1 with three planes.
  constexpr uint32_t object = 0x82100000, vtable = 0x82100100, descriptor = 0x82100200;
  Put32(object, vtable);
  Put32(vtable + 72, 0x8247E9D0);
  Put32(vtable + 76, 0x82480D80);
  Put32(descriptor, 1);
  for (int i = 0; i < 3; ++i) Put32(descriptor + 12 + 4 * i, 0xA0100000 + 0x10000 * i);
  PPCContext ctx{};
  ctx.r3.u64 = object;
  ctx.r4.u64 = descriptor;
  ctx.lr = 0x8235CB5C;
  RunFrameHandoff(ctx, base, ReturnZero);
  auto unlock = [&](uint32_t caller, uint32_t page) {
    PPCContext c{};
    c.r3.u64 = 0x82200000;
    c.r4.u64 = page;
    c.lr = caller;
    RunResourceUnlock(c, base, ReturnZero);
  };
  unlock(0x8235CBD4, 0xA0100000);  // plane 0
  unlock(0x8235CBD4, 0xA0100000);  // plane 0 again: a miss
  unlock(0x8235CBE0, 0xA0110000);
  unlock(0x8235CBEC, 0xA0120000);  // the third plane completes the group
  unlock(0x8235CBEC, 0xA0120000);  // nothing pending now
  auto c = UnlockAuditSnapshot();
  EXPECT_EQ(c.handoff[0], 1u);   // calls
  EXPECT_EQ(c.handoff[2], 1u);   // nonnegative
  EXPECT_EQ(c.handoff[8], 3u);   // plane_matches
  EXPECT_EQ(c.handoff[9], 1u);   // plane_misses
  EXPECT_EQ(c.handoff[10], 1u);  // unattributed
  EXPECT_EQ(c.handoff[11], 1u);  // groups
  EXPECT_EQ(c.unlock[0], 5u);    // calls
  EXPECT_EQ(c.unlock[2], 0u);    // the resource is readable guest memory (all zero)
  EXPECT_EQ(c.unlock[4], 5u);    // not a texture: other, yet its caller is counted
  EXPECT_EQ(c.callers, 3u);
  EXPECT_EQ(c.producer[0], 5u);  // no producer at 0x829761D4

  // A handoff called inside another is nested and leaves no pending record of its own; the outer one's stands.
  ctx.r3.u64 = object;
  ctx.r4.u64 = descriptor;
  ctx.lr = 0x8235CB5C;
  RunFrameHandoff(ctx, base, CallsHandoffAgain);
  c = UnlockAuditSnapshot();
  EXPECT_EQ(c.handoff[6], 1u);  // nested
  unlock(0x8235CBD4, 0xA0100000);
  EXPECT_EQ(UnlockAuditSnapshot().handoff[8], 4u);  // the outer handoff's plane 0

  FlushResourceUnlockAudit(120);
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "native frame handoff unlock: seq=1 plane=0 object=82200000 base=A0100000 result=00000000 mask=1"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "native frame handoff audit: frame=120 calls=3 returns=3 nonnegative=3 negative=0 unreadable=0 "
                      "unsupported=0 nested=1 abandoned=0 plane_matches=4 plane_misses=1 unattributed=1 groups=1 "
                      "cumulative=true"),
            lines.end());
}

TEST_F(Audit, UnreadableObjectsAreCountedNotRead) {
  PPCContext ctx{};
  ctx.r3.u64 = 0xFFFFFFF0;  // beyond the 52-byte window
  ctx.lr = 0x82300000;
  RunResourceUnlock(ctx, base, ReturnZero);
  ctx.r3.u64 = 0xFFFFFFFF;  // handoff object without room for its vtable word
  ctx.r4.u64 = 0;
  RunFrameHandoff(ctx, base, ReturnZero);
  const auto c = UnlockAuditSnapshot();
  EXPECT_EQ(c.unlock[2], 1u);
  EXPECT_EQ(c.handoff[4], 1u);
}

// A resource unlocked with a texture fetch constant of its own base and mip pages is a candidate: its fetch and the
// memory ranges it covers are kept (detailed once), the producer behind the planes is sampled, and a later texture
// validation of the same fetch and ranges matches both. The audit's counts are cumulative over the process.
TEST_F(Audit, UnlockCandidatesMatchTheirValidationAndTheProducerIsSampled) {
  constexpr uint32_t producer = 0x82400000, vtable = 0x82400100, resource = 0x82500000;
  Put32(0x829761D4, producer);
  Put32(producer, vtable);
  Put32(vtable + 72, 0x8247E9D0);
  Put32(vtable + 76, 0x82480D80);
  // A linear 64 x 64 8:8:8:8 texture at physical 0x100000, one level.
  const uint32_t fetch[6] = {2 | (2u << 22), 6 | 0x100000, 63 | (63u << 13), 0x688 << 1, 0, 1u << 9};
  for (int i = 0; i < 6; ++i) Put32(resource + 0x1C + 4 * i, fetch[i]);
  auto unlock = [&](uint32_t caller, uint32_t page, uint32_t mip) {
    PPCContext c{};
    c.r3.u64 = resource;
    c.r4.u64 = page;
    c.r5.u64 = mip;
    c.lr = caller;
    RunResourceUnlock(c, base, ReturnZero);
  };
  const auto before = UnlockAuditSnapshot();
  unlock(0x8235CBD4, 0x100000, 0);
  unlock(0x8235CBD4, 0x100000, 0);  // the same fetch again: counted, not detailed again
  unlock(0x82300010, 0x200000, 0);  // its base is not the page unlocked: not a candidate
  auto c = UnlockAuditSnapshot();
  EXPECT_EQ(c.unlock[1] - before.unlock[1], 2u);  // candidates
  EXPECT_EQ(c.unlock[4] - before.unlock[4], 1u);  // other
  EXPECT_EQ(c.unlock[6] - before.unlock[6], 1u);  // details
  EXPECT_EQ(c.fetches - before.fetches, 1u);
  EXPECT_EQ(c.range_sets - before.range_sets, 1u);
  EXPECT_EQ(c.producers - before.producers, 1u);
  EXPECT_EQ(c.producer[0], before.producer[0]);  // the producer was readable both times

  std::vector<MemoryRange> ranges;
  std::string error;
  ASSERT_TRUE(GetTextureMemoryRanges(fetch, ranges, error)) << error;
  ObserveTextureValidationForUnlockAudit(fetch, ranges);
  ObserveTextureValidationForUnlockAudit(fetch, ranges);  // matches again, but only the first time is new
  uint32_t other[6];
  std::copy(fetch, fetch + 6, other);
  other[2] = 31 | (31u << 13);  // 32 x 32: another fetch, other ranges
  std::vector<MemoryRange> otherRanges;
  ASSERT_TRUE(GetTextureMemoryRanges(other, otherRanges, error)) << error;
  ObserveTextureValidationForUnlockAudit(other, otherRanges);
  c = UnlockAuditSnapshot();
  EXPECT_EQ(c.unlock[8] - before.unlock[8], 3u);    // validation_checks
  EXPECT_EQ(c.unlock[9] - before.unlock[9], 2u);    // matched_checks
  EXPECT_EQ(c.unlock[10] - before.unlock[10], 1u);  // matched_fetches
  EXPECT_EQ(c.unlock[12] - before.unlock[12], 2u);  // matched_range_checks
  EXPECT_EQ(c.unlock[13] - before.unlock[13], 1u);  // matched_range_sets

  FlushResourceUnlockAudit(240);
  const auto lines = Lines();
  const std::string words = "fetch=00800002,00100006,0007E03F,00000D10,00000000,00000200";
  for (const std::string& line :
       std::initializer_list<std::string>{"native resource unlock candidate: object=82500000 caller=8235CBD4 base=00100000 mip=00000000 bytes=16384 ranges=1 " + words,
        std::string("native texture producer sampled: object=82400000 vtable=82400100 target=8247E9D0 next_target=82480D80 "
                    "caller=8235CBD4 plane=82500000"),
        "native resource unlock validated fetch: base=00100000 mip=00000000 " + words,
        "native resource unlock validated ranges: base=00100000 mip=00000000 ranges=1 " + words}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  const std::string producerAudit =
      "native texture producer audit: frame=240 object=82400000 vtable=82400100 target=8247E9D0 next_target=82480D80 samples=2 ";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(producerAudit, 0) == 0; }), 1);
}

}  // namespace
