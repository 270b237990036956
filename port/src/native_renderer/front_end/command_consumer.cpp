// The sync-only consumer of the guest's command ring (thread "Native GPU Commands"): register writes, fence and
// counter writes into guest memory, interrupts, event and query write-backs, waits on registers and memory,
// predication state and indirect buffers. Draws, state and constant uploads are skipped by their length.
#include <chrono>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "native_renderer/native_renderer_settings.h"


namespace aerolith::native {
namespace {

namespace reg = gpu_register;

// Counts type 3 packets only while tracing is on, because the flag is tested first; the first 60
// of them are logged.
std::atomic<uint32_t> g_type3_trace_count{0};

// The ring runs at depth 0 and each nested buffer adds one. ExecuteBuffer refuses depth 5, so
// buffers can nest four levels deep, and a buffer that calls itself ends instead of recursing
// without limit.
constexpr uint32_t kMaxIndirectDepth = 5;

// The mode is the low two bits of a GPU address. For 0x11223344, mode 1 gives 0x22114433, mode 2
// gives 0x44332211, mode 3 gives 0x33441122 and mode 0 changes nothing. Each mode undoes itself,
// so reads and writes can share this function.
uint32_t SwapForEndian(uint32_t value, uint32_t mode) {
  switch (mode & 3) {
    case 1:
      return ((value & 0x00FF00FFu) << 8) | ((value >> 8) & 0x00FF00FFu);
    case 2:
      return __builtin_bswap32(value);
    case 3:
      return (value << 16) | (value >> 16);
    default:
      return value;
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Comparisons are unsigned, and the caller must apply its mask to the value first. Function 0
// never passes and 7 passes at once, so a wait with function 0 ends only by shutdown.
bool CompareWaitFunction(uint32_t function, uint32_t value, uint32_t reference) {
  switch (function & 7) {
    case 0:
      return false;
    case 1:
      return value < reference;
    case 2:
      return value <= reference;
    case 3:
      return value == reference;
    case 4:
      return value != reference;
    case 5:
      return value >= reference;
    case 6:
      return value > reference;
    default:
      return true;
  }
}

// GPU memory words are shared with guest threads that poll them: whole aligned words, loaded and stored at once.
uint32_t D3D12NativeGraphicsSystem::ReadGpuMemory(uint32_t address) {
  // The low two address bits are the swap mode, not part of the location, and the top three bits
  // are dropped to get a physical address. 0x1002 therefore means the word at 0x1000,
  // byte-swapped.
  uint8_t* p = PhysicalSpan(address & 0x1FFFFFFCu, 4);
  // An address outside physical memory reads as 0, so a wait on it compares its reference with 0.
  if (!p) return 0;
  return SwapForEndian(__atomic_load_n(reinterpret_cast<uint32_t*>(p), __ATOMIC_ACQUIRE), address & 3);
}

void D3D12NativeGraphicsSystem::WriteGpuMemory(uint32_t address, uint32_t value) {
  if (uint8_t* p = PhysicalSpan(address & 0x1FFFFFFCu, 4)) {
    // The release store makes everything this thread wrote earlier visible to a thread that sees
    // the new value through an acquire load, which is what a fence write relies on.
    __atomic_store_n(reinterpret_cast<uint32_t*>(p), SwapForEndian(value, address & 3), __ATOMIC_RELEASE);
  }
  SignalGpuProgress();
}

int D3D12NativeGraphicsSystem::CommandThreadMain() {
  while (running_.load()) {
    // There is work once the write pointer has left its initial marker, differs from the read
    // pointer and a ring size is set. The size test also keeps ConsumeRing from dividing by zero.
    auto has_work = [this] {
      const uint32_t wptr = write_pointer_.load();
      return wptr != kWritePointerNeverWritten && wptr != read_pointer_.load() && ring_size_.load() != 0;
    };
    bool work = has_work();
    // A short spin picks up a batch that arrives right after the last one without the cost of
    // blocking on the event.
    for (int spin = 0; !work && spin < 64; ++spin) {
      ziv::thread::Pause();
      work = has_work();
    }
    if (!work) {
      // The wait is timed, so running_ and the write pointer are looked at again even when no kick
      // arrives.
      ring_kick_event_->WaitFor(2000);
      continue;
    }
    ConsumeRing();
  }
  return 0;
}

// Runs one batch, from the read pointer up to the write pointer sampled on entry. Words queued
// while it runs are left for the next call. Returns false only when there was nothing to do.
bool D3D12NativeGraphicsSystem::ConsumeRing() {
  const uint32_t wptr = write_pointer_.load();
  const uint32_t ring_size = ring_size_.load(), ring_base = ring_base_.load();
  if (wptr == kWritePointerNeverWritten || ring_size == 0 || wptr == read_pointer_.load()) return false;
  const uint32_t new_read = wptr % ring_size;
  const uint32_t read = read_pointer_.load();
  const uint32_t* ring = reinterpret_cast<const uint32_t*>(PhysicalSpan(ring_base, uint64_t(ring_size) * 4));
  if (!ring) {
    // A ring the game placed (partly) outside physical memory cannot be read; its batch is dropped, once logged.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      ZIV_ERROR(ziv::log::core(), "native graphics: ring buffer {:08X} ({} dwords) lies outside guest physical memory",
                ring_base, ring_size);
    }
  } else {
    const uint32_t start = read % ring_size;
    // The distance is taken modulo the ring size so that a batch may wrap. With 1024 words, start
    // 1000 and new read index 8, remaining is (8 + 1024 - 1000) % 1024 = 32. The sum is 64-bit so
    // that it cannot overflow.
    PacketReader reader{ring, ring_size, start, uint32_t((uint64_t(new_read) + ring_size - start) % ring_size)};
    while (reader.remaining > 0 && running_.load()) {
      if (!ExecuteNextPacket(reader, 0)) {
        ZIV_ERROR(ziv::log::core(), "native graphics: bad PM4 packet in the ring at {:08X}",
                  ring_base + 4 * reader.read_index);
        break;
      }
    }
  }
  // The pointer moves to the end of the batch even after a bad packet or an unreadable ring;
  // otherwise the same words would be tried again forever. It is stored only after the packets
  // have run, and the guest's own big-endian copy follows.
  read_pointer_.store(new_read, std::memory_order_release);
  if (const uint32_t writeback = read_pointer_writeback_.load()) {
    if (uint8_t* p = PhysicalSpan(writeback, 4)) {
      const uint32_t be = __builtin_bswap32(new_read);
      std::memcpy(p, &be, 4);
    }
  }
  SignalGpuProgress();
  return true;
}

// Consumes one packet, whose type is in the top two header bits. False means the packet claims
// more words than the reader has left; the caller must then stop, because the next packet boundary
// is unknown.
bool D3D12NativeGraphicsSystem::ExecuteNextPacket(PacketReader& reader, uint32_t depth) {
  const uint32_t header = reader.Read();
  // A zero word is padding. Decoded as type 0 it would be a one-register write to index 0 and
  // would swallow the next word.
  if (header == 0) return true;
  switch (header >> 30) {
    case 0: {
      // The count field holds the number of words minus one. Header 0x00031234 gives count 4 and
      // base 0x1234, so it writes registers 0x1234 to 0x1237.
      const uint32_t count = ((header >> 16) & 0x3FFF) + 1;
      if (reader.remaining < count) return false;
      const uint32_t base = header & 0x7FFF;
      // Writes that start past the last register are dropped, but their payload must still be
      // skipped to stay on a packet boundary.
      if (base > 0x1FFF) {
        reader.Skip(count);
        return true;
      }
      // With bit 15 set, all the values go to the same register in turn, as for a data port,
      // instead of to consecutive ones.
      const bool one_register = header & 0x8000;
      // Most register writes have no side effect: those are stored directly unless the trace wants to see them.
      const bool direct = !FLAGS_kx_native_gpu_trace;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = one_register ? base : base + i;
        const uint32_t value = reader.Read();
        if (direct && IsPlainRegister(index)) {
          StoreRegister(index, value);
        } else {
          WriteRegister(index, value);
        }
      }
      return true;
    }
    case 1: {
      // Type 1 carries two register indices of 11 bits in the header itself, followed by one value
      // for each.
      if (reader.remaining < 2) return false;
      const uint32_t first = reader.Read();
      const uint32_t second = reader.Read();
      WriteRegister(header & 0x7FF, first);
      WriteRegister((header >> 11) & 0x7FF, second);
      return true;
    }
    case 2:
      return true;
    default:
      return ExecuteType3(reader, header, depth);
  }
}

// The length is in words. The reader starts at 0 with its size equal to the length, so an indirect
// buffer is read straight through and does not wrap. A bad packet ends only this buffer; the
// caller goes on after its own packet.
void D3D12NativeGraphicsSystem::ExecuteBuffer(uint32_t address, uint32_t length, uint32_t depth) {
  if (depth >= kMaxIndirectDepth || length == 0) return;
  const auto* words = reinterpret_cast<const uint32_t*>(PhysicalSpan(address & 0x1FFFFFFFu, uint64_t(length) * 4));
  if (!words) {
    ZIV_ERROR(ziv::log::core(), "native graphics: indirect buffer {:08X} ({} dwords) lies outside guest physical memory",
              address, length);
    return;
  }
  PacketReader reader{words, length, 0, length};
  while (reader.remaining > 0 && running_.load()) {
    if (!ExecuteNextPacket(reader, depth)) {
      ZIV_ERROR(ziv::log::core(), "native graphics: bad PM4 packet in the indirect buffer {:08X}", address);
      return;
    }
  }
}

// Header 0xC0013F00 gives opcode 0x3F and count 2. Once the payload is known to fit, the result is
// true: unknown opcodes and payloads too short for their handler are passed over as no-ops.
bool D3D12NativeGraphicsSystem::ExecuteType3(PacketReader& reader, uint32_t header, uint32_t depth) {
  const uint32_t opcode = (header >> 8) & 0x7F;
  const uint32_t count = ((header >> 16) & 0x3FFF) + 1;
  if (reader.remaining < count) return false;
  const bool predicated = header & 1;
  const uint32_t start_index = reader.read_index;
  const uint32_t start_remaining = reader.remaining;
  // Reads payload word k relative to the packet start, wrapping at the ring end, without moving
  // the reader. It does not check k against count, so handlers test count before they use words
  // past the first.
  auto data = [&](uint32_t k) {
    return __builtin_bswap32(reader.base[uint32_t((uint64_t(start_index) + k) % reader.size)]);
  };
  // Whatever a handler reads, the reader ends exactly after the packet.
  auto finish = [&] {
    reader.read_index = uint32_t((uint64_t(start_index) + count) % reader.size);
    reader.remaining = start_remaining - count;
  };

  if (FLAGS_kx_native_gpu_trace && g_type3_trace_count.fetch_add(1) < 60) {
    std::string words;
    for (uint32_t k = 0; k < std::min<uint32_t>(count, 6); ++k) words += fmt::format(" {:08X}", data(k));
    ZIV_INFO(ziv::log::core(), "native gpu trace: type3 op {:02X} count {} pred {}:{}", opcode, count,
             predicated ? 1 : 0, words);
  }
  // A predicated packet runs only if the bin mask and the bin select share a bit. Opcode 0x64 with
  // the predicate bit is skipped in either case, so it does not advance the event counter.
  if (predicated && ((bin_mask_ & bin_select_) == 0 || opcode == 0x64)) {
    if (opcode == 0x54 && (bin_mask_ & bin_select_) == 0) predicated_skipped_interrupts_.fetch_add(1);
    finish();
    return true;
  }
  switch (opcode) {
    case 0x21: {  // REG_RMW
      if (count < 3) break;
      const uint32_t d0 = data(0), d1 = data(1), d2 = data(2);
      const uint32_t r = d0 & 0x1FFF;
      // Bits 31 and 30 say whether the AND and OR operands are register indices or literal values.
      // A register holding 0xFF with AND 0x0F and OR 0x100 becomes 0x10F.
      const uint32_t and_mask = (d0 & 0x80000000u) ? ReadRegister(d1 & 0x1FFF) : d1;
      const uint32_t or_mask = (d0 & 0x40000000u) ? ReadRegister(d2 & 0x1FFF) : d2;
      WriteRegister(r, (ReadRegister(r) & and_mask) | or_mask);
      break;
    }
    case 0x23: {  // VIZ_QUERY
      const uint32_t d0 = data(0);
      const uint32_t id = d0 & 0x3F;
      // With bit 8 set, the query's status bit is set without any test. Id 5 sets bit 5 of the
      // first status register, id 40 sets bit 8 of the second.
      if (d0 & 0x100) {
        StoreRegister(reg::kVgtEventInitiator, 8);
        registers_[id < 32 ? reg::kPaScVizQueryStatus0 : reg::kPaScVizQueryStatus1].fetch_or(1u << (id & 31));
      } else {
        StoreRegister(reg::kVgtEventInitiator, 7);
      }
      break;
    }
    case 0x37:
    case 0x3F: {  // INDIRECT_BUFFER(_PFD)
      if (count < 2) break;
      const uint32_t d0 = data(0), d1 = data(1);
      // The nested buffer has a reader of its own, so this one can be moved past the packet first.
      // The early return then bypasses the shared finish below.
      finish();
      ExecuteBuffer(d0 & 0x1FFFFFFFu, d1 & 0xFFFFF, depth + 1);
      return true;
    }
    case 0x3C: {  // WAIT_REG_MEM
      if (count < 5) break;
      const uint32_t d[5] = {data(0), data(1), data(2), data(3), data(4)};
      // Blocks this thread, so no later packet runs until the wait ends.
      WaitRegMem(d);
      break;
    }
    case 0x3D: {  // MEM_WRITE
      const uint32_t address = data(0);
      for (uint32_t k = 0; k + 1 < count; ++k) {
        // The swap mode is carried over to each word. Address 0x1002 with count 3 writes 0x1000
        // and then 0x1004, both byte-swapped; count 1 writes nothing.
        WriteGpuMemory(((address & ~3u) + 4 * k) | (address & 3), data(k + 1));
      }
      break;
    }
    case 0x3E:  // REG_TO_MEM
      if (count < 2) break;
      WriteGpuMemory(data(1), ReadRegister(data(0)));
      break;
    case 0x45: {  // COND_WRITE
      if (count < 6) break;
      const uint32_t d0 = data(0), d1 = data(1), d2 = data(2), d3 = data(3), d4 = data(4), d5 = data(5);
      // Tests once and does not wait. Bit 4 chooses memory or a register as the source, and bit 8
      // does the same for the destination.
      const uint32_t polled = (d0 & 0x10) ? ReadGpuMemory(d1) : ReadRegister(d1);
      if (CompareWaitFunction(d0 & 7, polled & d3, d2)) {
        if (d0 & 0x100) {
          WriteGpuMemory(d4, d5);
        } else {
          WriteRegister(d4, d5);
        }
      }
      break;
    }
    case 0x46:  // EVENT_WRITE
      StoreRegister(reg::kVgtEventInitiator, data(0) & 0x3F);
      break;
    case 0x50:
      if (count < 2) break;
      // The high word comes first. Opcodes 0x60 to 0x63 below replace one half of the mask or
      // select and keep the other.
      bin_mask_ = (uint64_t(data(0)) << 32) | data(1);
      break;
    case 0x51:
      if (count < 2) break;
      bin_select_ = (uint64_t(data(0)) << 32) | data(1);
      break;
    case 0x54: {  // INTERRUPT
      const uint32_t mask = data(0);
      for (int n = 0; n < 6; ++n) {
        // One dispatch is made for each set bit among the low six, lowest first: mask 0x05
        // dispatches for 0 and then 2.
        if (mask & (1u << n)) DispatchInterrupt(1, n);
      }
      break;
    }
    case 0x55:
    case 0x56: {  // SET_CONSTANT2, SET_SHADER_CONSTANTS
      const uint32_t i = data(0) & 0xFFFF;
      if (i <= 0x1FFF) {
        for (uint32_t k = 1; k < count; ++k) WriteRegister(i + k - 1, data(k));
      }
      break;
    }
    case 0x58: {  // EVENT_WRITE_SHD
      if (count < 3) break;
      const uint32_t d0 = data(0);
      StoreRegister(reg::kVgtEventInitiator, d0 & 0x3F);
      // Bit 31 selects the running event counter, which opcode 0x64 advances, instead of the value
      // in the packet.
      WriteGpuMemory(data(1), (d0 & 0x80000000u) ? event_counter_.load() : data(2));
      break;
    }
    case 0x5A: {  // EVENT_WRITE_EXT
      if (count < 2) break;
      StoreRegister(reg::kVgtEventInitiator, data(0) & 0x3F);
      // The reply is six big-endian halfwords of fixed content, not measured from any drawing.
      if (uint8_t* p = PhysicalSpan(data(1) & 0x1FFFFFFCu, 12)) {
        static constexpr uint16_t kExtents[6] = {0, 1024, 0, 1024, 0, 1};
        for (int k = 0; k < 6; ++k) {
          const uint16_t be = __builtin_bswap16(kExtents[k]);
          std::memcpy(p + 2 * k, &be, 2);
        }
      }
      break;
    }
    case 0x5B: {  // EVENT_WRITE_ZPD
      StoreRegister(reg::kVgtEventInitiator, data(0) & 0x3F);
      const uint32_t a = ReadRegister(reg::kRbSampleCountAddr);
      if (a != 0) {
        if (uint8_t* p = PhysicalSpan(a & 0x1FFFFFFFu, 32)) {
          bool ended = false;
          // The marker in any of these four words tells the end of a query from its beginning. It
          // has to be looked for before the memset, which erases it.
          for (int offset : {8, 12, 16, 20}) {
            uint32_t word;
            std::memcpy(&word, p + offset, 4);
            if (__builtin_bswap32(word) == 0xFFFFFEEDu) ended = true;
          }
          std::memset(p, 0, 32);
          // At a begin the whole block stays zero. At an end, a fixed count goes into the words at
          // 0 and 16, so the guest sees a nonzero result although nothing was drawn.
          if (ended) {
            const uint32_t samples = 1000;  // little-endian, as the GPU stores it
            std::memcpy(p + 0, &samples, 4);
            std::memcpy(p + 16, &samples, 4);
          }
        }
      }
      break;
    }
    case 0x60:
      bin_mask_ = (bin_mask_ & 0xFFFFFFFF00000000ull) | data(0);
      break;
    case 0x61:
      bin_mask_ = (bin_mask_ & 0xFFFFFFFFull) | (uint64_t(data(0)) << 32);
      break;
    case 0x62:
      bin_select_ = (bin_select_ & 0xFFFFFFFF00000000ull) | data(0);
      break;
    case 0x63:
      bin_select_ = (bin_select_ & 0xFFFFFFFFull) | (uint64_t(data(0)) << 32);
      break;
    case 0x64:
      event_counter_.fetch_add(1);
      break;
    default:
      break;
  }
  finish();
  return true;
}

// Polls until the masked value passes, the system stops or the throttle timeout fires. The result
// is true in all three cases, so it does not tell whether the condition was met.
bool D3D12NativeGraphicsSystem::WaitRegMem(const uint32_t d[5]) {
  const uint32_t function = d[0] & 7;
  const bool memory = d[0] & 0x10;
  const uint32_t poll = d[1], reference = d[2], mask = d[3];
  const uint32_t scratch = LoadRegister(reg::kScratchAddr);
  // Matches one exact wait: the whole word at scratch + 4 becoming 0. The low two bits of the poll
  // address are the swap mode and are masked off. Without the scratch != 0 test, a wait on address
  // 4 would match before the scratch address is set.
  const bool throttle = memory && scratch != 0 && function == 3 && reference == 0 && mask == 0xFFFFFFFFu &&
                        (poll & ~3u) == scratch + 4;
  // Memory waits and register waits with an interval of 0x100 or more poll on a timer; the
  // remaining register waits sleep on the register event, with a timeout.
  const bool sleep_on_timer = memory || d[4] >= 0x100;
  const auto start = std::chrono::steady_clock::now();
  double next_report = 2.0;
  bool reported = false;
  uint32_t value = 0;
  for (;;) {
    // Cleared before each read, so a wait for this status to become 0 passes on the first round.
    if (!memory && poll == reg::kCoherStatusHost) StoreRegister(reg::kCoherStatusHost, 0);
    value = memory ? ReadGpuMemory(poll) : ReadRegister(poll);
    if (CompareWaitFunction(function, value & mask, reference)) break;
    // Checked after the condition and before sleeping, so shutdown is not held up by a value that
    // never arrives.
    if (!running_.load()) break;
    const double elapsed = SecondsSince(start);
    if (throttle && elapsed >= 1.0) {
      ZIV_WARN(ziv::log::core(),
               "native graphics: present throttle wait {:08X} not released by the game after {:.1f} s; releasing it "
               "(issue #10)",
               poll, elapsed);
      LogWaitStall(poll, value, mask, d[0], reference, elapsed);
      // Writes the awaited 0 on the guest's behalf, so that the word in memory agrees with the
      // wait having ended.
      WriteGpuMemory(poll, 0);
      break;
    }
    if (elapsed > next_report) {
      ZIV_WARN(ziv::log::core(), "native graphics: WAIT_REG_MEM {} {:08X} value {:08X} mask {:08X} func {} ref {:08X} stalled > 2 s",
               memory ? "mem" : "reg", poll, value, mask, function, reference);
      LogWaitStall(poll, value, mask, d[0], reference, elapsed);
      reported = true;
      // Reports come after about 2, 10, 20 and 30 seconds and so on, which keeps a long stall from
      // flooding the log.
      next_report = next_report < 10.0 ? 10.0 : next_report + 10.0;
    }
    if (sleep_on_timer) {
      ziv::thread::Sleep(100);
    } else {
      register_event_->WaitFor(1000);
    }
    ziv::thread::SyncMemory();
  }
  if (reported) {
    ZIV_WARN(ziv::log::core(), "native graphics: WAIT_REG_MEM {:08X} passed after {:.1f} s", poll, SecondsSince(start));
  }
  return true;
}

void D3D12NativeGraphicsSystem::LogWaitStall(uint32_t poll_address, uint32_t value, uint32_t mask, uint32_t wait_info,
                                             uint32_t reference, double seconds) {
  const uint32_t scratch = LoadRegister(reg::kScratchAddr);
  // Mode 2 in the low address bits makes ReadGpuMemory return the big-endian word in host order.
  auto scratch_word = [&](uint32_t offset) { return ReadGpuMemory((scratch + offset) | 2); };
  uint32_t device = 0, vblanks = 0, released = 0, pending = 0, callbacks = 0;
  auto virtual_word = [&](uint32_t address) -> uint32_t {
    // The upper limit keeps the four bytes read from running past the end of the 32-bit address
    // space.
    if (!memory_ || !memory_->virtual_membase() || address > 0xFFFFFFFBu) return 0;
    uint32_t word;
    std::memcpy(&word, memory_->TranslateVirtual(address), 4);
    return __builtin_bswap32(word);
  };
  device = virtual_word(0x82000948);
  // A null device pointer leaves the four values at 0. The upper bound keeps the highest offset,
  // 0x3B20 plus four bytes, from wrapping around.
  if (device && device <= 0xFFFFFFFFu - 0x3B24) {
    vblanks = virtual_word(device + 0x3B14);
    released = virtual_word(device + 0x3B18);
    pending = virtual_word(device + 0x3B1C);
    callbacks = virtual_word(device + 0x3B20);
  }
  const InterruptStats stats = interrupt_stats();
  ZIV_WARN(ziv::log::core(),
           "native graphics: stall {:.1f} s ({} {:08X} value {:08X} mask {:08X} func {} ref {:08X}) | interrupts vblank "
           "{} gpu {} dropped {} predicated-skipped {} | bin mask {:016X} select {:016X} | scratch {:08X}: +0 {:08X} +4 "
           "{:08X} +16 {:08X} | device {:08X}: vblanks {} released-at {} pending {} callbacks {} | vcounter {:08X}",
           seconds, (wait_info & 0x10) ? "mem" : "reg", poll_address, value, mask, wait_info & 7, reference,
           stats.vblank, stats.command_stream, stats.dropped, stats.predicated_skipped, bin_mask_, bin_select_,
           scratch, scratch_word(0), scratch_word(4), scratch_word(16), device, vblanks, released, pending, callbacks,
           LoadRegister(reg::kD1ModeVCounter));
}

}  // namespace aerolith::native
