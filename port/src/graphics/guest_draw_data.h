// The captured guest draw, clear and texture records that the Vulkan device layer reads, and the EDRAM aliasing
// query. The capture that fills them is the GPU data capture's; this holds only the fields the layer reads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace aerolith::graphics {

struct SurfaceDesc {
  uint64_t identity = 0;  // 0: slot not bound
  uint8_t depth = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t edramBase = 0;
  uint32_t format = 0;
  uint32_t msaaMode = 0;
  uint32_t edramTiles = 0;
  uint32_t extra = 0;
};

using FetchConstant = std::array<uint32_t, 6>;
using ShaderConstants = std::array<uint8_t, 4096>;

struct StreamRecord {
  uint32_t slot = 0;  // the guest stream index
  uint32_t baseOffset = 0;
  uint32_t third = 0;
  uint32_t stride = 0;
  uint64_t bufferId = 0;
};

struct VertexElement {
  uint32_t stream = 0;
  uint32_t offset = 0;
  uint32_t format = 0;
  uint32_t usage = 0;
  uint32_t usageIndex = 0;
};

struct VertexMetadata {
  uint32_t streamSlot = 0;
  uint32_t offset = 0;
  uint32_t third = 0;
  uint32_t format = 0;  // 0: no element
};

// The vertex-fetch element of the pipeline state: the declaration type code in place of a format.
struct FetchElement {
  uint32_t stream = 0;
  uint32_t offset = 0;
  uint32_t typeCode = 0;
  uint32_t usage = 0;
  uint32_t usageIndex = 0;
};

struct LinearTexture;

struct DrawPacket {
  std::array<SurfaceDesc, 4> colorTargets{};
  SurfaceDesc depthTarget{};
  uint32_t colorWriteMask = 0;
  uint8_t raiseToMinimumExtent = 0;

  uint32_t primitiveType = 3;
  uint8_t indexed = 0;
  uint8_t inlineVertices = 0;
  uint8_t primitiveReset = 0;
  int32_t depthBiasUnits = 0;
  float depthBiasSlope = 0.0f;
  uint64_t inlineVertexBufferId = 0;
  uint32_t inlineVertexStride = 0;

  std::shared_ptr<const ShaderConstants> vertexConstantsShared, vertexConstantsPrivate;
  std::shared_ptr<const ShaderConstants> pixelConstantsShared, pixelConstantsPrivate;
  std::array<uint8_t, 256> drawState{};
  std::vector<StreamRecord> streams;
  std::optional<std::vector<VertexElement>> vertexElements;
  std::array<VertexMetadata, 224> vertexMetadata{};
  std::vector<FetchElement> fetchElements;
  std::array<FetchConstant, 32> fetchConstants{};

  uint32_t rbColorMask = 0;
  uint32_t rbStencilRefMask = 0;
  uint32_t rbDepthControl = 0;
  uint32_t rbBlendControl0 = 0;
  uint32_t paSuScModeCntl = 0;

  // The captured texture of each fetch slot (none: nothing bound or not captured), the slots whose capture failed,
  // and whether the shaders were captured.
  struct TextureCaptureFailure {
    uint32_t slot = 0;
    std::string text;
  };
  std::array<std::shared_ptr<const LinearTexture>, 32> textures{};
  std::vector<TextureCaptureFailure> textureCaptureFailures;
  bool vertexShaderCaptured = false;
  bool pixelShaderCaptured = false;
};

struct ClearRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct ClearPacket {
  uint32_t flags = 0;  // bits 0-3 colour slots, 4 depth, 5 stencil
  std::array<float, 4> color{};
  float depth = 0.0f;
  uint32_t stencil = 0;
  std::vector<ClearRect> rects;
  std::array<SurfaceDesc, 4> colorTargets{};
  SurfaceDesc depthTarget{};
};

struct EdramOverlap {
  uint32_t kind = 0;  // 0 none, 1 overwritten by another layout, 2 a newer surface of the same layout
  uint64_t newestSameLayoutIdentity = 0;
  uint64_t newestSameLayoutSequence = 0;
  uint64_t newestOverlapSequence = 0;
};

struct EdramSurfaceRecord {
  uint64_t identity = 0;
  uint8_t depth = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t edramBase = 0;
  uint32_t format = 0;
  uint32_t msaaMode = 0;
  uint32_t edramTiles = 0;
  uint64_t sequence = 0;
  float scale = 1.0f;
};

EdramOverlap FindEdramOverlaps(const EdramSurfaceRecord& query, std::span<const EdramSurfaceRecord> surfaces,
                               std::span<const uint64_t> excluded);

struct LinearSubresource {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowPitch = 0;
  uint32_t rowCount = 0;
  uint64_t offset = 0;
};

struct LinearTexture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t slices = 1;
  uint32_t mips = 1;
  uint32_t dimension = 1;  // 1 plain, 2 volume, 3 cube
  uint32_t format = 0;
  std::array<uint32_t, 4> swizzle{0, 1, 2, 3};
  std::vector<LinearSubresource> subresources;
  std::vector<uint8_t> data;
};

}  // namespace aerolith::graphics
