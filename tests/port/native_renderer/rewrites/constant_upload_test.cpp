#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "native_renderer/rewrites/xdk_constant_upload.h"
#include "rewrite_fixture.h"

PPC_EXTERN_FUNC(sub_821078C0);
PPC_EXTERN_FUNC(sub_821078C0_original);
PPC_EXTERN_FUNC(sub_82107760_original);
PPC_EXTERN_FUNC(sub_82107520_original);

namespace {

namespace native = aerolith::native;
namespace upload = aerolith::native::constant_upload;
using native::RewriteMode;

constexpr uint32_t kDevice = 0x40010000;  // the device block: fetch shadow at +0x400, float constants at +0x700
constexpr uint32_t kRenderState = kDevice + 0x3000;  // a shadow array of single registers
constexpr uint32_t kBuffer = 0x40100000;
constexpr uint32_t kStack = 0x40200000;
constexpr uint32_t kLink = 0x82107A10;

// The word every 4-aligned guest address of a shadow array holds.
constexpr uint32_t Word(uint32_t address) { return address * 0x9E3779B1u; }

enum class Kind { kFloat, kFetch, kSingle };

struct Upload {
  const char* name;
  PPCFunc* replacement;  // what translated code calls
  PPCFunc* game;         // the kept translation
  uint32_t r5, r6;
  void (*set_mode)(RewriteMode);
  upload::Counters& (*counters)();
};
const Upload& Of(Kind kind) {
  static const Upload uploads[] = {
      {"constant upload", sub_821078C0, sub_821078C0_original, 0x4000, kDevice + 0x700, upload::testing::SetMode,
       upload::UploadCounters},
      {"constant upload b", sub_82107760, sub_82107760_original, 0, 0, native::constant_upload_b::testing::SetMode,
       native::constant_upload_b::UploadCounters},
      {"constants c", sub_82107520, sub_82107520_original, 0x2000, kRenderState, native::constants_c::testing::SetMode,
       native::constants_c::UploadCounters},
  };
  return uploads[int(kind)];
}
constexpr Kind kKinds[] = {Kind::kFloat, Kind::kFetch, Kind::kSingle};

// Guest bytes [begin, begin + size) of each region a call may touch, kept to put back or compare.
struct Region {
  uint32_t begin, size;
};

class ConstantUpload : public native::testing_support::RewriteFixture {
 protected:
  void SetUp() override {
    RewriteFixture::SetUp();
    for (uint32_t a = kDevice + 0x400; a < kRenderState + 0x400; a += 4) Put32(a, Word(a));
    Put32(kDevice + upload::kPositionOffset, kBuffer);
    Put32(kDevice + upload::kLimitOffset, kBuffer + 0x8000);
    Put32(kDevice + 0x30, kBuffer + 0x9000);
  }
  void TearDown() override {
    for (Kind kind : kKinds) Of(kind).set_mode(RewriteMode::kNative);
    native::constant_upload_b::testing::SetGameCode(nullptr);
    native::constants_c::testing::SetGameCode(nullptr);
    RewriteFixture::TearDown();
  }

  PPCContext Args(Kind kind, uint64_t mask, uint32_t dev = kDevice) {
    PPCContext ctx{};
    ctx.r1.u64 = kStack;
    ctx.r3.u64 = dev;
    ctx.r4.u64 = mask;
    ctx.r5.u64 = Of(kind).r5;
    ctx.r6.u64 = Of(kind).r6 == 0 ? 0x6666 : Of(kind).r6 - kDevice + dev;
    ctx.lr = kLink;
    for (int v = 0; v < 16; ++v) std::memset(&ctx.v[v], 0x30 + v, 16);
    return ctx;
  }
  void Place(uint32_t position, uint32_t limit, uint32_t dev = kDevice) {
    Put32(dev + upload::kPositionOffset, position);
    Put32(dev + upload::kLimitOffset, limit);
  }
  std::vector<std::vector<uint8_t>> Keep(const std::vector<Region>& regions) {
    std::vector<std::vector<uint8_t>> kept;
    for (const Region& r : regions) kept.emplace_back(base_ + r.begin, base_ + r.begin + r.size);
    return kept;
  }
  void PutBack(const std::vector<Region>& regions, const std::vector<std::vector<uint8_t>>& kept) {
    for (size_t i = 0; i < regions.size(); ++i) std::memcpy(base_ + regions[i].begin, kept[i].data(), kept[i].size());
  }

  // Runs `run` and the game's code from the same guest state and expects the same memory in `regions` and the
  // same registers; leaves memory as `run` left it. Returns the record `run` left.
  PPCContext ExpectSameAsGame(Kind kind, const PPCContext& args, const std::vector<Region>& regions,
                              const std::function<void(PPCContext&)>& run) {
    const auto before = Keep(regions);
    PPCContext game = args;
    Of(kind).game(game, base_);
    const auto after_game = Keep(regions);
    PutBack(regions, before);
    PPCContext ours = args;
    run(ours);
    const auto after_ours = Keep(regions);
    for (size_t i = 0; i < regions.size(); ++i) {
      EXPECT_EQ(after_game[i], after_ours[i]) << "memory from " << std::hex << regions[i].begin;
    }
    for (unsigned r = 3; r <= 12; ++r) EXPECT_EQ(game.gpr(r).u64, ours.gpr(r).u64) << "r" << r;
    EXPECT_EQ(game.lr, ours.lr);
    EXPECT_EQ(game.xer.ca, ours.xer.ca);
    EXPECT_EQ(std::memcmp(&game.cr0, &ours.cr0, 4), 0);
    EXPECT_EQ(std::memcmp(&game.cr6, &ours.cr6, 4), 0);
    for (unsigned v : {0u, 11u, 12u, 13u}) EXPECT_EQ(std::memcmp(&game.v[v], &ours.v[v], 16), 0) << "v" << v;
    return ours;
  }
  PPCContext ExpectNativeSameAsGame(Kind kind, const PPCContext& args, const std::vector<Region>& regions) {
    Of(kind).set_mode(RewriteMode::kNative);
    return ExpectSameAsGame(kind, args, regions, [&](PPCContext& ctx) { Of(kind).replacement(ctx, base_); });
  }
  std::vector<Region> Around(uint32_t position) { return {{kDevice, 0x3400}, {position - 0x100, 0x5000}}; }
};

// Golden packets for the mask, position and padding rules; each also equals the game's code exactly.
TEST_F(ConstantUpload, PacketsFollowTheMaskAndThePosition) {
  constexpr uint32_t N = upload::kNop;
  constexpr uint64_t kTop = uint64_t(1) << 63;
  const uint32_t vs = kDevice + 0x700, fetch = kDevice + 0x400;
  struct Case {
    const char* name;
    Kind kind;
    uint64_t mask;
    uint32_t position;                                 // offset into the buffer
    std::vector<std::pair<uint32_t, uint32_t>> words;  // offset, word
    uint32_t final_position;
  };
  const Case cases[] = {
      {"float, 0 mod 16: two NOPs",
       Kind::kFloat,
       kTop,
       0x10,
       {{0x14, N}, {0x18, N}, {0x1C, 0x000F4000}, {0x20, Word(vs)}, {0x5C, Word(vs + 60)}},
       0x5C},
      {"float, 4 mod 16: one NOP", Kind::kFloat, kTop, 0x14, {{0x18, N}, {0x1C, 0x000F4000}, {0x20, Word(vs)}}, 0x5C},
      {"float, 8 mod 16: no NOP", Kind::kFloat, kTop, 0x18, {{0x1C, 0x000F4000}, {0x20, Word(vs)}}, 0x5C},
      {"float, 12 mod 16: three NOPs",
       Kind::kFloat,
       kTop,
       0x1C,
       {{0x20, N}, {0x24, N}, {0x28, N}, {0x2C, 0x000F4000}, {0x30, Word(vs)}},
       0x6C},
      {"float, all ones: one packet of 1024 registers",
       Kind::kFloat,
       ~uint64_t(0),
       0x18,
       {{0x1C, 0x03FF4000}, {0x20, Word(vs)}, {0x101C, Word(vs + 0xFFC)}, {0x1020, 0}},
       0x101C},
      {"float, two runs down to bit 0",
       Kind::kFloat,
       0xC000000000000001,
       0x10,
       {{0x1C, 0x001F4000},
        {0x9C, Word(vs + 0x7C)},
        {0xA0, N},
        {0xA4, N},
        {0xA8, N},
        {0xAC, 0x000F43F0},
        {0xB0, Word(vs + 63 * 64)},
        {0xF0, 0}},
       0xEC},
      {"fetch, 0 mod 8: the header takes the NOP's place",
       Kind::kFetch,
       kTop >> 2,
       0x10,
       {{0x14, 0x0005480C},
        {0x18, Word(fetch + 48)},
        {0x2C, Word(fetch + 68)},
        {0x30, 0x00025000},
        {0x34, 0},
        {0x38, 0x00025000},
        {0x3C, 0},
        {0x40, 0}},
       0x3C},
      {"fetch, 4 mod 8: one NOP stays",
       Kind::kFetch,
       kTop,
       0x14,
       {{0x18, N}, {0x1C, 0x00054800}, {0x20, Word(fetch)}, {0x38, 0x00025000}, {0x40, 0x00025000}, {0x48, 0}},
       0x44},
      {"single, two runs down to bit 0",
       Kind::kSingle,
       0xE000000000000001,
       0x10,
       {{0x14, 0x00022000},
        {0x18, Word(kRenderState)},
        {0x20, Word(kRenderState + 8)},
        {0x24, 0x0000203F},
        {0x28, Word(kRenderState + 252)},
        {0x2C, 0}},
       0x28},
      {"single, all ones",
       Kind::kSingle,
       ~uint64_t(0),
       0x10,
       {{0x14, 0x003F2000}, {0x114, Word(kRenderState + 252)}, {0x118, 0}},
       0x114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(base_ + kBuffer, 0, 0x2000);
    Place(kBuffer + c.position, kBuffer + 0x8000);
    const PPCContext args = Args(c.kind, c.mask);
    ExpectNativeSameAsGame(c.kind, args, Around(kBuffer));
    for (const auto& [offset, word] : c.words) EXPECT_EQ(Get32(kBuffer + offset), word) << "at +" << std::hex << offset;
    EXPECT_EQ(Get32(kDevice + upload::kPositionOffset), kBuffer + c.final_position);
  }
}

// Every condition the native writer does not cover runs the game's code: counted as a fallback in compare mode,
// and in native mode the result is the game's.
TEST_F(ConstantUpload, DeclinesRunTheGamesCode) {
  struct Case {
    const char* name;
    Kind kind;
    uint64_t mask;
    uint32_t position, limit;
    uint32_t dev = kDevice;
    uint32_t source = 0;  // 0: the kind's own
  };
  const Case cases[] = {
      {"float, empty mask", Kind::kFloat, 0, kBuffer, kBuffer + 0x8000},
      {"float, the second run reaches the limit", Kind::kFloat, 0xF0F0, kBuffer, kBuffer + 4 * 64 + 20 + 16},
      {"float, device next to the GPU window", Kind::kFloat, 1, kBuffer, kBuffer + 0x8000, 0x7F000000},
      {"float, buffer crossing 0xE0000000", Kind::kFloat, 1ull << 63, 0xDFFFFFE0, 0xE0010000},
      {"float, buffer reaching the GPU window", Kind::kFloat, 1ull << 63, 0x7EFFFFE0, 0x7F010000},
      {"float, source reaching the GPU window", Kind::kFloat, 3ull << 62, kBuffer, kBuffer + 0x8000, kDevice,
       0x7EFFFFC0},
      {"float, buffer past the end of guest memory", Kind::kFloat, 1ull << 63, 0xFFFFFFE0, 0xFFFFFFFF},
      {"fetch, the limit", Kind::kFetch, 0xFF, kBuffer, kBuffer + 8 * 24 + 20},
      {"fetch, buffer crossing 0xA0000000", Kind::kFetch, 1ull << 63, 0x9FFFFFF0, 0xA0010000},
      {"fetch, buffer in the GPU window", Kind::kFetch, 1ull << 63, 0x7F000100, 0x7F010000},
      {"fetch, buffer over the device's position word", Kind::kFetch, 1ull << 63, kDevice + 0x20, kDevice + 0x100},
      {"single, buffer crossing 0xC0000000", Kind::kSingle, 1ull << 63, 0xBFFFFFF8, 0xC0010000},
      {"single, source in the GPU window", Kind::kSingle, 1ull << 63, kBuffer, kBuffer + 0x8000, kDevice, 0x7F000000},
      {"single, the limit", Kind::kSingle, 0xFF00FF, kBuffer, kBuffer + 12 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Upload& u = Of(c.kind);
    Place(c.position, c.limit, c.dev);
    PPCContext args = Args(c.kind, c.mask, c.dev);
    if (c.source) args.r6.u64 = c.source;
    const uint32_t around = c.position - 0x100;
    const std::vector<Region> regions = {{c.dev, 0x3400},
                                         {around, uint32_t(std::min<uint64_t>(0x400, -uint64_t(around) & 0xFFFFFFFF))}};
    const uint64_t fallbacks = u.counters().fallbacks.load(), calls = u.counters().compare.calls.load();
    u.set_mode(RewriteMode::kCompare);
    const auto before = Keep(regions);
    PPCContext compared = args;
    u.replacement(compared, base_);
    EXPECT_EQ(u.counters().fallbacks.load(), fallbacks + 1);
    EXPECT_EQ(u.counters().compare.calls.load(), calls);
    PutBack(regions, before);
    ExpectNativeSameAsGame(c.kind, args, regions);
    PutBack(regions, before);
  }
}

// Over seeded random masks, positions, registers and limits the native writer equals the game's code, and compare
// mode finds no mismatch, leaves the game's results and logs nothing.
TEST_F(ConstantUpload, NativeAndCompareModesAgreeWithTheGameOnRandomCalls) {
  std::mt19937_64 random(0x821078C0);
  uint64_t compared = 0;
  for (Kind kind : kKinds) {
    const Upload& u = Of(kind);
    const uint64_t calls_before = u.counters().compare.calls.load();
    const uint64_t mismatches_before = u.counters().compare.mismatches.load();
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(std::string(u.name) + " round " + std::to_string(round));
      uint64_t mask = random();
      if (round % 3 == 1) mask &= random() & random();  // sparse
      if (round % 3 == 2) mask |= random() | random();  // dense
      if (round % 50 == 0) mask = ~uint64_t(0);
      // Now and then a position off the word grid, whose padding follows other rules.
      const uint32_t odd = round % 7 == 3 ? uint32_t(1 + random() % 3) : 0;
      const uint32_t position = kBuffer + 0x100 + 4 * uint32_t(random() % 64) + odd;
      const bool tight = round % 5 == 0;
      const uint32_t limit = tight ? position + uint32_t(random() % 0x1200) : kBuffer + 0x8000;
      Place(position, limit);
      PPCContext args = Args(kind, mask);
      if (kind == Kind::kFloat) args.r5.u64 = round % 2 ? 0x4000 : 0x4400;
      if (kind == Kind::kSingle) args.r5.u64 = 0x2000 + 0x80 * uint32_t(random() % 8);
      args.lr = (random() % 4 == 0 ? random() << 32 : 0) | kLink;
      args.xer.so = uint8_t(random() % 2);
      const std::vector<Region> regions = Around(kBuffer);
      const auto before = Keep(regions);
      ExpectNativeSameAsGame(kind, args, regions);
      PutBack(regions, before);
      u.set_mode(RewriteMode::kCompare);
      const uint64_t fallbacks = u.counters().fallbacks.load();
      ExpectSameAsGame(kind, args, regions, [&](PPCContext& ctx) { u.replacement(ctx, base_); });
      // A call with room to spare is always written natively.
      if (!tight) {
        EXPECT_EQ(u.counters().fallbacks.load(), fallbacks) << "declined with room to spare";
      }
      PutBack(regions, before);
      if (HasFailure()) return;
    }
    compared += u.counters().compare.calls.load() - calls_before;
    EXPECT_EQ(u.counters().compare.mismatches.load(), mismatches_before) << u.name;
  }
  EXPECT_GT(compared, 600u) << "most calls fit and were compared";
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("MISMATCH"), std::string::npos) << line;
}

// Around the end of the upload, at every limit and at every position mod 16 (off the word grid too), the native
// writer takes the call exactly when the game's code has the room for all of it, and then writes what the game
// writes (compare mode checks each call). The second limit (device + 0x30), past which the game's code may still
// go on, is put at the first, so that room means the same for both.
TEST_F(ConstantUpload, TheRoomCheckAgreesWithTheGameAtEveryLimitAroundTheEnd) {
  const uint64_t masks[] = {~uint64_t(0), 1ull << 63 | 1, 0xF0F0, 0x0102040810204080, 0xFFull << 40 | 0x7};
  for (Kind kind : kKinds) {
    const Upload& u = Of(kind);
    u.set_mode(RewriteMode::kCompare);
    for (uint64_t mask : masks) {
      for (uint32_t offset = 0; offset < 16; ++offset) {
        const uint32_t position = kBuffer + 0x100 + offset;
        Place(position, kBuffer + 0x8000);
        PPCContext roomy = Args(kind, mask);
        u.game(roomy, base_);
        const uint32_t whole = Get32(kDevice + upload::kPositionOffset);
        for (uint32_t limit = whole - 32; limit <= whole + 32; ++limit) {
          SCOPED_TRACE(std::string(u.name) + " mask " + std::to_string(mask) + " offset " + std::to_string(offset) +
                       " limit end" + std::to_string(int(limit - whole)));
          Place(position, limit);
          Put32(kDevice + 0x30, limit);
          PPCContext game = Args(kind, mask);
          u.game(game, base_);
          const bool room = Get32(kDevice + upload::kPositionOffset) == whole;
          Place(position, limit);
          const uint64_t fallbacks = u.counters().fallbacks.load();
          const uint64_t mismatches = u.counters().compare.mismatches.load();
          PPCContext ours = Args(kind, mask);
          u.replacement(ours, base_);
          EXPECT_EQ(u.counters().fallbacks.load() - fallbacks, room ? 0u : 1u);
          EXPECT_EQ(u.counters().compare.mismatches.load(), mismatches);
          if (HasFailure()) return;
        }
      }
    }
  }
  Put32(kDevice + 0x30, kBuffer + 0x9000);
}

// A side that differs in one register is counted and logged with the game's value first.
template <void (*kGame)(PPCContext&, uint8_t*)>
void WithAnOddR8(PPCContext& ctx, uint8_t* base) {
  kGame(ctx, base);
  ctx.r8.u64 += 1;
}

std::string Hex(uint64_t game, uint64_t native) {
  char text[48];
  std::snprintf(text, sizeof(text), "%llX/%llX", (unsigned long long)game, (unsigned long long)native);
  return text;
}

TEST_F(ConstantUpload, ADifferenceIsCountedAndLoggedWithTheGamesValueFirst) {
  native::constant_upload_b::testing::SetGameCode(WithAnOddR8<sub_82107760_original>);
  native::constants_c::testing::SetGameCode(WithAnOddR8<sub_82107520_original>);
  const uint32_t fetch_slot = kDevice + 0x400;
  const std::string expected[] = {
      // The header at +0x0C and 64 bytes of data; r8 is the last block's source, r11 the second block's target.
      "[native constant upload] MISMATCH #{} dev=40010000 ptr 4010004C/4010004C r4 4010004C/4010004C r5 4010/4010 "
      "r8 40010731/40010730 r11 40100020/40100020",
      // The header at +4, 24 bytes of data, the tail; r8 is the slot's third word, r10 the position.
      "[native constant upload b] MISMATCH #{} dev=40010000 ptr 4010002C/4010002C r4 4010001C/4010001C r7 0/0 r8 " +
          Hex(ppc_load_u64(base_, fetch_slot + 16) + 1, ppc_load_u64(base_, fetch_slot + 16)) +
          " r10 4010002C/4010002C",
      "[native constants c] MISMATCH #{} dev=40010000 ptr 40100008/40100008 r4 40100008/40100008 r5 2001/2001 r8 "
      "1/0 r9 40108000/40108000 r10 " +
          Hex(Word(kRenderState), Word(kRenderState)),
  };
  std::vector<std::string> lines_expected;
  for (Kind kind : kKinds) {
    Of(kind).set_mode(RewriteMode::kCompare);
    Place(kBuffer, kBuffer + 0x8000);
    const uint64_t mismatches = Of(kind).counters().compare.mismatches.load();
    PPCContext ctx = Args(kind, 1ull << 63);
    if (kind == Kind::kFloat) {
      upload::Run(ctx, base_, WithAnOddR8<sub_821078C0_original>);
    } else {
      Of(kind).replacement(ctx, base_);
    }
    ASSERT_EQ(Of(kind).counters().compare.mismatches.load(), mismatches + 1);
    std::string line = expected[int(kind)];
    line.replace(line.find("{}"), 2, std::to_string(mismatches + 1));
    lines_expected.push_back(line);
  }
  EXPECT_EQ(Lines(), lines_expected);
}

}  // namespace
