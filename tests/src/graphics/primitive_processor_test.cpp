/*
 * Feeds guest draws to the primitive processor and checks that the host would assemble the same
 * primitives, in the same order, as the guest asked for. SetDraw puts a Draw into the registers
 * that Process reads. GuestStream then takes the indices straight from guest memory, HostStream
 * follows the result into whichever buffer it names, and Assemble turns both streams into
 * comparable primitives. The cache tests add a count of conversions and of cache entries, and
 * provoke guest writes before, during and after a conversion. The index conversion test needs no
 * draw: it runs the scalar and SIMD routines over the same bytes and compares their answers.
 */
#include "graphics/primitive_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "graphics/index_conversion.h"

namespace {

using namespace ziv::graphics;
using xenos::Endian;
using xenos::PrimitiveType;

// Upload requests copy nothing here: HostStream reads guest indices from guest memory itself, so
// marking the ranges valid is enough for a draw to go on.
class ValidatingSharedMemory final : public SharedMemory {
 public:
  explicit ValidatingSharedMemory(ziv::memory::Memory& memory) : SharedMemory(memory) { SetUpTracking(); }
  ~ValidatingSharedMemory() override { TearDownTracking(); }
  bool UploadRanges(const std::vector<UploadRange>& ranges) override {
    // Ranges arrive as a first page and a page count, and both are shifted into bytes.
    for (auto& r : ranges) MarkRangeValid(r.first << page_size_log2(), r.second << page_size_log2(), false);
    return true;
  }
};

// Host memory for the built-in and converted buffers, kept for the whole test so the checks can read it back.
class TestPrimitiveProcessor final : public PrimitiveProcessor {
 public:
  using PrimitiveProcessor::PrimitiveProcessor;
  bool Initialize(bool shader_swaps, bool fans, bool loops, bool quads, bool points, bool rectangles) {
    return InitializeCommon(shader_swaps, fans, loops, quads, points, rectangles);
  }
  bool InitializeBuiltinIndexBuffer(uint64_t size, std::function<void(void*)> fill) override {
    // Bytes that fill leaves unwritten read back as 0xCDCD instead of passing for a plausible
    // index 0.
    builtin.assign(size, 0xCD);
    fill(builtin.data());
    return true;
  }
  // The handle is a position in converted_pointers, which grows in step with converted, so
  // HostStream finds the shifted pointer and not the start of the allocation.
  void* RequestConvertedIndexBuffer(bool index_32bit, uint32_t count, bool coalign, uint32_t guest_address,
                                    uint64_t& handle) override {
    ++conversions;
    if (on_request) on_request();
    // The 32 spare bytes leave room for the alignment shift below, which moves the start by at
    // most 15.
    auto& buffer = converted.emplace_back(size_t(count) * (index_32bit ? 4 : 2) + 32);
    uint8_t* pointer = buffer.data();
    // Gives the buffer the same offset within 16 bytes as the guest data. A pointer ending in 8
    // and a guest address ending in 4 give (4 - 8) & 15 = 12, and the moved pointer ends in 4.
    // Unsigned wraparound keeps the low four bits right.
    if (coalign) pointer += (guest_address - reinterpret_cast<uintptr_t>(pointer)) & 15;
    handle = converted.size() - 1;
    converted_pointers.push_back(pointer);
    return pointer;
  }
  void EndFrame() { ClearPerFrameCache(); }

  std::vector<uint8_t> builtin;
  // Not cleared by EndFrame, so pointers handed out in earlier frames can still be read.
  std::deque<std::vector<uint8_t>> converted;
  std::vector<uint8_t*> converted_pointers;
  // Counts buffer requests, so a draw answered from the cache leaves it unchanged.
  int conversions = 0;
  std::function<void()> on_request;  // runs between the cache lookup and the conversion
};

// Cannot collide with an index: both stream builders mask their values to 24 or 16 bits or count
// up from 0.
constexpr uint32_t kRestart = ~0u;

// Primitives as tuples of guest vertex indices; triangles are rotated into one canonical order (keeps winding).
using Primitive = std::vector<uint32_t>;
// (2,0,1) and (0,1,2) come out equal, while the mirrored (0,2,1) stays different, so a flipped
// winding still fails the comparison.
void AddTriangle(std::vector<Primitive>& out, uint32_t a, uint32_t b, uint32_t c) {
  // The lexicographically smallest rotation, so repeated indices normalise too.
  Primitive t = std::min({Primitive{a, b, c}, Primitive{b, c, a}, Primitive{c, a, b}});
  out.push_back(t);
}

// Gathers vertices until a restart, then emits the primitives of that run alone. A tail too short
// for a primitive is dropped, and list types start a new group after a restart as well.
std::vector<Primitive> Assemble(PrimitiveType type, const std::vector<uint32_t>& stream) {
  std::vector<Primitive> out;
  std::vector<uint32_t> v;
  auto flush = [&] {
    size_t n = v.size();
    switch (type) {
      case PrimitiveType::kPointList:
        for (uint32_t x : v) out.push_back({x});
        break;
      case PrimitiveType::kLineList:
        for (size_t i = 0; i + 2 <= n; i += 2) out.push_back({v[i], v[i + 1]});
        break;
      case PrimitiveType::kLineStrip:
        for (size_t i = 0; i + 1 < n; ++i) out.push_back({v[i], v[i + 1]});
        break;
      case PrimitiveType::kLineLoop:
        for (size_t i = 0; i + 1 < n; ++i) out.push_back({v[i], v[i + 1]});
        // The closing line needs two vertices. With exactly two it runs back over the first line:
        // (a,b), (b,a).
        if (n >= 2) out.push_back({v[n - 1], v[0]});
        break;
      case PrimitiveType::kTriangleList:
      // A rectangle is compared by its three given vertices; the fourth corner has no index of its
      // own.
      case PrimitiveType::kRectangleList:
        for (size_t i = 0; i + 3 <= n; i += 3) AddTriangle(out, v[i], v[i + 1], v[i + 2]);
        break;
      case PrimitiveType::kTriangleStrip:
        for (size_t i = 0; i + 2 < n; ++i) {
          // Odd triangles swap their first two vertices to keep the winding: strip 0,1,2,3 gives
          // (0,1,2) and (2,1,3). Parity counts from the start of the run, so it begins again after
          // a restart.
          if (i & 1) AddTriangle(out, v[i + 1], v[i], v[i + 2]);
          else AddTriangle(out, v[i], v[i + 1], v[i + 2]);
        }
        break;
      case PrimitiveType::kTriangleFan:
        // The host may store a fan triangle as 1,2,0; AddTriangle's rotation makes that equal to
        // the 0,1,2 built here.
        for (size_t i = 1; i + 1 < n; ++i) AddTriangle(out, v[0], v[i], v[i + 1]);
        break;
      case PrimitiveType::kQuadList:
        for (size_t i = 0; i + 4 <= n; i += 4) {
          // The split runs along the diagonal from the first to the third vertex. A host index
          // list that cuts quads along the other diagonal fails the comparison.
          AddTriangle(out, v[i], v[i + 1], v[i + 2]);
          AddTriangle(out, v[i], v[i + 2], v[i + 3]);
        }
        break;
      default:
        // Without this failure an unknown type would give two empty lists, which compare equal.
        ADD_FAILURE() << "no assembly for " << uint32_t(type);
    }
    v.clear();
  };
  for (uint32_t index : stream) {
    if (index == kRestart) flush();
    else v.push_back(index);
  }
  // The last run has no restart behind it, so it is flushed here.
  flush();
  return out;
}

struct Draw {
  PrimitiveType type;
  bool dma;
  bool index_32bit;
  Endian endian;
  bool reset_enabled;
  uint32_t reset_index;  // 24-bit guest value
  // At most 0xFFFF, because SetDraw stores it in the upper 16 bits of the draw initiator.
  uint32_t count;
  uint32_t base;
};

// The guest's view, written plainly: indices in guest byte order, split at the reset index.
std::vector<uint32_t> GuestStream(const Draw& d, const uint8_t* physical) {
  std::vector<uint32_t> stream;
  // Bit n allows primitive type n to be split by the reset index; bits 3, 5, 6, 12, 14 and 15 are
  // set. For the other types an index equal to the reset value is an ordinary vertex.
  constexpr uint32_t kResetTypes = 0xD068;
  bool reset = d.reset_enabled && ((kResetTypes >> uint32_t(d.type)) & 1);
  for (uint32_t i = 0; i < d.count; ++i) {
    if (!d.dma) {
      stream.push_back(i);
      continue;
    }
    uint32_t value;
    if (d.index_32bit) {
      uint32_t raw;
      std::memcpy(&raw, physical + d.base + 4 * i, 4);
      // The ignored byte is the top one after swapping, so the swap has to come before the mask.
      // With 8-in-32, raw 0x563412AB becomes 0xAB123456 and then index 0x123456.
      value = xenos::GpuSwap32(raw, d.endian) & 0xFFFFFF;
    } else {
      uint16_t raw;
      std::memcpy(&raw, physical + d.base + 2 * i, 2);
      // 32-bit swap modes on 16-bit indices act as 8-in-16 (8-in-32) or none (16-in-32).
      value = d.endian == Endian::k8in16 || d.endian == Endian::k8in32 ? uint16_t(raw << 8 | raw >> 8) : raw;
    }
    // The comparison uses the whole reset value, so one above 0xFFFF matches no 16-bit index.
    stream.push_back(reset && value == d.reset_index ? kRestart : value);
  }
  return stream;
}

// The host's view of a result: what the input assembler fetches, with the vertex shader's swap applied.
std::vector<uint32_t> HostStream(const PrimitiveProcessingResult& r, const TestPrimitiveProcessor& p,
                                 const uint8_t* physical) {
  std::vector<uint32_t> stream;
  // An empty draw returns before its source and handle are looked at, so they need not name a
  // readable buffer.
  if (!r.host_draw_vertex_count) return stream;
  const uint8_t* data = nullptr;
  switch (r.index_buffer_source) {
    case IndexBufferSource::kNone:
      for (uint32_t i = 0; i < r.host_draw_vertex_count; ++i) {
        // A loop of four vertices is drawn as a strip of five with closing index 4, which reads
        // 0,1,2,3,0. A closing index of 0 means there is none.
        stream.push_back(r.line_loop_closing_index && i == r.line_loop_closing_index ? 0 : i);
      }
      return stream;
    case IndexBufferSource::kGuestDma:
      data = physical + r.guest_index_base;
      break;
    case IndexBufferSource::kHostConverted:
      // For converted buffers the handle is a list position, checked by at(); for the built-in
      // buffer below it is a byte offset.
      data = p.converted_pointers.at(r.host_index_buffer_handle);
      break;
    case IndexBufferSource::kBuiltinForAuto:
      data = p.builtin.data() + r.host_index_buffer_handle;
      break;
    default:
      ADD_FAILURE() << "unexpected source";
      return stream;
  }
  for (uint32_t i = 0; i < r.host_draw_vertex_count; ++i) {
    uint32_t raw;
    if (r.host_index_format) {
      std::memcpy(&raw, data + 4 * i, 4);
    } else {
      uint16_t raw16;
      std::memcpy(&raw16, data + 2 * i, 2);
      raw = raw16;
    }
    // The restart test looks at the raw value, before the shader's swap, and at its full width.
    // With restart disabled, all ones is an ordinary index.
    if (r.host_primitive_reset_enabled && raw == (r.host_index_format ? 0xFFFFFFFFu : 0xFFFFu)) {
      stream.push_back(kRestart);
      continue;
    }
    // A 16-bit index has to be reported with 8-in-16 or no swap: 8-in-32 would move it into the
    // upper half, which the mask clears.
    stream.push_back(xenos::GpuSwap32(raw, Endian(r.host_index_endian)) & (r.host_index_format ? 0xFFFFFF : 0xFFFF));
  }
  return stream;
}

class PrimitiveProcessorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    shared = std::make_unique<ValidatingSharedMemory>(memory);
  }
  std::unique_ptr<TestPrimitiveProcessor> Make(bool shader_swaps, bool native) {
    auto p = std::make_unique<TestPrimitiveProcessor>(regs, memory, *shared);
    // One switch sets the fan, loop, quad, point and rectangle support together, so a test sees
    // either all five as native or none.
    EXPECT_TRUE(p->Initialize(shader_swaps, native, native, native, native, native));
    return p;
  }
  void SetDraw(const Draw& d) {
    // Source select sits at bit 6: 0 reads an index buffer, 2 counts automatically. Type 9,
    // automatic, 16-bit, count 3 gives 9 | 0x80 | 0x30000 = 0x30089.
    regs[reg::VGT_DRAW_INITIATOR] = uint32_t(d.type) | (d.dma ? 0 : 2) << 6 | uint32_t(d.index_32bit) << 11 |
                                    d.count << 16;
    regs[reg::VGT_DMA_BASE] = d.base;
    // The buffer size repeats the draw's count, so the two agree unless a test overwrites this
    // register afterwards.
    regs[reg::VGT_DMA_SIZE] = d.count | uint32_t(d.endian) << 30;
    regs[reg::PA_SU_SC_MODE_CNTL] = uint32_t(d.reset_enabled) << 21;
    regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] = d.reset_index;
  }
  uint8_t* physical() { return memory.TranslatePhysical(0); }

  ziv::memory::Memory memory;
  RegisterFile regs;
  // Declared after memory and regs, so it is destroyed first and takes down its tracking while the
  // memory still exists.
  std::unique_ptr<ValidatingSharedMemory> shared;
};

// Random guest indices in memory byte order, with the reset index (and the host restart values) sprinkled in.
void FillIndices(std::mt19937& random, uint8_t* destination, const Draw& d) {
  for (uint32_t i = 0; i < d.count; ++i) {
    // About one index in 16 is the reset value and another one in 16 is all ones, so short runs
    // and clashes with the host's restart value both occur.
    uint32_t pick = random() % 16;
    if (d.index_32bit) {
      uint32_t value = pick == 0 ? d.reset_index : pick == 1 ? 0xFFFFFF : random() & 0xFFFFFF;
      // Garbage in the byte the hardware ignores.
      uint32_t raw = xenos::GpuSwap32(value | (random() & 0xFF000000u), d.endian);
      std::memcpy(destination + 4 * i, &raw, 4);
    } else {
      uint16_t value = pick == 0 ? uint16_t(d.reset_index) : pick == 1 ? 0xFFFF : uint16_t(random());
      // Follows the same rule as GuestStream for 32-bit swap modes on 16-bit data, so the value
      // chosen here is the one read back.
      bool swap = d.endian == Endian::k8in16 || d.endian == Endian::k8in32;
      uint16_t raw = swap ? uint16_t(value << 8 | value >> 8) : value;
      std::memcpy(destination + 2 * i, &raw, 2);
    }
  }
}

TEST_F(PrimitiveProcessorTest, EveryTypeSourceResetAndEndianMatchesTheGuest) {
  const PrimitiveType types[] = {PrimitiveType::kPointList,    PrimitiveType::kLineList,
                                 PrimitiveType::kLineStrip,    PrimitiveType::kTriangleList,
                                 PrimitiveType::kTriangleFan,  PrimitiveType::kTriangleStrip,
                                 PrimitiveType::kRectangleList, PrimitiveType::kLineLoop,
                                 PrimitiveType::kQuadList};
  // A fixed seed repeats the same draws on every run, so a reported mismatch can be reproduced.
  std::mt19937 random(221);
  int compared = 0;
  for (bool native : {true, false}) {
    for (bool shader_swaps : {true, false}) {
      auto processor = Make(shader_swaps, native);
      for (PrimitiveType type : types) {
        for (bool dma : {true, false}) {
          for (bool index_32bit : {false, true}) {
            for (uint32_t endian = 0; endian < 4; ++endian) {
              for (bool reset : {false, true}) {
                Draw d{type, dma, index_32bit, Endian(endian), reset, 0, 0, 0};
                // A quarter of the draws have 0 to 7 indices, which covers empty draws and
                // incomplete primitives.
                d.count = random() % 4 == 0 ? random() % 8 : random() % 400;
                // The start moves by up to 63 indices, so the data begins at varying offsets
                // within 16 bytes.
                d.base = 0x100000 + (random() % 64) * (index_32bit ? 4 : 2);
                // Two reset indices over the same buffer in one frame: the second must not reuse the first.
                uint32_t resets[2] = {uint32_t(index_32bit ? random() & 0xFFFFFF : random() & 0xFFFF),
                                      uint32_t(random() % 2 ? 0xFFFFu : random() & 0xFFFFFF)};
                // Has to be set before FillIndices, which sprinkles this value into the data. The
                // second reset index is then tried on the same bytes.
                d.reset_index = resets[0];
                FillIndices(random, physical() + d.base, d);
                for (uint32_t r : resets) {
                  d.reset_index = r;
                  SetDraw(d);
                  PrimitiveProcessingResult result;
                  ASSERT_TRUE(processor->Process(result));
                  if (result.host_vertex_shader_kind != HostVertexShaderKind::kVertex) {
                    // Expanded in the vertex shader: 4 strip vertices per primitive, restarts between.
                    uint32_t primitives = type == PrimitiveType::kPointList ? d.count : d.count / 3;
                    // Two primitives take 4 + 1 + 4 = 9 indices. Zero is handled apart because 5 *
                    // 0 - 1 would wrap. These indices number expanded corners, not guest vertices,
                    // so the streams are not compared.
                    EXPECT_EQ(result.host_draw_vertex_count, primitives ? 5 * primitives - 1 : 0);
                    continue;
                  }
                  auto expected = Assemble(type, GuestStream(d, physical()));
                  auto host = Assemble(PrimitiveType(result.host_primitive_type),
                                       HostStream(result, *processor, physical()));
                  ASSERT_EQ(host, expected) << "type " << uint32_t(type) << " dma " << dma << " 32 "
                                            << index_32bit << " endian " << endian << " reset " << reset
                                            << " R " << r << " count " << d.count << " native " << native;
                  ++compared;
                }
              }
            }
          }
        }
        // The frame ends after the 64 draws of a type. Until then later draws overwrite memory
        // whose indices were converted earlier in the frame, so a stale cache entry would show up
        // as a mismatch.
        processor->EndFrame();
      }
    }
  }
  // The loops make 2304 draws; this floor fails the test if the shader expansion branch skips
  // nearly all of them.
  EXPECT_GT(compared, 400);
}

TEST_F(PrimitiveProcessorTest, AutoIndexedEdgeCases) {
  auto processor = Make(true, false);
  // Host counts follow from whole primitives: a fan of 5 has 3 triangles, or 9 indices; 7 quad
  // vertices hold one quad, or 6 indices; 7 rectangle vertices hold two, or 4 + 1 + 4 = 9. A fan
  // of 2 and a loop of 1 draw nothing.
  struct Case {
    PrimitiveType type;
    uint32_t count, host_count;
    IndexBufferSource source;
    uint32_t closing;
  } cases[] = {
      {PrimitiveType::kTriangleFan, 2, 0, IndexBufferSource::kBuiltinForAuto, 0},
      {PrimitiveType::kTriangleFan, 5, 9, IndexBufferSource::kBuiltinForAuto, 0},
      {PrimitiveType::kLineLoop, 1, 0, IndexBufferSource::kNone, 0},
      {PrimitiveType::kLineLoop, 4, 5, IndexBufferSource::kNone, 4},
      {PrimitiveType::kQuadList, 7, 6, IndexBufferSource::kBuiltinForAuto, 0},
      {PrimitiveType::kRectangleList, 7, 9, IndexBufferSource::kBuiltinForAuto, 0},
  };
  for (const Case& c : cases) {
    SetDraw({c.type, false, false, Endian::kNone, false, 0, c.count, 0});
    PrimitiveProcessingResult r;
    ASSERT_TRUE(processor->Process(r));
    EXPECT_EQ(r.host_draw_vertex_count, c.host_count) << uint32_t(c.type) << " x " << c.count;
    EXPECT_EQ(r.index_buffer_source, c.source);
    EXPECT_EQ(r.line_loop_closing_index, c.closing);
  }
  // The fan section: 1,2,0, 2,3,0, 3,4,0.
  auto* fan = reinterpret_cast<const uint16_t*>(processor->builtin.data() + processor->builtin_offset_triangle_fans());
  EXPECT_EQ(std::vector<uint16_t>(fan, fan + 9), (std::vector<uint16_t>{1, 2, 0, 2, 3, 0, 3, 4, 0}));
  // Rectangles of 7 vertices: 0,1,2,3,R,4,5,6,7 from the expansion section.
  auto* strips = reinterpret_cast<const uint32_t*>(processor->builtin.data());
  EXPECT_EQ(std::vector<uint32_t>(strips, strips + 9),
            (std::vector<uint32_t>{0, 1, 2, 3, 0xFFFFFFFF, 4, 5, 6, 7}));
  // The sections fit a draw of 0xFFFF vertices: 65535 * 5 - 1 expansion indices of 4 bytes, 65533
  // fan triangles of 6 bytes, and 16383 quads of 12 bytes.
  EXPECT_EQ(processor->builtin.size(), 1310696u + 393198u + 196596u);
}

TEST_F(PrimitiveProcessorTest, TheLargestAutoIndexedQuadListDrawsTheWholeBuiltInQuadSection) {
  // 0xFFFF vertices, the most a draw initiator holds: 16383 whole quads, the last one ending at vertex 65531.
  auto processor = Make(true, false);
  const Draw d{PrimitiveType::kQuadList, false, false, Endian::kNone, false, 0, 0xFFFF, 0};
  SetDraw(d);
  PrimitiveProcessingResult r;
  ASSERT_TRUE(processor->Process(r));
  // These assertions come before HostStream because it reads the built-in buffer without a bounds
  // check of its own.
  ASSERT_EQ(r.index_buffer_source, IndexBufferSource::kBuiltinForAuto);
  ASSERT_EQ(r.host_index_buffer_handle, processor->builtin_offset_quad_lists());
  // This is 98298 indices, more than 16 bits hold, although the guest count fits.
  ASSERT_EQ(r.host_draw_vertex_count, 16383u * 6);
  // The handle is in bytes and the indices are 16-bit, hence the factor 2.
  ASSERT_LE(r.host_index_buffer_handle + r.host_draw_vertex_count * 2, processor->builtin.size());
  EXPECT_EQ(Assemble(PrimitiveType(r.host_primitive_type), HostStream(r, *processor, physical())),
            Assemble(PrimitiveType::kQuadList, GuestStream(d, physical())));
}

TEST_F(PrimitiveProcessorTest, RefusalsAndBounds) {
  auto processor = Make(true, true);
  PrimitiveProcessingResult r;
  // Sixteen 2-byte indices from 0x1FFFFFF8 end at 0x20000018, 24 bytes beyond the 512 MB of
  // physical memory; the first four would still fit.
  SetDraw({PrimitiveType::kTriangleList, true, false, Endian::kNone, false, 0, 16, 0x1FFFFFF8});
  EXPECT_FALSE(processor->Process(r)) << "an index buffer past physical memory";
  SetDraw({PrimitiveType(9), false, false, Endian::kNone, false, 0, 3, 0});
  EXPECT_FALSE(processor->Process(r)) << "an unsupported primitive type";
  SetDraw({PrimitiveType::kTriangleList, true, false, Endian::kNone, false, 0, 3, 0});
  // SetDraw left source 0 for an index buffer, so this bit makes it source 1.
  regs[reg::VGT_DRAW_INITIATOR] |= 1 << 6;  // immediate indices
  EXPECT_FALSE(processor->Process(r));
  // Fewer indices in the buffer than the draw asks: clamped.
  SetDraw({PrimitiveType::kTriangleList, true, false, Endian::kNone, false, 0, 30, 0x2000});
  // Must follow SetDraw, which would write 30 here. It replaces the whole register, so the endian
  // bits become 0 too.
  regs[reg::VGT_DMA_SIZE] = 12;
  ASSERT_TRUE(processor->Process(r));
  EXPECT_EQ(r.host_draw_vertex_count, 12u);
  // Adaptive tessellation without an index buffer.
  SetDraw({PrimitiveType::kTrianglePatch, false, false, Endian::kNone, false, 0, 3, 0});
  regs[reg::VGT_OUTPUT_PATH_CNTL] = 1;
  regs[reg::VGT_HOS_CNTL] = 2;
  EXPECT_FALSE(processor->Process(r));
  // SetDraw does not touch these two registers, so without the reset they would also apply to any
  // draw added below.
  regs[reg::VGT_OUTPUT_PATH_CNTL] = 0;
  regs[reg::VGT_HOS_CNTL] = 0;
}

TEST(IndexConversion, VectorAndScalarPathsAgree) {
  using namespace index_conversion;
  std::mt19937 random(7);
  // The furthest index read starts at byte 12 and spans 899 * 4 = 3596 bytes, ending at 3608.
  alignas(16) uint8_t source[4096 + 16];
  // The extra 0xFF bytes make all-ones indices turn up often enough to exercise the restart
  // checks.
  for (auto& b : source) b = uint8_t(random() % 5 == 0 ? 0xFF : random());
  for (int trial = 0; trial < 300; ++trial) {
    uint32_t offset = random() % 16, count = random() % 900;
    auto endian = Endian(random() % 4);
    // Two times in three the reset index equals the 16-bit restart value, the case where the two
    // scans overlap.
    uint16_t r16 = uint16_t(random() % 3 ? 0xFFFF : random());
    // The 24-bit mask is put into memory byte order, so it applies to unswapped indices; for
    // 8-in-32 it is 0xFFFFFF00.
    uint32_t r32 = random() & 0xFFFFFF, mask = xenos::GpuSwap32(0xFFFFFF, endian);
    // Rounding the offset down to the index size keeps the pointer aligned for its type while
    // still starting at different places within a 16-byte vector.
    const auto* s16 = reinterpret_cast<const uint16_t*>(source + (offset & ~1u));
    const auto* s32 = reinterpret_cast<const uint32_t*>(source + (offset & ~3u));
    uint32_t c16 = std::min(count, 2000u), c32 = std::min(count, 1000u);
    auto a = Scan16(s16, c16, r16, Path::kScalar), b = Scan16(s16, c16, r16, Path::kSimd);
    ASSERT_EQ(a.reset_found, b.reset_found);
    ASSERT_EQ(a.restart_found, b.restart_found);
    auto c = Scan32(s32, c32, mask, r32, Path::kScalar), e = Scan32(s32, c32, mask, r32, Path::kSimd);
    ASSERT_EQ(c.reset_found, e.reset_found);
    ASSERT_EQ(c.restart_found, e.restart_found);
    std::vector<uint16_t> x16(c16), y16(c16);
    ReplaceReset16(x16.data(), s16, c16, r16, Path::kScalar);
    ReplaceReset16(y16.data(), s16, c16, r16, Path::kSimd);
    ASSERT_EQ(x16, y16);
    std::vector<uint32_t> x32(c16), y32(c16);
    ReplaceReset16To32(x32.data(), s16, c16, r16, Path::kScalar);
    ReplaceReset16To32(y32.data(), s16, c16, r16, Path::kSimd);
    ASSERT_EQ(x32, y32);
    // Clears what the 16-to-32 conversion left, so old values cannot stand in for elements a path
    // fails to write.
    x32.assign(c32, 0);
    y32.assign(c32, 0);
    bool swap = random() % 2;
    ReplaceReset32(x32.data(), s32, c32, mask, r32, swap, endian, Path::kScalar);
    ReplaceReset32(y32.data(), s32, c32, mask, r32, swap, endian, Path::kSimd);
    ASSERT_EQ(x32, y32);
    SwapAndMask32(x32.data(), s32, c32, endian, Path::kScalar);
    SwapAndMask32(y32.data(), s32, c32, endian, Path::kSimd);
    ASSERT_EQ(x32, y32);
  }
}

// A 16-bit fan with the reset index: always converted, so the cache decides whether the conversion runs.
class ConvertedIndexCacheTest : public PrimitiveProcessorTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because Make needs the memory and the shared memory it creates.
    PrimitiveProcessorTest::SetUp();
    processor = Make(true, false);
  }
  Draw FanAt(uint32_t base, uint32_t count) {
    Draw d{PrimitiveType::kTriangleFan, true, false, Endian::kNone, true, 0x1234, count, base};
    for (uint32_t i = 0; i < count; ++i) {
      // Indices 3, 10, 17 and so on hold the reset value, and the others their own position. Below
      // 4660 indices no position equals 0x1234 by itself.
      uint16_t value = i % 7 == 3 ? 0x1234 : uint16_t(i);
      std::memcpy(physical() + base + 2 * i, &value, 2);
    }
    return d;
  }
  // Draws and checks the result against the guest's data.
  void DrawAndCheck(const Draw& d) {
    SetDraw(d);
    PrimitiveProcessingResult result;
    ASSERT_TRUE(processor->Process(result));
    // On a cache hit the handle names the buffer of an earlier draw, so this also checks that its
    // contents still match the guest's data.
    ASSERT_EQ(Assemble(PrimitiveType(result.host_primitive_type), HostStream(result, *processor, physical())),
              Assemble(d.type, GuestStream(d, physical())));
  }
  // As a member of the derived fixture it is destroyed before the shared memory, memory and
  // registers it was built on.
  std::unique_ptr<TestPrimitiveProcessor> processor;
};

TEST_F(ConvertedIndexCacheTest, HitMissWriteAndFrameEnd) {
  Draw d = FanAt(0x200000, 300);
  DrawAndCheck(d);
  DrawAndCheck(d);
  EXPECT_EQ(processor->conversions, 1) << "the second draw of the frame hits";
  // A guest write inside the data drops the entry; the next draw converts the new data.
  uint16_t changed = 77;
  // Byte 20 is index 10, one of the reset indices (10 % 7 == 3), so the write joins two fans and
  // changes the triangle count as well as a vertex.
  std::memcpy(physical() + d.base + 20, &changed, 2);
  DrawAndCheck(d);
  EXPECT_EQ(processor->conversions, 2);
  processor->EndFrame();
  EXPECT_EQ(processor->cache_entry_count(), 0u);
  DrawAndCheck(d);
  EXPECT_EQ(processor->conversions, 3) << "after the frame ends every lookup misses";
}

// A guest write after the lookup armed the watch but before the entry exists has nothing to drop: the conversion
// it raced with must not be stored, or the next draw would reuse indices the guest has replaced.
TEST_F(ConvertedIndexCacheTest, WriteDuringConversionIsNotCachedStale) {
  Draw d = FanAt(0x280000, 64);
  bool wrote = false;
  processor->on_request = [&] {
    // Lets the store happen in the first conversion alone; the draw checked at the end converts
    // undisturbed.
    if (wrote) return;
    wrote = true;
    *reinterpret_cast<volatile uint16_t*>(memory.TranslateVirtual(0xA0000000u + d.base + 8)) = 33;
  };
  SetDraw(d);
  PrimitiveProcessingResult result;
  ASSERT_TRUE(processor->Process(result));
  EXPECT_EQ(processor->cache_entry_count(), 0u);
  DrawAndCheck(d);
  EXPECT_EQ(processor->conversions, 2);
}

TEST_F(ConvertedIndexCacheTest, MinimumIndexSetting) {
  FLAGS_primitive_processor_cache_min_indices = 100;
  // One index below the minimum, so both draws convert and no entry is stored.
  Draw d = FanAt(0x200000, 99);
  DrawAndCheck(d);
  DrawAndCheck(d);
  EXPECT_EQ(processor->conversions, 2);
  EXPECT_EQ(processor->cache_entry_count(), 0u);
  // The flag outlives the fixture and would affect later tests. A failed assertion inside
  // DrawAndCheck leaves just that helper, so this line is still reached.
  FLAGS_primitive_processor_cache_min_indices = 0;
}

TEST_F(ConvertedIndexCacheTest, EntryAcrossABucketBoundaryAndExactReports) {
  // Buckets are 0x40000 bytes, so this is 0x240000. The spanning fan covers 0x23FF00 to 0x2400FF,
  // and the near one lies wholly in the upper bucket.
  uint32_t boundary = 0x40000 * 9;
  Draw spanning = FanAt(boundary - 0x100, 0x100);  // 0x200 bytes across the boundary
  Draw near = FanAt(boundary + 0x1000, 64);
  DrawAndCheck(spanning);
  DrawAndCheck(near);
  EXPECT_EQ(processor->cache_entry_count(), 2u);
  // Exact reports remove only what they overlap.
  memory.TriggerPhysicalMemoryCallbacks(boundary + 0x20, 2);
  // The report hits the part of the spanning entry above the boundary; the near entry shares that
  // bucket but does not overlap, so it stays.
  EXPECT_EQ(processor->cache_entry_count(), 1u);
  DrawAndCheck(spanning);
  // Now the report falls below the boundary, so the entry has to be found from its lower bucket
  // too.
  memory.TriggerPhysicalMemoryCallbacks(boundary - 0x10, 2);
  EXPECT_EQ(processor->cache_entry_count(), 1u);
  memory.TriggerPhysicalMemoryCallbacks(near.base + 2, 2);
  EXPECT_EQ(processor->cache_entry_count(), 0u);
  // A CPU store to a watched page, even beside the data, is a non-exact report: it removes the bucket's entries.
  DrawAndCheck(near);
  *reinterpret_cast<volatile uint8_t*>(memory.TranslateVirtual(0xA0000000u + near.base + 0x400)) = 1;
  EXPECT_EQ(processor->cache_entry_count(), 0u);
}

// Guest threads store next to the indices (same pages, outside the data) while the command thread draws: the
// reports arrive from the fault handler on the writers' threads and the results stay those of the guest's data.
TEST_F(ConvertedIndexCacheTest, ConcurrentGuestWriters) {
  Draw d = FanAt(0x300000, 1000);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the thread may still be starting.
    writers.emplace_back([&, t] {
      uint32_t value = 0;
      // The 1000 indices end at byte 0x7D0, so words at 0x800 and 0x804 share their page without
      // altering them.
      auto* word = reinterpret_cast<volatile uint32_t*>(memory.TranslateVirtual(0xA0000000u + d.base + 0x800 + 4 * t));
      while (!stop.load(std::memory_order_relaxed)) *word = ++value;
    });
  }
  // The number of conversions is not checked, since hits depend on when the writers' stores
  // arrive.
  for (int i = 0; i < 300; ++i) {
    DrawAndCheck(d);
    if (i % 50 == 49) processor->EndFrame();
  }
  // Has to precede the joins, or the writers would loop forever. Failures inside DrawAndCheck do
  // not leave this test, so the threads are joined before their objects are destroyed.
  stop = true;
  for (auto& writer : writers) writer.join();
}

}  // namespace
