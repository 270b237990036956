// Pipelines of translated shaders: what the key depends on (and the bounded declaration hash), the polygon offset,
// and every state table drawn on lavapipe through vkd3d (blend factors and operations, write masks, depth
// functions, stencil reference, culling and winding, input elements of a guest declaration), read back as pixels.
#include "native_renderer/d3d12/pipeline_state.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "native_renderer/d3d12/fixed_function_state.h"
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/d3d12/shader_loading.h"
#include "native_renderer/shaders/shader_registry.h"
#include "signature_chunks.h"

namespace aerolith::native {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kDeclaration = 0x100;
constexpr uint32_t kPassThrough = 1 | 1 << 16;  // colour and alpha ONE, ZERO, ADD

// Guest memory holding declaration objects.
struct Guest {
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0);
  void Be(uint32_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) memory[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
  }
  // {stream, offset, type, usage, usage index} elements, then the end marker.
  void Declare(uint32_t address, uint32_t count, const std::vector<std::array<uint32_t, 5>>& elements) {
    Be(address + 24, count, 4);
    uint32_t at = address + 52;
    for (const auto& e : elements) {
      Be(at, e[0], 2), Be(at + 2, e[1], 2), Be(at + 4, e[2], 4);
      memory[at + 9] = uint8_t(e[3]), memory[at + 10] = uint8_t(e[4]);
      at += 12;
    }
    Be(at, 0xFF, 2);
  }
};

PipelineRequest TriangleRequest(DXGI_FORMAT target, DXGI_FORMAT depth = DXGI_FORMAT_UNKNOWN) {
  PipelineRequest r;
  r.vertex_key = 1;
  r.pixel_key = 2;
  r.declaration = kDeclaration;
  r.target_formats = {target, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN};
  r.target_count = 1;
  r.depth_format = depth;
  return r;
}

TEST(PipelineKey, FollowsTheStateThatMakesAPipelineAndNothingElse) {
  Guest guest;
  guest.Declare(kDeclaration, 2, {{0, 0, 0x2C23A5, 0, 0}, {0, 8, 0x2C23A5, 5, 0}});
  PipelineGuestState state;
  state.stencil_ref_mask = 0x00FFFF10;
  const PipelineRequest request = TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM);
  PipelineSwitches switches;
  const uint64_t key = PipelineKey(guest.memory.data(), state, request, switches);

  PipelineGuestState ref = state;
  ref.stencil_ref_mask = 0x00FFFF77;  // the reference is dynamic state
  EXPECT_EQ(PipelineKey(guest.memory.data(), ref, request, switches), key);
  PipelineGuestState read_mask = state;
  read_mask.stencil_ref_mask = 0x00FF0F10;
  EXPECT_NE(PipelineKey(guest.memory.data(), read_mask, request, switches), key);
  PipelineSwitches samples = switches;
  samples.sample_count = 4;
  EXPECT_NE(PipelineKey(guest.memory.data(), state, request, samples), key);
  guest.memory[kDeclaration + 52 + 12 + 3] = 12;  // the second element's offset
  EXPECT_NE(PipelineKey(guest.memory.data(), state, request, switches), key);
}

TEST(PipelineKey, AGarbageElementCountHashesAtMost64Elements) {
  Guest guest;
  for (uint32_t i = 0; i < 0x1000; ++i) guest.memory[kDeclaration + 52 + i] = uint8_t(i * 7 + 1);
  const PipelineRequest request = TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM);
  guest.Be(kDeclaration + 24, 64, 4);
  const uint64_t key64 = PipelineKey(guest.memory.data(), {}, request, {});
  guest.Be(kDeclaration + 24, 1000, 4);
  EXPECT_EQ(PipelineKey(guest.memory.data(), {}, request, {}), key64);
  guest.Be(kDeclaration + 24, 63, 4);
  EXPECT_NE(PipelineKey(guest.memory.data(), {}, request, {}), key64);
}

TEST(PipelineDescription, PolygonOffsetAndFieldTables) {
  PipelineGuestState s;
  s.front_scale = 2.0f, s.front_offset = -0.5f, s.back_scale = 8.0f, s.back_offset = 0.25f;
  const struct {
    uint32_t mode;
    D3D12_PRIMITIVE_TOPOLOGY_TYPE topology;
    float slope;
    int32_t bias;
  } offsets[] = {
      {1u << 11, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, 0.125f, -8388608},
      {(1u << 11) | 1, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, 0, 0},
      {((1u << 11) | 1) | (1u << 12), D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, 0.5f, 4194304},
      {(1u << 12) | 2, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE, 0, 0},
      {1u << 13, D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE, 0.125f, -8388608},
      {1u << 11, D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE, 0, 0},
  };
  for (const auto& c : offsets) {
    s.mode_control = c.mode;
    const PolygonOffset o = ComputePolygonOffset(s, c.topology);
    EXPECT_FLOAT_EQ(o.slope_scaled, c.slope) << std::hex << c.mode;
    EXPECT_EQ(o.bias, c.bias) << std::hex << c.mode;
  }
  s.front_offset = std::nanf("");
  s.mode_control = 1u << 11;
  EXPECT_EQ(ComputePolygonOffset(s, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE).bias, 0);

  // Five targets: the fifth is R16G16_FLOAT, unblended, red and green unless target 0 blends without depth writes.
  PipelineGuestState blend;
  blend.blend_control = 0x0101;  // ONE, ONE
  blend.color_mask = 0xFFFF;
  PipelineRequest five = TriangleRequest(DXGI_FORMAT_R32_FLOAT);
  five.target_formats[1] = DXGI_FORMAT_R8G8B8A8_UNORM;
  five.target_count = 5;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  FillPipelineState(blend, five, {}, desc);
  EXPECT_FALSE(desc.BlendState.RenderTarget[0].BlendEnable);  // R32_FLOAT never blends
  EXPECT_TRUE(desc.BlendState.RenderTarget[1].BlendEnable);
  EXPECT_EQ(desc.RTVFormats[4], DXGI_FORMAT_R16G16_FLOAT);
  EXPECT_EQ(desc.BlendState.RenderTarget[4].RenderTargetWriteMask, 3);
  five.target_formats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  FillPipelineState(blend, five, {}, desc);
  EXPECT_EQ(desc.BlendState.RenderTarget[4].RenderTargetWriteMask, 0);
  // Alpha to coverage: the guest bit with two samples or more, else the foliage rule.
  blend.color_control = 0x10;
  PipelineSwitches two;
  two.sample_count = 2;
  EXPECT_TRUE(AlphaToCoverage(blend, two));
  two.alpha_to_coverage = false;
  EXPECT_FALSE(AlphaToCoverage(blend, two));
  two.foliage_antialiasing = true;
  EXPECT_TRUE(AlphaToCoverage(blend, two));
}

// Draws on the device through PipelineStates: the shaders are the test DXBC ones, found in a library by key.
class PipelineDraws : public ziv::test::D3D12DeviceTest {
 protected:
  static constexpr UINT kSize = 4;

  void SetUp() override {
    D3D12DeviceTest::SetUp();
    ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), MainRootSignatureLayout(0), root_signature_));
    // The position shader with the input signature the layout builder reads.
    using testing::Signature1Element;
    const auto& vs = test_shaders::PositionVertexShader();
    const std::vector<uint8_t> vs_bytes(test_shaders::Bytes(vs).begin(), test_shaders::Bytes(vs).end());
    AddShader(1, true,
              testing::WithSignature1(vs_bytes, {{"POSITION", 0, 0, 3, 0, 3}, {"TEXCOORD", 0, 0, 3, 1, 3}},
                                      {{"TEXCOORD", 0, 0, 3, 1, 3}}));
    const auto ps = test_shaders::SolidColourPixelShader({0.5f, 0.5f, 0.5f, 0.5f});
    const auto ps_bytes = test_shaders::Bytes(ps);
    AddShader(2, false, std::vector<uint8_t>(ps_bytes.begin(), ps_bytes.end()));
    ShaderLoadSources sources;
    sources.library = [this] { return &library_; };
    loader_ = std::make_unique<ShaderLoader>(sources);
    pipelines_ = std::make_unique<PipelineStates>(device.Get(), root_signature_.Get(), loader_.get());
    guest_.Declare(kDeclaration, 2, {{0, 0, 0x2C23A5, 0, 0}, {0, 8, 0x2C23A5, 5, 0}});
  }
  void AddShader(uint64_t key, bool vertex, std::vector<uint8_t> dxil) {
    PreShaderEntry e;
    e.key = key;
    e.vertex = vertex;
    e.dxil = std::move(dxil);
    library_.entries.push_back(std::move(e));
  }

  struct Result {
    bool made = false;
    std::vector<uint8_t> pixels;  // kSize x kSize texels of `texel_bytes`
  };
  // Clears the target (and depth-stencil), draws the left half (x < 2) with the pipeline of `state`, reads back.
  Result Draw(const PipelineGuestState& state, const PipelineRequest& request, const PipelineSwitches& switches = {},
              const std::vector<uint8_t>& vertices = {}, uint32_t slot = 0, uint32_t stride = 16,
              uint8_t stencil_ref = 0, uint8_t clear_stencil = 0, float clear_depth = 0.0f,
              const std::function<void()>& before_draw = {}) {
    Result result;
    ID3D12PipelineState* pipeline = pipelines_->GetPipeline(guest_.memory.data(), state, request, switches, 0);
    if (!pipeline) return result;
    result.made = true;
    const DXGI_FORMAT format = request.target_formats[0];
    RenderTarget target = CreateRenderTarget(kSize, kSize, format);
    const float clear[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    list->SetGraphicsRootSignature(root_signature_.Get());
    BindRenderTarget(target, kSize, kSize, clear);
    ComPtr<ID3D12Resource> depth;
    ComPtr<ID3D12DescriptorHeap> dsv_heap;
    if (request.depth_format != DXGI_FORMAT_UNKNOWN) {
      depth = CreateTexture(kSize, kSize, request.depth_format, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL,
                            D3D12_RESOURCE_STATE_DEPTH_WRITE);
      D3D12_DESCRIPTOR_HEAP_DESC heap = {D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
      EXPECT_EQ(device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&dsv_heap)), S_OK);
      D3D12_CPU_DESCRIPTOR_HANDLE dsv;
      dsv_heap->GetCPUDescriptorHandleForHeapStart(&dsv);
      device->CreateDepthStencilView(depth.Get(), nullptr, dsv);
      list->ClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, clear_depth, clear_stencil,
                                  0, nullptr);
      list->OMSetRenderTargets(1, &target.rtv, FALSE, &dsv);
      list->OMSetStencilRef(stencil_ref);
    }
    // The left half as two triangles: position xy, texture coordinate xy.
    const float quad[6][4] = {{-1, -1, 0, 0}, {0, -1, 0, 0}, {-1, 1, 0, 0}, {0, -1, 0, 0}, {0, 1, 0, 0}, {-1, 1, 0, 0}};
    std::vector<uint8_t> bytes = vertices;
    if (bytes.empty()) bytes.assign(reinterpret_cast<const uint8_t*>(quad), reinterpret_cast<const uint8_t*>(quad) + sizeof(quad));
    ComPtr<ID3D12Resource> buffer = CreateUploadBuffer(bytes.data(), bytes.size());
    const D3D12_VERTEX_BUFFER_VIEW view = {buffer->GetGPUVirtualAddress(), UINT(bytes.size()), stride};
    list->IASetVertexBuffers(slot, 1, &view);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    list->SetPipelineState(pipeline);
    if (before_draw) before_draw();
    list->DrawInstanced(6, 1, 0, 0);
    const uint32_t texel = format == DXGI_FORMAT_R32_FLOAT ? 4 : 4;
    result.pixels = ReadTextureBytes(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET, texel);
    return result;
  }
  static uint8_t Red(const Result& r, uint32_t x) { return r.pixels[4 * x]; }

  ComPtr<ID3D12RootSignature> root_signature_;
  PreShaderLibrary library_;
  std::unique_ptr<ShaderLoader> loader_;
  std::unique_ptr<PipelineStates> pipelines_;
  Guest guest_;
};

TEST_F(PipelineDraws, BlendFactorsAndOperationsOnTheDevice) {
  // Source 0.5 (alpha 0.5) over 0.25: red as the device blends it.
  const auto control = [](uint32_t src, uint32_t op, uint32_t dst) {
    return src | op << 5 | dst << 8 | src << 16 | op << 21 | dst << 24;
  };
  const struct {
    const char* name;
    uint32_t blend;
    float red;
  } cases[] = {
      {"pass-through", control(1, 0, 0), 0.5f},
      {"one, one, add", control(1, 0, 1), 0.75f},
      {"source alpha, inverse source alpha", control(6, 0, 7), 0.375f},
      {"subtract", control(1, 1, 1), 0.25f},
      {"reverse subtract", control(1, 4, 1), 0.0f},
      {"min", control(1, 2, 1), 0.25f},
      {"max", control(1, 3, 1), 0.5f},
      {"op 5 is add", control(1, 5, 1), 0.75f},
      {"zero, destination colour", control(0, 0, 8), 0.0625f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineGuestState state;
    state.color_mask = 0xF;
    state.blend_control = c.blend;
    const Result r = Draw(state, TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM));
    ASSERT_TRUE(r.made);
    EXPECT_NEAR(Red(r, 0), c.red * 255.0f, 1.0f);
    EXPECT_NEAR(Red(r, 3), 64, 1.0f);  // outside the quad: the clear colour
  }
  // An R32_FLOAT target never blends, whatever the control says.
  PipelineGuestState additive;
  additive.color_mask = 0xF;
  additive.blend_control = control(1, 0, 1);
  const Result r = Draw(additive, TriangleRequest(DXGI_FORMAT_R32_FLOAT));
  ASSERT_TRUE(r.made);
  float value;
  std::memcpy(&value, r.pixels.data(), 4);
  EXPECT_FLOAT_EQ(value, 0.5f);
}

TEST_F(PipelineDraws, WriteMasksDepthStencilAndCullingOnTheDevice) {
  PipelineGuestState state;
  state.blend_control = kPassThrough;
  state.color_mask = 0x1;  // red only
  Result r = Draw(state, TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM));
  ASSERT_TRUE(r.made);
  EXPECT_NEAR(r.pixels[0], 128, 1);
  EXPECT_NEAR(r.pixels[1], 64, 1);
  EXPECT_NEAR(r.pixels[3], 64, 1);

  // Depth: the quad lies at depth 0, the buffer is cleared to 0. Depth writes stay on (bit 2): vkd3d 1.2 starts a
  // read-only depth pass in a layout the validation layer refuses after a clear.
  const struct {
    const char* name;
    uint32_t depth_control;
    bool no_depth_test;
    bool drawn;
  } depth_cases[] = {
      {"never", 6 | 0 << 4, false, false},      {"less", 6 | 1 << 4, false, false},
      {"less-equal", 6 | 3 << 4, false, true},  {"always", 6 | 7 << 4, false, true},
      {"never, test off", 4 | 0 << 4, false, true}, {"never, kx_native_debug_no_ztest", 6, true, true},
  };
  for (const auto& c : depth_cases) {
    SCOPED_TRACE(c.name);
    PipelineGuestState s;
    s.color_mask = 0xF;
    s.blend_control = kPassThrough;
    s.depth_control = c.depth_control;
    PipelineSwitches switches;
    switches.no_depth_test = c.no_depth_test;
    // The debug switch is fixed for a process and not in the key: a renderer started with it has its own pipelines.
    if (c.no_depth_test) pipelines_ = std::make_unique<PipelineStates>(device.Get(), root_signature_.Get(), loader_.get());
    r = Draw(s, TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_D32_FLOAT), switches);
    ASSERT_TRUE(r.made);
    EXPECT_EQ(Red(r, 0) > 100, c.drawn);
  }

  // Stencil: equal to the reference, masks from RB_STENCILREFMASK (the reference itself is dynamic state).
  const struct {
    const char* name;
    uint8_t ref, clear;
    uint32_t read_mask;
    bool drawn;
  } stencil_cases[] = {{"equal", 5, 5, 0xFF, true}, {"not equal", 6, 5, 0xFF, false},
                       {"equal under the read mask", 0x15, 0x05, 0x0F, true}};
  for (const auto& c : stencil_cases) {
    SCOPED_TRACE(c.name);
    PipelineGuestState s;
    s.color_mask = 0xF;
    s.blend_control = kPassThrough;
    s.depth_control = 1 | 2 | 4 | 7 << 4 | 2 << 8;  // stencil on, depth always, front function EQUAL
    s.stencil_ref_mask = c.read_mask << 8 | 0xFF << 16;
    r = Draw(s, TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_D24_UNORM_S8_UINT), {}, {}, 0, 16, c.ref,
             c.clear);
    ASSERT_TRUE(r.made);
    EXPECT_EQ(Red(r, 0) > 100, c.drawn);
  }

  // Culling: the quad's triangles wind counter-clockwise on screen, front faces while bit 2 is clear.
  const struct {
    const char* name;
    uint32_t mode;
    bool flip;
    bool drawn;
  } cull_cases[] = {{"cull none", 0, false, true},
                    {"cull back, counter-clockwise front", 2, false, true},
                    {"cull front, counter-clockwise front", 1, false, false},
                    {"cull both (3 is none)", 3, false, true},
                    {"cull back, clockwise front", 2 | 4, false, false},
                    {"cull back, clockwise front, flipped", 2 | 4, true, true}};
  for (const auto& c : cull_cases) {
    SCOPED_TRACE(c.name);
    PipelineGuestState s;
    s.color_mask = 0xF;
    s.blend_control = kPassThrough;
    s.mode_control = c.mode;
    PipelineSwitches switches;
    switches.flip_winding = c.flip;
    if (c.flip) pipelines_ = std::make_unique<PipelineStates>(device.Get(), root_signature_.Get(), loader_.get());
    r = Draw(s, TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM), switches);
    ASSERT_TRUE(r.made);
    EXPECT_EQ(Red(r, 0) > 100, c.drawn);
  }
}

TEST_F(PipelineDraws, FixedFunctionStateFromTheGuestDeviceOnTheDevice) {
  // The guest device: viewport x 2 width 2 (the quad's left half then covers column 2 only), stencil reference 5,
  // blend colour red 0.2.
  std::vector<uint8_t> device(0x4000, 0);
  const auto be = [&](uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) device[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  be(0x3058, 2), be(0x305C, 0), be(0x3060, 2), be(0x3064, 4), be(0x306C, std::bit_cast<uint32_t>(1.0f));
  be(0x2880, 0x00FFFF05);
  be(0x2860, std::bit_cast<uint32_t>(0.2f));
  PipelineGuestState s;
  s.color_mask = 0xF;
  s.blend_control = 12 | 0 << 8 | 1 << 16;  // colour: blend factor, zero; alpha: one, zero
  s.depth_control = 1 | 2 | 4 | 7 << 4 | 2 << 8;  // stencil EQUAL
  s.stencil_ref_mask = 0x00FFFF00;
  FixedFunctionState fixed;
  FixedFunctionInputs in;
  in.guest_base = device.data();
  in.colour_width = in.colour_height = kSize;
  in.scissor_enabled = false;
  const Result r = Draw(s, TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_D24_UNORM_S8_UINT), {}, {}, 0, 16,
                        0, 5, 0.0f, [&] {
                          CommandListDynamicState calls(list.Get());
                          fixed.Apply(in, calls);
                        });
  ASSERT_TRUE(r.made);
  for (uint32_t x = 0; x < kSize; ++x) EXPECT_NEAR(Red(r, x), x == 2 ? 0.1f * 255 : 64, 1.0f) << x;
}

TEST_F(PipelineDraws, InputElementsOfAGuestDeclarationFeedTheShader) {
  // Positions as R16G16_SNORM in stream 1 at offset 4 of a 12-byte vertex, after a word the shader does not read.
  guest_.Declare(kDeclaration, 3, {{1, 0, 0x2C83A4, 11, 0}, {1, 4, 0x2C2159, 0, 0}, {1, 8, 0x2C235F, 5, 0}});
  std::vector<uint8_t> vertices;
  const int16_t corners[6][2] = {{-32767, -32767}, {0, -32767}, {-32767, 32767}, {0, -32767}, {0, 32767}, {-32767, 32767}};
  for (const auto& c : corners) {
    const uint8_t v[12] = {0xEE, 0xEE, 0xEE, 0xEE, uint8_t(c[0]), uint8_t(c[0] >> 8), uint8_t(c[1]), uint8_t(c[1] >> 8),
                           0, 0, 0, 0};
    vertices.insert(vertices.end(), v, v + 12);
  }
  PipelineGuestState state;
  state.color_mask = 0xF;
  state.blend_control = kPassThrough;
  PipelineRequest request = TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM);
  const Result r = Draw(state, request, {}, vertices, 1, 12);
  ASSERT_TRUE(r.made);
  for (uint32_t x = 0; x < kSize; ++x) EXPECT_EQ(Red(r, x) > 100, x < 2) << x;
  EXPECT_EQ(pipelines_->created(), 1u);
  // The same state again is the same pipeline.
  EXPECT_TRUE(Draw(state, request, {}, vertices, 1, 12).made);
  EXPECT_EQ(pipelines_->created(), 1u);
}

TEST_F(PipelineDraws, AMissingShaderOrARefusedPipelineIsRemembered) {
  PipelineGuestState state;
  PipelineRequest missing = TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM);
  missing.pixel_key = 99;
  EXPECT_EQ(pipelines_->GetPipeline(guest_.memory.data(), state, missing, {}, 0), nullptr);
  EXPECT_EQ(pipelines_->GetPipeline(guest_.memory.data(), state, missing, {}, 0), nullptr);
  EXPECT_EQ(loader_->cached(), 2u);  // one load each, the miss remembered
  AcceptValidationMessagesSoFar();
  // The device refuses a vertex shader whose container checksum does not fit its bytes.
  const auto vs = test_shaders::Bytes(test_shaders::PositionVertexShader());
  std::vector<uint8_t> broken(vs.begin(), vs.end());
  broken[4] ^= 1;
  AddShader(3, true, broken);
  PipelineRequest refused = TriangleRequest(DXGI_FORMAT_R8G8B8A8_UNORM);
  refused.vertex_key = 3;
  EXPECT_EQ(pipelines_->GetPipeline(guest_.memory.data(), state, refused, {}, 0), nullptr);
  const size_t entries = pipelines_->entries();
  EXPECT_EQ(pipelines_->GetPipeline(guest_.memory.data(), state, refused, {}, 0), nullptr);
  EXPECT_EQ(pipelines_->entries(), entries);
  EXPECT_EQ(pipelines_->created(), 0u);
}

}  // namespace
}  // namespace aerolith::native
