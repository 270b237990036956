/*
 * Copies two kinds of constants into the device's constant shadow in guest memory: runs reserved
 * in the command ring and literals listed in a shader's table. Ring runs are queued by
 * NoteRingConstants and copied by the next flush, while literals are copied at once, after a
 * flush. That order lets the newer write win when both touch a register. The bytes are moved as
 * they are, so the shadow stays big-endian.
 */
#include "native_renderer/d3d12/constant_shadow.h"

#include <cstring>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/capture/captured_memory.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/native_renderer_settings.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kLiteralTableOffset = 20;  // in the shader object
constexpr uint32_t kLiteralBytesOffset = 16;  // in the definition table
constexpr uint32_t kLiteralRecords = 20;
constexpr uint32_t kShadowDwords = 2 * kConstantRegisters * 4;  // both banks

uint32_t ReadBe(const uint8_t* guest_base, uint32_t address, int bytes) {
  return ReadCapturedBe(guest_base, address, bytes);
}

}  // namespace

ConstantShadow::Switches ConstantShadow::Current(bool trace) {
  Switches switches;
  switches.pm4_mirror = FLAGS_kx_native_pm4_mirror;
  switches.ring_constants = FLAGS_kx_native_ring_constants;
  switches.trace = trace;
  return switches;
}

void ConstantShadow::NoteRingConstants(const Switches& switches, uint8_t stage, uint32_t first, uint32_t count,
                                       uint32_t ring_address) {
  if (switches.pm4_mirror) return;
  if (switches.trace) {
    ZIV_INFO(ziv::log::core(), "trace p{} ring consts {} start {} count {} ptr {:08X}", switches.pass,
             stage != 0 ? "ps" : "vs", first, count, ring_address);
  }
  // In 64 bits: a 32-bit sum lets a huge count wrap below 256 and the flush copy gigabytes.
  if (ring_address == 0 || count == 0 || uint64_t(first) + count > kConstantRegisters) return;
  RingConstantRequest request;
  request.stage = stage;
  request.first = first;
  request.count = count;
  request.ring_address = ring_address;
  // Only the ring address is kept. The values are read at the flush, so they must be in the ring
  // by then and still be there.
  requests_.push_back(request);
}

void ConstantShadow::FlushRingConstants(const Switches& switches, uint8_t* guest_base, uint32_t device) {
  if (switches.ring_constants && !switches.pm4_mirror) {
    for (const RingConstantRequest& r : requests_) {
      const uint32_t bank = r.stage != 0 ? kPixelConstantShadow : kVertexConstantShadow;
      // Runs may overlap; going oldest first leaves the latest value in each register.
      std::memmove(guest_base + uint32_t(device + bank + 16 * r.first), guest_base + r.ring_address,
                   size_t(r.count) * 16);
    }
  }
  // Clearing even when nothing was copied keeps old runs from being replayed after a setting
  // changes.
  requests_.clear();
}

void ConstantShadow::NoteShaderLiterals(const Switches& switches, uint8_t* guest_base, uint32_t device,
                                        uint32_t shader, uint32_t data_base) {
  if (switches.pm4_mirror) return;
  // Comes before the early returns, so queued runs are flushed even for a shader without literals.
  FlushRingConstants(switches, guest_base, device);
  const uint32_t offset = ReadBe(guest_base, shader + kLiteralTableOffset, 4);
  if (data_base == 0 || offset == 0) return;
  const ziv::memory::Memory* memory = ziv::memory::Memory::FromVirtualMembase(guest_base);
  if (memory == nullptr) return;
  const uint32_t table = shader + offset;
  const uint32_t length = ReadBe(guest_base, table + kLiteralBytesOffset, 4);
  // The end is held in 64 bits so that a table near the top of the guest address space cannot wrap
  // it and cut the loop short.
  const uint64_t end = uint64_t(table) + kLiteralRecords + length;
  for (uint64_t k = uint64_t(table) + kLiteralRecords; k < end; k += 8) {
    const uint32_t record = uint32_t(k);
    const uint32_t reg = ReadBe(guest_base, record, 2);
    const uint32_t dwords = ReadBe(guest_base, record + 2, 2);
    if (dwords == 0) break;
    // A run past register 511 would leave both banks.
    if (reg * 4 + dwords > kShadowDwords) continue;
    const uint32_t source = ReadBe(guest_base, record + 4, 4) + data_base;
    // The pixel bank lies 256 registers above the vertex bank, so one register number spans both:
    // 258 lands at device + 0x1720, which is pixel c2.
    std::memmove(guest_base + uint32_t(device + kVertexConstantShadow + 16 * reg), memory->TranslatePhysical(source),
                 size_t(dwords) * 4);
  }
}

}  // namespace aerolith::native
