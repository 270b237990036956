// The texture source probe and the hash replay: the start frame they read, the one-in-32 sampling within the probe's
// limits, the range-hash measurement's refusals and digests, and a replay of a real texture capture that ends with
// its report. Probe and replay state is per thread: each case runs on a thread of its own.
#include "native_renderer/diagnostics/texture_probes.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <xxhash.h>

#include <cstring>
#include <thread>

#include "base/memory.h"
#include "log_lines.h"

namespace {

namespace native = aerolith::native;

// Joins before it returns, so the callable may capture the caller's locals by reference, and its
// log lines are complete when the caller checks them.
template <typename F>
void OnItsOwnThread(F f) {
  std::thread thread(f);
  thread.join();
}

// The whole text must be digits: "12x", "-5" and " 7" fall back to 1800 instead of being read in
// part. The upper limit is inclusive, and "0" is a frame of its own, not a request for the
// default.
TEST(TextureReplayStartFrame, TakesAPlainDecimalUpToAMillionElse1800) {
  const struct {
    const char* text;
    uint64_t frame;
  } cases[] = {{nullptr, 1800}, {"", 1800},        {"12x", 1800},         {"2000000", 1800}, {"-5", 1800},
               {"0", 0},        {"42", 42},        {"1000000", 1000000}, {"1000001", 1800}, {" 7", 1800}};
  for (const auto& c : cases) {
    EXPECT_EQ(native::ParseTextureReplayStartFrame(c.text), c.frame) << (c.text ? c.text : "(unset)");
  }
}

TEST(TextureSourceProbe, SamplesEvery32ndTextureOf1To4MiBAndReportsOnceWhenItsWindowEnds) {
  ziv::graphics::test::LogLines logs;
  OnItsOwnThread([] {
    const uint64_t start = native::TextureReplayStartFrame();
    // This refused call must not count as a check: if it did, the 32nd check would already come at
    // i = 31 and the expectation there would fail.
    EXPECT_FALSE(native::SelectTextureSourceProbe("vulkan", start - 1, 2 << 20)) << "before the start frame";
    int selected = 0;
    for (int i = 1; i <= 96; ++i) {
      // The 64th check is 5 MiB: too large to be measured.
      selected += native::SelectTextureSourceProbe("vulkan", start, i == 64 ? 5u << 20 : 2u << 20);
      if (i == 31) EXPECT_EQ(selected, 0);
      if (i == 32) EXPECT_EQ(selected, 1);
    }
    // Checks 32, 64 and 96 are due for sampling, but the 64th is too large, so two are selected
    // and the report counts the other 94 of 96 as excluded.
    EXPECT_EQ(selected, 2);
    // This call closes the window and writes the report, which therefore carries frame start +
    // 120. It is not a check itself: the report still says 96.
    EXPECT_FALSE(native::SelectTextureSourceProbe("vulkan", start + 120, 2 << 20)) << "the window ended";
    // Frame start + 1 lies inside the window again, yet the probe does not reopen.
    EXPECT_FALSE(native::SelectTextureSourceProbe("vulkan", start + 1, 2 << 20)) << "done for good";
  });
  const auto lines = logs.Starting("native texture source probe: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("api=vulkan frame=" + std::to_string(native::TextureReplayStartFrame() + 120) +
                          " checks=96 selected=2 stable=0 changed=0 unreadable=0 excluded=94 unique_bases=0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" stride=32"), std::string::npos);
}

TEST(MeasureRangeHashCase, RefusesWhatItCannotTimeAndSumsTheChainedDigests) {
  std::vector<uint8_t> bytes(8192);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + 1);
  const std::span<const uint8_t> all(bytes), first(bytes.data(), 4096), second(bytes.data() + 4096, 4096);
  // Both lists cover the same 8192 bytes, once as two spans of 4096 and once as a single span,
  // which is the difference the measurement compares.
  const native::RangeHashCase good{{first, second}, {all}};
  const auto hash = native::TextureHash();
  const struct {
    const char* name;
    std::vector<native::RangeHashCase> cases;
    uint32_t repetitions, trials;
  } refused[] = {
      {"two trials", {good}, 4, 2},
      {"sixteen trials", {good}, 4, 16},
      {"no repetition", {good}, 0, 9},
      {"no case", {}, 4, 9},
      {"an empty list", {native::RangeHashCase{{first}, {}}}, 4, 9},
      {"an empty span", {native::RangeHashCase{{first, std::span<const uint8_t>()}, {all}}}, 4, 9},
  };
  for (const auto& c : refused) {
    const native::RangeHashMeasurement m = native::MeasureRangeHashCase(c.cases, hash, c.repetitions, c.trials);
    EXPECT_FALSE(m.ok) << c.name;
    // A refused measurement leaves its digest at 0, so it cannot pass for a result.
    EXPECT_EQ(m.digest_a, 0u) << c.name;
  }
  const std::vector<native::RangeHashCase> two = {good, good};
  const native::RangeHashMeasurement m = native::MeasureRangeHashCase(two, hash, 4, 9);
  ASSERT_TRUE(m.ok);
  // Within a list the hash of one span is the seed of the next, starting from 0. The two-span
  // digest therefore differs from one hash over the whole range, and the order of the spans
  // matters.
  const uint64_t level = XXH3_64bits_withSeed(second.data(), 4096, XXH3_64bits_withSeed(first.data(), 4096, 0));
  // The factor 2 stands for the two cases. The 4 repetitions and 9 trials affect the timing but
  // are not added to the digest.
  EXPECT_EQ(m.digest_a, 2 * level);
  EXPECT_EQ(m.digest_b, 2 * XXH3_64bits_withSeed(all.data(), all.size(), 0));
  EXPECT_GT(m.median_a_us, 0.0);
  // The control run hashes the same list on both sides. The two lists of this case give different
  // digests, so equal ones show that the second list was not used.
  const native::RangeHashMeasurement control = native::MeasureRangeHashCase(two, hash, 4, 3, true);
  EXPECT_EQ(control.digest_a, control.digest_b);
}

TEST(TextureHashReplay, CollectsATextureOnceAndReportsWhenItsWindowEnds) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  constexpr uint32_t kBase = 0x00800000;
  // i * 31 alone repeats every 256 bytes; adding the page number i >> 12 makes the 4 KiB pages
  // differ, so reading a wrong page changes the digest.
  for (uint32_t i = 0; i < (1u << 20); ++i) memory.TranslatePhysical(kBase)[i] = uint8_t(i * 31 + (i >> 12));
  // A tiled 512 x 512 k_8_8_8_8 texture: 1 MiB.
  const uint32_t fetch[6] = {2 | (16u << 22) | 0x80000000u, 6 | (2u << 6) | kBase, 511 | (511u << 13), 0x688 << 1,
                             0, 1u << 9};
  ziv::graphics::test::LogLines logs;
  OnItsOwnThread([&] {
    const uint64_t start = native::TextureReplayStartFrame();
    // The first call collects the texture, the second finds its key known and adds nothing, hence
    // cases=1, and the third ends the window and writes the report.
    native::MaybeReplayTextureHash(fetch, start, "vulkan", nullptr, memory);
    native::MaybeReplayTextureHash(fetch, start + 1, "vulkan", nullptr, memory);  // a key already seen
    native::MaybeReplayTextureHash(fetch, start + 120, "vulkan", nullptr, memory);
  });
  const auto lines = logs.Starting("native texture replay: ");
  ASSERT_EQ(lines.size(), 1u);
  const uint64_t start = native::TextureReplayStartFrame();
  // The level is 512 * 512 * 4 bytes = 1024 KiB. With a single level there is nothing to overlap,
  // so the level and union figures agree.
  EXPECT_NE(lines[0].find("api=vulkan frame=" + std::to_string(start + 120) + " first_frame=" +
                          std::to_string(start) +
                          " cases=1 overlap_cases=0 level_ranges=1 union_ranges=1 level_kb=1024 union_kb=1024 "
                          "repetitions=4 trials=9"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" stable=true "), std::string::npos) << lines[0];
  const auto digests = logs.Starting("native texture replay digests: api=vulkan level=");
  ASSERT_EQ(digests.size(), 1u);
  // One level read whole: both lists hash the same bytes from seed 0.
  const std::string whole = fmt::format("{:016X}", XXH3_64bits_withSeed(memory.TranslatePhysical(kBase), 1 << 20, 0));
  EXPECT_EQ(digests[0], "native texture replay digests: api=vulkan level=" + whole + " union=" + whole +
                            " control_a=" + whole + " control_b=" + whole);
}

}  // namespace
