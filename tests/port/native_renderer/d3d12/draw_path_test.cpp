// Recorded draws replayed through the Direct3D 12 replay target's own draw path on lavapipe: the guest's vertex and
// index buffers in guest physical memory, its declarations, shaders found by key, textures the recorder captured
// for fetch slots (and the slots the shaders' masks leave out), float constants from the replay's register mirror,
// and an armed post-vertex capture; the frame dump and the capture's report read back against what the CPU works
// out for the same guest data.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "cpu_draw_reference.h"
#include "d3d12_test_device.h"
#include "dxbc_test_shaders.h"
#include "guest_declaration.h"
#include "preshader_library_file.h"
#include "log_lines.h"
#include "native_renderer/capture/index_capture.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/d3d12/d3d12_replay_target.h"
#include "native_renderer/native_renderer_settings.h"
#include "native_renderer/recording/recording_options.h"
#include "native_renderer/shaders/shader_registry.h"
#include "title_shaders.h"
#include "ui/d3d12/d3d12_presenter.h"
#include "ui/d3d12/d3d12_provider.h"

namespace {

namespace native = aerolith::native;
using aerolith::native::test::WriteLibrary;
namespace guest = aerolith::graphics::guest;
using native::BufferCapture;
using native::D3D12DeviceSource;
using native::D3D12ReplayTarget;
using native::StreamPlan;

constexpr uint32_t kWidth = 16, kHeight = 4;
constexpr uint32_t kDevice = 0x40000000;  // guest virtual
constexpr uint32_t kTarget = kDevice + 0x8000, kDepth = kDevice + 0x8100, kRects = kDevice + 0x8200;
constexpr uint32_t kVertexObject = kDevice + 0x9000, kDeclarations = kDevice + 0xC000;
constexpr uint32_t kPixelObjects = kDevice + 0xA000;  // 0x200 apart
constexpr uint32_t kBuffers = 0x00400000;             // guest physical
constexpr uint32_t kTexture = 0x00300000;             // guest physical
constexpr uint32_t kEdram = 5;
constexpr float kClear[4] = {0.0f, 0.0f, 0.0f, 1.0f};

struct Vertex {
  float x, y;
};
// A quad over pixel columns [c0, c1) of the whole height, as a strip: bottom-left, bottom-right, top-left, top-right.
std::array<Vertex, 4> Columns(uint32_t c0, uint32_t c1) {
  const float x0 = -1 + 2.0f * c0 / kWidth, x1 = -1 + 2.0f * c1 / kWidth;
  return {{{x0, -1}, {x1, -1}, {x0, 1}, {x1, 1}}};
}
std::vector<Vertex> AsList(const std::array<Vertex, 4>& q) { return {q[0], q[1], q[2], q[1], q[3], q[2]}; }

// The target as the CPU sees it: `colour` where the triangles cover a pixel centre.
void Rasterise(const std::vector<std::array<Vertex, 3>>& triangles, uint32_t colour, std::vector<uint32_t>& image) {
  const std::vector<bool> covered = native::testing::CoveredPixels(triangles, kWidth, kHeight);
  for (size_t i = 0; i < covered.size(); ++i) {
    if (covered[i]) image[i] = colour;
  }
}
using native::testing::AssembleTriangles;
std::vector<uint32_t> Sequence(uint32_t count) {
  std::vector<uint32_t> s(count);
  for (uint32_t i = 0; i < count; ++i) s[i] = i;
  return s;
}

// A guest shader container as the game's shader objects hold it at +40.
std::vector<uint8_t> GuestContainer(bool vertex, uint8_t seed) {
  return test_title::shaders::MakeContainer(vertex, 0x40, 0x80, seed);
}

uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16) | 0xFF000000u; }

class DrawPathTest : public ziv::test::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    FLAGS_kx_native_pipeline_cache = false;
    FLAGS_kx_native_debug_no_present = true;
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (std::string("draw_path_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "shaders");
    FLAGS_kx_native_dump_dir_storage_() = dir_.string();
    FLAGS_kx_native_dump_swap = 1;
    ASSERT_TRUE(memory_.Initialize());
    base_ = memory_.virtual_membase();
    provider_ = ziv::ui::d3d12::D3D12Provider::Create();
    ASSERT_TRUE(provider_);
    presenter_ = ziv::ui::d3d12::D3D12Presenter::Create({}, *provider_);
    ASSERT_TRUE(presenter_);

    // Colour target 0: a 16x4 8_8_8_8 surface on EDRAM tile 5; a depth surface apart from it; one triangle list's
    // worth of fixed state: colour mask of target 0, blend ONE/ZERO, depth off, the viewport over the target.
    Put(kDevice + 0x2F88, kTarget);
    Put(kTarget + 28, kEdram);
    Put(kTarget + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
    Put(kDepth + 28, 100);
    Put(kDepth + 36, ((kWidth - 1) << 18) | ((kHeight - 1) << 3));
    Put(kDevice + 0x285C, 0x0F);
    Put(kDevice + 0x28B8, 0x00010001);
    for (uint32_t i = 0; i < 4; ++i) Put(kDevice + 0x3058 + 4 * i, i < 2 ? 0 : i == 2 ? kWidth : kHeight);
    Put(kDevice + 0x3058 + 20, std::bit_cast<uint32_t>(1.0f));
    cmd_.device = kDevice;
  }
  void TearDown() override {
    target_.reset();
    presenter_.reset();
    provider_.reset();
    FLAGS_kx_native_pipeline_cache = true;
    FLAGS_kx_native_debug_no_present = false;
    FLAGS_kx_native_dump_dir_storage_() = "";
    FLAGS_kx_native_dump_swap = 0;
    FLAGS_kx_native_shader_dir_storage_() = "";
    std::filesystem::remove_all(dir_);
    LavapipeTest::TearDown();
  }

  void Put(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory_.TranslateVirtual(address), &big, 4);
  }
  void PutPhysical(uint32_t address, uint32_t value) {
    const uint32_t big = __builtin_bswap32(value);
    std::memcpy(memory_.TranslatePhysical(address), &big, 4);
  }
  void MakeTarget() {
    target_ = std::make_unique<D3D12ReplayTarget>(
        [this] { return D3D12DeviceSource{presenter_.get(), provider_.get()}; });
  }
  // A new target, initialised (what that made the validation layer say is not the test's), with its frame open.
  void OpenFrame(native::Pm4Mirror* mirror = nullptr) {
    MakeTarget();
    if (mirror) target_->SetReplayMirror(mirror);
    ASSERT_TRUE(target_->EnsureInitialized());
    AcceptValidationMessagesSoFar();
    ASSERT_TRUE(target_->BeginFrame());
  }
  // The shader object at `object` holds the container; with a shader folder its bytecode is the file of its key.
  uint64_t PlaceShader(uint32_t object, bool vertex, uint8_t seed, const std::vector<uint8_t>& bytecode) {
    const std::vector<uint8_t> container = GuestContainer(vertex, seed);
    std::memcpy(memory_.TranslateVirtual(object + 40), container.data(), container.size());
    // As the game's CreateShader calls register them, each as its stage.
    native::TryRegisterInlineShaders(base_, vertex ? object : 0, vertex ? 0 : object);
    const auto capture = native::FindShaderCapture(object);
    EXPECT_TRUE(capture);
    if (!capture) return 0;
    if (!bytecode.empty()) {
      std::ofstream file(dir_ / "shaders" / native::CompiledShaderFileName(capture->key, vertex ? "vs" : "ps"),
                         std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytecode.data()), std::streamsize(bytecode.size()));
    }
    return capture->key;
  }
  static std::vector<uint8_t> Bytes(const std::vector<uint32_t>& words) {
    const auto span = native::test_shaders::Bytes(words);
    return {span.begin(), span.end()};
  }
  // The declaration object at `address`: {stream, offset, type, usage} elements, then the end marker.
  void Declare(uint32_t address, const std::vector<std::array<uint32_t, 4>>& elements) {
    native::testing::PutGuestDeclaration(memory_.TranslateVirtual(address), elements);
  }
  // Big-endian floats at physical `at`: the position of each vertex, then, with `texcoord`, (0, 0); `stride` apart.
  uint32_t PutVertices(uint32_t at, const std::vector<Vertex>& vertices, uint32_t stride, bool position = true) {
    for (size_t i = 0; i < vertices.size(); ++i) {
      const uint32_t p = at + uint32_t(i) * stride;
      if (position) {
        PutPhysical(p, std::bit_cast<uint32_t>(vertices[i].x));
        PutPhysical(p + 4, std::bit_cast<uint32_t>(vertices[i].y));
      }
      for (uint32_t o = position ? 8 : 0; o < stride; o += 4) PutPhysical(p + o, 0);
    }
    return uint32_t(vertices.size()) * stride;
  }
  // A vertex stream's format word for big-endian words (8-in-32), as the guest's fetch constants give them.
  static constexpr uint32_t k8In32 = 2 << 2;
  static BufferCapture Whole(uint64_t key, uint32_t address, uint32_t size, uint32_t stride, uint32_t format,
                             uint32_t declaration, uint32_t restart = native::kNoRestartIndex) {
    BufferCapture c;
    c.key = key, c.address = address, c.size = size, c.declaration = declaration;
    c.stride = stride, c.format = format, c.restart = restart, c.mode = native::CaptureMode::kWhole, c.end = size;
    return c;
  }
  // One recorded draw: its stream plans in the batch, the device's shaders and declaration as the guest set them.
  struct Draw {
    uint32_t primitive = 4;  // triangle list
    uint32_t declaration = 0;
    uint32_t pixel_object = 0;
    std::vector<StreamPlan> plans;
    std::optional<BufferCapture> indices;
    bool index_32bit = false;
    uint32_t count = 6, start = 0;
    int32_t base_vertex = 0;
    bool instanced = false;
    uint32_t inline_address = 0;  // not 0: the vertices the game passed by pointer, 16 bytes each
  };
  void Replay(const Draw& d) {
    Put(kDevice + 0x3080, kVertexObject);
    Put(kDevice + 0x3084, d.pixel_object);
    Put(kDevice + 0x2D10, d.declaration);
    batch_.stream_plans = d.plans;
    guest::WorkCmd cmd;
    cmd.device = kDevice;
    cmd.plan_count = uint32_t(d.plans.size());
    cmd.instanced = d.instanced;
    cmd.texture_first = 0;
    cmd.texture_count = uint32_t(batch_.textures.size());
    const native::ScopedReplayedCommand replayed(batch_, cmd);
    if (d.inline_address) {
      cmd.op = native::WorkOp::kDrawInlineVertices;
      cmd.args = {d.primitive, d.inline_address, d.count, 16};
      target_->ExecDrawInlineVertices(base_, d.primitive, d.inline_address, d.count, 16);
    } else if (d.indices) {
      cmd.op = native::WorkOp::kDrawIndexedVertices;
      cmd.args = {d.primitive, uint32_t(d.base_vertex), d.start, d.count};
      cmd.index_ok = 1;
      cmd.index_32bit = d.index_32bit;
      cmd.index_size = d.indices->size;
      cmd.index_capture = *d.indices;
      target_->ExecDrawIndexedVertices(base_, batch_, cmd);
    } else {
      cmd.op = native::WorkOp::kDrawVertices;
      cmd.args = {d.primitive, d.start, d.count};
      target_->ExecDrawVertices(base_, batch_, cmd);
    }
  }
  // Two triangles over the whole target from one interleaved stream (POSITION, TEXCOORD0) of buffer `key`, with the
  // declaration at kDeclarations.
  Draw FullTargetQuad(uint64_t key, uint32_t pixel_object) {
    const uint32_t size = PutVertices(kBuffers, AsList(Columns(0, kWidth)), 16);
    Draw d;
    d.declaration = kDeclarations;
    d.pixel_object = pixel_object;
    d.plans = {{0, 0, size, 16, Whole(key, kBuffers, size, 16, k8In32, kDeclarations)}};
    return d;
  }
  // The same two triangles passed by pointer: guest virtual memory at `address`.
  Draw InlineFullTargetQuad(uint32_t address, uint32_t pixel_object) {
    const std::vector<Vertex> quad = AsList(Columns(0, kWidth));
    for (uint32_t v = 0; v < quad.size(); ++v) {
      const uint32_t words[4] = {std::bit_cast<uint32_t>(quad[v].x), std::bit_cast<uint32_t>(quad[v].y), 0, 0};
      for (uint32_t k = 0; k < 4; ++k) Put(address + 16 * v + 4 * k, words[k]);
    }
    Draw d;
    d.declaration = kDeclarations;
    d.pixel_object = pixel_object;
    d.inline_address = address;
    d.count = uint32_t(quad.size());
    return d;
  }
  void Clear() {
    const native::ScopedReplayedCommand replayed(batch_, cmd_);
    target_->ExecClear(base_, 0, kRects, 0x1, kClear, 1.0f, 0);
  }
  void Swap(uint64_t swap) {
    const native::ScopedReplayedCommand replayed(batch_, cmd_);
    target_->ExecSwap(base_, 0, swap);
  }
  // Colour target 0 of the dumped frame, RGBA8 texels.
  std::vector<uint32_t> DumpedTarget() {
    std::ifstream file(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight), std::ios::binary);
    std::vector<uint32_t> texels(kWidth * kHeight);
    file.read(reinterpret_cast<char*>(texels.data()), std::streamsize(texels.size() * 4));
    EXPECT_EQ(file.gcount(), std::streamsize(texels.size() * 4)) << "no dump of the target";
    return texels;
  }

  std::filesystem::path dir_;
  ziv::memory::Memory memory_;
  uint8_t* base_ = nullptr;
  std::unique_ptr<ziv::ui::d3d12::D3D12Provider> provider_;
  std::unique_ptr<ziv::ui::d3d12::D3D12Presenter> presenter_;
  std::unique_ptr<D3D12ReplayTarget> target_;
  guest::WorkBatch batch_;
  guest::WorkCmd cmd_;
};

// Each stream layout of the test title in one frame, each in its own columns and colour: two streams, 16-bit indices
// with restart, 24-bit indices with restart, a stream planned over its whole buffer and drawn from vertex 6. A
// restart drawn as a vertex would join the two strips over the column between them.
TEST_F(DrawPathTest, EachStreamLayoutIsDrawnThroughTheDrawPathAsTheCpuRasterisesIt) {
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  const auto vs = native::test_shaders::PositionVertexShader();
  PlaceShader(kVertexObject, true, 0x31, Bytes(vs));
  const uint32_t colours[4] = {Rgba(255, 0, 0), Rgba(0, 255, 0), Rgba(0, 0, 255), Rgba(255, 255, 0)};
  for (uint32_t i = 0; i < 4; ++i) {
    const std::array<float, 4> c = {float(colours[i] & 0xFF) / 255, float((colours[i] >> 8) & 0xFF) / 255,
                                    float((colours[i] >> 16) & 0xFF) / 255, 1.0f};
    PlaceShader(kPixelObjects + 0x200 * i, false, uint8_t(0x40 + i), Bytes(native::test_shaders::SolidColourPixelShader(c)));
  }
  const uint32_t kTwoStreams = kDeclarations, kInterleaved = kDeclarations + 0x100;
  Declare(kTwoStreams, {{0, 0, 0x2C23A5, 0}, {1, 0, 0x2C23A5, 5}});  // POSITION, TEXCOORD0 as FLOAT2
  Declare(kInterleaved, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  std::vector<uint32_t> expected(kWidth * kHeight, 0xFF000000u);

  std::vector<Draw> draws;
  {
    const std::vector<Vertex> quad = AsList(Columns(0, 3));
    const uint32_t positions = PutVertices(kBuffers, quad, 8);
    const uint32_t coords = PutVertices(kBuffers + 0x1000, quad, 8, false);
    Draw d;
    d.declaration = kTwoStreams;
    d.pixel_object = kPixelObjects;
    d.plans = {{0, 0, positions, 8, Whole(10, kBuffers, positions, 8, k8In32, kTwoStreams)},
               {1, 0, coords, 8, Whole(11, kBuffers + 0x1000, coords, 8, 256 | k8In32, kTwoStreams)}};
    draws.push_back(d);
    Rasterise(AssembleTriangles(quad, Sequence(6), false, native::kNoRestartIndex), colours[0], expected);
  }
  const std::vector<uint32_t> indices = {0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7};
  for (const bool wide : {false, true}) {
    // Strips over columns a..a+2 and a+3..a+5 (wide: 8..) with the column a+2 between them left clear.
    const uint32_t a = wide ? 8 : 3;
    std::vector<Vertex> strips;
    for (const auto& q : {Columns(a, a + 2), Columns(a + 3, a + 5)}) strips.insert(strips.end(), q.begin(), q.end());
    const uint32_t vertices = kBuffers + (wide ? 0x3000 : 0x2000);
    const uint32_t size = PutVertices(vertices, strips, 16);
    const uint32_t index_at = vertices + 0x800;
    for (size_t i = 0; i < indices.size(); ++i) {
      if (wide) {
        // 8-in-32 words whose top byte the 24-bit indices ignore; the restart is 0xFFFFFF.
        PutPhysical(index_at + 4 * uint32_t(i), 0xAB000000u | (indices[i] == 0xFFFF ? 0xFFFFFF : indices[i]));
      } else {
        uint8_t* p = memory_.TranslatePhysical(index_at + 2 * uint32_t(i));
        p[0] = uint8_t(indices[i] >> 8), p[1] = uint8_t(indices[i]);
      }
    }
    Draw d;
    d.primitive = 6;  // triangle strip
    d.declaration = kInterleaved;
    d.pixel_object = kPixelObjects + (wide ? 0x400 : 0x200);
    d.plans = {{0, 0, size, 16, Whole(wide ? 30 : 20, vertices, size, 16, k8In32, kInterleaved)}};
    d.indices = wide ? Whole(31, index_at, 36, 0, native::IndexFormatKey(true, 2), 0, 0xFFFFFF)
                     : Whole(21, index_at, 18, 0, native::IndexFormatKey(false, 1), 0, 0xFFFF);
    d.index_32bit = wide;
    d.count = 9;
    draws.push_back(d);
    Rasterise(AssembleTriangles(strips, indices, true, 0xFFFF), colours[wide ? 2 : 1], expected);
  }
  {
    // Vertices 0..5 over column 13 are in the buffer but not drawn; 6..11 over columns 14..15 are.
    std::vector<Vertex> both = AsList(Columns(13, 14));
    const std::vector<Vertex> second = AsList(Columns(14, 16));
    both.insert(both.end(), second.begin(), second.end());
    const uint32_t size = PutVertices(kBuffers + 0x4000, both, 16);
    Draw d;
    d.declaration = kInterleaved;
    d.pixel_object = kPixelObjects + 0x600;
    d.plans = {{0, 0, size, 16, Whole(40, kBuffers + 0x4000, size, 16, k8In32, kInterleaved)}};
    d.instanced = true;
    d.start = 6;
    draws.push_back(d);
    Rasterise(AssembleTriangles(second, Sequence(6), false, native::kNoRestartIndex), colours[3], expected);
  }

  ASSERT_NO_FATAL_FAILURE(OpenFrame());
  Clear();
  for (const Draw& d : draws) Replay(d);
  Swap(1);
  const std::vector<uint32_t> texels = DumpedTarget();
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      EXPECT_EQ(texels[y * kWidth + x], expected[y * kWidth + x]) << "pixel " << x << "," << y;
    }
  }
}

// A draw whose vertex shader fetches its own vertices (a recorded draw the recorder marks instanced, as it does for a
// shader with instance data): its buffer gets a raw view and the shared block's element table says where POSITION0
// lies in it (view, element offset + the stream's offset, stride), so the shader draws the vertices from the stream's
// first one on. The view is made once and found again in the next frame through the view cache; with the cache off
// it is made again each frame.
TEST_F(DrawPathTest, ADrawWhoseShaderFetchesItsVerticesReadsThemThroughTheBuffersRawView) {
  // The first view made is heap index 3, after the three null views; the shader reads it there.
  constexpr uint32_t kView = 3, kStride = 16, kPositionOffset = 8, kStreamOffset = 2 * kStride;
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x35, Bytes(native::test_shaders::FetchingVertexShaderAt(kView)));
  const uint32_t colour = Rgba(0, 255, 255);
  PlaceShader(kPixelObjects, false, 0x45, Bytes(native::test_shaders::SolidColourPixelShader({0, 1, 1, 1})));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 5}, {0, kPositionOffset, 0x2C23A5, 0}});  // TEXCOORD0, POSITION0
  // Two vertices before the stream's first one (over columns 0..4, which must stay clear), then the drawn quad's
  // six over columns 4..12, positions at byte 8 of each vertex.
  std::vector<Vertex> vertices = {{-1, -1}, {-1, 1}};
  const std::vector<Vertex> quad = AsList(Columns(4, 12));
  vertices.insert(vertices.end(), quad.begin(), quad.end());
  for (size_t i = 0; i < vertices.size(); ++i) {
    const uint32_t p = kBuffers + uint32_t(i) * kStride;
    for (uint32_t o = 0; o < kStride; o += 4) PutPhysical(p + o, 0);
    PutPhysical(p + kPositionOffset, std::bit_cast<uint32_t>(vertices[i].x));
    PutPhysical(p + kPositionOffset + 4, std::bit_cast<uint32_t>(vertices[i].y));
  }
  const uint32_t size = uint32_t(vertices.size()) * kStride;
  Draw d;
  d.declaration = kDeclarations;
  d.pixel_object = kPixelObjects;
  d.plans = {{0, kStreamOffset, size - kStreamOffset, kStride, Whole(100, kBuffers, size, kStride, k8In32, kDeclarations)}};
  d.instanced = true;
  std::vector<uint32_t> expected(kWidth * kHeight, 0xFF000000u);
  Rasterise(AssembleTriangles(quad, Sequence(6), false, native::kNoRestartIndex), colour, expected);

  for (const int32_t capacity : {4096, 0}) {
    SCOPED_TRACE(capacity ? "view cache on" : "view cache off");
    FLAGS_kx_native_buffer_srv_cache = capacity;
    FLAGS_kx_native_cpu_bundle = capacity != 0;  // the bundle keeps a cache of its own minimum
    // A target dumps one frame: with the cache the second, whose view was found again; without it the first (the
    // second frame's view is a new index, which the shader does not name).
    FLAGS_kx_native_dump_swap = capacity ? 2 : 1;
    ASSERT_NO_FATAL_FAILURE(OpenFrame());
    for (uint64_t frame = 1; frame <= 2; ++frame) {
      if (frame > 1) ASSERT_TRUE(target_->BeginFrame());
      Clear();
      Replay(d);
      // Without the cache a view lives for its frame: the next one's is made again, at the freed index once the
      // last frame has completed, else at a fresh one.
      const auto& shared = target_->constant_upload().shared_block();
      const uint32_t view = capacity || frame == 1 ? kView : shared[128];
      EXPECT_GE(view, kView);
      EXPECT_EQ((std::array<uint32_t, 4>{shared[128], shared[129], shared[130], shared[131]}),
                (std::array<uint32_t, 4>{view, kPositionOffset + kStreamOffset, kStride, 0x2C23A5}))
          << "frame " << frame;
      EXPECT_EQ(shared[128 + 4 * 5 * 16], view);  // TEXCOORD0 of the same stream
      EXPECT_EQ(shared[128 + 4 * 5 * 16 + 1], kStreamOffset);
      Swap(frame);
    }
    EXPECT_EQ(DumpedTarget(), expected);
    std::filesystem::remove(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight));
    const auto& counters = target_->vertex_streams().counters();
    EXPECT_EQ(counters.fetch_streams, 2u);
    EXPECT_EQ(counters.views_made, capacity ? 1u : 2u);
    EXPECT_EQ(counters.retained_hits, capacity ? 1u : 0u);
    EXPECT_EQ(counters.view_failures, 0u);
    target_.reset();
  }
  FLAGS_kx_native_buffer_srv_cache = 4096;
  FLAGS_kx_native_cpu_bundle = true;
  FLAGS_kx_native_dump_swap = 1;
}

constexpr uint64_t kWorldShader = 0x008A68F78E2E3502ull;  // a world draw's vertex shader: TEXCOORD1 is captured

// The world draws of an armed frame, one non-indexed and one indexed strip with a restart, are issued again through
// the stream-output pipeline after they are drawn; when the frame's slot comes round, the report holds the first
// triangle as the vertex shader wrote it and as many vertices as the two draws made triangles.
TEST_F(DrawPathTest, TheWorldDrawsOfAnArmedFrameReachThePostVertexReportThroughTheDrawPath) {
  // The shaders' keys are the library's, which knows their containers.
  const std::filesystem::path library = dir_ / "library.kxsl";
  const std::vector<uint8_t> vs = GuestContainer(true, 0x51), ps = GuestContainer(false, 0x52);
  WriteLibrary(library, {{kWorldShader, true, vs, native::test_shaders::WorldVertexShader()},
                         {0x1111, false, ps, Bytes(native::test_shaders::SolidColourPixelShader({1, 1, 1, 1}))}});
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", library.string()));
  FLAGS_kx_native_rt_capture_swap = 1;
  std::memcpy(memory_.TranslateVirtual(kVertexObject + 40), vs.data(), vs.size());
  std::memcpy(memory_.TranslateVirtual(kPixelObjects + 40), ps.data(), ps.size());
  native::TryRegisterInlineShaders(base_, kVertexObject, kPixelObjects);
  ASSERT_EQ(native::FindShaderCapture(kVertexObject)->key, kWorldShader);
  Put(kDevice + 0x2F98, kDepth);
  const uint32_t kPositions = kDeclarations;
  Declare(kPositions, {{0, 0, 0x2C23A5, 0}});

  const std::vector<Vertex> list = {{-1, -1}, {0.5f, -1}, {-1, 0.25f}, {0, 0}, {1, 0}, {0, 1}};
  const uint32_t list_size = PutVertices(kBuffers, list, 8);
  Draw listed;
  listed.declaration = kPositions;
  listed.pixel_object = kPixelObjects;
  listed.plans = {{0, 0, list_size, 8, Whole(60, kBuffers, list_size, 8, k8In32, kPositions)}};
  const std::vector<Vertex> strip = {{-1, -1}, {-0.5f, -1}, {-1, 1}, {-0.5f, 1}, {0, -1}, {0.5f, -1}, {0, 1}};
  const uint32_t strip_size = PutVertices(kBuffers + 0x1000, strip, 8);
  const std::vector<uint32_t> indices = {0, 1, 2, 3, 0xFFFF, 4, 5, 6};
  for (size_t i = 0; i < indices.size(); ++i) {
    uint8_t* p = memory_.TranslatePhysical(kBuffers + 0x1800 + 2 * uint32_t(i));
    p[0] = uint8_t(indices[i] >> 8), p[1] = uint8_t(indices[i]);
  }
  Draw stripped = listed;
  stripped.primitive = 6;
  stripped.plans = {{0, 0, strip_size, 8, Whole(61, kBuffers + 0x1000, strip_size, 8, k8In32, kPositions)}};
  stripped.indices = Whole(62, kBuffers + 0x1800, 16, 0, native::IndexFormatKey(false, 1), 0, 0xFFFF);
  stripped.count = 8;
  const size_t strip_triangles = AssembleTriangles(strip, indices, true, 0xFFFF).size();

  ziv::graphics::test::LogLines logs;
  MakeTarget();
  ASSERT_TRUE(target_->EnsureInitialized());
  AcceptValidationMessagesSoFar();
  bool drawn = false;
  for (uint64_t swap = 1; swap <= 6; ++swap) {
    ASSERT_TRUE(target_->BeginFrame());
    if (target_->post_vertex_armed() && !drawn) {
      drawn = true;
      Clear();
      Replay(listed);
      Replay(stripped);
      ASSERT_NE(target_->post_vertex_capture(), nullptr);
      const auto& slot = target_->post_vertex_capture()->slot(target_->post_vertex_capture()->current_slot());
      ASSERT_EQ(slot.records.size(), 2u);
      EXPECT_EQ(slot.records[1].vertex_count, 3 * (stripped.count - 2));  // the room of a strip of 8 indices
    }
    Swap(swap);
  }
  FLAGS_kx_native_rt_capture_swap = 0;
  ASSERT_TRUE(drawn);
  const uint32_t vertices = uint32_t(list.size() + 3 * strip_triangles);
  const std::string sample = fmt::format(
      "native post-VS sample: vs={:016X} triangle=({:.6g},{:.6g},{:.6g}) ({:.6g},{:.6g},{:.6g}) ({:.6g},{:.6g},{:.6g}) "
      "vertices={} (audited world varying; scene coverage incomplete)",
      kWorldShader, list[0].x, list[0].y, 0.5, list[1].x, list[1].y, 0.5, list[2].x, list[2].y, 0.5, list.size());
  EXPECT_TRUE(logs.Contains(sample)) << sample;
  EXPECT_TRUE(logs.Contains(fmt::format(
      "native post-VS capture: draws=2 vertices={} invalid=0 dropped=0 (not a complete RT scene)", vertices)));
  EXPECT_TRUE(logs.Contains(fmt::format("native post-VS family: vs={:016X} draws=2 vertices={} (producer family; no "
                                        "logical character identity)",
                                        kWorldShader, vertices)));
}

// A draw whose pixel shader reads the texture of fetch slot 0, of recorded streams or of vertices passed by pointer:
// the recorder's capture of the texture becomes a host texture whose view index the shared block gives the slot, and
// the drawn pixels are its texels.
TEST_F(DrawPathTest, ADrawSamplesTheTextureItsFetchSlotNamesFromTheCommandsCapture) {
  // The first view the host textures make is heap index 3, after the three null views; the shader reads it there.
  constexpr uint32_t kView = 3, kTextureWidth = 64;
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x61, Bytes(native::test_shaders::TexelCopyPixelShaderAt(kView)));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  // A linear 64x4 k_8_8_8_8 texture (rows of 256 bytes, 8-in-32) whose texel (x, y) has all four bytes 16y + 4x + 3.
  const std::array<uint32_t, 6> fetch = {2u | (kTextureWidth / 32) << 22, 6u | (2u << 6) | kTexture,
                                         (kTextureWidth - 1) | ((kHeight - 1) << 13), 0x688u << 1, 0, 1u << 9};
  for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 4 * i, fetch[i]);
  std::vector<uint32_t> expected(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kTextureWidth; ++x) {
      const uint32_t v = (16 * y + 4 * x + 3) & 0xFF;
      PutPhysical(kTexture + 4 * (y * kTextureWidth + x), v * 0x01010101u);
      if (x < kWidth) expected[y * kWidth + x] = v * 0x01010101u;
    }
  }
  // The recorder's capture of the command's used slot.
  native::TextureCaptureCache captures{native::TextureCaptureSwitches{}};
  std::vector<native::TextureSlotFailure> failures;
  captures.Capture({&memory_, nullptr, 1, kDevice, 0x1, 1}, batch_.textures, failures);
  ASSERT_EQ(batch_.textures.size(), 1u);
  ASSERT_TRUE(failures.empty());
  // Nothing else may be read from guest memory: the texture's bytes there are no longer the captured ones.
  for (uint32_t i = 0; i < kTextureWidth * kHeight; ++i) PutPhysical(kTexture + 4 * i, 0);

  // A draw of recorded streams and one of vertices passed by pointer, each on a target of its own.
  const Draw d = FullTargetQuad(70, kPixelObjects);
  for (const Draw& draw : {d, InlineFullTargetQuad(kDevice + 0xE000, kPixelObjects)}) {
    SCOPED_TRACE(draw.inline_address ? "inline vertices" : "recorded streams");
    ASSERT_NO_FATAL_FAILURE(OpenFrame());
    Clear();
    Replay(draw);
    const auto& shared = target_->constant_upload().shared_block();
    EXPECT_EQ(shared[0], kView);                         // the 2D view of slot 0
    EXPECT_EQ(shared[16], 1u);                           // no 3D view: the null one
    EXPECT_EQ(shared[32], 2u);                           // no cube view: the null one
    EXPECT_NE(shared[48], native::kDefaultSamplerSlot);  // its own sampler
    Swap(1);
    EXPECT_EQ(DumpedTarget(), expected);
    std::filesystem::remove(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight));
  }
  const auto& shared = target_->constant_upload().shared_block();

  // With gamma textures read in the shader (the default), a fetch constant whose four sign fields say gamma marks
  // its view index with bit 31.
  ASSERT_EQ(FLAGS_kx_native_texture_gamma, 2);
  for (const uint32_t signs : {0x00u, 0xFFu}) {
    SCOPED_TRACE(signs ? "gamma" : "no gamma");
    std::array<uint32_t, 6> signed_fetch = fetch;
    signed_fetch[0] |= signs << 2;
    for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 4 * i, signed_fetch[i]);
    batch_.textures.clear();
    captures.Capture({&memory_, nullptr, 2, kDevice, 0x1, 2}, batch_.textures, failures);
    ASSERT_EQ(batch_.textures.size(), 1u);
    ASSERT_TRUE(target_->BeginFrame());
    Replay(d);
    EXPECT_EQ(shared[0] >> 31, signs ? 1u : 0u);
    EXPECT_GE(shared[0] & 0xFFFF, kView);
    EXPECT_EQ((shared[0] >> 16) & 0xFFF, 0u);  // a texture of its own resolution
    Swap(2);
  }
}

// A shadow map resolved from a square 512x512 16_16 target, which the shadow multiplier scales by 0.5: a draw that
// samples it gets its view index without scale bits, the shared block's shadow factor (2) standing for its scale,
// unless PCF mode 1 keeps them (and the factor is 1); drawn at render scale 2 the scaled map is read with a LOD bias
// (bit 28).
TEST_F(DrawPathTest, AShadowScaledResolveIsReadWithoutItsScaleBitsUnlessPcfModeOneKeepsThem) {
  constexpr uint32_t kShadow = kDevice + 0x8300, kShadowTexture = kDevice + 0x8400, kShadowBase = 0x00500000;
  constexpr uint32_t kShadowSize = 512;
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x44, Bytes(native::test_shaders::SolidColourPixelShader({1, 1, 1, 1})));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  Put(kShadow + 28, (4u << 16) | 200);  // 16_16 on EDRAM tile 200
  Put(kShadow + 36, ((kShadowSize - 1) << 18) | ((kShadowSize - 1) << 3));
  // The resolve destination's fetch constant (six words from +28): 16_16 (format 0x19) at kShadowBase.
  const std::array<uint32_t, 6> fetch = {2u | (kShadowSize / 32) << 22, 0x19u | kShadowBase,
                                         (kShadowSize - 1) | ((kShadowSize - 1) << 13), 0x688u << 1, 0, 1u << 9};
  for (uint32_t i = 0; i < 6; ++i) {
    Put(kShadowTexture + 28 + 4 * i, fetch[i]);
    Put(kDevice + 0x400 + 4 * i, fetch[i]);  // fetch slot 0 samples it
  }
  const Draw d = FullTargetQuad(110, kPixelObjects);
  FLAGS_kx_native_shadow_scale_mul = 0.5;
  const struct Case {
    const char* name;
    int32_t pcf_mode;
    double render_scale;
    uint32_t scale_bits, bias_bit;
    float shadow_factor;
  } cases[] = {{"PCF mode 0", 0, 1.0, 0, 0, 2.0f},
               {"PCF mode 1", 1, 1.0, 128, 0, 1.0f},
               {"PCF mode 0 at render scale 2", 0, 2.0, 0, 1, 2.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_kx_native_shadow_pcf_mode = c.pcf_mode;
    FLAGS_kx_native_render_scale = c.render_scale;
    ASSERT_NO_FATAL_FAILURE(OpenFrame());
    Put(kDevice + 0x2F88, kShadow);
    Clear();
    {
      // The whole surface, copied in host pixels: 256x256 of the half-scale surface into the half-scale record (a
      // box in guest pixels would run past both).
      const native::ScopedReplayedCommand replayed(batch_, cmd_);
      target_->ExecResolve(base_, 0, 0, kShadowTexture, 0, 0, 0.0f, 0, 0, 0);
    }
    Put(kDevice + 0x2F88, kTarget);
    Clear();
    Replay(d);
    const auto& shared = target_->constant_upload().shared_block();
    EXPECT_GE(shared[0] & 0xFFFF, native::kFirstAllocatedDescriptor);  // the resolved map's view
    EXPECT_EQ((shared[0] >> 16) & 0xFFF, c.scale_bits);
    EXPECT_EQ((shared[0] >> 28) & 1, c.bias_bit);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(shared[114]), c.shadow_factor);
    Swap(1);
    target_.reset();
  }
  FLAGS_kx_native_shadow_scale_mul = 1.0;
  FLAGS_kx_native_shadow_pcf_mode = 0;
  FLAGS_kx_native_render_scale = 1.0;
}

// The pixel constants of a draw: with kx_native_pm4_mirror on, the replay mirror's bank as the recorded packets left
// it; with it off, the game's device constant shadow.
TEST_F(DrawPathTest, ADrawsFloatConstantsComeFromTheReplayMirrorUnlessTheMirrorIsOff) {
  FLAGS_kx_native_shader_dir_storage_() = (dir_ / "shaders").string();
  PlaceShader(kVertexObject, true, 0x31, Bytes(native::test_shaders::PositionVertexShader()));
  PlaceShader(kPixelObjects, false, 0x71, Bytes(native::test_shaders::PixelConstantPixelShader()));
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  const Draw d = FullTargetQuad(80, kPixelObjects);
  // c0 of the pixel bank: red in the device shadow, (0, 0.5, 1, 1) in the mirror.
  const float shadow[4] = {1, 0, 0, 1}, mirrored[4] = {0, 0.5f, 1, 1};
  for (uint32_t i = 0; i < 4; ++i) Put(kDevice + 0x1700 + 4 * i, std::bit_cast<uint32_t>(shadow[i]));
  native::Pm4Mirror mirror;
  uint8_t words[16];
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t big = __builtin_bswap32(std::bit_cast<uint32_t>(mirrored[i]));
    std::memcpy(words + 4 * i, &big, 4);
  }
  mirror.WriteRegisters(0x4400, words, 4);

  for (const bool mirror_on : {true, false}) {
    SCOPED_TRACE(mirror_on ? "mirror on" : "mirror off");
    FLAGS_kx_native_pm4_mirror = mirror_on;
    ASSERT_NO_FATAL_FAILURE(OpenFrame(&mirror));
    Clear();
    Replay(d);
    Swap(1);
    const float* c = mirror_on ? mirrored : shadow;
    for (uint32_t texel : DumpedTarget()) {
      for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(double((texel >> (8 * k)) & 0xFF), c[k] * 255.0, 1.0) << "channel " << k;
      }
    }
    std::filesystem::remove(dir_ / fmt::format("surf_{:08X}_{}x{}_color.raw", kEdram, kWidth, kHeight));
    target_.reset();
  }
  FLAGS_kx_native_pm4_mirror = true;
}

// With the shaders' used-texture masks in force (no shader folder, nothing that needs every slot), a draw leaves the
// fetch slots its shaders do not sample with the null views and no sampler, even one whose fetch constant names a
// texture the recorder captured. (The draw has a vertex shader only: its real microcode scans to a valid mask.)
TEST_F(DrawPathTest, ADrawLeavesTheFetchSlotsItsShadersDoNotSampleUnbound) {
  const std::filesystem::path library = dir_ / "library.kxsl";
  const std::vector<uint8_t> vs = test_title::shaders::VertexContainer();
  WriteLibrary(library, {{0x2222, true, vs, Bytes(native::test_shaders::PositionVertexShader())}});
  ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", library.string()));
  ASSERT_TRUE(native::UsedTextureMaskEffective([](const char*) -> const char* { return nullptr; }));
  std::memcpy(memory_.TranslateVirtual(kVertexObject + 40), vs.data(), vs.size());
  native::TryRegisterInlineShaders(base_, kVertexObject, 0);
  const auto vertex = native::FindShaderCapture(kVertexObject);
  ASSERT_TRUE(vertex && vertex->texture_mask_valid);
  const uint32_t unused = uint32_t(std::countr_one(vertex->texture_mask));
  ASSERT_LT(unused, native::kFetchSlots);
  Declare(kDeclarations, {{0, 0, 0x2C23A5, 0}, {0, 8, 0x2C23A5, 5}});
  const std::array<uint32_t, 6> fetch = {2u | 2u << 22, 6u | (2u << 6) | kTexture, 63u | (3u << 13), 0x688u << 1, 0,
                                         1u << 9};
  for (uint32_t i = 0; i < 6; ++i) Put(kDevice + 0x400 + 24 * unused + 4 * i, fetch[i]);
  native::TextureCaptureCache captures{native::TextureCaptureSwitches{}};
  std::vector<native::TextureSlotFailure> failures;
  captures.Capture({&memory_, nullptr, 1, kDevice, 1u << unused, 1}, batch_.textures, failures);
  ASSERT_EQ(batch_.textures.size(), 1u);
  const Draw d = FullTargetQuad(90, 0);

  ASSERT_NO_FATAL_FAILURE(OpenFrame());
  Replay(d);
  EXPECT_EQ(target_->constant_upload().counters().slot_misses, 0u);  // no slot looked up
  const auto& shared = target_->constant_upload().shared_block();
  EXPECT_EQ((std::array<uint32_t, 4>{shared[unused], shared[16 + unused], shared[32 + unused], shared[48 + unused]}),
            (std::array<uint32_t, 4>{0, 1, 2, 0}));
  Swap(1);
}

}  // namespace
