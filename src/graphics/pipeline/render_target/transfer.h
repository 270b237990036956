// Ownership transfers on the host render-target path: the 32-bit key that alone fixes a transfer draw's pixel
// shader, bindings and pipeline state, the modes with their outputs and root signatures, and the root constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ziv::graphics {

enum class TransferOutput : uint32_t {
  kColor = 0,
  kDepth = 1,
  kStencilBit = 2,
};

enum class TransferRootSignatureKind : uint32_t {
  kColor = 0,
  kDepth = 1,
  kDepthStencil = 2,
  kColorToStencilBit = 3,
  kStencilToStencilBit = 4,
  kColorAndHostDepth = 5,
  kDepthAndHostDepth = 6,
  kDepthStencilAndHostDepth = 7,
};
constexpr uint32_t kTransferRootSignatureKindCount = 8;

enum class TransferMode : uint32_t {
  kColorToDepth = 0,
  kColorToColor = 1,
  kDepthToDepth = 2,
  kDepthToColor = 3,
  kColorToStencilBit = 4,
  kDepthToStencilBit = 5,
  kColorAndHostDepthToDepth = 6,
  kDepthAndHostDepthToDepth = 7,
};
constexpr uint32_t kTransferModeCount = 8;

struct TransferModeInfo {
  TransferOutput output;
  TransferRootSignatureKind root_signature_no_stencil_ref;
  TransferRootSignatureKind root_signature_with_stencil_ref;
};
extern const TransferModeInfo kTransferModes[kTransferModeCount];

// The bindings a root signature kind has, as bits of a mask.
enum TransferBinding : uint32_t {
  kTransferBindingStencilMask = 1u << 0,     // b0
  kTransferBindingColor = 1u << 1,           // t0
  kTransferBindingDepth = 1u << 2,           // t1
  kTransferBindingStencil = 1u << 3,         // t2
  kTransferBindingAddress = 1u << 4,         // b1
  kTransferBindingHostDepth = 1u << 5,       // t3
  kTransferBindingHostDepthAddress = 1u << 6,  // b2
};
extern const uint32_t kTransferUsedRootParameters[kTransferRootSignatureKindCount];

// Compared and hashed as the whole value; unused bits stay zero.
struct TransferKey {
  uint32_t key = 0;

  static TransferKey Make(uint32_t dest_msaa_samples, uint32_t dest_format, uint32_t source_msaa_samples,
                          uint32_t host_depth_source_msaa_samples, uint32_t source_format,
                          bool host_depth_source_is_copy, TransferMode mode) {
    return TransferKey{(dest_msaa_samples & 3) | ((dest_format & 0xF) << 2) | ((source_msaa_samples & 3) << 6) |
                       ((host_depth_source_msaa_samples & 3) << 8) | ((source_format & 0xF) << 10) |
                       (uint32_t(host_depth_source_is_copy) << 14) | ((uint32_t(mode) & 7) << 15)};
  }

  uint32_t dest_msaa_samples() const { return key & 3; }
  uint32_t dest_format() const { return (key >> 2) & 0xF; }
  uint32_t source_msaa_samples() const { return (key >> 6) & 3; }
  uint32_t host_depth_source_msaa_samples() const { return (key >> 8) & 3; }
  uint32_t source_format() const { return (key >> 10) & 0xF; }
  bool host_depth_source_is_copy() const { return (key >> 14) & 1; }
  TransferMode mode() const { return TransferMode((key >> 15) & 7); }

  bool operator==(const TransferKey& other) const { return key == other.key; }
  bool operator!=(const TransferKey& other) const { return key != other.key; }
};

struct TransferKeyHasher {
  size_t operator()(const TransferKey& key) const { return std::hash<uint32_t>()(key.key); }
};

// Stencil-bit modes have eight pipelines (one per bit) in their own map; the others one.
constexpr bool IsTransferModeStencilBit(TransferMode mode) {
  return mode == TransferMode::kColorToStencilBit || mode == TransferMode::kDepthToStencilBit;
}

// One 32-bit root constant, in tiles: destination pitch, source pitch, and the signed destination base minus
// the source base.
struct TransferAddressConstant {
  uint32_t value = 0;

  static TransferAddressConstant Make(uint32_t dest_pitch, uint32_t source_pitch, int32_t source_to_dest) {
    return TransferAddressConstant{(dest_pitch & 0x3FF) | ((source_pitch & 0x3FF) << 10) |
                                   (uint32_t(source_to_dest) << 20)};
  }
  uint32_t dest_pitch() const { return value & 0x3FF; }
  uint32_t source_pitch() const { return (value >> 10) & 0x3FF; }
  int32_t source_to_dest() const { return int32_t(value) >> 20; }

  // What the transfer shader does with a destination-relative tile index: the source-relative one, wrapped to
  // the EDRAM so that ranges crossing its end read the right tiles.
  uint32_t GetSourceTileIndex(uint32_t dest_tile_index) const {
    return (dest_tile_index + uint32_t(source_to_dest())) & 2047;
  }
};

}  // namespace ziv::graphics
