// Normalising draw state into descriptions, decoding stored ones, and the limit checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "graphics/vulkan/pipeline_description.h"

namespace aerolith::graphics::vulkan {
namespace {

// The default depth format has a stencil part, so both depth and stencil state can take effect
// unless a test passes another format.
std::unique_ptr<TargetPass> Pass(uint32_t slots, VkFormat color = VK_FORMAT_R8G8B8A8_UNORM,
                                 VkFormat depth = VK_FORMAT_D24_UNORM_S8_UINT) {
  auto pass = std::make_unique<TargetPass>();
  pass->colorSlotCount = slots;
  for (uint32_t i = 0; i < slots; ++i) pass->colorFormats[i] = color;
  pass->depthFormat = depth;
  return pass;
}

ShaderResult Inputs(std::vector<ShaderInput> inputs) {
  ShaderResult vs;
  vs.inputs = std::move(inputs);
  return vs;
}

TEST(NormalizeDrawState, NormaliseEncodeDecodeGivesTheSameDescription) {
  // A fixed seed gives the same sequence on each run, so the round number printed on failure is
  // enough to find the case again.
  std::mt19937 random(115);
  const uint32_t types[] = {0x182886, 0x1A2086, 0x1A2360, 0x1A23A6, 0x2A2190, 0x2A23B9, 0x2C2059, 0x2C23A5, 0x2C84A4};
  const VkFormat formats[] = {VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R32_SFLOAT};
  for (int round = 0; round < 500; ++round) {
    DrawPacket p;
    // Registers get arbitrary bits, but fields that can be refused stay in range: type 5, for
    // instance, needs expansion and is refused, so the types drawn are 0 to 4.
    p.primitiveType = random() % 5;
    p.indexed = random() & 1;
    p.primitiveReset = random() & 1;
    p.inlineVertices = (random() % 4) == 0;
    p.inlineVertexStride = 4 + 4 * (random() % 16);
    p.rbColorMask = random();
    p.rbStencilRefMask = random();
    p.rbDepthControl = random();
    p.rbBlendControl0 = random();
    p.paSuScModeCntl = random();
    p.depthBiasUnits = int32_t(random());
    // Between -15.625 and 15.625, and so always finite; decoding refuses a bias that is not a
    // finite number.
    p.depthBiasSlope = float(int32_t(random() % 2001) - 1000) / 64.0f;
    // Streams sit at slots 0, 3 and 6 with strides from 4 to 80. The elements below choose from
    // the same three slots, so no element refers to an absent stream.
    for (uint32_t s = 0; s < 3; ++s) p.streams.push_back({s * 3, 0, 0, 4 + 4 * (random() % 20), 1 + s});
    for (int e = 0; e < 6; ++e) {
      p.fetchElements.push_back({(random() % 3) * 3, uint32_t(random() % 64) * 4, types[random() % 9], 5, uint32_t(random() % 4)});
    }
    std::vector<ShaderInput> inputs;
    // The bound is drawn anew before each step, so the number of inputs varies from none to five,
    // at consecutive locations from 13. The six fetch elements are enough for that.
    for (uint32_t loc = 13; loc < 13 + random() % 6; ++loc) inputs.push_back({loc, random() & 1 ? "float4" : "uint4"});
    auto pass = Pass(random() % 5, formats[random() % 4], random() & 1 ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_UNDEFINED);
    for (uint32_t i = 0; i < pass->colorSlotCount; ++i) pass->colorFormats[i] = formats[random() % 4];
    GamePipelineDescription description;
    Error error;
    ASSERT_TRUE(NormalizeDrawState(p, *pass, Inputs(inputs), description, error)) << error.message;
    // A stored description ends with two further words that NormalizeDrawState does not write.
    // DecodeDescription expects them and accepts any values, so random ones will do.
    description.words.push_back(random());
    description.words.push_back(random());
    GamePipelineDescription decoded;
    TargetPass decodedPass;
    ASSERT_TRUE(DecodeDescription(description.words, decoded, decodedPass, error)) << error.message << " round " << round;
    EXPECT_EQ(decoded.words, description.words);
    ASSERT_EQ(decoded.bindings.size(), description.bindings.size());
    for (size_t i = 0; i < decoded.bindings.size(); ++i) {
      EXPECT_EQ(decoded.bindings[i].binding, description.bindings[i].binding);
      EXPECT_EQ(decoded.bindings[i].stride, description.bindings[i].stride);
    }
    ASSERT_EQ(decoded.attributes.size(), description.attributes.size());
    for (size_t i = 0; i < decoded.attributes.size(); ++i) {
      EXPECT_EQ(decoded.attributes[i].location, description.attributes[i].location);
      EXPECT_EQ(decoded.attributes[i].binding, description.attributes[i].binding);
      EXPECT_EQ(decoded.attributes[i].format, description.attributes[i].format);
      EXPECT_EQ(decoded.attributes[i].offset, description.attributes[i].offset);
    }
    // Compares the raw bytes of the blend states, which consist of 4-byte fields without padding;
    // slots the pass does not use are included and must agree too.
    EXPECT_EQ(std::memcmp(decoded.blend.data(), description.blend.data(), sizeof(description.blend)), 0);
    EXPECT_EQ(decoded.depthStencil.depthTestEnable, description.depthStencil.depthTestEnable);
    EXPECT_EQ(decoded.depthStencil.back.compareOp, description.depthStencil.back.compareOp);
    EXPECT_EQ(decoded.rasterization.cullMode, description.rasterization.cullMode);
    EXPECT_EQ(decodedPass.colorFormats, pass->colorFormats);
  }
}

TEST(NormalizeDrawState, StateTables) {
  Error error;
  GamePipelineDescription d;
  DrawPacket quads;
  quads.primitiveType = 5;
  EXPECT_FALSE(NormalizeDrawState(quads, *Pass(1), {}, d, error));
  EXPECT_EQ(error.message, "Primitive requires guest expansion before pipeline creation");
  quads.primitiveType = 3;  // expanded by the capture
  EXPECT_TRUE(NormalizeDrawState(quads, *Pass(1), {}, d, error));

  DrawPacket masks;
  // Four mask bits for each slot, lowest slot first: 0x00F0 gives slot 0 nothing and slot 1 all
  // four channels.
  masks.rbColorMask = 0x00F0;
  ASSERT_TRUE(NormalizeDrawState(masks, *Pass(2), {}, d, error));
  EXPECT_EQ(d.blend[0].colorWriteMask, 0u);
  EXPECT_EQ(d.blend[1].colorWriteMask, 0xFu);

  // Compared with the first value, which leaves blending off, 0x00010101 adds bit 8 and 0x00010021
  // adds bit 5, and either one turns it on. 0x00110011 adds bits 4 and 20, which do not.
  for (auto [control, enabled] : {std::pair{0x00010001u, false}, std::pair{0x00010101u, true}, std::pair{0x00110011u, false},
                                  std::pair{0x00010021u, true}}) {
    DrawPacket blend;
    blend.rbBlendControl0 = control;
    ASSERT_TRUE(NormalizeDrawState(blend, *Pass(1), {}, d, error));
    EXPECT_EQ(d.blend[0].blendEnable, enabled ? VK_TRUE : VK_FALSE) << std::hex << control;
  }
  DrawPacket floatTarget;
  // This value turned blending on for the 8-bit format above; with a 32-bit float target it has to
  // stay off.
  floatTarget.rbBlendControl0 = 0x00010101;
  ASSERT_TRUE(NormalizeDrawState(floatTarget, *Pass(1, VK_FORMAT_R32G32_SFLOAT), {}, d, error));
  EXPECT_EQ(d.blend[0].blendEnable, VK_FALSE);

  DrawPacket depth;
  // Every control bit is set, yet without a depth format no depth or stencil test may be enabled.
  depth.rbDepthControl = 0xFFFFFFFF;
  ASSERT_TRUE(NormalizeDrawState(depth, *Pass(1, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED), {}, d, error));
  EXPECT_FALSE(d.depthStencil.depthTestEnable || d.depthStencil.depthWriteEnable || d.depthStencil.stencilTestEnable);
  DrawPacket stencil;
  // The compare functions use the numbering of VkCompareOp: 3 in the bits from 8 gives
  // LESS_OR_EQUAL for the front, 6 in the bits from 20 gives GREATER_OR_EQUAL for the back.
  stencil.rbDepthControl = 0x1 | 0x2 | (3u << 8) | (1u << 11) | 0x80 | (6u << 20);
  stencil.rbStencilRefMask = 0x00AB55CC;
  ASSERT_TRUE(NormalizeDrawState(stencil, *Pass(1), {}, d, error));
  EXPECT_TRUE(d.depthStencil.depthTestEnable && d.depthStencil.stencilTestEnable);
  EXPECT_EQ(d.depthStencil.front.compareOp, VK_COMPARE_OP_LESS_OR_EQUAL);
  EXPECT_EQ(d.depthStencil.back.compareOp, VK_COMPARE_OP_GREATER_OR_EQUAL);
  EXPECT_EQ(d.depthStencil.front.compareMask, 0x55u);
  EXPECT_EQ(d.depthStencil.front.writeMask, 0xABu);
  // The lowest byte, 0xCC, is the stencil reference and is left out of the key, so draws that
  // differ only in the reference share one description.
  EXPECT_EQ(d.words[6], 0x00AB5500u);

  // An input without a fetch element is still given a binding: number 31 with stride 0, so every
  // vertex reads the same data. The shader's type decides between float, uint and int, and even
  // int2 gets a four-component format.
  for (auto [type, format] : {std::pair{"float4", VK_FORMAT_R32G32B32A32_SFLOAT}, std::pair{"uint4", VK_FORMAT_R32G32B32A32_UINT},
                              std::pair{"int2", VK_FORMAT_R32G32B32A32_SINT}}) {
    ASSERT_TRUE(NormalizeDrawState(DrawPacket{}, *Pass(1), Inputs({{13, type}}), d, error));
    ASSERT_EQ(d.attributes.size(), 1u);
    EXPECT_EQ(d.attributes[0].binding, 31u);
    EXPECT_EQ(d.attributes[0].format, format);
    EXPECT_EQ(d.bindings[0].stride, 0u);
  }
  DrawPacket absent;
  // The element refers to stream slot 4, which the packet lacks. Once the stream is added the
  // refusal changes, because its stride is 0.
  absent.fetchElements = {{4, 0, 0x2C23A5, 5, 0}};
  EXPECT_FALSE(NormalizeDrawState(absent, *Pass(1), Inputs({{13, "float2"}}), d, error));
  EXPECT_EQ(error.message, "Vertex input stream absent");
  absent.streams = {{4, 0, 0, 0, 1}};
  EXPECT_FALSE(NormalizeDrawState(absent, *Pass(1), Inputs({{13, "float2"}}), d, error));
  EXPECT_EQ(error.message, "Vertex input type/binding/stride unsupported");
}

TEST(DecodeDescription, RefusalTable) {
  GamePipelineDescription d;
  Error error;
  ASSERT_TRUE(NormalizeDrawState(DrawPacket{}, *Pass(1), Inputs({{13, "float4"}}), d, error));
  d.words.push_back(1);
  d.words.push_back(2);
  // Layout of these 25 words: 16 fixed ones (slot count at 8, depth format at 9, colour formats
  // from 12), the binding and its stride at 16 and 17, a separator at 18, the attribute's
  // location, binding, format and offset at 19 to 22, and the two closing words. Without bindings
  // and attributes 16 + 1 + 2 = 19 remain, the minimum length.
  const std::vector<uint64_t> good = d.words;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint64_t>&)> damage;
    const char* message;
  };
  // Each case damages one thing in an otherwise valid description, so the message shows which
  // check caught it. 0x7FC00000 is the bit pattern of a NaN. The ragged case puts a fifth word
  // before the closing two, while attributes come in groups of four.
  const std::vector<Case> cases = {
      {"short", [](auto& w) { w.resize(18); }, "Invalid normalized Vulkan seed key"},
      {"format", [](auto& w) { w[0] = 2; }, "Invalid normalized Vulkan seed key"},
      {"slots", [](auto& w) { w[8] = 5; }, "Invalid normalized Vulkan seed key"},
      {"oversized register", [](auto& w) { w[3] = 1ull << 32; }, "Oversized normalized Vulkan state"},
      {"topology", [](auto& w) { w[1] = 5; }, "Unsupported normalized Vulkan topology"},
      {"nan bias", [](auto& w) { w[11] = 0x7FC00000; }, "Nonfinite normalized Vulkan depth bias"},
      {"reference byte", [](auto& w) { w[6] = 0x000000FF; }, "Noncanonical normalized Vulkan state"},
      {"restart on a list", [](auto& w) { w[2] = 1; }, "Inconsistent normalized Vulkan state"},
      {"binding above 31", [](auto& w) { w[16] = 32; }, "Invalid normalized Vulkan bindings"},
      {"no separator", [](auto& w) {
         // Leaves two bindings, (1, stride 4) and (2, stride 8), followed directly by the closing
         // words, so the search for the separator runs out.
         w.resize(16);
         w.insert(w.end(), {1, 4, 2, 8, 1, 2});
       },
       "Truncated normalized Vulkan attributes"},
      {"ragged attributes", [](auto& w) { w.insert(w.end() - 2, 7); }, "Truncated normalized Vulkan attributes"},
      {"attribute on unknown binding", [](auto& w) { w[20] = 3; }, "Invalid normalized Vulkan attributes"},
      {"oversized offset", [](auto& w) { w[22] = 1ull << 32; }, "Oversized normalized Vulkan attribute"},
      // 32-bit words that are no VkFormat value.
      {"depth format past VkFormat", [](auto& w) { w[9] = 0xFFFFFFFF; }, "Oversized normalized Vulkan state"},
      {"colour format past VkFormat", [](auto& w) { w[12] = 0x80000000; }, "Oversized normalized Vulkan state"},
      {"attribute format past VkFormat", [](auto& w) { w[21] = 0x80000000; },
       "Oversized normalized Vulkan attribute"},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> words = good;
    c.damage(words);
    GamePipelineDescription out;
    TargetPass pass;
    EXPECT_FALSE(DecodeDescription(words, out, pass, error)) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
}

TEST(CheckPipelineLimits, LimitsAndIndependentBlend) {
  VkPhysicalDeviceLimits limits{};
  limits.maxColorAttachments = 8;
  limits.maxVertexInputBindings = 32;
  limits.maxVertexInputBindingStride = 2048;
  limits.maxVertexInputAttributes = 32;
  limits.maxVertexInputAttributeOffset = 2047;
  VkPhysicalDeviceFeatures features{};
  GamePipelineDescription d;
  Error error;
  DrawPacket p;
  p.rbBlendControl0 = 0x00010101;
  // Full write masks for three slots, so the slots have equal state and differences can come only
  // from their formats.
  p.rbColorMask = 0xFFF;
  ASSERT_TRUE(NormalizeDrawState(p, *Pass(3), {}, d, error));
  // Passes although independentBlend is off, because the three slots have the same blend state.
  EXPECT_TRUE(CheckPipelineLimits(d, 3, limits, features, error));
  auto mixed = Pass(3);
  mixed->colorFormats[2] = VK_FORMAT_R32_SFLOAT;  // blending off in slot 2 only
  ASSERT_TRUE(NormalizeDrawState(p, *mixed, {}, d, error));
  EXPECT_FALSE(CheckPipelineLimits(d, 3, limits, features, error));
  EXPECT_EQ(error.operation, "Game pipeline feature");
  EXPECT_EQ(error.message, "MRT state requires enabled independentBlend");
  features.independentBlend = VK_TRUE;
  EXPECT_TRUE(CheckPipelineLimits(d, 3, limits, features, error));
  // The attachment count is a separate argument, so the same description fails with 9 against a
  // limit of 8.
  EXPECT_FALSE(CheckPipelineLimits(d, 9, limits, features, error));
  EXPECT_EQ(error.message, "Color attachment count exceeds device limits");
  // A limit of 13 allows locations 0 to 12. The description has a single attribute, but it is at
  // location 13, so the location counts and not just the number of attributes.
  limits.maxVertexInputAttributes = 13;
  ASSERT_TRUE(NormalizeDrawState(DrawPacket{}, *Pass(1), Inputs({{13, "float4"}}), d, error));
  EXPECT_FALSE(CheckPipelineLimits(d, 1, limits, features, error));
  EXPECT_EQ(error.message, "Vertex location or offset exceeds device limits");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
