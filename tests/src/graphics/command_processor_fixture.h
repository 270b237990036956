// A command processor over real guest memory with a recording backend, and builders of PM4 packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_capture_sink.h"
#include "base/logging.h"
#include "base/memory.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "ui/immediate_drawer.h"
#include "ui/presenter.h"

namespace cp_test {

using ziv::graphics::CommandProcessor;
using ziv::graphics::IndexBufferInfo;
using ziv::graphics::Shader;

// One IssueDraw call. The index buffer is copied by value, so the record does not depend on the
// caller's pointer; without one, index_buffer is a default value and has_index_buffer is false.
struct RecordedDraw {
  uint32_t primitive_type;
  uint32_t index_count;
  bool has_index_buffer;
  IndexBufferInfo index_buffer;
  bool major_mode_explicit;
};
struct RecordedShaderLoad {
  uint32_t stage;
  uint32_t guest_address;
  std::vector<uint32_t> words;  // as they stand in guest memory
};
struct RecordedSwap {
  uint32_t address, width, height;
};

// Stands in for a backend: the overridden hooks note their arguments in call order, and the
// using-declarations open up members that tests call directly. The lists have no lock, so do not
// read them while a worker thread may still be running packets.
class RecordingCommandProcessor : public CommandProcessor {
 public:
  using CommandProcessor::CommandProcessor;
  using CommandProcessor::ExecutePacket;
  using CommandProcessor::set_worker_running;
  using CommandProcessor::WriteRegister;
  void set_override_name(const char* name) { readback_memexport_override_name_ = name; }

  std::vector<RecordedDraw> draws;
  std::vector<RecordedShaderLoad> shader_loads;
  std::vector<RecordedSwap> swaps;
  int primary_buffer_ends = 0;
  int gamma_table_writes = 0;
  int gamma_pwl_writes = 0;
  bool draw_result = true;
  bool setup_result = true;
  // Distinct objects to hand out as loaded shaders; never dereferenced.
  char shader_tokens[8] = {};

  void IssueSwap(uint32_t address, uint32_t width, uint32_t height) override {
    swaps.push_back({address, width, height});
  }

 protected:
  bool SetupContext() override { return setup_result; }
  void ShutdownContext() override {}
  Shader* LoadShader(uint32_t stage, uint32_t guest_address, const uint32_t* host_address,
                     uint32_t dword_count) override {
    shader_loads.push_back({stage, guest_address, std::vector<uint32_t>(host_address, host_address + dword_count)});
    // The index is the count after the push, so the first load gets token 1, the eighth token 0
    // and the ninth token 1 again. Up to eight successive loads thus return different non-null
    // pointers.
    return reinterpret_cast<Shader*>(&shader_tokens[shader_loads.size() % 8]);
  }
  bool IssueDraw(ziv::graphics::xenos::PrimitiveType primitive_type, uint32_t index_count,
                 const IndexBufferInfo* index_buffer, bool major_mode_explicit) override {
    // Recorded before draw_result is returned, so a draw that is made to fail still appears in the
    // list.
    draws.push_back({uint32_t(primitive_type), index_count, index_buffer != nullptr,
                     index_buffer ? *index_buffer : IndexBufferInfo{}, major_mode_explicit});
    return draw_result;
  }
  bool IssueCopy() override { return true; }
  void OnPrimaryBufferEnd() override { ++primary_buffer_ends; }
  void OnGammaRampTableWritten() override { ++gamma_table_writes; }
  void OnGammaRampPwlWritten() override { ++gamma_pwl_writes; }
};

class FakePresenter : public ziv::ui::Presenter {
 public:
  using ziv::ui::Presenter::Presenter;
  bool SetWindowSurface(ziv::ui::Window*) override { return true; }

 protected:
  void PaintFrame() override {}
};

// With makes_presenter false the provider exists but yields no presenter, which lets a test reach
// that failure separately from having no provider.
class FakeProvider : public ziv::ui::GraphicsProvider {
 public:
  explicit FakeProvider(bool makes_presenter) : makes_presenter_(makes_presenter) {}
  std::unique_ptr<ziv::ui::Presenter> CreatePresenter(ziv::ui::HostGpuLossCallback callback) override {
    if (!makes_presenter_) return nullptr;
    return std::make_unique<FakePresenter>(std::move(callback));
  }
  std::unique_ptr<ziv::ui::ImmediateDrawer> CreateImmediateDrawer() override { return nullptr; }

 private:
  bool makes_presenter_;
};

// A graphics system without a real backend. It is given its memory at construction, so a command
// processor can be built on it without SetupGuestGpu, and it records interrupts instead of running
// a guest routine.
class TestGraphicsSystem : public ziv::graphics::GraphicsSystem {
 public:
  explicit TestGraphicsSystem(ziv::memory::Memory* memory) { set_memory(memory); }
  std::string GetBackendName() const override { return "test"; }
  // From the worker and the vertical-blank thread alike.
  void DispatchInterruptCallback(uint32_t source, int cpu) override {
    std::lock_guard lock(interrupts_mutex);
    interrupts.push_back({source, cpu});
  }
  std::mutex interrupts_mutex;
  std::vector<std::pair<uint32_t, int>> interrupts;
  // Handed on when CreateCommandProcessor runs, so set it before SetupGuestGpu.
  ziv::system::KernelState* kernel_state = nullptr;
  enum class ProviderKind { kNone, kWithPresenter, kWithoutPresenter } provider_kind = ProviderKind::kNone;

 protected:
  std::unique_ptr<ziv::ui::GraphicsProvider> CreateProvider(ziv::ui::WindowedAppContext*) override {
    if (provider_kind == ProviderKind::kNone) return nullptr;
    return std::make_unique<FakeProvider>(provider_kind == ProviderKind::kWithPresenter);
  }
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override {
    return std::make_unique<RecordingCommandProcessor>(this, kernel_state);
  }
};

// Header builders.
inline uint32_t Type0(uint32_t base, uint32_t count, bool one_register = false) {
  // The header holds count - 1, so count must be at least 1: zero would wrap and overwrite the
  // type bits. Type0(0x2000, 3) gives 0x00022000. Bit 15 sends all the values to one register, so
  // base must stay below 0x8000.
  return ((count - 1) << 16) | (one_register ? 0x8000u : 0u) | base;
}
// reg0 has the low 11 bits and must be below 0x800, or it would run into reg1. Type1(0x100, 0x200)
// gives 0x40100100.
inline uint32_t Type1(uint32_t reg0, uint32_t reg1) { return 0x40000000u | (reg1 << 11) | reg0; }
inline uint32_t Type3(uint32_t opcode, uint32_t count, bool predicate = false) {
  // count is the number of dwords after the header, again stored less one. Type3(0x2D, 2, true)
  // gives 0xC0012D01, with the predicate in bit 0.
  return 0xC0000000u | ((count - 1) << 16) | (opcode << 8) | (predicate ? 1u : 0u);
}

// Runs packets on the test's own thread: Run puts words into the ring and calls
// ExecutePrimaryBuffer directly. The cp used here is separate from the command processor that
// system creates in SetupGuestGpu.
class Pm4Test : public ::testing::Test {
 protected:
  static constexpr uint32_t kRing = 0x00100000;  // physical
  static constexpr uint32_t kRingSizeLog2 = 9;    // 2^12 bytes: 1024 dwords

  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    system = std::make_unique<TestGraphicsSystem>(&memory);
    cp = std::make_unique<RecordingCommandProcessor>(system.get(), nullptr);
    // Makes an unmet wait packet give up; otherwise it would spin on this thread, with nobody to
    // satisfy it.
    cp->set_worker_running(false);
    cp->InitializeRingBuffer(kRing, kRingSizeLog2);
    // Message text alone, without time or level, so that tests can compare whole lines.
    sink->set_pattern("%v");
    ziv::AddSink(sink);
    ziv::SetLogLevel(spdlog::level::trace);
  }
  // The logger is shared by the whole process, so this test's sink and trace level must not carry
  // over into the next test.
  void TearDown() override {
    ziv::RemoveSink(sink);
    ziv::SetLogLevel(spdlog::level::info);
  }

  uint8_t* physical(uint32_t address) { return memory.physical_membase() + address; }
  // A guest CPU store the worker may be polling: one aligned atomic store, as the guest's stw is.
  void PutBig(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    // The atomic store needs an aligned address. Other addresses are copied bytewise, with no
    // promise to a thread reading at the same time.
    if (address % 4 == 0) {
      __atomic_store_n(reinterpret_cast<uint32_t*>(physical(address)), big, __ATOMIC_RELEASE);
    } else {
      std::memcpy(physical(address), &big, 4);
    }
  }
  // The acquire load lets a test poll a word that the worker writes, such as the read pointer
  // written back.
  uint32_t GetBig(uint32_t address) {
    uint32_t v;
    if (address % 4 == 0) {
      v = __atomic_load_n(reinterpret_cast<const uint32_t*>(physical(address)), __ATOMIC_ACQUIRE);
    } else {
      std::memcpy(&v, physical(address), 4);
    }
    return __builtin_bswap32(v);
  }
  // No byte swap: shows the word as the host reads it, for checking the endian modes of memory
  // packets.
  uint32_t GetRaw(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, physical(address), 4);
    return v;
  }
  // Writes the words into the ring from dword position start (wrapping) and runs them.
  uint32_t Run(const std::vector<uint32_t>& words, uint32_t start = 0) {
    const uint32_t ring_dwords = 1u << (kRingSizeLog2 + 1);
    // From start 1022, four words go to 1022, 1023, 0 and 1, and the end index becomes 2. Keep to
    // 1023 words at most: with 1024 the end would equal the start, as for an empty run.
    for (size_t i = 0; i < words.size(); ++i) PutBig(kRing + ((start + i) % ring_dwords) * 4, words[i]);
    return cp->ExecutePrimaryBuffer(start, uint32_t(start + words.size()) % ring_dwords);
  }
  uint32_t reg(uint32_t index) { return cp->ReadRegister(index); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& e : sink->TakeSnapshot().entries) out.push_back(e.text);
    return out;
  }
  // Searches for a substring in everything captured since SetUp, so a line logged by an earlier
  // Run in the same test matches too.
  bool Logged(const std::string& text) {
    for (auto& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Order matters: members are destroyed in reverse, so cp goes before the system it was built on,
  // and both go before the guest memory.
  ziv::memory::Memory memory;
  std::unique_ptr<TestGraphicsSystem> system;
  std::unique_ptr<RecordingCommandProcessor> cp;
  std::shared_ptr<ziv::LogCaptureSink> sink = std::make_shared<ziv::LogCaptureSink>();
};

}  // namespace cp_test
