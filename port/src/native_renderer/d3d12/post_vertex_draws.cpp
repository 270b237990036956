/*
 * Issues a qualifying draw a second time so that its triangles land in the capture buffer.
 * CapturePostVertexDraw filters the draw, derives the triangle count, gets a pipeline and then
 * room from PostVertexCapture::Append, and records the draw before restoring the pipeline.
 * Pipeline looks up or builds the stream-output pipeline, whose geometry shader
 * PostVertexStreamOutShader assembles in memory as a DXBC container. The TEXCOORD index chosen
 * from the shader key links these steps: it selects the geometry shader and names the output the
 * vertex shader must have.
 */
#include "native_renderer/d3d12/post_vertex_draws.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/d3d12/pipeline_cache.h"
#include "native_renderer/d3d12/shader_loading.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::native {

namespace {

using namespace ziv::graphics;

constexpr uint32_t kDeviceDeclaration = 0x2D10;
constexpr uint32_t kOpcodeDclGsOutputPrimitiveTopology = 92;
constexpr uint32_t kOpcodeDclGsInputPrimitive = 93;
constexpr uint32_t kPrimitiveTriangle = 3;
constexpr uint32_t kTopologyTriangleStrip = 5;
constexpr uint32_t kMaxTriangles = 0x71C71C7;  // triangles x 36 bytes stays within 32 bits
constexpr uint32_t kStreamOutIndex = 15;

// The output signature of stream 0 (OSG5): 7 words an element.
void WriteOutputSignature5(std::vector<uint32_t>& words, const DxbcSignatureElement& e) {
  const size_t base = words.size();
  words.push_back(1);
  words.push_back(8);
  const size_t record = words.size();
  words.resize(record + 7);
  words[record + 2] = e.semantic_index;
  words[record + 3] = e.system_value;
  words[record + 4] = uint32_t(e.component_type);
  words[record + 5] = e.reg;
  words[record + 6] = uint32_t(e.mask) | uint32_t(e.read_write_mask) << 8;
  // The name is appended last because it follows the record. Since C++17 the right side of an
  // assignment is evaluated first, so the vector may grow in the call without leaving the
  // subscript stale.
  words[record + 1] = DxbcAppendString(words, base, e.name);
}

}  // namespace

// A result of zero or more marks a world draw for the caller. Index 0 is never returned here;
// CapturePostVertexDraw sets it itself for the square-target shaders.
int32_t PostVertexOutputIndex(uint64_t key) {
  static constexpr uint64_t kWorld[] = {0x008A68F78E2E3502, 0x18B4F69400B7F0AF, 0x32EAA2870BB32915,
                                        0x406390546D9691FA, 0x4F17209D364D5B51, 0x770469DDF5AB09DC,
                                        0x9A62E7C65051447A, 0x9B2F97272E1F510B, 0xC20921D0DBBD2F1F,
                                        0xC687EB65D635C5D7, 0xE57FB2C0DC954BAA, 0xEC4D2CD998957026};
  if (std::find(std::begin(kWorld), std::end(kWorld), key) != std::end(kWorld)) return 1;
  if (key == 0x2C45BFFE76D77398) return 2;
  return -1;
}

bool IsSquareTargetShader(uint64_t key) { return key == 0x57A00D4EB3BF4C31 || key == 0xC7C0E381A3C9B79E; }

std::vector<uint32_t> PostVertexStreamOutShader(uint32_t index) {
  const uint32_t reg = index + 1;
  constexpr uint32_t kXyz = kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ;
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  a.EmitDclInput(DxbcDestOperand::Indexed(DxbcOperandType::kInput, kXyz, 2, 3, reg));
  // A raw declaration token: the opcode in the low 11 bits, its value from bit 11 and a length of
  // one word from bit 24. Here 93 | 3 << 11 | 1 << 24 gives 0x0100185D.
  code.push_back(kOpcodeDclGsInputPrimitive | kPrimitiveTriangle << 11 | 1u << 24);
  a.EmitDclStream(0);
  code.push_back(kOpcodeDclGsOutputPrimitiveTopology | kTopologyTriangleStrip << 11 | 1u << 24);
  a.EmitDclOutput(DxbcDestOperand::O(0, kXyz));
  a.EmitDclMaxOutputVertexCount(3);
  for (uint32_t v = 0; v < 3; ++v) {
    a.EmitMov(DxbcDestOperand::O(0, kXyz), DxbcSrcOperand::Indexed(DxbcOperandType::kInput, 2, v, reg, {}));
    a.EmitEmitStream(0);
  }
  // The cut ends the strip after one triangle, so each input triangle comes out as exactly three
  // vertices, 36 bytes.
  a.EmitCutStream(0);
  a.EmitNoOperands(DxbcOpcode::kRet);

  // SV_Position is listed although the shader does not read it (its last mask is 0), so that
  // register 0 stays the position, as in the vertex shader's output.
  const std::vector<DxbcSignatureElement> inputs = {
      {"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, 0, 0xF, 0},
      {"TEXCOORD", index, 0, DxbcComponentType::kFloat32, reg, kXyz, kXyz}};
  const DxbcSignatureElement output = {"TEXCOORD", kStreamOutIndex, 0, DxbcComponentType::kFloat32, 0, kXyz, 0};
  std::vector<uint32_t> words;
  DxbcContainerBuilder builder(&words);
  builder.Begin(5);
  builder.BeginChunk(DxbcFourCC('R', 'D', 'E', 'F'));
  DxbcRdef rdef;
  rdef.program_type = 0x4753;
  DxbcWriteRdef(words, rdef);
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('I', 'S', 'G', 'N'));
  DxbcWriteSignature(words, inputs.data(), inputs.size());
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('O', 'S', 'G', '5'));
  WriteOutputSignature5(words, output);
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('S', 'H', 'E', 'X'));
  words.push_back(kDxbcVersionGeometry51);
  // The length word counts itself and the version word, hence the 2.
  words.push_back(uint32_t(code.size() + 2));
  words.insert(words.end(), code.begin(), code.end());
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('S', 'T', 'A', 'T'));
  const uint32_t* stat_words = reinterpret_cast<const uint32_t*>(&stat);
  words.insert(words.end(), stat_words, stat_words + sizeof(stat) / 4);
  builder.EndChunk();
  builder.Finish();
  return words;
}

ID3D12PipelineState* PostVertexDraws::Pipeline(const PostVertexDraw& draw, uint32_t index, uint32_t mask) {
  const uint32_t declaration_address = ReadCapturedBe32(draw.guest_base, draw.device + kDeviceDeclaration);
  const auto& declaration = DecodeVertexDeclaration(draw.guest_base, declaration_address);
  // Hashed as raw bytes, so it must have no padding; the assert below holds it to three 8-byte
  // fields. `index` and `mask` can stay out because the caller derives both from vertex_key.
  struct {
    uint64_t vertex_key;
    int64_t strip_cut;
    uint64_t elements;
  } block = {draw.vertex_key, draw.strip_cut,
             XXH3_64bits(declaration.elements.data(), declaration.elements.size() * sizeof(declaration.elements[0]))};
  static_assert(sizeof(block) == 24);
  const uint64_t key = XXH3_64bits(&block, sizeof(block));
  if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second.Get();

  const std::vector<uint8_t>* vertex_shader = shaders_->LoadShader(draw.vertex_key, true);
  if (!vertex_shader) return nullptr;  // nothing remembered: asked again on the next draw
  std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
  BuildInputLayout(draw.guest_base, declaration_address, *vertex_shader, layout, nullptr);
  // Inserted before the checks: a rejected contract or a failed creation then leaves a null entry,
  // which the lookup above returns, so such a key is logged once and not tried again.
  auto& entry = pipelines_[key];
  if (!FindDxbcOutput(*vertex_shader, "TEXCOORD", index, mask)) {
    ZIV_ERROR(ziv::log::core(), "native: post-VS contract rejected: VS {:016X} has no float XYZ TEXCOORD{} output",
              draw.vertex_key, index);
    return nullptr;
  }
  // All three are built together and the list does not change afterwards, so `index` must be 0 to
  // 2.
  if (shaders_by_index_.empty()) {
    for (uint32_t i = 0; i < 3; ++i) shaders_by_index_.push_back(PostVertexStreamOutShader(i));
  }
  const std::vector<uint32_t>& gs = shaders_by_index_[index];
  // Has to match the output signature of the geometry shader: TEXCOORD15, three components from X,
  // into buffer 0 at 12 bytes a vertex.
  static const D3D12_SO_DECLARATION_ENTRY kEntry = {0, "TEXCOORD", kStreamOutIndex, 0, 3, 0};
  static const UINT kStride = PostVertexCapture::kVertexStride;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_signature_;
  desc.VS = {vertex_shader->data(), vertex_shader->size()};
  desc.GS = {gs.data(), gs.size() * sizeof(uint32_t)};
  desc.StreamOutput = {&kEntry, 1, &kStride, 1, D3D12_SO_NO_RASTERIZED_STREAM};
  desc.SampleMask = 0xFFFFFFFF;
  // The zeroed description leaves depth and stencil off, but zero is no valid choice for these
  // enums, so each is set explicitly.
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
  desc.DepthStencilState.StencilReadMask = desc.DepthStencilState.StencilWriteMask = 0xFF;
  desc.DepthStencilState.FrontFace = desc.DepthStencilState.BackFace = {
      D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP, D3D12_COMPARISON_FUNC_ALWAYS};
  desc.InputLayout = {layout.data(), uint32_t(layout.size())};
  desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE(draw.strip_cut);
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.SampleDesc = {1, 0};
  NotePostVertexPsoCreate();
  const HRESULT result = device_->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&entry));
  if (FAILED(result)) {
    ZIV_ERROR(ziv::log::core(), "native: post-VS pipeline vs={:016X} failed {:08X}", draw.vertex_key,
              uint32_t(result));
    entry.Reset();
  }
  return entry.Get();
}

bool PostVertexDraws::CapturePostVertexDraw(const PostVertexDraw& draw, PostVertexCapture* capture,
                                            ID3D12GraphicsCommandList* list) {
  int32_t index = PostVertexOutputIndex(draw.vertex_key);
  uint32_t mask = 7;
  const bool world = index >= 0;
  if (!world) {
    const bool square = IsSquareTargetShader(draw.vertex_key) && draw.colour_bound && draw.colour_format_code == 4 &&
                        draw.colour_width == draw.colour_height;
    if (!square) return false;
    index = 0, mask = 1;
  }
  // World draws need the capture frame as well; square-target draws need only `armed`.
  if (!draw.armed || (world && !draw.rt_capture_frame)) return false;
  if (draw.nodraw_format >= 0 && draw.colour_bound && draw.colour_format_code == uint32_t(draw.nodraw_format)) {
    return false;
  }
  if (!capture || !draw.current_pipeline) return false;
  const bool strip = draw.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
  if (!strip && draw.topology != D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST) return false;
  if (world && !draw.depth_bound) return false;
  // A strip of 5 gives 3 triangles and a list of 8 gives 2, its odd vertices ignored. For a strip
  // with cut indices this is an upper bound, and the filled size then tells the real amount.
  const uint32_t triangles = draw.count < 3 ? 0 : strip ? draw.count - 2 : draw.count / 3;
  if (triangles < 1 || triangles > kMaxTriangles) return false;

  ID3D12PipelineState* pipeline = Pipeline(draw, uint32_t(index), mask);
  if (!pipeline) return false;
  // Room is taken only once the pipeline exists, so a draw without one uses no space and is not
  // counted as dropped.
  const PostVertexCapture::Room room = capture->Append(triangles * 3, draw.vertex_key, 0);
  if (!room.ok) return false;
  // Only the pipeline and the stream-output target change; root arguments, vertex and index
  // buffers and topology are still those of the draw just issued.
  list->SetPipelineState(pipeline);
  list->SOSetTargets(0, 1, &room.view);
  if (draw.indexed) {
    // One instance, because the room was sized for one.
    list->DrawIndexedInstanced(draw.count, 1, draw.start, draw.base_vertex, 0);
  } else {
    list->DrawInstanced(draw.count, 1, draw.start, 0);
  }
  list->SOSetTargets(0, 0, nullptr);
  list->SetPipelineState(draw.current_pipeline);
  return true;
}

}  // namespace aerolith::native
