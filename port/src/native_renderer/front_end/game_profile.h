// The game device functions known by role name and guest address (this game build). The hook-call capture writes
// the table out; the replacements report their calls under the same role names.
#pragma once

#include <array>
#include <cstdint>

namespace aerolith::native {

struct GameProfileRole {
  const char* role;
  uint32_t address;
  bool confirmed;
  bool absent;
};

inline constexpr std::array<GameProfileRole, 25> GameProfileRoles = {{
    {"DrawVertices", 0x820FBBF8, true, false},
    {"DrawIndexedVertices", 0x820FC000, true, false},
    {"DrawVerticesUP", 0x820FBBB0, true, false},
    {"BeginVertices", 0x820FB6E8, true, false},
    {"EndVertices", 0x820FBBA0, true, false},
    {"Resolve", 0x8210C5F8, true, false},
    {"BeginTiling", 0x8210D588, true, false},
    {"EndTiling", 0x8210DA98, true, false},
    {"Clear", 0x82101A58, true, false},
    {"RingMakeSpace", 0x820FD8C0, true, false},
    {"RingAllocLarge", 0x820FCF90, true, false},
    {"ReserveInlineConstants", 0x82113010, true, false},
    {"LoadShaderLiterals", 0x82108470, true, false},
    {"GpuBeginShaderConstantF4", 0x82861150, true, true},
    {"VertexBufferUnlock", 0x820F4000, true, false},
    {"IndexBufferUnlock", 0x820F4150, true, false},
    {"CreateShaderA", 0x820F5148, true, false},
    {"CreateShaderB", 0x820F4D90, true, false},
    {"Swap", 0x82112050, true, false},
    {"BlockOnFence", 0x820FCB30, true, false},
    {"PollGpuProgress", 0x820F33E8, true, false},
    {"ResourceUnlock", 0x820F3C18, true, false},
    {"FrameHandoff", 0x824707B0, true, false},
    {"FloatCopyVS", 0x820F4920, true, false},
    {"FloatCopyPS", 0x820F4A30, true, false},
}};

}  // namespace aerolith::native
