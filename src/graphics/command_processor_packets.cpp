// Type-3 PM4 packets of the command processor.
#include <cstring>
#include <vector>

#include "base/memory.h"
#include "base/threading.h"
#include "graphics/command_processor.h"
#include "graphics/gpu_log.h"
#include "graphics/graphics_system.h"
#include "runtime/runtime_settings.h"

namespace ziv::graphics {

namespace {

// Reduces a guest address to its low 29 bits, the offset into the 512 MiB physical view. kWordMask
// also clears the low two bits, which memory writes take as an endian mode: 0xA0001002 becomes
// word address 0x00001000 with mode 2.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;
constexpr uint32_t kWordMask = 0x1FFFFFFCu;

// Uses just the low three bits of the function, so callers pass the whole wait_info word with its
// other flags still set: 0x13 compares for equality and its 0x10 bit is ignored here. The
// comparison is unsigned. Code 0 cannot pass and code 7 cannot fail.
bool CompareByFunction(uint32_t function, uint32_t value, uint32_t reference) {
  switch (function & 7) {
    case 0: return false;
    case 1: return value < reference;
    case 2: return value <= reference;
    case 3: return value == reference;
    case 4: return value != reference;
    case 5: return value >= reference;
    case 6: return value > reference;
    default: return true;
  }
}

// Register bases of the constant-load type codes; ~0 for an unknown type.
uint32_t ConstantBase(uint32_t type) {
  // The type comes from bits 16-23 of the packet's offset word and the caller adds the low 11
  // bits: 0x00010010 is type 1 with offset 0x10, register 0x4810.
  switch (type) {
    case 0: return 0x4000u;  // ALU constants
    case 1: return 0x4800u;  // fetch constants
    case 2: return 0x4900u;  // boolean constants
    case 3: return 0x4908u;  // loop constants
    case 4: return 0x2000u;  // registers
    default: return ~0u;
  }
}

}  // namespace

// Runs one packet whose header is passed in and whose body is next in the ring. The header holds
// the body length minus one, so 0xC0012200 is opcode 0x22 with two dwords and no body is empty.
// Short or unknown packets return false.
bool CommandProcessor::ExecutePacketType3(memory::RingBuffer& ring, uint32_t packet) {
  const uint32_t opcode = (packet >> 8) & 0x7F;
  const uint32_t count = ((packet >> 16) & 0x3FFF) + 1;
  const size_t available = ring.read_count();
  // Checked once for the whole body, so the cases and the helpers they call can read up to count
  // dwords without asking the ring again. On failure nothing is consumed.
  if (available < size_t(count) * 4) {
    ZIV_ERROR(GpuLog(), "ExecutePacketType3 overflow (read count {:08X}, packet count {:08X})", available,
              count * sizeof(uint32_t));
    return false;
  }
  auto skip = [&](uint32_t dwords) { ring.AdvanceRead(size_t(dwords) * 4); };

  // Bit 0 of the header marks a predicated packet, which runs if the bin mask and bin selection
  // share a bit: mask 1 with selection 2 drops it. A predicated 0x64 is dropped whatever the bins
  // hold. Dropping counts as success.
  if ((packet & 1) && (opcode == 0x64 || !(bin_select_ & bin_mask_))) {
    skip(count);
    return true;
  }

  switch (opcode) {
    case 0x10:  // PM4_NOP
      skip(count);
      return true;
    case 0x21: {  // PM4_REG_RMW
      if (count < 3) break;
      const uint32_t info = ring.ReadAndSwap32();
      const uint32_t and_word = ring.ReadAndSwap32();
      const uint32_t or_word = ring.ReadAndSwap32();
      skip(count - 3);
      uint32_t value = ReadRegister(info & 0x1FFF);
      // Bits 31 and 30 turn the AND and OR words into register numbers. All operands are read
      // before the write, so the target register can also serve as a mask. With value 0x12, AND
      // 0x0F and OR 0x30 the result is 0x32.
      const uint32_t and_mask = (info & 0x80000000u) ? ReadRegister(and_word & 0x1FFF) : and_word;
      const uint32_t or_mask = (info & 0x40000000u) ? ReadRegister(or_word & 0x1FFF) : or_word;
      value = (value & and_mask) | or_mask;
      WriteRegister(info & 0x1FFF, value);
      return true;
    }
    case 0x22: {  // PM4_DRAW_INDX
      // The condition word is taken here so that both draw opcodes enter the shared decoder at the
      // initiator; 0x36 has no such word and passes its full count.
      const uint32_t viz_query_condition = ring.ReadAndSwap32();
      return ExecutePacketType3Draw(ring, "PM4_DRAW_INDX", viz_query_condition, count - 1);
    }
    case 0x23: {  // viz query
      const uint32_t dword = ring.ReadAndSwap32();
      skip(count - 1);
      const uint32_t id = dword & 0x3F;
      if (dword & 0x100) {
        WriteRegister(cp_reg::VGT_EVENT_INITIATOR, 8);
        ZIV_INFO(GpuLog(), "End viz query ID {:02X}", id);
        // The two status registers hold one bit for each of the 64 IDs: ID 0x25 (37) sets bit 5 of
        // the second. The bit is set when the query ends, without looking at any sample result,
        // and goes straight into the register file, past WriteRegister.
        const uint32_t status_register = id < 32 ? cp_reg::PA_SC_VIZ_QUERY_STATUS_0 : cp_reg::PA_SC_VIZ_QUERY_STATUS_1;
        register_file_->values[status_register] |= 1u << (id & 31);
      } else {
        WriteRegister(cp_reg::VGT_EVENT_INITIATOR, 7);
        ZIV_INFO(GpuLog(), "Begin viz query ID {:02X}", id);
      }
      return true;
    }
    case 0x26: {  // PM4_WAIT_FOR_IDLE
      const uint32_t dword = ring.ReadAndSwap32();
      skip(count - 1);
      ZIV_INFO(GpuLog(), "GPU wait for idle = {:08X}", dword);
      return true;
    }
    case 0x27:  // PM4_IM_LOAD
      return ExecutePacketType3ImLoad(ring, count);
    case 0x2B:  // PM4_IM_LOAD_IMMEDIATE
      return ExecutePacketType3ImLoadImmediate(ring, count);
    case 0x2D: {  // PM4_SET_CONSTANT
      const uint32_t offset_type = ring.ReadAndSwap32();
      const uint32_t base = ConstantBase((offset_type >> 16) & 0xFF);
      if (base == ~0u) {
        // An unknown constant type is not an error; its data is still passed over, or the values
        // would be read as packet headers.
        skip(count - 1);
      } else {
        WriteRegisterRangeFromRing(ring, base + (offset_type & 0x7FF), count - 1);
      }
      return true;
    }
    case 0x2F:  // PM4_LOAD_ALU_CONSTANT
      return ExecutePacketType3LoadAluConstant(ring, count);
    case 0x36:  // PM4_DRAW_INDX_2
      return ExecutePacketType3Draw(ring, "PM4_DRAW_INDX_2", 0, count);
    case 0x37:
    case 0x3F: {  // PM4_INDIRECT_BUFFER
      if (count < 2) break;
      const uint32_t address = ring.ReadAndSwap32();
      const uint32_t length = ring.ReadAndSwap32();
      skip(count - 2);
      // Both words and any trailing ones are consumed first, so this ring already stands at its
      // next packet while the indirect buffer runs. The length is cut to 20 bits, at most 1048575
      // dwords.
      ExecuteIndirectBuffer(address & kPhysicalMask, length & 0xFFFFF);
      return true;
    }
    case 0x3B:  // PM4_INVALIDATE_STATE
      skip(1);
      return true;
    case 0x3C:  // PM4_WAIT_REG_MEM
      return ExecutePacketType3WaitRegMem(ring, count);
    case 0x3D:  // PM4_MEM_WRITE
      return ExecutePacketType3MemWrite(ring, count);
    case 0x3E: {  // PM4_REG_TO_MEM
      if (count < 2) break;
      const uint32_t reg = ring.ReadAndSwap32();
      const uint32_t address = ring.ReadAndSwap32();
      skip(count - 2);
      WriteGuestWord(address, ReadRegister(reg));
      return true;
    }
    case 0x45:  // PM4_COND_WRITE
      if (count < 6) break;
      // The helper reads exactly six dwords and is not given the count, so the length check before
      // it and the skip after it belong to this case. The packet succeeds whether or not its
      // condition held.
      ExecutePacketType3CondWrite(ring);
      skip(count - 6);
      return true;
    case 0x46: {  // PM4_EVENT_WRITE
      const uint32_t initiator = ring.ReadAndSwap32();
      skip(count - 1);
      WriteRegister(cp_reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      return true;
    }
    case 0x48: {  // PM4_ME_INIT
      me_init_words_.resize(count);
      for (uint32_t i = 0; i < count; ++i) me_init_words_[i] = ring.ReadAndSwap32();
      return true;
    }
    case 0x50:    // PM4_SET_BIN_MASK
    case 0x51: {  // PM4_SET_BIN_SELECT
      if (count < 2) break;
      // The high half comes first. Both halves are 64-bit so that the shift keeps its bits: 1
      // followed by 2 gives 0x0000000100000002.
      const uint64_t high = ring.ReadAndSwap32();
      const uint64_t low = ring.ReadAndSwap32();
      skip(count - 2);
      (opcode == 0x50 ? bin_mask_ : bin_select_) = (high << 32) | low;
      return true;
    }
    case 0x54: {  // PM4_INTERRUPT
      const uint32_t cpu_mask = ring.ReadAndSwap32();
      skip(count - 1);
      // One callback for each set bit among the low six, in ascending order: mask 0x05 dispatches
      // to 0 and then 2. Without a graphics system the packet is consumed and nothing is
      // dispatched.
      for (int n = 0; n < 6; ++n) {
        if ((cpu_mask & (1u << n)) && graphics_system_) graphics_system_->DispatchInterruptCallback(1, n);
      }
      return true;
    }
    case 0x55:    // PM4_SET_CONSTANT2
    case 0x56: {  // PM4_SET_SHADER_CONSTANTS
      const uint32_t offset_type = ring.ReadAndSwap32();
      // The low 16 bits are a register number as they stand, unlike 0x2D, where a type code
      // selects a base.
      WriteRegisterRangeFromRing(ring, offset_type & 0xFFFF, count - 1);
      return true;
    }
    case 0x58: {  // PM4_EVENT_WRITE_SHD
      if (count < 3) break;
      const uint32_t initiator = ring.ReadAndSwap32();
      const uint32_t address = ring.ReadAndSwap32();
      const uint32_t value = ring.ReadAndSwap32();
      skip(count - 3);
      WriteRegister(cp_reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      // The event is written before the memory word. Bit 31 replaces the packet's value with the
      // progress counter, which the swap packet advances, so the guest can follow swaps by reading
      // this address.
      WriteGuestWord(address, (initiator & 0x80000000u) ? progress_counter() : value);
      return true;
    }
    case 0x5A: {  // PM4_EVENT_WRITE_EXT
      if (count < 2) break;
      const uint32_t initiator = ring.ReadAndSwap32();
      const uint32_t address = ring.ReadAndSwap32();
      skip(count - 2);
      WriteRegister(cp_reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      // Screen extents: minimum and maximum x, y and z, big-endian 16-bit.
      static constexpr uint8_t kExtents[12] = {0, 0, 0x04, 0, 0, 0, 0x04, 0, 0, 0, 0, 1};
      // The bytes are already in guest order, with 0x0400 giving a maximum of 1024 for x and y, so
      // they are copied unswapped and the address's low bits are dropped. Outside physical memory
      // nothing is written and the packet still succeeds.
      if (uint8_t* p = PhysicalSpan(address & kWordMask, sizeof(kExtents))) {
        std::memcpy(p, kExtents, sizeof(kExtents));
      }
      return true;
    }
    case 0x5B:  // PM4_EVENT_WRITE_ZPD
      return ExecutePacketType3_EVENT_WRITE_ZPD(ring, packet, count);
    case 0x5E: {  // PM4_CONTEXT_UPDATE
      const uint32_t dword = ring.ReadAndSwap32();
      skip(count - 1);
      ZIV_INFO(GpuLog(), "GPU context update = {:08X}", dword);
      return true;
    }
    case 0x60:
    case 0x61:
    case 0x62:
    case 0x63: {  // PM4_SET_BIN_MASK_LO/HI, PM4_SET_BIN_SELECT_LO/HI
      const uint64_t dword = ring.ReadAndSwap32();
      skip(count - 1);
      // The opcode selects the target and its low bit the half; the other half is kept. Opcode
      // 0x63 with data 1 turns a selection of 0xFFFFFFFF into 0x1FFFFFFFF.
      uint64_t& target = opcode <= 0x61 ? bin_mask_ : bin_select_;
      if (opcode & 1) {
        target = (target & 0xFFFFFFFFull) | (dword << 32);
      } else {
        target = (target & 0xFFFFFFFF00000000ull) | dword;
      }
      return true;
    }
    case 0x64: {  // PM4_SWAP
      // A swap needs its address and size; a shorter packet is malformed.
      if (count < 4) break;
      ring.ReadAndSwap32();  // tag
      const uint32_t frontbuffer_ptr = ring.ReadAndSwap32();
      const uint32_t frontbuffer_width = ring.ReadAndSwap32();
      const uint32_t frontbuffer_height = ring.ReadAndSwap32();
      skip(count - 4);
      // The counter moves after the backend returns from the swap, so a later packet that writes
      // it to memory reports this swap as handed over.
      IssueSwap(frontbuffer_ptr, frontbuffer_width, frontbuffer_height);
      IncrementProgressCounter();
      return true;
    }
    default:
      ZIV_INFO(GpuLog(), "Unimplemented GPU OPCODE: 0x{:02X}\t\tCOUNT: {}\n", opcode, count);
      // Skipping the body keeps the ring at a packet boundary even though the packet is reported
      // as failed.
      skip(count);
      return false;
  }
  // A known opcode whose packet is shorter than its fixed fields.
  ZIV_ERROR(GpuLog(), "GPU packet {:02X} too short ({} dwords)", opcode, count);
  // Skipping the full count is right because each case that breaks out does so before reading any
  // word of the body. A new case must check its length before its first read as well.
  skip(count);
  return false;
}

// Polls a register or guest word until the masked value satisfies the comparison. It blocks the
// calling thread, and ends without a match only for a short packet or when worker_running_ is
// cleared. The packet is consumed before the first poll.
bool CommandProcessor::ExecutePacketType3WaitRegMem(memory::RingBuffer& ring, uint32_t count) {
  if (count < 5) {
    ZIV_ERROR(GpuLog(), "GPU packet {:02X} too short ({} dwords)", 0x3C, count);
    ring.AdvanceRead(size_t(count) * 4);
    return false;
  }
  const uint32_t wait_info = ring.ReadAndSwap32();
  const uint32_t poll_address = ring.ReadAndSwap32();
  const uint32_t reference = ring.ReadAndSwap32();
  const uint32_t mask = ring.ReadAndSwap32();
  const uint32_t wait = ring.ReadAndSwap32();
  ring.AdvanceRead(size_t(count - 5) * 4);
  for (;;) {
    uint32_t value = 0;
    if (wait_info & 0x10) {
      ReadGuestWord(poll_address, value);
    } else {
      // Called on each poll of this register and before the read, so the value compared is the one
      // left after the coherency work.
      if (poll_address == cp_reg::COHER_STATUS_HOST) MakeCoherent();
      value = ReadRegister(poll_address);
    }
    // The mask applies to the polled value and not to the reference: value 0x1234 with mask 0xFF
    // equals reference 0x34, but cannot equal 0x1234. This test precedes the shutdown check, so a
    // condition already met succeeds even with the worker stopped.
    if (CompareByFunction(wait_info, value & mask, reference)) return true;
    // The short waits end on shutdown too, so that no wait can outlive the worker.
    if (!worker_running_.load()) return false;
    // Intervals below 0x100 only yield between polls and do not call the PrepareForWait and
    // ReturnFromWait hooks.
    if (wait < 0x100) {
      thread::MaybeYield();
      continue;
    }
    PrepareForWait();
    if (FLAGS_vsync) {
      // The interval counts in steps of 0x100, rounded down: a wait of 0x3FF passes 3000 to Sleep.
      // With vsync off the interval's length has no effect.
      thread::Sleep(uint64_t(wait / 0x100) * 1000);
    } else {
      thread::MaybeYield();
    }
    thread::SyncMemory();
    ReturnFromWait();
    // Tested after ReturnFromWait, so the two hooks stay paired when shutdown arrives during the
    // sleep.
    if (!worker_running_.load()) return false;
  }
}

// Tests the condition once, with the same source bit and comparison codes as the register wait but
// no loop. Bit 0x10 selects memory as the source and bit 0x100 selects memory as the destination.
// The caller must have ensured six dwords.
bool CommandProcessor::ExecutePacketType3CondWrite(memory::RingBuffer& ring) {
  const uint32_t wait_info = ring.ReadAndSwap32();
  const uint32_t poll_address = ring.ReadAndSwap32();
  const uint32_t reference = ring.ReadAndSwap32();
  const uint32_t mask = ring.ReadAndSwap32();
  const uint32_t write_address = ring.ReadAndSwap32();
  const uint32_t write_data = ring.ReadAndSwap32();
  uint32_t value = 0;
  if (wait_info & 0x10) {
    ReadGuestWord(poll_address, value);
  } else {
    value = ReadRegister(poll_address);
  }
  if (!CompareByFunction(wait_info, value & mask, reference)) return true;
  if (wait_info & 0x100) {
    WriteGuestWord(write_address, write_data);
  } else {
    WriteRegister(write_address, write_data);
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3ImLoad(memory::RingBuffer& ring, uint32_t count) {
  if (count < 2) {
    ZIV_ERROR(GpuLog(), "GPU packet {:02X} too short ({} dwords)", 0x27, count);
    ring.AdvanceRead(size_t(count) * 4);
    return false;
  }
  const uint32_t address_type = ring.ReadAndSwap32();
  const uint32_t start_size = ring.ReadAndSwap32();
  ring.AdvanceRead(size_t(count - 2) * 4);
  // The low two bits of the address word carry the stage, 0 for vertex and 1 for pixel: 0x00100001
  // is a pixel shader at 0x00100000.
  const uint32_t stage = address_type & 3;
  const uint32_t address = address_type & ~3u;
  const uint32_t size_dwords = start_size & 0xFFFF;
  const auto* words = reinterpret_cast<const uint32_t*>(PhysicalSpan(address & kWordMask, uint64_t(size_dwords) * 4));
  if (!words) {
    ZIV_ERROR(GpuLog(), "PM4_IM_LOAD: shader at {:08X} ({} dwords) is not in physical memory", address, size_dwords);
    return false;
  }
  // The words are passed as they lie in guest memory, with no byte swap here. The result becomes
  // the active shader for its stage even if it is null, replacing the previous one.
  Shader* shader = LoadShader(stage, address, words, size_dwords);
  if (stage == 0) {
    active_vertex_shader_ = shader;
  } else if (stage == 1) {
    active_pixel_shader_ = shader;
  } else {
    return false;
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3ImLoadImmediate(memory::RingBuffer& ring, uint32_t count) {
  if (count < 2) {
    ZIV_ERROR(GpuLog(), "GPU packet {:02X} too short ({} dwords)", 0x2B, count);
    ring.AdvanceRead(size_t(count) * 4);
    return false;
  }
  // Here the whole word is the stage, because there is no address to share it with.
  const uint32_t stage = ring.ReadAndSwap32();
  const uint32_t start_size = ring.ReadAndSwap32();
  const uint32_t size_dwords = start_size & 0xFFFF;
  // The words are the rest of the packet: a size past it would read the following packets as a shader.
  if (size_dwords > count - 2) {
    ZIV_ERROR(GpuLog(), "PM4_IM_LOAD_IMMEDIATE: shader of {} dwords in a packet of {}", size_dwords, count);
    ring.AdvanceRead(size_t(count - 2) * 4);
    return false;
  }
  memory::RingBuffer::ReadRange range = ring.BeginRead(size_t(size_dwords) * 4);
  const uint32_t* words = reinterpret_cast<const uint32_t*>(range.first);
  std::vector<uint32_t> joined;
  if (range.second) {
    // Words that wrap past the end of the ring are joined so that the shader sees them in one piece.
    joined.resize(size_dwords);
    // With three of eight dwords before the end of the ring, the first copy moves 12 bytes and the
    // second 20.
    std::memcpy(joined.data(), range.first, range.first_length);
    std::memcpy(reinterpret_cast<uint8_t*>(joined.data()) + range.first_length, range.second, range.second_length);
    words = joined.data();
  }
  // With no guest address to give, the low 32 bits of the host pointer stand in for it. The words
  // lie in the ring or in the local vector, so the pointer must not be used once this packet is
  // done.
  Shader* shader = LoadShader(stage, uint32_t(reinterpret_cast<uintptr_t>(words)), words, size_dwords);
  if (stage != 0 && stage != 1) return false;
  // The read is closed after LoadShader because the words may still be in the ring's own storage.
  ring.EndRead(range);
  (stage == 0 ? active_vertex_shader_ : active_pixel_shader_) = shader;
  return true;
}

bool CommandProcessor::ExecutePacketType3LoadAluConstant(memory::RingBuffer& ring, uint32_t count) {
  if (count < 3) {
    ZIV_ERROR(GpuLog(), "GPU packet {:02X} too short ({} dwords)", 0x2F, count);
    ring.AdvanceRead(size_t(count) * 4);
    return false;
  }
  const uint32_t address = ring.ReadAndSwap32() & kPhysicalMask;
  const uint32_t offset_type = ring.ReadAndSwap32();
  // Twelve bits of size allow at most 4095 dwords per load.
  const uint32_t size_dwords = ring.ReadAndSwap32() & 0xFFF;
  ring.AdvanceRead(size_t(count - 3) * 4);
  const uint32_t base = ConstantBase((offset_type >> 16) & 0xFF);
  // The packet is already consumed, so an unknown type is ignored and counts as success, as it
  // does in 0x2D.
  if (base == ~0u) return true;
  const auto* words = reinterpret_cast<const uint32_t*>(PhysicalSpan(address, uint64_t(size_dwords) * 4));
  if (!words) {
    ZIV_ERROR(GpuLog(), "PM4_LOAD_ALU_CONSTANT: {} dwords at {:08X} are not in physical memory", size_dwords,
              address);
    return false;
  }
  WriteRegistersFromMemory(base + (offset_type & 0x7FF), words, size_dwords);
  return true;
}

bool CommandProcessor::ExecutePacketType3MemWrite(memory::RingBuffer& ring, uint32_t count) {
  const uint32_t address = ring.ReadAndSwap32();
  const uint32_t values = count - 1;
  // The whole destination is checked before the first store, so a run that leaves physical memory
  // writes nothing instead of a part.
  uint8_t* p = PhysicalSpan(address & kWordMask, uint64_t(values) * 4);
  if (!p) {
    ZIV_ERROR(GpuLog(), "PM4_MEM_WRITE: {} dwords at {:08X} are not in physical memory", values, address & kWordMask);
    ring.AdvanceRead(size_t(values) * 4);
    return false;
  }
  for (uint32_t i = 0; i < values; ++i) {
    // The ring read yields the value in host order, then the address's low two bits choose the
    // byte order it is stored in. One mode holds for every word of the packet.
    const uint32_t value = xenos::GpuSwap32(ring.ReadAndSwap32(), xenos::Endian(address & 3));
    std::memcpy(p + size_t(i) * 4, &value, 4);
  }
  return true;
}

// This default answers an occlusion query with the configured fake count; a backend can override
// it. The result address comes from RB_SAMPLE_COUNT_ADDR and not from the packet, so that register
// must be written first. An address outside physical memory leaves the packet successful with
// nothing written.
bool CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer& ring, uint32_t packet, uint32_t count) {
  const uint32_t initiator = ring.ReadAndSwap32();
  ring.AdvanceRead(size_t(count - 1) * 4);
  WriteRegister(cp_reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
  uint8_t* block = PhysicalSpan(register_file_->values[cp_reg::RB_SAMPLE_COUNT_ADDR] & kPhysicalMask, 32);
  if (block) WriteFakeSampleCount(block);
  return true;
}

void CommandProcessor::WriteFakeSampleCount(uint8_t* block) const {
  const int32_t fake_count = FLAGS_query_occlusion_fake_sample_count;
  // A negative count leaves the guest's block untouched, end marks included.
  if (fake_count < 0) return;
  auto is_end_mark = [&](int i) {
    const uint8_t* b = block + i * 4;
    return b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFE && b[3] == 0xED;
  };
  // The marks must be read before the copy below, which overwrites all 32 bytes. With a mark at
  // offset 8 and a count of 100, words 0 and 4 become 100 and the rest zero; with no mark the
  // whole block becomes zero.
  const bool mark2 = is_end_mark(2);
  const bool mark345 = is_end_mark(3) || is_end_mark(4) || is_end_mark(5);
  uint32_t words[8] = {};
  if (mark2 || mark345) {
    words[0] = uint32_t(fake_count);
    words[4] = uint32_t(fake_count);
  }
  std::memcpy(block, words, sizeof(words));
}

// Decodes the part common to both draw opcodes and hands the draw to the backend. count_remaining
// tracks the body words still unread and is tested before each read. Only a packet that is too
// short returns false; an unsupported index source or a backend failure does not.
bool CommandProcessor::ExecutePacketType3Draw(memory::RingBuffer& ring, const char* opcode_name,
                                              uint32_t viz_query_condition, uint32_t count_remaining) {
  if (count_remaining == 0) {
    ZIV_ERROR(GpuLog(), "{}: Packet too small, can't read VGT_DRAW_INITIATOR", opcode_name);
    return false;
  }
  const uint32_t initiator = ring.ReadAndSwap32();
  --count_remaining;
  WriteRegister(reg::VGT_DRAW_INITIATOR, initiator);
  // For example, 0x00240884 gives primitive type 4, source 2 (auto index), major mode 0, 32-bit
  // indices and 36 indices.
  const auto primitive_type = xenos::PrimitiveType(initiator & 0x3F);
  const uint32_t source_select = (initiator >> 6) & 3;
  const uint32_t major_mode = (initiator >> 8) & 3;
  const bool index_32bit = initiator & (1u << 11);
  const uint32_t index_count = initiator >> 16;

  bool draw_ok = true;
  IndexBufferInfo index_buffer;
  bool has_index_buffer = false;
  switch (source_select) {
    case 0: {  // DMA
      if (count_remaining == 0) {
        ZIV_ERROR(GpuLog(), "{}: Packet too small, can't read VGT_DMA_BASE", opcode_name);
        return false;
      }
      const uint32_t dma_base = ring.ReadAndSwap32();
      --count_remaining;
      // The DMA words go to their registers as well as into index_buffer, so the register file
      // matches the draw by the time IssueDraw runs.
      WriteRegister(reg::VGT_DMA_BASE, dma_base);
      if (count_remaining == 0) {
        ZIV_ERROR(GpuLog(), "{}: Packet too small, can't read VGT_DMA_SIZE", opcode_name);
        return false;
      }
      const uint32_t dma_size = ring.ReadAndSwap32();
      --count_remaining;
      WriteRegister(reg::VGT_DMA_SIZE, dma_size);
      index_buffer.format = index_32bit ? xenos::IndexFormat::kInt32 : xenos::IndexFormat::kInt16;
      // The base is rounded down to the index size. Of the size word, the top two bits are the
      // endian mode and the low 24 the number of indices: 0x40000006 with 16-bit indices is mode 1
      // and 12 bytes. The number to draw comes separately, from the initiator.
      index_buffer.guest_base = dma_base & (index_32bit ? ~3u : ~1u);
      index_buffer.endianness = xenos::Endian(dma_size >> 30);
      index_buffer.length = uint64_t(dma_size & 0xFFFFFF) * (index_32bit ? 4 : 2);
      index_buffer.count = index_count;
      has_index_buffer = true;
      break;
    }
    case 2:  // auto index
      break;
    case 1:
      ZIV_ERROR(GpuLog(),
                "{}: Using immediate vertex indices, which are not supported yet. Report the game to the "
                "maintainers, please.",
                opcode_name);
      draw_ok = false;
      break;
    default:
      draw_ok = false;
      break;
  }
  // Whatever the source did not read is passed over, including inline index data, so the next
  // packet starts in the right place even when nothing is drawn.
  ring.AdvanceRead(size_t(count_remaining) * 4);

  const uint32_t viz_query = register_file_->values[cp_reg::PA_SC_VIZ_QUERY];
  // With bits 0 and 7 of the query register both set, the draw is dropped without an error, though
  // its register writes have been made.
  if (draw_ok && (viz_query & 0x81) != 0x81) {
    // Primitive types above 15 count as explicit whatever the mode field holds; lower ones need a
    // nonzero mode, so type 4 with mode 0 is not explicit.
    const bool major_mode_explicit = uint32_t(primitive_type) > 15 || major_mode != 0;
    if (!IssueDraw(primitive_type, index_count, has_index_buffer ? &index_buffer : nullptr, major_mode_explicit)) {
      ZIV_ERROR(GpuLog(),
                "{}({}, {}, {}): Failed in backend (major_mode={}, explicit_major={}, path_select={}, tess_mode={}, "
                "edram_mode={})",
                opcode_name, index_count, uint32_t(primitive_type), source_select, major_mode, major_mode_explicit,
                register_file_->values[reg::VGT_OUTPUT_PATH_CNTL] & 3, register_file_->values[reg::VGT_HOS_CNTL] & 3,
                register_file_->values[reg::RB_MODECONTROL] & 7);
    }
  }
  return true;
}

}  // namespace ziv::graphics
