/*
 * Replays PM4 packets on the CPU to keep a copy of the registers they write, with generation
 * numbers that show when shader constants changed. ExecutePackets decodes a stream, fetches
 * referenced memory through ReadGuest and calls itself for indirect buffers. Most register writes
 * end in WriteOne or WriteAluChunk, which maintain the written flags, dirty ranges and
 * generations. The float bank getters use these to convert only what changed. All state persists
 * between calls, so streams must be executed in submission order.
 */
#include "native_renderer/capture/pm4_mirror.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/fault_free_read.h"
#include "base/memory.h"
#include "native_renderer/capture/byte_snapshot_pool.h"
#include "native_renderer/capture/guest_capture.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/replay/draw_state.h"

namespace aerolith::native {

namespace {

// memcpy allows any alignment; the swap turns the stream's big-endian words into values on a
// little-endian host.
uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// The first register of a constant load by its type: ALU, fetch, boolean and loop constants, then registers.
uint32_t ConstantBase(uint32_t type) {
  switch (type) {
    case 0:
      return 0x4000;
    case 1:
      return 0x4800;
    case 2:
      return 0x4900;
    case 3:
      return 0x4908;
    case 4:
      return 0x2000;
    default:
      return Pm4Mirror::kRegisterCount;  // nothing is written
  }
}

constexpr uint32_t kAluEnd = 0x4800;
// ALU constants form two banks of 0x400 registers, 0x4000 to 0x43FF and 0x4400 to 0x47FF, each
// with its own dirty range and generation.
constexpr uint32_t kBankSplit = 0x4400;
constexpr uint32_t kFetchEnd = 0x4860;
constexpr uint32_t kWrittenEnd = 0x4A00;
constexpr uint32_t kMaxIndirectDwords = 0x40000;
constexpr uint32_t kMaxIndirectDepth = 2;  // buffers are followed three levels below the primary stream
constexpr uint32_t kMaxBoundedCopy = 0x20000000;

// Live copies of indirect buffers (a buffer is walked while its parent's copy is still in use) and the side buffer
// of guarded constant loads, per thread; their storage goes with the thread.
thread_local ByteSnapshotPool t_indirect_copies;
// A single buffer, overwritten by the next guarded constant load. The caller must use the bytes
// before reading again, as the constant load packet does.
thread_local std::vector<uint8_t> t_constant_copy;

}  // namespace

// Stores one register along with its bookkeeping, and ignores an index past the register file. An
// ALU generation moves only when the value changes: a new value at 0x4405 widens bank 1's dirty
// range to cover constant 5. The written flag is set even when the value is the same.
void Pm4Mirror::WriteOne(uint32_t index, uint32_t value) {
  if (index >= kRegisterCount) return;
  if (index >= kAluFirst && index < kAluEnd) {
    const uint32_t bank = index >= kBankSplit ? 1 : 0;
    if (registers[index] != value) {
      const uint32_t constant = index & 0x3FF;
      dirty_first[bank] = std::min(dirty_first[bank], constant);
      dirty_end[bank] = std::max(dirty_end[bank], constant + 1);
      ++alu_generation[bank];
      registers[index] = value;
    }
    written[index - kWrittenFirst] = 1;
  } else if (index >= kFetchFirst && index < kFetchEnd) {
    const uint32_t slot = (index & 0xFF) / 6, bit = 1u << ((index & 0xFF) % 6);
    // The first write of each dword counts as a change even if it equals the stored value, so a
    // slot becomes new once it has really been written. Register 0x4807 is slot 1, bit 1.
    if (!(fetch_written[slot] & bit) || registers[index] != value) ++fetch_generation[slot];
    fetch_written[slot] |= uint8_t(bit);
    registers[index] = value;
    written[index - kWrittenFirst] = 1;
  } else {
    registers[index] = value;
    if (index >= kFetchEnd && index < kWrittenEnd) written[index - kWrittenFirst] = 1;
  }
}

// The run must lie within one bank, because the bank is taken from the first register alone;
// WriteRegisters splits runs to guarantee this. The result equals calling WriteOne for each value,
// with generation and dirty range updated once at the end.
void Pm4Mirror::WriteAluChunk(uint32_t first, const uint8_t* source, uint32_t count) {
  const uint32_t bank = first >= kBankSplit ? 1 : 0;
  uint32_t* regs = registers.data() + first;
  uint32_t changed = 0, low = kBankConstants, high = 0;
  uint32_t i = 0;
  // Four at a time: an unchanged run of constants costs one compare per group.
  for (; i + 4 <= count; i += 4) {
    uint32_t v[4];
    std::memcpy(v, source + 4 * i, 16);
    for (uint32_t& w : v) w = __builtin_bswap32(w);
    if (std::memcmp(v, regs + i, 16) == 0) continue;
    for (uint32_t k = 0; k < 4; ++k) {
      if (regs[i + k] == v[k]) continue;
      regs[i + k] = v[k];
      ++changed;
      low = std::min(low, i + k);
      // Positions rise, so the latest change is the highest and needs no maximum.
      high = i + k;
    }
  }
  for (; i < count; ++i) {
    const uint32_t v = Be32(source + 4 * i);
    if (regs[i] == v) continue;
    regs[i] = v;
    ++changed;
    low = std::min(low, i);
    high = i;
  }
  // Changes at positions 2 and 5 of a run starting at 0x4010 raise the generation by 2 and extend
  // the dirty range to cover 0x12 up to, but not including, 0x16.
  if (changed != 0) {
    const uint32_t base = first & 0x3FF;
    alu_generation[bank] += changed;
    dirty_first[bank] = std::min(dirty_first[bank], base + low);
    dirty_end[bank] = std::max(dirty_end[bank], base + high + 1);
  }
  std::memset(written.data() + (first - kWrittenFirst), 1, count);
}

void Pm4Mirror::WriteRegisters(uint32_t first, const uint8_t* source, uint32_t count) {
  if (count == 0) return;
  const uint64_t end = uint64_t(first) + count;
  if (first >= kAluFirst && end <= kAluEnd) {
    while (count != 0) {
      // Four values from 0x43FE become two chunks of two, one for the end of bank 0 and one for
      // the start of bank 1.
      const uint32_t chunk = first < kBankSplit ? std::min(count, kBankSplit - first) : count;
      WriteAluChunk(first, source, chunk);
      first += chunk;
      source += 4 * size_t(chunk);
      count -= chunk;
    }
    return;
  }
  // Plain registers (below the constants, or past the flagged ones) are stored without side effects: in bulk.
  const uint64_t plain_end =
      std::max<uint64_t>(first, first < kAluFirst ? kAluFirst : first >= kWrittenEnd ? kRegisterCount : first);
  // Four values from 0x3FFE give 2 plain stores, and the two at 0x4000 and 0x4001 go through
  // WriteOne. A run starting inside the flagged registers has no plain part.
  const uint32_t plain = uint32_t(std::min<uint64_t>(end, plain_end) - first);
  for (uint32_t i = 0; i < plain; ++i) registers[first + i] = Be32(source + 4 * size_t(i));
  for (uint32_t i = plain; i < count; ++i) {
    const uint64_t index = uint64_t(first) + i;
    // Indices only rise, so the rest can be dropped. This is also where a constant load of unknown
    // type ends without writing.
    if (index >= kRegisterCount) return;
    WriteOne(uint32_t(index), Be32(source + 4 * size_t(i)));
  }
}

// Brings the bank's float copy up to date and returns it. The pointer refers to the mirror's own
// storage, whose contents a later call may change; SharedFloatConstantBank gives a copy that stays
// fixed.
const float* Pm4Mirror::FloatConstantBank(uint32_t bank) {
  bank &= 1;
  FloatBank& out = float_banks[bank];
  if (alu_generation[bank] == converted_generation[bank]) return out.data();
  const uint32_t* regs = registers.data() + kAluFirst + kBankConstants * bank;
  const uint32_t end = std::min(dirty_end[bank], kBankConstants);
  for (uint32_t i = dirty_first[bank]; i < end; ++i) {
    const uint32_t bits = graphics::guest::ConstantFloatBits(regs[i]);
    std::memcpy(&out[i], &bits, 4);
  }
  // Start at the maximum and end at 0 form the empty range, from which the min and max of the next
  // write begin correctly.
  dirty_first[bank] = kBankConstants;
  dirty_end[bank] = 0;
  converted_generation[bank] = alu_generation[bank];
  return out.data();
}

// Returns an unchanging snapshot, shared by callers until the bank's generation moves. A change
// leads to a new allocation, so holders of the old snapshot keep the old values.
std::shared_ptr<const Pm4Mirror::FloatBank> Pm4Mirror::SharedFloatConstantBank(uint32_t bank) {
  bank &= 1;
  if (shared_banks[bank] && shared_generation[bank] == alu_generation[bank]) return shared_banks[bank];
  // Called for its effect on float_banks, which is copied next.
  FloatConstantBank(bank);
  shared_banks[bank] = std::make_shared<const FloatBank>(float_banks[bank]);
  shared_generation[bank] = alu_generation[bank];
  return shared_banks[bank];
}

// Returns exactly `length` bytes or an empty span, never a shorter one. A given reader replaces
// all access to guest memory here and bypasses the read profile counters.
std::span<const uint8_t> Pm4Mirror::ReadGuest(const uint8_t* guest_base, uint32_t address, uint32_t length,
                                              bool indirect, const Reader& reader) {
  if (reader) {
    const std::span<const uint8_t> bytes = reader(address, length);
    return bytes.size() >= length ? bytes.first(length) : std::span<const uint8_t>();
  }
  // The packets' addresses are in the physical window, which the memory object shows at its physical base.
  const ziv::memory::Memory* memory = ziv::memory::Memory::FromVirtualMembase(guest_base);
  const std::span<const uint8_t> source = memory ? memory->GuestSpan(address, length) : std::span<const uint8_t>();
  if (indirect) {
    // Indirect buffers are copied into a pool rather than the single constant buffer, since nested
    // reads happen while the parent is still being decoded.
    const std::span<const uint8_t> copy =
        source.size() == length ? t_indirect_copies.Copy(source.data(), length) : std::span<const uint8_t>();
    return copy.size() == length ? copy : std::span<const uint8_t>();
  }
  const int64_t begin = profile_reads ? GetSteadyNs() : 0;
  std::span<const uint8_t> result;
  if (bounded_reads) {
    if (source.size() == length && length >= 1 && length <= kMaxBoundedCopy) {
      if (t_constant_copy.size() < length) t_constant_copy.resize(length);
      if (ziv::ReadWithoutFault(t_constant_copy.data(), source.data(), length)) {
        result = {t_constant_copy.data(), length};
      }
    }
    bounded_copies += profile_reads;
  } else {
    // The readability check: the span must lie in guest memory and clear of the device area, whose pages the
    // register handlers protect (everything else of the reservation stays mapped readable).
    if (length == 0) {
      result = source;
    } else if (memory && PlainGuestBytes(*memory, address, length) != nullptr) {
      result = source;
    }
    readability_queries += profile_reads;
  }
  if (profile_reads) {
    ++profiled_reads;
    profiled_bytes += length;
    profiled_failures += result.size() != length;
    profiled_ns += uint64_t(GetSteadyNs() - begin);
  }
  return result.size() == length ? result : std::span<const uint8_t>();
}

// Executes the packets in [start, end) and returns the number of bytes left over: 0 for a fully
// consumed stream, more when the last packet is cut short. Nested calls work on the same registers
// and bin state, so their writes remain visible to the parent stream.
uint32_t Pm4Mirror::ExecutePackets(const uint8_t* guest_base, const uint8_t* bytes, uint32_t start, uint32_t end,
                                   uint32_t depth, const Reader& reader) {
  // Only the outermost call may release the copies; deeper calls are themselves reading from them.
  if (depth == 0 && !reader) t_indirect_copies.Reset();
  if (end < start || end - start < 4) return end < start ? 0 : end - start;
  uint32_t pos = start;
  while (end - pos >= 4) {
    const uint32_t header = Be32(bytes + pos);
    ++header_dwords;
    // Both values would otherwise read as type 0 headers and swallow the dwords after them, so
    // they are skipped singly.
    if (header == 0 || header == 0x0BADF00D) {
      pos += 4;
      continue;
    }
    const uint32_t type = header >> 30;
    if (type == 2) {
      pos += 4;
      continue;
    }
    if (type == 1) {
      if (end - pos < 12) break;
      // These register numbers have 11 bits and stay far below the constants, so no flags or
      // generations need updating.
      registers[header & 0x7FF] = Be32(bytes + pos + 4);
      registers[(header >> 11) & 0x7FF] = Be32(bytes + pos + 8);
      pos += 12;
      continue;
    }
    // The field holds the body length minus one. Header 0xC0012D00 is type 3 with opcode 0x2D and
    // count 1: two body dwords, 12 bytes in all.
    const uint32_t count = (header >> 16) & 0x3FFF;
    const uint64_t body_bytes = 4ull * (count + 1);
    if (end - pos - 4 < body_bytes) break;
    const uint8_t* body = bytes + pos + 4;
    auto d = [&](uint32_t i) { return Be32(body + 4 * i); };
    if (type == 0) {
      const uint32_t base = header & 0x7FFF;
      if ((header & 0x8000) == 0) {
        WriteRegisters(base, body, count + 1);
      } else {
        // Every value goes to the one register; the last one stays. (The packet's low bits that pick the constant
        // index and fetch slot are the register's own.)
        for (uint32_t i = 0; i <= count; ++i) WriteOne(base, d(i));
      }
    } else if ((header & 1) == 0 || (bin_mask & bin_select) != 0) {
      // A packet with header bit 0 set gets here only if the bin mask and selection share a bit. A
      // skipped one still advances the position below.
      switch ((header >> 8) & 0x7F) {
        case 0x21:
          if (count >= 2) {
            const uint32_t d0 = d(0), target = d0 & 0x1FFF;
            // The top two bits of the first dword choose whether mask and value are literal or
            // come from registers. A register holding 0x1234 with mask 0xFF00 and value 0x56
            // becomes 0x1256.
            const uint32_t mask = d0 & 0x80000000u ? registers[d(1) & 0x1FFF] : d(1);
            const uint32_t value = d0 & 0x40000000u ? registers[d(2) & 0x1FFF] : d(2);
            registers[target] = (registers[target] & mask) | value;
          }
          break;
        case 0x22:
        case 0x36:
          // A draw in mode 6 is a copy. Its destination registers are saved now because later
          // packets may overwrite them; only the latest copy is kept, while the counter shows how
          // many there were.
          if ((registers[kModeControl] & 7) == 6) {
            copy_dest_info = registers[kCopyDestInfo];
            copy_dest_base = registers[kCopyDestBase];
            ++copy_draws;
          }
          break;
        case 0x2D: {
          const uint32_t d0 = d(0);
          // The first body dword selects the target, leaving `count` values. A first dword of
          // 0x00010006 starts at 0x4806, the beginning of fetch slot 1.
          WriteRegisters(ConstantBase((d0 >> 16) & 0xFF) + (d0 & 0x7FF), body + 4, count);
          break;
        }
        case 0x2F:
          if (count >= 2) {
            const uint32_t address = (d(0) & 0x1FFFFFFF) | 0xA0000000u;
            const uint32_t d1 = d(1), dwords = d(2) & 0xFFF;
            const std::span<const uint8_t> source = ReadGuest(guest_base, address, dwords * 4, false, reader);
            if (source.size() < dwords * 4) {
              // The registers keep their earlier values and the walk goes on; callers learn of the
              // failure from the counter. A load of zero dwords does not count as one.
              ++alu_read_failures;
            } else {
              WriteRegisters(ConstantBase((d1 >> 16) & 0xFF) + (d1 & 0x7FF), source.data(), dwords);
            }
          }
          break;
        case 0x37:
        case 0x3F: {
          ++indirect_packets;
          // The packet has been counted by now, even if it isn't followed. The depth limit also
          // ends chains of buffers that refer to themselves.
          if (depth > kMaxIndirectDepth || count == 0 || !follow_indirect) break;
          const uint32_t size = d(1) & 0xFFFFF;
          if (size == 0 || size > kMaxIndirectDwords) break;
          const uint32_t address = (d(0) & 0x1FFFFFFF) | 0xA0000000u;
          indirect_dwords += size;
          const std::span<const uint8_t> buffer = ReadGuest(guest_base, address, size * 4, true, reader);
          if (buffer.size() < size * 4) {
            ++indirect_read_failures;
          } else {
            // The reader is passed down so that nested reads use the same source. Unconsumed bytes
            // of the nested buffer are ignored.
            ExecutePackets(reader ? nullptr : guest_base, buffer.data(), 0, size * 4, depth + 1, reader);
          }
          break;
        }
        case 0x50:
          // The high half comes first: dwords 1 and 2 give 0x100000002. Opcodes 0x60 to 0x63
          // replace one half and preserve the other.
          if (count >= 1) bin_mask = uint64_t(d(0)) << 32 | d(1);
          break;
        case 0x51:
          if (count >= 1) bin_select = uint64_t(d(0)) << 32 | d(1);
          break;
        case 0x55:
        case 0x56:
          // The start may be any register number up to 0xFFFF, so WriteRegisters is needed to keep
          // constant flags and generations correct.
          WriteRegisters(d(0) & 0xFFFF, body + 4, count);
          break;
        case 0x60:
          bin_mask = (bin_mask & ~0xFFFFFFFFull) | d(0);
          break;
        case 0x61:
          bin_mask = (bin_mask & 0xFFFFFFFFull) | uint64_t(d(0)) << 32;
          break;
        case 0x62:
          bin_select = (bin_select & ~0xFFFFFFFFull) | d(0);
          break;
        case 0x63:
          bin_select = (bin_select & 0xFFFFFFFFull) | uint64_t(d(0)) << 32;
          break;
        default:
          break;
      }
    }
    packet_dwords += count + 1;
    // The header and count + 1 body dwords are passed over, whatever part of them the packet used.
    pos += 4 * (count + 2);
  }
  return end - pos;
}

}  // namespace aerolith::native
