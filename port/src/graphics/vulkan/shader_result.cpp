/*
 * Turns compiled shaders into bytes and back, one at a time or packed in a library, and checks
 * that a vertex and a pixel shader fit together. Parsing runs through a bounds-checked cursor that
 * throws at the first bad field, and ParseShaderLibrary hands each entry's result bytes to
 * ParseCompiledShader. The Write functions emit fields in the order the parsers read them, so a
 * layout change has to be made on both sides. Library entries are placed under ids derived from
 * their key bytes and stage, with the same start id and probing that the runtime store uses for
 * its lookups.
 */
#include "graphics/vulkan/shader_result.h"

#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "graphics/vulkan/pipeline_cache_files.h"

namespace aerolith::graphics::vulkan {
namespace {

constexpr uint32_t kResultMagic = 0x33525653;  // "SVR3"
constexpr uint32_t kMaxLocations = 256;
constexpr uint32_t kMaxText = 0x4000;
constexpr uint32_t kMaxSpirvBytes = 0x1000000;
constexpr char kLibraryMagic[8] = {'K', 'X', 'V', 'K', 'L', 'I', 'B', '\0'};
constexpr uint32_t kMaxLibraryEntries = 16384;
constexpr uint32_t kMinKey = 24;
constexpr uint32_t kMaxKey = 0x100000;
// Equal to kShaderResultFileLimit, so a result small enough to be read as a file of its own is
// also small enough for a library entry.
constexpr uint32_t kMaxResult = 0x1100000;

[[noreturn]] void Fail(const char* message) { throw ShaderFileError(message); }

// Little-endian reads; every read past the end is "Truncated shader result".
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint32_t U32() {
    Need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return v;
  }
  uint64_t U64() {
    // The low half is read in a statement of its own because C++ does not fix the order in which
    // the operands of | are evaluated; two U32 calls in one expression could swap the halves.
    const uint64_t low = U32();
    return low | uint64_t(U32()) << 32;
  }
  std::span<const uint8_t> Bytes(size_t n) {
    Need(n);
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }
  size_t position() const { return at_; }
  size_t left() const { return bytes_.size() - at_; }

 private:
  void Need(size_t n) const {
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could overflow for
    // a huge n and pass the test.
    if (n > bytes_.size() - at_) Fail("Truncated shader result");
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

std::vector<ShaderInput> ReadLocations(Reader& r) {
  const uint32_t count = r.U32();
  // Checked before reserve, so a damaged count cannot ask for a huge allocation.
  if (count > kMaxLocations) Fail("Too many shader locations");
  std::vector<ShaderInput> out;
  out.reserve(count);
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t location = r.U32();
    const uint32_t length = r.U32();
    if (length > kMaxText) Fail("Oversized shader diagnostic/type");
    auto text = r.Bytes(length);
    // The set is local to one table: an input and an output may share a location, but two inputs
    // may not. The insert stands last because it changes the set.
    if (location > 255 || length == 0 || !seen.insert(location).second) Fail("Invalid/duplicate shader location");
    out.push_back({location, std::string(text.begin(), text.end())});
  }
  return out;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  PutU32(out, uint32_t(v));
  PutU32(out, uint32_t(v >> 32));
}
void PutBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void PutText(std::vector<uint8_t>& out, const std::string& text) {
  PutU32(out, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// The positions in both arrays are part of the file format; reordering them here would silently
// give a stage another stage property's limits.
StageRequirements RequirementsOf(const std::array<uint32_t, 8>& p, const std::array<bool, 4>& f) {
  StageRequirements r;
  r.storageBuffers = p[0];
  r.uniformBuffers = p[1];
  r.sampledImages = p[2];
  r.samplers = p[3];
  r.descriptorSets = p[4];
  r.vertexAttributes = p[5];
  r.vertexOutputComponents = p[6];
  r.fragmentInputComponents = p[7];
  r.sampledImageDynamicIndexing = f[0];
  r.storageBufferDynamicIndexing = f[1];
  r.clipDistance = f[2];
  r.cullDistance = f[3];
  return r;
}

}  // namespace

uint64_t ShaderRequestStartId(std::span<const uint8_t> container, uint32_t stage) {
  uint64_t hash = Fnv1a64(container);
  hash ^= stage;
  hash *= 0x100000001B3ull;
  // 0 has to stay free because RequestShader returns it for "no request".
  return hash == 0 ? 1 : hash;
}

// Mixes in a whole 32-bit word per step, so the value differs from Fnv1a64 over the same module's
// bytes and the two cannot be interchanged.
uint64_t HashSpirv(const std::vector<uint32_t>& words) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t w : words) {
    hash ^= w;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Everything is collected in a local ShaderResult and moved to `out` at the very end, so a throw
// at any field leaves the caller's object as it was.
bool ParseCompiledShader(std::span<const uint8_t> bytes, uint32_t expectedStage, ShaderResult& out,
                         std::string& diagnostic, uint32_t abi) {
  if (abi != 1 && abi != 2) Fail("Shader result schema/ABI mismatch");
  Reader r(bytes);
  if (r.U32() != kResultMagic) Fail("Shader result schema/ABI mismatch");
  if (r.U32() != abi) Fail("Shader result schema/ABI mismatch");
  const uint32_t status = r.U32();
  const uint32_t stage = r.U32();
  // Tested before the status, so a failed result for the wrong stage reports the mismatch and not
  // its own diagnostic.
  if (stage != expectedStage) Fail("Shader result stage mismatch");
  if (status == 0) {
    const uint32_t length = r.U32();
    if (length > kMaxText) Fail("Oversized shader diagnostic/type");
    auto text = r.Bytes(length);
    throw ShaderFileError(std::string(text.begin(), text.end()));
  }
  if (status != 1) Fail("Invalid shader status");
  ShaderResult shader;
  shader.stage = stage;
  shader.abi = abi;
  for (uint32_t& p : shader.properties) p = r.U32();
  for (bool& f : shader.features) {
    const uint32_t v = r.U32();
    if (v > 1) Fail("Invalid shader feature flag");
    f = v == 1;
  }
  shader.inputs = ReadLocations(r);
  shader.outputs = ReadLocations(r);
  const uint32_t length = r.U32();
  // 20 bytes are the five words of a SPIR-V header. The test also guarantees that w[0] to w[4]
  // exist below.
  if (length < 20 || length > kMaxSpirvBytes || length % 4 != 0) Fail("Empty/invalid compiled shader");
  auto module = r.Bytes(length);
  shader.spirv.resize(length / 4);
  // Copied rather than cast, since the module can start at any byte offset in the file, for
  // example after a type text of 5 bytes.
  std::memcpy(shader.spirv.data(), module.data(), length);
  const auto& w = shader.spirv;
  // The SPIR-V header words: magic number, version 1.0 to 1.3, a nonzero id bound and the reserved
  // schema word 0. A byte-swapped module fails on the magic number.
  if (r.left() != 0 || w[0] != 0x07230203u || w[1] < 0x00010000u || w[1] > 0x00010300u || w[3] == 0 || w[4] != 0) {
    Fail("Compiled shader header/trailing bytes invalid");
  }
  shader.requirements = RequirementsOf(shader.properties, shader.features);
  out = std::move(shader);
  diagnostic.clear();
  return true;
}

std::vector<uint8_t> ReadShaderFile(const std::filesystem::path& path, uint64_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The limit is applied before the buffer is allocated. An empty file passes and gives an empty
  // vector, which the parsers then reject as truncated.
  if (ec || size > limit) Fail("Missing/oversized shader file");
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("Shader result read failed");
  std::vector<uint8_t> bytes(size);
  file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  // A file that shrank after its size was taken gives a short read and ends here instead of
  // returning zero-filled bytes.
  if (!file || uint64_t(file.gcount()) != size) Fail("Shader result read failed");
  return bytes;
}

// An empty list means the pair fits. Vertex outputs that the pixel shader does not read are no
// problem, and types are compared as exact text: "float3" does not match "float4" at the same
// location.
std::vector<std::string> ValidateShaderPair(const ShaderResult& vs, const ShaderResult& ps) {
  std::vector<std::string> problems;
  if (vs.stage != 0 || ps.stage != 1) problems.push_back("Shader pair stages invalid");
  for (const auto& in : ps.inputs) {
    bool matched = false;
    for (const auto& out : vs.outputs) matched |= out.location == in.location && out.type == in.type;
    if (!matched) problems.push_back("VS/PS location/type mismatch " + std::to_string(in.location));
  }
  return problems;
}

std::map<uint64_t, LibraryShader> ParseShaderLibrary(std::span<const uint8_t> bytes, uint32_t abi) {
  if (bytes.size() < 8) Fail("Truncated shader result");
  if (std::memcmp(bytes.data(), kLibraryMagic, 8) != 0) Fail("Vulkan shader library schema/ABI mismatch");
  Reader r(bytes);
  r.Bytes(8);
  if (r.U32() != abi) Fail("Vulkan shader library schema/ABI mismatch");
  const uint32_t count = r.U32();
  const uint64_t checksum = r.U64();
  if (count < 1 || count > kMaxLibraryEntries) Fail("Invalid shader library count");
  // 8 magic bytes, two 4-byte words and the 8-byte checksum make 24, so the sum covers the entries
  // but not the header. The reads above have already thrown for a shorter file, which keeps
  // subspan in range.
  if (Fnv1a64(bytes.subspan(24)) != checksum) Fail("Shader library checksum mismatch");
  std::map<uint64_t, LibraryShader> entries;
  for (uint32_t i = 0; i < count; ++i) {
    if (r.left() < 16) Fail("Truncated shader result");
    const uint32_t stage = r.U32();
    const uint32_t keyLength = r.U32();
    const uint32_t resultLength = r.U32();
    const uint32_t reserved = r.U32();
    if (stage > 1 || keyLength < kMinKey || keyLength > kMaxKey || resultLength > kMaxResult || reserved != 0) {
      Fail("Invalid shader library entry");
    }
    auto key = r.Bytes(keyLength);
    auto result = r.Bytes(resultLength);
    auto shader = std::make_shared<ShaderResult>();
    std::string diagnostic;
    // A failed or malformed result throws here, so one bad entry rejects the whole library.
    ParseCompiledShader(result, stage, *shader, diagnostic, abi);
    uint64_t id = ShaderRequestStartId(key, stage);
    // Different keys with the same start id take the next free one: if two start at 7, the first
    // in the file gets 7 and the second 8. A lookup must step the same way, past the largest id to
    // 1, or it would miss the second.
    for (;;) {
      auto it = entries.find(id);
      if (it == entries.end()) break;
      if (it->second.stage == stage && std::equal(key.begin(), key.end(), it->second.key.begin(), it->second.key.end())) {
        Fail("Duplicate shader library entry");
      }
      id = id == ~uint64_t(0) ? 1 : id + 1;
    }
    // The key is copied because the span points into the caller's buffer, which the entry may
    // outlive.
    entries.emplace(id, LibraryShader{stage, std::vector<uint8_t>(key.begin(), key.end()), std::move(shader)});
  }
  if (r.position() != bytes.size()) Fail("Trailing shader library data");
  return entries;
}

// `requirements` is not written, since parsing derives it again from properties and features.
std::vector<uint8_t> WriteCompiledShader(const ShaderResult& shader) {
  std::vector<uint8_t> out;
  PutU32(out, kResultMagic);
  PutU32(out, shader.abi);
  PutU32(out, 1);
  PutU32(out, shader.stage);
  for (uint32_t p : shader.properties) PutU32(out, p);
  for (bool f : shader.features) PutU32(out, f ? 1 : 0);
  for (const auto* table : {&shader.inputs, &shader.outputs}) {
    PutU32(out, uint32_t(table->size()));
    for (const auto& location : *table) {
      PutU32(out, location.location);
      PutText(out, location.type);
    }
  }
  PutU32(out, uint32_t(shader.spirv.size() * 4));
  PutBytes(out, {reinterpret_cast<const uint8_t*>(shader.spirv.data()), shader.spirv.size() * 4});
  return out;
}

// The text goes out at full length, so it must stay within kMaxText to be readable by
// ParseCompiledShader.
std::vector<uint8_t> WriteFailedShader(uint32_t stage, uint32_t abi, const std::string& diagnostic) {
  std::vector<uint8_t> out;
  PutU32(out, kResultMagic);
  PutU32(out, abi);
  PutU32(out, 0);
  PutU32(out, stage);
  PutText(out, diagnostic);
  return out;
}

std::vector<uint8_t> WriteShaderLibrary(uint32_t abi, const std::vector<LibraryEntryBytes>& entries) {
  // The body is built first because its checksum stands ahead of it in the file. An empty entry
  // list gives count 0, which ParseShaderLibrary refuses.
  std::vector<uint8_t> body;
  for (const auto& e : entries) {
    PutU32(body, e.stage);
    PutU32(body, uint32_t(e.key.size()));
    PutU32(body, uint32_t(e.result.size()));
    PutU32(body, 0);
    PutBytes(body, e.key);
    PutBytes(body, e.result);
  }
  std::vector<uint8_t> out(kLibraryMagic, kLibraryMagic + 8);
  PutU32(out, abi);
  PutU32(out, uint32_t(entries.size()));
  PutU64(out, Fnv1a64(body));
  PutBytes(out, body);
  return out;
}

}  // namespace aerolith::graphics::vulkan
