// Vertex declarations and input layouts: the type and usage tables, declarations decoded from live memory, from one
// captured span or field by field across spans, the 64-element bound, input layouts that keep what the shader reads
// and feed the rest from slot 16, and the bounded signature readers.
#include "native_renderer/d3d12/input_layouts.h"
#include "native_renderer/d3d12/pipeline_cache.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "native_renderer/capture/captured_memory.h"
#include "signature_chunks.h"

namespace aerolith::native {
namespace {

using testing::Container;
using testing::Signature1Data;
using testing::Signature1Element;

// One element in host byte order. In guest memory it takes 12 bytes: stream at 0, offset at 2,
// type at 4, usage at 9 and usage index at 10; bytes 8 and 11 are not written.
struct Element {
  uint16_t stream, offset;
  uint32_t type;
  uint8_t usage, usage_index;
};

// Guest memory of 64 KiB with declaration objects written big-endian.
class GuestDeclarations {
 public:
  GuestDeclarations() : memory_(0x10000, 0) {}
  uint8_t* base() { return memory_.data(); }
  // Writes the low `bytes` bytes of v, highest first, so Be(at, 0x00FF, 2) stores 00 FF. The range
  // is not checked: at + bytes must stay within the 64 KiB.
  void Be(uint32_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) memory_[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
  }
  // The object at `address` with `count` in its header and the elements (an end marker after them when `end`).
  void Put(uint32_t address, uint32_t count, const std::vector<Element>& elements, bool end = true) {
    // The count sits at byte 24 of the object and the elements start at byte 52, so element i is
    // at address + 52 + 12 * i.
    Be(address + 24, count, 4);
    uint32_t at = address + 52;
    for (const Element& e : elements) {
      Be(at, e.stream, 2), Be(at + 2, e.offset, 2), Be(at + 4, e.type, 4);
      memory_[at + 9] = e.usage, memory_[at + 10] = e.usage_index;
      at += 12;
    }
    // The marker is the value 0x00FF where the next element's stream would be. The rest of that
    // slot keeps what memory held before.
    if (end) Be(at, 0x00FF, 2);
  }
  // Returns a copy, so a later Put at the same address leaves the bytes taken here as they were.
  std::vector<uint8_t> Bytes(uint32_t at, uint32_t length) const {
    return {memory_.begin() + at, memory_.begin() + at + length};
  }

 private:
  std::vector<uint8_t> memory_;
};

TEST(InputLayouts, TypeCodesAndUsagesMapAsTheTablesSay) {
  // Several codes may share a format. The last two rows must stay unmapped: 0x2C83A5 differs from
  // the mapped 0x2C83A4 in its last digit alone.
  const std::pair<uint32_t, DXGI_FORMAT> types[] = {
      {0x182886, DXGI_FORMAT_B8G8R8A8_UNORM},     {0x1A2086, DXGI_FORMAT_R8G8B8A8_UNORM},
      {0x1A2186, DXGI_FORMAT_R8G8B8A8_UNORM},     {0x1A2286, DXGI_FORMAT_R8G8B8A8_UINT},
      {0x1A2386, DXGI_FORMAT_R8G8B8A8_UINT},      {0x1A205A, DXGI_FORMAT_R16G16B16A16_UNORM},
      {0x1A215A, DXGI_FORMAT_R16G16B16A16_SNORM}, {0x1A235A, DXGI_FORMAT_R16G16B16A16_SNORM},
      {0x1A2360, DXGI_FORMAT_R16G16B16A16_FLOAT}, {0x1A23A6, DXGI_FORMAT_R32G32B32A32_FLOAT},
      {0x2A23B9, DXGI_FORMAT_R32G32B32_FLOAT},    {0x2A2187, DXGI_FORMAT_R32_UINT},
      {0x2A2190, DXGI_FORMAT_R32_UINT},           {0x2A2390, DXGI_FORMAT_R32_UINT},
      {0x2C82A1, DXGI_FORMAT_R32_UINT},           {0x2C2059, DXGI_FORMAT_R16G16_UNORM},
      {0x2C2159, DXGI_FORMAT_R16G16_SNORM},       {0x2C2259, DXGI_FORMAT_R16G16_UNORM},
      {0x2C2359, DXGI_FORMAT_R16G16_SINT},        {0x2C235F, DXGI_FORMAT_R16G16_FLOAT},
      {0x2C23A5, DXGI_FORMAT_R32G32_FLOAT},       {0x2C83A4, DXGI_FORMAT_R32_FLOAT},
      {0x2C83A5, DXGI_FORMAT_UNKNOWN},            {0, DXGI_FORMAT_UNKNOWN},
  };
  for (const auto& [code, format] : types) {
    EXPECT_EQ(MapDeclType(code).format, format) << std::hex << code;
    if (format != DXGI_FORMAT_UNKNOWN) {
      EXPECT_NE(MapDeclType(code).layout.size, 0u) << std::hex << code;
    }
  }
  // The position in this array is the usage number. Usages 5, 9 and 14 give the same name, and so
  // does 255, which lies past the table, so a name does not lead back to one usage.
  const char* names[] = {"POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL", "PSIZE", "TEXCOORD", "TANGENT",
                         "BINORMAL", "TESSFACTOR", "TEXCOORD", "COLOR", "FOG", "DEPTH", "SAMPLE", "TEXCOORD"};
  for (uint32_t usage = 0; usage < std::size(names); ++usage) EXPECT_STREQ(DeclUsageName(uint8_t(usage)), names[usage]);
  EXPECT_STREQ(DeclUsageName(255), "TEXCOORD");
}

TEST(InputLayouts, DeclarationsDecodeFromLiveMemoryOneSpanOrFieldByField) {
  GuestDeclarations guest;
  const std::vector<Element> elements = {
      {0, 0, 0x2A23B9, 0, 0}, {0, 12, 0x2A2187, 3, 0}, {1, 0, 0x2C235F, 5, 0}, {2, 4, 0x2A2190, 6, 0}};
  guest.Put(0x1000, 4, elements);
  // Same elements and end marker, but a header count of 0: the count alone must make the result
  // empty.
  guest.Put(0x2000, 0, elements);
  EXPECT_TRUE(DecodeVertexDeclaration(guest.base(), 0).elements.empty());
  EXPECT_TRUE(DecodeVertexDeclaration(guest.base(), 0x2000).elements.empty());

  // Shared by the three ways of reading, with `how` naming the one that failed. The mask 0b111 has
  // a bit for each of the streams 0, 1 and 2 that the elements use.
  const auto check = [&](const graphics::guest::VertexDeclaration& d, const char* how) {
    ASSERT_EQ(d.elements.size(), 4u) << how;
    EXPECT_EQ(d.elements[1].offset, 12u) << how;
    EXPECT_EQ(d.elements[2].type, 0x2C235Fu) << how;
    EXPECT_EQ(d.elements[3].usage, 6u) << how;
    EXPECT_EQ(d.stream_mask, 0b111u) << how;
    EXPECT_EQ(d.flags, 0x41u) << how;
  };
  check(DecodeVertexDeclaration(guest.base(), 0x1000), "live");

  // Captured copies in a batch: live memory is then something else.
  graphics::guest::WorkBatch batch;
  // 52 header bytes and six slots of 12 make 124 bytes: four elements, the end marker's slot and
  // one spare. The copy has to be taken before the next Put overwrites the object.
  batch.bytes = guest.Bytes(0x1000, 52 + 6 * 12);
  graphics::guest::WorkCmd cmd;
  // The count stays 4 but the elements now differ, so any element field taken from live memory
  // instead of the capture would fail the check.
  guest.Put(0x1000, 4, {{9, 9, 0x1A23A6, 9, 9}, {9, 9, 0x1A23A6, 9, 9}, {9, 9, 0x1A23A6, 9, 9}, {9, 9, 1, 9, 9}});
  {
    // A range is guest address, length and position in batch.bytes. This one covers the header,
    // the four elements and the end marker's slot.
    batch.command_ranges = {{0x1000, 52 + 5 * 12, 0}};
    cmd.range_count = 1;
    // The decoder is not handed the view, so the block bounds its life: it is gone before the
    // ranges are changed for the second case.
    graphics::guest::ScopedCaptureView view(batch, cmd);
    check(DecodeVertexDeclaration(guest.base(), 0x1000), "one span");
  }
  {
    // Split inside the second element, between two fields: no span holds all elements, each field is held.
    batch.command_ranges = {{0x1000, 52 + 16, 0}, {0x1000 + 52 + 16, 56, 52 + 16}};
    // The second element starts at byte 52 + 12 = 64 and the cut is at 68, between its offset and
    // its type. The second range carries on with 56 bytes, up to the 124 captured.
    cmd.range_count = 2;
    graphics::guest::ScopedCaptureView view(batch, cmd);
    check(DecodeVertexDeclaration(guest.base(), 0x1000), "field by field");
  }
}

// A guest field on a page that cannot be read (a declaration pointer the game left stale) reads as 0 instead of
// ending the replay.
TEST(InputLayouts, AFieldOnAnUnreadableGuestPageReadsAsZero) {
  // Protection works on whole pages and their size depends on the host, so it is asked for instead
  // of assumed.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(area);
  // A marker in the last readable byte, to show that a read ending right at the border still
  // returns real data.
  base[page - 1] = 0xAB;
  // From here on a plain load from the second page raises a signal that would end the test
  // process.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  EXPECT_EQ(ReadCapturedBe(base, uint32_t(page - 1), 1), 0xABu);
  EXPECT_EQ(ReadCapturedBe32(base, uint32_t(page)), 0u);
  EXPECT_EQ(ReadCapturedByte(base, uint32_t(page + 8)), 0u);
  munmap(area, 2 * page);
}

TEST(InputLayouts, AnOversizedCountDecodesTheFirst64Elements) {
  GuestDeclarations guest;
  std::vector<Element> many;
  // 70 elements, six more than the bound. Usage indices wrap at 16, so elements 0 and 16 are both
  // TEXCOORD0; the 64 layout entries expected below include such repeats.
  for (uint16_t i = 0; i < 70; ++i) many.push_back({0, uint16_t(i * 4), 0x2C83A4, 5, uint8_t(i % 16)});
  // Neither the count nor an end marker stops the decoder here, which leaves the bound of 64 to do
  // it.
  guest.Put(0x1000, 0xFFFFFFFF, many, false);
  EXPECT_EQ(DecodeVertexDeclaration(guest.base(), 0x1000).elements.size(), 64u);
  std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
  // An empty shader means no signature to filter by, and a null record is allowed when just the
  // layout is wanted.
  BuildInputLayout(guest.base(), 0x1000, {}, layout, nullptr);
  EXPECT_EQ(layout.size(), 64u);
}

TEST(InputLayouts, TheLayoutKeepsWhatTheShaderReadsAndFeedsTheRestFromSlot16) {
  GuestDeclarations guest;
  guest.Put(0x1000, 5,
            {{0, 0, 0x2A23B9, 0, 0},     // POSITION0: read
             {0, 12, 0x1A2286, 10, 0},   // COLOR0: read (an integer input)
             {1, 0, 0x2C235F, 9, 1},     // usage 9 is TEXCOORD: TEXCOORD1 read
             {1, 4, 0x2C23A5, 5, 7},     // TEXCOORD7: not read
             {2, 0, 0x123456, 5, 2}});   // unknown type: dropped
  const std::vector<uint8_t> shader = Container({{"ISG1", Signature1Data({
                                                              {"POSITION", 0},
                                                              {"COLOR", 0, 0, 1},
                                                              {"TEXCOORD", 1},
                                                              {"TEXCOORD", 3},          // no element: slot 16
                                                              {"BLENDINDICES", 0, 0, 1},  // integer: never filled
                                                              {"SV_VertexID", 0, 6, 1},   // system value
                                                              {"UNKNOWNNAME", 0},
                                                          })}});
  std::vector<D3D12_INPUT_ELEMENT_DESC> layout;
  PipelineRecord record = DefaultPipelineRecord();
  record.input_elements[3].offset = 0x55;  // a filled entry keeps the offset the record had
  // Five elements become three, since TEXCOORD7 is not read and one type is unknown. TEXCOORD3 is
  // then added from slot 16, which makes four entries.
  BuildInputLayout(guest.base(), 0x1000, shader, layout, &record);
  struct Want {
    const char* name;
    uint32_t index, slot, offset;
    DXGI_FORMAT format;
  } want[] = {{"POSITION", 0, 0, 0, DXGI_FORMAT_R32G32B32_FLOAT},
              {"COLOR", 0, 0, 12, DXGI_FORMAT_R8G8B8A8_UINT},
              {"TEXCOORD", 1, 1, 0, DXGI_FORMAT_R16G16_FLOAT},
              {"TEXCOORD", 3, 16, 0, DXGI_FORMAT_R32G32B32A32_FLOAT}};
  // Both sizes are asserted first because the loop indexes `want` and the record by the layout's
  // size.
  ASSERT_EQ(layout.size(), std::size(want));
  ASSERT_EQ(record.input_element_count, std::size(want));
  for (size_t i = 0; i < layout.size(); ++i) {
    EXPECT_STREQ(layout[i].SemanticName, want[i].name) << i;
    EXPECT_EQ(layout[i].SemanticIndex, want[i].index) << i;
    EXPECT_EQ(layout[i].InputSlot, want[i].slot) << i;
    EXPECT_EQ(layout[i].AlignedByteOffset, want[i].offset) << i;
    EXPECT_EQ(layout[i].Format, want[i].format) << i;
    EXPECT_EQ(layout[i].InputSlotClass, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA);
    // The record's offset is not compared in this loop: for the filled entry it differs from the
    // layout's, 0x55 against 0.
    EXPECT_EQ(record.input_elements[i].input_slot, want[i].slot) << i;
    EXPECT_EQ(record.input_elements[i].format, uint32_t(want[i].format)) << i;
  }
  EXPECT_EQ(record.input_elements[2].usage, 9u);  // the guest usage, not the name's
  EXPECT_EQ(record.input_elements[3].usage, 5u);  // "TEXCOORD" is usage 5 by the table's first match
  EXPECT_EQ(record.input_elements[3].offset, 0x55u);

  // Without a signature every mapped element is kept; the record stops at 16 entries.
  std::vector<Element> twenty;
  for (uint8_t i = 0; i < 20; ++i) twenty.push_back({0, uint16_t(4 * i), 0x2C83A4, 5, i});
  guest.Put(0x2000, 20, twenty);
  layout.clear();
  // The count in the record is still 4 from the first build, so it starts again from the defaults.
  record = DefaultPipelineRecord();
  BuildInputLayout(guest.base(), 0x2000, {}, layout, &record);
  EXPECT_EQ(layout.size(), 20u);
  EXPECT_EQ(record.input_element_count, 16u);

  // Declaration 0: only the slot-16 inputs.
  layout.clear();
  // With no elements to match, POSITION0, TEXCOORD1 and TEXCOORD3 are fed from slot 16. COLOR0 now
  // has no element either, but as an integer input it is not filled, which leaves three.
  BuildInputLayout(guest.base(), 0, shader, layout, nullptr);
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_STREQ(layout[0].SemanticName, "POSITION");
  for (const auto& e : layout) EXPECT_EQ(e.InputSlot, 16u);
}

TEST(InputLayouts, SignatureReadersRefuseMalformedContainers) {
  // After name and index, an element gives its system value, component type (1 and 2 are integers,
  // 3 is float), register, write mask and stream. OSG1 comes first, so its offset is the first in
  // the chunk table.
  const std::vector<uint8_t> good =
      Container({{"OSG1", Signature1Data({{"TEXCOORD", 1, 0, 3, 1, 0x7}, {"SV_Position", 0, 1, 3, 0, 0xF},
                                          {"TEXCOORD", 2, 0, 3, 2, 0x7, 1}})},
                 {"ISG1", Signature1Data({{"POSITION", 0}, {"NORMAL", 0, 0, 2}})}});
  EXPECT_TRUE(FindDxbcOutput(good, "TEXCOORD", 1, 7));
  // The mask asks for components that must be written, and the output may write more: 1 lies
  // within 0x7, while 0xF also needs bit 8.
  EXPECT_TRUE(FindDxbcOutput(good, "TEXCOORD", 1, 1));
  EXPECT_FALSE(FindDxbcOutput(good, "TEXCOORD", 1, 0xF));   // w is not written
  EXPECT_FALSE(FindDxbcOutput(good, "TEXCOORD", 2, 7));     // stream 1
  EXPECT_FALSE(FindDxbcOutput(good, "SV_Position", 0, 1));  // a system value
  // The name has to match whole; a prefix of it does not count.
  EXPECT_FALSE(FindDxbcOutput(good, "TEXCOOR", 1, 7));
  // 16 is a bit beyond the four components, so no output can satisfy it.
  EXPECT_FALSE(FindDxbcOutput(good, "TEXCOORD", 1, 16));
  EXPECT_EQ(ReadDxbcInputSignature(good, false), (std::vector<SignatureInput>{{"POSITION", 0}, {"NORMAL", 0}}));
  // With true, integer inputs are left out: NORMAL was given component type 2.
  EXPECT_EQ(ReadDxbcInputSignature(good, true), (std::vector<SignatureInput>{{"POSITION", 0}}));

  // Returns a copy with one little-endian word replaced. A word that would not fit leaves the copy
  // equal to `good`, and a bad case built that way would show up as a failure below.
  const auto changed = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> c = good;
    if (at + 4 > c.size()) return c;
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::copy(le, le + 4, c.begin() + std::ptrdiff_t(at));
    return c;
  };
  // The chunk offsets follow the 32-byte header. Two bytes of the offset are enough for a
  // container this small.
  const uint32_t osg1 = good[32] | good[33] << 8;
  // Byte 28 holds the chunk count. From a chunk's start, its size is at 4, the element count at 8,
  // the element table's offset at 12 and the first element at 16, with the name offset 4 bytes
  // into it. The 35-byte case ends one byte short of the first chunk offset.
  const struct Case {
    const char* name;
    std::vector<uint8_t> container;
  } bad[] = {
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 35)},
      {"65 chunks", changed(28, 65)},
      {"chunk count past the offset table", changed(28, uint32_t(good.size()))},
      {"element table offset below 8", changed(osg1 + 12, 4)},
      {"element table past the chunk", changed(osg1 + 12, 0x1000)},
      {"65 elements", changed(osg1 + 8, 65)},
      {"chunk size past the container", changed(osg1 + 4, 0x10000)},
      {"name offset past the chunk", changed(osg1 + 8 + 8 + 4, 0x10000)},
  };
  // The intact container does hold this output, as checked above, so each refusal comes from the
  // one change.
  for (const Case& c : bad) EXPECT_FALSE(FindDxbcOutput(c.container, "TEXCOORD", 1, 7)) << c.name;
  // The input reader stops at what does not fit.
  const uint32_t isg1 = good[36] | good[37] << 8;
  // Unlike the output reader, which refuses an oversized element count, this one may return the
  // elements that do fit, here two at most.
  EXPECT_TRUE(ReadDxbcInputSignature(changed(isg1 + 8, 1000), false).size() <= 2);
  // An offset this close to 2^32 would wrap in 32-bit arithmetic: 0xFFFFFFF0 + 32 is 0x10, which
  // would look like a valid place.
  EXPECT_TRUE(ReadDxbcInputSignature(changed(isg1 + 12, 0xFFFFFFF0), false).empty());
  // A chunk size past the container still yields both inputs here, whereas FindDxbcOutput refuses
  // such a chunk.
  EXPECT_TRUE(ReadDxbcInputSignature(changed(isg1 + 4, 0xFFFFFFFF), false).size() == 2);
  // 31 bytes cut off the last byte of the chunk count, so not even the header is complete.
  EXPECT_TRUE(ReadDxbcInputSignature(std::vector<uint8_t>(good.begin(), good.begin() + 31), false).empty());
}

}  // namespace
}  // namespace aerolith::native
