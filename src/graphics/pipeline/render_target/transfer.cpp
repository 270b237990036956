#include "graphics/pipeline/render_target/transfer.h"

namespace ziv::graphics {

const TransferModeInfo kTransferModes[kTransferModeCount] = {
    {TransferOutput::kDepth, TransferRootSignatureKind::kColor, TransferRootSignatureKind::kColor},
    {TransferOutput::kColor, TransferRootSignatureKind::kColor, TransferRootSignatureKind::kColor},
    {TransferOutput::kDepth, TransferRootSignatureKind::kDepth, TransferRootSignatureKind::kDepthStencil},
    {TransferOutput::kColor, TransferRootSignatureKind::kDepthStencil, TransferRootSignatureKind::kDepthStencil},
    {TransferOutput::kStencilBit, TransferRootSignatureKind::kColorToStencilBit,
     TransferRootSignatureKind::kColorToStencilBit},
    {TransferOutput::kStencilBit, TransferRootSignatureKind::kStencilToStencilBit,
     TransferRootSignatureKind::kStencilToStencilBit},
    {TransferOutput::kDepth, TransferRootSignatureKind::kColorAndHostDepth,
     TransferRootSignatureKind::kColorAndHostDepth},
    {TransferOutput::kDepth, TransferRootSignatureKind::kDepthAndHostDepth,
     TransferRootSignatureKind::kDepthStencilAndHostDepth},
};

const uint32_t kTransferUsedRootParameters[kTransferRootSignatureKindCount] = {
    kTransferBindingColor | kTransferBindingAddress,
    kTransferBindingDepth | kTransferBindingAddress,
    kTransferBindingDepth | kTransferBindingStencil | kTransferBindingAddress,
    kTransferBindingStencilMask | kTransferBindingColor | kTransferBindingAddress,
    kTransferBindingStencilMask | kTransferBindingStencil | kTransferBindingAddress,
    kTransferBindingColor | kTransferBindingAddress | kTransferBindingHostDepth | kTransferBindingHostDepthAddress,
    kTransferBindingDepth | kTransferBindingAddress | kTransferBindingHostDepth | kTransferBindingHostDepthAddress,
    kTransferBindingDepth | kTransferBindingStencil | kTransferBindingAddress | kTransferBindingHostDepth |
        kTransferBindingHostDepthAddress,
};

}  // namespace ziv::graphics
