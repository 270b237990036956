// Compiled game shaders: the "SVR3" result the runtime shader script writes, the "KXVKLIB" library of many results
// keyed by the captured containers they were made from, and what the Vulkan layer reads of one shader.
// Both readers are strict: every count, length and flag is range-checked and a file must end where its last field
// ends; a failure throws ShaderFileError with its message and keeps nothing partial.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphics/vulkan/game_abi.h"

namespace aerolith::graphics::vulkan {

struct ShaderInput {
  uint32_t location = 0;
  std::string type;  // HLSL type text: "float4", "uint4", "int2", ...
};

// One ready shader. `properties` and `features` are carried from the file unchanged; the Vulkan layer reads them
// as the stage's descriptor and interface requirements (`requirements`, filled from them when a file is parsed):
// properties storage buffers, uniform buffers, sampled images, samplers, descriptor sets, vertex attributes,
// vertex output components, fragment input components; features sampled-image and storage-buffer dynamic
// indexing, clip distance, cull distance.
struct ShaderResult {
  uint32_t stage = 0;  // 0 vertex, 1 pixel
  uint32_t abi = 1;
  std::array<uint32_t, 8> properties{};
  std::array<bool, 4> features{};
  std::vector<ShaderInput> inputs;
  std::vector<ShaderInput> outputs;
  StageRequirements requirements;
  std::vector<uint32_t> spirv;
};
using CompiledShader = std::shared_ptr<const ShaderResult>;

// What the shader store answers for a captured shader: 0 pending, 1 ready (with the shader), 2 failed (with a
// message).
struct ShaderStoreResult {
  uint32_t status = 0;
  CompiledShader shader;
  std::string message;
};

class ShaderFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Byte-wise FNV-1a 64 of a container, one further step with the stage, 0 replaced by 1: the first id a request
// of these bytes probes.
uint64_t ShaderRequestStartId(std::span<const uint8_t> container, uint32_t stage);
// Word-wise FNV-1a 64 of a SPIR-V module: the key of the shader library.
uint64_t HashSpirv(const std::vector<uint32_t>& words);

// Parses one "SVR3" result. True with `out` filled and `diagnostic` emptied when the result is ready; throws
// ShaderFileError otherwise (a failed result's message is its diagnostic text).
bool ParseCompiledShader(std::span<const uint8_t> bytes, uint32_t expectedStage, ShaderResult& out,
                         std::string& diagnostic, uint32_t abi);
// Reads a whole file; throws "Missing/oversized shader file" or "Shader result read failed".
std::vector<uint8_t> ReadShaderFile(const std::filesystem::path& path, uint64_t limit);
inline constexpr uint64_t kShaderLibraryFileLimit = 0x10000000;
inline constexpr uint64_t kShaderResultFileLimit = 0x1100000;

// Problems of a vertex/pixel pair: stages, and pixel inputs without a matching vertex output.
std::vector<std::string> ValidateShaderPair(const ShaderResult& vs, const ShaderResult& ps);

// One ready library entry under the request id it probed to.
struct LibraryShader {
  uint32_t stage = 0;
  std::vector<uint8_t> key;  // the captured container
  CompiledShader shader;
};
// Parses a whole "KXVKLIB" library for a store of this shader ABI; throws ShaderFileError.
std::map<uint64_t, LibraryShader> ParseShaderLibrary(std::span<const uint8_t> bytes, uint32_t abi);

// The writers of both formats, as the runtime shader script and the library tool write them.
std::vector<uint8_t> WriteCompiledShader(const ShaderResult& shader);
std::vector<uint8_t> WriteFailedShader(uint32_t stage, uint32_t abi, const std::string& diagnostic);
struct LibraryEntryBytes {
  uint32_t stage = 0;
  std::vector<uint8_t> key;
  std::vector<uint8_t> result;
};
std::vector<uint8_t> WriteShaderLibrary(uint32_t abi, const std::vector<LibraryEntryBytes>& entries);

class ShaderStore {
 public:
  virtual ~ShaderStore() = default;
  // The library shader with this SPIR-V hash and stage, or empty when there is none or the match is ambiguous.
  virtual CompiledShader FindLibraryShader(uint64_t spirvHash, uint32_t stage) = 0;
};

}  // namespace aerolith::graphics::vulkan
