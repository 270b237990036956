// The ABI-1 binding table against device limits, the per-draw remap and block, texture keys and guest samplers.
#include <gtest/gtest.h>

#include <cstring>

#include "graphics/vulkan/game_abi.h"
#include "graphics/vulkan/pipeline_cache_files.h"

namespace aerolith::graphics::vulkan {
namespace {

// Per-stage limits of a small device (Debian 12's own lavapipe 22.3, measured), with generous per-set limits.
DeviceDescriptorLimits SmallDeviceLimits() {
  // The storage buffer and resource limits are the two that the game table exceeds; the tests
  // below copy this struct and change single limits.
  DeviceDescriptorLimits l;
  l.perStageStorageBuffers = 32;
  l.perStageUniformBuffers = 15;
  l.perStageSampledImages = 128;
  l.perStageSamplers = 32;
  l.boundDescriptorSets = 8;
  l.vertexInputAttributes = 32;
  l.vertexOutputComponents = 128;
  l.fragmentInputComponents = 128;
  l.perSetStorageBuffers = l.perSetUniformBuffers = l.perSetSampledImages = l.perSetSamplers = 1000000;
  l.boundDescriptorSets2 = 8;
  l.perStageResources = 128;
  return l;
}

TEST(ValidateGameDescriptorLayout, TheGameTableExceedsASmallDeviceInTheVertexStageAndFitsAtItsOwnCounts) {
  // The empty stage requirements leave only the table to be judged. The vertex stage's 130
  // resources are its 34 storage buffers plus 96 sampled images; samplers are not counted.
  const auto errors = ValidateGameDescriptorLayout({}, {}, GameAbiBindings(), SmallDeviceLimits());
  EXPECT_EQ(errors, (std::vector<std::string>{"VS layout storage_buffers requires 34, available 32",
                                              "VS layout resources requires 130, available 128"}));
  DeviceDescriptorLimits exact = SmallDeviceLimits();
  // Limits equal to the need must pass, so only a need above the limit is an error.
  exact.perStageStorageBuffers = 34;
  exact.perStageResources = 130;
  EXPECT_TRUE(ValidateGameDescriptorLayout({}, {}, GameAbiBindings(), exact).empty());
}

TEST(ValidateGameDescriptorLayout, TotalsScopesAndInvalidEntries) {
  // Three limits sit one below the need: 34 of 35, 95 of 96 and 31 of 32. The two raised last keep
  // the vertex stage's 34 and 130 from adding lines. Whole-layout errors come before those of the
  // vertex and then the pixel stage, and the order is part of the comparison.
  DeviceDescriptorLimits tight = SmallDeviceLimits();
  tight.perSetStorageBuffers = 34;
  tight.perStageSampledImages = 95;
  tight.perSetSamplers = 31;
  tight.perStageStorageBuffers = 64;
  tight.perStageResources = 256;
  auto errors = ValidateGameDescriptorLayout({}, {}, GameAbiBindings(), tight);
  EXPECT_EQ(errors, (std::vector<std::string>{"layout storage_buffers requires 35, available 34", "layout samplers requires 32, available 31",
                                              "VS layout sampled_images requires 96, available 95",
                                              "PS layout sampled_images requires 96, available 95"}));
  // The second entry has no descriptors and the third is visible only to compute, which gives two
  // invalid entries; binding 3 appears twice with different counts, which gives the conflict. The
  // storage image is the one type outside the ABI, yet it is reported three times.
  const std::vector<GameAbiBinding> odd = {{0, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT},
                                           {0, 1, VK_DESCRIPTOR_TYPE_SAMPLER, 0, VK_SHADER_STAGE_VERTEX_BIT},
                                           {0, 2, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT},
                                           {0, 3, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_VERTEX_BIT},
                                           {0, 3, VK_DESCRIPTOR_TYPE_SAMPLER, 2, VK_SHADER_STAGE_VERTEX_BIT}};
  errors = ValidateGameDescriptorLayout({}, {}, odd, SmallDeviceLimits());
  EXPECT_EQ(errors, (std::vector<std::string>{"Invalid game descriptor count or visibility", "Invalid game descriptor count or visibility",
                                              "Conflicting descriptor binding", "Descriptor type outside game ABI",
                                              "Descriptor type outside game ABI", "Descriptor type outside game ABI"}));
  // An empty table leaves only the stage's own needs: 33 attributes against 32, and a clip
  // distance that the limits do not offer.
  StageRequirements vs;
  vs.vertexAttributes = 33;
  vs.clipDistance = 1;
  errors = ValidateGameDescriptorLayout(vs, {}, {}, SmallDeviceLimits());
  EXPECT_EQ(errors, (std::vector<std::string>{"VS: vertex_attributes requires 33, available 32", "VS: clip_distance feature unavailable"}));
}

// Packs each field at its bit offset without masking, so a clamp mode must stay below 8 and a
// filter below 4 or it spills into its neighbour. Texture(1, 1), for example, gives word 0 = 2 | 1
// << 10 = 0x402 and word 1 = 0x1235.
FetchConstant Texture(uint32_t dimension, uint32_t clampU = 0, uint32_t clampV = 0, uint32_t clampW = 0, uint32_t mag = 0,
                      uint32_t min = 0, uint32_t mip = 0, uint32_t aniso = 0, bool gamma = false) {
  FetchConstant f{};
  f[0] = 2 | (gamma ? 0xFCu : 0u) | clampU << 10 | clampV << 13 | clampW << 16;
  f[3] = mag << 19 | min << 21 | mip << 23 | aniso << 25;
  f[5] = dimension << 9;
  f[1] = 0x1234 * dimension + clampU;  // address bits, so that keys differ
  return f;
}

TEST(PlanDrawBindings, RemapsTexturesStreamsAndFillsTheBlock) {
  DrawPacket p;
  p.fetchConstants[4] = Texture(1, 0, 0, 0, 0, 0, 0, 0, true);
  p.fetchConstants[9] = Texture(1, 1);
  p.fetchConstants[30] = Texture(1, 2);
  p.fetchConstants[12] = Texture(3);
  // Streams keep the packet's order, not slot order: slot 7 becomes record 0 and slot 2 record 1.
  p.streams = {{7, 0, 0, 16, 0x100}, {2, 0, 0, 8, 0x200}};
  p.vertexMetadata[5 * 16] = {2, 12, 3, 0x2C23A5};
  auto pixel = std::make_shared<ShaderConstants>();
  (*pixel)[0] = 0xAB;
  p.pixelConstantsShared = pixel;
  p.drawState[0] = 0x5A;
  DrawConstantBlock block;
  DescriptorRemap remap;
  Error error;
  ASSERT_TRUE(PlanDrawBindings(p, block, remap, error, 3)) << error.message;
  // A slot word holds the texture's index among those of its dimension, with the top bit set for
  // the gamma texture. Slots 4, 9 and 30 share a dimension and get 0, 1 and 2; slot 12 has another
  // and starts at 0 again. Slot 0 has no texture and reads 31.
  EXPECT_EQ(remap.slotWords[4], 0x80000000u);
  EXPECT_EQ(remap.slotWords[9], 1u);
  EXPECT_EQ(remap.slotWords[30], 2u);
  EXPECT_EQ(remap.slotWords[12], 0u);
  EXPECT_EQ(remap.slotWords[0], 31u);
  // Places without a resource hold fillers such as -1, -2 and -4. They have bit 63 set, which
  // HashFetchConstant clears, so a texture's id cannot equal one.
  EXPECT_EQ(remap.textureIds[0][1], HashFetchConstant(p.fetchConstants[9]));
  EXPECT_EQ(remap.textureIds[0][3], uint64_t(-1));
  EXPECT_EQ(remap.textureIds[1][0], uint64_t(-2));
  EXPECT_EQ(remap.textureIds[2][0], HashFetchConstant(p.fetchConstants[12]));
  EXPECT_EQ(remap.streamIds[1], 0x200u);
  EXPECT_EQ(remap.streamIds[2], uint64_t(-4));
  uint32_t element[4];
  // Elements take 16 bytes each from byte 8704, so element 80 starts at 8704 + 1280 = 9984.
  std::memcpy(element, block.bytes.data() + 8704 + 16 * 80, 16);
  EXPECT_EQ(element[0], 1u);  // stream slot 2 is the second record
  EXPECT_EQ(element[3], 0x2C23A5u);
  // The packet left element 0 alone, so its first word reads 31, as an unused texture slot does,
  // and not record 0.
  std::memcpy(element, block.bytes.data() + 8704, 16);
  EXPECT_EQ(element[0], 31u);
  // The pixel constants start at byte 4096 and the draw state at 8448. Byte 0 must stay zero, so
  // the pixel constants were not written at the front.
  EXPECT_EQ(block.bytes[4096], 0xAB);
  EXPECT_EQ(block.bytes[0], 0);
  EXPECT_EQ(block.bytes[8448], 0x5A);

  // Each refusal starts from a fresh copy of the accepted packet, so the one change made is what
  // fails: first slot 7 a second time, then an element that names slot 5, which no stream has.
  DrawPacket duplicate = p;
  duplicate.streams.push_back({7, 0, 0, 4, 0x300});
  EXPECT_FALSE(PlanDrawBindings(duplicate, block, remap, error, 3));
  EXPECT_EQ(error.message, "Invalid or duplicate vertex stream");
  DrawPacket missing = p;
  missing.vertexMetadata[0] = {5, 0, 0, 0x2C23A5};
  EXPECT_FALSE(PlanDrawBindings(missing, block, remap, error, 3));
  EXPECT_EQ(error.message, "Vertex metadata references missing stream");
}

TEST(BuildDescriptorRemap, RefusesTooManyOrInvalidSlots) {
  // The 33 entries are all default and so repeat one slot as well; the message proves that the
  // count is checked first.
  std::vector<TextureSlotBinding> many(33);
  DescriptorRemap remap;
  Error error;
  EXPECT_FALSE(BuildDescriptorRemap(many, remap, error));
  EXPECT_EQ(error.code, -8);
  EXPECT_EQ(error.message, "More than 32 texture slots");
  // In turn: slot 1 twice, slot 32 past the last slot 31, resource 0, a resource equal to the
  // filler -4, and dimension 3 where the valid ones are 0 to 2.
  for (auto bindings : {std::vector<TextureSlotBinding>{{1, 5, 0, 0}, {1, 6, 0, 0}}, std::vector<TextureSlotBinding>{{32, 5, 0, 0}},
                        std::vector<TextureSlotBinding>{{1, 0, 0, 0}}, std::vector<TextureSlotBinding>{{1, uint64_t(-4), 0, 0}},
                        std::vector<TextureSlotBinding>{{1, 5, 3, 0}}}) {
    EXPECT_FALSE(BuildDescriptorRemap(bindings, remap, error));
    EXPECT_EQ(error.message, "Invalid or duplicate texture slot/resource/dimension");
  }
}

TEST(HashFetchConstant, IsByteWiseFnv1aWithoutTheTopBit) {
  // The first word has four different bytes, so a wrong byte order changes the hash; the words
  // with high bits set would show up sign extension.
  const FetchConstant f = {0x01020304, 0xFFFFFFFF, 0, 0x80000000, 7, 9};
  uint8_t bytes[24];
  std::memcpy(bytes, f.data(), 24);  // host order: each word low byte first
  EXPECT_EQ(HashFetchConstant(f), Fnv1a64(bytes) & ~(1ull << 63));
  EXPECT_EQ(HashFetchConstant(f) >> 63, 0u);
}

TEST(IsSpirvHeaderValid, VersionsAndFields) {
  // The version word keeps the major number in bits 16 to 23 and the minor in bits 8 to 15, so
  // 0x00010300 is 1.3, the highest accepted.
  for (auto [version, valid] : {std::pair{0x00010000u, true}, std::pair{0x00010300u, true}, std::pair{0x00010400u, false}}) {
    EXPECT_EQ(IsSpirvHeaderValid(std::vector<uint32_t>{0x07230203, version, 0, 5, 0}), valid);
  }
  // Each line breaks one rule: an id bound of 0, a non-zero last word, and four words where the
  // header needs five.
  EXPECT_FALSE(IsSpirvHeaderValid(std::vector<uint32_t>{0x07230203, 0x10000, 0, 0, 0}));
  EXPECT_FALSE(IsSpirvHeaderValid(std::vector<uint32_t>{0x07230203, 0x10000, 0, 5, 1}));
  EXPECT_FALSE(IsSpirvHeaderValid(std::vector<uint32_t>{0x07230203, 0x10000, 0, 5}));
}

TEST(BuildGuestSamplerInfo, SamplerTable) {
  VkPhysicalDeviceFeatures features{};
  features.samplerAnisotropy = VK_TRUE;
  VkPhysicalDeviceLimits limits{};
  // Below the guest's top ratio of 16, so that the device's cap shows in the results.
  limits.maxSamplerAnisotropy = 8.0f;
  struct Case {
    const char* name;
    FetchConstant fetch;
    bool mirror;
    bool ok;
    VkSamplerAddressMode u, w;
    VkFilter mag;
    float anisotropy;
    const char* message;
  };
  // The anisotropy field is not the ratio itself: 3 means 4x, and 7 is held to 16 and then to the
  // device's 8. Both rows ask for point filtering yet expect a linear filter, because anisotropy
  // replaces it.
  const std::vector<Case> cases = {
      {"repeat point", Texture(1), true, true, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_FILTER_NEAREST, 0, ""},
      {"mirror, halfway, border", Texture(1, 1, 4, 6, 1), true, true, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_FILTER_LINEAR, 0, ""},
      {"mirror once w", Texture(1, 0, 0, 5), true, true, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
       VK_FILTER_NEAREST, 0, ""},
      {"mirror once w without extension", Texture(1, 0, 0, 5), false, false, {}, {}, {}, 0,
       "Mirror-clamp sampler extension was not enabled"},
      {"anisotropy 7 clamps to 16 then the device", Texture(1, 0, 0, 0, 0, 0, 0, 7), true, true, VK_SAMPLER_ADDRESS_MODE_REPEAT,
       VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_FILTER_LINEAR, 8.0f, ""},
      {"anisotropy 3 is 4x", Texture(1, 0, 0, 0, 0, 0, 0, 3), true, true, VK_SAMPLER_ADDRESS_MODE_REPEAT,
       VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_FILTER_LINEAR, 4.0f, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VkSamplerCreateInfo info{};
    Error error;
    EXPECT_EQ(BuildGuestSamplerInfo(c.fetch, features, limits, c.mirror, info, error), c.ok);
    // A refused case has no sampler values to compare, which is why its row leaves them empty.
    if (!c.ok) {
      EXPECT_EQ(error.message, c.message);
      EXPECT_EQ(error.code, -8);
      continue;
    }
    EXPECT_EQ(info.addressModeU, c.u);
    EXPECT_EQ(info.addressModeW, c.w);
    EXPECT_EQ(info.magFilter, c.mag);
    EXPECT_EQ(info.anisotropyEnable, c.anisotropy > 0 ? VK_TRUE : VK_FALSE);
    EXPECT_EQ(info.maxAnisotropy, c.anisotropy);
    EXPECT_EQ(info.maxLod, 1000.0f);
    EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
  }
  VkPhysicalDeviceFeatures none{};
  VkSamplerCreateInfo info;
  Error error;
  // The mirror argument is true and the clamps are plain, so only the disabled feature can cause
  // the refusal. The request fails instead of falling back to ordinary filtering.
  EXPECT_FALSE(BuildGuestSamplerInfo(Texture(1, 0, 0, 0, 0, 0, 0, 2), none, limits, true, info, error));
  EXPECT_EQ(error.message, "Guest sampler needs enabled anisotropy");
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
