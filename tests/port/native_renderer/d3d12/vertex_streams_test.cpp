// Vertex streams on the device: guest buffers (big-endian, in guest physical memory) uploaded into host buffers and
// drawn through the pipeline of their guest declaration, one stream layout at a time (two streams, an index buffer
// with restart, 24-bit indices, a stream planned over its whole buffer), each read back against a CPU rasteriser of
// the same triangles; reuse, window updates and the bindings a repeated draw does not make again; the heap pool.
#include "native_renderer/d3d12/vertex_streams.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/memory.h"
#include "cpu_draw_reference.h"
#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "native_renderer/capture/index_capture.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "native_renderer/diagnostics/cpu_profile_report.h"
#include "native_renderer/d3d12/pipeline_state.h"
#include "native_renderer/d3d12/shader_loading.h"
#include "native_renderer/recording/work_command.h"
#include "native_renderer/shaders/shader_registry.h"
#include "signature_chunks.h"

namespace aerolith::native {
namespace {

using Microsoft::WRL::ComPtr;

// Width and height of the render target, so Draw and Rasterise both give 16 entries and compare
// one to one. One pixel column is 2 / 4 = 0.5 wide in clip space, the step Column uses.
constexpr UINT kSize = 4;
constexpr uint32_t kDeclaration = 0x100000;  // guest virtual
constexpr uint32_t kBuffers = 0x00400000;    // guest physical
// Both low bits are clear (the value is 8). Whole relies on that: a format with either low bit set
// gets no declaration address.
constexpr uint32_t k8In32 = 2 << 2;          // a vertex format word's byte order: big-endian words

// The host-side form of a vertex. PutVertices writes either pair of fields or both, so a guest
// vertex takes 8 bytes for one pair and 16 for both.
struct Vertex {
  float x, y, u, v;
};
// A column quad of the 4x4 target (columns c0..c1 exclusive), as a strip: bottom-left, bottom-right, top-left,
// top-right.
std::array<Vertex, 4> Column(int c0, int c1) {
  // Columns map to clip space from the left edge at -1: Column(1, 3) gives x0 = -0.5 and x1 = 0.5,
  // the middle two of the four columns.
  const float x0 = -1 + c0 * 0.5f, x1 = -1 + c1 * 0.5f;
  return {{{x0, -1, 0, 0}, {x1, -1, 0, 0}, {x0, 1, 0, 0}, {x1, 1, 0, 0}}};
}
// The strip's second triangle is written as 1, 3, 2 and not 1, 2, 3, so both triangles of the list
// wind the same way.
std::vector<Vertex> AsList(const std::array<Vertex, 4>& q) { return {q[0], q[1], q[2], q[1], q[3], q[2]}; }

std::vector<bool> Rasterise(const std::vector<std::array<Vertex, 3>>& triangles) {
  return testing::CoveredPixels(triangles, kSize, kSize);
}
using testing::AssembleTriangles;

// The fixture pairs a guest side, the memory that Declare and PutVertices fill, with a host side,
// the streams, pipelines and upload ring that Draw uses. A test writes the declaration and the
// guest data first, then calls Draw or BindVertexStreams, since both take addresses into that
// memory. One VertexStreams serves a whole test, so its buffers and counters carry over from one
// draw to the next.
class VertexStreamDraws : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), MainRootSignatureLayout(0), root_signature_));
    const auto vs = test_shaders::Bytes(test_shaders::PositionVertexShader());
    // Keys 1 and 2 are the ones Draw puts in its pipeline request, so the vertex and pixel shader
    // must be registered under exactly these numbers.
    AddShader(1, true,
              testing::WithSignature1({vs.begin(), vs.end()}, {{"POSITION", 0, 0, 3, 0, 3}, {"TEXCOORD", 0, 0, 3, 1, 3}},
                                      {{"TEXCOORD", 0, 0, 3, 1, 3}}));
    // Solid red over a target cleared to black makes the red channel a coverage mask. The texture
    // coordinates therefore have no effect on the picture; they are there to give the layouts a
    // second attribute.
    const auto ps_words = test_shaders::SolidColourPixelShader({1.0f, 0.0f, 0.0f, 1.0f});
    const auto ps = test_shaders::Bytes(ps_words);
    AddShader(2, false, {ps.begin(), ps.end()});
    ShaderLoadSources sources;
    // The loader gets a pointer to the fixture's own library, not a copy, so library_ has to stay
    // in place for as long as the loader may ask for it.
    sources.library = [this] { return &library_; };
    loader_ = std::make_unique<ShaderLoader>(sources);
    pipelines_ = std::make_unique<PipelineStates>(device.Get(), root_signature_.Get(), loader_.get());
    ring_ = CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, kRingBytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    // The ring stays mapped for the whole test, and the allocations below hand out pointers
    // straight into this mapping.
    ASSERT_EQ(ring_->Map(0, nullptr, reinterpret_cast<void**>(&ring_cpu_)), S_OK);
    services_.device = device.Get();
    services_.list = list.Get();
    services_.allocate = [this](uint32_t size, uint32_t alignment, UploadAllocation& out) {
      // Rounds the next free byte up to the alignment: with 100 bytes used and an alignment of
      // 256, (100 + 255) / 256 * 256 = 256. The alignment must not be zero.
      const uint64_t at = (ring_used_ + alignment - 1) / alignment * alignment;
      // A request that ends exactly at the ring's end still fits. One that does not fit leaves
      // ring_used_ as it was, so a smaller request can succeed later.
      if (at + size > kRingBytes) return false;
      ring_used_ = at + size;
      // The CPU pointer, the GPU address and the resource offset all name the same byte, so data
      // written through the first can be copied by means of the others.
      out = {ring_cpu_ + at, ring_->GetGPUVirtualAddress() + at, ring_.Get(), at};
      return true;
    };
    // Replaced resources are held until the fixture is destroyed, because commands already
    // recorded may still refer to them. The list also lets a test count how many were given up.
    services_.defer_release = [this](ComPtr<ID3D12Resource> r) { released_.push_back(std::move(r)); };
  }
  void AddShader(uint64_t key, bool vertex, std::vector<uint8_t> dxil) {
    PreShaderEntry e;
    e.key = key, e.vertex = vertex, e.dxil = std::move(dxil);
    library_.entries.push_back(std::move(e));
  }
  void Be32(uint8_t* p, uint32_t v) {
    // The highest byte goes first: 0x2C23A5 is stored as 00 2C 23 A5, whatever the host's own byte
    // order.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
  }
  // The declaration object: {stream, offset, type, usage} elements.
  void Declare(const std::vector<std::array<uint32_t, 4>>& elements) {
    uint8_t* d = memory_.TranslateVirtual(kDeclaration);
    // Clears the 52-byte head and one 12-byte slot more than there are elements, for the end
    // marker: two elements clear 52 + 36 = 88 bytes. Bytes that are not set below, such as e[8],
    // e[10] and e[11], thus read as zero even after an earlier declaration at the same address.
    std::memset(d, 0, 52 + 12 * (elements.size() + 1));
    Be32(d + 24, uint32_t(elements.size()));
    uint8_t* e = d + 52;
    for (const auto& el : elements) {
      // Stream and offset are 16-bit big-endian values; the type follows as a 32-bit one at byte 4
      // and the usage as a single byte at 9. Usage 0 is the position and 5 a texture coordinate.
      e[0] = uint8_t(el[0] >> 8), e[1] = uint8_t(el[0]), e[2] = uint8_t(el[1] >> 8), e[3] = uint8_t(el[1]);
      Be32(e + 4, el[2]);
      e[9] = uint8_t(el[3]);
      e += 12;
    }
    // The end marker is an element of stream 0xFF. After the loop e points at the extra slot that
    // the memset cleared for it.
    e[0] = 0, e[1] = 0xFF;
  }
  // Guest floats, big-endian, at physical `at`: the chosen fields of each vertex, `stride` bytes apart.
  uint32_t PutVertices(uint32_t at, const std::vector<Vertex>& vertices, bool position, bool texcoord,
                       uint32_t stride, bool big_endian = true) {
    for (size_t i = 0; i < vertices.size(); ++i) {
      uint8_t* p = memory_.TranslatePhysical(at + uint32_t(i) * stride);
      const float fields[4] = {vertices[i].x, vertices[i].y, vertices[i].u, vertices[i].v};
      int n = 0;
      for (int f = 0; f < 4; ++f) {
        // Fields 0 and 1 go out when position is set, 2 and 3 when texcoord is. As n counts just
        // the fields written, a stream of texture coordinates alone has u at byte 0 and v at byte
        // 4.
        if ((f >= 2 || !position) && (f < 2 || !texcoord)) continue;
        const uint32_t word = std::bit_cast<uint32_t>(fields[f]);
        if (big_endian) {
          Be32(p + 4 * n++, word);
        } else {
          std::memcpy(p + 4 * n++, &word, 4);
        }
      }
    }
    // The size spans whole strides, so six vertices at stride 16 give 96 bytes. The callers pass
    // it on as the capture's size.
    return uint32_t(vertices.size()) * stride;
  }
  BufferCapture Whole(uint64_t key, uint32_t address, uint32_t size, uint32_t stride, uint32_t format,
                      uint32_t restart = kNoRestartIndex) {
    BufferCapture c;
    // Vertex formats (0 and k8In32 here) have both low bits clear and carry the declaration's
    // address; an index format sets one of them and gets 0. The key, not the address, is what
    // identifies the host buffer, so two captures of the same guest bytes under different keys are
    // two buffers.
    c.key = key, c.address = address, c.size = size, c.declaration = format & 3 ? 0 : kDeclaration;
    c.stride = stride, c.format = format, c.restart = restart, c.mode = CaptureMode::kWhole, c.end = size;
    return c;
  }
  StreamPlan Plan(uint32_t stream, const BufferCapture& capture, uint32_t offset = 0) {
    // The third value is what remains of the buffer after the offset: 100 bytes with an offset of
    // 20 leave 80. The offset must not exceed the size, or the unsigned subtraction wraps. Code
    // that later changes capture.size has to change this value too.
    return {stream, offset, capture.size - offset, capture.stride, capture};
  }

  // The defaults describe an unindexed list of six vertices, the shape AsList makes, so a block
  // sets just what differs from that.
  struct Layout {
    std::vector<StreamPlan> plans;
    std::optional<BufferCapture> indices;
    bool strip = false;
    bool index_32bit = false;
    uint32_t count = 6, start = 0;
  };
  // Draws the layout and reads the red channel back as coverage.
  std::vector<bool> Draw(Layout& layout) {
    graphics::guest::WorkBatch batch;
    batch.stream_plans = layout.plans;
    graphics::guest::WorkCmd cmd;
    cmd.plan_count = uint32_t(layout.plans.size());
    PipelineGuestState state;
    state.color_mask = 0xF;
    state.blend_control = 1 | 1 << 16;
    PipelineRequest request;
    request.vertex_key = 1, request.pixel_key = 2, request.declaration = kDeclaration;
    request.target_formats = {DXGI_FORMAT_R8G8B8A8_UNORM};
    request.target_count = 1;
    if (layout.strip) {
      // The cut value belongs to the pipeline and must match the width of the index buffer bound
      // below. Both therefore hang on index_32bit.
      request.strip_cut = layout.index_32bit ? D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFFFFFF
                                             : D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF;
    }
    ID3D12PipelineState* pipeline = pipelines_->GetPipeline(base_, state, request, {}, 0);
    EXPECT_NE(pipeline, nullptr);
    // ASSERT_ macros need a function returning void, so the helper records the failure and leaves
    // by hand. The empty result then also differs from the 16 expected entries.
    if (!pipeline) return {};
    RenderTarget target = CreateRenderTarget(kSize, kSize, DXGI_FORMAT_R8G8B8A8_UNORM);
    const float clear[4] = {0, 0, 0, 1};
    list->SetGraphicsRootSignature(root_signature_.Get());
    BindRenderTarget(target, kSize, kSize, clear);
    // Each Draw has its picture read back by running the list, and a list begun again has no
    // vertex buffers set. Without this call a stream bound earlier with the same view, such as key
    // 20 in the two indexed blocks, would be taken as still bound and skipped.
    streams_.InvalidateBindings();
    EXPECT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
    list->SetPipelineState(pipeline);
    list->IASetPrimitiveTopology(layout.strip ? D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP
                                              : D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    if (layout.indices) {
      HostBuffer* index = streams_.ApplyBuffer(base_, *layout.indices, services_);
      EXPECT_NE(index, nullptr);
      if (!index) return {};
      // The view uses the guest size because the indices keep their width on upload: 18 bytes are
      // nine 16-bit indices, 36 bytes nine 32-bit ones.
      const D3D12_INDEX_BUFFER_VIEW view = {index->gpu_address, layout.indices->size,
                                            layout.index_32bit ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT};
      list->IASetIndexBuffer(&view);
      list->DrawIndexedInstanced(layout.count, 1, layout.start, 0, 0);
    } else {
      list->DrawInstanced(layout.count, 1, layout.start, 0);
    }
    const std::vector<uint32_t> pixels = ReadTexture(target.texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
    std::vector<bool> covered;
    // Red is the lowest byte of an R8G8B8A8 pixel read as a little-endian word. It is 0 where the
    // clear shows and 255 where a triangle was drawn, so the threshold lies well clear of both.
    for (uint32_t p : pixels) covered.push_back((p & 0xFF) > 0x80);
    ring_used_ = 0;  // the list ran to completion
    return covered;
  }

  static constexpr uint64_t kRingBytes = 1 << 20;
  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  ComPtr<ID3D12RootSignature> root_signature_;
  // The library is declared before the loader, and the loader before the pipelines. Members are
  // destroyed in reverse, so each user goes before the thing it points to.
  PreShaderLibrary library_;
  std::unique_ptr<ShaderLoader> loader_;
  std::unique_ptr<PipelineStates> pipelines_;
  ComPtr<ID3D12Resource> ring_;
  uint8_t* ring_cpu_ = nullptr;
  uint64_t ring_used_ = 0;
  std::vector<ComPtr<ID3D12Resource>> released_;
  StreamServices services_;
  VertexStreams streams_;
  ComPtr<ID3D12DescriptorHeap> view_heap_;

  // A shader-visible view heap of `count` descriptors for the raw views of fetch streams.
  void UseViewHeap(uint32_t count) {
    const D3D12_DESCRIPTOR_HEAP_DESC desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, count,
                                             D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    // A failed ASSERT_ leaves just this helper, not the test, which is why callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(device->CreateDescriptorHeap(&desc, IID_PPV_ARGS(&view_heap_)), S_OK);
    view_heap_->GetCPUDescriptorHandleForHeapStart(&services_.view_heap);
    services_.view_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
};

TEST_F(VertexStreamDraws, EachStreamLayoutDrawsWhatTheCpuRasterises) {
  {
    SCOPED_TRACE("two streams: positions and texture coordinates apart");
    // Both elements sit at offset 0, each in its own stream, so the draw needs two buffers bound
    // to two slots.
    Declare({{0, 0, 0x2C23A5, 0}, {1, 0, 0x2C23A5, 5}});
    const std::vector<Vertex> quad = AsList(Column(1, 3));
    const uint32_t positions = PutVertices(kBuffers, quad, true, false, 8);
    const uint32_t coords = PutVertices(kBuffers + 0x1000, quad, false, true, 8);
    Layout layout;
    layout.plans = {Plan(0, Whole(10, kBuffers, positions, 8, k8In32)), Plan(1, Whole(11, kBuffers + 0x1000, coords, 8, 256 | k8In32))};
    EXPECT_EQ(Draw(layout), Rasterise(AssembleTriangles(quad, {0, 1, 2, 3, 4, 5}, false, kNoRestartIndex)));
  }
  // This declaration holds for all the blocks below: position at byte 0 and texture coordinates at
  // byte 8 of one 16-byte vertex.
  Declare({{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  std::vector<Vertex> strips;
  // Vertices 0 to 3 are the leftmost column and 4 to 7 the rightmost, each in strip order.
  for (const auto& q : {Column(0, 1), Column(3, 4)}) strips.insert(strips.end(), q.begin(), q.end());
  const uint32_t interleaved = PutVertices(kBuffers + 0x2000, strips, true, true, 16);
  // The restart index splits the two columns. Without a cut the strip would run on through
  // vertices 2, 3, 4 and 5 and lay triangles across the middle, which the expected picture leaves
  // empty.
  const std::vector<uint32_t> indices = {0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7};
  const std::vector<bool> two_columns = Rasterise(AssembleTriangles(strips, indices, true, 0xFFFF));
  {
    SCOPED_TRACE("16-bit indices, 8-in-16, with restart");
    for (size_t i = 0; i < indices.size(); ++i) {
      uint8_t* p = memory_.TranslatePhysical(kBuffers + 0x3000 + 2 * uint32_t(i));
      p[0] = uint8_t(indices[i] >> 8), p[1] = uint8_t(indices[i]);
    }
    Layout layout;
    layout.plans = {Plan(0, Whole(20, kBuffers + 0x2000, interleaved, 16, k8In32))};
    layout.indices = Whole(21, kBuffers + 0x3000, 18, 0, IndexFormatKey(false, 1), 0xFFFF);
    layout.strip = true;
    layout.count = 9;
    EXPECT_EQ(Draw(layout), two_columns);
  }
  {
    SCOPED_TRACE("24-bit indices, 8-in-32, their top byte ignored, restart 0xFFFFFF");
    for (size_t i = 0; i < indices.size(); ++i) {
      const uint32_t index = indices[i] == 0xFFFF ? 0xFFFFFF : indices[i];
      // Index 5 is stored as 0xAB000005 and the restart as 0xABFFFFFF. If the top byte were kept,
      // the restart would not equal 0xFFFFFF and the other indices would point far past the eight
      // vertices.
      Be32(memory_.TranslatePhysical(kBuffers + 0x4000 + 4 * uint32_t(i)), 0xAB000000u | index);
    }
    Layout layout;
    layout.plans = {Plan(0, Whole(20, kBuffers + 0x2000, interleaved, 16, k8In32))};
    // The pipeline cuts strips at 0xFFFFFFFF, while the guest's restart is 0xFFFFFF. The two
    // columns come out apart only if the upload turns the one into the other.
    layout.indices = Whole(31, kBuffers + 0x4000, 36, 0, IndexFormatKey(true, 2), 0xFFFFFF);
    layout.strip = true;
    layout.index_32bit = true;
    layout.count = 9;
    EXPECT_EQ(Draw(layout), two_columns);
  }
  {
    SCOPED_TRACE("a stream planned over its whole buffer, drawn from vertex 6");
    std::vector<Vertex> both = AsList(Column(0, 1));
    const std::vector<Vertex> second = AsList(Column(2, 3));
    both.insert(both.end(), second.begin(), second.end());
    const uint32_t size = PutVertices(kBuffers + 0x5000, both, true, true, 16);
    Layout layout;
    layout.plans = {Plan(0, Whole(40, kBuffers + 0x5000, size, 16, k8In32))};
    // Twelve vertices are uploaded and the draw takes the last six, so only column 2 may be
    // filled. A lost start vertex would show as column 0 instead.
    layout.start = 6;
    EXPECT_EQ(Draw(layout), Rasterise(AssembleTriangles(second, {0, 1, 2, 3, 4, 5}, false, kNoRestartIndex)));
  }
  {
    SCOPED_TRACE("a stream whose fetch constant gives the GPU's own byte order is uploaded as it is");
    const std::vector<Vertex> quad = AsList(Column(1, 2));
    const uint32_t size = PutVertices(kBuffers + 0x6000, quad, true, true, 16, false);
    Layout layout;
    layout.plans = {Plan(0, Whole(60, kBuffers + 0x6000, size, 16, 0))};
    EXPECT_EQ(Draw(layout), Rasterise(AssembleTriangles(quad, {0, 1, 2, 3, 4, 5}, false, kNoRestartIndex)));
  }
  // The counter covers all the blocks above, since they share streams_.
  EXPECT_EQ(streams_.counters().missing, 0u);
}

TEST_F(VertexStreamDraws, ReuseWindowUpdatesAndRepeatedBindings) {
  Declare({{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  const std::vector<Vertex> quad = AsList(Column(0, 2));
  const uint32_t size = PutVertices(kBuffers, quad, true, true, 16);
  BufferCapture whole = Whole(50, kBuffers, size, 16, k8In32);
  graphics::guest::WorkBatch batch;
  batch.stream_plans = {Plan(0, whole)};
  graphics::guest::WorkCmd cmd;
  cmd.plan_count = 1;
  ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  const HostBuffer* host = streams_.Find(50);
  ASSERT_NE(host, nullptr);
  // The serial tells one host resource from the next: it is expected to stay through uploads of
  // the same size and to change when a new resource takes the key.
  const uint64_t serial = host->serial;
  EXPECT_EQ(streams_.counters().binds, 1u);
  // The recorder says nothing changed: no upload, and the same view is not bound again.
  batch.stream_plans[0].capture.mode = CaptureMode::kNothing;
  ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  EXPECT_EQ(streams_.counters().uploads, 1u);
  EXPECT_EQ(streams_.counters().binds, 1u);
  EXPECT_EQ(streams_.counters().lookup_hits, 1u);
  // A changed second vertex: only its window goes up, converted with the stored format.
  PutVertices(kBuffers + 16, {{0.25f, 0.5f, 0, 0}}, true, true, 16);
  batch.stream_plans[0].capture.mode = CaptureMode::kRange;
  // Bytes 16 to 32 are exactly the second vertex at stride 16, which accounts for the 16 window
  // bytes counted below.
  batch.stream_plans[0].capture.begin = 16, batch.stream_plans[0].capture.end = 32;
  ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  EXPECT_EQ(streams_.counters().window_updates, 1u);
  EXPECT_EQ(streams_.counters().window_bytes, 16u);
  // Reading back runs the list, so the window copy recorded above has taken place. A plain 0.25 at
  // byte 16 shows that the window was byte-swapped like the first upload.
  const std::vector<uint8_t> bytes = ReadBuffer(host->resource.Get(), kBufferReadState);
  float x;
  std::memcpy(&x, bytes.data() + 16, 4);
  EXPECT_FLOAT_EQ(x, 0.25f);
  // A whole upload of the same size keeps the resource; another size makes a new one and defers the old.
  batch.stream_plans[0].capture = whole;
  ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  EXPECT_EQ(streams_.Find(50)->serial, serial);
  batch.stream_plans[0].capture.size = size - 16;
  // Plan worked out the fetch size from the old capture, so it is shortened together with it: both
  // go from 96 to 80 bytes.
  batch.stream_plans[0].fetch_size = size - 16;
  ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  EXPECT_NE(streams_.Find(50)->serial, serial);
  EXPECT_EQ(released_.size(), 1u);
  // Slot 16 and above are bound every time.
  batch.stream_plans[0].stream = 16;
  batch.stream_plans[0].capture.mode = CaptureMode::kNothing;
  const uint64_t binds = streams_.counters().binds;
  // The same view is bound to the same slot twice and both calls count. On slot 0, earlier in this
  // test, the repeat added nothing.
  ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  EXPECT_EQ(streams_.counters().binds, binds + 2);
  // A buffer above 64 MiB has no host buffer: the streams fail.
  batch.stream_plans[0].capture = Whole(51, kBuffers, kMaxHostBuffer + 1, 16, k8In32);
  EXPECT_FALSE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  EXPECT_EQ(streams_.counters().missing, 1u);
  // The recorded copies refer to the ring and to host buffers, so the list is run to its end
  // before the fixture lets go of them.
  ExecuteAndWait();
}

// With the probe on, a non-indexed draw whose POSITION0 is FLOAT3 has its first vertex's position read from the
// converted bytes of a whole upload of its stream; any other draw, or a stream not uploaded whole, samples nothing.
TEST_F(VertexStreamDraws, TheGeometryProbeReadsTheFirstVertexsFloat3PositionFromAWholeUpload) {
  // Each 20-byte vertex holds a four-byte texture coordinate, then three position floats at bytes
  // 4, 8 and 12, and four spare bytes. A position that does not start at 0 shows whether the probe
  // adds the element's offset.
  constexpr uint32_t kStride = 20, kFloat3 = 0x2A23B9;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float positions[5][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, nan, 12}, {13, 14, 15}};
  for (uint32_t v = 0; v < 5; ++v) {
    uint8_t* p = memory_.TranslatePhysical(kBuffers + v * kStride);
    std::memset(p, 0, kStride);
    for (uint32_t k = 0; k < 3; ++k) Be32(p + 4 + 4 * k, std::bit_cast<uint32_t>(positions[v][k]));
  }
  const uint32_t size = 5 * kStride;
  const struct Case {
    const char* name;
    bool enabled = true;
    WorkOp op = WorkOp::kDrawVertices;
    uint32_t type = kFloat3, start = 2, offset = 0;
    CaptureMode mode = CaptureMode::kWhole;
    // 5 is a sampled position with finite coordinates, 4 a sampled one with a coordinate that is
    // not finite, and 0 means nothing was sampled.
    uint8_t status = 5;
    // Counted from the start of the buffer, not of the stream. Start 1 with an offset of 20 bytes
    // reads from 20 + 1 * 20 = 40, which is vertex 2.
    uint32_t vertex = 2;  // whose position is sampled
  } cases[] = {
      {"the start vertex", true, WorkOp::kDrawVertices, kFloat3, 2, 0, CaptureMode::kWhole, 5, 2},
      {"from the stream's offset", true, WorkOp::kDrawVertices, kFloat3, 1, kStride, CaptureMode::kWhole, 5, 2},
      {"a non-finite coordinate", true, WorkOp::kDrawVertices, kFloat3, 3, 0, CaptureMode::kWhole, 4, 3},
      {"the last vertex", true, WorkOp::kDrawVertices, kFloat3, 4, 0, CaptureMode::kWhole, 5, 4},
      {"a start past the stream", true, WorkOp::kDrawVertices, kFloat3, 5, 0, CaptureMode::kWhole, 0, 0},
      {"a FLOAT2 position", true, WorkOp::kDrawVertices, 0x2C23A5, 2, 0, CaptureMode::kWhole, 0, 0},
      {"a buffer reused, not uploaded", true, WorkOp::kDrawVertices, kFloat3, 2, 0, CaptureMode::kNothing, 0, 0},
      {"an indexed draw", true, WorkOp::kDrawIndexedVertices, kFloat3, 2, 0, CaptureMode::kWhole, 0, 0},
      {"the probe off", false, WorkOp::kDrawVertices, kFloat3, 2, 0, CaptureMode::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Declare({{0, 0, 0x2C83A4, 5}, {0, 4, c.type, 0}});  // TEXCOORD0 first: the probe looks for POSITION0
    graphics::guest::WorkBatch batch;
    BufferCapture capture = Whole(60, kBuffers, size, kStride, k8In32);
    // The case that reuses the buffer needs key 60 to have been uploaded by a case before it, so
    // it cannot come first in the table.
    capture.mode = c.mode;
    batch.stream_plans = {Plan(0, capture, c.offset)};
    graphics::guest::WorkCmd cmd;
    cmd.op = c.op;
    cmd.plan_count = 1;
    cmd.args[1] = c.start;
    streams_.EnableGeometryProbe(c.enabled);
    ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
    // One streams_ serves all the cases, so a status of 0 straight after \"the last vertex\" also
    // shows that the previous sample does not linger.
    const GeometryProbe& probe = streams_.geometry_probe();
    EXPECT_EQ(probe.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(probe.start_vertex, c.start);
      const float* expected = positions[c.vertex];
      // The bits are compared, not the floats, because a NaN is not equal to itself and the case
      // with one would fail.
      EXPECT_EQ(std::bit_cast<uint32_t>(probe.x), std::bit_cast<uint32_t>(expected[0]));
      EXPECT_EQ(std::bit_cast<uint32_t>(probe.y), std::bit_cast<uint32_t>(expected[1]));
      EXPECT_EQ(std::bit_cast<uint32_t>(probe.z), std::bit_cast<uint32_t>(expected[2]));
    }
    ExecuteAndWait();
    // The ring is rewound only after the list has run; the other way round, the next case could
    // overwrite bytes that a recorded copy has yet to read.
    ring_used_ = 0;
  }
  streams_.EnableGeometryProbe(false);
}

// The raw views of fetch streams: made once per buffer and found again through the cache in later frames; a
// same-sized whole upload keeps its view, a new size drops it from the cache; a view pushed out of a full cache
// gives its descriptor back; no descriptor left fails the streams but still binds the buffer.
TEST_F(VertexStreamDraws, FetchStreamViewsAreCachedByBufferAndDroppedWithTheirResource) {
  ASSERT_NO_FATAL_FAILURE(UseViewHeap(16));
  uint32_t next = 3, limit = 16;
  std::vector<uint32_t> freed;
  // Index 0 means that no descriptor is left, so real ones start at 3. Freed indices are not
  // handed out again, which makes each new view's number predictable: 3, 4, 5.
  services_.allocate_descriptor = [&]() -> uint32_t { return next < limit ? next++ : 0; };
  services_.free_descriptor = [&](uint32_t index) { freed.push_back(index); };
  // With room for a single view, the second buffer is enough to force an eviction.
  streams_.SetViewCacheCapacity(1);
  Declare({{0, 0, 0x2C23A5, 0}});
  PutVertices(kBuffers, AsList(Column(0, 2)), true, false, 8);
  graphics::guest::WorkBatch batch;
  graphics::guest::WorkCmd cmd;
  cmd.plan_count = 1;
  cmd.instanced = 1;
  const auto bind = [&](const BufferCapture& capture, uint64_t fence) {
    // The fence value stands for the frame: a repeated value is the same frame, a higher one a
    // later frame.
    services_.fence = fence;
    batch.stream_plans = {Plan(0, capture)};
    return streams_.BindVertexStreams(base_, batch, cmd, services_);
  };
  // Both captures cover the same 48 guest bytes and differ in their key alone, so what follows
  // shows that views go by key and not by address.
  BufferCapture a = Whole(70, kBuffers, 48, 8, 0), b = Whole(71, kBuffers, 48, 8, 0);
  ASSERT_TRUE(bind(a, 1));
  EXPECT_EQ(streams_.fetch_table()[0].descriptor, 3u);
  a.mode = CaptureMode::kNothing;
  ASSERT_TRUE(bind(a, 1));  // the same frame
  ASSERT_TRUE(bind(a, 2));  // a later one: from the cache
  EXPECT_EQ(streams_.counters().views_made, 1u);
  EXPECT_EQ(streams_.counters().same_fence_hits, 1u);
  EXPECT_EQ(streams_.counters().retained_hits, 1u);
  a.mode = CaptureMode::kWhole;
  ASSERT_TRUE(bind(a, 3));  // same size: resource and view kept
  EXPECT_EQ(streams_.fetch_table()[0].descriptor, 3u);
  EXPECT_EQ(streams_.counters().views_made, 1u);
  a.size = 40;
  ASSERT_TRUE(bind(a, 4));  // a new size: the old view goes back, a new one is made
  EXPECT_EQ(freed, std::vector<uint32_t>{3});
  EXPECT_EQ(streams_.counters().invalidated, 1u);
  EXPECT_EQ(streams_.fetch_table()[0].descriptor, 4u);
  ASSERT_TRUE(bind(b, 4));  // a second buffer pushes the first out of the one-entry cache
  EXPECT_EQ(freed, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(streams_.counters().evicted, 1u);
  EXPECT_EQ(streams_.fetch_table()[0].descriptor, 5u);
  // From here the allocator returns 0. The new key on the next line makes the bind ask for a view
  // of its own, as key 71 already has one.
  limit = next;
  b.key = 72;
  const uint64_t binds = streams_.counters().binds;
  EXPECT_FALSE(bind(b, 5));  // no descriptor left
  EXPECT_EQ(streams_.counters().view_failures, 1u);
  EXPECT_EQ(streams_.fetch_table()[0].descriptor, 0u);
  EXPECT_EQ(streams_.counters().binds, binds + 1);
  ExecuteAndWait();
}

// With native profiling and KX_NATIVE_STREAMS_PROFILE on (read once per process: this test sets them first), each
// call's streams, actions, bindings and fetch-stream views reach the thread's streams profile, and its time the
// stream-binding total.
TEST_F(VertexStreamDraws, TheStreamsProfileCountsWhatEachCallDid) {
  setenv("KX_NATIVE_CPU_PROFILE", "1", 1);
  setenv("KX_NATIVE_STREAMS_PROFILE", "1", 1);
  ASSERT_TRUE(StreamsProfileEnabled()) << "read before this test set the switches";
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&heap)), S_OK);
  heap->GetCPUDescriptorHandleForHeapStart(&services_.view_heap);
  services_.view_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  uint32_t next = 3;
  services_.allocate_descriptor = [&] { return next++; };
  Declare({{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  const uint32_t size = PutVertices(kBuffers, AsList(Column(0, 2)), true, true, 16);
  CpuProfileCounters& profile = ThreadCpuProfile();
  // The counters belong to the thread and may hold figures from tests run earlier in the process,
  // while the checks below compare absolute numbers.
  profile = {};
  graphics::guest::WorkBatch batch;
  graphics::guest::WorkCmd cmd;
  cmd.plan_count = 1;
  BufferCapture capture = Whole(80, kBuffers, size, 16, 0);
  for (const CaptureMode mode : {CaptureMode::kWhole, CaptureMode::kNothing, CaptureMode::kRange}) {
    capture.mode = mode;
    capture.begin = 0, capture.end = 16;
    batch.stream_plans = {Plan(0, capture)};
    // Just the second call treats its stream as a fetch stream, so the single view and declaration
    // read expected below come from that call.
    cmd.instanced = mode == CaptureMode::kNothing;
    ASSERT_TRUE(streams_.BindVertexStreams(base_, batch, cmd, services_));
  }
  const auto& p = profile.streams;
  // Three calls give one upload, one reuse and one window update, but a single vertex-buffer bind:
  // the resource, size and stride stay the same, so the first binding stands.
  EXPECT_EQ((std::array<uint64_t, 6>{p.calls, p.streams, p.action0, p.action1, p.action2, p.ia_binds}),
            (std::array<uint64_t, 6>{3, 3, 1, 1, 1, 1}));
  EXPECT_EQ((std::array<uint64_t, 5>{p.dynamic_streams, p.srv_created, p.declaration_reads, p.attributes,
                                     p.metadata_writes}),
            (std::array<uint64_t, 5>{1, 1, 1, 2, 2}));
  EXPECT_EQ(p.allocation_calls, 1u);
  EXPECT_EQ(p.lookup_hits, 2u);
  EXPECT_GT(profile.streams_ns, 0u);
  // The total has to cover the phases timed inside it; it may exceed their sum by the work between
  // them.
  EXPECT_GE(profile.streams_ns, p.setup_ns + p.apply_ns + p.ia_ns + p.srv_ns + p.declaration_ns + p.metadata_ns);
  ExecuteAndWait();
}

// The CPU profile report's buffer lines show the resident fetch-stream views and the heap pool as the draws left
// them: two buffers placed in one 16 MiB heap with the pool asked for, none placed (and nothing active) without.
TEST_F(VertexStreamDraws, TheProfileReportShowsTheResidentViewsAndTheHeapPoolTheStreamsLeft) {
  ASSERT_NO_FATAL_FAILURE(UseViewHeap(16));
  uint32_t next = 3;
  services_.allocate_descriptor = [&]() -> uint32_t { return next < 16 ? next++ : 0; };
  Declare({{0, 0, 0x2C23A5, 0}});
  PutVertices(kBuffers, AsList(Column(0, 2)), true, false, 8);
  const struct {
    bool pool;
    const char* heap_line;
  } cases[] = {{true, "native buffer heap pool: requested=1 active=1 heaps=1 reserved_mb=16 placed=2 "
                      "oversized_fallbacks=0 failure_fallbacks=0 failure=00000000"},
               {false, "native buffer heap pool: requested=0 active=0 heaps=0 reserved_mb=0 placed=0 "
                       "oversized_fallbacks=0 failure_fallbacks=0 failure=00000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool ? "heap pool" : "committed buffers");
    // A fresh object for each case starts with no views, buffers or heaps, so the second case
    // cannot inherit the first one's pool figures.
    VertexStreams streams;
    streams.SetViewCacheCapacity(8);
    services_.heap_pool = c.pool;
    graphics::guest::WorkBatch batch;
    graphics::guest::WorkCmd cmd;
    cmd.plan_count = 1;
    cmd.instanced = 1;  // fetch streams: each buffer gets a resident raw view
    for (const uint64_t key : {90u, 91u}) {
      batch.stream_plans = {Plan(0, Whole(key, kBuffers, 48, 8, 0))};
      ASSERT_TRUE(streams.BindVertexStreams(base_, batch, cmd, services_));
    }
    CpuProfileReportState state;
    state.streams_profile = true;
    streams.NoteBufferFigures(c.pool, state);
    const std::vector<std::string> lines = FormatCpuProfileReport(CpuProfileCounters{}, state);
    auto line = [&](const std::string& start) {
      for (const std::string& l : lines) {
        // rfind with position 0 tests for a prefix without searching further. If no line matches,
        // the empty string makes the comparison fail and shows the expected text.
        if (l.rfind(start, 0) == 0) return l;
      }
      return std::string();
    };
    EXPECT_EQ(line("native buffer caches interval:"),
              "native buffer caches interval: lookup_hits=0 map_lookups=0 srv_retained_hits=0 srv_same_fence_hits=0 "
              "evicted=0 invalidated=0 live=2");
    EXPECT_EQ(line("native buffer heap pool:"), c.heap_line);
    // The list must finish inside the loop, because streams and the buffers it owns are destroyed
    // at the end of each round.
    ExecuteAndWait();
  }
  services_.heap_pool = true;
}

TEST_F(VertexStreamDraws, TheHeapPoolPlacesBuffersUpTo16MiB) {
  // Declared before the resources, so that they are released before the pool and its heaps go.
  BufferHeapPool pool;
  // A buffer of exactly kBufferHeapBytes is the largest the pool accepts, and it leaves no room in
  // its heap. The next one needs a second heap even at 0x1000 bytes.
  D3D12_RESOURCE_DESC desc = CD3DX12_RESOURCE_DESC::Buffer(kBufferHeapBytes);
  ComPtr<ID3D12Resource> a, b, c;
  EXPECT_EQ(pool.CreatePlaced(device.Get(), desc, D3D12_RESOURCE_STATE_COPY_DEST, a), S_OK);
  EXPECT_EQ(pool.heaps(), 1u);
  desc.Width = 0x1000;
  EXPECT_EQ(pool.CreatePlaced(device.Get(), desc, D3D12_RESOURCE_STATE_COPY_DEST, b), S_OK);
  EXPECT_EQ(pool.heaps(), 2u);  // the first heap is full
  desc.Width = kBufferHeapBytes + 1;
  EXPECT_EQ(pool.CreatePlaced(device.Get(), desc, D3D12_RESOURCE_STATE_COPY_DEST, c), E_NOTIMPL);
  // Refusing a buffer for its size is not a failure of the pool: it stays in use, and its count of
  // placed buffers remains at two.
  EXPECT_FALSE(pool.disabled());
  EXPECT_EQ(pool.placed(), 2u);
}

}  // namespace
}  // namespace aerolith::native
