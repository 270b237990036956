// The captured guest draw, clear and texture records that the replay's packet decoders fill and the Vulkan device
// layer reads, and the EDRAM aliasing query.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_renderer/capture/captured_memory.h"

namespace aerolith::native {
struct TextureCapture;
}

namespace aerolith::graphics {

namespace guest {
struct ShaderCapture;
}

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

// What a command captured of a guest buffer: the buffer (guest physical base and size) and the window of it whose
// bytes came with the command, in host order. Kind 0: nothing (the replay holds the buffer from an earlier command);
// 1: the window [first, end) of a buffer the replay holds; 2: the whole buffer, a new version of it.
struct CapturedBufferUpdate {
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t kind = 0;
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t endian = 0;  // the guest byte order the bytes were swapped from
  std::vector<uint8_t> bytes;
};

// A vertex stream of a draw: its guest stream index, where its first vertex lies in its buffer, its size and stride,
// the buffer's resource id (the recorder's key for the buffer read this way), the stream's guest physical address,
// and the buffer update that came with the command.
struct StreamRecord {
  uint32_t slot = 0;  // the guest stream index
  uint32_t baseOffset = 0;
  uint32_t third = 0;  // bytes the stream's fetch constant spans
  uint32_t stride = 0;
  uint64_t bufferId = 0;
  uint32_t address = 0;
  CapturedBufferUpdate update;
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

  // What the captured-work decoder carries for every executor besides the fields above.
  uint32_t pass = 0;
  uint32_t baseVertex = 0;  // indexed draws: the recorded base vertex
  uint32_t first = 0;       // indexed: start index; plain draws: start vertex; inline: 0
  uint32_t count = 0;       // indexed: index count; otherwise vertex count
  std::vector<uint8_t> inlineVertexData;  // inline draws: the captured vertex bytes, as in guest memory
  // Indexed draws: the index buffer's resource id (0: none), its index format (1 16-bit, 2 32-bit indices) and the
  // update that came with the command, whose bytes are the window's indices widened to 32 bits in host order (the
  // renderer keeps the buffer as 32-bit indices; `first` counts from its start).
  uint64_t indexBufferId = 0;
  uint32_t indexFormat = 0;
  CapturedBufferUpdate indexUpdate;
  std::vector<uint32_t> capturedIndices;  // indices drawn in place of the buffer's: an indexed quad list's triangles
  std::array<float, 6> viewport{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};  // x, y, width, height, min z, max z
  std::array<uint32_t, 4> scissor{0, 0, 16384, 16384};                // left, top, right, bottom
  bool tiling = false;
  std::array<uint32_t, 1024> contextRegisters{};  // registers 0x2000..0x23FF as the guest device shadowed them
  std::array<float, 4> polygonOffset{};           // front scale, front offset, back scale, back offset
  uint32_t usedFetchMask = 0;
  std::array<uint64_t, 2> deviceWords{};  // the device's pixel and vertex shader object words (+0x3080, +0x3084)
  std::shared_ptr<const guest::ShaderCapture> pixelShader, vertexShader;
  std::array<std::shared_ptr<const native::TextureCapture>, 32> textureCaptures{};
  uint64_t serial = 0;
  bool fetchConstantsValid = false;  // filled from a guest device object
  guest::CapturedMemory memory;      // the command's captured bytes, for lookups the decoder did not make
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
  guest::CapturedMemory memory;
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

// The 32-bit EDRAM encoding of a guest colour format, which aliased surfaces are reinterpreted through: 0 8_8_8_8
// (formats 0, 1), 1 2_10_10_10 (2, 10), 2 the 7e3 float form (3, 12); -1 for every other format.
int EdramPackingKind(uint32_t format);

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
  std::array<uint32_t, 4> swizzle{0, 1, 2, 3};  // per component: source 0-3, 4 constant 0, 5 constant 1
  uint32_t guestFormat = 0;
  uint32_t baseAddress = 0;  // guest address of the base level
  uint32_t baseSize = 0;     // guest bytes of the base level, all layers
  bool costumeDependent = false;  // a custom costume slot replaces it (set by the texture mods)
  uint64_t modsKey = 0;           // the texture mods' key of the image as decoded, when worked out
  bool modsKeyKnown = false;
  std::vector<LinearSubresource> subresources;  // level-major: level x slices + slice
  std::vector<uint8_t> data;
};

}  // namespace aerolith::graphics
