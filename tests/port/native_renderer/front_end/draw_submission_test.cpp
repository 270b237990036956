// Host-side draw submission: golden streams (padding included), shader-state words, refusals that leave guest
// memory as it was, and the round trip through the sync-only consumer.
#include "native_renderer/front_end/draw_submission.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/front_end/native_bridge.h"
#include "native_renderer/front_end/native_graphics_system.h"

namespace {

using aerolith::native::TryNativeDrawSubmission;

constexpr uint32_t kDevice = 0x82010000;
constexpr uint32_t kRing = 0xA0100000;  // physical 0x00100000
constexpr uint32_t kIndexBuffer = 0x82018100;

class DrawSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
    aerolith::native::NativeRendererMode.store(1);
    SetRing(kRing - 4 + 0x40, kRing + 0xF000, kRing + 0xE000);
  }
  void TearDown() override { aerolith::native::NativeRendererMode.store(0); }
  void Put32(uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(base + a, &v, 4);
  }
  void Put64(uint32_t a, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(base + a, &v, 8);
  }
  uint32_t Get32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, base + a, 4);
    return __builtin_bswap32(v);
  }
  void SetRing(uint32_t write, uint32_t hard, uint32_t soft) {
    Put32(kDevice + 0x28, write);
    Put32(kDevice + 0x2C, hard);
    Put32(kDevice + 0x30, soft);
  }
  // Runs the draw; returns the words it put into the ring (empty when it declined).
  std::vector<uint32_t> Draw(bool indexed, uint32_t prim, uint32_t offset, uint32_t count, uint32_t start = 0) {
    PPCContext ctx{};
    ctx.r3.u64 = kDevice;
    ctx.r4.u64 = prim;
    ctx.r5.u64 = offset;
    if (indexed) {
      ctx.r6.u64 = start;
      ctx.r7.u64 = count;
    } else {
      ctx.r6.u64 = count;
    }
    const uint32_t w = Get32(kDevice + 0x28);
    if (!TryNativeDrawSubmission(ctx, base, indexed)) return {};
    std::vector<uint32_t> words;
    for (uint32_t a = w + 4; a < Get32(kDevice + 0x28) + 4; a += 4) words.push_back(Get32(a));
    return words;
  }
  std::vector<uint8_t> Snapshot() {
    std::vector<uint8_t> bytes(base + kDevice, base + kDevice + 0x5700);
    bytes.insert(bytes.end(), base + kRing, base + kRing + 0x10000);
    return bytes;
  }

  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
};

TEST_F(DrawSubmission, ADrawWithoutDirtyStateWritesTheDrawAlone) {
  Put64(kDevice + 0x00, 0);
  EXPECT_EQ(Draw(false, 4, 7, 3), (std::vector<uint32_t>{0x00002102, 7, 0xC0012201, 0, 0x00030084}));
  // Indexed, 16-bit indices from the index buffer object, with a visibility query.
  Put32(kDevice + 0x2F84, kIndexBuffer);
  Put32(kIndexBuffer + 0x00, 0x40000000);  // endian mode 2
  Put32(kIndexBuffer + 0x18, 0x82020000);
  base[kDevice + 0x2E8B] = 2;
  base[kDevice + 0x2E4A + 2] = 0x45;
  EXPECT_EQ(Draw(true, 4, 9, 6, 10),
            (std::vector<uint32_t>{0x00002102, 9, 0xC0032201, 0x105, 0x00060004, 0x02020014, 0x80000006}));
  // 32-bit indices.
  Put32(kIndexBuffer + 0x00, 0x80000000);
  base[kDevice + 0x2E8B] = 0;
  EXPECT_EQ(Draw(true, 5, 0, 6, 1), (std::vector<uint32_t>{0x00002102, 0, 0xC0032201, 0, 0x00060805, 0x02020004, 12}));
}

TEST_F(DrawSubmission, RunsArePaddedToTheirAlignmentAndSplitAtGaps) {
  for (uint32_t i = 0; i < 64; ++i) Put32(kDevice + 0x700 + 4 * i, 0x3F800000 + i);
  // Write pointer W with W + 0 = 0 (mod 16): the 16-word run needs two fillers.
  SetRing(kRing + 0x100 - 0, kRing + 0xF000, kRing + 0xE000);
  Put64(kDevice + 0x00, 1ull << 63);
  auto words = Draw(false, 4, 0, 3);
  ASSERT_GE(words.size(), 19u);
  EXPECT_EQ(words[0], 0x80000000u);
  EXPECT_EQ(words[1], 0x80000000u);
  EXPECT_EQ(words[2], 0x000F4000u);
  EXPECT_EQ(words[3], 0x3F800000u);
  EXPECT_EQ(words[18], 0x3F80000Fu);
  // W = 8 (mod 16): none; two separate bits give two packets.
  SetRing(kRing + 0x208, kRing + 0xF000, kRing + 0xE000);
  Put64(kDevice + 0x00, (1ull << 63) | (1ull << 61));
  words = Draw(false, 4, 0, 3);
  EXPECT_EQ(words[0], 0x000F4000u);
  EXPECT_EQ(words[17], 0x80000000u);  // the second run's fillers: position 8 + 68 = 76 = 12 (mod 16)
  EXPECT_EQ(words[18], 0x80000000u);
  EXPECT_EQ(words[19], 0x80000000u);
  EXPECT_EQ(words[20], 0x000F4020u);
  // A 6-word fetch-constant run at W = 4 (mod 8) takes one filler, then the fixed trailer words.
  for (uint32_t i = 0; i < 6; ++i) Put32(kDevice + 0x400 + 4 * i, 0x48000000 + i);
  SetRing(kRing + 0x304, kRing + 0xF000, kRing + 0xE000);
  Put64(kDevice + 0x10, 1ull << 43);
  words = Draw(false, 4, 0, 3);
  const std::vector<uint32_t> expected = {0x80000000, 0x00054800, 0x48000000, 0x48000001, 0x48000002, 0x48000003,
                                          0x48000004, 0x48000005, 0x00025000, 0, 0x00025000, 0,
                                          0x00002102, 0, 0xC0012201, 0, 0x00030084};
  EXPECT_EQ(words, expected);
}

TEST_F(DrawSubmission, AShaderStateDrawWritesTheEventAndRegister2203AndKeepsTheDeviceBytes) {
  constexpr uint32_t vs = 0x82016000, ps = 0x82017000;
  Put32(kDevice + 0x3080, vs);
  Put32(kDevice + 0x3084, ps);
  Put32(kDevice + 0x2D10, 0x82018000);
  base[kDevice + 0x28D7] = 4;
  Put32(vs + 64, 0x100);
  Put32(ps + 896, 0x200);
  Put32(vs + 0x100 + 60, 0x00ABCDEF);
  Put32(ps + 0x200 + 892, 0x00FBCDEF);  // equal in the low 19 bits
  Put32(kDevice + 0x28C0, 0x00000007);   // shadow of 0x2203
  base[kDevice + 0x2D3D] = 0x10;         // rule: h from bit 4
  base[kDevice + 0x2A39] = 0x04;         // event requested
  Put64(kDevice + 0x10, 1ull << 49);
  EXPECT_EQ(Draw(false, 4, 0, 3),
            (std::vector<uint32_t>{0xC0004600, 0x0F, 0x00002203, 6, 0x00002102, 0, 0xC0012201, 0, 0x00030084}));
  EXPECT_EQ(Get32(kDevice + 0x28C0), 6u);
  EXPECT_EQ(base[kDevice + 0x2A39], 0u);
  // Metadata that differ refuse the draw (reason 7) and leave everything as it was.
  Put64(kDevice + 0x10, 1ull << 49);
  Put32(ps + 0x200 + 892, 0x00000001);
  const auto before = Snapshot();
  const uint64_t refused = aerolith::native::ThreadXdkDrawStats().reasons[7];
  EXPECT_TRUE(Draw(false, 4, 0, 3).empty());
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(aerolith::native::ThreadXdkDrawStats().reasons[7], refused + 1);
}

TEST_F(DrawSubmission, RefusalsLeaveRingAndDeviceUnchanged) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint32_t count;
    int reason;  // the refusal reason counted; -1: a ring check (counted as ring full, reason 0)
  } cases[] = {
      {"count of 65536", [] {}, 65536, 1},
      {"device refuses every draw", [&] { base[kDevice + 0x2A38] = 0x02; }, 3, 1},
      {"group B bit 0", [&] { Put64(kDevice + 0x18, 1); }, 3, 1},
      {"bit 8 without a shader-state shape", [&] { Put64(kDevice + 0x10, 1ull << 8); }, 3, 1},
      {"a shader-state draw without shaders", [&] { Put64(kDevice + 0x10, 1ull << 49); }, 3, 2},
      {"write pointer at the hard limit", [&] { SetRing(kRing + 0x100, kRing + 0x100, kRing + 0x100); }, 3, -1},
      {"ring straddles 0xE0000000", [&] { SetRing(0xDFFFFF00, 0xE0000100, 0xE0000100); }, 3, -1},
      {"ring over the device block", [&] { SetRing(kDevice + 0x100, kDevice + 0x200, kDevice + 0x200); }, 3, -1},
      {"past the soft limit", [&] {
         Put64(kDevice + 0x00, 1ull << 63);
         SetRing(kRing + 0x100, kRing + 0xF000, kRing + 0x110);
       }, 3, 15},
      {"a run past the hard limit", [&] {
         Put64(kDevice + 0x00, ~0ull);
         SetRing(kRing + 0x100, kRing + 0x900, kRing + 0xF000);
       }, 3, 15},
      {"longer than the hard-limit space", [&] { SetRing(kRing + 0x100, kRing + 0x110, kRing + 0xF000); }, 3, 16},
  };
  for (const Case& c : cases) {
    std::memset(base + kDevice, 0, 0x5700);
    SetRing(kRing + 0x40, kRing + 0xF000, kRing + 0xE000);
    c.arrange();
    const auto before = Snapshot();
    const auto stats = aerolith::native::ThreadXdkDrawStats();
    EXPECT_TRUE(Draw(false, 4, 0, c.count).empty()) << c.what;
    EXPECT_EQ(Snapshot(), before) << c.what;
    const auto& after = aerolith::native::ThreadXdkDrawStats();
    const int reason = c.reason < 0 ? 0 : c.reason;
    EXPECT_EQ(after.reasons[reason], stats.reasons[reason] + 1) << c.what;
    const size_t outcome = (c.reason < 0 || c.reason >= 15) ? 2 : 1;
    EXPECT_EQ(after.outcomes[outcome], stats.outcomes[outcome] + 1) << c.what;
  }
  // An index buffer address of 0 is declined before anything is counted.
  Put32(kDevice + 0x2F84, 0);
  const auto stats = aerolith::native::ThreadXdkDrawStats();
  EXPECT_TRUE(Draw(true, 4, 0, 3).empty());
  EXPECT_EQ(aerolith::native::ThreadXdkDrawStats().outcomes[2], stats.outcomes[2]);
}

TEST_F(DrawSubmission, EveryThreadReportsAt65536DrawsWhatItRefused) {
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  sink->set_pattern("%v");
  ziv::AddSink(sink);
  // A shader reload (mask D) without shader objects, on a thread of its own so that its statistics start at 0.
  std::thread([&] {
    for (int i = 0; i < 65536; ++i) {
      Put64(kDevice + 0x10, (1ull << 49) | (1ull << 51) | (1ull << 52));
      ASSERT_TRUE(Draw(false, 4, 0, 3).empty());
    }
  }).join();
  std::vector<std::string> lines;
  for (auto& e : sink->TakeSnapshot().entries) lines.push_back(e.text);
  ziv::RemoveSink(sink);
  const std::vector<std::string> expected = {
      "native XDK draw ring: write=A010003C hard_limit=A010F000 soft_limit=A010E000 mapped=true",
      "native XDK draw submission: submitted=0 unsupported_state=65536 ring_full=0 (thread cumulative)",
      "native XDK unsupported: count=0 flags=0 layout=0 top_state=b49:65536 top_context=b0:0 top_misc=b46:0 "
      "shader_mask=D:65536",
      "native XDK shader masks: 1=0 2=0 3=0 5=0 9=0 B=0 D=65536 F=0",
      "native XDK shader D/F branches: D simple=0 cache08520=0 direct08300=0 unreadable=65536 ; F simple=0 "
      "cache08520=0 direct08300=0 unreadable=0",
      "native XDK shader D/F cache: D hit=0 miss=0 ps_alt=0 program=0 ; F hit=0 miss=0 ps_alt=0 program=0",
      "native XDK refusal reasons: gen_unsupported=0 miss_ptr=65536 mode_not_4=0 dev_flags=0 prog_bit48=0 "
      "ps_alt20=0 meta_diff=0 heavy_ps40=0 dev10808_80=0 vs_list=0 ps_list=0 cache_tag=0 cache_mask=0 unreadable=0 "
      "ring_limit=0 ring_full=0",
      "native XDK shader mask3 signature: 0x00:0 [ps=0 vs=0 aux=0 f10808_40=0 f10810_80=0 f10810_40=0 state8=0 mode5=0]",
      "native XDK shader mask3 branch: mode=0:0 metadata_same=0 metadata_diff=0 ps_primary=0 ps_alt=0 unreadable=0",
      "native XDK shader mask3 RT branch: simple=0 complex=0"};
  EXPECT_EQ(lines, expected);
}

// Type-0 packets of a stream decoded on their own (the consumer leaves render state alone, so it cannot show it).
std::map<uint32_t, uint32_t> DecodeRegisterWrites(const std::vector<uint32_t>& words) {
  std::map<uint32_t, uint32_t> registers;
  for (size_t i = 0; i < words.size();) {
    const uint32_t h = words[i++];
    const uint32_t count = ((h >> 16) & 0x3FFF) + 1;
    switch (h >> 30) {
      case 0:
        for (uint32_t k = 0; k < count; ++k) registers[(h & 0x7FFF) + ((h & 0x8000) ? 0 : k)] = words[i++];
        break;
      case 2:
        break;
      case 3:
        i += count;
        break;
      default:
        ADD_FAILURE() << "type 1 in a draw stream";
    }
  }
  return registers;
}

TEST_F(DrawSubmission, TheStreamRoundTripsIntoTheDeviceShadowsAndThroughTheConsumer) {
  // Every group dirty with distinct shadow values.
  for (uint32_t off = 0x400; off < 0x3000; off += 4) Put32(kDevice + off, 0xA0000000u | off);
  Put64(kDevice + 0x00, 0xF0F0000000000001ull);
  Put64(kDevice + 0x08, 0x8000000000000003ull);
  // Bit 8 (register 0x2203) counts as shader state, so the plain draw leaves it out.
  Put64(kDevice + 0x10, (0x1Full << 44) | (0xFFFFFFFFull << 12) | 0xEFF);
  Put64(kDevice + 0x18, 0x0FFFFFFFFFFFFFFEull);
  Put64(kDevice + 0x20, 0x00003FFFFFFFFFFFull);
  const auto words = Draw(false, 4, 0, 3);
  ASSERT_FALSE(words.empty());
  const auto registers = DecodeRegisterWrites(words);
  auto shadow = [&](uint32_t offset) { return Get32(kDevice + offset); };
  auto expect_run = [&](uint32_t first, uint32_t count, uint32_t shadow_offset) {
    for (uint32_t k = 0; k < count; ++k) {
      auto it = registers.find(first + k);
      ASSERT_NE(it, registers.end()) << std::hex << first + k;
      EXPECT_EQ(it->second, shadow(shadow_offset + 4 * k)) << std::hex << first + k << " " << shadow_offset + 4 * k;
    }
  };
  for (uint32_t i : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u, 63u}) expect_run(0x4000 + 16 * i, 16, 0x700 + 64 * i);
  for (uint32_t i : {0u, 62u, 63u}) expect_run(0x4400 + 16 * i, 16, 0x1700 + 64 * i);
  expect_run(0x2200, 3, 0x28B4);
  expect_run(0x2204, 8, 0x28C4);
  expect_run(0x4800, 6 * 32, 0x400);
  expect_run(0x2180, 5, 0x28A0);
  expect_run(0x4900, 40, 0x2700);
  expect_run(0x2100, 2, 0x284C);
  expect_run(0x2103, 18, 0x2858);
  EXPECT_EQ(registers.at(0x2102), 0u);  // the draw's own write of the index offset comes last
  expect_run(0x2000, 16, 0x2800);
  expect_run(0x2280, 21, 0x28E4);
  expect_run(0x2300, 38, 0x2938);
  expect_run(0x2380, 8, 0x29D0);
  EXPECT_EQ(registers.count(0x4000 + 16 * 4), 0u);  // a clean bit writes nothing
  for (uint32_t off = 0; off < 0x28; off += 4) EXPECT_EQ(Get32(kDevice + off), 0u);
  EXPECT_EQ(Get32(kDevice + 0x2D30), 0xFFFFFFFFu);

  // The consumer walks the same stream from the ring: every packet well formed, nothing left over.
  auto sink = std::make_shared<ziv::LogCaptureSink>();
  ziv::AddSink(sink);
  aerolith::native::D3D12NativeGraphicsSystem gs(0);
  gs.AttachMemory(&memory);
  gs.set_running(true);
  gs.InitializeRingBuffer(kRing & 0x1FFFFFFF, 13);
  // The stream started at ring dword 0x40 / 4 + 1; the words before it are fillers.
  for (uint32_t i = 0; i < 0x40 / 4; ++i) Put32(kRing + 4 * i, 0x80000000u);
  const uint32_t end = (Get32(kDevice + 0x28) + 4 - kRing) / 4;
  gs.WriteMmioRegister(0x7FC80000 + 4 * aerolith::native::gpu_register::kCpRbWptr, end);
  EXPECT_TRUE(gs.ConsumeRing());
  EXPECT_EQ(gs.read_pointer(), end);
  for (auto& e : sink->TakeSnapshot().entries) EXPECT_EQ(e.text.find("bad PM4 packet"), std::string::npos) << e.text;
  ziv::RemoveSink(sink);
}

}  // namespace
