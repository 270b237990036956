#include "native_renderer/capture/pm4_mirror.h"

#include <algorithm>
#include <array>

#include "base/fault_free_read.h"
#include "base/memory.h"

namespace aerolith::native {

namespace {

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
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

constexpr uint32_t kMaxIndirectDwords = 0x40000;
constexpr uint32_t kMaxIndirectDepth = 2;  // buffers are followed three levels below the primary stream

}  // namespace

void Pm4Mirror::WriteRegisters(uint32_t first, const uint8_t* source, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t index = uint64_t(first) + i;
    if (index >= kRegisterCount) return;
    registers_[index] = Be32(source + 4 * i);
    written_[index] = 1;
  }
}

std::span<const uint8_t> Pm4Mirror::ReadGuest(const uint8_t* guest_base, uint32_t address, uint32_t length,
                                              const Reader& reader, std::unique_ptr<uint8_t[]>& scratch,
                                              uint32_t& capacity) {
  if (reader) {
    const std::span<const uint8_t> bytes = reader(address, length);
    return bytes.size() >= length ? bytes.first(length) : std::span<const uint8_t>();
  }
  // The packets' addresses are in the physical window, which the memory object shows at its physical base.
  const ziv::memory::Memory* memory = ziv::memory::Memory::FromVirtualMembase(guest_base);
  const std::span<const uint8_t> source = memory ? memory->GuestSpan(address, length) : std::span<const uint8_t>();
  if (source.size() < length || length == 0) return {};
  if (capacity < length) {
    scratch = std::make_unique<uint8_t[]>(length);
    capacity = length;
  }
  if (!ziv::ReadWithoutFault(scratch.get(), source.data(), length)) return {};
  return {scratch.get(), length};
}

uint32_t Pm4Mirror::ExecutePackets(const uint8_t* guest_base, const uint8_t* bytes, uint32_t start, uint32_t end,
                                   uint32_t depth, const Reader& reader) {
  if (end < start) return 0;
  // Live copies of indirect buffers and constant sources, one per level: a buffer is walked while its parent's copy
  // is still in use, and a constant source is used at once.
  thread_local std::array<std::unique_ptr<uint8_t[]>, kMaxIndirectDepth + 2> copies;
  thread_local std::array<uint32_t, kMaxIndirectDepth + 2> capacities{};
  const size_t level = std::min<size_t>(depth, copies.size() - 1);
  uint32_t pos = start;
  while (end - pos >= 4) {
    const uint32_t header = Be32(bytes + pos);
    ++header_dwords;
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
      const uint32_t a = header & 0x7FF, b = (header >> 11) & 0x7FF;
      registers_[a] = Be32(bytes + pos + 4);
      registers_[b] = Be32(bytes + pos + 8);
      written_[a] = written_[b] = 1;
      pos += 12;
      continue;
    }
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
        for (uint32_t i = 0; i <= count; ++i) WriteRegisters(base, body + 4 * i, 1);  // the last value wins
      }
    } else if ((header & 1) == 0 || (bin_mask & bin_select) != 0) {
      switch ((header >> 8) & 0x7F) {
        case 0x21:
          if (count >= 2) {
            const uint32_t d0 = d(0), target = d0 & 0x1FFF;
            const uint32_t mask = d0 & 0x80000000u ? registers_[d(1) & 0x1FFF] : d(1);
            const uint32_t value = d0 & 0x40000000u ? registers_[d(2) & 0x1FFF] : d(2);
            registers_[target] = (registers_[target] & mask) | value;
            written_[target] = 1;
          }
          break;
        case 0x22:
        case 0x36:
          if ((registers_[kModeControl] & 7) == 6) {
            copy_dest_info = registers_[kCopyDestInfo];
            copy_dest_base = registers_[kCopyDestBase];
            ++copy_draws;
          }
          break;
        case 0x2D: {
          const uint32_t d0 = d(0);
          WriteRegisters(ConstantBase((d0 >> 16) & 0xFF) + (d0 & 0x7FF), body + 4, count);
          break;
        }
        case 0x2F:
          if (count >= 2) {
            const uint32_t address = (d(0) & 0x1FFFFFFF) | 0xA0000000u;
            const uint32_t d1 = d(1), dwords = d(2) & 0xFFF;
            const std::span<const uint8_t> source =
                dwords == 0 ? std::span<const uint8_t>()
                            : ReadGuest(guest_base, address, dwords * 4, reader, copies[level], capacities[level]);
            if (dwords != 0 && source.empty()) {
              ++alu_read_failures;
            } else if (dwords != 0) {
              WriteRegisters(ConstantBase((d1 >> 16) & 0xFF) + (d1 & 0x7FF), source.data(), dwords);
            }
          }
          break;
        case 0x37:
        case 0x3F: {
          ++indirect_packets;
          if (depth > kMaxIndirectDepth || count == 0 || !follow_indirect) break;
          const uint32_t size = d(1) & 0xFFFFF;
          if (size == 0 || size > kMaxIndirectDwords) break;
          const uint32_t address = (d(0) & 0x1FFFFFFF) | 0xA0000000u;
          indirect_dwords += size;
          const std::span<const uint8_t> buffer =
              ReadGuest(guest_base, address, size * 4, reader, copies[level], capacities[level]);
          if (buffer.empty()) {
            ++indirect_read_failures;
          } else {
            ExecutePackets(reader ? nullptr : guest_base, buffer.data(), 0, size * 4, depth + 1, reader);
          }
          break;
        }
        case 0x50:
          if (count >= 1) bin_mask = uint64_t(d(0)) << 32 | d(1);
          break;
        case 0x51:
          if (count >= 1) bin_select = uint64_t(d(0)) << 32 | d(1);
          break;
        case 0x55:
        case 0x56:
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
    pos += 4 * (count + 2);
  }
  return end - pos;
}

}  // namespace aerolith::native
