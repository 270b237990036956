// Containers of the translator for vertex, domain and pixel shaders of many modifications, through
// vkd3d-compiler, the SPIR-V validator and libvkd3d-shader's signature reader.
#include <gtest/gtest.h>

#include <cstring>

#include "dxbc_harness.h"
#include "dxbc_translator_test_access.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics::test {
namespace {

using T = DxbcShaderTranslator;
using Type = T::HostVertexShaderType;

// The container and the error list of one translation, copied together so that a test can run the
// same translator again and still compare both results.
struct Translated {
  std::vector<uint8_t> bytes;
  std::vector<Shader::Error> errors;
};

// Runs one whole translation without processing any guest instruction between StartTranslation and
// CompleteTranslation, so the container holds only what the translator emits on its own. The
// errors are read after CompleteTranslation, so those raised while the container is being put
// together are included. Tests that add bindings or instructions in the middle repeat these calls
// by hand in the same order.
Translated Translate(T& translator, const T::ShaderAnalysis& shader, uint64_t modification) {
  uint32_t registers = shader.register_count;
  translator.BeginTranslation(shader, modification, registers);
  translator.Reset();
  translator.StartTranslation();
  Translated out;
  out.bytes = translator.CompleteTranslation();
  out.errors = translator.translation_errors();
  return out;
}

// A DXBC header is the four-character code, 16 bytes of checksum, a version, the total size and
// then, at byte 28, the chunk count. The chunk offsets follow from byte 32, which is why the tests
// read them from dword 8. The buffer must hold at least 32 bytes, as nothing is checked here.
uint32_t ChunkCount(const std::vector<uint8_t>& bytes) {
  uint32_t count;
  std::memcpy(&count, bytes.data() + 28, 4);
  return count;
}

// One row of the table below. Rows are filled by position and leave off trailing defaults, so a
// field inserted in the middle would silently shift the values of existing rows.
struct Case {
  const char* name;
  bool pixel;
  uint32_t registers;
  uint64_t modification;
  bool dynamic_addressing = false;
  // One bit per colour target, so 0b0101 means targets 0 and 2.
  uint32_t colors = 0;
  bool depth = false;
  bool kills = false;
  bool kill_vertex = false;
  bool rov = false;
};

// Packs a vertex or domain modification: interpolator mask in bits 0 to 15, plane count in 16 to
// 18, then one bit each for the three flags, and the host type from bit 32. For example, Vs(1, 5,
// true, true, false, type) has the low dword 0x1D0001. Nothing is masked, so a plane count above 7
// would spill into the cull flag.
uint64_t Vs(uint32_t interpolators, uint32_t planes, bool cull, bool kill_and, bool point_size, Type type) {
  // The widening to 64 bits must come before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  return interpolators | uint64_t(planes) << 16 | uint64_t(cull) << 19 | uint64_t(kill_and) << 20 |
         uint64_t(point_size) << 21 | uint64_t(uint32_t(type)) << 32;
}
// Packs a pixel modification: interpolator mask in bits 0 to 15, centroid mask in 16 to 31,
// parameter generation in bit 32, its register from bit 33, the point flag in 37 and the depth
// mode from 46. Ps(0b0001, 0, true, 2, true, 0) gives the high dword 0x25, which is 1 + (2 << 1) +
// (1 << 5).
uint64_t Ps(uint32_t interpolators, uint32_t centroid, bool param_gen, uint32_t param_reg, bool point,
            uint32_t depth_mode) {
  return interpolators | uint64_t(centroid) << 16 | uint64_t(param_gen) << 32 | uint64_t(param_reg) << 33 |
         uint64_t(point) << 37 | uint64_t(depth_mode) << 46;
}

// Each row is translated once per vendor and then checked from several sides: the translator's
// errors, the chunk count, the compiler, the resource definitions, the feature flags and the
// conversion to SPIR-V. Most checks are EXPECTs labelled with the row's name, so one bad row
// doesn't hide the others.
TEST(DxbcTranslatorContainer, EveryStageAndModificationIsAcceptedByTheCompilers) {
  const Case cases[] = {
      {"empty vertex shader", false, 0, Vs(0, 0, false, false, false, Type::kVertex)},
      {"vertex index into r0", false, 4, Vs(0b101, 0, false, false, false, Type::kVertex)},
      {"clip planes, kill cull distance, point size", false, 3, Vs(0xFFFF, 2, false, true, true, Type::kVertex),
       false, 0, false, false, true},
      {"cull planes", false, 3, Vs(1, 5, true, true, false, Type::kVertex)},
      {"kill by NaN position", false, 2, Vs(3, 6, false, false, false, Type::kVertex), false, 0, false, false, true},
      {"dynamically addressed registers", false, 8, Vs(1, 0, false, false, false, Type::kVertex), true},
      {"triangle domain, control points", false, 3, Vs(2, 0, false, false, false, Type::kTriangleDomainCPIndexed)},
      {"triangle domain, patch", false, 2, Vs(2, 0, false, false, false, Type::kTriangleDomainPatchIndexed)},
      {"quad domain, control points", false, 2, Vs(0, 0, false, false, false, Type::kQuadDomainCPIndexed)},
      {"quad domain, patch, one register", false, 1, Vs(0, 0, false, false, false, Type::kQuadDomainPatchIndexed)},
      {"pixel, nothing written", true, 2, Ps(0b11, 0, false, 0, false, 0)},
      {"pixel, interpolators and colours", true, 6, Ps(0b1011, 0b0010, false, 0, false, 0), false, 0b0011},
      {"pixel, parameter register", true, 4, Ps(0b0111, 0, true, 1, false, 0), false, 0b0001},
      {"pixel, point parameter", true, 4, Ps(0b0001, 0, true, 2, true, 0), false, 0b1001},
      {"pixel, shader depth", true, 2, Ps(1, 0, false, 0, false, 0), false, 0b0001, true},
      {"pixel, early depth hint", true, 2, Ps(1, 0, false, 0, false, 1), false, 0b0001},
      {"pixel, 24-bit depth truncating", true, 2, Ps(1, 0, false, 0, false, 2), false, 0b0001},
      {"pixel, 24-bit depth rounding with shader depth", true, 2, Ps(1, 0, false, 0, false, 3), false, 0b0001, true,
       true},
      {"pixel, dynamically addressed registers", true, 5, Ps(0b11111, 0, false, 0, false, 0), true, 0b0001},
      // The ordered-access output merger: deferred depth/stencil writes, or none with shader depth or a kill.
      {"ordered access, one target", true, 2, Ps(1, 0, false, 0, false, 0), false, 0b0001, false, false, false,
       true},
      {"ordered access, four targets", true, 2, Ps(1, 0, false, 0, false, 0), false, 0b1111, false, false, false,
       true},
      {"ordered access, shader depth and kill", true, 2, Ps(1, 0, false, 0, false, 0), false, 0b0101, true, true,
       false, true},
  };
  // The switch dispatch, and the if chain used on vendor 0x8086 adapters.
  for (uint32_t vendor : {0x10005u, 0x8086u})
  for (const Case& c : cases) {
    // The ordered-access choice is a constructor argument and not part of the modification, so
    // each row needs its own translator. The last two arguments are 2 on ordered-access rows and 1
    // elsewhere.
    T translator(vendor, false, c.rov, true, true, c.rov ? 2 : 1, c.rov ? 2 : 1);
    T::ShaderAnalysis shader;
    shader.is_pixel_shader = c.pixel;
    shader.register_count = c.registers;
    shader.uses_register_dynamic_addressing = c.dynamic_addressing;
    shader.color_targets_written = c.colors;
    shader.writes_depth = c.depth;
    shader.kills_pixels = c.kills;
    shader.writes_point_size_edge_flag_kill_vertex = c.kill_vertex;
    Translated t = Translate(translator, shader, c.modification);
    EXPECT_TRUE(t.errors.empty()) << c.name;
    // The host type sits from bit 32 up, and this test relies on kVertex being zero there. The
    // pixel check is needed because Ps puts parameter generation in the same bit 32, which would
    // make such a pixel shader look like a domain shader.
    bool domain = !c.pixel && (c.modification >> 32) != 0;
    // A domain shader carries one chunk more than the other stages, its patch constant signature.
    EXPECT_EQ(ChunkCount(t.bytes), domain ? 7u : 6u) << c.name;
    CompilerRun run = RunVkd3dCompiler(t.bytes);
    EXPECT_TRUE(run.ok()) << c.name << ": " << run.compiler.output << run.validator.output;
    // Every fault string becomes a failure of its own, and none of them ends the loop.
    for (const std::string& fault : ResourceDefinitionFaults(t.bytes)) ADD_FAILURE() << c.name << ": " << fault;
    // The feature flags (SFI0, the second-to-last chunk): rasterizer-ordered views exactly on the interlock path.
    const auto* words = reinterpret_cast<const uint32_t*>(t.bytes.data());
    // The offset table starts at dword 8 and holds byte offsets, hence the division by 4. With 6
    // chunks the second-to-last entry is dword 12, with 7 it is dword 13.
    uint32_t sfi0 = words[8 + ChunkCount(t.bytes) - 2] / 4;
    // An ASSERT, since the flags read next mean nothing if this is another chunk. It ends the
    // whole test, not just this row.
    ASSERT_EQ(words[sfi0], DxbcFourCC('S', 'F', 'I', '0')) << c.name;
    // The two dwords skipped are the chunk's code and its size. Comparing for equality also
    // catches the flag being set on a shader that doesn't use ordered access.
    EXPECT_EQ((words[sfi0 + 2] & kDxbcFeatureRasterizerOrderedViews) != 0, c.rov) << c.name;
    SpirvResult spirv = CompileDxbc(t.bytes, c.pixel ? Stage::kPixel : domain ? Stage::kDomain : Stage::kVertex);
    EXPECT_TRUE(spirv.ok()) << c.name << ": " << spirv.messages << spirv.validation;
  }
}

TEST(DxbcTranslatorContainer, SignaturesAsTheCompilerReadsThem) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis pixel;
  pixel.is_pixel_shader = true;
  pixel.register_count = 2;  // interpolator 2's register is not read
  pixel.color_targets_written = 1;
  // Interpolators 0 and 2 are enabled, and the signature packs them: they become TEXCOORD0 in
  // register 0 and TEXCOORD1 in register 1. Both are listed although the shader has only registers
  // 0 and 1. Position and front face then take the next free registers, 2 and 3.
  Translated t = Translate(translator, pixel, Ps(0b0101, 0, false, 0, false, 0));
  bool ok = false;
  std::vector<SignatureEntry> in = ParseInputSignature(t.bytes, &ok);
  ASSERT_TRUE(ok);
  // Stops here on a wrong count, because the entries are indexed below without further checks.
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[0].name, "TEXCOORD");
  EXPECT_EQ(in[1].name, "TEXCOORD");
  EXPECT_EQ(in[1].semantic_index, 1u);
  EXPECT_EQ(in[1].reg, 1u);
  EXPECT_EQ(in[2].name, "SV_Position");
  EXPECT_EQ(in[2].reg, 2u);
  // System values are the D3D_NAME numbers: 1 is the position and, in the vertex part below, 6 is
  // the vertex ID.
  EXPECT_EQ(in[2].system_value, 1u);
  EXPECT_EQ(in[3].name, "SV_IsFrontFace");
  EXPECT_EQ(in[3].reg, 3u);

  T::ShaderAnalysis vertex;
  vertex.register_count = 1;
  // The same translator goes from a pixel to a vertex shader, so this also shows that no pixel
  // inputs are left over: the vertex ID is the only entry.
  t = Translate(translator, vertex, Vs(0, 0, false, false, false, Type::kVertex));
  in = ParseInputSignature(t.bytes, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].name, "SV_VertexID");
  EXPECT_EQ(in[0].system_value, 6u);
}

// The position's interpolation in the shader code: per sample for the 24-bit float depth modes on the
// render-target path (the depth of each sample), never on the ordered-access path, whose shader runs once per pixel
// and computes each sample's depth itself.
TEST(DxbcTranslatorContainer, PositionSampleRateOnlyOnTheRenderTargetPath) {
  // This local type hides the Case above. The last field is the expected result for the path and
  // depth mode before it.
  struct Case {
    bool rov;
    uint32_t depth_mode;
    bool per_sample;
  } cases[] = {{false, 3, true}, {false, 0, false}, {true, 3, false}, {true, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rov << " mode " << c.depth_mode);
    T translator(0x10005, false, c.rov, true, true, 1, 1);
    T::ShaderAnalysis pixel;
    pixel.is_pixel_shader = true;
    pixel.register_count = 1;
    pixel.color_targets_written = 1;
    Translated t = Translate(translator, pixel, Ps(0, 0, false, 0, false, c.depth_mode));
    const auto* words = reinterpret_cast<const uint32_t*>(t.bytes.data());
    const uint32_t chunks = ChunkCount(t.bytes);
    // Marks "not found". The real field is only 4 bits wide, so it can't take this value.
    uint32_t mode = ~0u;
    for (uint32_t i = 0; i < chunks; ++i) {
      uint32_t chunk = words[8 + i] / 4;
      if (words[chunk] != DxbcFourCC('S', 'H', 'E', 'X')) continue;
      // Skips the chunk's code and size. Then code[0] is the program version and code[1] the
      // length in dwords, counting these two, so the instructions start at index 2 and end before
      // code[1].
      const uint32_t* code = words + chunk + 2;
      for (uint32_t at = 2; at < code[1];) {
        uint32_t token = code[at];
        // The opcode is in the low 11 bits and the length normally in bits 24 to 30. Opcode 53,
        // custom data, can be longer than 7 bits allow and keeps its length in the following
        // dword.
        uint32_t length = (token & 0x7FF) == 53 ? code[at + 1] : (token >> 24) & 0x7F;
        // dcl_input_ps_siv of the position (name 1, the last dword).
        if ((token & 0x7FF) == uint32_t(DxbcOpcode::kDclInputPsSiv) && code[at + length - 1] == 1) {
          // The interpolation mode is in bits 11 to 14 of the declaration's opcode token.
          mode = (token >> 11) & 0xF;
        }
        // The length counts the opcode token itself, so this lands on the next instruction.
        at += length;
      }
    }
    // Without this, a shader with no position declaration would pass the rows that expect no
    // per-sample mode.
    ASSERT_NE(mode, ~0u);
    EXPECT_EQ(mode == uint32_t(DxbcInterpolationMode::kLinearNoPerspectiveSample), c.per_sample);
  }
}

// Two user clip planes plus the vertex-kill cull distance: one clip element (xy) and one cull element (z) in the
// first distance register.
TEST(DxbcTranslatorContainer, ClipAndCullDistanceElements) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis vertex;
  vertex.register_count = 1;
  // The cull element is requested by the modification's kill flag alone; the analysis here doesn't
  // set its own vertex-kill field.
  Translated t = Translate(translator, vertex, Vs(0, 2, false, true, false, Type::kVertex));
  const auto* words = reinterpret_cast<const uint32_t*>(t.bytes.data());
  // OSGN is the third chunk of a vertex shader.
  uint32_t osgn = words[8 + 2] / 4;
  ASSERT_EQ(words[osgn], DxbcFourCC('O', 'S', 'G', 'N'));
  const uint32_t* data = words + osgn + 2;
  // A signature chunk starts with the element count and one more dword. Elements follow from dword
  // 2, six dwords each: name offset, semantic index, system value, component type, register and
  // mask.
  ASSERT_EQ(data[0], 3u);
  // Name offsets are in bytes from the start of the chunk's data, not of the container.
  auto name = [&](uint32_t e) { return reinterpret_cast<const char*>(data) + data[2 + e * 6]; };
  EXPECT_STREQ(name(0), "SV_Position");
  EXPECT_STREQ(name(1), "SV_ClipDistance");
  EXPECT_EQ(data[2 + 6 + 4], 1u);                 // register 1, after the position
  // Only the low byte is the declared mask; the byte above it holds a second, read or write mask.
  EXPECT_EQ(data[2 + 6 + 5] & 0xFF, 0b0011u);     // mask xy
  EXPECT_STREQ(name(2), "SV_CullDistance");
  EXPECT_EQ(data[2 + 12 + 4], 1u);
  // Clip and cull share register 1, so their masks must not overlap: two planes take x and y, and
  // the kill distance gets the next component.
  EXPECT_EQ(data[2 + 12 + 5] & 0xFF, 0b0100u);    // mask z
}

// A fatal error is recorded but doesn't stop the translation. Each of the three places that depend
// on the host type reports it once, in the order they run, and the container is still finished
// with the seven chunks of a domain shader.
TEST(DxbcTranslatorContainer, UnsupportedHostTypeIsAFatalErrorAndStillAContainer) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis vertex;
  vertex.register_count = 2;
  Translated t = Translate(translator, vertex, Vs(0, 0, false, false, false, Type::kLineDomainCPIndexed));
  // Must be an ASSERT, because the three messages are read by index next.
  ASSERT_EQ(t.errors.size(), 3u);
  EXPECT_EQ(t.errors[0].message, "Unsupported host vertex shader type in StartVertexOrDomainShader");
  EXPECT_EQ(t.errors[1].message, "Unsupported host vertex shader type in WritePatchConstantSignature");
  EXPECT_EQ(t.errors[2].message, "Unsupported host vertex shader type in WriteShaderCode");
  for (const auto& e : t.errors) EXPECT_TRUE(e.is_fatal);
  EXPECT_EQ(ChunkCount(t.bytes), 7u);
  // The checksum is still right: the header and every chunk are there.
  std::array<uint32_t, 4> checksum = ComputeDxbcChecksum(t.bytes.data(), t.bytes.size());
  // The checksum is stored in bytes 4 to 19, right after the four-character code.
  EXPECT_EQ(std::memcmp(checksum.data(), t.bytes.data() + 4, 16), 0);
  // The next translation starts clean.
  Translated next = Translate(translator, vertex, Vs(0, 0, false, false, false, Type::kVertex));
  EXPECT_TRUE(next.errors.empty());
}

// This shader comes from a single call, with no analysis, modification or BeginTranslation, and
// has the same six chunks as a translated pixel shader.
TEST(DxbcTranslatorContainer, DepthOnlyPixelShader) {
  T translator(0x10005, false, false, true, true, 1, 1);
  std::vector<uint8_t> bytes = translator.TranslateDepthOnlyPixelShader();
  EXPECT_EQ(ChunkCount(bytes), 6u);
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// Registers bindings directly, with no fetch instruction behind them, to check that declaring them
// is enough for a valid container. They must be added between StartTranslation and
// CompleteTranslation, so Translate can't be used.
TEST(DxbcTranslatorContainer, BindfulTexturesAndSamplersAreDeclared) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis pixel;
  pixel.is_pixel_shader = true;
  pixel.register_count = 1;
  pixel.color_targets_written = 1;
  // The modification 1 is the same as Ps(1, 0, false, 0, false, 0): interpolator 0 only.
  translator.BeginTranslation(pixel, 1, 1);
  translator.Reset();
  translator.StartTranslation();
  translator.FindOrAddTextureBinding(0, 1, false);
  // Differs from the binding before it only in the last argument, so one fetch constant is
  // requested in both forms.
  translator.FindOrAddTextureBinding(0, 1, true);
  translator.FindOrAddTextureBinding(3, 2, false);
  translator.FindOrAddTextureBinding(4, 3, false);
  translator.FindOrAddSamplerBinding(0, 1, 1, 0, 0);
  translator.FindOrAddSamplerBinding(3, 1, 1, 1, 3);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  for (const std::string& fault : ResourceDefinitionFaults(bytes)) ADD_FAILURE() << fault;
  SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// Our own reading of the resource definitions (no tool here examines them): every constant-buffer record points
// at its variables, whose names, offsets, sizes, types and used flags follow the system constant table.
TEST(DxbcTranslatorContainer, ResourceDefinitionsReadBack) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis vertex;
  vertex.register_count = 2;
  Translated t = Translate(translator, vertex, Vs(1, 3, false, false, false, Type::kVertex));
  const auto* words = reinterpret_cast<const uint32_t*>(t.bytes.data());
  // The resource definitions are the first chunk, so their offset is the first table entry.
  uint32_t rdef = words[8] / 4;
  ASSERT_EQ(words[rdef], DxbcFourCC('R', 'D', 'E', 'F'));
  const uint32_t* data = words + rdef + 2;
  // Offsets inside the chunk are in bytes from its data. Names are reached through this pointer,
  // and records through the dword pointer with the offset divided by 4.
  const char* base = reinterpret_cast<const char*>(data);
  ASSERT_EQ(data[0], 1u);  // only the system buffer is used
  const uint32_t* cb = data + data[1] / 4;
  EXPECT_STREQ(base + cb[0], "ziv_system_cbuffer");
  ASSERT_EQ(cb[1], uint32_t(T::kSysCount));
  EXPECT_EQ(cb[3], 464u);
  EXPECT_EQ(data[4] >> 16, 0xFFFEu);  // vertex program
  for (const std::string& fault : ResourceDefinitionFaults(t.bytes)) ADD_FAILURE() << fault;
  const uint32_t* variables = data + cb[2] / 4;
  // Bit i stands for entry i of kSystemConstants, and the loop below compares this mask with the
  // flags in the container. It is read after the translation, which fills it.
  uint64_t used = translator.system_constants_used();
  // The three clip planes of the modification need this constant.
  EXPECT_TRUE(used & (uint64_t(1) << T::kSysUserClipPlanes));
  EXPECT_TRUE(used & (uint64_t(1) << T::kSysVertexIndexEndian));
  for (uint32_t i = 0; i < T::kSysCount; ++i) {
    // Variable records are ten dwords apart, of which the first five are read here.
    const uint32_t* v = variables + i * 10;
    EXPECT_STREQ(base + v[0], T::kSystemConstants[i].name);
    EXPECT_EQ(v[1], T::kSystemConstants[i].offset);
    EXPECT_EQ(v[2], T::kSystemConstants[i].size);
    // 2 is the flag for a variable the shader uses. Unused constants stay in the list with 0, so
    // the layout is the same for every shader.
    EXPECT_EQ(v[3], ((used >> i) & 1) ? 2u : 0u) << T::kSystemConstants[i].name;
    // The type record: class, type, rows, columns, elements.
    const uint32_t* type = data + v[4] / 4;
    // Two 16-bit fields share each dword. The element count is 0 for anything that isn't an array,
    // so it is raised to 1: a single four-component vector gives 4 * 4 * 1 = 16 bytes, and an
    // array of six gives 96.
    uint32_t columns = type[1] >> 16, elements = type[2] & 0xFFFF;
    EXPECT_EQ(columns * 4 * std::max(elements, 1u), T::kSystemConstants[i].size) << T::kSystemConstants[i].name;
  }
  // The binding of the buffer: b0, range 0.
  const uint32_t* binding = data + data[3] / 4;
  EXPECT_STREQ(base + binding[0], "ziv_system_cbuffer");
  EXPECT_EQ(binding[5], 0u);
  EXPECT_EQ(binding[9], 0u);
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// A vertex shader reading guest memory (a vertex fetch), a texture and guest memory for writing (an export): the
// resource definitions and declarations list the sampler, then the guest memory view and the textures, then the
// UAV, and every name after the records.
TEST(DxbcTranslatorContainer, VertexShaderResourcesInDeclarationOrder) {
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis vertex;
  vertex.register_count = 2;
  // Marks one export data register as written. Together with the texture result sent to export
  // data below, this is what brings in the writable view.
  vertex.memexport_eM_written = 0b1;
  translator.BeginTranslation(vertex, Vs(0, 0, false, false, false, Type::kVertex), 2);
  translator.Reset();
  translator.StartTranslation();
  ParsedVertexFetchInstruction fetch;
  fetch.result.storage_target = ResultTarget::kRegister;
  fetch.result.storage_index = 1;
  // All four components of r1, the last register the shader's count of 2 allows.
  fetch.result.original_write_mask = 0xF;
  fetch.operand_count = 2;
  // The fetch takes its index from r0.x; the second operand names the vertex fetch constant.
  fetch.operands[0] = Operand(OperandSource::kRegister, 0, "xxxx");
  fetch.operands[1].storage_source = OperandSource::kVertexFetchConstant;
  fetch.attributes.data_format = 6;
  fetch.attributes.stride = 1;
  translator.ProcessVertexFetchInstruction(fetch);
  ParsedTextureFetchInstruction texture = TextureFetch(ucode::FetchOpcode::kTextureFetch, ucode::FetchDimension::k2D);
  // Redirects the helper's default result, so the sampled texel goes to memory export instead of a
  // general register.
  texture.result.storage_target = ResultTarget::kExportData;
  translator.ProcessTextureFetchInstruction(texture);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  // Checked after CompleteTranslation, so errors from both fetches and from writing the container
  // are covered.
  EXPECT_TRUE(translator.translation_errors().empty());
  for (const std::string& fault : ResourceDefinitionFaults(bytes)) ADD_FAILURE() << fault;
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
}

}  // namespace
}  // namespace ziv::graphics::test
