// What the native graphics front end calls of the renderer core, the shaders, draw execution, the GPU data
// capture, guest CPU rewrites, the Vulkan backend and the watchdogs. Until those subsystems are built, each entry
// here is their interim form: it does the least its callers rely on (see each declaration).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cpu/ppc/guest_abi.h"

namespace ziv::ui {
class GraphicsProvider;
}
namespace aerolith::graphics::vulkan {
struct NativeProviderConfig;
}

namespace aerolith::native {

// ---- Renderer object (the renderer core) ----
// The guest device last seen by a replacement (a non-zero r3 becomes it).
void NoteGuestDevice(uint32_t device);
uint32_t GuestDeviceAddress();

// Interim: the renderer records nothing it could replay; it keeps a log of the calls it was given (for the
// front end's tests and the run's summary) and presents each swap through the runtime's presenter.
class Renderer {
 public:
  static Renderer& Get();

  enum class Call : uint32_t {
    kDrawVertices,
    kDrawIndexedVertices,
    kDrawVerticesUP,
    kResolve,
    kBeginTiling,
    kEndTiling,
    kClear,
    kRecordRingMirror,
    kResetRingMirror,
    kNoteRingConstants,
    kNoteShaderLiterals,
    kMarkBufferPagesDirty,
    kOnSwap,
    kCount,
  };
  struct Record {
    Call call;
    std::vector<uint64_t> args;  // integer arguments in call order; floats as their bit patterns
  };

  void DrawVertices(uint8_t* base, uint32_t primitive_type, uint32_t start, uint32_t count);
  void DrawIndexedVertices(uint8_t* base, uint32_t primitive_type, uint32_t base_vertex, uint32_t start_index,
                           uint32_t count);
  void DrawVerticesUP(uint8_t* base, uint32_t primitive_type, uint32_t data_address, uint32_t vertex_count,
                      uint32_t stride);
  void Resolve(uint8_t* base, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r10, float f1,
               uint32_t stack_word, uint32_t r8, uint32_t r9);
  void BeginTiling(uint8_t* base, uint32_t r5, uint32_t r6, uint32_t r7, float f1, uint32_t r8);
  void EndTiling();
  void Clear(uint8_t* base, bool has_target, uint32_t r5, uint32_t flags, const float color[4], float depth,
             uint32_t stencil);
  void RecordRingMirror(uint8_t* base, uint32_t device);
  void ResetRingMirror(uint8_t* base, uint32_t device);
  void NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address);
  void NoteShaderLiterals(uint8_t* base, uint32_t r3, uint32_t r4, uint32_t r5);
  void MarkBufferPagesDirty(uint32_t address, uint32_t size);
  void OnSwap(uint8_t* base, uint32_t r4, uint64_t swap_count);
  bool IsDlssOff();
  bool RecordCoopSplitMarker(uint8_t* base, uint32_t step, uint64_t frame, uint32_t generation);
  void Shutdown();

  uint64_t count(Call call) const { return counts_[size_t(call)].load(); }
  // The last kLogSize calls, oldest first.
  std::vector<Record> RecentCalls() const;
  void ResetLog();
  static constexpr size_t kLogSize = 256;

 private:
  void Note(Call call, std::vector<uint64_t> args);
  std::atomic<uint64_t> counts_[size_t(Call::kCount)] = {};
  mutable std::mutex log_mutex_;
  std::vector<Record> log_;
  size_t log_next_ = 0;
};
// Renderer::Shutdown on the instance.
void ShutdownRenderer();

// Interim: whether a translated-shader source exists, and its description. The loose folder
// (kx_native_shader_dir, else the default folder) is looked at as the renderer does; of the other sources only
// runtime shader translation exists in this build, available when the shader tool (shadesmith) is installed.
bool HasShaderCorpus(std::string* description);

// ---- Shaders ----
// Interim: the profile is kept for the shader code that will read it.
void SetDxrShaderProfile(bool dxr);
bool DxrShaderProfile();

// ---- Vulkan backend ----
// Interim: checks the configuration's tool paths as the Vulkan provider does, then presents through the SDL
// provider (no Vulkan game renderer yet).
std::unique_ptr<ziv::ui::GraphicsProvider> CreateNativeVulkanProvider(const graphics::vulkan::NativeProviderConfig& config);

// ---- GPU data capture and texture tracking ----
struct MemoryRange {
  uint32_t start;
  uint32_t length;
};
// Interim: the texture layout rules are not built, so no fetch constant yields ranges (false, error set).
bool GetTextureMemoryRanges(const uint32_t fetch[6], std::vector<MemoryRange>& ranges, std::string& error);

}  // namespace aerolith::native
