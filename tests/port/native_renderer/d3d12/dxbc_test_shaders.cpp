/*
 * Builds small Shader Model 5.1 shaders for tests by writing their instructions token by token,
 * then wrapping code, signatures and reflection into a DXBC container. A builder emits its
 * declarations first, then its instructions, and the writer fills the code vector and the
 * statistics as it goes, so assembly has to come last. Registers, bind points and masks are stated
 * separately in the code, the signatures and the reflection, and have to agree in all three.
 * Several fixed shaders are assembled on first call and kept in a function-local static; the
 * parameterised ones return a fresh vector. The rest supports checking: a CPU version of the
 * anti-aliasing filter, a run through external shader tools, and a patterned guest container.
 */
#include "dxbc_test_shaders.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "child_process.h"
#include "graphics/d3d12/render_target_transfer_shader.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "signature_chunks.h"

namespace aerolith::native::test_shaders {

using namespace ziv::graphics;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Op = DxbcOpcode;
using C = DxbcComponentType;

namespace {

constexpr uint32_t kX = kDxbcMaskX, kY = kDxbcMaskY, kZ = kDxbcMaskZ, kW = kDxbcMaskW;
constexpr uint32_t kRefactoringAllowed = 1u << 0;
constexpr uint32_t kPositionName = uint32_t(DxbcName::kPosition);

// Takes the statistics by value, so the caller must have finished emitting and set the temp count
// by then. The rdef is copied only as a struct: the arrays it points to stay with the caller and
// must live until this returns.
std::vector<uint32_t> Assemble(uint32_t version, DxbcRdef rdef, std::vector<DxbcSignatureElement> inputs,
                               std::vector<DxbcSignatureElement> outputs, std::vector<uint32_t> code,
                               DxbcStatistics stat) {
  DxbcShaderParts parts;
  parts.version = version;
  parts.rdef = rdef;
  parts.inputs = std::move(inputs);
  parts.outputs = std::move(outputs);
  parts.code = std::move(code);
  parts.statistics = stat;
  return DxbcAssembleShader(parts);
}

// Gives a reflection with no resources or constant buffers; callers that have some fill in the
// pointers and counts. In this code 0xFFFE goes with the vertex version and 0xFFFF with the pixel
// version.
DxbcRdef Rdef(uint16_t program_type) {
  DxbcRdef rdef;
  rdef.program_type = program_type;
  return rdef;
}

// The last mask is the part the shader reads. Shaders that never touch the position take a copy
// and set that mask to 0, so the element still holds register 0 while claiming no use.
const DxbcSignatureElement kPixelPositionIn = {"SV_Position", 0, kPositionName, C::kFloat32, 0, kDxbcMaskAll, kX | kY};
const DxbcSignatureElement kTargetOut = {"SV_Target", 0, 0, C::kFloat32, 0, kDxbcMaskAll, 0};

constexpr DxbcRdefType kFloat4Type[] = {{1, 3, 1, 4, 0, "float4"}};
constexpr DxbcRdefVariable kC0[] = {{"c0", 0, 16, 0, true}};

// The reflection of a shader whose only resource is constant buffer `buffer` (one float4, c0) at b`bind_point` of
// space 4. It points into itself: kept in place while its `rdef` is used.
struct Float4ConstantRdef {
  // The arrays are declared before rdef and so are initialised before it; the body then aims
  // rdef's pointers at them. The bind point given here must match the register in the shader's own
  // constant buffer declaration.
  Float4ConstantRdef(uint16_t program_type, std::string_view buffer, uint32_t bind_point)
      : buffers{{buffer, kC0, 1, 16}}, bindings{{buffer, 0, 0, 0, 0, bind_point, 1, 0, 4, 0}}, rdef(Rdef(program_type)) {
    rdef.types = kFloat4Type;
    rdef.type_count = 1;
    rdef.constant_buffers = buffers;
    rdef.constant_buffer_count = 1;
    rdef.bindings = bindings;
    rdef.binding_count = 1;
  }
  // A copied rdef would go on pointing at the arrays of the object it was copied from, and dangle
  // once that object is gone. Declaring this also suppresses the implicit move.
  Float4ConstantRdef(const Float4ConstantRdef&) = delete;
  DxbcRdefConstantBuffer buffers[1];
  DxbcRdefBinding bindings[1];
  DxbcRdef rdef;
};

// t0 of space 0, a 2D float texture.
constexpr DxbcRdefBinding kSourceTexture = {"source", 2, 5, 4, ~0u, 0, 1, 0xC, 0, 0};

}  // namespace

// Passes a float2 position through at depth 0 and forwards the float2 TEXCOORD0 in register 1. The
// bytecode is built once, inside the initialiser of a static, so the returned reference stays
// valid for the rest of the program.
const std::vector<uint32_t>& PositionVertexShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kRefactoringAllowed);
    a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0));
    a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 1));
    a.EmitDclOutputSiv(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 0), DxbcName::kPosition);
    a.EmitDclOutput(D::Indexed(DxbcOperandType::kOutput, kX | kY, 1, 1));
    a.EmitMov(D::O(0, kX | kY), S::V(0));
    // The write mask picks literal components by position, so z takes the third value (0) and w
    // the fourth (1). The first two values are ignored, and x and y keep what the previous mov
    // wrote.
    a.EmitMov(D::O(0, kZ | kW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
    a.EmitMov(D::O(1, kX | kY), S::V(1));
    a.EmitNoOperands(Op::kRet);
    return Assemble(kDxbcVersionVertex51, Rdef(0xFFFE),
                    {{"POSITION", 0, 0, C::kFloat32, 0, kX | kY, kX | kY},
                     {"TEXCOORD", 0, 0, C::kFloat32, 1, kX | kY, kX | kY}},
                    {{"SV_Position", 0, kPositionName, C::kFloat32, 0, kDxbcMaskAll, 0},
                     {"TEXCOORD", 0, 0, C::kFloat32, 1, kX | kY, 0}},
                    std::move(code), stat);
  }();
  return shader;
}

// Places vertices as PositionVertexShader does, but TEXCOORD0 comes from the float4 in b3 of space
// 4 instead of the vertex. The input signature still lists TEXCOORD with a read mask of 0, and the
// code does not declare it, so the same vertex layout serves both shaders.
const std::vector<uint32_t>& PreviousConstantVertexShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kRefactoringAllowed);
    a.EmitDclConstantBuffer(0, 3, 3, 1, false, 4);
    a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0));
    a.EmitDclOutputSiv(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 0), DxbcName::kPosition);
    a.EmitDclOutput(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 1));
    a.EmitMov(D::O(0, kX | kY), S::V(0));
    a.EmitMov(D::O(0, kZ | kW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
    a.EmitMov(D::O(1), S::CB(0, 3, 0));
    a.EmitNoOperands(Op::kRet);
    // Must be a named local that outlives the Assemble call, because the rdef passed there points
    // into it.
    const Float4ConstantRdef reflection(0xFFFE, "previous_vertex_constants", 3);
    return Assemble(kDxbcVersionVertex51, reflection.rdef,
                    {{"POSITION", 0, 0, C::kFloat32, 0, kX | kY, kX | kY}, {"TEXCOORD", 0, 0, C::kFloat32, 1, kX | kY, 0}},
                    {{"SV_Position", 0, kPositionName, C::kFloat32, 0, kDxbcMaskAll, 0},
                     {"TEXCOORD", 0, 0, C::kFloat32, 1, kDxbcMaskAll, 0}},
                    std::move(code), stat);
  }();
  return shader;
}

// Writes the interpolated TEXCOORD0 to the target unchanged. It reads all four components of
// register 1, which PreviousConstantVertexShader fills completely.
const std::vector<uint32_t>& InterpolantPixelShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kRefactoringAllowed);
    a.EmitDclInputPs(DxbcInterpolationMode::kLinear, D::Indexed(DxbcOperandType::kInput, kDxbcMaskAll, 1, 1));
    a.EmitDclOutput(D::O(0));
    a.EmitMov(D::O(0), S::V(1));
    a.EmitNoOperands(Op::kRet);
    DxbcSignatureElement position = kPixelPositionIn;
    // The position is not read, but stays in the signature so that register 0 remains taken and
    // TEXCOORD keeps register 1, where the vertex shaders above write it.
    position.read_write_mask = 0;
    return Assemble(kDxbcVersionPixel51, Rdef(0xFFFF),
                    {position, {"TEXCOORD", 0, 0, C::kFloat32, 1, kDxbcMaskAll, kDxbcMaskAll}}, {kTargetOut},
                    std::move(code), stat);
  }();
  return shader;
}

// Draws without a vertex buffer: the vertex ID is turned into a byte address in the raw buffer at
// t`view` of space 5, and two floats are loaded from there. With offset 256 and stride 20, vertex
// 3 reads bytes 316 to 323. Offset and stride come from the constants at b2 of space 4, so the
// draw has to have both bound.
std::vector<uint32_t> FetchingVertexShaderAt(uint32_t view) {
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  a.EmitDclGlobalFlags(kRefactoringAllowed);
  // Vector 32 is the last one read, so the buffer must be declared with 33 vectors; the reflection
  // below gives the same size as 16 * 33 = 528 bytes.
  a.EmitDclConstantBuffer(0, 2, 2, 33, false, 4);
  a.EmitDclResourceRaw(0, view, view, 5);
  a.EmitDclInputSgv(D::Indexed(DxbcOperandType::kInput, kX, 1, 0), DxbcName::kVertexID);
  a.EmitDclOutputSiv(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 0), DxbcName::kPosition);
  a.EmitDclTemps(2);
  // r0.x = offset + vertex * stride (shared block vector 32: view, offset, stride, type).
  a.EmitDestSrcSrcSrc(Op::kIMAd, D::R(0, kX), S::V(0, kDxbcSwizzleXXXX), S::CB(0, 2, 32, DxbcSwizzleReplicate(2)),
                      S::CB(0, 2, 32, DxbcSwizzleReplicate(1)), false, 0b111);
  // The address counts bytes, not elements. Only x and y are written, so eight bytes are used per
  // vertex, whatever the stride.
  a.EmitLdRaw(D::R(1, kX | kY), S::R(0, kDxbcSwizzleXXXX), S::T(0, view));
  a.EmitMov(D::O(0, kX | kY), S::R(1));
  a.EmitMov(D::O(0, kZ | kW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.EmitNoOperands(Op::kRet);
  // Set by hand, to the same number that was passed to EmitDclTemps.
  stat.temp_register_count = 2;
  // These tables are static because a constexpr array can hold the address of another only if that
  // one has static storage. The bindings below depend on `view`, so they are an ordinary local
  // that lives until Assemble returns.
  static constexpr DxbcRdefType kTypes[] = {{1, 3, 1, 4, 33, "float4"}};
  static constexpr DxbcRdefVariable kValue[] = {{"shared", 0, 16 * 33, 0, true}};
  static constexpr DxbcRdefConstantBuffer kBuffers[] = {{"shared_constants", kValue, 1, 16 * 33}};
  const DxbcRdefBinding bindings[] = {{"vertices", 7, 6, 11, 0, view, 1, 0, 5, 0},
                                      {"shared_constants", 0, 0, 0, 0, 2, 1, 0, 4, 0}};
  DxbcRdef rdef = Rdef(0xFFFE);
  rdef.types = kTypes;
  rdef.type_count = 1;
  rdef.constant_buffers = kBuffers;
  rdef.constant_buffer_count = 1;
  rdef.bindings = bindings;
  rdef.binding_count = 2;
  return Assemble(kDxbcVersionVertex51, rdef,
                  {{"SV_VertexID", 0, uint32_t(DxbcName::kVertexID), C::kUInt32, 0, kX, kX}},
                  {{"SV_Position", 0, kPositionName, C::kFloat32, 0, kDxbcMaskAll, 0}}, std::move(code), stat);
}

// The transfer draws' own: vertices 0, 1, 2 at (-1, -1), (3, -1), (-1, 3).
const std::vector<uint32_t>& FullScreenTriangleVertexShader() { return ziv::graphics::d3d12::GetFloat32ClearVertexShader(); }

// Writes one colour to targets 0 up to `targets` - 1, each with its own SV_Target index and
// register. With `targets` at 0 the shader has no outputs and just returns.
std::vector<uint32_t> SolidColourPixelShader(const std::array<float, 4>& colour, uint32_t targets) {
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  a.EmitDclGlobalFlags(kRefactoringAllowed);
  std::vector<DxbcSignatureElement> outputs;
  for (uint32_t i = 0; i < targets; ++i) {
    a.EmitDclOutput(D::O(i));
    outputs.push_back({"SV_Target", i, 0, C::kFloat32, i, kDxbcMaskAll, 0});
  }
  // A second loop, because DXBC wants all declarations ahead of the first instruction; merging it
  // with the loop above would mix the two.
  for (uint32_t i = 0; i < targets; ++i) a.EmitMov(D::O(i), S::LF(colour[0], colour[1], colour[2], colour[3]));
  a.EmitNoOperands(Op::kRet);
  DxbcSignatureElement position = kPixelPositionIn;
  position.read_write_mask = 0;
  return Assemble(kDxbcVersionPixel51, Rdef(0xFFFF), {position}, std::move(outputs), std::move(code), stat);
}

// POSITION (float2) in; the position at depth 0 and TEXCOORD1 = (x, y, 0.5) out (register 2).
std::vector<uint8_t> WorldVertexShader() {
  constexpr uint32_t kXy = kDxbcMaskX | kDxbcMaskY, kXyz = kXy | kDxbcMaskZ;
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kXy, 1, 0));
  a.EmitDclOutputSiv(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 0), DxbcName::kPosition);
  // Register 1 is skipped. TEXCOORD1 has to be given register 2 here, in parts.outputs and in the
  // signature passed at the end.
  a.EmitDclOutput(D::Indexed(DxbcOperandType::kOutput, kXyz, 1, 2));
  a.EmitMov(D::O(0, kXy), S::V(0));
  a.EmitMov(D::O(0, kDxbcMaskZ | kDxbcMaskW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.EmitMov(D::O(2, kXy), S::V(0));
  // Only z is written, so just the third value counts; x and y of this output were set from the
  // input by the line before.
  a.EmitMov(D::O(2, kDxbcMaskZ), S::LF(0.5f, 0.5f, 0.5f, 0.5f));
  a.EmitNoOperands(DxbcOpcode::kRet);
  DxbcShaderParts parts;
  parts.version = kDxbcVersionVertex51;
  parts.rdef.program_type = 0xFFFE;
  parts.inputs = {{"POSITION", 0, 0, DxbcComponentType::kFloat32, 0, kXy, kXy}};
  parts.outputs = {{"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, 0, kDxbcMaskAll, 0},
                   {"TEXCOORD", 1, 0, DxbcComponentType::kFloat32, 2, kXyz, 0}};
  parts.code = std::move(code);
  parts.statistics = stat;
  const auto words = DxbcAssembleShader(parts);
  const auto bytes = Bytes(words);
  // The signatures are stated again in this helper's own element form and must describe the same
  // registers as parts above. The final numbers are component masks: 3 is xy, 7 is xyz and 0xF is
  // all four.
  return aerolith::native::testing::WithSignature1({bytes.begin(), bytes.end()}, {{"POSITION", 0, 0, 3, 0, 3}},
                                                   {{"SV_Position", 0, 1, 3, 0, 0xF}, {"TEXCOORD", 1, 0, 3, 2, 7}});
}

namespace {
// A vertex shader with POSITION (float2) in and the position at depth 0 out, and after it one float4 output per
// {semantic, index} of `outputs` (registers 1..): the input's x, y, then the z and w given.
struct PassThroughOutput {
  // Held as a bare pointer, so the text must outlive the building of the shader; the callers here
  // pass string literals.
  const char* name;
  uint32_t index;
  // Constants baked into the bytecode, the same for every vertex.
  float z, w;
};
// Output r - 1 of the list goes to register r, since register 0 holds the position. For a vertex
// at (0.5, -1) and an entry with z 0.75 and w 1, that register receives (0.5, -1, 0.75, 1). An
// empty list leaves a shader that outputs only the position.
std::vector<uint8_t> PassThroughVertexShader(const std::vector<PassThroughOutput>& outputs) {
  constexpr uint32_t kXy = kDxbcMaskX | kDxbcMaskY;
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kXy, 1, 0));
  a.EmitDclOutputSiv(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, 0), DxbcName::kPosition);
  for (uint32_t r = 1; r <= outputs.size(); ++r) a.EmitDclOutput(D::Indexed(DxbcOperandType::kOutput, kDxbcMaskAll, 1, r));
  a.EmitMov(D::O(0, kXy), S::V(0));
  a.EmitMov(D::O(0, kDxbcMaskZ | kDxbcMaskW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
  DxbcShaderParts parts;
  parts.outputs = {{"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, 0, kDxbcMaskAll, 0}};
  std::vector<aerolith::native::testing::Signature1Element> signature = {{"SV_Position", 0, 1, 3, 0, 0xF}};
  // The instruction, the assembler's output element and the signature element of a register are
  // added in the same pass, which keeps the three lists in step.
  for (uint32_t r = 1; r <= outputs.size(); ++r) {
    const PassThroughOutput& o = outputs[r - 1];
    a.EmitMov(D::O(r, kXy), S::V(0));
    // Under the zw mask only the third and fourth literal values are used; the first two merely
    // fill the places.
    a.EmitMov(D::O(r, kDxbcMaskZ | kDxbcMaskW), S::LF(o.z, o.z, o.z, o.w));
    parts.outputs.push_back({o.name, o.index, 0, DxbcComponentType::kFloat32, r, kDxbcMaskAll, 0});
    signature.push_back({o.name, o.index, 0, 3, r, 0xF});
  }
  a.EmitNoOperands(DxbcOpcode::kRet);
  parts.version = kDxbcVersionVertex51;
  parts.rdef.program_type = 0xFFFE;
  parts.inputs = {{"POSITION", 0, 0, DxbcComponentType::kFloat32, 0, kXy, kXy}};
  parts.code = std::move(code);
  parts.statistics = stat;
  const auto words = DxbcAssembleShader(parts);
  const auto bytes = Bytes(words);
  return aerolith::native::testing::WithSignature1({bytes.begin(), bytes.end()}, {{"POSITION", 0, 0, 3, 0, 3}},
                                                   signature);
}
}  // namespace

// KXLIGHT0 carries (x, y, 0.25, 1) in register 1.
std::vector<uint8_t> ReceiverVertexShader() { return PassThroughVertexShader({{"KXLIGHT", 0, 0.25f, 1.0f}}); }

// The index changes only the semantic: TEXCOORD`index` sits in register 1 whatever its value, and
// carries (x, y, 0.75, 1).
std::vector<uint8_t> TexcoordVertexShader(uint32_t index) {
  return PassThroughVertexShader({{"TEXCOORD", index, 0.75f, 1.0f}});
}

// Two outputs in list order: TEXCOORD0 in register 1 is (x, y, 0, 1), and TEXCOORD1 in register 2
// is (x, y, 0.5, 0), with w at 0 rather than 1.
std::vector<uint8_t> CapeVertexShader() {
  return PassThroughVertexShader({{"TEXCOORD", 0, 0.0f, 1.0f}, {"TEXCOORD", 1, 0.5f, 0.0f}});
}

// Fills the target with the float4 at b1 of space 4, so a draw's colour shows which constants were
// bound. It reads no interpolants, hence the position's read mask of 0.
const std::vector<uint32_t>& PixelConstantPixelShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kRefactoringAllowed);
    a.EmitDclConstantBuffer(0, 1, 1, 1, false, 4);
    a.EmitDclOutput(D::O(0));
    a.EmitMov(D::O(0), S::CB(0, 1, 0));
    a.EmitNoOperands(Op::kRet);
    const Float4ConstantRdef reflection(0xFFFF, "pixel_constants", 1);
    DxbcSignatureElement position = kPixelPositionIn;
    position.read_write_mask = 0;
    return Assemble(kDxbcVersionPixel51, reflection.rdef, {position}, {kTargetOut}, std::move(code), stat);
  }();
  return shader;
}

// The t0 variant, assembled once and kept; other registers go through TexelCopyPixelShaderAt,
// which assembles on each call.
const std::vector<uint32_t>& TexelCopyPixelShader() {
  static const std::vector<uint32_t> shader = TexelCopyPixelShaderAt(0);
  return shader;
}

// Copies one texel per pixel, with no filtering, from the texture at t`view` of space 0: the
// target pixel's own coordinates are the texel coordinates.
std::vector<uint32_t> TexelCopyPixelShaderAt(uint32_t view) {
  {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    a.EmitDclGlobalFlags(kRefactoringAllowed);
    a.EmitDclResource(DxbcResourceDimension::kTexture2D, DxbcReturnType::kFloat, 0, view, view);
    a.EmitDclInputPsSiv(DxbcInterpolationMode::kLinearNoPerspective,
                        D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0), DxbcName::kPosition);
    a.EmitDclOutput(D::O(0));
    a.EmitDclTemps(1);
    // SV_Position is at the pixel centre, so truncation gives the pixel index: 10.5 becomes 10.
    a.EmitDestSrc(Op::kFToU, D::R(0, kX | kY), S::V(0));
    // For a 2D texture ld takes the mip level from w, so this selects level 0.
    a.EmitMov(D::R(0, kZ | kW), S::LU(0));
    a.EmitDxbcInstructionB(D::O(0), S::R(0), S::T(0, view));
    a.EmitNoOperands(Op::kRet);
    stat.temp_register_count = 1;
    DxbcRdef rdef = Rdef(0xFFFF);
    // A copy of the shared entry with the register replaced. The rdef points at this local, which
    // is alive until Assemble returns.
    DxbcRdefBinding binding = kSourceTexture;
    binding.bind_point = view;
    rdef.bindings = &binding;
    rdef.binding_count = 1;
    return Assemble(kDxbcVersionPixel51, rdef, {kPixelPositionIn}, {kTargetOut}, std::move(code), stat);
  }
}

// Shows a 3D texture's slices side by side in a flat target, each 2^layer_width_log2 pixels wide.
// With a log2 of 4, pixel x = 37 reads slice 37 >> 4 = 2 at x = 37 & 15 = 5, and y is used as it
// is. The log2 must be below 32 for the shift that builds the mask. The texture is bound at
// t`view` of space 1.
std::vector<uint32_t> VolumeLayerTexelCopyPixelShaderAt(uint32_t view, uint32_t layer_width_log2) {
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  a.EmitDclGlobalFlags(kRefactoringAllowed);
  a.EmitDclResource(DxbcResourceDimension::kTexture3D, DxbcReturnType::kFloat, 0, view, view, 1);
  a.EmitDclInputPsSiv(DxbcInterpolationMode::kLinearNoPerspective,
                      D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0), DxbcName::kPosition);
  a.EmitDclOutput(D::O(0));
  a.EmitDclTemps(1);
  // ld (x, y, slice, level).
  a.EmitDestSrc(Op::kFToU, D::R(0, kX | kY), S::V(0));
  // The slice has to be taken before the next instruction, which overwrites r0.x with the column
  // inside the slice.
  a.EmitDestSrcSrc(Op::kUShR, D::R(0, kZ), S::R(0, DxbcSwizzleReplicate(0)), S::LU(layer_width_log2));
  a.EmitDestSrcSrc(Op::kAnd, D::R(0, kX), S::R(0, DxbcSwizzleReplicate(0)), S::LU((1u << layer_width_log2) - 1));
  a.EmitMov(D::R(0, kW), S::LU(0));
  a.EmitDxbcInstructionB(D::O(0), S::R(0), S::T(0, view));
  a.EmitNoOperands(Op::kRet);
  stat.temp_register_count = 1;
  DxbcRdef rdef = Rdef(0xFFFF);
  DxbcRdefBinding binding = kSourceTexture;
  binding.dimension = 8;  // D3D_SRV_DIMENSION_TEXTURE3D
  binding.bind_point = view;
  // Has to equal the space given as the last argument of EmitDclResource above; the shared entry
  // is for space 0.
  binding.space = 1;
  rdef.bindings = &binding;
  rdef.binding_count = 1;
  return Assemble(kDxbcVersionPixel51, rdef, {kPixelPositionIn}, {kTargetOut}, std::move(code), stat);
}

// Smooths luma edges: each pixel is compared with its four direct neighbours, and where the
// contrast is high enough it is blended with the pair that lies across the edge. FxaaReference
// computes the same filter on the CPU, so weights, thresholds and tie rules must change in both
// together.
const std::vector<uint32_t>& FxaaPixelShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    // Replicates one component to all four, so scalar values packed into r8 to r10 can be used
    // whatever the destination mask.
    auto r = [](uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); };
    auto int2 = [&](Op op, const D& dest, const S& s0, const S& s1) { a.EmitDestSrcSrc(op, dest, s0, s1, false, 0b11); };
    a.EmitDclGlobalFlags(kRefactoringAllowed);
    a.EmitDclSampler(0, 0, 0);
    a.EmitDclResource(DxbcResourceDimension::kTexture2D, DxbcReturnType::kFloat, 0, 0, 0);
    a.EmitDclInputPsSiv(DxbcInterpolationMode::kLinearNoPerspective,
                        D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0), DxbcName::kPosition);
    a.EmitDclOutput(D::O(0));
    a.EmitDclTemps(13);
    // r0.xy: the last texel's coordinates, from the source's size (the texel-size constants are not read: vkd3d
    // would want a whole 16-byte constant buffer where the root signature has two values).
    a.EmitDestSrcSrc(Op::kResInfo, D::R(0, kX | kY), S::LU(0), S::T(0, 0));
    // Without a return-type modifier resinfo gives the size as floats, hence the conversion. After
    // the subtraction below, a 640-wide source has 639 as its last x.
    a.EmitDestSrc(Op::kFToI, D::R(0, kX | kY), S::R(0));
    int2(Op::kIAdd, D::R(0, kX | kY), S::R(0), S::LI(-1));
    a.EmitDestSrc(Op::kFToI, D::R(1, kX | kY), S::V(0));
    // r3 M, r4 N, r5 S, r6 W, r7 E.
    const int32_t offsets[5][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    // Clamping repeats the border texel: at x = 0 the west neighbour is -1 and becomes 0, the
    // pixel itself. The arithmetic must be signed for this, as an unsigned -1 would be clamped to
    // the far edge instead.
    for (uint32_t i = 0; i < 5; ++i) {
      int2(Op::kIAdd, D::R(2, kX | kY), S::R(1), S::LI(offsets[i][0], offsets[i][1], 0, 0));
      int2(Op::kIMax, D::R(2, kX | kY), S::R(2), S::LI(0));
      int2(Op::kIMin, D::R(2, kX | kY), S::R(2), S::R(0));
      a.EmitMov(D::R(2, kZ | kW), S::LU(0));
      a.EmitDxbcInstructionB(D::R(3 + i), S::R(2), S::T(0, 0));
    }
    // The zero in w keeps alpha out of the dp4.
    const S weights = S::LF(0.299f, 0.587f, 0.114f, 0.0f);
    // Lumas: r8 = (M, N, S, W), r9.x = E.
    for (uint32_t i = 0; i < 4; ++i) a.EmitDp4(D::R(8, 1u << i), S::R(3 + i), weights);
    a.EmitDp4(D::R(9, kX), S::R(7), weights);
    // r9.y gathers the minimum and r9.z the maximum, starting from M and N. S and W follow in the
    // loop, and E comes last because it lives in r9.x.
    a.EmitDestSrcSrc(Op::kMin, D::R(9, kY), r(8, 0), r(8, 1));
    a.EmitDestSrcSrc(Op::kMax, D::R(9, kZ), r(8, 0), r(8, 1));
    for (uint32_t c : {2u, 3u}) {
      a.EmitDestSrcSrc(Op::kMin, D::R(9, kY), r(9, 1), r(8, c));
      a.EmitDestSrcSrc(Op::kMax, D::R(9, kZ), r(9, 2), r(8, c));
    }
    a.EmitDestSrcSrc(Op::kMin, D::R(9, kY), r(9, 1), r(9, 0));
    a.EmitDestSrcSrc(Op::kMax, D::R(9, kZ), r(9, 2), r(9, 0));
    // r9.y range, r9.z threshold, r9.w edge.
    a.EmitDestSrcSrc(Op::kAdd, D::R(9, kY), r(9, 2), -r(9, 1));
    // This overwrites the maximum in r9.z, so the range in r9.y must be computed first. The
    // threshold is an eighth of the brightest luma but at least 0.0312: a maximum of 0.8 gives
    // 0.1, while 0.2 gives 0.025 and is raised to 0.0312.
    a.EmitDestSrcSrc(Op::kMul, D::R(9, kZ), r(9, 2), S::LF(0.125f));
    a.EmitDestSrcSrc(Op::kMax, D::R(9, kZ), r(9, 2), S::LF(0.0312f));
    // The comparison yields all ones or zero, which the final movc tests. A range equal to the
    // threshold counts as an edge.
    a.EmitDestSrcSrc(Op::kGE, D::R(9, kW), r(9, 1), r(9, 2));
    // r10.x = N + S - 2M, r10.y = W + E - 2M, r10.z: across north-south.
    a.EmitDestSrcSrc(Op::kAdd, D::R(10, kX), r(8, 1), r(8, 2));
    a.EmitDestSrcSrcSrc(Op::kMAd, D::R(10, kX), r(8, 0), S::LF(-2.0f), r(10, 0));
    a.EmitDestSrcSrc(Op::kAdd, D::R(10, kY), r(8, 3), r(9, 0));
    a.EmitDestSrcSrcSrc(Op::kMAd, D::R(10, kY), r(8, 0), S::LF(-2.0f), r(10, 1));
    // Compares how sharply luma bends along each axis; on a tie the north-south pair wins.
    a.EmitDestSrcSrc(Op::kGE, D::R(10, kZ), r(10, 0).Abs(), r(10, 1).Abs());
    // Both pair sums are computed and the movc picks one, so no branch is needed: N + S in r11, W
    // + E in r12.
    a.EmitDestSrcSrc(Op::kAdd, D::R(11), S::R(4), S::R(5));
    a.EmitDestSrcSrc(Op::kAdd, D::R(12), S::R(6), S::R(7));
    a.EmitDestSrcSrcSrc(Op::kMovC, D::R(11), r(10, 2), S::R(11), S::R(12), false, 0b001);
    // r12 can be reused for half the centre only now that the movc has consumed W + E. The result
    // is M / 2 plus a quarter of each chosen neighbour, so the weights add up to 1.
    a.EmitDestSrcSrc(Op::kMul, D::R(12), S::R(3), S::LF(0.5f));
    a.EmitDestSrcSrcSrc(Op::kMAd, D::R(11), S::R(11), S::LF(0.25f), S::R(12));
    // The blend above covered alpha too; this puts the centre's alpha back.
    a.EmitMov(D::R(11, kW), r(3, 3));
    // Pixels that are not on an edge get the centre texel exactly as loaded.
    a.EmitDestSrcSrcSrc(Op::kMovC, D::O(0), r(9, 3), S::R(11), S::R(3), false, 0b001);
    a.EmitNoOperands(Op::kRet);
    stat.temp_register_count = 13;
    static constexpr DxbcRdefBinding kBindings[] = {{"linear_clamp", 3, 0, 0, 0, 0, 1, 0, 0, 0}, kSourceTexture};
    DxbcRdef rdef = Rdef(0xFFFF);
    rdef.bindings = kBindings;
    rdef.binding_count = 2;
    return Assemble(kDxbcVersionPixel51, rdef, {kPixelPositionIn}, {kTargetOut}, std::move(code), stat);
  }();
  return shader;
}

// Packs each RGBA8 texel back into its 32-bit word, red in the lowest byte, and reads that word as
// 10:10:10:2. Bytes (0xFF, 0x03, 0x00, 0xC0) form 0xC00003FF, whose fields are 1023, 0, 0 and 3,
// so the output is (1, 0, 0, 1).
const std::vector<uint32_t>& Reinterpret8888As2101010PixelShader() {
  static const std::vector<uint32_t> shader = [] {
    std::vector<uint32_t> code;
    DxbcStatistics stat = {};
    DxbcCodeWriter a(&code, &stat);
    auto r = [](uint32_t reg, uint32_t component) { return S::R(reg, DxbcSwizzleReplicate(component)); };
    a.EmitDclGlobalFlags(kRefactoringAllowed);
    a.EmitDclResource(DxbcResourceDimension::kTexture2D, DxbcReturnType::kFloat, 0, 0, 0);
    a.EmitDclInputPsSiv(DxbcInterpolationMode::kLinearNoPerspective,
                        D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0), DxbcName::kPosition);
    a.EmitDclOutput(D::O(0));
    a.EmitDclTemps(2);
    a.EmitDestSrc(Op::kFToU, D::R(0, kX | kY), S::V(0));
    a.EmitMov(D::R(0, kZ | kW), S::LU(0));
    a.EmitDxbcInstructionB(D::R(0), S::R(0), S::T(0, 0));
    // Recovers the stored byte from the normalised value. Adding 0.5 before the truncation rounds
    // to nearest, so a product that lands just under 127 still gives 127 and not 126.
    a.EmitDestSrcSrcSrc(Op::kMAd, D::R(0), S::R(0), S::LF(255.0f), S::LF(0.5f));
    a.EmitDestSrc(Op::kFToU, D::R(0), S::R(0));
    a.EmitDestSrcSrc(Op::kIShL, D::R(0, kY | kZ | kW), S::R(0), S::LU(0, 8, 16, 24), false, 0b11);
    // Red already sits in bits 0 to 7, so the three shifted channels are merged into r0.x.
    for (uint32_t c : {1u, 2u, 3u}) a.EmitDestSrcSrc(Op::kOr, D::R(0, kX), r(0, 0), r(0, c), false, 0b11);
    a.EmitDestSrcSrc(Op::kUShR, D::R(1), r(0, 0), S::LU(0, 10, 20, 30), false, 0b11);
    // Each shift leaves the higher fields above its own; the mask removes them. The top field is
    // two bits wide, hence 3.
    a.EmitDestSrcSrc(Op::kAnd, D::R(1), S::R(1), S::LU(0x3FF, 0x3FF, 0x3FF, 3), false, 0b11);
    a.EmitDestSrc(Op::kUToF, D::R(1), S::R(1));
    a.EmitDestSrcSrc(Op::kMul, D::O(0), S::R(1), S::LF(1.0f / 1023, 1.0f / 1023, 1.0f / 1023, 1.0f / 3));
    a.EmitNoOperands(Op::kRet);
    stat.temp_register_count = 2;
    DxbcRdef rdef = Rdef(0xFFFF);
    rdef.bindings = &kSourceTexture;
    rdef.binding_count = 1;
    return Assemble(kDxbcVersionPixel51, rdef, {kPixelPositionIn}, {kTargetOut}, std::move(code), stat);
  }();
  return shader;
}

namespace {

// The depth copy: depth and stencil of the destination pixel's source pixel (single-sampled: ld; multisampled:
// sample 0 with ld_ms) into target 0 as depth and target 1 as (depth, stencil / 255, 0, 1).
std::vector<uint32_t> AssembleDepthCopy(bool multisampled) {
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  // The declared dimension, the load instruction and the reflection's view dimension all depend on
  // `multisampled` and must go together.
  const DxbcResourceDimension dimension =
      multisampled ? DxbcResourceDimension::kTexture2DMS : DxbcResourceDimension::kTexture2D;
  a.EmitDclGlobalFlags(kRefactoringAllowed);
  a.EmitDclResource(dimension, DxbcReturnType::kFloat, 0, 0, 0);
  a.EmitDclResource(dimension, DxbcReturnType::kUInt, 1, 1, 1);
  a.EmitDclInputPsSiv(DxbcInterpolationMode::kLinearNoPerspective,
                      D::Indexed(DxbcOperandType::kInput, kX | kY, 1, 0), DxbcName::kPosition);
  a.EmitDclOutput(D::O(0));
  a.EmitDclOutput(D::O(1));
  a.EmitDclTemps(3);
  a.EmitDestSrc(Op::kFToU, D::R(0, kX | kY), S::V(0));
  a.EmitMov(D::R(0, kZ | kW), S::LU(0));
  if (multisampled) {
    // ld_ms takes the sample index as an extra operand, here 0; the samples are not averaged.
    a.EmitDxbcInstructionA(D::R(1), S::R(0), S::T(0, 0), S::LU(0));
    a.EmitDxbcInstructionA(D::R(2), S::R(0), S::T(1, 1), S::LU(0));
  } else {
    a.EmitDxbcInstructionB(D::R(1), S::R(0), S::T(0, 0));
    a.EmitDxbcInstructionB(D::R(2), S::R(0), S::T(1, 1));
  }
  a.EmitMov(D::O(0), S::R(1, DxbcSwizzleReplicate(0)));
  // A D3D stencil view delivers the stencil in the green channel, so y is the component to
  // convert. The next lines then put depth in r2.x and scale y, so a stencil of 51 comes out as
  // 0.2.
  a.EmitDestSrc(Op::kUToF, D::R(2, kY), S::R(2));
  a.EmitMov(D::R(2, kX), S::R(1, DxbcSwizzleReplicate(0)));
  a.EmitDestSrcSrc(Op::kMul, D::R(2, kY), S::R(2), S::LF(1.0f / 255.0f));
  a.EmitMov(D::R(2, kZ | kW), S::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.EmitMov(D::O(1), S::R(2));
  a.EmitNoOperands(Op::kRet);
  stat.temp_register_count = 3;
  // D3D_SRV_DIMENSION_TEXTURE2D (4) or TEXTURE2DMS (6, no sample count given).
  const uint32_t view = multisampled ? 6 : 4, samples = multisampled ? 0 : ~0u;
  // Depth is a float view at t0 and stencil an integer view at t1, in the order of the two
  // resource declarations above.
  const DxbcRdefBinding views[] = {{"depth", 2, 5, view, samples, 0, 1, 0xC, 0, 0},
                                   {"stencil", 2, 4, view, samples, 1, 1, 0xC, 0, 1}};
  DxbcRdef rdef = Rdef(0xFFFF);
  rdef.bindings = views;
  rdef.binding_count = 2;
  return Assemble(kDxbcVersionPixel51, rdef, {kPixelPositionIn},
                  {kTargetOut, {"SV_Target", 1, 0, C::kFloat32, 1, kDxbcMaskAll, 0}}, std::move(code), stat);
}

}  // namespace

// Two variants exist because the texture dimension is fixed in the bytecode; each is assembled on
// its first call and kept.
const std::vector<uint32_t>& DepthCopyPixelShader() {
  static const std::vector<uint32_t> shader = AssembleDepthCopy(false);
  return shader;
}

const std::vector<uint32_t>& DepthCopyMsaaPixelShader() {
  static const std::vector<uint32_t> shader = AssembleDepthCopy(true);
  return shader;
}

// Expects at least width * height pixels, row by row from the top. Results go into a separate
// array, since every pixel must see its neighbours unfiltered.
std::vector<std::array<float, 4>> FxaaReference(std::span<const std::array<float, 4>> pixels, uint32_t width,
                                                uint32_t height) {
  // Signed 64-bit coordinates let callers pass -1 for a neighbour outside the image; the callers
  // widen x and y before subtracting, as an unsigned 0 - 1 would wrap and clamp to the wrong
  // border.
  auto at = [&](int64_t x, int64_t y) -> const std::array<float, 4>& {
    x = std::clamp<int64_t>(x, 0, int64_t(width) - 1);
    y = std::clamp<int64_t>(y, 0, int64_t(height) - 1);
    return pixels[size_t(y) * width + size_t(x)];
  };
  auto luma = [](const std::array<float, 4>& c) { return c[0] * 0.299f + c[1] * 0.587f + c[2] * 0.114f; };
  std::vector<std::array<float, 4>> out(pixels.size());
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto &m = at(x, y), &n = at(x, int64_t(y) - 1), &s = at(x, y + 1), &w = at(int64_t(x) - 1, y),
                 &e = at(x + 1, y);
      const float lm = luma(m), ln = luma(n), ls = luma(s), lw = luma(w), le = luma(e);
      const float lo = std::min({lm, ln, ls, lw, le}), hi = std::max({lm, ln, ls, lw, le});
      std::array<float, 4>& result = out[size_t(y) * width + x];
      // Starting from the centre pixel covers two cases at once: pixels below the threshold are
      // left as they are, and alpha is kept because the blend writes only three channels.
      result = m;
      // The exact opposite of the shader's greater-or-equal test, so a range equal to the
      // threshold is filtered in both.
      if (hi - lo < std::max(hi * 0.125f, 0.0312f)) continue;
      const bool across_north_south = std::fabs(ln + ls - 2 * lm) >= std::fabs(lw + le - 2 * lm);
      const auto &a = across_north_south ? n : w, &b = across_north_south ? s : e;
      // With a centre of 1 and both chosen neighbours at 0, the channel becomes 0.5.
      for (int c = 0; c < 3; ++c) result[c] = m[c] * 0.5f + (a[c] + b[c]) * 0.25f;
    }
  }
  return out;
}

// Translates the shader to SPIR-V with vkd3d-compiler and validates the result with spirv-val. An
// empty string means both accepted it; otherwise the text names the step that failed along with
// its output. Both tools are run from fixed paths under /usr/bin, and one that cannot be started
// counts as a failure.
std::string Vkd3dCompilerVerdict(const std::vector<uint32_t>& words) {
  char name[] = "/tmp/dxbc_test_shader_XXXXXX";
  // mkdtemp replaces the X characters in place, so the name has to be a writable array and is read
  // only after the call.
  if (!mkdtemp(name)) return "no temporary folder";
  const std::filesystem::path dir = name;
  {
    std::FILE* f = std::fopen((dir / "shader.dxbc").c_str(), "wb");
    if (!f) return "cannot write the shader";
    std::fwrite(words.data(), 4, words.size(), f);
    // Closing flushes the buffered words to disk before the compiler opens the file.
    std::fclose(f);
  }
  const auto compiled = test_support::RunChild({"/usr/bin/vkd3d-compiler", "-x", "dxbc-tpf", "-b", "spirv-binary",
                                                "-o", (dir / "shader.spv").string(), (dir / "shader.dxbc").string()});
  std::string verdict;
  if (!compiled.started || compiled.exit_code != 0) {
    verdict = "vkd3d-compiler: " + compiled.error + compiled.err;
  } else if (compiled.err.find("fixme") != std::string::npos) {
    verdict = "vkd3d-compiler: " + compiled.err;
  } else {
    // Reached only after a clean compile, so the SPIR-V file is there to be validated.
    const auto validated =
        test_support::RunChild({"/usr/bin/spirv-val", "--target-env", "vulkan1.1", (dir / "shader.spv").string()});
    if (!validated.started || validated.exit_code != 0) verdict = "spirv-val: " + validated.out + validated.err;
  }
  std::filesystem::remove_all(dir);
  return verdict;
}

// Makes 192 bytes: a 0x40-byte header and 0x80 bytes after it. The content is a pattern, not real
// shader code; the same arguments give the same bytes, and two different seeds differ in every
// byte from 12 onwards.
std::vector<uint8_t> GuestShaderContainer(bool vertex, uint8_t seed) {
  std::vector<uint8_t> c(0x40 + 0x80);
  c[0] = 0x10, c[1] = 0x2A, c[2] = 0x11, c[3] = vertex ? 1 : 0;
  // These are the low bytes of big-endian 32-bit values at offsets 4 and 8, giving 0x40 and 0x80,
  // the two sizes added up above. Their upper bytes stay 0 from the vector's initialisation.
  c[7] = 0x40, c[11] = 0x80;
  // Starts at 12 to leave the fields above intact. The sum wraps to a byte: with seed 5, byte 12
  // is 5 + 444 = 449, stored as 193.
  for (size_t i = 12; i < c.size(); ++i) c[i] = uint8_t(seed + i * 37);
  return c;
}

}  // namespace aerolith::native::test_shaders
