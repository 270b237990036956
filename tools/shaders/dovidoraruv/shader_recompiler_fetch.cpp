// Fetch translation: vertex fetches through the shader's vertex elements, texture fetches through the shared
// descriptor indices.
#include "shader_recompiler.h"

namespace shadesmith {

namespace {

constexpr std::string_view kXyzw = "xyzw";
constexpr const char* kDimensionNames[4] = {"1D", "2D", "3D", "Cube"};
// Indexed by the same two-bit dimension as the names above, so the two tables must keep the same
// order.
constexpr uint32_t kCoordinateCounts[4] = {1, 2, 3, 3};

// Sign-extends a five-bit two's complement field: 0x0F stays 15, 0x10 becomes -16 and 0x1F becomes
// -1.
int32_t signed5(uint32_t value) { return value & 0x10 ? int32_t(value) - 32 : int32_t(value); }

}  // namespace

// Writes one assignment from a vertex input to a register. The element found by the fetch's slot
// address decides the usage, and the usage decides which helper calls wrap the input; each wrapper
// opened before the input is closed after it in reverse order.
void ShaderRecompiler::translateVertexFetch(const uint32_t* w, uint32_t address) {
  const uint32_t source = (w[0] >> 5) & 0x3F;
  const uint32_t dest = (w[0] >> 12) & 0x3F;
  const uint32_t sourceComponent = (w[0] >> 30) & 3;
  const uint32_t selectors = w[1] & 0xFFF;
  const bool rounded = (w[1] >> 15) & 1;
  const bool reusesIndex = (w[1] >> 30) & 1;
  const bool predicated = (w[1] >> 31) & 1;
  const bool condition = (w[2] >> 31) & 1;

  const auto element = vertexElements.find(address);
  if (element == vertexElements.end()) throw TranslationError(fmt::format("vertex fetch at slot {} has no vertex element", address));
  const uint32_t usage = (element->second >> 12) & 0xF;
  const uint32_t usageIndex = (element->second >> 16) & 0xF;

  if (predicated) {
    line("if ({}p0)", condition ? "" : "!");
    line("{{");
    ++indentLevel;
  }
  // The index stays in kxVertexIndex so that a later fetch can reuse it even if the source
  // register has changed by then. It is therefore written even when this fetch assigns no
  // component. Rounding adds a half before floor: 2.6 gives 3 with it and 2 without.
  if (instanced && !reusesIndex) line("kxVertexIndex = floor(r{}.{}{});", source, kXyzw[sourceComponent], rounded ? " + 0.5f" : "");
  const std::string mask = emitComponents(selectors, false);
  // A fetch whose components are all constants or unwritten has no assignment to make.
  if (!mask.empty()) {
    const bool packed = usage == kNormal || usage == kTangent || usage == kBinormal;
    indent();
    fmt::format_to(std::back_inserter(out), "r{}.{} = ", dest, mask);
    if (packed) {
      out += "tfetchR11G11B10(";
      specConstantsMask |= 1;
    } else if (usage == kTexCoord) {
      out += "tfetchTexcoord(g_SwappedTexcoords, ";
    }
    if (instanced) {
      if (packed) out += "asuint(";
      // Usage and usage index are packed into one number, which is unambiguous because the index
      // has four bits: usage 5 with index 2 gives 82.
      fmt::format_to(std::back_inserter(out), "kxVertexFetch({}, kxVertexIndex, {})", usage * 16 + usageIndex, packed ? "true" : "false");
      if (packed) out += ")";
    } else if (std::string_view(kUsageTypeNames[usage]) == "uint4") {
      fmt::format_to(std::back_inserter(out), "i{}{}", kUsageNames[usage], usageIndex);
    } else {
      fmt::format_to(std::back_inserter(out), "kxVertexInput({}, i{}{})", usage * 16 + usageIndex, kUsageNames[usage], usageIndex);
    }
    if (packed) {
      out += ")";
    } else if (usage == kTexCoord) {
      fmt::format_to(std::back_inserter(out), ", {})", usageIndex);
    }
    out += '.';
    out += emitComponents(selectors, true);
    out += ";\n";
  }
  emitConstantComponents(dest, selectors);
  if (predicated) {
    --indentLevel;
    line("}}");
  }
}

void ShaderRecompiler::translateTextureFetch(const uint32_t* w) {
  const uint32_t opcode = w[0] & 0x1F;
  // Other opcodes produce no text; scanExecInstructions passes over the same ones.
  if (opcode != 1 && opcode != 19) return;
  const bool isFetch = opcode == 1;
  const uint32_t source = (w[0] >> 5) & 0x3F;
  const uint32_t dest = (w[0] >> 12) & 0x3F;
  const uint32_t slot = (w[0] >> 20) & 0x1F;
  const uint32_t selectors = w[1] & 0xFFF;
  const bool predicated = (w[1] >> 31) & 1;
  const bool condition = (w[2] >> 31) & 1;
  const uint32_t dimension = (w[2] >> 14) & 3;
  // Picks the source component for coordinate i from two-bit fields that start at bit 26, so the
  // coordinates may come in any order or repeat.
  const auto coordinate = [&](uint32_t i) { return kXyzw[(w[0] >> (26 + 2 * i)) & 3]; };

  if (isFetch) {
    fmt::format_to(std::back_inserter(out), "// varek_tfetch slot={} mag={} min={} mip={} aniso={}\n", slot, (w[1] >> 12) & 3,
                   (w[1] >> 14) & 3, (w[1] >> 16) & 3, (w[1] >> 18) & 7);
  }
  if (predicated) {
    line("if ({}p0)", condition ? "" : "!");
    line("{{");
    ++indentLevel;
  }
  const auto named = samplers.find(slot);
  const std::string name = named != samplers.end() ? named->second : fmt::format("s{}", slot);
  // The pixel coordinate feeds the pixel shader's alpha-to-coverage sharpening; vertex shaders have none.
  if (slot == 0 && dimension == 1 && isPixelShader) {
    // This has to be written before the fetch, which may overwrite the register that holds the
    // coordinates.
    line("pixelCoord = getPixelCoord({}_Texture2DDescriptorIndex, r{}.{}{});", name, source, coordinate(0), coordinate(1));
  }
  const std::string mask = emitComponents(selectors, false);
  if (!mask.empty()) {
    const std::string_view dimensionName = kDimensionNames[dimension];
    bool shadowDepth = false, reflectWater = false, reflect = false;
    if (isFetch) {
      // Wrapper calls are chosen by sampler name, dimension and what the shader declares. Water is
      // decided first and excludes the plain reflection, so at most one wrapper is opened and the
      // closing text below matches it.
      shadowDepth = hasShadowMapOffsetScales && dimension == 2 && name == "samp_depth";
      reflectWater = hasWaterSpec && dimension == 3 && name == "samp_env";
      reflect = !reflectWater && hasShadowMapOffsetScales && dimension == 3 && name == "env_map";
    }
    indent();
    fmt::format_to(std::back_inserter(out), "r{}.{} = ", dest, mask);
    if (shadowDepth) out += "kxRtShadowDepth(";
    if (reflectWater) out += "kxRtReflectWater(";
    if (reflect) out += "kxRtReflect(";
    out += isFetch ? "tfetch" : "getWeights";
    out += dimensionName;
    // One-dimensional textures live in the two-dimensional descriptor heap; there is no separate 1D index.
    const std::string_view descriptorKind = dimension == 0 ? "2D" : dimensionName;
    fmt::format_to(std::back_inserter(out), "({0}_Texture{1}DescriptorIndex, {0}_SamplerDescriptorIndex, ", name, descriptorKind);
    fmt::format_to(std::back_inserter(out), "r{}.", source);
    for (uint32_t i = 0; i < kCoordinateCounts[dimension]; ++i) out += coordinate(i);
    if (dimension == 3) {
      out += ", cubeMapData";
    } else if (dimension == 1) {
      // The offsets are signed and count in halves: a field of 3 gives 1.5 and 0x1F gives -0.5.
      fmt::format_to(std::back_inserter(out), ", float2({}, {})", signed5((w[2] >> 16) & 0x1F) * 0.5,
                     signed5((w[2] >> 21) & 0x1F) * 0.5);
    }
    out += ")";
    if (shadowDepth) out += ")";
    if (reflectWater || reflect) {
      fmt::format_to(std::back_inserter(out), ", r{}.{}{}{}", source, coordinate(0), coordinate(1), coordinate(2));
      // rfind from position 0 is a test for a prefix: a swizzle of zyxw passes true to the
      // reflection call, xyzw passes false.
      const bool swapped = emitComponents(selectors, true).rfind("zyx", 0) == 0;
      out += swapped ? ", cubeMapData, true)" : ", cubeMapData, false)";
    }
    out += '.';
    out += emitComponents(selectors, true);
    out += ";\n";
  }
  // Constant components follow the fetch because source and destination can be the same register,
  // and writing them first could change the coordinates.
  emitConstantComponents(dest, selectors);
  if (predicated) {
    --indentLevel;
    line("}}");
  }
}

}  // namespace shadesmith
