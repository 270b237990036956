/*
 * Stands in for the renderer behind the front end. Draw, resolve, tiling, clear and ring calls all
 * pass through Note, which counts them and keeps the latest ones in a fixed-size ring under a
 * mutex. A swap is logged too, and then asks the runtime's presenter for a paint and waits for it.
 * The free functions around the class answer start-up questions: whether shaders can be had, and
 * whether the Vulkan tool paths exist. The device address and shader profile are process-wide
 * atomics, shared without a lock.
 */
#include "native_renderer/frontend_services.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/logging.h"
#include "d3d12/prelude.h"
#include "filesystem/filesystem.h"
#include "native_renderer/native_graphics_system.h"
#include "title_benchmark.h"
#include "native_renderer/native_provider_config.h"
#include "native_renderer/native_renderer_settings.h"
#include "runtime/graphics_system.h"
#include "runtime/runtime.h"
#include "ui/presenter.h"
#include "ui/sdl_graphics_provider.h"
#include "ui/windowed_app_context.h"

namespace aerolith::native {
namespace {

// Holds just the latest address; relaxed access is enough as long as readers do not rely on it to
// publish other memory.
std::atomic<uint32_t> g_guest_device{0};
std::atomic<bool> g_dxr_profile{false};

// How long a presenting guest thread waits for the UI thread's frame before it goes on.
constexpr uint32_t kSwapWaitMs = 100;

// Copies the bits instead of converting, so the log keeps the exact value: 1.0f becomes
// 0x3F800000, with the upper half zero.
uint64_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Climbs four folders from the executable. The path is normalised as text, without touching the
// disk, so the result may not exist.
std::filesystem::path DefaultShaderDirectory() {
  return (ziv::filesystem::GetExecutableFolder() / ".." / ".." / ".." / ".." / "artifacts" / "shaders" / "dxil")
      .lexically_normal();
}

// Tries the installed tool first, then the path fixed at build time. The error-code overloads turn
// a failed lookup into false instead of an exception.
bool RuntimeShaderTranslationAvailable() {
  std::error_code ec;
  if (std::filesystem::is_regular_file(ziv::filesystem::GetExecutableFolder() / "shader_tools" / "shadesmith", ec)) {
    return true;
  }
  return std::filesystem::is_regular_file(AEROLITH_SHADESMITH_PATH, ec);
}

}  // namespace

void NoteGuestDevice(uint32_t device) {
  if (device) g_guest_device.store(device, std::memory_order_relaxed);
}
uint32_t GuestDeviceAddress() { return g_guest_device.load(std::memory_order_relaxed); }

Renderer& Renderer::Get() {
  // Allocated once and not deleted, so no static destructor can pull it from under a running guest
  // thread; the language makes the first initialisation thread-safe.
  static Renderer* renderer = new Renderer();  // guest threads may call it until the process ends
  return *renderer;
}

void Renderer::Note(Call call, std::vector<uint64_t> args) {
  // Counted before the lock is taken, so count() can briefly be ahead of RecentCalls(), and it
  // goes on rising after old records are overwritten.
  counts_[size_t(call)].fetch_add(1);
  std::lock_guard lock(log_mutex_);
  if (log_.size() < kLogSize) {
    log_.push_back({call, std::move(args)});
  } else {
    log_[log_next_] = {call, std::move(args)};
  }
  // While the log fills, this index equals its size. At 256 records it wraps to 0, the oldest
  // slot, so call 257 replaces slot 0 and leaves the index at 1.
  log_next_ = (log_next_ + 1) % kLogSize;
}

std::vector<Renderer::Record> Renderer::RecentCalls() const {
  std::lock_guard lock(log_mutex_);
  if (log_.size() < kLogSize) return log_;
  // In a full log the next slot to overwrite is the oldest record. With the index at 1, slots 1 to
  // 255 come first and slot 0 last.
  std::vector<Record> ordered(log_.begin() + log_next_, log_.end());
  ordered.insert(ordered.end(), log_.begin(), log_.begin() + log_next_);
  return ordered;
}

void Renderer::ResetLog() {
  std::lock_guard lock(log_mutex_);
  log_.clear();
  // Must be reset together with the log: a refilled log with a stale index would overwrite the
  // wrong slot and come back out of order.
  log_next_ = 0;
  for (auto& c : counts_) c.store(0);
}

// The guest base pointer goes unused in these logging calls: guest addresses are recorded as
// numbers and the memory behind them is not read.
void Renderer::DrawVertices(uint8_t*, uint32_t primitive_type, uint32_t start, uint32_t count) {
  Note(Call::kDrawVertices, {primitive_type, start, count});
}
void Renderer::DrawIndexedVertices(uint8_t*, uint32_t primitive_type, uint32_t base_vertex, uint32_t start_index,
                                   uint32_t count) {
  Note(Call::kDrawIndexedVertices, {primitive_type, base_vertex, start_index, count});
}
void Renderer::DrawVerticesUP(uint8_t*, uint32_t primitive_type, uint32_t data_address, uint32_t vertex_count,
                              uint32_t stride) {
  Note(Call::kDrawVerticesUP, {primitive_type, data_address, vertex_count, stride});
}
void Renderer::Resolve(uint8_t*, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r10, float f1,
                       uint32_t stack_word, uint32_t r8, uint32_t r9) {
  // Records follow the parameter order, not the register numbers: r10 is argument 4, f1 is 5, the
  // stack word 6, and r8 and r9 come last as 7 and 8.
  Note(Call::kResolve, {r4, r5, r6, r7, r10, FloatBits(f1), stack_word, r8, r9});
}
void Renderer::BeginTiling(uint8_t*, uint32_t r5, uint32_t r6, uint32_t r7, float f1, uint32_t r8) {
  Note(Call::kBeginTiling, {r5, r6, r7, FloatBits(f1), r8});
}
void Renderer::EndTiling() { Note(Call::kEndTiling, {}); }
void Renderer::Clear(uint8_t*, bool has_target, uint32_t r5, uint32_t flags, const float color[4], float depth,
                     uint32_t stencil) {
  // Reads four floats from color, so the caller has to pass a full array even when has_target is
  // false.
  Note(Call::kClear, {has_target, r5, flags, FloatBits(color[0]), FloatBits(color[1]), FloatBits(color[2]),
                      FloatBits(color[3]), FloatBits(depth), stencil});
}
void Renderer::RecordRingMirror(uint8_t*, uint32_t device) { Note(Call::kRecordRingMirror, {device}); }
void Renderer::ResetRingMirror(uint8_t*, uint32_t device) { Note(Call::kResetRingMirror, {device}); }
void Renderer::NoteRingConstants(bool pixel, uint32_t first, uint32_t count, uint32_t ring_address) {
  Note(Call::kNoteRingConstants, {pixel, first, count, ring_address});
}
void Renderer::NoteShaderLiterals(uint8_t*, uint32_t r3, uint32_t r4, uint32_t r5) {
  Note(Call::kNoteShaderLiterals, {r3, r4, r5});
}
void Renderer::MarkBufferPagesDirty(uint32_t address, uint32_t size) {
  Note(Call::kMarkBufferPagesDirty, {address, size});
}

void Renderer::OnSwap(uint8_t*, uint32_t r4, uint64_t swap_count) {
  Note(Call::kOnSwap, {r4, swap_count});
  // The frame is shown and the guest waits for it, as it would for the renderer's presented swap.
  ziv::Runtime* runtime = ziv::Runtime::current();
  // Without a runtime or graphics system, as in a bare test, the swap is logged and nothing is
  // shown or reported to the benchmark.
  if (!runtime || !runtime->graphics_system()) return;
  if (ziv::ui::Presenter* presenter = runtime->graphics_system()->GetPresenter()) {
    // On the UI thread the paint is skipped, since that thread would be waiting for a frame it has
    // to draw itself. Other threads wait with the 100 ms limit, so a stalled UI cannot hold the
    // guest indefinitely.
    if (!runtime->app_context() || !runtime->app_context()->IsInUIThread()) presenter->RequestPaintAndWait(kSwapWaitMs);
  }
  // The title scene's marker is found by the renderer's draw preparation, which is not built: no frame reaches it.
  if (benchmark::IsActive()) benchmark::NotePresentedFrame(false);
}

bool Renderer::IsDlssOff() { return true; }
bool Renderer::RecordCoopSplitMarker(uint8_t*, uint32_t, uint64_t, uint32_t) { return false; }
void Renderer::Shutdown() {}

void ShutdownRenderer() { Renderer::Get().Shutdown(); }

bool HasShaderCorpus(std::string* description) {
  auto describe = [&](std::string text) {
    if (description) *description = std::move(text);
  };
  const std::string& configured = FLAGS_kx_native_shader_dir_storage_();
  std::filesystem::path directory;
  // A configured folder takes precedence over runtime translation, and there is no fallback: if it
  // holds no .dxil file, the answer is false. The default folder is searched when neither is
  // available.
  if (!configured.empty()) {
    directory = std::filesystem::path(configured);
  } else if (RuntimeShaderTranslationAvailable()) {
    describe("runtime shader translation (shader_tools/, cache in shader_cache/)");
    return true;
  } else {
    directory = DefaultShaderDirectory();
  }
  describe("kx_native_shader_dir " + directory.string());
  std::error_code ec;
  // Looks at the folder's direct entries and stops at the first match. An absent or unreadable
  // folder sets ec, which ends the loop and yields false.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension().string() == ".dxil") return true;
  }
  return false;
}

void SetDxrShaderProfile(bool dxr) { g_dxr_profile.store(dxr); }
bool DxrShaderProfile() { return g_dxr_profile.load(); }

std::unique_ptr<ziv::ui::GraphicsProvider> CreateNativeVulkanProvider(
    const graphics::vulkan::NativeProviderConfig& config) {
  const auto& tools = config.shader_tools;
  for (const std::filesystem::path* path : {&tools.python, &tools.vulkan_shader_script, &tools.shader_translator,
                                            &tools.shader_header, &tools.shader_compiler}) {
    std::error_code ec;
    // An empty path does not exist either, so a compiler that was not found on PATH is caught
    // here. The null result tells the caller that no provider was made.
    if (!std::filesystem::exists(*path, ec)) {
      ZIV_ERROR(ziv::log::core(), "native Vulkan: required shader tool missing: {}", path->string());
      return nullptr;
    }
  }
  return std::make_unique<ziv::ui::SDLGraphicsProvider>();
}

bool GetTextureMemoryRanges(const uint32_t*, std::vector<MemoryRange>& ranges, std::string& error) {
  // Cleared even though the call fails, so a caller reusing the vector does not see ranges from an
  // earlier texture.
  ranges.clear();
  error = "texture memory layout is not available in this build";
  return false;
}

}  // namespace aerolith::native
