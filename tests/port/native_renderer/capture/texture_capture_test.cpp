// Texture captures: the memory a fetch constant covers, copies of it, and the cache that decides per command and
// frame whether a texture is read again.
#include "native_renderer/capture/texture_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include "base/memory.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/pm4_mirror.h"

namespace {

namespace native = aerolith::native;
using native::MemoryRange;

// Words are kept in host order, as the capture functions take them; the cache fixture swaps them
// when it writes them to guest memory.
struct Fetch {
  uint32_t w[6] = {};
  // A 2D texture of width x height texels, format, base and mip addresses (physical, 4 KiB aligned).
  static Fetch Texture2D(uint32_t width, uint32_t height, uint32_t format, uint32_t base, uint32_t mips = 0,
                         uint32_t max_level = 0, bool tiled = false) {
    Fetch f;
    // The pitch field counts units of 32 texels and the division truncates, so the width must be a
    // multiple of 32: 64 gives 2.
    f.w[0] = 2 | ((width / 32) << 22) | (tiled ? 0x80000000u : 0);
    f.w[1] = format | (base & 0x1FFFF000u);
    // Sizes are stored minus one, so 64 x 64 becomes 63 | 63 << 13.
    f.w[2] = (width - 1) | ((height - 1) << 13);
    f.w[3] = 0x688 << 1;  // swizzle x y z w
    f.w[4] = max_level << 6;
    f.w[5] = (1u << 9) | (mips & 0x1FFFF000u);
    return f;
  }
};

TEST(TextureMemoryRanges, EachLevelsMemorySortedAndMergedOrTheReason) {
  constexpr uint32_t k8888 = 6;
  const Fetch linear = Fetch::Texture2D(64, 64, k8888, 0x100000);
  // The fetch is taken by value, so `linear` stays intact for the next case. Bits are cleared
  // before the new ones are set, which lets a field be replaced by a smaller value.
  auto with = [](Fetch f, int word, uint32_t clear, uint32_t set) {
    f.w[word] = (f.w[word] & ~clear) | set;
    return f;
  };
  // The base is 64 rows of 256 bytes, 0x4000. A 32 x 32 mip has 128-byte rows, padded to 256 bytes
  // by 32 rows, 0x2000, and the smaller mips pad to the same size. Six of them add 0xC000 right at
  // the base's end, 0x104000, so one range remains. In the last case 0x1FFFE000 + 0x4000 passes
  // the end of physical memory at 0x20000000.
  const struct Case {
    const char* name;
    Fetch fetch;
    std::vector<MemoryRange> ranges;
    const char* error;
  } cases[] = {
      // 64 x 64 x 4 bytes, rows padded to 256 bytes and 32 rows.
      {"a linear 2D texture", linear, {{0x100000, 0x4000}}, ""},
      {"tiled: four 32 x 32-texel tiles of 4 KiB",
       Fetch::Texture2D(64, 64, k8888, 0x100000, 0, 0, true),
       {{0x100000, 0x4000}},
       ""},
      {"DXT1: 16 x 16 blocks of 8 bytes, rows padded to 256 bytes and 32 rows",
       Fetch::Texture2D(64, 64, 18, 0x100000),
       {{0x100000, 0x2000}},
       ""},
      {"six mips right after the base join it",
       Fetch::Texture2D(64, 64, k8888, 0x100000, 0x104000, 6),
       {{0x100000, 0x4000 + 6 * 0x2000}},
       ""},
      {"mips below the base come first",
       Fetch::Texture2D(64, 64, k8888, 0x100000, 0x080000, 1),
       {{0x080000, 0x2000}, {0x100000, 0x4000}},
       ""},
      {"not a texture fetch", with(linear, 0, 3, 1), {}, "invalid or unsupported texture fetch"},
      {"a format no capture accepts", with(linear, 1, 0x3F, 0x3F), {}, "invalid or unsupported texture fetch"},
      {"a cube needs the depth field 5", with(linear, 5, 3u << 9, 3u << 9), {}, "invalid or unsupported texture fetch"},
      {"a stacked 3D texture",
       with(with(linear, 5, 3u << 9, 2u << 9), 1, 0, 1u << 10),
       {},
       "invalid or unsupported texture fetch"},
      {"no base memory", with(linear, 1, 0x1FFFF000u, 0), {}, "texture mip has no memory"},
      {"the base's last level past physical memory",
       Fetch::Texture2D(64, 64, k8888, 0x1FFFE000),
       {},
       "texture source exceeds physical memory"},
  };
  for (const Case& c : cases) {
    // Both outputs start with marker values: a failure must keep the range {1, 1}, and the text
    // "stale" must be replaced whether the call succeeds or fails.
    std::vector<MemoryRange> ranges = {{1, 1}};
    std::string error = "stale";
    const bool ok = native::GetTextureMemoryRanges(c.fetch.w, ranges, error);
    EXPECT_EQ(ok, c.error[0] == '\0') << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (ok) {
      EXPECT_EQ(ranges, c.ranges) << c.name;
    } else {
      EXPECT_EQ(ranges, (std::vector<MemoryRange>{{1, 1}})) << c.name << ": left unchanged";
    }
  }
}

TEST(TextureCapture, CopiesAllRangesThroughTheReaderOrNothing) {
  const Fetch fetch = Fetch::Texture2D(64, 64, 6, 0x100000, 0x080000, 1);
  std::vector<uint8_t> guest(0x200000);
  // The first term repeats every 256 bytes; the page number added to it makes neighbouring pages
  // differ, so a copy from the wrong page shows.
  for (size_t i = 0; i < guest.size(); ++i) guest[i] = uint8_t(i * 13 + (i >> 12));
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  // Zero matches no request, because the capture asks for addresses in the 0xA0000000 window; the
  // first capture therefore gets full spans.
  uint32_t short_at = 0;
  native::TextureReader reader = [&](uint32_t address, uint32_t size) -> std::span<const uint8_t> {
    asked.emplace_back(address, size);
    const uint32_t physical = address - 0xA0000000u;
    return {guest.data() + physical, address == short_at ? size - 1 : size};
  };
  std::shared_ptr<const native::TextureCapture> capture;
  std::string error;
  ASSERT_TRUE(native::CaptureTexture(fetch.w, 77, reader, capture, error)) << error;
  // Requests come in ascending address order, so the mip at 0x080000 is read before the base
  // level.
  EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{0xA0080000u, 0x2000}, {0xA0100000u, 0x4000}}));
  EXPECT_EQ(capture->serial, 77u);
  EXPECT_EQ(capture->fetch[1], fetch.w[1]);
  const auto bytes = capture->Read(0xA0100010u, 16);
  EXPECT_EQ(0, std::memcmp(bytes.data(), guest.data() + 0x100010, 16));
  // The first range ends at 0xA0082000, and this read would run 16 bytes past it. A read must lie
  // within one captured range.
  EXPECT_THROW(capture->Read(0xA0081FF0u, 32), std::out_of_range) << "between the two ranges";

  const auto previous = capture;
  // The mip's range is still read in full and the base's comes back one byte short, so the failure
  // falls after part of the texture has been read.
  short_at = 0xA0100000u;
  EXPECT_FALSE(native::CaptureTexture(fetch.w, 78, reader, capture, error));
  EXPECT_EQ(error, "Texture source unreadable during capture");
  EXPECT_EQ(capture, previous) << "a partly readable texture is never half-captured";
}

class TextureCaptureCacheTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kDevice = 0x40000000;
  // A row of 128 bytes is padded to 256, times 32 rows.
  static constexpr uint32_t kTexture = 0x00400000;  // 32 x 32 k_8_8_8_8, linear: 0x2000 bytes

  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    SetSlot(3, Fetch::Texture2D(32, 32, 6, kTexture));
    // Each byte is its offset modulo 256, which is why the tests below expect 5 at offset 5.
    for (uint32_t i = 0; i < 0x2000; ++i) memory_.TranslatePhysical(kTexture)[i] = uint8_t(i);
  }
  void SetSlot(uint32_t slot, const Fetch& fetch) {
    for (uint32_t k = 0; k < 6; ++k) {
      // Guest words are big-endian. A slot takes 24 bytes from offset 1024 on, so slot 3 starts at
      // 1096.
      const uint32_t be = __builtin_bswap32(fetch.w[k]);
      std::memcpy(memory_.TranslateVirtual(kDevice + 1024 + 24 * slot + 4 * k), &be, 4);
    }
  }
  struct Result {
    std::array<std::shared_ptr<const native::TextureCapture>, 32> slots;
    std::vector<native::TextureSlotFailure> failures;
  };
  // Runs one capture for the given frame and spreads the result by slot number, so a null pointer
  // in `slots` means that the command got no capture there. Without a watch the cache has to find
  // changes from the texture's bytes.
  Result Command(native::TextureCaptureCache& cache, uint64_t frame, const native::PageWriteWatch* watch = nullptr,
                 uint32_t mask = 0xFFFFFFFF, const native::Pm4Mirror* mirror = nullptr) {
    Result r;
    std::vector<native::TextureSlotCapture> captures;
    cache.Capture({&memory_, watch, frame, kDevice, mask, frame + 1, mirror}, captures, r.failures);
    for (size_t i = 0; i < captures.size(); ++i) {
      // Strictly rising slots also rule out two captures for one slot.
      EXPECT_TRUE(i == 0 || captures[i - 1].slot < captures[i].slot) << "slot order";
      EXPECT_TRUE(captures[i].capture);
      r.slots[captures[i].slot] = captures[i].capture;
    }
    return r;
  }
  ziv::memory::Memory memory_;
};

TEST_F(TextureCaptureCacheTest, UsedTextureSlotsGetCapturesReusedUntilTheTextureChanges) {
  native::TextureCaptureCache cache;
  const Result first = Command(cache, 0);
  ASSERT_TRUE(first.slots[3]);
  EXPECT_TRUE(first.failures.empty()) << "slots without a texture fetch are skipped silently";
  for (uint32_t s = 0; s < 32; ++s) EXPECT_EQ(bool(first.slots[s]), s == 3) << s;
  EXPECT_EQ(0, std::memcmp(first.slots[3]->Read(0xA0000000u + kTexture, 0x2000).data(),
                           memory_.TranslatePhysical(kTexture), 0x2000));
  EXPECT_FALSE(Command(cache, 0, nullptr, ~(1u << 3)).slots[3]) << "a slot the command does not use";

  // Comparing the pointers shows that the capture itself is shared, not that a second copy has
  // equal bytes.
  EXPECT_EQ(Command(cache, 0).slots[3], first.slots[3]) << "same frame";
  EXPECT_EQ(Command(cache, 1).slots[3], first.slots[3]) << "next frame, hashed again and unchanged";
  // Byte 5 turns from 5 into 0xFA. The next command runs in a new frame, where the cache hashes
  // the memory again and notices.
  memory_.TranslatePhysical(kTexture)[5] ^= 0xFF;
  const Result changed = Command(cache, 2);
  ASSERT_TRUE(changed.slots[3]);
  EXPECT_NE(changed.slots[3], first.slots[3]);
  EXPECT_EQ(changed.slots[3]->Read(0xA0000000u + kTexture + 5, 1)[0], memory_.TranslatePhysical(kTexture)[5]);
  EXPECT_EQ(first.slots[3]->Read(0xA0000000u + kTexture + 5, 1)[0], 5) << "an earlier capture never changes";

  // Fetches differing only in sampling fields share the entry.
  Fetch clamped = Fetch::Texture2D(32, 32, 6, kTexture);
  clamped.w[0] |= 2u << 10;
  clamped.w[4] |= 0x3FF000;  // LOD bias
  SetSlot(7, clamped);
  const Result both = Command(cache, 2);
  EXPECT_EQ(both.slots[7], both.slots[3]);
  // The changed texture took over its entry instead of adding one, and slot 7 found that same
  // entry.
  EXPECT_EQ(cache.size(), 1u);
}

// The fetch constant registers the recorded PM4 wrote win over the device block's copy, word by word; words no packet
// wrote still come from the device block.
TEST_F(TextureCaptureCacheTest, FetchConstantWordsThePm4WroteAreTakenFromTheMirror) {
  constexpr uint32_t kOther = 0x00500000;
  // The inverted pattern starts with 0xFF where kTexture starts with 0, so one byte tells which
  // texture was captured.
  for (uint32_t i = 0; i < 0x2000; ++i) memory_.TranslatePhysical(kOther)[i] = uint8_t(~i);
  // Writes fetch words as a packet would: six registers a slot from 0x4800, in guest byte order.
  // Word 1 of slot 3 is register 0x4813.
  auto write = [](native::Pm4Mirror& mirror, uint32_t slot, uint32_t first, std::vector<uint32_t> words) {
    for (uint32_t& w : words) w = __builtin_bswap32(w);
    mirror.WriteRegisters(0x4800 + 6 * slot + first, reinterpret_cast<const uint8_t*>(words.data()),
                          uint32_t(words.size()));
  };
  const Fetch other = Fetch::Texture2D(32, 32, 6, kOther);
  native::Pm4Mirror mirror;
  write(mirror, 5, 0, {other.w, other.w + 6});  // a slot the device block leaves empty
  // The two textures' fetch constants differ in word 1 alone. Replacing that word while the other
  // five come from the device block must give exactly `other`, which the loop below checks for
  // both slots.
  write(mirror, 3, 1, {other.w[1]});            // only the base address of slot 3
  native::TextureCaptureCache cache;
  const Result r = Command(cache, 0, nullptr, 0xFFFFFFFF, &mirror);
  EXPECT_TRUE(r.failures.empty());
  for (uint32_t slot : {3u, 5u}) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(r.slots[slot]);
    EXPECT_EQ(r.slots[slot]->fetch,
              (std::array<uint32_t, 6>{other.w[0], other.w[1], other.w[2], other.w[3], other.w[4], other.w[5]}));
    EXPECT_EQ(r.slots[slot]->Read(0xA0000000u + kOther, 1)[0], 0xFF);
  }
  EXPECT_FALSE(Command(cache, 0).slots[5]) << "without the mirror the device block's empty slot stays empty";
}

TEST_F(TextureCaptureCacheTest, AFailedTextureIsRetriedOnlyAfterSixteenFrames) {
  native::TextureCaptureCache cache;
  SetSlot(3, Fetch::Texture2D(64, 64, 6, 0x1FFFE000));
  const std::vector<native::TextureSlotFailure> expected = {{3, "texture source exceeds physical memory"}};
  std::set<uint64_t> attempts;
  // The failure is reported in every frame, so the result alone cannot tell a new attempt from a
  // remembered one. The change of the counter around the command does.
  for (uint64_t frame = 10; frame <= 27; ++frame) {
    const uint64_t before = native::ThisThreadTextureCaptureCounters().without_capture;
    const Result r = Command(cache, frame);
    EXPECT_FALSE(r.slots[3]);
    EXPECT_EQ(r.failures, expected) << frame;
    if (native::ThisThreadTextureCaptureCounters().without_capture != before) attempts.insert(frame);
  }
  // The second attempt comes at 10 + 16, and frame 27 shows that the wait starts over after it.
  EXPECT_EQ(attempts, (std::set<uint64_t>{10, 26}));
}

TEST_F(TextureCaptureCacheTest, WithThePageWatchAWrittenTextureIsReadAgainAndACleanOneOnABackOff) {
  native::PageWriteWatch watch;
  // The watch has to run before the first capture, or the write below would go unnoticed within
  // the same frame.
  ASSERT_TRUE(watch.Start(&memory_));
  native::TextureCaptureCache cache;
  const Result first = Command(cache, 0, &watch);
  ASSERT_TRUE(first.slots[3]);
  // Offset 0x1800 lies in the texture's second 4 KiB page, so watching the first page alone would
  // not be enough.
  memory_.TranslatePhysical(kTexture)[0x1800] ^= 0xFF;  // armed: the write reaches the watch
  const Result written = Command(cache, 0, &watch);
  ASSERT_TRUE(written.slots[3]);
  EXPECT_NE(written.slots[3], first.slots[3]) << "written in the same frame";

  std::vector<uint64_t> rechecks;
  for (uint64_t frame = 1; frame <= 40; ++frame) {
    const uint64_t before = native::ThisThreadTextureCaptureCounters().forced_rechecks;
    // A recheck that finds the same bytes keeps the capture, so the pointer stays the same in the
    // recheck frames too.
    EXPECT_EQ(Command(cache, frame, &watch).slots[3], written.slots[3]) << frame;
    if (native::ThisThreadTextureCaptureCounters().forced_rechecks != before) rechecks.push_back(frame);
  }
  // The gaps double: 2, 4, 8, then 16 frames. Even a gap that stayed at 16 would put the next
  // recheck at 47, past the end of the loop.
  EXPECT_EQ(rechecks, (std::vector<uint64_t>{1, 3, 7, 15, 31}));
  watch.Stop();
}

}  // namespace

namespace {

TEST(SelectTextureHashFunction, TheSwitchPicksTheBuildAndBothBuildsAgree) {
  namespace native = aerolith::native;
  // The CPU feature is passed in rather than detected, so the choice can be tested for both kinds
  // of CPU on one machine.
  const auto avx2 = native::SelectTextureHashFunction(true, nullptr);
  const auto baseline = native::SelectTextureHashFunction(false, nullptr);
  EXPECT_NE(avx2, baseline);
  // Both "1" and "yes" turn the AVX2 build off, while "0" leaves it on. The last case shows that
  // "0" cannot force it on a CPU without AVX2.
  const struct Case {
    bool has_avx2;
    const char* value;
    native::TextureHashFunction expected;
  } cases[] = {
      {true, nullptr, avx2}, {true, "", avx2},        {true, "0", avx2},
      {true, "1", baseline}, {true, "yes", baseline}, {false, "0", baseline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native::SelectTextureHashFunction(c.has_avx2, c.value), c.expected)
        << c.has_avx2 << " " << (c.value ? c.value : "unset");
  }
  std::vector<uint8_t> bytes(3u << 20);
  // The shifted term changes the pattern every 2 KiB, so blocks hashed in the wrong order do not
  // look alike.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + (i >> 11));
  // Both builds must give equal hashes from a single byte up to the whole 3 MiB buffer.
  for (const size_t size : {size_t(1), size_t(240), size_t(1) << 20, bytes.size()}) {
    EXPECT_EQ(avx2(bytes.data(), size, 0xCBF29CE484222325ull), baseline(bytes.data(), size, 0xCBF29CE484222325ull))
        << size;
  }
}

}  // namespace
