// The replacements of the game's device functions: each runs the game's own code (its kept translation) unless
// the host took the call over, reports the call to the hook-call capture, and mirrors it to the renderer while
// the native renderer is active. Registered in the guest function table under the addresses they replace.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

PPC_EXTERN_FUNC(sub_820FBBF8);  // DrawVertices
PPC_EXTERN_FUNC(sub_820FC000);  // DrawIndexedVertices
PPC_EXTERN_FUNC(sub_820FBBB0);  // DrawVerticesUP
PPC_EXTERN_FUNC(sub_820FB6E8);  // BeginVertices
PPC_EXTERN_FUNC(sub_820FBBA0);  // EndVertices
PPC_EXTERN_FUNC(sub_8210C5F8);  // Resolve
PPC_EXTERN_FUNC(sub_8210D588);  // BeginTiling
PPC_EXTERN_FUNC(sub_8210DA98);  // EndTiling
PPC_EXTERN_FUNC(sub_82101A58);  // Clear
PPC_EXTERN_FUNC(sub_820FD8C0);  // RingMakeSpace
PPC_EXTERN_FUNC(sub_820FCF90);  // RingAllocLarge
PPC_EXTERN_FUNC(sub_82113010);  // ReserveInlineConstants
PPC_EXTERN_FUNC(sub_82108470);  // LoadShaderLiterals
PPC_EXTERN_FUNC(sub_820F4000);  // VertexBufferUnlock
PPC_EXTERN_FUNC(sub_820F4150);  // IndexBufferUnlock
PPC_EXTERN_FUNC(sub_820FCB30);  // BlockOnFence
PPC_EXTERN_FUNC(sub_820F33E8);  // PollGpuProgress
PPC_EXTERN_FUNC(sub_820F4920);  // FloatCopyVS
PPC_EXTERN_FUNC(sub_820F4A30);  // FloatCopyPS
PPC_EXTERN_FUNC(sub_820F3C18);  // ResourceUnlock
PPC_EXTERN_FUNC(sub_824707B0);  // FrameHandoff
PPC_EXTERN_FUNC(sub_828A7978);  // thread yield

namespace aerolith::native {

// Whether the game's fence has passed: issued = device + 0x2A1C, completed = the word the pointer at device +
// 0x2A10 names; passed when (issued - fence) >= (issued - completed).
bool FencePassed(const uint8_t* base, uint32_t device, uint32_t fence);

struct PendingInlineDraw {
  bool pending = false;
  uint32_t primitive_type = 0;
  uint32_t vertex_count = 0;
  uint32_t stride = 0;
  uint32_t data_address = 0;
};
// The calling thread's pending inline draw (BeginVertices fills it, EndVertices on the same thread consumes it).
const PendingInlineDraw& ThreadPendingInlineDraw();

}  // namespace aerolith::native
