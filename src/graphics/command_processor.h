// The emulation path's command processor: the "GPU Commands" thread reads the guest's PM4 ring from the read
// pointer to the write pointer, applies register writes to the register file, runs indirect buffers, waits,
// memory writes, events and interrupts, and hands draws, shader loads and swaps to the backend through virtual
// operations. Abstract: the Direct3D 12 command processor supplies the backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cvar/flag_definition.h"
#include "graphics/register_file.h"
#include "graphics/xenos.h"
#include "kernel/xthread.h"
#include "memory/ring_buffer.h"

ZIV_DECLARE_FLAG_BOOL(clear_memory_page_state);
ZIV_DECLARE_FLAG_BOOL(occlusion_query_enable);
ZIV_DECLARE_FLAG_STRING(readback_resolve);
ZIV_DECLARE_FLAG_BOOL(readback_resolve_half_pixel_offset);
ZIV_DECLARE_FLAG_BOOL(readback_memexport);
ZIV_DECLARE_FLAG_BOOL(readback_memexport_fast);
ZIV_DECLARE_FLAG_INT32(query_occlusion_fake_sample_count);
ZIV_DECLARE_FLAG_BOOL(async_shader_compilation);

namespace ziv::memory {
class Memory;
}
namespace ziv::thread {
class Event;
}
namespace ziv::system {
class KernelState;
}

namespace ziv::graphics {

class GraphicsSystem;
class Shader;

enum class SwapPostEffect : uint32_t { kNone = 0, kFxaa = 1, kFxaaExtreme = 2 };

// What a DMA draw reads its indices from.
struct IndexBufferInfo {
  xenos::IndexFormat format = xenos::IndexFormat::kInt16;
  xenos::Endian endianness = xenos::Endian::kNone;
  uint32_t count = 0;
  uint32_t guest_base = 0;
  uint64_t length = 0;  // bytes
};

// Register numbers the command processor and the graphics system act on.
namespace cp_reg {
inline constexpr uint32_t CP_RB_WPTR = 0x01C5;
inline constexpr uint32_t SCRATCH_UMSK = 0x01DC;
inline constexpr uint32_t SCRATCH_ADDR = 0x01DD;
inline constexpr uint32_t SCRATCH_REG0 = 0x0578;
inline constexpr uint32_t COHER_SIZE_HOST = 0x0A2F;
inline constexpr uint32_t COHER_BASE_HOST = 0x0A30;
inline constexpr uint32_t COHER_STATUS_HOST = 0x0A31;
inline constexpr uint32_t PA_SC_VIZ_QUERY_STATUS_0 = 0x0C44;
inline constexpr uint32_t PA_SC_VIZ_QUERY_STATUS_1 = 0x0C45;
inline constexpr uint32_t RB_BC_CONTROL = 0x0F01;
inline constexpr uint32_t D1GRPH_PRIMARY_SURFACE_ADDRESS = 0x1844;
inline constexpr uint32_t DC_LUT_RW_INDEX = 0x1922;
inline constexpr uint32_t DC_LUT_SEQ_COLOR = 0x1923;
inline constexpr uint32_t DC_LUT_PWL_DATA = 0x1924;
inline constexpr uint32_t DC_LUT_30_COLOR = 0x1925;
inline constexpr uint32_t DC_LUT_WRITE_EN_MASK = 0x1927;
inline constexpr uint32_t D1MODE_V_COUNTER = 0x194C;
inline constexpr uint32_t D1MODE_VBLANK_VLINE_STATUS = 0x1951;
inline constexpr uint32_t AVIVO_D1MODE_VIEWPORT_SIZE = 0x1961;
inline constexpr uint32_t VGT_EVENT_INITIATOR = 0x21F9;
inline constexpr uint32_t PA_SC_VIZ_QUERY = 0x2293;
inline constexpr uint32_t RB_SAMPLE_COUNT_ADDR = 0x2325;
}  // namespace cp_reg

class CommandProcessor {
 public:
  // Indirect buffers nest at most this deep below the primary ring, as the hardware's two levels do; a deeper
  // one is refused, so a buffer that points at itself cannot recurse without end.
  static constexpr uint32_t kMaxIndirectBufferDepth = 2;

  CommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  virtual ~CommandProcessor();
  CommandProcessor(const CommandProcessor&) = delete;
  CommandProcessor& operator=(const CommandProcessor&) = delete;

  // Fills the gamma ramps and starts "GPU Commands".
  virtual bool Initialize();
  virtual void Shutdown();
  virtual void ClearCaches() {}
  virtual void InvalidateGpuMemory() {}
  virtual void IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width, uint32_t frontbuffer_height) = 0;
  virtual void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking) {}

  void UpdateWritePointer(uint32_t value);
  // Runs the function on the worker: at once when called there with nothing queued, else in order later.
  void CallInThread(std::function<void()> function);
  void SetDesiredSwapPostEffect(SwapPostEffect effect);
  uint32_t ReadRegister(uint32_t index) const;

  // "readback_resolve" as a mode: 0 none, 1 fast, 2 some, 3 full.
  uint32_t GetReadbackResolveMode(bool legacy_setting) const;
  bool IsReadbackMemexportEnabled(bool backend_value) const;

  // Ring set-up by the graphics system (before the worker reads the ring).
  void InitializeRingBuffer(uint32_t address, uint32_t size_log2);
  void EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2);

  // Runs the ring from read_index to write_index (dwords); returns the new read index.
  uint32_t ExecutePrimaryBuffer(uint32_t read_index, uint32_t write_index);
  void ExecuteIndirectBuffer(uint32_t address, uint32_t dword_count);

  uint32_t progress_counter() const { return progress_counter_.load(std::memory_order_relaxed); }
  void IncrementProgressCounter() { progress_counter_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t bin_mask() const { return bin_mask_; }
  uint64_t bin_select() const { return bin_select_; }
  const std::vector<uint32_t>& me_init_words() const { return me_init_words_; }
  Shader* active_vertex_shader() const { return active_vertex_shader_; }
  Shader* active_pixel_shader() const { return active_pixel_shader_; }
  SwapPostEffect applied_swap_post_effect() const { return applied_swap_post_effect_; }
  const uint32_t* gamma_ramp_table() const { return gamma_ramp_table_; }
  const uint32_t (*gamma_ramp_pwl() const)[3] { return gamma_ramp_pwl_; }
  uint32_t read_index() const { return read_index_.load(); }
  uint32_t primary_ring_bytes() const { return primary_ring_bytes_.load(); }
  bool worker_running() const { return worker_running_.load(); }
  RegisterFile& register_file() { return *register_file_; }

 protected:
  // Drives a processor without its thread (tests, fuzzing, the trace player): cleared, a wait stops at once.
  void set_worker_running(bool running) { worker_running_.store(running); }
  // Runs the functions queued for this thread (the thread does it before each packet).
  void RunPendingFunctions();

  virtual bool SetupContext() = 0;
  virtual void ShutdownContext() = 0;
  virtual void WriteRegister(uint32_t index, uint32_t value);
  // Words in guest (big-endian) order.
  virtual void WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base, uint32_t num_registers);
  virtual void WriteRegisterRangeFromRing(memory::RingBuffer& ring, uint32_t base, uint32_t num_registers);
  virtual void OnGammaRampTableWritten() {}
  virtual void OnGammaRampPwlWritten() {}
  virtual void MakeCoherent();
  virtual void PrepareForWait() {}
  virtual void ReturnFromWait() {}
  virtual void OnPrimaryBufferEnd() {}
  virtual bool ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer& ring, uint32_t packet, uint32_t count);
  // The configured fake count into a 32-byte sample-count block (nothing when it is negative): the block is
  // cleared, and the count goes to offsets 0 and 16 when the guest had put its end mark in a field at 8-20.
  void WriteFakeSampleCount(uint8_t* block) const;
  virtual Shader* LoadShader(uint32_t stage, uint32_t guest_address, const uint32_t* host_address,
                             uint32_t dword_count) = 0;
  virtual bool IssueDraw(xenos::PrimitiveType primitive_type, uint32_t index_count,
                         const IndexBufferInfo* index_buffer, bool major_mode_explicit) = 0;
  virtual bool IssueCopy() = 0;

  bool ExecutePacket(memory::RingBuffer& ring);
  bool ExecutePacketType0(memory::RingBuffer& ring, uint32_t packet);
  bool ExecutePacketType1(memory::RingBuffer& ring, uint32_t packet);
  bool ExecutePacketType3(memory::RingBuffer& ring, uint32_t packet);
  bool ExecutePacketType3Draw(memory::RingBuffer& ring, const char* opcode_name, uint32_t viz_query_condition,
                              uint32_t count_remaining);

  // Host bytes of [physical, physical + size) when the whole span lies in the 512 MiB physical view, else null.
  uint8_t* PhysicalSpan(uint32_t physical, uint64_t size) const;

  memory::Memory* memory_;
  system::KernelState* kernel_state_;
  GraphicsSystem* graphics_system_;
  RegisterFile* register_file_;

 private:
  void WorkerThreadMain();
  static bool debug_log_enabled();
  bool ExecutePacketType3WaitRegMem(memory::RingBuffer& ring, uint32_t count);
  bool ExecutePacketType3CondWrite(memory::RingBuffer& ring);
  bool ExecutePacketType3ImLoad(memory::RingBuffer& ring, uint32_t count);
  bool ExecutePacketType3ImLoadImmediate(memory::RingBuffer& ring, uint32_t count);
  bool ExecutePacketType3LoadAluConstant(memory::RingBuffer& ring, uint32_t count);
  bool ExecutePacketType3MemWrite(memory::RingBuffer& ring, uint32_t count);
  // A word of guest memory at (address & 0x1FFFFFFC) with the low 2 address bits as its endian mode.
  bool ReadGuestWord(uint32_t address, uint32_t& value) const;
  bool WriteGuestWord(uint32_t address, uint32_t value);
  bool HasPendingFunctions();

  std::atomic<bool> worker_running_{true};
  system::object_ref<system::XHostThread> worker_thread_;
  std::mutex pending_mutex_;
  std::deque<std::function<void()>> pending_functions_;
  std::vector<uint32_t> me_init_words_;
  std::unique_ptr<thread::Event> write_pointer_event_;
  std::atomic<uint32_t> write_index_{0};
  mutable std::mutex extended_registers_mutex_;  // the worker inserts, guest threads read through the window
  std::unordered_map<uint32_t, uint32_t> extended_registers_;
  uint64_t bin_mask_ = 0x00000000FFFFFFFFull;
  uint64_t bin_select_ = 0x00000000FFFFFFFFull;
  Shader* active_vertex_shader_ = nullptr;
  Shader* active_pixel_shader_ = nullptr;
  bool paused_ = false;
  std::atomic<SwapPostEffect> desired_swap_post_effect_{SwapPostEffect::kNone};

 protected:
  SwapPostEffect applied_swap_post_effect_ = SwapPostEffect::kNone;
  const char* readback_memexport_override_name_ = nullptr;
  uint32_t gamma_ramp_table_[256] = {};
  uint32_t gamma_ramp_pwl_[128][3] = {};
  uint32_t gamma_ramp_component_ = 0;

 private:
  std::atomic<uint32_t> progress_counter_{0};
  // Set by the guest's ring set-up while the worker may already be waiting for a write pointer.
  std::atomic<uint32_t> primary_ring_address_{0};
  std::atomic<uint32_t> primary_ring_bytes_{0};
  std::atomic<uint32_t> read_index_{0};
  uint32_t read_index_writeback_interval_ = 0;
  uint32_t read_index_writeback_address_ = 0;
  uint32_t indirect_depth_ = 0;
  bool log_unknown_registers_ = true;
  std::atomic<std::thread::id> worker_thread_id_{};
};

}  // namespace ziv::graphics
