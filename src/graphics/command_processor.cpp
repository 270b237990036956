/*
 * Runs the guest's GPU command stream on a worker thread of its own. Guest-side calls set the
 * ring's place and size, then move the write pointer; the worker wakes, executes packets from the
 * read index up to it and reports the new read index in guest memory. Packets end mostly in
 * WriteRegister, which stores the value and carries out the side effects some registers have.
 * Other threads hand work to the worker through CallInThread, whose queue is emptied between
 * primary buffers. Initialize starts the worker and Shutdown ends it.
 */
#include "graphics/command_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "base/threading.h"
#include "cvar/cvar.h"
#include "graphics/gpu_log.h"
#include "graphics/graphics_system.h"
#include "runtime/runtime_settings.h"

ZIV_DEFINE_FLAG_BOOL(clear_memory_page_state, true, "GPU",
                     "Refresh page-valid state from GPU-written memory at frame end. Disable for minor CPU overhead "
                     "reduction, but may break memory coherency.");
ZIV_DEFINE_FLAG_BOOL(occlusion_query_enable, true, "GPU", "Enable host occlusion query handling");
ZIV_DEFINE_FLAG_STRING(readback_resolve, "none", "GPU",
                       "Controls CPU readback of render-to-texture resolve results.\n"
                       " none: Disable readback (default)\n"
                       " fast: Read previous frame (delayed, copy every frame)\n"
                       " some: Read previous frame (delayed, copy on cache miss)\n"
                       " full: Immediate sync readback (accurate but stalls)")
    .allowed({"none", "fast", "some", "full"});
ZIV_DEFINE_FLAG_BOOL(readback_resolve_half_pixel_offset, false, "GPU",
                     "When draw resolution scaling is active, sample from the center of each scaled block during "
                     "resolve readback downscale");
ZIV_DEFINE_FLAG_BOOL(readback_memexport, true, "GPU",
                     "Enable CPU readback of shader memexport writes for guest memory coherency (can reduce "
                     "correctness issues, but may add GPU/CPU sync cost)");
ZIV_DEFINE_FLAG_BOOL(readback_memexport_fast, true, "GPU",
                     "Use fast double-buffered memexport readback when possible, with automatic fallback to full "
                     "synchronous readback");
ZIV_DEFINE_FLAG_INT32(query_occlusion_fake_sample_count, 1000, "GPU", "Fake sample count for occlusion queries")
    .range(1, 100000);
ZIV_DEFINE_FLAG_BOOL(async_shader_compilation, true, "GPU",
                     "Compile shaders and create pipelines asynchronously in background threads. This reduces "
                     "stutter but may cause brief visual artifacts while pipelines are being prepared.");

namespace ziv::graphics {

namespace {

// The low 29 bits of an address, which span 512 MiB. The word mask also clears the low two bits,
// since ReadGuestWord and WriteGuestWord take those as a byte-order code.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;
constexpr uint32_t kWordMask = 0x1FFFFFFCu;
// While the write index holds this value, the worker treats the ring as having no work, whatever
// the read index is.
constexpr uint32_t kNoWritePointer = 0xBAADF00Du;

}  // namespace

CommandProcessor::CommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state)
    : memory_(graphics_system ? graphics_system->memory() : nullptr),
      kernel_state_(kernel_state),
      graphics_system_(graphics_system),
      register_file_(graphics_system ? graphics_system->register_file() : nullptr),
      write_pointer_event_(thread::Event::CreateAutoResetEvent(false)) {
  extended_registers_.max_load_factor(1.0f);
  extended_registers_.rehash(8);
}

// The category is looked up once, but the level is asked for on each call, so a changed log level
// is noticed.
bool CommandProcessor::debug_log_enabled() {
  static const LogCategoryId id = GpuLog();
  spdlog::logger* logger = GetLoggerRaw(id);
  return logger && logger->should_log(spdlog::level::debug);
}

CommandProcessor::~CommandProcessor() { worker_thread_.reset(); }

bool CommandProcessor::Initialize() {
  for (uint32_t i = 0; i < 256; ++i) {
    // The default table is a straight ramp from 0 to 1023, the same in all three 10-bit fields:
    // entry 128 gets 128 * 1023 / 255 = 513. The top two bits of the entry are kept.
    const uint32_t v = i * 1023 / 255;
    gamma_ramp_table_[i] = (gamma_ramp_table_[i] & 0xC0000000u) | v | (v << 10) | (v << 20);
  }
  for (uint32_t i = 0; i < 128; ++i) {
    // The low half of a word holds the base and the high half the step to the next entry. Entry 64
    // has 64 * 0xFFFF / 0x7F = 0x8101, cut to 0x8100, and becomes 0x02008100. The last entry has
    // no successor, so its step is 0.
    const uint32_t base = (i * 0xFFFF / 0x7F) & ~0x3Fu;
    const uint32_t delta = i < 127 ? 0x200u : 0u;
    for (uint32_t c = 0; c < 3; ++c) gamma_ramp_pwl_[i][c] = base | (delta << 16);
  }

  // Set before the thread exists, since the worker's loop would end at once if it found the flag
  // false.
  worker_running_.store(true);
  worker_thread_ = system::object_ref<system::XHostThread>(new system::XHostThread(kernel_state_, 0x20000, 0, [this] {
    WorkerThreadMain();
    return 0;
  }));
  worker_thread_->set_name("GPU Commands");
  if (worker_thread_->Create() >= 0x40000000u) {
    worker_thread_.reset();
    worker_running_.store(false);
    return false;
  }
  return true;
}

// The flag is cleared before the event is set, so that a sleeping worker wakes to find it false.
void CommandProcessor::Shutdown() {
  worker_running_.store(false);
  write_pointer_event_->Set();
  if (worker_thread_) {
    // The worker may itself call this; waiting for its own end would never return.
    if (worker_thread_->running() && system::XThread::GetCurrentThread() != worker_thread_.get()) {
      worker_thread_->Wait(0, 0, false, nullptr);
    }
    worker_thread_.reset();
  }
}

void CommandProcessor::UpdateWritePointer(uint32_t value) {
  // The index is stored before the event is set, so the woken worker finds the new value. It
  // counts 32-bit words, not bytes.
  write_index_.store(value);
  write_pointer_event_->Set();
}

// Runs the function at once when called on the worker with an empty queue; otherwise queues it and
// returns before it has run. The queue test keeps the order: a call on the worker does not
// overtake functions already waiting. Until the worker has stored its thread id, everything is
// queued.
void CommandProcessor::CallInThread(std::function<void()> function) {
  {
    std::lock_guard lock(pending_mutex_);
    const std::thread::id worker = worker_thread_id_.load();
    if (!pending_functions_.empty() || worker == std::thread::id() || std::this_thread::get_id() != worker) {
      pending_functions_.push_back(std::move(function));
      write_pointer_event_->Set();
      return;
    }
  }
  // Called after the lock is released, so the function may use CallInThread itself.
  function();
}

bool CommandProcessor::HasPendingFunctions() {
  std::lock_guard lock(pending_mutex_);
  return !pending_functions_.empty();
}

void CommandProcessor::RunPendingFunctions() {
  for (;;) {
    std::function<void()> function;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_functions_.empty()) return;
      // One function is taken at a time and run without the lock, so it can queue others; those
      // are run before this loop returns.
      function = std::move(pending_functions_.front());
      pending_functions_.pop_front();
    }
    function();
  }
}

void CommandProcessor::SetDesiredSwapPostEffect(SwapPostEffect effect) {
  if (desired_swap_post_effect_.exchange(effect) == effect) return;
  // The desired value is read when the function runs, not when it is queued, so several quick
  // changes all end on the latest one.
  CallInThread([this] { applied_swap_post_effect_ = desired_swap_post_effect_.load(); });
}

uint32_t CommandProcessor::ReadRegister(uint32_t index) const {
  if (index >= RegisterFile::kRegisterCount) {
    std::lock_guard lock(extended_registers_mutex_);
    auto it = extended_registers_.find(index);
    // An extended register that was never written reads as 0.
    return it == extended_registers_.end() ? 0 : it->second;
  }
  // Guest threads read registers through the register window while the worker writes them.
  return __atomic_load_n(&register_file_->values[index], __ATOMIC_RELAXED);
}

// Returns 0 for none, 1 for fast, 2 for some and 3 for full.
uint32_t CommandProcessor::GetReadbackResolveMode(bool legacy_setting) const {
  const std::string mode = cvar::Query<std::string>("readback_resolve");
  if (mode == "fast") return 1;
  if (mode == "some") return 2;
  if (mode == "full") return 3;
  // A "none" that was set explicitly wins over the legacy setting. The legacy setting counts just
  // while the flag still has its default, and then true means fast.
  if (cvar::GetFlagSource("readback_resolve") != cvar::Source::kDefault) return 0;
  return legacy_setting ? 1 : 0;
}

bool CommandProcessor::IsReadbackMemexportEnabled(bool backend_value) const {
  // The backend's own value applies when a flag is named here and has been set by some source;
  // otherwise the shared flag decides.
  if (readback_memexport_override_name_ &&
      cvar::GetFlagSource(readback_memexport_override_name_) != cvar::Source::kDefault) {
    return backend_value;
  }
  return FLAGS_readback_memexport;
}

void CommandProcessor::InitializeRingBuffer(uint32_t address, uint32_t size_log2) {
  read_index_ = 0;
  primary_ring_address_ = address;
  // The ring lies in the 512 MiB of physical memory: a larger size (and a shift past 31 bits) cannot be one.
  if (size_log2 + 3 > 29) {
    ZIV_ERROR(GpuLog(), "Ring buffer size 2^{} bytes is larger than physical memory; the ring is ignored",
              uint64_t(size_log2) + 3);
    primary_ring_bytes_ = 0;
    return;
  }
  // The size is given as a power of two of 8-byte units: 12 gives 1 << 15 = 32768 bytes, or 8192
  // words. The largest accepted value, 26, gives the whole 512 MiB.
  primary_ring_bytes_ = 1u << (size_log2 + 3);
}

void CommandProcessor::EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2) {
  read_index_writeback_address_ = address;
  // Turns a block size in bytes into words: 6 gives 64 bytes, so 16 words. Shifts of 32 or more
  // are undefined, hence the test.
  read_index_writeback_interval_ = block_size_log2 < 32 ? (1u << block_size_log2) >> 2 : 0;
}

uint8_t* CommandProcessor::PhysicalSpan(uint32_t physical, uint64_t size) const {
  if (!memory_ || !memory_->physical_membase()) return nullptr;
  // The sum is made in 64 bits so that it cannot wrap: 0xFFFFFFF0 + 0x20 would be 0x10 in 32 bits
  // and pass. A span that ends exactly at the end of memory is accepted.
  if (uint64_t(physical) + size > xenos::kPhysicalMemorySize) return nullptr;
  return memory_->physical_membase() + physical;
}

bool CommandProcessor::ReadGuestWord(uint32_t address, uint32_t& value) const {
  const uint8_t* p = PhysicalSpan(address & kWordMask, 4);
  if (!p) return false;
  // Guest threads write the words the GPU polls while it polls them: one aligned atomic load.
  value = __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
  // The low two address bits name the byte order of the word, not a byte offset; WriteGuestWord
  // uses the same encoding. On failure the caller's value is left as it was.
  value = xenos::GpuSwap32(value, xenos::Endian(address & 3));
  return true;
}

bool CommandProcessor::WriteGuestWord(uint32_t address, uint32_t value) {
  uint8_t* p = PhysicalSpan(address & kWordMask, 4);
  if (!p) return false;
  value = xenos::GpuSwap32(value, xenos::Endian(address & 3));
  std::memcpy(p, &value, 4);
  return true;
}

void CommandProcessor::WorkerThreadMain() {
  // Stored before SetupContext, so that CallInThread recognises the worker while the context is
  // being set up.
  worker_thread_id_.store(std::this_thread::get_id());
  if (!SetupContext()) {
    ZIV_CRITICAL(GpuLog(), "Unable to setup command processor internal state");
    FlushLogging();
    std::abort();
  }
  while (worker_running_.load()) {
    RunPendingFunctions();
    uint32_t write_index = write_index_.load();
    if (write_index == kNoWritePointer || write_index == read_index_) {
      PrepareForWait();
      uint32_t rounds = 0;
      for (;;) {
        // The first 500 rounds just yield, which picks up new work quickly; after that each round
        // sleeps on the event. The conditions are tested again after each wake, so a wake without
        // work does no harm.
        if (++rounds > 500) write_pointer_event_->WaitFor(5000);
        thread::MaybeYield();
        write_index = write_index_.load();
        if (!worker_running_.load() || HasPendingFunctions() ||
            (write_index != kNoWritePointer && write_index != read_index_)) {
          break;
        }
      }
      ReturnFromWait();
      // Goes back to the top so that queued functions run before any packets; the write index is
      // read afresh there.
      if (!worker_running_.load() || HasPendingFunctions()) continue;
    }
    // The new read index becomes visible once the whole stretch has been executed, so the guest
    // does not see space as free while its packets are still being read.
    read_index_ = ExecutePrimaryBuffer(read_index_.load(), write_index);
    // Address 0 means that write-back is off.
    if (read_index_writeback_address_) {
      if (uint8_t* p = PhysicalSpan(read_index_writeback_address_ & kWordMask, 4)) {
        const uint32_t big = __builtin_bswap32(read_index_.load());
        // The guest polls the write-back word: one aligned atomic store.
        __atomic_store_n(reinterpret_cast<uint32_t*>(p), big, __ATOMIC_RELEASE);
      }
    }
  }
  ShutdownContext();
}

// Returns the write index on every path. After a bad ring or a failed packet the rest of the
// stretch is skipped, not tried again, and the worker does not get stuck on it.
uint32_t CommandProcessor::ExecutePrimaryBuffer(uint32_t read_index, uint32_t write_index) {
  const uint32_t address = primary_ring_address_.load() & kPhysicalMask;
  const uint32_t ring_bytes = primary_ring_bytes_.load();
  const uint8_t* base = PhysicalSpan(address, ring_bytes);
  // The size test also protects the remainders below from a division by zero.
  if (!base || !ring_bytes) {
    ZIV_ERROR(GpuLog(), "Primary ring at {:08X} ({} bytes) is not in physical memory; packets up to {:08X} skipped",
              primary_ring_address_.load(), ring_bytes, write_index);
    OnPrimaryBufferEnd();
    return write_index;
  }
  // Word indices become byte offsets, wrapped to the ring. In a ring of 32768 bytes, read index
  // 8190 and write index 6 give offsets 32760 and 24: two words up to the end, then six from the
  // start.
  memory::RingBuffer ring(base, ring_bytes, uint64_t(read_index) * 4 % ring_bytes,
                          uint64_t(write_index) * 4 % ring_bytes);
  indirect_depth_ = 0;
  log_unknown_registers_ = debug_log_enabled();
  while (!ring.empty()) {
    if (!ExecutePacket(ring)) {
      ZIV_ERROR(GpuLog(), "**** PRIMARY RINGBUFFER: Failed to execute packet.");
      break;
    }
  }
  OnPrimaryBufferEnd();
  return write_index;
}

void CommandProcessor::ExecuteIndirectBuffer(uint32_t address, uint32_t dword_count) {
  // An empty buffer has nothing to run (and no capacity to wrap in).
  if (!dword_count) return;
  const uint32_t physical = address & kPhysicalMask;
  const uint8_t* base = PhysicalSpan(physical, uint64_t(dword_count) * 4);
  if (!base) {
    ZIV_ERROR(GpuLog(), "Indirect buffer at {:08X} ({} dwords) is not in physical memory; skipped", physical,
              dword_count);
    return;
  }
  // The limit ends the recursion of a buffer that refers to itself. All early returns come before
  // the increment, so the depth stays balanced.
  if (indirect_depth_ >= kMaxIndirectBufferDepth) {
    ZIV_ERROR(GpuLog(), "Indirect buffer at {:08X} nested more than {} levels deep; skipped", physical,
              kMaxIndirectBufferDepth);
    return;
  }
  ++indirect_depth_;
  memory::RingBuffer ring = memory::RingBuffer::Linear(base, uint64_t(dword_count) * 4);
  while (!ring.empty()) {
    if (!ExecutePacket(ring)) {
      ZIV_ERROR(GpuLog(), "**** INDIRECT RINGBUFFER: Failed to execute packet.");
      // A failure gives up the rest of this buffer but is not passed on to the caller.
      break;
    }
  }
  --indirect_depth_;
}

bool CommandProcessor::ExecutePacket(memory::RingBuffer& ring) {
  const uint32_t packet = ring.ReadAndSwap32();
  // A zero word is skipped by itself; decoded as type 0 it would swallow the next word as a value
  // for register 0.
  if (packet == 0) return true;
  if (packet == 0xCDCDCDCDu) {
    ZIV_WARN(GpuLog(), "GPU packet is CDCDCDCD - probably read uninitialized memory!");
  }
  // The top two bits hold the packet type. Type 2 is a filler with no payload. A false result
  // makes the caller drop the rest of its buffer.
  switch (packet >> 30) {
    case 0: return ExecutePacketType0(ring, packet);
    case 1: return ExecutePacketType1(ring, packet);
    case 2: return true;
    default: return ExecutePacketType3(ring, packet);
  }
}

bool CommandProcessor::ExecutePacketType0(memory::RingBuffer& ring, uint32_t packet) {
  const uint32_t count = ((packet >> 16) & 0x3FFF) + 1;
  // Tested before the first write, so a packet cut short changes no register.
  if (ring.read_count() < count * sizeof(uint32_t)) {
    ZIV_ERROR(GpuLog(), "ExecutePacketType0 overflow (read count {:08X}, packet count {:08X})", ring.read_count(),
              count * sizeof(uint32_t));
    return false;
  }
  const uint32_t base = packet & 0x7FFF;
  // Bit 15 sends all words to one register. 0x00012000 has two words, for registers 0x2000 and
  // 0x2001; 0x0001A000 sends both to 0x2000, as needed for data ports such as DC_LUT_SEQ_COLOR.
  const bool write_one_register = packet & (1u << 15);
  for (uint32_t m = 0; m < count; ++m) {
    WriteRegister(write_one_register ? base : base + m, ring.ReadAndSwap32());
  }
  return true;
}

bool CommandProcessor::ExecutePacketType1(memory::RingBuffer& ring, uint32_t packet) {
  // Two payload words: reading past the write pointer would run the stale rest of the ring.
  if (ring.read_count() < 2 * sizeof(uint32_t)) {
    ZIV_ERROR(GpuLog(), "ExecutePacketType1 overflow (read count {:08X}, packet count {:08X})", ring.read_count(),
              2 * sizeof(uint32_t));
    return false;
  }
  const uint32_t value0 = ring.ReadAndSwap32();
  const uint32_t value1 = ring.ReadAndSwap32();
  // Two 11-bit register numbers share the header: 0x40001005 writes the first word to register 5
  // and the second to register 2.
  WriteRegister(packet & 0x7FF, value0);
  WriteRegister((packet >> 11) & 0x7FF, value1);
  return true;
}

void CommandProcessor::WriteRegister(uint32_t index, uint32_t value) {
  if (index >= RegisterFile::kRegisterCount) {
    bool inserted;
    {
      std::lock_guard lock(extended_registers_mutex_);
      // True for a new index only, so the warning appears at the first write of an extended
      // register and not at later ones. The lock is released before logging.
      inserted = extended_registers_.insert_or_assign(index, value).second;
    }
    if (inserted) {
      ZIV_WARN(GpuLog(), "CommandProcessor::WriteRegister index out of bounds: {} (stored as extended register)",
               index);
    }
    return;
  }
  RegisterFile& regs = *register_file_;
  __atomic_store_n(&regs.values[index], value, __ATOMIC_RELAXED);
  // The name lookup only when the line would be written: this runs for every register word of the stream.
  // The level is taken once per primary buffer.
  if (log_unknown_registers_ && !RegisterFile::GetRegisterInfo(index)) {
    ZIV_DEBUG(GpuLog(), "GPU: Write to unknown register ({:04X} = {:08X})", index, value);
  }

  // Moves DC_LUT_RW_INDEX on within its low bits once all three components of an entry were sent.
  auto advance_component = [&](uint32_t index_mask) {
    if (++gamma_ramp_component_ < 3) return;
    gamma_ramp_component_ = 0;
    const uint32_t rw_index = regs.values[cp_reg::DC_LUT_RW_INDEX];
    // Goes through WriteRegister so that the index write has its usual effect; that case does not
    // advance again, so the recursion stops there. Bits above the mask stay: with mask 0xFF, 0x1FF
    // becomes 0x100.
    WriteRegister(cp_reg::DC_LUT_RW_INDEX, (rw_index & ~index_mask) | ((rw_index + 1) & index_mask));
  };

  if (index >= cp_reg::SCRATCH_REG0 && index <= cp_reg::SCRATCH_REG0 + 7) {
    const uint32_t n = index - cp_reg::SCRATCH_REG0;
    // Each scratch register has a mask bit that asks for a copy in guest memory, big-endian. For
    // register 3 that is bit 3, and the copy goes 12 bytes past SCRATCH_ADDR.
    if (regs.values[cp_reg::SCRATCH_UMSK] & (1u << n)) {
      const uint32_t address = (regs.values[cp_reg::SCRATCH_ADDR] + 4 * n) & kPhysicalMask;
      if (uint8_t* p = PhysicalSpan(address, 4)) {
        const uint32_t big = __builtin_bswap32(value);
        std::memcpy(p, &big, 4);
      }
    }
    return;
  }
  switch (index) {
    case cp_reg::COHER_STATUS_HOST:
      // Bit 31 is set whatever value was written. MakeCoherent takes it as the sign of an open
      // request.
      regs.values[index] |= 0x80000000u;
      break;
    case cp_reg::DC_LUT_RW_INDEX:
      // Choosing an entry restarts the sequence at its first component, even if the previous entry
      // was left incomplete.
      gamma_ramp_component_ = 0;
      break;
    case cp_reg::DC_LUT_SEQ_COLOR: {
      uint32_t& entry = gamma_ramp_table_[regs.values[cp_reg::DC_LUT_RW_INDEX] & 0xFF];
      const uint32_t c = gamma_ramp_component_;
      // The first component belongs to mask bit 2 and the top field, the third to bit 0 and the
      // lowest field.
      const bool written = regs.values[cp_reg::DC_LUT_WRITE_EN_MASK] & (1u << (2 - c));
      if (written) {
        // Keeps the upper 10 bits of a 16-bit component: 0x8000 becomes 0x200.
        const uint32_t component = (value >> 6) & 0x3FF;
        const uint32_t shift = c == 0 ? 20 : c == 1 ? 10 : 0;
        entry = (entry & ~(0x3FFu << shift)) | (component << shift);
      }
      // Advances for a masked component too, or the following words would land in the wrong
      // fields. The hook is called after the advance, when the index may already point to the next
      // entry.
      advance_component(0xFF);
      if (written) OnGammaRampTableWritten();
      break;
    }
    case cp_reg::DC_LUT_PWL_DATA: {
      const uint32_t c = gamma_ramp_component_;
      const bool written = regs.values[cp_reg::DC_LUT_WRITE_EN_MASK] & (1u << (2 - c));
      // The mask keeps the upper 10 bits of each half, the same form Initialize gives the
      // defaults. This table has 128 entries, hence 0x7F here and in the advance.
      if (written) gamma_ramp_pwl_[regs.values[cp_reg::DC_LUT_RW_INDEX] & 0x7F][c] = value & 0xFFC0FFC0u;
      advance_component(0x7F);
      if (written) OnGammaRampPwlWritten();
      break;
    }
    case cp_reg::DC_LUT_30_COLOR: {
      uint32_t& entry = gamma_ramp_table_[regs.values[cp_reg::DC_LUT_RW_INDEX] & 0xFF];
      const uint32_t mask = regs.values[cp_reg::DC_LUT_WRITE_EN_MASK];
      if (mask & 1) entry = (entry & ~0x3FFu) | (value & 0x3FFu);
      if (mask & 2) entry = (entry & ~(0x3FFu << 10)) | (value & (0x3FFu << 10));
      if (mask & 4) entry = (entry & ~(0x3FFu << 20)) | (value & (0x3FFu << 20));
      // One word carries all three components, so the counter is put on the last one and a single
      // advance completes the entry.
      gamma_ramp_component_ = 2;
      advance_component(0xFF);
      if (mask & 7) OnGammaRampTableWritten();
      break;
    }
    default:
      break;
  }
}

void CommandProcessor::WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base, uint32_t num_registers) {
  for (uint32_t i = 0; i < num_registers; ++i) {
    uint32_t word;
    std::memcpy(&word, base + i, 4);
    // The words lie big-endian in memory. They go through WriteRegister one by one, so side
    // effects happen as they do for single writes.
    WriteRegister(start_index + i, __builtin_bswap32(word));
  }
}

void CommandProcessor::WriteRegisterRangeFromRing(memory::RingBuffer& ring, uint32_t base, uint32_t num_registers) {
  if (!num_registers) return;
  const memory::RingBuffer::ReadRange range = ring.BeginRead(size_t(num_registers) * 4);
  // A range that passes the end of the ring comes in two pieces. For six registers with two words
  // left before the end, first is 2 and the other four words go to base + 2 onwards.
  const uint32_t first = uint32_t(range.first_length / 4);
  WriteRegistersFromMemory(base, reinterpret_cast<const uint32_t*>(range.first), first);
  if (range.second) {
    WriteRegistersFromMemory(base + first, reinterpret_cast<const uint32_t*>(range.second),
                             uint32_t(range.second_length / 4));
  }
  ring.EndRead(range);
}

// Closes an open coherency request by tracing its range and clearing the status; without bit 31
// there is nothing to do.
void CommandProcessor::MakeCoherent() {
  RegisterFile& regs = *register_file_;
  const uint32_t status = regs.values[cp_reg::COHER_STATUS_HOST];
  if (!(status & 0x80000000u)) return;
  const char* action = "N/A";
  // Both bits together are tested first, since either single test would also match that case.
  if ((status & 0x03000000u) == 0x03000000u) {
    action = "VC | TC";
  } else if (status & 0x02000000u) {
    action = "TC";
  } else if (status & 0x01000000u) {
    action = "VC";
  }
  const uint32_t base = regs.values[cp_reg::COHER_BASE_HOST];
  const uint32_t size = regs.values[cp_reg::COHER_SIZE_HOST];
  ZIV_TRACE(GpuLog(), "Make {:08X} -> {:08X} ({}b) coherent, action = {}", base, base + size, size, action);
  // Stored directly, because WriteRegister would set bit 31 again and the request would never
  // close.
  regs.values[cp_reg::COHER_STATUS_HOST] = 0;
}

}  // namespace ziv::graphics
