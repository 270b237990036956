// The shared draw resources on lavapipe through vkd3d: each root signature serialised and read back by vkd3d's
// deserialiser against the layout it must have, the whole set made on the device (with test DXBC shaders in
// place of the built-in ones, which this build cannot carry), its failure paths, and the order in which shader
// sources are looked for.
#include "native_renderer/d3d12/draw_resources.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>

#include "d3d12/device.h"
#include "d3d12_test_device.h"
#include "draw_resource_heaps.h"
#include "dxbc_builder.h"
#include "log_lines.h"
#include "native_renderer/d3d12/blit_shaders.h"
#include "native_renderer/d3d12/builtin_pipelines.h"

namespace {

using aerolith::native::DrawResourceOptions;
using aerolith::native::DrawResources;
using aerolith::native::RootSignatureLayout;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ziv::test::ComPtr;
namespace dxbc = ziv::test::dxbc;

// A parameter as it must come back from the serialised blob: kind, register, space, count (descriptors per
// range, or root constants), visibility; tables list their ranges as {type, count, register, space}.
struct Range {
  D3D12_DESCRIPTOR_RANGE_TYPE type;
  // Count comes before register: {kSrv, 1, 1, 0} is one SRV at t1 in space 0, and {kSrv, 32768, 0,
  // 5} is 32768 SRVs from t0 in space 5.
  uint32_t count, reg, space;
};
// The kind decides which fields ExpectRoundTrip compares: register and space for a CBV, those and
// the constant count for root constants, and only the ranges for a table. The zeros a table
// carries in the other fields are fillers. Visibility is compared for all three kinds.
struct Parameter {
  D3D12_ROOT_PARAMETER_TYPE kind;
  uint32_t reg, space, constants;
  D3D12_SHADER_VISIBILITY visibility;
  std::vector<Range> ranges;
};

constexpr auto kCbv = D3D12_ROOT_PARAMETER_TYPE_CBV;
constexpr auto kTable = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
constexpr auto kConstants = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
constexpr auto kAll = D3D12_SHADER_VISIBILITY_ALL;
constexpr auto kPixel = D3D12_SHADER_VISIBILITY_PIXEL;
constexpr auto kVertex = D3D12_SHADER_VISIBILITY_VERTEX;
constexpr auto kSrv = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;

// The position in this list is the root parameter index, so moving an entry changes what is
// expected of every index after it. The view and sampler ranges are as long as the shared heaps
// (32768 and 2048), which lets a table set at the heap's start reach all of it.
std::vector<Parameter> MainParameters() {
  return {{kCbv, 0, 4, 0, kAll, {}},
          {kCbv, 1, 4, 0, kAll, {}},
          {kCbv, 2, 4, 0, kAll, {}},
          {kTable, 0, 0, 0, kAll, {{kSrv, 32768, 0, 0}}},
          {kTable, 0, 0, 0, kAll, {{kSrv, 32768, 0, 1}}},
          {kTable, 0, 0, 0, kAll, {{kSrv, 32768, 0, 2}}},
          {kTable, 0, 0, 0, kAll, {{D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, 2048, 0, 3}}},
          {kTable, 0, 0, 0, kVertex, {{kSrv, 32768, 0, 5}}},
          {kTable, 0, 0, 0, kAll, {{kSrv, 32768, 0, 6}, {kSrv, 32768, 0, 9}, {kSrv, 32768, 0, 8}}},
          {kCbv, 3, 4, 0, kVertex, {}}};
}

// The salt block is appended, so indices 0 to 9 mean the same with and without it. The argument is
// the number of constants expected in the signature, not the salt itself: a salt of 100 is listed
// with 32.
std::vector<Parameter> MainParametersWithSalt(uint32_t constants) {
  std::vector<Parameter> parameters = MainParameters();
  parameters.push_back({kConstants, 15, 7, constants, kAll, {}});
  return parameters;
}

class DrawResourcesTest : public ziv::test::D3D12DeviceTest {
 protected:
  // The serialised layout as vkd3d's deserialiser reads it back, checked against `expected`.
  void ExpectRoundTrip(const RootSignatureLayout& layout, D3D12_ROOT_SIGNATURE_FLAGS flags,
                       const std::vector<Parameter>& expected, bool sampler, const std::string& name) {
    SCOPED_TRACE(name);
    ComPtr<ID3DBlob> blob, error;
    // Version 1.0 matches the plain D3D12_ROOT_SIGNATURE_DESC that the deserialiser hands back, so
    // both ends of the round trip use the same structures.
    ASSERT_EQ(D3D12SerializeRootSignature(&layout.desc(), D3D_ROOT_SIGNATURE_VERSION_1, &blob, &error), S_OK);
    ComPtr<ID3D12RootSignatureDeserializer> reader;
    ASSERT_EQ(
        D3D12CreateRootSignatureDeserializer(blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(&reader)),
        S_OK);
    // The description belongs to the reader and is valid only while the reader lives, so the
    // reader has to stay in scope through all the checks below.
    const D3D12_ROOT_SIGNATURE_DESC* desc = reader->GetRootSignatureDesc();
    EXPECT_EQ(desc->Flags, flags);
    // This must stop the function on a mismatch: the loop indexes pParameters up to
    // expected.size() and would run past its end if fewer parameters came back.
    ASSERT_EQ(desc->NumParameters, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const D3D12_ROOT_PARAMETER& p = desc->pParameters[i];
      const Parameter& e = expected[i];
      SCOPED_TRACE(i);
      // The kind is asserted first because the table, constants and descriptor members share a
      // union. With the wrong kind, the branches below would read another member's bytes, in the
      // table's case as a pointer to ranges.
      ASSERT_EQ(p.ParameterType, e.kind);
      EXPECT_EQ(p.ShaderVisibility, e.visibility);
      if (e.kind == kCbv) {
        EXPECT_EQ(p.Descriptor.ShaderRegister, e.reg);
        EXPECT_EQ(p.Descriptor.RegisterSpace, e.space);
      } else if (e.kind == kConstants) {
        EXPECT_EQ(p.Constants.ShaderRegister, e.reg);
        EXPECT_EQ(p.Constants.RegisterSpace, e.space);
        EXPECT_EQ(p.Constants.Num32BitValues, e.constants);
      } else {
        ASSERT_EQ(p.DescriptorTable.NumDescriptorRanges, e.ranges.size());
        for (size_t r = 0; r < e.ranges.size(); ++r) {
          const D3D12_DESCRIPTOR_RANGE& range = p.DescriptorTable.pDescriptorRanges[r];
          EXPECT_EQ(range.RangeType, e.ranges[r].type);
          EXPECT_EQ(range.NumDescriptors, e.ranges[r].count);
          EXPECT_EQ(range.BaseShaderRegister, e.ranges[r].reg);
          EXPECT_EQ(range.RegisterSpace, e.ranges[r].space);
          // Each range starts at the table's first descriptor instead of following the one before
          // it. In the main signature's three-range table, spaces 6, 9 and 8 therefore overlay the
          // same 32768 views; appended ranges would start at 0, 32768 and 65536, beyond the heap.
          EXPECT_EQ(range.OffsetInDescriptorsFromTableStart, 0u);
        }
      }
    }
    ASSERT_EQ(desc->NumStaticSamplers, sampler ? 1u : 0u);
    if (sampler) {
      const D3D12_STATIC_SAMPLER_DESC& s = desc->pStaticSamplers[0];
      EXPECT_EQ(s.Filter, D3D12_FILTER_MIN_MAG_MIP_LINEAR);
      EXPECT_EQ(s.AddressU, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
      EXPECT_EQ(s.AddressV, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
      EXPECT_EQ(s.AddressW, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
      EXPECT_EQ(s.MipLODBias, 0.0f);
      EXPECT_EQ(s.MaxAnisotropy, 0u);
      EXPECT_EQ(s.MinLOD, 0.0f);
      EXPECT_EQ(s.MaxLOD, FLT_MAX);
      EXPECT_EQ(s.ShaderRegister, 0u);
      EXPECT_EQ(s.RegisterSpace, 0u);
      EXPECT_EQ(s.ShaderVisibility, kPixel);
    }
    ComPtr<ID3D12RootSignature> created;
    std::string failure;
    // Creation gets the layout and not the blob checked above, so it is a second, separate test of
    // the same layout. The count is taken right before it so that earlier messages are not charged
    // to it.
    const uint64_t before = aerolith::d3d12::ValidationMessageCount();
    EXPECT_TRUE(aerolith::native::CreateRootSignature(device.Get(), layout, created, &failure)) << failure;
    ExpectNoValidationMessages(before);
  }

  // The main signature's tables span whole heaps (32,768 views, 2,048 samplers). Mesa 25's lavapipe has per-stage
  // and per-set limits far above them, so the validation layer has nothing to report on creating it.
  void ExpectNoValidationMessages(uint64_t before) {
    // The counter is read and not reset, so only the difference from the caller's earlier reading
    // tells what the step in between caused.
    EXPECT_EQ(aerolith::d3d12::ValidationMessageCount() - before, 0u);
  }

  // Test shaders in place of the built-in ones: a full-screen vertex shader without inputs and pixel shaders with
  // the built-in passes' outputs.
  aerolith::native::BuiltinShaders TestShaders() {
    // The one instruction writes the same position for every vertex. The tests build pipelines
    // from this shader but record no draw with it, so only its signature and validity count.
    dxbc::Program vs(dxbc::Stage::kVertex);
    vs.DclOutputSiv(0, 0xF, dxbc::kPosition);
    vs.Op(dxbc::kOpMov, {dxbc::Dst(dxbc::kOutput, 0), dxbc::Imm(0.0f, 0.0f, 0.0f, 1.0f)});
    vs.Ret();
    vs_ = dxbc::Shader({}, {{"SV_Position", 0, dxbc::kPosition, dxbc::kFloat32, 0, 0xF, 0}}, vs);
    ps_ = dxbc::SolidColorPS(0, 0, 0, 1);
    // Output 0 has just the x component (mask 0x1) and output 1 has all four. The signature passed
    // to dxbc::Shader must repeat these registers and masks, as it is what the pipeline's targets
    // are matched against.
    dxbc::Program two(dxbc::Stage::kPixel);
    two.DclOutput(0, 0x1).DclOutput(1);
    two.Op(dxbc::kOpMov, {dxbc::Dst(dxbc::kOutput, 0, 0x1), dxbc::Imm(0.5f, 0.0f, 0.0f, 0.0f)});
    two.Op(dxbc::kOpMov, {dxbc::Dst(dxbc::kOutput, 1), dxbc::Imm(0.0f, 0.0f, 0.0f, 1.0f)});
    two.Ret();
    two_targets_ps_ = dxbc::Shader({{"SV_Position", 0, dxbc::kPosition, dxbc::kFloat32, 0, 0xF, 0}},
                                   {{"SV_Target", 0, dxbc::kNone, dxbc::kFloat32, 0, 0x1, 0},
                                    {"SV_Target", 1, dxbc::kNone, dxbc::kFloat32, 1, 0xF, 0}},
                                   two);
    aerolith::native::BuiltinShaders shaders;
    // One vertex shader serves all four passes. The pixel shaders differ by output count: both
    // depth copies take the two-target one, and blit, FXAA and both reinterpret variants take the
    // single-target one.
    shaders.blit_vs = shaders.depth_copy_vs = vs_;
    shaders.blit_ps = ps_;
    shaders.depth_copy_ps = shaders.depth_copy_msaa_ps = two_targets_ps_;
    shaders.fxaa_vs = shaders.reinterpret_vs = vs_;
    shaders.fxaa_ps = shaders.reinterpret_ps = shaders.reinterpret_sample_ps = ps_;
    return shaders;
  }

  // The bytecode lives in the fixture, so it outlasts each set TestShaders returns within a test,
  // even a set that merely refers to the bytes. Another call to TestShaders writes these members
  // again.
  std::vector<uint8_t> vs_, ps_, two_targets_ps_;
};

TEST_F(DrawResourcesTest, RootSignaturesRoundTripThroughTheDeserialiserAndAreCreated) {
  const auto main_flags =
      D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT | D3D12_ROOT_SIGNATURE_FLAG_ALLOW_STREAM_OUTPUT;
  struct SaltCase {
    int32_t salt;
    std::vector<Parameter> parameters;
  };
  // Zero and negative salts add no parameter. A positive salt adds as many constants as its value
  // up to 32: 5 gives 5, 100 gives 32.
  for (const SaltCase& c : {SaltCase{0, MainParameters()}, SaltCase{-3, MainParameters()},
                            SaltCase{5, MainParametersWithSalt(5)}, SaltCase{100, MainParametersWithSalt(32)}}) {
    ExpectRoundTrip(aerolith::native::MainRootSignatureLayout(c.salt), main_flags, c.parameters, false,
                    fmt::format("main, salt {}", c.salt));
  }
  // Without the input-assembler flag, a pipeline on these signatures cannot take vertex buffer
  // input, so the vertex shaders of these passes have to produce their positions themselves.
  const auto none = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  ExpectRoundTrip(aerolith::native::BlitRootSignatureLayout(), none,
                  {{kTable, 0, 0, 0, kPixel, {{kSrv, 1, 0, 0}}}, {kCbv, 0, 0, 0, kPixel, {}}}, true, "blit");
  // Each source has its own one-descriptor table, so the two views need not be neighbours in the
  // heap.
  ExpectRoundTrip(aerolith::native::DepthCopyRootSignatureLayout(), none,
                  {{kConstants, 0, 0, 2, kPixel, {}},
                   {kTable, 0, 0, 0, kPixel, {{kSrv, 1, 0, 0}}},
                   {kTable, 0, 0, 0, kPixel, {{kSrv, 1, 1, 0}}}},
                  false, "depth copy");
  ExpectRoundTrip(aerolith::native::ReinterpretRootSignatureLayout(), none,
                  {{kConstants, 0, 0, 2, kPixel, {}}, {kTable, 0, 0, 0, kPixel, {{kSrv, 1, 0, 0}}}}, false,
                  "reinterpret");
  // As in the blit, the texture table is index 0 here, while depth copy and reinterpret have their
  // constants there. Code that sets root arguments cannot carry the indices over from one pass to
  // another.
  ExpectRoundTrip(aerolith::native::FxaaRootSignatureLayout(), none,
                  {{kTable, 0, 0, 0, kPixel, {{kSrv, 1, 0, 0}}}, {kConstants, 0, 0, 2, kPixel, {}}}, true, "fxaa");
}

TEST_F(DrawResourcesTest, CreatesTheSharedObjectsOnTheDevice) {
  const aerolith::native::BuiltinShaders shaders = TestShaders();
  DrawResources resources;
  int pipelines = 0;
  DrawResourceOptions options;
  options.render_width = 320;
  options.render_height = 180;
  options.root_signature_salt = 5;
  options.shader_dir = "/shaders/here";
  ziv::graphics::test::LogLines log;
  const uint64_t before = aerolith::d3d12::ValidationMessageCount();
  ASSERT_TRUE(resources.Create(device.Get(), options, shaders, [&] { ++pipelines; }));
  ExpectNoValidationMessages(before);
  // The three are blit, depth copy and multisampled depth copy. FXAA and reinterpret pipelines are
  // not part of this set; BuiltinPipelines makes those on demand.
  EXPECT_EQ(pipelines, 3);
  EXPECT_THAT(log.Texts(), IsEmpty());
  for (ID3D12PipelineState* pipeline :
       {resources.blit_pipeline(), resources.depth_copy_pipeline(), resources.depth_copy_msaa_pipeline()}) {
    EXPECT_NE(pipeline, nullptr);
  }
  EXPECT_NE(resources.reinterpret_root_signature(), nullptr);

  aerolith::native::test::ExpectSharedHeaps(resources);

  // An upload buffer stays in its generic-read state: copy it out as it is.
  ComPtr<ID3D12Resource> readback = CreateBuffer(D3D12_HEAP_TYPE_READBACK, 16, D3D12_RESOURCE_STATE_COPY_DEST);
  // CopyResource requires both resources to have the same size, so the 16 bytes of the readback
  // buffer are also the size the constant buffer must have.
  list->CopyResource(readback.Get(), resources.constant_buffer());
  ExecuteAndWait();
  float constants[4] = {-1, -1, -1, -1};
  void* mapped = nullptr;
  D3D12_RANGE all{0, 16};
  ASSERT_EQ(readback->Map(0, &all, &mapped), S_OK);
  std::memcpy(constants, mapped, 16);
  // The empty range tells Unmap that the CPU wrote nothing; the range given to Map named the 16
  // bytes it was going to read.
  D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
  EXPECT_THAT(constants, ElementsAre(0.0f, 0.0f, 0.0f, 1.0f));

  // Presentation views fill the RTV heap from slot 0, so slots 0 to 2 are taken and 3 is the next
  // free one. Target i has its view at start + i * increment, as the loop below checks.
  EXPECT_EQ(resources.rtv_next(), 3u);
  D3D12_CPU_DESCRIPTOR_HANDLE rtv_start;
  resources.rtv_heap()->GetCPUDescriptorHandleForHeapStart(&rtv_start);
  const UINT rtv_size = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  for (uint32_t i = 0; i < DrawResources::kPresentationTargets; ++i) {
    D3D12_RESOURCE_DESC desc;
    resources.presentation_target(i)->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 320u);
    EXPECT_EQ(desc.Height, 180u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_R10G10B10A2_UNORM);
    EXPECT_EQ(desc.MipLevels, 1);
    EXPECT_EQ(desc.SampleDesc.Count, 1u);
    EXPECT_EQ(desc.Flags, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
    EXPECT_EQ(resources.presentation_state(i), D3D12_RESOURCE_STATE_RENDER_TARGET);
    EXPECT_EQ(resources.presentation_rtv(i).ptr, rtv_start.ptr + i * rtv_size);
  }
  EXPECT_EQ(resources.presentation_fence()->GetCompletedValue(), 0u);
  EXPECT_EQ(resources.shader_dir(), "/shaders/here");

  // The targets are usable as made: clear the second through its view with the presentation list (closed at
  // creation, so it opens again on the first allocator) and read the texels back.
  ID3D12GraphicsCommandList* present = resources.presentation_list();
  ASSERT_EQ(present->Reset(resources.presentation_allocator(0), nullptr), S_OK);
  const float clear[4] = {1, 0, 0, 1};
  // No barrier is needed before the clear because the targets are created in the render target
  // state, which the clear requires and ReadTexture is told to start from.
  present->ClearRenderTargetView(resources.presentation_rtv(1), clear, 0, nullptr);
  ASSERT_EQ(present->Close(), S_OK);
  ID3D12CommandList* lists[] = {present};
  queue->ExecuteCommandLists(1, lists);
  WaitIdle();
  const std::vector<uint32_t> texels =
      ReadTexture(resources.presentation_target(1), D3D12_RESOURCE_STATE_RENDER_TARGET);
  // Red 1.0 fills bits 0 to 9 (0x3FF) and alpha 1.0 fills bits 30 and 31 (3 << 30 = 0xC0000000).
  // The first and last texels together show that the clear reached both ends of the target.
  EXPECT_EQ(texels.front(), 0xC00003FFu);  // R10G10B10A2: red 1023, alpha 3
  EXPECT_EQ(texels.back(), 0xC00003FFu);
}

TEST_F(DrawResourcesTest, PipelinesThatCannotBeCreatedFailTheSetOnceWithTheirMessage) {
  // The shipped set has only the blit in this build: only it is tried and the rest of the set is still made. A set
  // that has a pass's shaders but lacks one fails at that pipeline.
  const aerolith::native::BuiltinShaders test = TestShaders();
  aerolith::native::BuiltinShaders no_msaa = test;
  no_msaa.depth_copy_msaa_ps = {};
  struct Case {
    const aerolith::native::BuiltinShaders* shaders;
    bool made;
    int pipelines;
    std::string message;
  };
  // The callback counts attempts, not successes: the second case expects 3 because the
  // multisampled pipeline that fails is counted after blit and depth copy. In the first case the
  // depth copies are skipped without an attempt, which leaves 1 and still counts as success.
  for (const Case& c :
       {Case{&aerolith::native::ShippedBuiltinShaders(), true, 1,
             "native: the built-in depth copy pipelines are not available in this build (no DXIL shaders)"},
        Case{&no_msaa, false, 3, "native: depth copy (MSAA) PSO creation failed"}}) {
    SCOPED_TRACE(c.message);
    DrawResources resources;
    int pipelines = 0;
    DrawResourceOptions options;
    options.render_width = 64;
    options.render_height = 64;
    ziv::graphics::test::LogLines log;
    const uint64_t before = aerolith::d3d12::ValidationMessageCount();
    EXPECT_EQ(resources.Create(device.Get(), options, *c.shaders, [&] { ++pipelines; }), c.made);
    ExpectNoValidationMessages(before);
    EXPECT_EQ(pipelines, c.pipelines);
    EXPECT_THAT(log.Texts(), ElementsAre(c.message));
    // The main root signature and the blit pipeline exist even after a failed Create, whereas the
    // reinterpret signature, heaps and fence do not. A caller therefore has to go by the return
    // value and not by whether some getter is non-null.
    EXPECT_NE(resources.root_signature(), nullptr);
    EXPECT_NE(resources.blit_pipeline(), nullptr);
    EXPECT_EQ(resources.reinterpret_root_signature() != nullptr, c.made);
    EXPECT_EQ(resources.view_heap() != nullptr, c.made);
    EXPECT_EQ(resources.presentation_fence() != nullptr, c.made);
  }
}

TEST_F(DrawResourcesTest, DriverShaderCacheControlIsMissingOnThisDeviceAndOnlyLogged) {
  ziv::graphics::test::LogLines log;
  aerolith::native::DisableDriverShaderCache(device.Get());
  // The HRESULT is logged as eight hex digits without a prefix. This one means the device does not
  // offer the interface that was asked for.
  EXPECT_THAT(log.Texts(), ElementsAre("native: driver shader cache disabled: 80004002"));  // E_NOINTERFACE
}

TEST_F(DrawResourcesTest, BuiltinPipelinesAreMadeOncePerFormatAndSampleCountAndRetriedAfterAFailure) {
  // Declared before the pipelines object, which receives it as a raw pointer in Bind, so it is
  // destroyed after that object.
  ComPtr<ID3D12RootSignature> reinterpret;
  ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), aerolith::native::ReinterpretRootSignatureLayout(),
                                                    reinterpret));
  aerolith::native::BuiltinShaders shaders = TestShaders();
  shaders.reinterpret_sample_ps = {};  // the multisampled variant cannot be made: shows which shader is taken
  int creates = 0;
  aerolith::native::BuiltinPipelines pipelines(shaders, [&] { ++creates; });
  pipelines.Bind(device.Get(), reinterpret.Get());

  ID3D12PipelineState* fxaa = pipelines.GetFxaaPipeline(DXGI_FORMAT_R8G8B8A8_UNORM);
  ASSERT_NE(fxaa, nullptr);
  EXPECT_EQ(pipelines.GetFxaaPipeline(DXGI_FORMAT_R8G8B8A8_UNORM), fxaa);
  EXPECT_EQ(creates, 1);
  EXPECT_TRUE(pipelines.fxaa_enabled());

  const auto rgba = DXGI_FORMAT_R8G8B8A8_UNORM;  // 28
  // The sample count has to be part of the key; otherwise the request for 4 samples below would
  // find the single-sample pipeline and return it.
  EXPECT_NE(aerolith::native::ReinterpretPipelineKey(rgba, 4), aerolith::native::ReinterpretPipelineKey(rgba, 1));
  ID3D12PipelineState* single = pipelines.GetReinterpretPipeline(rgba, 1);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(pipelines.GetReinterpretPipeline(rgba, 4), nullptr);
  EXPECT_EQ(pipelines.GetReinterpretPipeline(rgba, 4), nullptr);  // the empty entry is tried again
  EXPECT_EQ(pipelines.GetReinterpretPipeline(rgba, 1), single);
  // One FXAA attempt, one for the single-sample reinterpret and two failed ones for 4 samples make
  // 4; the repeated requests for finished pipelines add none. The map still holds just 2 entries,
  // since both failures share one key.
  EXPECT_EQ(creates, 4);
  EXPECT_EQ(pipelines.reinterpret_entries(), 2u);
}

TEST_F(DrawResourcesTest, PrewarmMakesTheCommonPipelinesForTheSampleCountsTheDeviceHas) {
  ComPtr<ID3D12RootSignature> reinterpret;
  ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), aerolith::native::ReinterpretRootSignatureLayout(),
                                                    reinterpret));
  int creates = 0;
  aerolith::native::BuiltinPipelines pipelines(TestShaders(), [&] { ++creates; });
  pipelines.Bind(device.Get(), reinterpret.Get());
  // Bind has to come first, because Prewarm creates pipelines on the device and with the root
  // signature given there.
  pipelines.Prewarm();
  EXPECT_EQ(pipelines.fxaa_entries(), 3u);
  // Lavapipe has 1 and 4 samples for these formats and no 8: two of the three counts each.
  EXPECT_EQ(pipelines.reinterpret_entries(), 6u);
  // Three FXAA pipelines plus three formats times two sample counts make 9, so there was one
  // attempt per entry and none for the absent 8-sample variants.
  EXPECT_EQ(creates, 9);
  for (DXGI_FORMAT format :
       {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R16G16B16A16_FLOAT}) {
    EXPECT_NE(pipelines.GetFxaaPipeline(format), nullptr);
    EXPECT_NE(pipelines.GetReinterpretPipeline(format, 1), nullptr);
    EXPECT_NE(pipelines.GetReinterpretPipeline(format, 4), nullptr);
  }
  EXPECT_EQ(creates, 9);  // all taken from the maps
}

// The order of precedence is setting, library, pack, runtime translation, default folder. The
// first source that is present decides even when it holds no usable shader: a set folder without a
// match gives false and does not fall through to the library.
TEST(ShaderCorpusTest, TheFirstSourceFoundDecides) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folders.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("aerolith_shader_corpus_" + std::to_string(getpid()));
  const std::filesystem::path lower = root / "lower", upper = root / "upper", nested = root / "nested";
  for (const auto& dir : {lower, upper, nested / "inner"}) std::filesystem::create_directories(dir);
  // One byte of text is enough to be found, so the search goes by file name and does not look at
  // the content.
  std::ofstream(lower / "ab12.dxil") << "x";
  // The extension is matched by case: this folder counts as having no shaders, as the first case
  // below expects.
  std::ofstream(upper / "ab12.DXIL") << "x";
  std::ofstream(nested / "inner" / "ab12.dxil") << "x";  // folders are not searched below their top

  // Every source is available at the start, and each case switches off just those that rank above
  // the one it is about. That way a wrong order shows up as the wrong description.
  aerolith::native::ShaderSources all;
  all.library_loaded = true;
  all.library_status = "loaded";
  all.library_entries = 12;
  all.pack_shaders = 40;
  all.runtime_translation = true;
  all.default_dir = lower;
  struct Case {
    std::string name;
    std::function<void(aerolith::native::ShaderSources&)> change;
    bool found;
    std::string description;
  };
  const Case cases[] = {
      {"setting over everything", [&](auto& s) { s.shader_dir = upper.string(); }, false,
       "kx_native_shader_dir " + upper.string()},
      {"setting with .dxil", [&](auto& s) { s.shader_dir = lower.string(); }, true,
       "kx_native_shader_dir " + lower.string()},
      {"library", [](auto&) {}, true, "pre-shaders loaded, 12 shaders"},
      {"pack", [](auto& s) { s.library_loaded = false; }, true, "embedded pack, 40 shaders"},
      {"pack ignored",
       [](auto& s) {
         s.library_loaded = false;
         s.ignore_pack = true;
       },
       true, "runtime shader translation (shader_tools/, cache in shader_cache/)"},
      {"default folder",
       [](auto& s) {
         s.library_loaded = false;
         s.pack_shaders = 0;
         s.runtime_translation = false;
       },
       true, "kx_native_shader_dir " + lower.string()},
      {"nested only", [&](auto& s) { s.shader_dir = nested.string(); }, false,
       "kx_native_shader_dir " + nested.string()},
      {"missing folder", [&](auto& s) { s.shader_dir = (root / "missing").string(); }, false,
       "kx_native_shader_dir " + (root / "missing").string()},
  };
  for (const Case& c : cases) {
    aerolith::native::ShaderSources sources = all;
    c.change(sources);
    std::string description;
    EXPECT_EQ(aerolith::native::DescribeShaderCorpus(sources, &description), c.found) << c.name;
    EXPECT_EQ(description, c.description) << c.name;
    // The description is optional: a null pointer must give the same answer.
    EXPECT_EQ(aerolith::native::DescribeShaderCorpus(sources, nullptr), c.found) << c.name;
  }
  // The checks above are EXPECTs, which do not leave the test, so the folder is removed even when
  // a case has failed.
  std::filesystem::remove_all(root);
}

}  // namespace

namespace {

// The shipped blit on the device: a 2x1 8-bit source drawn over a 4x2 R10G10B10A2 target samples the source
// bilinearly at each target texel's centre (texels 0 and 3 are the source's two texels, 1 and 2 blend them 3:1
// and 1:3), alpha passes; with the apply flag red, green and blue become the 10 bits of the ramp entry their value
// rounds to.
TEST_F(DrawResourcesTest, TheShippedBlitSamplesItsSourceAndMapsItThroughTheGammaRamp) {
  DrawResources resources;
  DrawResourceOptions options;
  options.render_width = 4;
  options.render_height = 2;
  const uint64_t before = aerolith::d3d12::ValidationMessageCount();
  // The callback may be empty. Creation succeeds with the shipped set although its depth copy
  // pipelines are absent, and this test needs only the blit.
  ASSERT_TRUE(resources.Create(device.Get(), options, aerolith::native::ShippedBuiltinShaders(), {}));
  ASSERT_NE(resources.blit_pipeline(), nullptr);

  const uint8_t source_texels[2][4] = {{0, 64, 128, 255}, {255, 192, 32, 0}};
  ComPtr<ID3D12Resource> source =
      CreateTexture(2, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_COPY_DEST);
  // Rows in an upload buffer must be 256 bytes apart, so the 8 bytes of texels are padded with
  // zeros to one full row pitch.
  std::vector<uint8_t> rows(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT, 0);
  std::memcpy(rows.data(), source_texels, sizeof(source_texels));
  ComPtr<ID3D12Resource> upload = CreateUploadBuffer(rows.data(), rows.size());
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {0, {DXGI_FORMAT_R8G8B8A8_UNORM, 2, 1, 1,
                                                      D3D12_TEXTURE_DATA_PITCH_ALIGNMENT}};
  const CD3DX12_TEXTURE_COPY_LOCATION to(source.Get(), 0), from(upload.Get(), footprint);
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  // Sampling needs the pixel shader resource state. The copy and this barrier are only recorded
  // here and run with the first draw in the loop, so the upload buffer must live until then; the
  // second pass finds the source ready.
  const auto readable = CD3DX12_RESOURCE_BARRIER::Transition(source.Get(), D3D12_RESOURCE_STATE_COPY_DEST,
                                                             D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  list->ResourceBarrier(1, &readable);
  constexpr uint32_t kView = 5;
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MipLevels = 1;
  // The view goes into slot 5, and the draw points the root table at that same slot. A table that
  // began at the heap's start would read slot 0 instead.
  device->CreateShaderResourceView(source.Get(), &view,
                                   Cpu(resources.view_heap(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kView));
  // Red sits in bits 20 to 29, green in 10 to 19 and blue in 0 to 9, each with its own slope so
  // that swapped channels cannot pass. Entry 0 is 1023, 0, 300 and entry 255 is 3, 1020, 810, all
  // within 10 bits.
  const auto entry = [](uint32_t i) { return (1023 - 4 * i) << 20 | (4 * i) << 10 | (2 * i + 300); };

  for (const uint32_t apply : {0u, 1u}) {
    SCOPED_TRACE(apply);
    std::vector<uint32_t> constants(aerolith::native::kCompositeConstantBytes / 4, 0);
    for (uint32_t i = 0; i < aerolith::native::kCompositeRampEntries; ++i) constants[i] = entry(i);
    // The apply flag is the word directly after the ramp; the rest of the buffer stays zero.
    constants[aerolith::native::kCompositeRampEntries] = apply;
    ComPtr<ID3D12Resource> constant_buffer = CreateUploadBuffer(constants.data(), constants.size() * 4);
    RenderTarget target = CreateRenderTarget(4, 2, DXGI_FORMAT_R10G10B10A2_UNORM);
    const float clear[4] = {0, 0, 0, 0};
    BindRenderTarget(target, 4, 2, clear);
    ID3D12DescriptorHeap* heaps[] = {resources.view_heap(), resources.sampler_heap()};
    // The heaps are set before the root table, whose GPU handle must point into a heap that is
    // bound at that time. The blit itself filters with the static sampler of its root signature.
    list->SetDescriptorHeaps(2, heaps);
    // The root signature precedes the root arguments, since changing it discards the ones already
    // set.
    list->SetGraphicsRootSignature(resources.blit_root_signature());
    list->SetGraphicsRootDescriptorTable(0, Gpu(resources.view_heap(), kView));
    list->SetGraphicsRootConstantBufferView(1, constant_buffer->GetGPUVirtualAddress());
    list->SetPipelineState(resources.blit_pipeline());
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // No vertex buffer is bound: the vertex shader places the three vertices by itself, and the
    // checks below need their triangle to cover all 8 texels.
    list->DrawInstanced(3, 1, 0, 0);
    ExecuteAndWait();
    const std::vector<uint32_t> shown = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
    ASSERT_EQ(shown.size(), 8u);
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 4; ++x) {
        SCOPED_TRACE(::testing::Message() << x << "," << y);
        // The centre of target texel x falls at (x + 0.5) / 2 - 0.5 in source texels: -0.25, 0.25,
        // 0.75 and 1.25. Clamp addressing turns the outer two into 0 and 1, so the end texels are
        // unblended.
        const float weight = x == 0 ? 0.0f : x == 1 ? 0.25f : x == 2 ? 0.75f : 1.0f;  // of the second texel
        const uint32_t word = shown[y * 4 + x];
        for (uint32_t c = 0; c < 3; ++c) {
          const float value = ((1 - weight) * source_texels[0][c] + weight * source_texels[1][c]) / 255.0f;
          const uint32_t got = (word >> (10 * c)) & 0x3FF;
          if (apply) {
            if (x == 1 || x == 2) continue;  // a blend may round to either neighbouring entry
            // At the end texels this gives back the source byte. Green at x = 3 is 192, whose
            // entry holds 4 * 192 = 768. The shift is reversed against the one for the target
            // because R10G10B10A2 keeps red in the low bits and the ramp keeps it in the high
            // ones.
            const uint32_t index = uint32_t(std::lround(value * 255.0f));
            EXPECT_EQ(got, (entry(index) >> (20 - 10 * c)) & 0x3FF) << "channel " << c;
          } else {
            // One step of tolerance covers filter and conversion rounding. Red at x = 1 is 0.25,
            // which is 255.75 of 1023, so 255 to 257 pass.
            EXPECT_NEAR(double(got), std::lround(value * 1023.0f), 1.0) << "channel " << c;
          }
        }
        // Alpha is checked with and without the ramp, as it must pass through both: 255 becomes 3
        // and 0 stays 0 in two bits. Blended texels are left out, as their two-bit result would
        // hang on rounding.
        if (x == 0 || x == 3) EXPECT_EQ(word >> 30, x == 0 ? 3u : 0u) << "alpha";
      }
    }
  }
  ExpectNoValidationMessages(before);
}

}  // namespace
