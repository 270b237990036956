// The captured console GPU shader container: a big-endian header, a constant table with the names of the shader's
// constants, the values the shader defines for itself, a shader header and the microcode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace shadesmith {

// A container that cannot be translated. The text is the reason printed on the tool's FAIL line.
class TranslationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RegisterSet : uint16_t { Bool = 0, Int4 = 1, Float4 = 2, Sampler = 3 };

// One 20-byte record of the constant table. The name points into the container bytes.
struct ConstantInfo {
  std::string_view name;
  RegisterSet registerSet;
  uint16_t registerIndex;
  uint16_t registerCount;
};

// Float values the shader defines for itself: four raw words per covered four-float register.
struct FloatDefinition {
  uint16_t firstRegister;
  uint16_t count;
  std::vector<uint32_t> words;
};

// Loop constants the shader defines for itself, one 32-bit value each.
struct IntegerDefinition {
  uint16_t firstRegister;
  std::vector<uint32_t> values;
};

// The fields of one container the translator uses. `read` checks every offset and count against the buffer, so
// nothing later reads outside it; the microcode pointer and the names stay inside the caller's bytes.
struct XenosShaderContainer {
  static constexpr uint32_t kFlagsTag = 0x102A1100;
  static constexpr uint32_t kMicrocodeSlotBytes = 12;

  bool isPixelShader = false;
  std::vector<ConstantInfo> constants;
  std::vector<FloatDefinition> floatDefinitions;
  std::vector<IntegerDefinition> integerDefinitions;

  const uint8_t* microcode = nullptr;
  uint32_t microcodeSize = 0;
  uint32_t interpolatorInfo = 0;
  uint8_t positionRegister = 0;  // pixel shaders
  uint8_t outputMask = 0;        // pixel shaders: bits 0..3 colour outputs, bit 4 depth
  std::vector<uint32_t> vertexElementWords;  // vertex shaders, header order
  std::vector<uint32_t> interpolatorWords;

  // Throws TranslationError with the reason when the bytes are not a container this tool can translate.
  static XenosShaderContainer read(const uint8_t* data, size_t size);

  uint32_t interpolatorCount() const { return (interpolatorInfo >> 5) & 0x1F; }
  bool hasConstant(std::string_view name) const;
  bool hasConstant(std::string_view name, RegisterSet set) const;

  // The three big-endian words of microcode slot `slot`, checked against the microcode size.
  void microcodeSlot(uint64_t slot, uint32_t words[3]) const;
};

// Usage numbers of vertex elements and interpolators, with the two spellings the generated text uses.
inline constexpr uint32_t kUsageCount = 14;
inline constexpr const char* kUsageNames[kUsageCount] = {
    "Position", "BlendWeight", "BlendIndices", "Normal", "PointSize", "TexCoord", "Tangent",
    "Binormal", "TessFactor",  "PositionT",    "Color",  "Fog",       "Depth",    "Sample"};
inline constexpr const char* kUsageSemantics[kUsageCount] = {
    "POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL", "PSIZE", "TEXCOORD", "TANGENT",
    "BINORMAL", "TESSFACTOR",  "POSITIONT",    "COLOR",  "FOG",   "DEPTH",    "SAMPLE"};
inline constexpr const char* kUsageTypeNames[kUsageCount] = {
    "float4", "float4", "uint4",  "uint4",  "float4", "float4", "uint4",
    "uint4",  "float4", "float4", "float4", "float4", "float4", "float4"};

enum Usage : uint32_t { kPosition = 0, kNormal = 3, kPointSize = 4, kTexCoord = 5, kTangent = 6, kBinormal = 7,
                        kColor = 10 };

// The fixed interpolator list both stages declare, so that every vertex shader links with every pixel shader.
struct Interpolator {
  uint32_t usage;
  uint32_t index;
  uint32_t location;
};
inline constexpr uint32_t kInterpolatorCount = 20;
extern const Interpolator kInterpolators[kInterpolatorCount];

// The entry of kInterpolators for a usage and index, or nullptr when the signature has none.
const Interpolator* findInterpolator(uint32_t usage, uint32_t index);

}  // namespace shadesmith
