// The ZQPS record file: its header and record checks, the description hash, the conversion into a Direct3D 12
// description, and the start-time upkeep of the local file (repair, migration, creation, and files that are not
// ours kept aside).
#include "native_renderer/d3d12/pipeline_record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_lines.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;
using Bytes = std::vector<uint8_t>;

// 16 bytes: the magic and three little-endian words, so a size of 704 becomes C0 02 00 00. The
// parameters let a test build headers that must be rejected.
Bytes Header(uint32_t version, uint32_t size, uint32_t reserved = 0) {
  Bytes h = {'Z', 'Q', 'P', 'S'};
  for (uint32_t v : {version, size, reserved}) {
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
  }
  return h;
}
// A record that passes the checks. The vertex shader depends on the key, so records with different
// keys also have different descriptions.
PipelineRecord Record(uint64_t key, uint32_t samples = 1) {
  PipelineRecord r = DefaultPipelineRecord();
  r.key = key;
  r.vertex_shader = 0x1111 + key;
  r.pixel_shader = 0x2222;
  r.sample_count = samples;
  r.render_target_count = 1;
  r.render_target_formats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  r.input_element_count = 1;
  r.input_elements[0] = {0, 0, 0, 0, DXGI_FORMAT_R32G32B32_FLOAT, 0};
  r.blend.RenderTarget[0].RenderTargetWriteMask = 0xF;
  return r;
}
// Appends the record's bytes as they lie in memory. With the version 1 size of 696 the last 8
// bytes are left off, which is how the two versions differ.
void Append(Bytes& file, const PipelineRecord& r, uint32_t size = kPipelineRecordSize) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  file.insert(file.end(), p, p + size);
}
void Write(const fs::path& path, const Bytes& bytes) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends and can
  // be read back at once.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
// A file that cannot be opened reads as empty.
Bytes Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

TEST(PipelineRecordFileTest, LocalFileUpkeep) {
  const fs::path root = test_support::TempFolder("pipeline_record_file_tests", "upkeep");
  const fs::path local = root / "aerolith_pipelines.bin";
  Bytes three = Header(2, 704);
  for (uint64_t k : {1, 2, 3}) Append(three, Record(k));
  Bytes cut = three;
  // 100 bytes are less than a record, so they form a tail that the upkeep has to cut off: 2228
  // bytes go back to 16 + 3 * 704 = 2128.
  cut.resize(cut.size() + 100, 0xEE);
  Bytes v1 = Header(1, 696);
  for (uint64_t k : {7, 8}) Append(v1, Record(k), kPipelineRecordSizeV1);

  struct Case {
    std::string name;
    Bytes file;
    size_t records;
    Bytes after;  // the local file after the upkeep
    bool rejected;  // the old file was kept aside
  };
  // The same two records at full size under a version 2 header, which is what the version 1 file
  // must turn into.
  Bytes migrated = Header(2, 704);
  for (uint64_t k : {7, 8}) Append(migrated, Record(k));
  // A header is accepted when version and record size belong together, 2 with 704 or 1 with 696,
  // and the reserved word is zero. The rejected files here give no records and are replaced by a
  // bare header.
  const std::vector<Case> cases = {
      {"header only", Header(2, 704), 0, Header(2, 704), false},
      {"cut record", cut, 3, three, false},
      {"version 1", v1, 2, migrated, false},
      {"version 2 with 696-byte records", Header(2, 696), 0, Header(2, 704), true},
      {"version 1 with 704-byte records", Header(1, 704), 0, Header(2, 704), true},
      {"reserved word set", Header(2, 704, 1), 0, Header(2, 704), true},
      {"a newer version", Header(3, 704), 0, Header(2, 704), true},
  };
  for (const Case& c : cases) {
    // Clears backups and rejected files left by the previous case, since their presence is part of
    // what is checked.
    fs::remove_all(root);
    fs::create_directories(root);
    Write(local, c.file);
    std::vector<PipelineRecord> records;
    // Loading has to come first: the upkeep is handed the records read from the old file, and the
    // migration is expected to write those out again.
    LoadFile(local, records);
    EXPECT_EQ(records.size(), c.records) << c.name;
    // True even after a rejection, because a usable local file is in place again.
    EXPECT_TRUE(MaintainLocalFile(local, records)) << c.name;
    EXPECT_EQ(Read(local), c.after) << c.name;
    fs::path rejected = local;
    // += extends the file name itself, where / would make a path below it.
    rejected += ".rejected";
    EXPECT_EQ(fs::exists(rejected), c.rejected) << c.name;
    if (c.rejected) {
      // The rejected file must keep its old content byte for byte.
      EXPECT_EQ(Read(rejected), c.file) << c.name;
    }
    if (c.name == "version 1") {
      fs::path backup = local;
      backup += ".v1.bak";
      EXPECT_EQ(Read(backup), v1);
      // The migrated records end in the two zero words of version 2; a second start changes nothing.
      const Bytes after = Read(local);
      EXPECT_EQ(Bytes(after.begin() + 16 + 704 - 8, after.begin() + 16 + 704), Bytes(8, 0));
      records.clear();
      LoadFile(local, records);
      EXPECT_EQ(records.size(), 2u);
      // The file is version 2 by now, so this second upkeep has nothing to migrate and must not
      // touch the backup either.
      EXPECT_TRUE(MaintainLocalFile(local, records));
      EXPECT_EQ(Read(local), after);
      EXPECT_EQ(Read(backup), v1);
    }
  }

  // No file: a header-only one. An existing backup is kept and the migration still runs.
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_TRUE(MaintainLocalFile(local, {}));
  EXPECT_EQ(Read(local), Header(2, 704));
  Write(local, v1);
  fs::path backup = local;
  backup += ".v1.bak";
  // Content that differs from v1, so that overwriting the backup would be noticed.
  Write(backup, {1, 2, 3});
  std::vector<PipelineRecord> records;
  LoadFile(local, records);
  EXPECT_TRUE(MaintainLocalFile(local, records));
  EXPECT_EQ(Read(local), migrated);
  EXPECT_EQ(Read(backup), Bytes({1, 2, 3}));

  // Something at the path that cannot be opened as a file is left alone, and nothing is appended.
  fs::remove(local);
  // The old file is removed first because mkfifo fails on an existing path. Opening a FIFO for
  // reading normally blocks until a writer comes, so an upkeep that did so would hang here.
  ASSERT_EQ(mkfifo(local.c_str(), 0600), 0);
  EXPECT_FALSE(MaintainLocalFile(local, {}));
  EXPECT_TRUE(fs::is_fifo(local));
}

TEST(PipelineRecordFileTest, InvalidRecordsAreDroppedOneByOne) {
  const fs::path root = test_support::TempFolder("pipeline_record_file_tests", "invalid");
  // Values just outside the limits: sample counts 0 and 17, then nine render targets where eight
  // fit, and 17 input elements where 16 fit.
  PipelineRecord bad[4] = {Record(2, 0), Record(3, 17), Record(4), Record(5)};
  bad[2].render_target_count = 9;
  bad[3].input_element_count = 17;
  Bytes file = Header(2, 704);
  Append(file, Record(1));
  for (const PipelineRecord& r : bad) Append(file, r);
  // A valid record after the bad ones shows that reading goes on at the next 704-byte step.
  Append(file, Record(6));
  Write(root / "local.bin", file);
  ziv::graphics::test::LogLines log;
  std::vector<PipelineRecord> records;
  LoadFile(root / "local.bin", records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, 1u);
  EXPECT_EQ(records[1].key, 6u);
  EXPECT_EQ(log.Starting("native cache audit: invalid local ZQPS record ignored").size(), 4u);

  // The embedded base says which record, and notes a cut tail once.
  PipelineRecord variant = Record(9);
  // A nonzero variant makes a record invalid as well. It is the second in the base, and the log
  // counts from zero, hence index=1.
  variant.pixel_shader_variant = 1;
  Bytes base = Header(2, 704);
  Append(base, Record(8));
  Append(base, variant);
  base.resize(base.size() + 5);
  records.clear();
  // The embedded base is read from memory rather than from a path, and its log lines are worded
  // differently from the local file's.
  ReadRecords(base.data(), base.size(), records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(log.Contains("native cache audit: invalid ZQPS record ignored index=1"));
  EXPECT_EQ(log.Starting("native cache audit: truncated ZQPS tail ignored").size(), 1u);
}

TEST(PipelineRecordFileTest, DescriptionHashCoversTheDescriptionOnly) {
  const PipelineRecord a = Record(1);
  PipelineRecord other_key = a;
  other_key.key = 99;
  PipelineRecord padding = a;
  // Two BOOLs and seven enums take 36 bytes and the write mask is byte 36, so 37 is the first
  // padding byte. Padding must not count, or equal descriptions could hash differently.
  reinterpret_cast<uint8_t*>(&padding.blend.RenderTarget[0])[37] = 0x5A;  // after RenderTargetWriteMask
  // Four 4-byte fields and two mask bytes come first, so the padding starts at 18.
  reinterpret_cast<uint8_t*>(&padding.depth_stencil)[18] = 0x5A;          // after StencilWriteMask
  padding.input_elements[0].reserved = 7;
  PipelineRecord beyond = a;
  // The record has one element, so entry 5 is leftover data that the hash must skip.
  beyond.input_elements[5].format = 3;  // past the element count
  EXPECT_EQ(DescriptionHash(other_key), DescriptionHash(a));
  EXPECT_EQ(DescriptionHash(padding), DescriptionHash(a));
  EXPECT_EQ(DescriptionHash(beyond), DescriptionHash(a));
  std::vector<PipelineRecord> changed(4, a);
  changed[0].pixel_shader_variant = 1;
  // The record's own reserved word is part of the hash, unlike the reserved field of an input
  // element above.
  changed[1].reserved = 1;
  changed[2].input_elements[0].input_slot = 1;
  changed[3].rasterizer.DepthBias = -1;
  for (const PipelineRecord& c : changed) EXPECT_NE(DescriptionHash(c), DescriptionHash(a));

  // The word list itself, hashed here from its definition: 127 words and three per input element.
  std::vector<uint32_t> words = {uint32_t(a.vertex_shader), 0, uint32_t(a.pixel_shader), 0, 0, 0, 0, 0};
  // Ten words per render target with the write mask last, so the mask's padding never enters. With
  // the 8 words before, that makes 88.
  for (int t = 0; t < 8; ++t) {
    for (int w = 0; w < 9; ++w) words.push_back(0);
    words.push_back(t == 0 ? 0xF : 0);
  }
  // 11 rasterizer words and 14 depth-stencil words, zero in the default record, which brings the
  // count to 113.
  words.insert(words.end(), 11 + 14, 0);
  words.push_back(DXGI_FORMAT_R8G8B8A8_UNORM);
  // Eight target formats, of which the first is set, and then six single words: 113 + 8 + 6 = 127.
  words.insert(words.end(), 7, 0);
  for (uint32_t w : {0u, 1u, 1u, 0u, 0u, 1u}) words.push_back(w);
  for (uint32_t w : {0u, uint32_t(DXGI_FORMAT_R32G32B32_FLOAT), 0u}) words.push_back(w);
  ASSERT_EQ(words.size(), 127u + 3);
  // The hash runs over 130 words, or 520 bytes. Changing their order or number would change the
  // hash of every description.
  EXPECT_EQ(DescriptionHash(a), XXH3_64bits(words.data(), words.size() * 4));
}

TEST(PipelineRecordFileTest, RecordBecomesAGraphicsDescription) {
  PipelineRecord r = Record(1, 4);
  r.input_element_count = 2;
  // In order: usage, usage index, slot, reserved, format and offset. The values differ from one
  // another so that a mix-up would show below.
  r.input_elements[1] = {10, 1, 2, 0, DXGI_FORMAT_R8G8B8A8_UNORM, 12};
  r.topology_type = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  r.strip_cut = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF;
  r.depth_stencil_format = DXGI_FORMAT_D32_FLOAT;
  // The description refers to its input elements by pointer, so this vector has to live as long as
  // the description is used.
  std::vector<D3D12_INPUT_ELEMENT_DESC> elements;
  const uint8_t vs[4] = {1, 2, 3, 4};
  const D3D12_GRAPHICS_PIPELINE_STATE_DESC d = BuildGraphicsDesc(
      r, nullptr, {vs, 4}, nullptr, [](uint8_t usage) { return usage == 10 ? "COLOR" : "POSITION"; }, elements);
  ASSERT_EQ(d.InputLayout.NumElements, 2u);
  EXPECT_STREQ(d.InputLayout.pInputElementDescs[1].SemanticName, "COLOR");
  EXPECT_EQ(d.InputLayout.pInputElementDescs[1].SemanticIndex, 1u);
  EXPECT_EQ(d.InputLayout.pInputElementDescs[1].InputSlot, 2u);
  EXPECT_EQ(d.InputLayout.pInputElementDescs[1].AlignedByteOffset, 12u);
  // The same address, not equal bytes: the shader code is referenced rather than copied, so its
  // owner must keep it alive.
  EXPECT_EQ(d.VS.pShaderBytecode, vs);
  // A record may name a pixel shader while none is passed in; the description then has an empty
  // PS.
  EXPECT_EQ(d.PS.pShaderBytecode, nullptr);
  // The test sets no sample mask in the record; the description must come out with every sample
  // enabled.
  EXPECT_EQ(d.SampleMask, 0xFFFFFFFFu);
  EXPECT_EQ(d.SampleDesc.Count, 4u);
  EXPECT_EQ(d.SampleDesc.Quality, 0u);
  EXPECT_EQ(d.DSVFormat, DXGI_FORMAT_D32_FLOAT);
  EXPECT_EQ(d.IBStripCutValue, D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_0xFFFF);
  EXPECT_EQ(d.BlendState.RenderTarget[0].RenderTargetWriteMask, 0xF);
}

}  // namespace
