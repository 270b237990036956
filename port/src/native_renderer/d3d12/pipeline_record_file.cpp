/*
 * Reads, checks, hashes and rewrites files of fixed-size pipeline records, and turns a record into
 * a Direct3D 12 description. A file is a 16-byte header followed by records back to back; the
 * header's version decides how many bytes each record takes. Records from memory and from disk
 * pass through the same widening and the same check before they are appended to the caller's list.
 * The local file has to be loaded before it is maintained, because migrating version 1 rewrites it
 * from the records passed in.
 */
#include "native_renderer/d3d12/pipeline_record_file.h"

#include <xxhash.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/logging.h"
#include "filesystem/atomic_file.h"
#include "filesystem/regular_file.h"

namespace aerolith::native {

// The record is Direct3D 12's own 64-bit layout, so the file matches the structures byte for byte.
static_assert(sizeof(D3D12_BLEND_DESC) == 328);
static_assert(sizeof(D3D12_RENDER_TARGET_BLEND_DESC) == 40);
static_assert(sizeof(D3D12_RASTERIZER_DESC) == 44);
static_assert(sizeof(D3D12_DEPTH_STENCIL_DESC) == 52);
static_assert(sizeof(PipelineInputElement) == 12);
static_assert(offsetof(PipelineRecord, blend) == 24);
static_assert(offsetof(PipelineRecord, rasterizer) == 352);
static_assert(offsetof(PipelineRecord, depth_stencil) == 396);
static_assert(offsetof(PipelineRecord, render_target_formats) == 448);
static_assert(offsetof(PipelineRecord, depth_stencil_format) == 480);
static_assert(offsetof(PipelineRecord, input_element_count) == 500);
static_assert(offsetof(PipelineRecord, input_elements) == 504);
// The elements end at 504 + 16 * 12 = 696, which is the whole size of a version 1 record. Version
// 1 is therefore a prefix of version 2, and RecordFrom relies on that.
static_assert(offsetof(PipelineRecord, pixel_shader_variant) == 696);
static_assert(sizeof(PipelineRecord) == kPipelineRecordSize);

namespace fs = std::filesystem;

namespace {

// Assembled byte by byte, so p needs no alignment.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

std::vector<uint8_t> Header(uint32_t version, uint32_t record_size) {
  std::vector<uint8_t> h = {'Z', 'Q', 'P', 'S'};
  // Four tag bytes and three little-endian words make the 16 bytes of kPipelineFileHeaderSize.
  // PipelineFileVersion refuses a header whose last word is not zero.
  for (uint32_t v : {version, record_size, 0u}) {
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
  }
  return h;
}

// Anything but 2 is taken as version 1, so callers must have ruled out version 0 first.
uint32_t RecordSizeOf(uint32_t version) { return version == 2 ? kPipelineRecordSize : kPipelineRecordSizeV1; }

PipelineRecord RecordFrom(const uint8_t* bytes, uint32_t size) {
  // A version 1 record fills just the first 696 bytes. The default leaves pixel_shader_variant and
  // reserved at zero, as IsValidPipelineRecord demands.
  PipelineRecord record = DefaultPipelineRecord();
  std::memcpy(&record, bytes, size);
  return record;
}

bool WriteHeaderOnly(const fs::path& path) {
  const std::vector<uint8_t> header = Header(2, kPipelineRecordSize);
  return ziv::filesystem::WriteFileAtomic(path, header) == ziv::filesystem::AtomicWriteResult::kOk;
}

// A free name beside the file for keeping it aside.
fs::path AsideName(const fs::path& path) {
  // Tries ".rejected", then ".rejected.1" up to ".rejected.999"; an empty path means that no name
  // was free.
  for (int i = 0; i < 1000; ++i) {
    fs::path aside = path;
    aside += i == 0 ? std::string(".rejected") : ".rejected." + std::to_string(i);
    std::error_code ec;
    // A name whose check fails counts as taken, so nothing is renamed onto a file that could not
    // be seen.
    if (!fs::exists(aside, ec) && !ec) return aside;
  }
  return {};
}

}  // namespace

PipelineRecord DefaultPipelineRecord() {
  PipelineRecord record;
  // Clears the padding too, such as the three bytes after each RenderTargetWriteMask, since
  // records are written out as raw bytes.
  std::memset(&record, 0, sizeof(record));
  record.sample_count = 1;
  return record;
}

// Bounds the counts to their arrays (16 elements, 8 targets) and the sample count to 1 through 16.
// Enum fields and formats are not checked, so a valid record can still describe a pipeline that
// Direct3D 12 refuses.
bool IsValidPipelineRecord(const PipelineRecord& r) {
  return r.pixel_shader_variant == 0 && r.reserved == 0 && r.input_element_count <= 16 &&
         r.render_target_count <= 8 && r.sample_count >= 1 && r.sample_count <= 16;
}

uint64_t DescriptionHash(const PipelineRecord& r) {
  // The fixed part is 6 words of keys and variant, 82 of blend, 11 of rasterizer, 14 of
  // depth-stencil, 8 formats and 6 counts and modes, 127 in all; each input element adds 3. A new
  // field needs more room here and changes every hash.
  uint32_t words[127 + 3 * 16];
  size_t n = 0;
  auto put = [&](uint32_t w) { words[n++] = w; };
  // Enum fields of a record read from a file may hold any value: they are taken as the words they are stored as.
  auto raw = [](const auto& field) {
    static_assert(sizeof(field) == 4);
    uint32_t w;
    std::memcpy(&w, &field, 4);
    return w;
  };
  put(uint32_t(r.vertex_shader));
  put(uint32_t(r.vertex_shader >> 32));
  put(uint32_t(r.pixel_shader));
  put(uint32_t(r.pixel_shader >> 32));
  put(r.pixel_shader_variant);
  put(r.reserved);
  put(raw(r.blend.AlphaToCoverageEnable));
  put(raw(r.blend.IndependentBlendEnable));
  for (const D3D12_RENDER_TARGET_BLEND_DESC& t : r.blend.RenderTarget) {
    // The write mask is one byte and is widened by value; copying the structure whole would bring
    // its padding into the hash.
    for (uint32_t w : {raw(t.BlendEnable), raw(t.LogicOpEnable), raw(t.SrcBlend), raw(t.DestBlend),
                       raw(t.BlendOp), raw(t.SrcBlendAlpha), raw(t.DestBlendAlpha),
                       raw(t.BlendOpAlpha), raw(t.LogicOp), uint32_t(t.RenderTargetWriteMask)}) {
      put(w);
    }
  }
  // The rasterizer description is eleven 4-byte members without padding, so it can be copied
  // whole.
  uint32_t rasterizer[11];
  std::memcpy(rasterizer, &r.rasterizer, sizeof(rasterizer));
  for (uint32_t w : rasterizer) put(w);
  const D3D12_DEPTH_STENCIL_DESC& d = r.depth_stencil;
  for (uint32_t w : {raw(d.DepthEnable), raw(d.DepthWriteMask), raw(d.DepthFunc),
                     raw(d.StencilEnable), uint32_t(d.StencilReadMask), uint32_t(d.StencilWriteMask)}) {
    put(w);
  }
  for (const D3D12_DEPTH_STENCILOP_DESC* face : {&d.FrontFace, &d.BackFace}) {
    for (uint32_t w : {raw(face->StencilFailOp), raw(face->StencilDepthFailOp),
                       raw(face->StencilPassOp), raw(face->StencilFunc)}) {
      put(w);
    }
  }
  for (uint32_t f : r.render_target_formats) put(f);
  for (uint32_t w : {r.depth_stencil_format, r.render_target_count, r.sample_count, r.topology_type, r.strip_cut,
                     r.input_element_count}) {
    put(w);
  }
  // Clamped because the record may not have passed IsValidPipelineRecord, and both input_elements
  // and words have room for 16. Elements past the count do not affect the hash.
  const uint32_t count = std::min<uint32_t>(r.input_element_count, 16);
  for (uint32_t i = 0; i < count; ++i) {
    const PipelineInputElement& e = r.input_elements[i];
    // Usage 5, index 1 and slot 2 pack to 0x020105.
    put(uint32_t(e.usage) | uint32_t(e.usage_index) << 8 | uint32_t(e.input_slot) << 16);
    put(e.format);
    put(e.offset);
  }
  uint8_t bytes[sizeof(words)];
  for (size_t i = 0; i < n; ++i) {
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = uint8_t(words[i] >> (8 * b));
  }
  return XXH3_64bits(bytes, 4 * n);
}

D3D12_GRAPHICS_PIPELINE_STATE_DESC BuildGraphicsDesc(const PipelineRecord& r, ID3D12RootSignature* root,
                                                     D3D12_SHADER_BYTECODE vertex_shader,
                                                     const D3D12_SHADER_BYTECODE* pixel_shader,
                                                     const SemanticNameFunction& semantic_name,
                                                     std::vector<D3D12_INPUT_ELEMENT_DESC>& elements) {
  // Emptied first, so a caller can reuse one vector for many records.
  elements.clear();
  const uint32_t count = std::min<uint32_t>(r.input_element_count, 16);
  for (uint32_t i = 0; i < count; ++i) {
    const PipelineInputElement& e = r.input_elements[i];
    D3D12_INPUT_ELEMENT_DESC element{};
    // The description keeps the pointer and not the text, so the returned names must last until
    // the pipeline is created.
    element.SemanticName = semantic_name ? semantic_name(e.usage) : "TEXCOORD";
    element.SemanticIndex = e.usage_index;
    element.Format = DXGI_FORMAT(e.format);
    element.InputSlot = e.input_slot;
    element.AlignedByteOffset = e.offset;
    element.InputSlotClass = D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA;
    element.InstanceDataStepRate = 0;
    elements.push_back(element);
  }
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
  // Leaves what is not set below, such as stream output, node mask and flags, at zero; without a
  // pixel shader, PS stays empty as well.
  std::memset(&desc, 0, sizeof(desc));
  desc.pRootSignature = root;
  desc.VS = vertex_shader;
  if (pixel_shader) desc.PS = *pixel_shader;
  desc.BlendState = r.blend;
  desc.SampleMask = 0xFFFFFFFFu;
  desc.RasterizerState = r.rasterizer;
  desc.DepthStencilState = r.depth_stencil;
  // Taken after the loop because push_back may move the storage. Adding to the vector after this
  // would leave the description with a stale pointer.
  desc.InputLayout = {elements.data(), UINT(elements.size())};
  desc.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE(r.strip_cut);
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE(r.topology_type);
  desc.NumRenderTargets = r.render_target_count;
  for (int i = 0; i < 8; ++i) desc.RTVFormats[i] = DXGI_FORMAT(r.render_target_formats[i]);
  desc.DSVFormat = DXGI_FORMAT(r.depth_stencil_format);
  desc.SampleDesc = {r.sample_count, 0};
  return desc;
}

uint32_t PipelineFileVersion(const uint8_t* h, size_t size) {
  // The size is tested before any byte is read, so a short or null buffer gives 0.
  if (!h || size < kPipelineFileHeaderSize || std::memcmp(h, "ZQPS", 4) != 0 || Le32(h + 12) != 0) return 0;
  // Version and record size must agree: version 2 with a record size of 696 gives 0.
  const uint32_t version = Le32(h + 4), record_size = Le32(h + 8);
  if (version == 2 && record_size == kPipelineRecordSize) return 2;
  if (version == 1 && record_size == kPipelineRecordSizeV1) return 1;
  return 0;
}

void ReadRecords(const uint8_t* bytes, size_t size, std::vector<PipelineRecord>& records) {
  const uint32_t version = PipelineFileVersion(bytes, size);
  if (version == 0) return;
  const uint32_t record_size = RecordSizeOf(version);
  // Cannot wrap, since a nonzero version means at least 16 bytes.
  const size_t body = size - kPipelineFileHeaderSize;
  if (body % record_size != 0) ZIV_WARN(ziv::log::core(), "native cache audit: truncated ZQPS tail ignored");
  // A version 2 body of 1500 bytes holds 2 records (1408 bytes); the last 92 are ignored.
  const size_t count = body / record_size;
  for (size_t i = 0; i < count; ++i) {
    const PipelineRecord record = RecordFrom(bytes + kPipelineFileHeaderSize + i * record_size, record_size);
    if (!IsValidPipelineRecord(record)) {
      ZIV_WARN(ziv::log::core(), "native cache audit: invalid ZQPS record ignored index={}", i);
      // Records have a fixed size, so skipping a bad one does not shift those after it.
      continue;
    }
    records.push_back(record);
  }
}

void LoadFile(const fs::path& path, std::vector<PipelineRecord>& records) {
  std::ifstream file;
  if (ziv::filesystem::OpenRegularFile(path, file) != ziv::filesystem::ReadOpenResult::kOpened) return;
  uint8_t header[kPipelineFileHeaderSize];
  if (!file.read(reinterpret_cast<char*>(header), sizeof(header))) return;
  const uint32_t version = PipelineFileVersion(header, sizeof(header));
  if (version == 0) return;
  const uint32_t record_size = RecordSizeOf(version);
  uint8_t bytes[kPipelineRecordSize];
  // A short read puts the stream in a failed state, which ends the loop before the partial bytes
  // are used.
  while (file.read(reinterpret_cast<char*>(bytes), record_size)) {
    const PipelineRecord record = RecordFrom(bytes, record_size);
    if (!IsValidPipelineRecord(record)) {
      ZIV_WARN(ziv::log::core(), "native cache audit: invalid local ZQPS record ignored");
      continue;
    }
    records.push_back(record);
  }
}

bool MaintainLocalFile(const fs::path& path, const std::vector<PipelineRecord>& local_records) {
  std::error_code ec;
  // A failed check counts as existing, so a file that may be there is not replaced by an empty
  // one.
  const bool exists = fs::exists(path, ec) || ec;
  if (!exists) {
    WriteHeaderOnly(path);
    return true;
  }
  std::ifstream file;
  if (ziv::filesystem::OpenRegularFile(path, file) != ziv::filesystem::ReadOpenResult::kOpened) {
    // Unreadable is not absent: the pipelines in it are kept, and nothing is appended this run.
    ZIV_WARN(ziv::log::core(), "native cache audit: cannot open local ZQPS cache {}; writes disabled", path.string());
    return false;
  }
  uint8_t header[kPipelineFileHeaderSize] = {};
  file.read(reinterpret_cast<char*>(header), sizeof(header));
  // A file shorter than 16 bytes yields a smaller count, gets version 0 and is moved aside like an
  // unknown one.
  const size_t got = size_t(file.gcount());
  // Closed before the file is renamed or replaced, which Windows can refuse while it is open.
  file.close();
  const uint32_t version = PipelineFileVersion(header, got);
  if (version == 0) {
    const fs::path aside = AsideName(path);
    // The comma operator runs the rename first and then tests the error code it set.
    if (aside.empty() || (fs::rename(path, aside, ec), ec)) {
      ZIV_WARN(ziv::log::core(), "native cache audit: unknown local ZQPS cache {} left in place; writes disabled",
               path.string());
      return false;
    }
    ZIV_WARN(ziv::log::core(), "native cache audit: unknown local ZQPS cache kept as {}", aside.string());
    WriteHeaderOnly(path);
    return true;
  }
  if (version == 1) {
    fs::path backup = path;
    backup += ".v1.bak";
    // A backup that already exists is kept as it is, and the file is not copied again.
    bool ok = fs::exists(backup, ec) || fs::copy_file(path, backup, fs::copy_options::skip_existing, ec);
    if (ok) {
      std::vector<uint8_t> bytes = Header(2, kPipelineRecordSize);
      // The records were widened to 704 bytes when loaded, so they are written as they stand:
      // three give 16 + 3 * 704 = 2128 bytes. A record missing from local_records remains only in
      // the backup.
      for (const PipelineRecord& r : local_records) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
        bytes.insert(bytes.end(), p, p + kPipelineRecordSize);
      }
      ok = ziv::filesystem::WriteFileAtomic(path, bytes, ".v2.pending") == ziv::filesystem::AtomicWriteResult::kOk;
    }
    // Appending must stop here: 704-byte records behind a version 1 header would be read back in
    // steps of 696.
    if (!ok) {
      ZIV_WARN(ziv::log::core(), "native cache audit: ZQPS v1 migration failed; writes disabled");
      return false;
    }
    ZIV_INFO(ziv::log::core(), "native cache audit: migrated ZQPS v1 local cache; backup retained");
    return true;
  }
  const uintmax_t size = fs::file_size(path, ec);
  // A record appended after a partial one would be read from the wrong offset. A size of 1500 has
  // 1484 bytes of records, so the file is cut to 16 + 2 * 704 = 1424.
  if (!ec && (size - kPipelineFileHeaderSize) % kPipelineRecordSize != 0) {
    fs::resize_file(path,
                    kPipelineFileHeaderSize + (size - kPipelineFileHeaderSize) / kPipelineRecordSize * kPipelineRecordSize,
                    ec);
    if (ec) ZIV_WARN(ziv::log::core(), "native: could not repair incomplete pipeline cache tail");
  }
  return true;
}

}  // namespace aerolith::native
