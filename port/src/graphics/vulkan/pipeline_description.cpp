/*
 * Translates a draw's packed register words, target formats and vertex inputs into Vulkan
 * fixed-function state and a canonical word sequence, and reads such a sequence back.
 * NormalizeDrawState builds both forms from a live draw. DecodeDescription refills a packet from
 * stored words, runs it through NormalizeDrawState again and accepts the words only when the first
 * sixteen come out identical, then reads the vertex layout from the rest. The two functions
 * therefore share one word layout and have to change together. CheckPipelineLimits is a separate
 * step that compares a finished description with the device. Failures return false with the reason
 * in the Error argument.
 */
#include "graphics/vulkan/pipeline_description.h"

#include <cmath>
#include <cstring>

namespace aerolith::graphics::vulkan {
namespace {

constexpr const char* kOp = "Game pipeline";

// Codes 1 to 3 and those above 16 act as factor one. The test for disabled blending uses the same
// rule, so both places agree on what one means.
bool OneLike(uint32_t v) { return v == 1 || v == 2 || v == 3 || v > 16; }

// Codes 4, 5, 8 and 9 depend on the equation: 4 is the source color in the color equation and the
// source alpha in the alpha equation. The constant-color factors need no such split, because
// Vulkan reads the constant's alpha for them in the alpha equation.
VkBlendFactor BlendFactor(uint32_t v, bool alpha) {
  if (OneLike(v)) return VK_BLEND_FACTOR_ONE;
  switch (v) {
    case 0: return VK_BLEND_FACTOR_ZERO;
    case 4: return alpha ? VK_BLEND_FACTOR_SRC_ALPHA : VK_BLEND_FACTOR_SRC_COLOR;
    case 5: return alpha ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 6: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 7: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 8: return alpha ? VK_BLEND_FACTOR_DST_ALPHA : VK_BLEND_FACTOR_DST_COLOR;
    case 9: return alpha ? VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 10: return VK_BLEND_FACTOR_DST_ALPHA;
    case 11: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 12:
    case 14: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 13:
    case 15: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    // OneLike has taken 1 to 3 and everything above 16, so 16 is the one value that gets here.
    default: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;  // 16
  }
}

// Codes without a case, 0 among them, become an addition.
VkBlendOp BlendOp(uint32_t v) {
  switch (v) {
    case 1: return VK_BLEND_OP_SUBTRACT;
    case 2: return VK_BLEND_OP_MIN;
    case 3: return VK_BLEND_OP_MAX;
    case 4: return VK_BLEND_OP_REVERSE_SUBTRACT;
    default: return VK_BLEND_OP_ADD;
  }
}

// Gives each accepted usage and index pair its own shader location: the ranges 0-4, 5-6, 7, 8, 9,
// 10, 11-12 and 13-28 do not overlap. Usage 5 with index 3 gives 16, for example. A pair outside
// the table gives -1, meaning that no shader input is fed by it.
int VertexLocation(uint32_t usage, uint32_t index) {
  switch (usage) {
    case 0: return index <= 4 ? int(index) : -1;
    case 3: return index <= 1 ? 5 + int(index) : -1;
    case 6: return index == 0 ? 7 : -1;
    case 7: return index == 0 ? 8 : -1;
    case 2: return index == 0 ? 9 : -1;
    case 1: return index == 0 ? 10 : -1;
    case 10: return index <= 1 ? 11 + int(index) : -1;
    case 5: return index <= 15 ? 13 + int(index) : -1;
    default: return -1;
  }
}

// Copies the bit pattern instead of converting the value, so DecodeDescription can restore exactly
// the same float from the key.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A format word the description stores is a VkFormat only below the enumeration's sentinel.
bool FitsVkFormat(uint64_t word) { return word < uint64_t(VK_FORMAT_MAX_ENUM); }

}  // namespace

// Several codes may share one format. An unknown code yields VK_FORMAT_UNDEFINED, which makes
// NormalizeDrawState refuse a draw whose shader reads that element.
VkFormat VertexDeclarationFormat(uint32_t code) {
  switch (code) {
    case 0x182886: return VK_FORMAT_B8G8R8A8_UNORM;
    case 0x1A2086:
    case 0x1A2186: return VK_FORMAT_R8G8B8A8_UNORM;
    case 0x1A2286:
    case 0x1A2386: return VK_FORMAT_R8G8B8A8_UINT;
    case 0x1A205A: return VK_FORMAT_R16G16B16A16_UNORM;
    case 0x1A215A:
    case 0x1A235A: return VK_FORMAT_R16G16B16A16_SNORM;
    case 0x1A2360: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 0x1A23A6: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case 0x2A2187:
    case 0x2A2190:
    case 0x2A2390:
    case 0x2C83A1: return VK_FORMAT_R32_UINT;
    case 0x2A23B9: return VK_FORMAT_R32G32B32_SFLOAT;
    case 0x2C2059:
    case 0x2C2259: return VK_FORMAT_R16G16_UNORM;
    case 0x2C2159: return VK_FORMAT_R16G16_SNORM;
    case 0x2C2359: return VK_FORMAT_R16G16_SINT;
    case 0x2C235F: return VK_FORMAT_R16G16_SFLOAT;
    case 0x2C23A5: return VK_FORMAT_R32G32_SFLOAT;
    case 0x2C84A4: return VK_FORMAT_R32_SFLOAT;
    default: return VK_FORMAT_UNDEFINED;
  }
}

// Works on a local description and moves it into `out` at the very end, so a refused draw leaves
// `out` untouched.
bool NormalizeDrawState(const DrawPacket& p, const TargetPass& pass, const ShaderResult& vs, GamePipelineDescription& out,
                        Error& error) {
  // The blend array has four entries, and the loop below indexes it by slot.
  if (pass.colorSlotCount > 4) {
    SetError(error, kOp, "Too many color attachments");
    return false;
  }
  if (p.primitiveType > 4) {
    SetError(error, kOp, "Primitive requires guest expansion before pipeline creation");
    return false;
  }
  GamePipelineDescription d;
  d.topology = p.primitiveType;
  // Restart survives only for indexed draws of types 2 and 4. Elsewhere the flag is dropped, so
  // draws that differ only in an ineffective flag get the same key.
  d.primitiveRestart = (p.indexed && p.primitiveReset && (d.topology == 2 || d.topology == 4)) ? 1 : 0;
  auto& r = d.rasterization;
  r.polygonMode = VK_POLYGON_MODE_FILL;
  const uint32_t cull = p.paSuScModeCntl & 3;
  // A cull field of 3 selects no culling, like 0. A register value of 6 has field 2 and bit 2 set:
  // back faces are culled and clockwise is front.
  r.cullMode = cull == 1 ? VK_CULL_MODE_FRONT_BIT : cull == 2 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
  r.frontFace = (p.paSuScModeCntl & 4) ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  r.depthBiasEnable = (p.depthBiasUnits != 0 || p.depthBiasSlope != 0.0f || std::isnan(p.depthBiasSlope)) ? VK_TRUE : VK_FALSE;
  r.depthBiasConstantFactor = float(p.depthBiasUnits);
  r.depthBiasSlopeFactor = p.depthBiasSlope;
  r.lineWidth = 1.0f;
  const uint32_t D = p.rbDepthControl, S = p.rbStencilRefMask;
  // Without a depth attachment the depth and stencil tests stay off, whatever the register asks
  // for.
  const bool hasDepth = pass.depthFormat != VK_FORMAT_UNDEFINED;
  auto& ds = d.depthStencil;
  ds.depthTestEnable = (D & 2) && hasDepth;
  ds.depthWriteEnable = (D & 4) && hasDepth;
  // The three-bit fields are cast directly: VkCompareOp and VkStencilOp each have exactly the
  // values 0 to 7, so no field can fall outside them.
  ds.depthCompareOp = VkCompareOp((D >> 4) & 7);
  ds.stencilTestEnable = (D & 1) && hasDepth;
  // The compare mask is in bits 8-15 and the write mask in bits 16-23. The reference stays 0 here
  // and the low byte of the word is masked out of the key, so draws differing only in that byte
  // share a description.
  ds.front = {VkStencilOp((D >> 11) & 7), VkStencilOp((D >> 14) & 7), VkStencilOp((D >> 17) & 7), VkCompareOp((D >> 8) & 7),
              (S >> 8) & 0xFF, (S >> 16) & 0xFF, 0};
  // Bit 7 turns on separate operations for back faces, though the masks remain those of the front.
  // Without it the back is a copy of the front.
  ds.back = (D & 0x80) ? VkStencilOpState{VkStencilOp((D >> 23) & 7), VkStencilOp((D >> 26) & 7), VkStencilOp((D >> 29) & 7),
                                          VkCompareOp((D >> 20) & 7), (S >> 8) & 0xFF, (S >> 16) & 0xFF, 0}
                       : ds.front;
  // One blend word serves all slots; only the write mask and the format checks below can make
  // slots differ.
  const uint32_t B = p.rbBlendControl0;
  for (uint32_t i = 0; i < pass.colorSlotCount; ++i) {
    auto& a = d.blend[i];
    const uint32_t colorOp = (B >> 5) & 7, alphaOp = (B >> 21) & 7;
    const uint32_t srcC = B & 31, dstC = (B >> 8) & 31, srcA = (B >> 16) & 31, dstA = (B >> 24) & 31;
    a.colorBlendOp = BlendOp(colorOp);
    a.alphaBlendOp = BlendOp(alphaOp);
    a.srcColorBlendFactor = BlendFactor(srcC, false);
    a.dstColorBlendFactor = BlendFactor(dstC, false);
    a.srcAlphaBlendFactor = BlendFactor(srcA, true);
    a.dstAlphaBlendFactor = BlendFactor(dstA, true);
    // Source times one plus destination times zero is a plain write, so blending is switched off.
    // The word 0x00010001 is such a case: both source factors are 1, both destination factors and
    // both operations are 0.
    const bool disabled = colorOp == 0 && alphaOp == 0 && OneLike(srcC) && dstC == 0 && OneLike(srcA) && dstA == 0;
    a.blendEnable = disabled ? VK_FALSE : VK_TRUE;
    // Each slot has four bits: with a mask of 0xF3, slot 0 gets 3 and slot 1 gets 0xF.
    a.colorWriteMask = (p.rbColorMask >> (4 * i)) & 0xF;
    if (pass.colorFormats[i] == VK_FORMAT_UNDEFINED) a.colorWriteMask = 0;
    // Vulkan does not require devices to support blending on these 32-bit float formats.
    if (pass.colorFormats[i] == VK_FORMAT_R32_SFLOAT || pass.colorFormats[i] == VK_FORMAT_R32G32_SFLOAT) a.blendEnable = VK_FALSE;
  }
  for (const auto& input : vs.inputs) {
    const FetchElement* found = nullptr;
    for (const auto& e : p.fetchElements) {
      if (VertexLocation(e.usage, e.usageIndex) == int(input.location)) {
        found = &e;
        break;
      }
    }
    // Binding 31 with stride 0 stands for an input the draw does not supply: every vertex then
    // reads the same bytes. Real streams are refused from 31 upwards, which keeps that binding
    // reserved.
    uint32_t binding = 31, stride = 0, offset = 0;
    VkFormat format;
    if (found) {
      format = VertexDeclarationFormat(found->typeCode);
      binding = p.inlineVertices ? 0 : found->stream;
      offset = found->offset;
      if (p.inlineVertices) {
        stride = p.inlineVertexStride;
      } else {
        const StreamRecord* stream = nullptr;
        for (const auto& s : p.streams) {
          if (s.slot == found->stream) {
            stream = &s;
            break;
          }
        }
        if (!stream) {
          SetError(error, kOp, "Vertex input stream absent");
          return false;
        }
        stride = stream->stride;
      }
      if (format == VK_FORMAT_UNDEFINED || binding >= 31 || stride == 0) {
        SetError(error, kOp, "Vertex input type/binding/stride unsupported");
        return false;
      }
    } else {
      // The fallback format has to have the shader input's numeric type: "uint4" reads unsigned
      // integers, "int2" signed ones, and other types floats.
      format = input.type.rfind("uint", 0) == 0  ? VK_FORMAT_R32G32B32A32_UINT
               : input.type.rfind("int", 0) == 0 ? VK_FORMAT_R32G32B32A32_SINT
                                                 : VK_FORMAT_R32G32B32A32_SFLOAT;
    }
    d.attributes.push_back({input.location, binding, format, offset});
    bool known = false;
    // Attributes of one stream share a binding entry, which takes its place in the list at first
    // use. The order of the shader's inputs therefore shapes the key.
    for (const auto& b : d.bindings) known |= b.binding == binding;
    if (!known) d.bindings.push_back({binding, stride, VK_VERTEX_INPUT_RATE_VERTEX});
  }
  // Twelve fixed words, then the color formats, the binding pairs, a separator and four words per
  // attribute. The leading 1 is what DecodeDescription demands. A depth bias of -1 is stored as
  // 0xFFFFFFFF and not sign-extended, because the decoder refuses fixed words with high bits set.
  d.words = {1,
             d.topology,
             d.primitiveRestart,
             p.rbBlendControl0,
             p.paSuScModeCntl,
             p.rbDepthControl,
             p.rbStencilRefMask & 0x00FFFF00u,
             p.rbColorMask,
             pass.colorSlotCount,
             uint64_t(uint32_t(pass.depthFormat)),
             uint32_t(p.depthBiasUnits),
             FloatBits(p.depthBiasSlope)};
  for (VkFormat f : pass.colorFormats) d.words.push_back(uint32_t(f));
  for (const auto& b : d.bindings) {
    d.words.push_back(b.binding);
    d.words.push_back(b.stride);
  }
  // Binding numbers are at most 31, so the all-ones separator cannot be mistaken for one.
  d.words.push_back(kDescriptionSeparator);
  for (const auto& a : d.attributes) {
    d.words.insert(d.words.end(), {a.location, a.binding, uint64_t(uint32_t(a.format)), a.offset});
  }
  out = std::move(d);
  error.Reset();
  return true;
}

// On failure `out` is unchanged, but `pass` may already have been filled in.
bool DecodeDescription(const std::vector<uint64_t>& w, GamePipelineDescription& out, TargetPass& pass, Error& error) {
  // Nineteen is the shortest valid length: sixteen fixed words, the separator and two trailing
  // words.
  if (w.size() < 19 || w.size() > 2048 || w[0] != 1 || w[2] > 1 || w[8] > 4) {
    SetError(error, kOp, "Invalid normalized Vulkan seed key");
    return false;
  }
  for (size_t i : {1, 3, 4, 5, 6, 7, 10, 11, 9, 12, 13, 14, 15}) {
    if (w[i] >> 32) {
      SetError(error, kOp, "Oversized normalized Vulkan state");
      return false;
    }
  }
  // Turning a word past VkFormat's range into one would be undefined.
  for (size_t i : {9, 12, 13, 14, 15}) {
    if (!FitsVkFormat(w[i])) {
      SetError(error, kOp, "Oversized normalized Vulkan state");
      return false;
    }
  }
  if (w[1] > 4) {
    SetError(error, kOp, "Unsupported normalized Vulkan topology");
    return false;
  }
  // An exponent field of all ones marks an infinity or a NaN in the slope word.
  if (((w[11] >> 23) & 0xFF) == 0xFF) {
    SetError(error, kOp, "Nonfinite normalized Vulkan depth bias");
    return false;
  }
  DrawPacket p;
  // Marked as indexed so that NormalizeDrawState can reproduce a restart flag of 1. If the
  // topology does not allow restart, the flag comes back as 0 and the comparison below refuses the
  // key.
  p.indexed = 1;
  p.primitiveReset = uint8_t(w[2]);
  p.primitiveType = uint32_t(w[1]);
  p.rbBlendControl0 = uint32_t(w[3]);
  p.paSuScModeCntl = uint32_t(w[4]);
  p.rbDepthControl = uint32_t(w[5]);
  p.rbStencilRefMask = uint32_t(w[6]);
  p.rbColorMask = uint32_t(w[7]);
  p.depthBiasUnits = int32_t(uint32_t(w[10]));
  const uint32_t slope = uint32_t(w[11]);
  std::memcpy(&p.depthBiasSlope, &slope, 4);
  pass.colorSlotCount = uint32_t(w[8]);
  for (int i = 0; i < 4; ++i) pass.colorFormats[i] = VkFormat(uint32_t(w[12 + i]));
  pass.depthFormat = VkFormat(uint32_t(w[9]));
  // The words carry no target size, so the pass gets the smallest one.
  pass.width = pass.height = 1;
  GamePipelineDescription d;
  ShaderResult noInputs;
  if (!NormalizeDrawState(p, pass, noInputs, d, error)) return false;
  if (d.topology != w[1] || d.primitiveRestart != w[2]) {
    SetError(error, kOp, "Inconsistent normalized Vulkan state");
    return false;
  }
  // Keeps one spelling per state: a stencil word with its low byte set is masked on the way
  // through, differs from the input here and is refused.
  if (!std::equal(d.words.begin(), d.words.begin() + 16, w.begin())) {
    SetError(error, kOp, "Noncanonical normalized Vulkan state");
    return false;
  }
  // The last two words are not interpreted here; they only stay part of the stored key.
  const size_t end = w.size() - 2;
  size_t i = 16;
  d.bindings.clear();
  d.attributes.clear();
  uint32_t seen = 0;
  for (;; i += 2) {
    if (i >= end) {
      SetError(error, kOp, "Truncated normalized Vulkan attributes");
      return false;
    }
    if (w[i] == kDescriptionSeparator) break;
    // The range check has to come before the shift, since shifting a 32-bit value by 32 or more is
    // undefined. `seen` rejects a binding listed twice.
    if (w[i] > 31 || i + 1 >= end || w[i + 1] >> 32 || (seen & (1u << w[i])) || d.bindings.size() == 32) {
      SetError(error, kOp, "Invalid normalized Vulkan bindings");
      return false;
    }
    seen |= 1u << w[i];
    d.bindings.push_back({uint32_t(w[i]), uint32_t(w[i + 1]), VK_VERTEX_INPUT_RATE_VERTEX});
  }
  ++i;
  // What is left must be whole groups of four. With one binding and one attribute there are 25
  // words: `end` is 23, the separator is at 18, and 19 to 22 hold the attribute.
  if ((end - i) % 4 != 0) {
    SetError(error, kOp, "Truncated normalized Vulkan attributes");
    return false;
  }
  std::vector<uint32_t> locations;
  for (; i < end; i += 4) {
    if ((w[i] | w[i + 1] | w[i + 2] | w[i + 3]) >> 32 || !FitsVkFormat(w[i + 2])) {
      SetError(error, kOp, "Oversized normalized Vulkan attribute");
      return false;
    }
    const uint32_t location = uint32_t(w[i]), binding = uint32_t(w[i + 1]);
    // An attribute may only name a binding declared before the separator.
    bool bound = binding <= 31 && (seen & (1u << binding));
    bool repeated = std::find(locations.begin(), locations.end(), location) != locations.end();
    if (w[i + 2] == 0 || d.attributes.size() == 256 || !bound || repeated) {
      SetError(error, kOp, "Invalid normalized Vulkan attributes");
      return false;
    }
    locations.push_back(location);
    d.attributes.push_back({location, binding, VkFormat(uint32_t(w[i + 2])), uint32_t(w[i + 3])});
  }
  d.words = w;
  out = std::move(d);
  error.Reset();
  return true;
}

// Bindings and locations are indices and must stay below their limits, while strides and offsets
// may equal theirs.
bool CheckPipelineLimits(const GamePipelineDescription& d, uint32_t colorSlotCount, const VkPhysicalDeviceLimits& l,
                         const VkPhysicalDeviceFeatures& enabled, Error& error) {
  const char* op = "Game pipeline limits";
  if (colorSlotCount > 4 || colorSlotCount > l.maxColorAttachments) {
    SetError(error, op, VK_ERROR_FEATURE_NOT_PRESENT, "Color attachment count exceeds device limits");
    return false;
  }
  for (const auto& b : d.bindings) {
    if (b.binding >= l.maxVertexInputBindings || b.stride > l.maxVertexInputBindingStride) {
      SetError(error, op, VK_ERROR_FEATURE_NOT_PRESENT, "Vertex binding or stride exceeds device limits");
      return false;
    }
  }
  for (const auto& a : d.attributes) {
    if (a.location >= l.maxVertexInputAttributes || a.offset > l.maxVertexInputAttributeOffset) {
      SetError(error, op, VK_ERROR_FEATURE_NOT_PRESENT, "Vertex location or offset exceeds device limits");
      return false;
    }
  }
  // Without independentBlend, Vulkan requires identical blend state for all attachments. A
  // differing write mask counts too, so each slot is compared whole with slot 0.
  if (colorSlotCount >= 2 && !enabled.independentBlend) {
    for (uint32_t i = 1; i < colorSlotCount; ++i) {
      if (std::memcmp(&d.blend[i], &d.blend[0], sizeof(d.blend[0])) != 0) {
        SetError(error, "Game pipeline feature", VK_ERROR_FEATURE_NOT_PRESENT, "MRT state requires enabled independentBlend");
        return false;
      }
    }
  }
  error.Reset();
  return true;
}

}  // namespace aerolith::graphics::vulkan
