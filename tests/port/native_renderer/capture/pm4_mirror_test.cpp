// The register mirror's walk of hand-assembled PM4 streams (packet types, constant loads, read-modify-write,
// predication, indirect buffers through a reader and through live guest memory, copy draws), and the replay's walk
// and packet check of one recorded command.
#include "native_renderer/capture/pm4_mirror.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "base/memory.h"
#include "log_lines.h"
#include "native_renderer/replay/packet_check.h"

namespace {

using namespace aerolith::native;
using aerolith::graphics::guest::WorkBatch;
using aerolith::graphics::guest::WorkCmd;

// A PM4 stream as big-endian bytes.
struct Stream {
  std::vector<uint8_t> bytes;
  Stream& Dword(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
    return *this;
  }
  // The header holds the value count less one from bit 16, the one-register flag in bit 15 and the
  // register index below it: Type0(0x2000, {1, 2, 3}) starts with 0x00022000. The list must not be
  // empty, and an index of 0x8000 or more would run into the flag.
  Stream& Type0(uint32_t reg, std::vector<uint32_t> values, bool one_register = false) {
    Dword(uint32_t(values.size() - 1) << 16 | (one_register ? 0x8000 : 0) | reg);
    for (uint32_t v : values) Dword(v);
    return *this;
  }
  // As with type 0, the count field is the body length less one, so an empty body can't be
  // expressed. Type3(0x2D, {a, b, c}) starts with 0xC0022D00.
  Stream& Type3(uint32_t op, std::vector<uint32_t> body, bool predicated = false) {
    Dword(0xC0000000u | uint32_t(body.size() - 1) << 16 | op << 8 | (predicated ? 1 : 0));
    for (uint32_t v : body) Dword(v);
    return *this;
  }
  Stream& Indirect(uint32_t address, uint32_t dwords) { return Type3(0x3F, {address, dwords}); }
};

// Guest buffers served by address, as a captured command's reader would.
struct Buffers {
  std::map<uint32_t, std::vector<uint8_t>> at;
  Pm4Mirror::Reader reader() {
    return [this](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
      auto it = at.find(address);
      if (it == at.end()) return {};
      // Returns what there is when the buffer is shorter than the request, so checking the span's
      // length is left to the mirror. The Buffers object must outlive the reader.
      return std::span<const uint8_t>(it->second).first(std::min<size_t>(length, it->second.size()));
    };
  }
};

// Walks with no guest memory, so indirect buffers and constant loads can only come from the
// reader. The result is the number of bytes left unconsumed, 0 when the whole stream was walked.
uint32_t Walk(Pm4Mirror& mirror, const Stream& s, const Pm4Mirror::Reader& reader = {}) {
  return mirror.ExecutePackets(nullptr, s.bytes.data(), 0, uint32_t(s.bytes.size()), 0, reader);
}

TEST(Pm4Mirror, PacketTypesWriteTheRegisterFileAndATruncatedPacketEndsTheWalk) {
  Pm4Mirror mirror;
  Stream s;
  s.Dword(0).Dword(0x0BADF00D).Dword(0x80000000);              // skipped, skipped, filler
  s.Type0(0x2000, {1, 2, 3});                                  // a run
  s.Type0(0x2100, {7, 8, 9}, true);                            // one register, the last value wins
  // The register file ends after 0x5002: the first two values are stored and the third is dropped
  // without ending the walk.
  s.Type0(0x5001, {0x51, 0x52, 0x53});                         // past the file: ignored
  // A type-1 header names two registers, one in the low bits and one from bit 11, and two values
  // follow.
  s.Dword(0x40000000u | 0x12 << 11 | 0x11).Dword(5).Dword(6);  // type 1: two registers
  // The first body dword holds the constant type from bit 16 and the index below it. Type 0 counts
  // from 0x4000, so index 0x10 is register 0x4010; type 1 in the next packet counts from 0x4800.
  s.Type3(0x2D, {0x00000010, 0xAA, 0xBB});                     // ALU constants 16, 17
  s.Type3(0x2D, {0x00010006, 0xCC});                           // fetch constant dword 6
  s.Type3(0x2D, {0x00050000, 0xDD});                           // type 5: nothing
  s.Type3(0x55, {0x2200, 0x44});
  s.Type3(0x7E, {0x2201, 0x45});  // an opcode the mirror ignores
  EXPECT_EQ(Walk(mirror, s), 0u);
  const struct {
    uint32_t reg, value;
  } expected[] = {{0x2000, 1},    {0x2001, 2},    {0x2002, 3},    {0x2100, 9}, {0x2101, 0},
                  {0x5001, 0x51}, {0x5002, 0x52}, {0x11, 5},      {0x12, 6},   {0x4010, 0xAA},
                  {0x4011, 0xBB}, {0x4806, 0xCC}, {0x2200, 0x44}, {0x2201, 0}};
  for (const auto& e : expected) EXPECT_EQ(mirror.reg(e.reg), e.value) << std::hex << e.reg;
  // Searches the whole file, since a load of an unknown type could otherwise have landed in any
  // register.
  for (uint32_t r : mirror.registers) EXPECT_NE(r, 0xDDu);
  // Written flags: only the constant registers keep them, and only those a packet stored to.
  uint32_t written = 0;
  for (uint8_t w : mirror.written) written += w;
  EXPECT_EQ(written, 3u);  // 0x4010-11 and 0x4806
  for (uint32_t reg : {0x4010u, 0x4011u, 0x4806u}) EXPECT_TRUE(mirror.was_written(reg)) << std::hex << reg;
  for (uint32_t reg : {0x2000u, 0x4012u, 0x4807u, 0x5001u, 0x11u}) EXPECT_FALSE(mirror.was_written(reg)) << reg;

  Stream truncated;
  truncated.Type0(0x2300, {1});
  // The header and its one value stay unconsumed, hence 8 bytes left. The packet is checked as a
  // whole before it acts, so 0x2301 doesn't receive even the value that is present.
  truncated.Dword(0x00020000 | 0x2301).Dword(1);  // three values announced, one present
  EXPECT_EQ(Walk(mirror, truncated), 8u);
  EXPECT_EQ(mirror.reg(0x2300), 1u);
  EXPECT_EQ(mirror.reg(0x2301), 0u);
}

TEST(Pm4Mirror, ReadModifyWritePredicationAndCopyDraws) {
  Pm4Mirror mirror;
  Stream s;
  s.Type0(0x1010, {0xFF00FF00, 0x0F0F0F0F, 0x00000011});
  // 0xFF00FF00 & 0xFFFF0000 is 0xFF000000, and OR with 0x22 gives 0xFF000022.
  s.Type3(0x21, {0x1010, 0xFFFF0000, 0x00000022});         // (r & mask) | value
  // The top two bits turn the mask and value operands into register indices. The mask is the
  // target register itself, so its value survives the AND and gains only the 0x11 from 0x1012.
  s.Type3(0x21, {0xC0000000u | 0x1011, 0x1011, 0x1012});   // mask and value from registers
  s.Type0(Pm4Mirror::kModeControl, {4}).Type3(0x22, {0});  // not copy mode
  s.Type0(Pm4Mirror::kCopyDestBase, {0x1000}).Type0(Pm4Mirror::kCopyDestInfo, {0x77});
  // Only the low three bits of the mode decide, and both draw opcodes, 0x22 and 0x36, count as
  // copy draws. Together with the draw in mode 4, which doesn't count, that makes 2 and not 3.
  s.Type0(Pm4Mirror::kModeControl, {0x16}).Type3(0x22, {0}).Type3(0x36, {0});  // copy mode: low three bits 6
  // Opcode 0x50 sets the full mask, high word first, and 0x62 the low word of the select. Mask 1
  // and select 2 have no bit in common.
  s.Type3(0x50, {0, 0x1}).Type3(0x62, {0x2});                                  // mask AND select = 0
  s.Type3(0x55, {0x2020, 1}, true);                                            // predicated: skipped
  s.Type3(0x55, {0x2021, 1});                                                  // not predicated: acts
  // Opcodes 0x63 and 0x61 set the high words of select and mask. The low words still don't meet,
  // so the next predicated packet runs only if all 64 bits are compared.
  s.Type3(0x63, {0x1}).Type3(0x61, {0x1});                                     // high words meet
  s.Type3(0x55, {0x2022, 1}, true);
  Walk(mirror, s);
  EXPECT_EQ(mirror.reg(0x1010), 0xFF000022u);
  EXPECT_EQ(mirror.reg(0x1011), 0x0F0F0F0Fu | 0x11u);
  EXPECT_EQ(mirror.copy_draws, 2u);
  EXPECT_EQ(mirror.copy_dest_info, 0x77u);
  EXPECT_EQ(mirror.copy_dest_base, 0x1000u);
  EXPECT_EQ(mirror.bin_mask, 0x0000000100000001ull);
  EXPECT_EQ(mirror.bin_select, 0x0000000100000002ull);
  EXPECT_EQ(mirror.reg(0x2020), 0u);
  EXPECT_EQ(mirror.reg(0x2021), 1u);
  EXPECT_EQ(mirror.reg(0x2022), 1u);
}

TEST(Pm4Mirror, IndirectBuffersAreFollowedThreeLevelsDeepAndUnreadableSourcesCounted) {
  Buffers buffers;
  // Level n writes register 0x2040 + n and calls level n + 1.
  for (uint32_t n = 1; n <= 4; ++n) {
    Stream level;
    level.Type0(0x2040 + n, {n});
    if (n < 4) level.Indirect(0x10000 * (n + 1), 6);
    // The register write and the call take 20 bytes, but each call asks for 6 dwords. The zero
    // dword that pads the buffer to 24 bytes is skipped by the walk.
    if (n < 4) level.bytes.resize(24, 0);
    // The calls carry plain physical addresses such as 0x10000, while the reader is asked for
    // 0xA0010000.
    buffers.at[0xA0000000u | 0x10000 * n] = level.bytes;
  }
  Stream alu;
  alu.Dword(0x11111111).Dword(0x22222222);
  buffers.at[0xA0050000] = alu.bytes;
  Pm4Mirror mirror;
  Stream s;
  s.Indirect(0x10000, 6);
  s.Indirect(0x60000, 0).Indirect(0x60000, 0x40001);  // not followed: size 0, too large
  s.Indirect(0x70000, 4);                             // unreadable
  s.Type3(0x2F, {0x00050000, 0x00000020, 2});         // two ALU constants from 32
  s.Type3(0x2F, {0x00080000, 0x00000030, 2});         // unreadable
  Walk(mirror, s, buffers.reader());
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(mirror.reg(0x2040 + n), n) << n;
  EXPECT_EQ(mirror.reg(0x2044), 0u);  // a fourth level is not followed
  // Only the buffer at 0x70000 counts. The calls refused for their size and the one beyond the
  // third level never attempt a read.
  EXPECT_EQ(mirror.indirect_read_failures, 1u);
  EXPECT_EQ(mirror.reg(0x4020), 0x11111111u);
  EXPECT_EQ(mirror.reg(0x4021), 0x22222222u);
  EXPECT_EQ(mirror.alu_read_failures, 1u);
  // Packets are counted whether or not they are followed: four in the primary stream and one in
  // each of the three levels walked.
  EXPECT_EQ(mirror.indirect_packets, 7u);

  // Without a reader the buffers come from live guest memory, guarded.
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  Stream live;
  live.Type0(0x2050, {0x5A});
  std::memcpy(memory.TranslatePhysical(0xA0010000u), live.bytes.data(), live.bytes.size());
  Pm4Mirror live_mirror;
  Stream call;
  call.Indirect(0x10000, 2);
  // With a guest memory base and an empty reader the mirror resolves the address itself, finding
  // the bytes copied to the same physical address above.
  live_mirror.ExecutePackets(memory.virtual_membase(), call.bytes.data(), 0, uint32_t(call.bytes.size()), 0, {});
  EXPECT_EQ(live_mirror.reg(0x2050), 0x5Au);
  // Without guest memory nothing is read.
  Pm4Mirror no_memory;
  no_memory.ExecutePackets(nullptr, call.bytes.data(), 0, uint32_t(call.bytes.size()), 0, {});
  EXPECT_EQ(no_memory.indirect_read_failures, 1u);
}

// Generations, dirty intervals and written flags after one stream, from a mirror whose banks were converted (so
// that their dirty intervals start empty).
TEST(Pm4Mirror, ConstantWritesCountChangesPerBankAndFetchSlot) {
  const struct Case {
    const char* name;
    std::function<void(Stream&)> stream;
    std::array<uint64_t, 2> alu_changes;
    // Half-open intervals of constant indices within a bank. In the unchanged-value row only
    // 0x4012 changes, which is index 18, so the interval runs from 18 to 19. First at 1024 with
    // end at 0 is the empty state that the next change narrows by minimum and maximum.
    std::array<uint32_t, 2> dirty_first, dirty_end;  // 1024, 0: empty
    // Counts registers, not stores: three values sent to one register set a single flag.
    uint32_t written;                                // written flags set
    // In the fetch row the two first writes count although they store the 0 already there, the
    // repeated pair doesn't, and the 9 does, which makes 3.
    uint64_t slot0_changes;                          // growth of fetch_generation[0]
  } cases[] = {
      {"a run across both banks",
       [](Stream& s) {
         std::vector<uint32_t> values(0x404);
         // The values start at 1, so each differs from the initial 0 and counts as a change. Of
         // the 0x404 registers 1024 fall into bank 0 and the last 4 into bank 1.
         for (uint32_t i = 0; i < values.size(); ++i) values[i] = i + 1;
         s.Type0(0x4000, values);
       },
       {1024, 4}, {0, 0}, {1024, 4}, 0x404, 0},
      {"an unchanged value is no change but is written",
       [](Stream& s) { s.Type0(0x4010, {0, 0, 5}); },
       {1, 0}, {18, 1024}, {19, 0}, 3, 0},
      {"one register, many values: the packet's index widens the interval",
       [](Stream& s) { s.Type0(0x4405, {1, 2, 3}, true); },
       {0, 3}, {1024, 5}, {0, 6}, 1, 0},
      {"first writes of fetch dwords count even when equal; later equal ones do not",
       [](Stream& s) { s.Type0(0x4800, {0, 0}).Type0(0x4800, {0, 0}).Type0(0x4801, {9}); },
       {0, 0}, {1024, 1024}, {0, 0}, 2, 3},
      {"fetch slot 1 by a single-register packet",
       [](Stream& s) { s.Type0(0x4807, {0, 0}, true); },
       {0, 0}, {1024, 1024}, {0, 0}, 1, 0},
      {"a constant load of type 5 writes nothing",
       [](Stream& s) { s.Type3(0x2D, {0x00050000, 0xDD}); },
       {0, 0}, {1024, 1024}, {0, 0}, 0, 0},
      {"boolean and loop constants are flagged, registers below 0x4000 are not",
       [](Stream& s) { s.Type3(0x2D, {0x00020000, 1}).Type3(0x2D, {0x00030000, 1}).Type0(0x2000, {1}); },
       {0, 0}, {1024, 1024}, {0, 0}, 2, 0},
  };
  for (const Case& c : cases) {
    Pm4Mirror mirror;
    mirror.FloatConstantBank(0);
    mirror.FloatConstantBank(1);
    // The generations are compared as differences, so the test doesn't depend on the number they
    // start from.
    const std::array<uint64_t, 2> before = mirror.alu_generation;
    Stream s;
    c.stream(s);
    EXPECT_EQ(Walk(mirror, s), 0u) << c.name;
    for (uint32_t b = 0; b < 2; ++b) {
      EXPECT_EQ(mirror.alu_generation[b] - before[b], c.alu_changes[b]) << c.name << " bank " << b;
      EXPECT_EQ(mirror.dirty_first[b], c.dirty_first[b]) << c.name << " bank " << b;
      EXPECT_EQ(mirror.dirty_end[b], c.dirty_end[b]) << c.name << " bank " << b;
    }
    uint32_t written = 0;
    for (uint8_t w : mirror.written) written += w;
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(mirror.fetch_generation[0], c.slot0_changes) << c.name;
  }
  Pm4Mirror mirror;
  Stream s;
  // A fetch slot has six dwords, so 0x4807 is dword 1 of slot 1 and sets bit 1, the 0x2 below. The
  // second 0 equals the first and leaves the generation at 1.
  s.Type0(0x4807, {0, 0}, true);
  Walk(mirror, s);
  EXPECT_EQ(mirror.fetch_generation[1], 1u);
  EXPECT_EQ(mirror.fetch_written[1], 0x2u);
}

TEST(Pm4Mirror, FloatBanksConvertOnlyWhatChangedAndSharedCopiesStayAsTheyWere) {
  Pm4Mirror mirror;
  Stream s;
  // Register 0x4400 is the first constant of bank 1.
  s.Type0(0x4400, {0x3F800000u, 0x7FC00000u, 0x7F800000u, 0xFF800001u, 0x80000000u});  // 1, NaN, +inf, NaN, -0
  Walk(mirror, s);
  const float* bank = mirror.FloatConstantBank(1);
  EXPECT_EQ(bank[0], 1.0f);
  // NaNs of either sign become 0 in the converted bank, while infinities pass through. The
  // registers themselves keep the raw bits.
  EXPECT_EQ(bank[1], 0.0f);
  EXPECT_EQ(bank[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(bank[3], 0.0f);
  // Comparing with 0.0f would accept both zeros, so the sign bit is what shows that -0 was
  // preserved.
  EXPECT_TRUE(std::signbit(bank[4]));
  // Converting empties the dirty interval and records the generation it converted, which is how a
  // later request can tell that nothing changed.
  EXPECT_EQ(mirror.dirty_first[1], 1024u);
  EXPECT_EQ(mirror.dirty_end[1], 0u);
  EXPECT_EQ(mirror.converted_generation[1], mirror.alu_generation[1]);

  const std::shared_ptr<const Pm4Mirror::FloatBank> first = mirror.SharedFloatConstantBank(1);
  // The pointers are compared, not the values: an unchanged bank must hand out the same
  // allocation.
  EXPECT_EQ(mirror.SharedFloatConstantBank(1), first) << "unchanged: the same copy";
  Stream change;
  change.Type0(0x4400, {0x40000000u});
  Walk(mirror, change);
  const std::shared_ptr<const Pm4Mirror::FloatBank> second = mirror.SharedFloatConstantBank(1);
  // The first copy is still held here, so a bank rewritten in place would alter its values; a
  // change has to produce a new allocation instead.
  EXPECT_NE(second, first);
  EXPECT_EQ((*first)[0], 1.0f) << "an older holder keeps its values";
  EXPECT_EQ((*second)[0], 2.0f);
  EXPECT_EQ(mirror.FloatConstantBank(0)[0], 0.0f);
}

TEST(Pm4Mirror, HostileStreamsNeverReadOutsideTheirBytes) {
  // Each stream sits at the end of its own allocation, so a read past it is caught by the address sanitizer.
  const struct Case {
    const char* name;
    std::vector<uint32_t> dwords;
    // Byte offsets into the stream, with end exclusive. Neither needs to be a multiple of four or
    // to be in order.
    uint32_t start, end;
    // A packet cut short is left whole, header included. With end 10 the first packet takes 8
    // bytes and the 2 that remain are too few for a header. The indirect call without its size is
    // complete by its own count, so it is consumed and leaves 0.
    uint32_t left;
  } cases[] = {
      {"end below start", {0x00004000, 1}, 8, 4, 0},
      {"fewer than four bytes", {0x00004000}, 0, 3, 3},
      {"a count of 0x3FFF with one dword of body", {0x3FFF0000u | 0x2000, 1}, 0, 8, 8},
      {"a type-1 packet without its second value", {0x40000000u | 0x11, 1}, 0, 8, 8},
      {"a type-3 packet cut in its body", {0xC0020000u | 0x2D00, 0, 1}, 0, 12, 12},
      {"an end inside the last dword", {0x00004000, 1, 0x80000000u}, 0, 10, 2},
      {"a read-modify-write of the last registers of its range", {0xC0022100u, 0xC0001FFFu, 0x1FFF, 0x1FFF}, 0, 16, 0},
      {"an indirect buffer without its size", {0xC0003F00u, 0x10000}, 0, 8, 0},
  };
  for (const Case& c : cases) {
    Stream s;
    for (uint32_t v : c.dwords) s.Dword(v);
    // Cuts the bytes at end, so the allocation below has no spare bytes after the region that the
    // walk may read.
    std::vector<uint8_t> exact(s.bytes.begin(), s.bytes.begin() + std::min<size_t>(c.end, s.bytes.size()));
    auto owned = std::make_unique<uint8_t[]>(exact.size());
    std::memcpy(owned.get(), exact.data(), exact.size());
    Pm4Mirror mirror;
    EXPECT_EQ(mirror.ExecutePackets(nullptr, owned.get(), c.start, c.end, 0, {}), c.left) << c.name;
  }
}

TEST(Pm4Mirror, LiveConstantLoadsTakeTheCheckOrTheGuardedCopyAndAreProfiled) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  Stream source;
  source.Dword(0x3F800000u).Dword(0x40000000u);
  std::memcpy(memory.TranslatePhysical(0xA0050000u), source.bytes.data(), source.bytes.size());
  Stream s;
  s.Type3(0x2F, {0x00050000, 0x00000008, 2});
  // Both ways of reading live memory must give the same registers; only the counters below tell
  // which was taken.
  for (bool bounded : {false, true}) {
    Pm4Mirror mirror;
    mirror.bounded_reads = bounded;
    mirror.profile_reads = true;
    mirror.ExecutePackets(memory.virtual_membase(), s.bytes.data(), 0, uint32_t(s.bytes.size()), 0, {});
    EXPECT_EQ(mirror.reg(0x4008), 0x3F800000u) << bounded;
    EXPECT_EQ(mirror.reg(0x4009), 0x40000000u) << bounded;
    EXPECT_EQ(mirror.profiled_reads, 1u);
    EXPECT_EQ(mirror.profiled_bytes, 8u);
    EXPECT_EQ(mirror.profiled_failures, 0u);
    // A guarded load copies once and asks nothing beforehand, while the other path asks once
    // whether the memory is readable and makes no guarded copy.
    EXPECT_EQ(mirror.bounded_copies, bounded ? 1u : 0u);
    EXPECT_EQ(mirror.readability_queries, bounded ? 0u : 1u);
    // Without guest memory the load fails, and is counted.
    Pm4Mirror none;
    none.bounded_reads = bounded;
    none.profile_reads = true;
    none.ExecutePackets(nullptr, s.bytes.data(), 0, uint32_t(s.bytes.size()), 0, {});
    EXPECT_EQ(none.alu_read_failures, 1u);
    EXPECT_EQ(none.profiled_failures, 1u);
    // A failed load leaves the constants as they were, here at their initial 0.
    EXPECT_EQ(none.reg(0x4008), 0u);
  }
}

// ---- The replay of one command ----

using ziv::graphics::test::LogLines;

// A command whose PM4 calls an indirect buffer it captured (or not).
WorkBatch CommandCallingABuffer(bool captured, WorkCmd& cmd) {
  WorkBatch batch;
  Stream buffer;
  buffer.Type0(0x2060, {0xC0FFEE});
  Stream pm4;
  pm4.Indirect(0x20000, 2);
  // The captured buffer comes first in the batch and the command's own packets after it, so the
  // range sits at offset 0 and pm4_offset is the buffer's size, 8.
  batch.bytes = buffer.bytes;
  batch.command_ranges = {{0xA0020000, uint32_t(buffer.bytes.size()), 0}};
  cmd.pm4_offset = uint32_t(batch.bytes.size());
  cmd.pm4_size = uint32_t(pm4.bytes.size());
  batch.bytes.insert(batch.bytes.end(), pm4.bytes.begin(), pm4.bytes.end());
  cmd.first_range = 0;
  cmd.range_count = 1;
  // Chooses the source of the indirect buffer during replay: the range in the batch when set, live
  // guest memory when not. The range is present in both cases.
  cmd.capture_pm4 = captured;
  return batch;
}

TEST(CommandReplayCheck, ACapturedCommandIsWalkedFromItsOwnBytesAndOthersFromLiveMemory) {
  ziv::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  Stream live;
  // Same address and register as the captured buffer but another value, so the register shows
  // which of the two was walked.
  live.Type0(0x2060, {0x1111});
  std::memcpy(memory.TranslatePhysical(0xA0020000u), live.bytes.data(), live.bytes.size());
  const struct {
    bool captured;
    bool ranges_fit;
    uint32_t value;
    size_t warnings;
  } cases[] = {{true, true, 0xC0FFEE, 0}, {false, true, 0x1111, 0}, {true, false, 0, 1}};
  for (const auto& c : cases) {
    LogLines lines;
    WorkCmd cmd;
    WorkBatch batch = CommandCallingABuffer(c.captured, cmd);
    // The batch holds one range, so a count of 2 reaches past its end.
    if (!c.ranges_fit) cmd.range_count = 2;
    CommandReplayCheck check;
    check.WalkPm4(memory.virtual_membase(), batch, cmd);
    // The bad range must leave the register at 0. Reading 0x1111 here would mean that the walk had
    // fallen back to live memory.
    EXPECT_EQ(check.mirror().reg(0x2060), c.value) << c.captured << c.ranges_fit;
    EXPECT_EQ(lines.Starting("native PM4 captured reader: Command capture range exceeds batch").size(), c.warnings);
  }
}

TEST(CommandReplayCheck, CapturedCommandsAreDecodedAsPacketsCountedAndTheFirstEightFailuresLogged) {
  LogLines lines;
  CommandReplayCheck check;
  WorkBatch batch;
  auto run = [&](WorkOp op, bool captured, uint64_t times) {
    for (uint64_t i = 0; i < times; ++i) {
      WorkCmd cmd;
      cmd.op = op;
      cmd.args[0] = 4;  // a triangle list for the draws
      cmd.capture_pm4 = captured;
      check.CheckPacket(batch, cmd);
    }
  };
  run(WorkOp::kDrawVertices, true, 3);
  run(WorkOp::kDrawVertices, false, 5);  // not checked
  run(WorkOp::kClear, true, 1);
  // A value that the decoder doesn't know. Ten of them go past the limit of eight logged failures,
  // while the error counter keeps counting to 10.
  run(WorkOp(11), true, 10);
  run(WorkOp::kSwap, true, 1);
  // Three captured draws, the clear and the swap. The five commands without a capture appear in no
  // counter.
  EXPECT_EQ(check.counters().decoded, 5u);
  EXPECT_EQ(check.counters().capture_errors, 10u);
  EXPECT_EQ(check.counters().shader_captures_missing, 3u);  // no shader is captured for a draw yet
  EXPECT_EQ(lines.Starting("native packet check: op 11 pass 0: Unknown captured render operation").size(), 8u);
  // The full vector is compared, so the summary must appear exactly once, with totals that already
  // include the swap as the fifth decoded command.
  EXPECT_EQ(lines.Starting("native packet check: 5 decoded"),
            (std::vector<std::string>{"native packet check: 5 decoded, 10 capture errors, 0 texture refs, 0 texture "
                                      "capture failures (including resolve-only formats), 3 shader captures missing"}));
  std::string error;
  aerolith::graphics::RenderPacket packet;
  WorkCmd plain;
  // Called directly, the decoder itself refuses a command that carries no PM4 capture and gives
  // the reason in error; the loop above never got that far because CheckPacket passes over such
  // commands.
  EXPECT_FALSE(aerolith::graphics::DecodeSnapshotCommand(batch, plain, check.mirror(), packet, error));
  EXPECT_EQ(error, "PM4 dependency capture failed");
}

}  // namespace
