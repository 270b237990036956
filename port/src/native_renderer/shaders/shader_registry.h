// The game's shaders as the native renderer knows them: the captured form of each shader container, the registry
// that maps guest shader objects to their content keys (filled by the two CreateShader replacements and, for
// objects the game builds without them, at draw time), and the pre-shader library made offline from the game,
// which gives a container the library's content key and DXIL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::graphics::guest {

// One registration's view of a shader, made once and shared read-only by reference count.
struct ShaderCapture {
  uint64_t key = 0;           // content key
  uint8_t vertex = 0;         // 1 vertex shader, 0 pixel shader
  uint8_t instance_data = 0;  // a vertex container whose header holds "instance_data"
  uint32_t texture_mask = 0;  // fetch constants the shader reads; 0 unless texture_mask_valid
  uint8_t texture_mask_valid = 0;
  std::array<uint64_t, 4> constant_mask{};
  uint8_t constant_mask_valid = 0;
  uint8_t constant_mask_relative = 0;
  std::vector<uint8_t> container;
};

}  // namespace aerolith::graphics::guest

namespace aerolith::native {

// How a registration found its shader.
enum class ShaderMatch : uint32_t { kNone = 0, kExact = 1, kBody = 2, kMicrocode = 3 };
const char* ShaderMatchName(ShaderMatch match);

struct ShaderRegistryEntry {
  uint64_t key = 0;
  uint8_t vertex = 0;
  uint8_t instance_data = 0;
  ShaderMatch match = ShaderMatch::kNone;
  std::shared_ptr<const graphics::guest::ShaderCapture> capture;
};

// ---- Containers ----
inline constexpr uint32_t kMaxShaderContainerSize = 0x100000;
// The size of the whole container at p (magic, non-zero header and data sizes, at most 1 MiB and at most
// `available` bytes), or 0. Reads the first 12 bytes only, and none when fewer are available.
uint32_t WholeContainerSize(const uint8_t* p, uint64_t available);
// Whether the header part (the first H bytes) of a vertex container holds "instance_data" and its zero byte.
bool HasInstanceData(const uint8_t* container, size_t size);
// KX_NATIVE_USED_CONSTANT_MASK: captures carry the float constants their shader reads (read once).
bool IsUsedConstantMaskEnabled();

// ---- Microcode scans ----
struct TextureFetchScan {
  bool valid = false;
  uint32_t mask = 0;  // bit i: texture fetch constant i is sampled
};
struct ConstantMaskScan {
  std::array<uint64_t, 4> mask{};  // bit i % 64 of word i / 64: float constant i is read
  uint8_t valid = 0;
  uint8_t relative = 0;  // relative addressing: every bit is set
};
// Control-flow instruction k (48 bits) of the microcode starting at `microcode`.
uint64_t ControlFlowInstruction(const uint8_t* microcode, uint32_t k);
TextureFetchScan ScanTextureFetchMask(const uint8_t* bytes, size_t length);
// Runs only when the texture scan accepts the program.
ConstantMaskScan ScanConstantMask(const uint8_t* bytes, size_t length);

// ---- Pre-shader library ----
struct PreShaderEntry {
  uint64_t key = 0;
  uint8_t vertex = 0;
  uint8_t instance_data = 0;
  std::vector<uint8_t> container;
  std::vector<uint8_t> dxil;
  uint32_t header_size = 0;
};

class PreShaderLibrary {
 public:
  std::vector<PreShaderEntry> entries;  // sorted by key, then vertex shader first

  // Replaces the entries and indexes on success; leaves the library as it was on failure.
  bool LoadFromBytes(const uint8_t* bytes, size_t size, std::string& error);
  void BuildIndex();
  // The library entry with the same container (match 1) or the same bytes from offset 12 on (match 2).
  const PreShaderEntry* FindByContainer(const uint8_t* p, uint64_t available, uint32_t* match = nullptr) const;
  // The library entry with the same data part and stage (match 3); null when two keys share it.
  const PreShaderEntry* FindByMicrocode(const uint8_t* p, uint64_t available, bool vertex,
                                        uint32_t* match = nullptr) const;
  // The first entry of the key with that stage.
  const PreShaderEntry* Find(uint64_t key, bool vertex) const;
  // The longest container, so that a caller knows how many guest bytes a body comparison may look at.
  size_t max_container_size() const { return max_container_size_; }

 private:
  std::unordered_multimap<uint64_t, uint32_t> exact_, body_, microcode_;
  std::vector<uint64_t> body_lengths_;
  size_t max_container_size_ = 0;
};

uint64_t PreShaderFnv1a64(const uint8_t* bytes, size_t size);
bool ParsePreShaderLibrary(const uint8_t* bytes, size_t size, std::vector<PreShaderEntry>& entries, std::string& error);
// DXIL the raster profile can use: a sound DXBC chunk table without the inline ray tracing feature.
bool IsRasterUsableDxil(const uint8_t* bytes, size_t size);

// The process-wide library, loaded on the first call; null when none loaded. Copies the status text (the loaded
// file's path, or why there is none) when `status` is given.
const PreShaderLibrary* GetPreShaderLibrary(std::string* status = nullptr);

// What one load of the library found; the process-wide one is made once from the settings.
struct PreShaderLibraryState {
  PreShaderLibrary library;
  bool loaded = false;
  std::string status;
};
// Loads from `path_setting` alone when it is not empty, else from the executable's folder and then the
// artifacts folder of the repository it sits in.
std::unique_ptr<PreShaderLibraryState> LoadPreShaderLibrary(bool enabled, const std::string& path_setting,
                                                            const std::filesystem::path& executable_folder);

// ---- Registry ----
// Registers the objects the registry does not know yet from the containers stored inside them.
void TryRegisterInlineShaders(uint8_t* base, uint32_t vertex_object, uint32_t pixel_object);
// A copy of the object's entry: another thread may replace the stored one at any time.
std::optional<ShaderRegistryEntry> FindRegisteredShader(uint32_t object);
std::shared_ptr<const graphics::guest::ShaderCapture> FindShaderCapture(uint32_t object);

// A draw's shaders as TryRegisterInlineShaders and then FindShaderCapture of each object give them, under one hold
// of the registry's lock. The lookup keeps its last answer: asked again for the same objects while the registry has
// not changed since (and both objects were settled then: registered, rejected or never registrable, so the
// registration would do nothing), it gives that answer again without the lock. One lookup per recorder, used under
// the recorder's own lock.
struct InlineShaderLookup {
  uint64_t generation = 0;  // the registry's generation the answer was taken at; 0 when none is kept
  uint32_t vertex_object = 0, pixel_object = 0;
  std::shared_ptr<const graphics::guest::ShaderCapture> vertex, pixel;
};
void FindInlineShaders(uint8_t* base, uint32_t vertex_object, uint32_t pixel_object, InlineShaderLookup& lookup);

// Empties the registry and the dump sets, and forgets the dump folder.
void ResetShaderRegistryForTesting();

}  // namespace aerolith::native

// The replacements of the game's two CreateShader functions.
PPC_EXTERN_FUNC(sub_820F5148);
PPC_EXTERN_FUNC(sub_820F4D90);
