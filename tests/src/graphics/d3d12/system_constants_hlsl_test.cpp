// The system constant block as a shader declares it: glslang packs an HLSL cbuffer with these member types, and the
// offsets it gives must be those the translator reads and the command processor fills.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "../../../support/child_process.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {
namespace {

// Checks the offsets by position: member i of the cbuffer against the table entry of the id in row
// i. Packing fills 16-byte registers, so the first uint is at 0, the float2 at 4, the next uint at
// 12 and the fourth member at 16.
TEST(SystemConstantsHlslTest, HlslPackingGivesTheTranslatorsOffsets) {
  using T = DxbcShaderTranslator;
  // HLSL types of the members, in block order.
  const std::pair<T::SystemConstantId, const char*> members[] = {
      {T::kSysFlags, "uint"},
      {T::kSysTessellationFactorRange, "float2"},
      {T::kSysLineLoopClosingIndex, "uint"},
      {T::kSysVertexIndexEndian, "uint"},
      {T::kSysVertexIndexOffset, "uint"},
      {T::kSysVertexIndexMinMax, "uint2"},
      {T::kSysUserClipPlanes, "float4 [6]"},
      {T::kSysNdcScale, "float3"},
      {T::kSysPointVertexDiameterMin, "float"},
      {T::kSysNdcOffset, "float3"},
      {T::kSysPointVertexDiameterMax, "float"},
      {T::kSysPointConstantDiameter, "float2"},
      {T::kSysPointScreenDiameterToNdcRadius, "float2"},
      {T::kSysTextureSwizzledSigns, "uint4 [2]"},
      {T::kSysTexturesResolutionScaled, "uint"},
      {T::kSysSampleCountLog2, "uint2"},
      {T::kSysAlphaTestReference, "float"},
      {T::kSysAlphaToMask, "uint"},
      {T::kSysEdram32bppTilePitchDwordsScaled, "uint"},
      {T::kSysEdramDepthBaseDwordsScaled, "uint"},
      {T::kSysColorExpBias, "float4"},
      {T::kSysEdramPolyOffsetFront, "float2"},
      {T::kSysEdramPolyOffsetBack, "float2"},
      {T::kSysEdramStencil, "uint4 [2]"},
      {T::kSysEdramRTBaseDwordsScaled, "uint4"},
      {T::kSysEdramRTFormatFlags, "uint4"},
      {T::kSysEdramRTClamp, "float4 [4]"},
      // Four uint2 pairs, declared as two uint4: an HLSL uint2 array would take a 16-byte register per element.
      {T::kSysEdramRTKeepMask, "uint4 [2]"},
      {T::kSysEdramRTBlendFactorsOps, "uint4"},
      {T::kSysEdramBlendConstant, "float4"},
  };
  // A constant added to the translator has to be added to the list too, in its place in the block,
  // or the test stops here.
  ASSERT_EQ(std::size(members), size_t(T::kSysCount));
  std::ostringstream hlsl;
  hlsl << "cbuffer ziv_system_cbuffer : register(b0) {\n";
  for (const auto& [id, type] : members) {
    std::string declaration = type;
    std::string name = T::kSystemConstants[id].name;
    // HLSL puts the array size after the name, so "float4 [6]" is split at the space: the name
    // gains "[6]" and the type shrinks to "float4".
    size_t bracket = declaration.find(" [");
    if (bracket != std::string::npos) {
      name += declaration.substr(bracket + 1);
      declaration.resize(bracket);
    }
    hlsl << "  " << declaration << " " << name << ";\n";
  }
  // The entry point reads a member, so the shader really uses the block. The table of names must
  // therefore contain ziv_flags.
  hlsl << "};\nfloat4 main() : SV_Target { return float4(ziv_flags, 0, 0, 0); }\n";

  // The process id keeps test processes that run at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("system_constants_hlsl_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path source = dir / "block.frag", spirv = dir / "block.spv";
  // The temporary stream is closed at the end of this statement, so the source is complete on disk
  // before the compiler opens it.
  std::ofstream(source) << hlsl.str();
  test_support::ChildResult compile = test_support::RunChild(
      {"/usr/bin/glslangValidator", "-D", "-V", "-S", "frag", "-e", "main", source.string(), "-o", spirv.string()});
  ASSERT_EQ(compile.exit_code, 0) << compile.error << compile.out << compile.err;
  test_support::ChildResult disassembly = test_support::RunChild({"/usr/bin/spirv-dis", spirv.string()});
  // The disassembly is already held in memory as the child's output, so the files can go before
  // the checks that may return early.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(disassembly.exit_code, 0) << disassembly.err;

  // "OpMemberDecorate %ziv_system_cbuffer 3 Offset 16"
  std::map<uint32_t, uint32_t> offsets;
  const std::regex member_offset(R"(OpMemberDecorate %ziv_system_cbuffer (\d+) Offset (\d+))");
  for (std::sregex_iterator it(disassembly.out.begin(), disassembly.out.end(), member_offset), end; it != end; ++it) {
    offsets[uint32_t(std::stoul((*it)[1]))] = uint32_t(std::stoul((*it)[2]));
  }
  // Also catches a disassembly that the pattern does not match, where the map would be empty. The
  // lookups below would otherwise insert zeros for absent members.
  ASSERT_EQ(offsets.size(), std::size(members)) << disassembly.out;
  for (uint32_t i = 0; i < std::size(members); ++i) {
    const T::SystemConstantInfo& info = T::kSystemConstants[members[i].first];
    EXPECT_EQ(offsets[i], info.offset) << info.name;
  }
}

}  // namespace
}  // namespace ziv::graphics
