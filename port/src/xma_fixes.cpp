/*
 * Reaches into the running XMA decoder and the game's sound structures to get stalled streams
 * moving again. Two guest functions are wrapped so that a rearm pass runs on both sides of the
 * kept translation, and a hook called from inside the service loop handles the stream being waited
 * on. The hook knows only the stream, so the wrapper leaves the sound and requested count in a
 * per-thread record for it. Decoder contexts are 16 big-endian words in guest memory; they are
 * loaded, changed and stored whole, and the stores are made under the lock of the matching host
 * record. Log lines are limited in number, the counters are not.
 */
#include "xma_fixes.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "aerolith_pch.h"
#include "base/logging.h"
#include "base/memory.h"
#include "kernel/kernel_state.h"
#include "kernel/xma_decoder.h"
#include "memory/copy_and_swap.h"

// The kept translations come with the title's generated code; a build without them does not link.
PPC_EXTERN_FUNC(sub_826586A0_original);
PPC_EXTERN_FUNC(sub_826592F0_original);

namespace aerolith::xma {
namespace {

// ---- The runtime's objects as these fixes reach them, by offset ----
constexpr size_t kKernelStateMemory = 0x08;          // the memory object, the kernel state's second member
constexpr size_t kServicesAudioSystem = 0xF0;        // in what the kernel state's first member points to
constexpr size_t kAudioSystemDecoder = 0x18;
constexpr size_t kDecoderRecords = 0x10170;
constexpr size_t kRecordSize = 0x3898;
constexpr size_t kRecordCount = 320;
constexpr size_t kRecordGuestContext = 0x14;  // u32
constexpr size_t kRecordLock = 0x18;          // mutex
constexpr size_t kRecordFlags = 0x68;         // u8, bit 0 in use
constexpr size_t kRecordBlockArea = 0x2089;   // 2,048 bytes
constexpr size_t kRecordCarriedBlock = 0x3089;
constexpr size_t kRecordOutputCount = 0x388C;  // s32
constexpr size_t kRecordBlockPending = 0x3890;
constexpr size_t kRecordBlockFlags = 0x3891;
constexpr size_t kRecordCarriedValid = 0x3893;
constexpr size_t kRecordCarriedFlags = 0x3894;
constexpr size_t kRecordCarriedSubframes = 0x3895;
constexpr size_t kBlockAreaSize = 2048;

// Gives a typed reference into the object, so callers can read and write in place. Nothing checks
// the offset or the type: both must match the runtime's real layout, and the object must not be
// null.
template <typename T>
T& At(uint8_t* object, size_t offset) {
  return *reinterpret_cast<T*>(object + offset);
}

// Passes null through, so a chain of pointers can be followed without a test at each step.
uint8_t* Follow(uint8_t* object, size_t offset) { return object ? At<uint8_t*>(object, offset) : nullptr; }

uint8_t* KernelStateBytes() { return reinterpret_cast<uint8_t*>(ziv::system::kernel_state()); }

// Goes from the kernel state's first member to the audio system and on to its decoder. Null at any
// step gives null, as before the audio system is set. The last offset, 0x18, is the one
// audio_system.cpp asserts at compile time.
uint8_t* Decoder() {
  uint8_t* services = Follow(KernelStateBytes(), 0);
  uint8_t* audio_system = Follow(services, kServicesAudioSystem);
  return Follow(audio_system, kAudioSystemDecoder);
}

uint8_t* PhysicalBase() {
  uint8_t* kernel = KernelStateBytes();
  auto* memory = kernel ? At<ziv::memory::Memory*>(kernel, kKernelStateMemory) : nullptr;
  return memory ? memory->physical_membase() : nullptr;
}

// The record in use that serves this guest context, or null.
uint8_t* FindDecoderContext(uint32_t context) {
  uint8_t* decoder = Decoder();
  if (!decoder) return nullptr;
  for (size_t i = 0; i < kRecordCount; ++i) {
    uint8_t* record = decoder + kDecoderRecords + i * kRecordSize;
    // A matching address is not enough: a record whose in-use bit is clear is passed over even if
    // it still holds the address.
    if (At<uint32_t>(record, kRecordGuestContext) == context && (At<uint8_t>(record, kRecordFlags) & 1)) {
      return record;
    }
  }
  return nullptr;
}

std::mutex& RecordLock(uint8_t* record) { return At<std::mutex>(record, kRecordLock); }

// ---- Guest data ----
constexpr bool Usable(uint32_t address) { return address >= 0x00010000u && address <= 0xFFFEFFFCu; }

// An unusable address reads as 0, the same as a stored 0, so callers need only one test for
// "absent". The highest usable word starts at 0xFFFEFFFC and ends at 0xFFFEFFFF.
uint32_t ReadWord(uint8_t* base, uint32_t address) { return Usable(address) ? ppc_load_u32(base, address) : 0; }

// The console's decoder context: 16 big-endian words.
struct alignas(32) Context {
  // Held in host byte order once loaded, which is what lets the accessors below use plain shifts
  // and masks. Example: dw[0] = 0x11800000 gives block_count() 6 and write_offset() 2.
  uint32_t dw[16];

  uint32_t input0_packets() const { return dw[0] & 0xFFF; }
  uint32_t loop_count() const { return (dw[0] >> 12) & 0xFF; }
  bool input0_valid() const { return dw[0] & (1u << 20); }
  bool input1_valid() const { return dw[0] & (1u << 21); }
  uint32_t block_count() const { return (dw[0] >> 22) & 0x1F; }
  uint32_t write_offset() const { return dw[0] >> 27; }
  // The offset fills the top five bits, so v must be below 32; higher bits would be shifted out.
  void set_write_offset(uint32_t v) { dw[0] = (dw[0] & 0x07FFFFFFu) | (v << 27); }
  uint32_t input1_packets() const { return dw[1] & 0xFFF; }
  bool stereo() const { return dw[1] & (1u << 29); }
  bool output_valid() const { return dw[1] & (1u << 31); }
  void set_output_valid(bool v) { dw[1] = v ? dw[1] | (1u << 31) : dw[1] & ~(1u << 31); }
  uint32_t input_read_offset() const { return dw[2] & 0x03FFFFFF; }
  uint32_t error_status() const { return (dw[2] >> 26) & 0x1F; }
  uint32_t current_input() const { return dw[4] >> 31; }
  uint32_t output_address() const { return dw[7]; }
  uint32_t output_read_offset() const { return dw[9] & 0x1F; }
};

// Swapping bytes is its own inverse, so one routine serves both loading and storing. The aligned
// variant is used only when both pointers sit on 32-byte boundaries; Context is aligned that way,
// a guest address need not be.
void Copy16(void* destination, const void* source) {
  if (reinterpret_cast<uintptr_t>(destination) % 32 == 0 && reinterpret_cast<uintptr_t>(source) % 32 == 0) {
    ziv::memory::copy_and_swap_32_aligned(destination, source, 16);
  } else {
    ziv::memory::copy_and_swap_32_unaligned(destination, source, 16);
  }
}
void LoadContext(uint8_t* base, uint32_t address, Context& out) { Copy16(out.dw, ppc_host_address(base, address)); }
// Writes back all 16 words, including those the caller did not touch. Load again under the record
// lock before changing anything, or older values will overwrite newer ones.
void StoreContext(uint8_t* base, uint32_t address, const Context& in) {
  Copy16(ppc_host_address(base, address), in.dw);
}

// ---- The sound and stream fields the fixes use ----
constexpr uint32_t kSoundStreamArray = 0x18;
constexpr uint32_t kSoundStreamCount = 0x20;
constexpr uint32_t kSoundSamplesLeft = 0x24;
constexpr uint32_t kSoundNextSegment = 0x30;
constexpr uint32_t kStreamRecordSize = 24;

constexpr int64_t kStatsInterval = 10'000'000'000;  // 10 s
constexpr int64_t kWaitLimit = 1'000'000;           // 1 ms
// This and the next two limits cap the log lines per process, not the actions themselves.
constexpr uint64_t kGiveUpMessages = 20;
constexpr uint64_t kFlushMessages = 20;
constexpr uint64_t kRefusalMessages = 10;

ziv::LogCategoryId Apu() {
  static const ziv::LogCategoryId id = ziv::RegisterLogCategory("apu");
  return id;
}

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Being thread-local, it needs no lock, and service loops on different host threads cannot mix up
// their sounds or wait times.
XmaWaitRecord& ThreadWaitRecord() {
  thread_local XmaWaitRecord record;
  return record;
}

bool FinalBlockFlushEnabled(const char* kx_xma_flush) { return !(kx_xma_flush && kx_xma_flush[0] == '0'); }

XmaFixes::XmaFixes(Options options) : options_(std::move(options)) {
  // A caller may supply its own clock; without one the steady clock is used, so options_.now can
  // be called without a test.
  if (!options_.now) options_.now = SteadyNanoseconds;
}

XmaFixes& XmaFixes::Process() {
  static XmaFixes fixes({FinalBlockFlushEnabled(std::getenv("KX_XMA_FLUSH")), nullptr});
  return fixes;
}

void XmaFixes::RearmOutputBuffer(uint8_t* base, uint32_t address) {
  if (!base || !Usable(address)) return;
  Context context;
  LoadContext(base, address, context);
  // A first look without the lock, which spares the search through the records for contexts that
  // need nothing.
  if (context.output_valid() || context.output_address() == 0 || context.block_count() == 0) return;
  uint8_t* record = FindDecoderContext(address);
  if (!record) return;
  std::lock_guard lock(RecordLock(record));
  // The words may have changed before the lock was taken, so they are loaded and tested afresh;
  // only this second copy is stored.
  LoadContext(base, address, context);
  uint32_t blocks = context.block_count();
  // Equal offsets alone could mean full or empty. Together with a clear valid bit and a record
  // count of at least the block count they mean the buffer can be handed back. Example: 6 blocks,
  // count 6, read and write both 2 sets the bit; with read at 1 it stays clear. Block counts are
  // at most 31, so the signed comparison is exact.
  if (!context.output_valid() && At<int32_t>(record, kRecordOutputCount) >= int32_t(blocks) &&
      context.output_read_offset() == context.write_offset() && blocks != 0) {
    context.set_output_valid(true);
    StoreContext(base, address, context);
    Count(kRearmed);
  }
}

void XmaFixes::RearmPass(uint8_t* base, uint32_t sound) {
  uint32_t count = ReadWord(base, sound + kSoundStreamCount);
  uint32_t array = ReadWord(base, sound + kSoundStreamArray);
  // Bounds the walk, since the count comes from guest memory. An unreadable field was read as 0
  // and ends the pass here too.
  if (count < 1 || count > 64 || !Usable(array)) return;
  for (uint32_t k = 0; k < count; ++k) {
    // The first word of each 24-byte stream record is a container address, and the container's
    // first word is the context address. A bad container skips just that stream; a bad context
    // address is turned away by RearmOutputBuffer.
    uint32_t container = ReadWord(base, array + kStreamRecordSize * k);
    if (!Usable(container)) continue;
    RearmOutputBuffer(base, ReadWord(base, container));
  }
}

void XmaFixes::RunStreamUpdate(PPCContext& ctx, uint8_t* base, PPCFunc* original) {
  // Taken before the translation runs, because r3 may hold something else when it returns.
  uint32_t sound = ctx.r3.u32;
  bool passes = base && Usable(sound);
  if (passes) RearmPass(base, sound);
  original(ctx, base);
  if (passes) RearmPass(base, sound);
}

void XmaFixes::RunServiceLoop(PPCContext& ctx, uint8_t* base, PPCFunc* original) {
  uint32_t sound = ctx.r3.u32;
  bool passes = base && Usable(sound);
  if (passes) RearmPass(base, sound);
  XmaWaitRecord& wait = ThreadWaitRecord();
  // Restored after the call, so a service loop nested on the same thread does not leave its sound
  // and count behind for the outer one.
  const uint32_t saved_sound = wait.sound;
  const int32_t saved_requested = wait.requested;
  wait.sound = sound;
  wait.requested = ctx.r5.s32;
  original(ctx, base);
  wait.sound = saved_sound;
  wait.requested = saved_requested;
  if (passes) RearmPass(base, sound);
}

// The words whose change counts as progress: dw0 has the write offset and input valid bits, dw1
// the output valid bit, dw2 the input read offset and error status, dw9 (byte 36) the output read
// offset.
XmaFixes::Words XmaFixes::ProgressWords(uint8_t* base, uint32_t context) {
  return {ReadWord(base, context), ReadWord(base, context + 4), ReadWord(base, context + 8),
          ReadWord(base, context + 36)};
}

void XmaFixes::MaybeLogStats() {
  int64_t now = options_.now();
  int64_t last = last_check_.load();
  // The first check only starts the interval and logs nothing. It must come before the subtraction
  // below, which would overflow with INT64_MIN.
  if (last == INT64_MIN) {
    last_check_.compare_exchange_strong(last, now);
    return;
  }
  if (now - last < kStatsInterval) return;
  // One thread wins the interval.
  if (!last_check_.compare_exchange_strong(last, now)) return;
  // The winner of a later interval could arrive while this one is still logging; the lock keeps
  // logged_ consistent.
  std::lock_guard lock(stats_mutex_);
  std::array<uint64_t, kCounterCount> current;
  for (size_t i = 0; i < kCounterCount; ++i) current[i] = counters_[i].load();
  // Nothing happened since the last line, so none is printed; the interval has already moved on,
  // and the next look is 10 s away.
  if (current == logged_) return;
  ZIV_INFO(Apu(),
           "XMA fix: starved {} kicks {} progress {} rearmed {} silent blocks {}; gave up: released {} timed out {} "
           "no progress {} nothing queued {} other {} (cumulative)",
           current[kStarved], current[kKicks], current[kProgress], current[kRearmed], current[kSilentBlocks],
           current[kReleased], current[kTimedOut], current[kNoProgress], current[kNothingQueued], current[kOther]);
  logged_ = current;
}

void XmaFixes::GiveUp(ziv::ppc::Register& r26, const char* reason, uint32_t context, uint32_t stream,
                      const Words& words) {
  // The reason text also picks the counter, so its wording must match exactly. Texts not listed,
  // such as "invalid stream", count as kOther.
  std::string_view why = reason;
  Count(why == "released"         ? kReleased
        : why == "timed out"      ? kTimedOut
        : why == "no progress"    ? kNoProgress
        : why == "nothing queued" ? kNothingQueued
                                  : kOther);
  if (give_ups_.fetch_add(1) < kGiveUpMessages) {
    ZIV_INFO(Apu(),
             "XMA fix: stopped waiting on context {:08X} (stream {:08X}): {} [dw0={:08X} dw1={:08X} dw2={:08X} "
             "dw9={:08X}]",
             context, stream, reason, words.dw0, words.dw1, words.dw2, words.dw9);
  }
  // Forgetting the stream gives a later wait on it a fresh time limit.
  ThreadWaitRecord().waited_stream = 0;
  // Zero is the value that stops the loop from waiting.
  r26.u64 = 0;
}

void XmaFixes::KickStarvedStream(ziv::ppc::Register& r26, ziv::ppc::Register& r31) {
  MaybeLogStats();
  XmaWaitRecord& wait = ThreadWaitRecord();
  // The loop is not waiting, so the running wait ends here and the next one starts its time anew.
  if (r26.u32 == 0) {
    wait.waited_stream = 0;
    return;
  }
  Count(kStarved);
  const uint32_t stream = r31.u32;
  // The hook receives registers only, so the guest memory base has to come from the kernel state.
  uint8_t* kernel = KernelStateBytes();
  auto* memory = kernel ? At<ziv::memory::Memory*>(kernel, kKernelStateMemory) : nullptr;
  uint8_t* base = memory ? memory->virtual_membase() : nullptr;

  if (!Usable(stream)) return GiveUp(r26, "invalid stream", 0, stream, {});
  uint32_t container = base ? ReadWord(base, stream) : 0;
  if (!base || !Usable(container)) return GiveUp(r26, "invalid container", 0, stream, {});
  uint32_t context = ReadWord(base, container);
  if (!Usable(context)) return GiveUp(r26, "released", context, stream, {});

  const Words reported = ProgressWords(base, context);
  // A context with no record in use, or with all four words zero, will not produce output; waiting
  // on it is pointless.
  if (!FindDecoderContext(context) || reported == Words{}) return GiveUp(r26, "released", context, stream, reported);
  Context words;
  LoadContext(base, context, words);
  if (words.output_address() == 0 || words.block_count() == 0) {
    return GiveUp(r26, "released", context, stream, reported);
  }

  int64_t now = options_.now();
  // The limit runs from the first visit to this stream, and moving to another stream restarts it.
  // A visit exactly 1,000,000 ns later still goes on; one at 1,000,001 ns gives up.
  if (wait.waited_stream != stream) {
    wait.waited_stream = stream;
    wait.wait_start = now;
  } else if (now - wait.wait_start > kWaitLimit) {
    return GiveUp(r26, "timed out", context, stream, reported);
  }

  // With no service loop on this thread the sound is 0, the address falls below the usable range
  // and the result is 0, so that case gives up here as well.
  uint32_t samples_left = ReadWord(base, wait.sound + kSoundSamplesLeft);
  if (samples_left == 0) return GiveUp(r26, "nothing queued", context, stream, reported);

  RearmOutputBuffer(base, context);
  // Taken after the rearm, so that the valid bit set there does not pass for movement by the
  // decoder.
  const Words before = ProgressWords(base, context);
  Count(kKicks);
  // A separate register context keeps the call from disturbing the game's own registers.
  PPCContext call;
  ppc_init_host_context(call);
  call.r3.u64 = context;
  __imp__XMAEnableContext(call, base);
  RearmOutputBuffer(base, context);
  const Words after = ProgressWords(base, context);
  if (after != before) {
    Count(kProgress);
    return;
  }

  // Flushing is for the end of a sound only, when this request covers everything left: 300 samples
  // left with 512 requested qualifies, 600 left does not.
  if (wait.requested > 0 && samples_left >= 1 && samples_left <= uint32_t(wait.requested)) {
    if (TryFlushFinalBlock(base, context, stream, samples_left)) {
      ppc_init_host_context(call);
      call.r3.u64 = context;
      __imp__XMAEnableContext(call, base);
      if (ProgressWords(base, context) != before) return;
    }
  }
  // A written block leaves r26 as it is, so the loop keeps waiting and finds the silence on a
  // later visit; giving up is the last resort.
  if (WriteSilentBlock(base, context)) return;
  GiveUp(r26, "no progress", context, stream, after);
}

bool XmaFixes::TryFlushFinalBlock(uint8_t* base, uint32_t address, uint32_t stream, uint32_t samples_left) {
  const XmaWaitRecord& wait = ThreadWaitRecord();
  if (!options_.final_block_flush || !Usable(wait.sound) || wait.requested <= 0 || samples_left < 1 ||
      samples_left > uint32_t(wait.requested)) {
    return false;
  }
  uint32_t next_segment = ReadWord(base, wait.sound + kSoundNextSegment);
  // A next segment counts only if its address is usable and its first word is non-zero.
  bool more_segments = next_segment != 0 && Usable(next_segment) && ReadWord(base, next_segment) != 0;

  uint8_t* record = FindDecoderContext(address);
  Context context;
  LoadContext(base, address, context);
  bool current_is_1 = context.current_input() != 0;
  bool other_valid = current_is_1 ? context.input0_valid() : context.input1_valid();
  uint32_t packets = current_is_1 ? context.input1_packets() : context.input0_packets();
  // Input is pending while some buffer is valid and either the other buffer is valid or the read
  // offset is still inside the current one. With 1 packet the last offset inside is 16383; 16384
  // is past the end. Error status 4 with no other buffer counts as nothing pending.
  bool input_pending = (context.input0_valid() || context.input1_valid()) &&
                       !(context.error_status() == 4 && !other_valid) &&
                       (other_valid || uint32_t(packets * 16384u - 1u) >= context.input_read_offset());

  const char* reason = nullptr;
  // Declared outside the branch so that the lock, once taken, is held until the function returns,
  // through all the record changes below.
  std::unique_lock<std::mutex> lock;
  if (!record) {
    reason = "no context";
  } else {
    lock = std::unique_lock(RecordLock(record));
    LoadContext(base, address, context);
    if (more_segments) {
      reason = "more segments queued";
    } else if (context.loop_count() != 0) {
      reason = "loop active";
    } else if (context.block_count() == 0 || context.output_address() == 0) {
      reason = "output invalid";
    } else if (At<uint8_t>(record, kRecordCarriedValid) == 0) {
      reason = "no carried block";
    } else if (At<uint8_t>(record, kRecordBlockPending) != 0) {
      reason = "block pending";
    } else if (input_pending) {
      reason = "input pending";
    }
  }
  if (reason) {
    if (refusals_.fetch_add(1) < kRefusalMessages) {
      ZIV_INFO(Apu(), "XMA fix: no final-block flush for context {:08X} (stream {:08X}, sound {:08X}): {}", address,
               stream, wait.sound, reason);
    }
    return false;
  }

  bool stereo = context.stereo();
  size_t carried = stereo ? 1280 : 640;
  std::memcpy(record + kRecordBlockArea, record + kRecordCarriedBlock, carried);
  // Clears what the carried data does not cover, 768 bytes for stereo or 1408 for mono, so nothing
  // from an earlier block remains.
  std::memset(record + kRecordBlockArea + carried, 0, kBlockAreaSize - carried);
  // What remains of 8 (stereo) or 4 (mono) after the carried subframes: stereo with 3 carried
  // gives 5. A negative result becomes 0 before it is narrowed to a byte, where -2 would turn into
  // 254.
  int pending = (stereo ? 8 : 4) - int(At<uint8_t>(record, kRecordCarriedSubframes));
  At<uint8_t>(record, kRecordBlockPending) = uint8_t(pending < 0 ? 0 : pending);
  At<uint8_t>(record, kRecordBlockFlags) = At<uint8_t>(record, kRecordCarriedFlags);
  At<uint8_t>(record, kRecordCarriedSubframes) = 0;
  // The carried block is now used up; a second flush is refused with "no carried block" until this
  // is set again.
  At<uint8_t>(record, kRecordCarriedValid) = 0;
  At<uint8_t>(record, kRecordCarriedFlags) = 0;
  // Stored before the caller enables the context again, so that the decoder then finds its output
  // buffer valid.
  context.set_output_valid(true);
  StoreContext(base, address, context);
  uint64_t number = flushes_.fetch_add(1) + 1;
  if (number <= kFlushMessages) {
    ZIV_INFO(Apu(),
             "XMA fix: flushed final block of context {:08X} (stream {:08X}, sound {:08X}, {} samples left, {} "
             "requested, {}) [flush #{}]",
             address, stream, wait.sound, samples_left, wait.requested, stereo ? "stereo" : "mono", number);
  }
  return true;
}

bool XmaFixes::WriteSilentBlock(uint8_t* base, uint32_t address) {
  uint8_t* record = FindDecoderContext(address);
  uint8_t* physical = PhysicalBase();
  if (!record || !physical) return false;
  std::lock_guard lock(RecordLock(record));
  Context context;
  LoadContext(base, address, context);
  uint32_t blocks = context.block_count();
  uint32_t read = context.output_read_offset();
  uint32_t write = context.write_offset();
  // Also rejects a block count of 0, which keeps the modulo below from dividing by zero.
  if (context.output_address() == 0 || read >= blocks || write >= blocks) return false;
  // Equal offsets with the valid bit clear mean a full buffer; writing would overwrite a block the
  // game has not read.
  if (read == write && !context.output_valid()) return false;
  // A stale context may hold any address: the block must lie inside physical memory.
  uint64_t block = uint64_t(context.output_address() & 0x1FFFFFFF) + uint64_t(write) * 256;
  // Tests the end of the 256-byte block, not just its start, in 64-bit arithmetic that cannot
  // wrap.
  if (block + 256 > ziv::memory::Memory::kPhysicalSize) return false;
  std::memset(physical + block, 0, 256);
  // The blocks form a ring: with 6 blocks, 5 is followed by 0.
  write = (write + 1) % blocks;
  context.set_write_offset(write);
  // The write offset has caught up with the read offset, so the buffer is full and its valid bit
  // is cleared. The zero count keeps RearmOutputBuffer from handing it back at once, since that
  // needs a count of at least the block count.
  if (write == read) {
    context.set_output_valid(false);
    At<int32_t>(record, kRecordOutputCount) = 0;
  }
  StoreContext(base, address, context);
  Count(kSilentBlocks);
  return true;
}

}  // namespace aerolith::xma

PPC_FUNC(sub_826586A0) { aerolith::xma::XmaFixes::Process().RunStreamUpdate(ctx, base, sub_826586A0_original); }

PPC_FUNC(sub_826592F0) { aerolith::xma::XmaFixes::Process().RunServiceLoop(ctx, base, sub_826592F0_original); }

void KxKickStarvedXmaStream(ziv::ppc::Register& r26, ziv::ppc::Register& r31) {
  aerolith::xma::XmaFixes::Process().KickStarvedStream(r26, r31);
}
