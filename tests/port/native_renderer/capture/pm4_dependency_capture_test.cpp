// PM4 dependency capture over hand-assembled packets: which referenced memory is copied into the batch, in what
// order, and how unreadable or bad references leave the batch.
#include "native_renderer/capture/pm4_dependency_capture.h"

#include <gtest/gtest.h>

#include "native_renderer/capture/captured_memory.h"

#include <map>
#include <string>
#include <vector>

namespace {

namespace guest = aerolith::graphics::guest;

// The count field holds the body length less one, so the body needs at least one dword; 0 would
// underflow into the other fields. Type3(0x3F, 2) gives 0xC0013F00. Bit 0 marks the packet as
// predicated.
uint32_t Type3(uint32_t op, uint32_t body_dwords, bool predicated = false) {
  return 0xC0000000u | ((body_dwords - 1) << 16) | (op << 8) | (predicated ? 1u : 0u);
}
std::vector<uint32_t> Indirect(uint32_t physical, uint32_t dwords, bool predicated = false) {
  return {Type3(0x3F, 2, predicated), physical, dwords};
}
// The 0 in the middle selects ALU constants starting at the first, so the loaded dwords land in
// registers from 0x4000.
std::vector<uint32_t> AluLoad(uint32_t physical, uint32_t dwords) { return {Type3(0x2F, 3), physical, 0, dwords}; }
std::vector<uint32_t> Cat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Guest dwords are stored most significant byte first: 0x12345678 becomes 12 34 56 78 on any host.
std::vector<uint8_t> BigEndian(const std::vector<uint32_t>& dwords) {
  std::vector<uint8_t> out;
  for (uint32_t d : dwords) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(d >> s));
  }
  return out;
}

// Guest memory by physical window address; anything else is unreadable.
class Guest {
 public:
  void Put(uint32_t physical, const std::vector<uint32_t>& dwords) {
    // Packets carry physical addresses but the capture asks its reader for addresses in the
    // 0xA0000000 window, so the key is the window address.
    memory_[0xA0000000u + physical] = BigEndian(dwords);
  }
  guest::Pm4Reader Reader() {
    // The reader points back at this object and hands out spans into its map, so the Guest must
    // outlive both.
    return [this](uint32_t address, uint32_t length) -> std::span<const uint8_t> {
      auto it = memory_.find(address);
      // A buffer shorter than the request counts as unreadable; the caller never gets a partial
      // span.
      if (it == memory_.end() || it->second.size() < length) return {};
      return {it->second.data(), length};
    };
  }
  const std::vector<uint8_t>& At(uint32_t address) { return memory_.at(address); }

 private:
  std::map<uint32_t, std::vector<uint8_t>> memory_;
};

TEST(Pm4DependencyCapture, ReferencedMemoryIsCopiedInWalkOrderOrTheBatchIsLeftAsItWas) {
  Guest g;
  const uint32_t kFiller = 0x80000000u;
  g.Put(0x1000, Cat({Indirect(0x2000, 2), {kFiller}}));  // outer buffer: 4 dwords
  g.Put(0x2000, {kFiller, kFiller});
  g.Put(0x5000, {1, 2, 3, 4, 5, 6, 7, 8});
  // Four buffers nested in each other: the fourth lies three levels below the primary stream.
  g.Put(0x6000, Indirect(0x6100, 3));
  g.Put(0x6100, Indirect(0x6200, 3));
  g.Put(0x6200, Indirect(0x6300, 3));
  g.Put(0x6300, {kFiller, kFiller, kFiller});
  // Sets the low and then the high word of the bin mask to 0, so that mask AND select is 0 and
  // predicated packets are skipped.
  const std::vector<uint32_t> mask_off = {Type3(0x60, 1), 0, Type3(0x61, 1), 0};
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  const struct Case {
    const char* name;
    std::vector<uint32_t> pm4;
    bool ok;
    // Addresses in the messages are decimal window addresses: 2684366848 is 0xA0003000 and its
    // length 64 is 16 dwords.
    const char* error;
    // Address and byte length of each range expected after the seeded one, in the order the walk
    // meets them. A failing row expects none, even where an earlier reference had already been
    // copied.
    Ranges ranges;
  } cases[] = {
      {"no packets", {}, true, "", {}},
      {"a buffer inside a buffer, outer first; filler headers stepped over",
       Cat({{0, 0x0BADF00D}, Indirect(0x1000, 4)}),
       true,
       "",
       {{0xA0001000u, 16}, {0xA0002000u, 8}}},
      {"an ALU-constant load", AluLoad(0x5000, 8), true, "", {{0xA0005000u, 32}}},
      {"indirect buffers are followed three levels deep",
       Indirect(0x6000, 3),
       true,
       "",
       {{0xA0006000u, 12}, {0xA0006100u, 12}, {0xA0006200u, 12}}},
      {"an unreadable indirect buffer",
       Cat({AluLoad(0x5000, 8), Indirect(0x3000, 16)}),
       false,
       "Referenced PM4 memory was not readable during capture: address=2684366848 length=64 alu=0 indirect=1",
       {}},
      {"an unreadable ALU-constant source",
       AluLoad(0x4000, 8),
       false,
       "Referenced PM4 memory was not readable during capture: address=2684370944 length=32 alu=1 indirect=0",
       {}},
      {"a predicated buffer is skipped while the bin mask is 0",
       Cat({mask_off, Indirect(0x3000, 16, true), Indirect(0x2000, 2)}),
       true,
       "",
       {{0xA0002000u, 8}}},
      {"buffers of 0 or more than 0x40000 dwords are not followed",
       Cat({Indirect(0x3000, 0), Indirect(0x3000, 0x40001)}),
       true,
       "",
       {}},
      {"a truncated packet ends the walk", {Type3(0x3F, 40), 0x1000, 4}, true, "", {}},
  };
  for (const Case& c : cases) {
    guest::WorkBatch batch;
    batch.bytes = {0xEE, 0xEE, 0xEE};  // earlier commands' bytes
    // An earlier range of 3 bytes at offset 0. It must survive success and failure alike, and it
    // makes the command's packets start at offset 3 instead of 0.
    batch.command_ranges = {{0x82000000u, 3, 0}};
    guest::WorkCmd cmd;
    cmd.pm4_offset = uint32_t(batch.bytes.size());
    const std::vector<uint8_t> pm4 = BigEndian(c.pm4);
    batch.bytes.insert(batch.bytes.end(), pm4.begin(), pm4.end());
    cmd.pm4_size = uint32_t(pm4.size());
    const std::vector<uint8_t> before = batch.bytes;
    // A leftover message shows that a successful capture clears the string.
    std::string error = "stale";
    guest::Pm4CaptureProbe probe;
    EXPECT_EQ(guest::CapturePm4Dependencies(batch, cmd, g.Reader(), error, nullptr, &probe), c.ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    Ranges ranges;
    // Index 0 is the seeded range, which has no counterpart in the Guest.
    for (size_t i = 1; i < batch.command_ranges.size(); ++i) {
      const auto& r = batch.command_ranges[i];
      ranges.emplace_back(r.guest_address, r.length);
      // The range's offset counts from the start of the batch, not of the command. The copy is
      // compared with the guest's bytes as stored, so the capture must not swap them.
      const std::vector<uint8_t> copied(batch.bytes.begin() + r.offset, batch.bytes.begin() + r.offset + r.length);
      const auto& source = g.At(r.guest_address);
      EXPECT_EQ(copied, std::vector<uint8_t>(source.begin(), source.begin() + r.length)) << c.name;
    }
    EXPECT_EQ(ranges, c.ranges) << c.name;
    // In the unreadable-buffer row the ALU source's 32 bytes are appended before the indirect
    // buffer fails, so the rollback has something to remove.
    if (!c.ok) EXPECT_EQ(batch.bytes, before) << c.name << ": rolled back";
    if (c.ok) EXPECT_EQ(probe.ranges, c.ranges.size()) << c.name;
  }
}

TEST(Pm4DependencyCapture, PrimaryBytesOutsideTheBatchAreRefusedAndAGivenMirrorKeepsWhatItWalked) {
  guest::WorkBatch batch;
  // The command claims bytes 8 to 20 of a batch that holds 16, so it is refused before any packet
  // is read.
  batch.bytes.resize(16);
  guest::WorkCmd cmd;
  cmd.pm4_offset = 8;
  cmd.pm4_size = 12;
  std::string error;
  // The temporary Guest lives until the end of the full expression, which is long enough for the
  // reader that points at it.
  EXPECT_FALSE(guest::CapturePm4Dependencies(batch, cmd, Guest().Reader(), error, nullptr, nullptr));
  EXPECT_EQ(error, "Primary PM4 capture exceeds batch");
  EXPECT_EQ(batch.bytes.size(), 16u);

  // A mirror handed in keeps its predication state from one command to the next, and the registers and copy events
  // of the packets it walked, those of captured indirect buffers included.
  aerolith::native::Pm4Mirror mirror;
  Guest g;
  g.Put(0x2000, {0x80000000u});
  g.Put(0x3000, {0x00002208u, 6, Type3(0x22, 1), 0});  // copy mode, then an EDRAM copy draw
  // The steps share one mirror and build on each other: the first clears the bin mask, the
  // second's predicated call is therefore skipped, the third sets a mask bit and the same call is
  // captured. The last writes the copy destination and reaches the draw through the nested buffer.
  // Reordering them changes the expected counts.
  const struct {
    std::vector<uint32_t> pm4;
    size_t ranges;
  } steps[] = {
      {Cat({{Type3(0x60, 1), 0, Type3(0x61, 1), 0}}), 0},
      {Indirect(0x2000, 1, true), 0},
      {Cat({{Type3(0x60, 1), 1}, Indirect(0x2000, 1, true)}), 1},
      {Cat({{0x0000231Bu, 0x1234}, Indirect(0x3000, 4)}), 1},
  };
  for (const auto& step : steps) {
    // A new batch for each step leaves the mirror as the only thing that carries state between
    // commands.
    guest::WorkBatch b;
    b.bytes = BigEndian(step.pm4);
    guest::WorkCmd c;
    c.pm4_size = uint32_t(b.bytes.size());
    ASSERT_TRUE(guest::CapturePm4Dependencies(b, c, g.Reader(), error, &mirror, nullptr)) << error;
    EXPECT_EQ(b.command_ranges.size(), step.ranges);
  }
  EXPECT_EQ(mirror.reg(aerolith::native::Pm4Mirror::kModeControl), 6u);
  EXPECT_EQ(mirror.copy_draws, 1u);
  EXPECT_EQ(mirror.copy_dest_info, 0x1234u);
}

// A captured command replays from its batch alone: the mirror that walks the batch's copy ends where the recording
// mirror ended, and a second capture of the same buffer is what later lookups see.
TEST(Pm4DependencyCapture, TheCapturedCommandWalksFromTheBatchAsItWasWalkedFromGuestMemory) {
  Guest g;
  // Two dwords of register write and three of indirect call make the 5 dwords that the command
  // asks for below.
  g.Put(0x1000, Cat({{0x00004000u, 0x3F800000u}, Indirect(0x2000, 2)}));  // one constant, then a nested buffer
  g.Put(0x2000, {0x00004801u, 0x12345678u});
  g.Put(0x5000, {7, 8});
  guest::WorkBatch batch;
  guest::WorkCmd cmd;
  // The order matters for the final registers: the first walk writes 0x4000, the ALU load replaces
  // it with 7 and sets 0x4001 to 8, and the second walk puts 0x3F800000 back.
  const std::vector<uint8_t> pm4 = BigEndian(Cat({Indirect(0x1000, 5), AluLoad(0x5000, 2), Indirect(0x1000, 5)}));
  batch.bytes = pm4;
  cmd.pm4_size = uint32_t(pm4.size());
  aerolith::native::Pm4Mirror recording;
  std::string error;
  ASSERT_TRUE(guest::CapturePm4Dependencies(batch, cmd, g.Reader(), error, &recording, nullptr)) << error;
  // The snapshot finds the command's memory through its range fields, so the count has to be set
  // after the capture and before SnapshotCommandMemory.
  cmd.range_count = uint32_t(batch.command_ranges.size());
  EXPECT_EQ(cmd.range_count, 5u) << "outer, nested, ALU source, outer and nested again";
  // With no mirror the walk is on a mirror of its own.
  const uint64_t walked = recording.header_dwords;
  guest::WorkBatch again;
  again.bytes = pm4;
  ASSERT_TRUE(guest::CapturePm4Dependencies(again, cmd, g.Reader(), error, nullptr, nullptr)) << error;
  EXPECT_EQ(recording.header_dwords, walked);
  EXPECT_EQ(again.command_ranges.size(), 5u);

  guest::CapturedMemory memory;
  ASSERT_TRUE(guest::SnapshotCommandMemory(batch, cmd, memory, error)) << error;
  aerolith::native::Pm4Mirror replay;
  // The null membase leaves the snapshot as the only source of memory, so a reference that had not
  // been captured would show up in the failure counters below.
  replay.ExecutePackets(nullptr, batch.bytes.data(), 0, cmd.pm4_size, 0,
                        [&](uint32_t address, uint32_t length) { return memory.Find(address, length); });
  EXPECT_EQ(replay.indirect_read_failures + replay.alu_read_failures, 0u);
  // Comparing the whole register file also catches writes that only one of the two walks made.
  EXPECT_EQ(replay.registers, recording.registers);
  EXPECT_EQ(replay.reg(0x4801), 0x12345678u);
  EXPECT_EQ(replay.reg(0x4000), 0x3F800000u) << "the second walk of the buffer wrote it last";
  EXPECT_EQ(replay.reg(0x4001), 8u);
  EXPECT_EQ(replay.fetch_generation, recording.fetch_generation);
}

// The limit applies to the whole batch, not to the added bytes: 3 seeded, 28 of packets, 8 and 16
// of references make 55. At 54 the second reference fails after the first was appended; at 38 the
// first already fails.
TEST(Pm4DependencyCapture, TheArenaLimitAndAReaderThatThrowsRollTheBatchBack) {
  Guest g;
  g.Put(0x1000, {0x80000000u, 0x80000000u});
  g.Put(0x5000, {1, 2, 3, 4});
  const std::vector<uint8_t> pm4 = BigEndian(Cat({Indirect(0x1000, 2), AluLoad(0x5000, 4)}));
  const struct Case {
    const char* name;
    uint64_t limit;
    bool empty_reader;
    bool ok;
    const char* error;
    size_t ranges;
  } cases[] = {
      {"both fit exactly", pm4.size() + 3 + 8 + 16, false, true, "", 2},
      {"the second passes the limit by one byte", pm4.size() + 3 + 8 + 15, false, false,
       "PM4 dependency capture exceeds arena limit", 0},
      {"the first passes it", pm4.size() + 3 + 7, false, false, "PM4 dependency capture exceeds arena limit", 0},
      {"an empty reader", aerolith::graphics::guest::kPm4ArenaLimit, true, false, "bad_function_call", 0},
  };
  for (const Case& c : cases) {
    guest::WorkBatch batch;
    batch.bytes = {0xEE, 0xEE, 0xEE};
    batch.command_ranges = {{0x82000000u, 3, 0}};
    guest::WorkCmd cmd;
    cmd.pm4_offset = 3;
    batch.bytes.insert(batch.bytes.end(), pm4.begin(), pm4.end());
    cmd.pm4_size = uint32_t(pm4.size());
    const std::vector<uint8_t> before = batch.bytes;
    aerolith::native::Pm4Mirror mirror;
    std::string error;
    // The default-constructed reader is an empty std::function. Calling it throws
    // std::bad_function_call, which must come back as a failed capture whose error is the
    // exception's own text; that text depends on the standard library.
    EXPECT_EQ(guest::CapturePm4DependenciesWithin(batch, cmd, c.empty_reader ? guest::Pm4Reader() : g.Reader(),
                                                  error, &mirror, nullptr, c.limit),
              c.ok)
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // The 1 is the range seeded before the capture, which the rollback has to keep.
    EXPECT_EQ(batch.command_ranges.size(), 1 + c.ranges) << c.name;
    if (!c.ok) EXPECT_EQ(batch.bytes, before) << c.name << ": rolled back";
  }
}

}  // namespace
