// The "SVR3" result and "KXVKLIB" library readers against files built from real SPIR-V (glslang), damaged one
// field at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "graphics/vulkan/pipeline_cache_files.h"
#include "graphics/vulkan/shader_result.h"
#include "render_test_support.h"

namespace aerolith::graphics::vulkan {
namespace {

using testing::CompileGameShader;

// The shader is compiled on the first call and kept for the rest of the run, so the tests share
// one result. The reference is const: a test that needs a variant copies the result and edits the
// copy.
const ShaderResult& VertexShader() {
  static const CompiledShader shader = [] {
    auto s = CompileGameShader(R"(
struct VSOut { float4 pos : SV_Position; [[vk::location(2)]] float4 color : COLOR0; };
VSOut main([[vk::location(0)]] float4 p : POSITION) { VSOut o; o.pos = p; o.color = p.yxzw; return o; }
)",
                               0, "main", {{0, "float4"}});
    // The edits go into a copy of the compile result. Fixed outputs, properties and features give
    // the round-trip test known values to compare with, whatever the compiler reported.
    auto copy = std::make_shared<ShaderResult>(*s);
    copy->outputs = {{2, "float4"}};
    copy->properties = {1, 2, 3, 4, 2, 1, 4, 0};
    copy->features = {true, false, true, false};
    return CompiledShader(copy);
  }();
  return *shader;
}

// Turns a reader's outcome into one string, so a table can hold refused and accepted files side by
// side. Only ShaderFileError is caught; another exception type leaves this helper and fails the
// test instead of passing as a refusal.
std::string Error(const std::function<void()>& f) {
  try {
    f();
  } catch (const ShaderFileError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The default stage 0 and ABI 1 are those under which the undamaged vertex shader file is
// accepted, so a case names them only when it reads with something else.
std::string ParseError(const std::vector<uint8_t>& bytes, uint32_t stage = 0, uint32_t abi = 1) {
  return Error([&] {
    ShaderResult out;
    std::string diagnostic = "kept";
    ParseCompiledShader(bytes, stage, out, diagnostic, abi);
  });
}

// Overwrites four bytes in place, in the byte order of the host. There is no bounds check: at + 4
// must not pass the end of b.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(ShaderResultFile, ReadyResultRoundTripsAndFillsRequirements) {
  const std::vector<uint8_t> bytes = WriteCompiledShader(VertexShader());
  ShaderResult out;
  // Starts non-empty to show that a successful parse clears the diagnostic.
  std::string diagnostic = "old";
  ASSERT_TRUE(ParseCompiledShader(bytes, 0, out, diagnostic, 1));
  EXPECT_EQ(diagnostic, "");
  EXPECT_EQ(out.spirv, VertexShader().spirv);
  EXPECT_EQ(out.properties, VertexShader().properties);
  EXPECT_EQ(out.features, VertexShader().features);
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.outputs[0].type, "float4");
  // The requirements are not set on the source shader here; they are expected to follow from the
  // properties and features. For example, the flags true, false, true, false must give
  // clipDistance 1 and cullDistance 0.
  EXPECT_EQ(out.requirements.storageBuffers, 1u);
  EXPECT_EQ(out.requirements.samplers, 4u);
  EXPECT_EQ(out.requirements.vertexOutputComponents, 4u);
  EXPECT_EQ(out.requirements.sampledImageDynamicIndexing, 1);
  EXPECT_EQ(out.requirements.clipDistance, 1);
  EXPECT_EQ(out.requirements.cullDistance, 0);
}

TEST(ShaderResultFile, EveryCutIsTruncatedAndOutputIsKept) {
  const std::vector<uint8_t> bytes = WriteCompiledShader(VertexShader());
  // Tries every proper prefix, from no bytes up to one byte short of the whole file. Wherever the
  // cut falls, truncation has to be the error reported.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ShaderResult out;
    // A marker value: if the reader wrote to the output before it had read the whole file, the 7
    // would be gone after the exception.
    out.stage = 7;
    std::string diagnostic = "kept";
    const std::string e = Error([&] {
      ParseCompiledShader(std::span(bytes).first(n), 0, out, diagnostic, 1);
    });
    ASSERT_EQ(e, "Truncated shader result") << n;
    ASSERT_EQ(out.stage, 7u);
    ASSERT_EQ(diagnostic, "kept");
  }
}

TEST(ShaderResultFile, EachDamageHasItsMessage) {
  const ShaderResult& good = VertexShader();
  const std::vector<uint8_t> base = WriteCompiledShader(good);
  // The input table starts at 64: count 1, location 0, type length 6, "float4".
  const size_t spirvLength = base.size() - good.spirv.size() * 4 - 4;
  // The SPIR-V words end the file and a 4-byte length stands before them, so both offsets are
  // counted back from the end. With 100 words the length is at size - 404 and the words start at
  // size - 400. Within the SPIR-V header the magic is at byte 0, the version at 4 and the id bound
  // at 12.
  const size_t spirvAt = spirvLength + 4;
  // Takes the shader by value, so the shared one stays unchanged. The file is written anew and its
  // lengths and counts agree with the edited content, which leaves the bad value itself as the
  // reason for refusal.
  auto with = [](ShaderResult s, const std::function<void(ShaderResult&)>& f) {
    f(s);
    return WriteCompiledShader(s);
  };
  // Changes one 32-bit field of the finished file and leaves the rest, for damage that the writer
  // would not produce from a ShaderResult.
  auto patched = [&](size_t at, uint32_t v) {
    auto b = base;
    Put32(b, at, v);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
    uint32_t stage = 0;
    uint32_t abi = 1;
  };
  std::vector<uint8_t> trailing = base;
  trailing.push_back(0);
  // Limits are tested from both sides: 256 locations pass and 257 fail, a type of 0x4000
  // characters passes and 0x4001 fails. The 257 inputs all use location 0, so their message also
  // shows that the count is checked before duplicates. Four SPIR-V words are 16 bytes, less than
  // the five-word header.
  const std::vector<Case> cases = {
      {"reader ABI 3", base, "Shader result schema/ABI mismatch", 0, 3},
      {"magic", patched(0, 0x33525654), "Shader result schema/ABI mismatch"},
      {"schema", base, "Shader result schema/ABI mismatch", 0, 2},
      {"stage", base, "Shader result stage mismatch", 1},
      {"status 2", patched(8, 2), "Invalid shader status"},
      {"flag 2", patched(48, 2), "Invalid shader feature flag"},
      {"257 locations", with(good, [](ShaderResult& s) { s.inputs.resize(257, {0, "float"}); }),
       "Too many shader locations"},
      {"duplicate input", with(good, [](ShaderResult& s) { s.inputs = {{3, "float4"}, {3, "float2"}}; }),
       "Invalid/duplicate shader location"},
      {"empty type", with(good, [](ShaderResult& s) { s.inputs = {{3, ""}}; }), "Invalid/duplicate shader location"},
      {"location 256", with(good, [](ShaderResult& s) { s.outputs = {{256, "float4"}}; }),
       "Invalid/duplicate shader location"},
      {"type 0x4001", with(good, [](ShaderResult& s) { s.inputs = {{3, std::string(0x4001, 'f')}}; }),
       "Oversized shader diagnostic/type"},
      {"SPIR-V 16 bytes", with(good, [](ShaderResult& s) { s.spirv.resize(4); }), "Empty/invalid compiled shader"},
      {"SPIR-V length not words", patched(spirvLength, uint32_t(good.spirv.size() * 4 - 2)),
       "Empty/invalid compiled shader"},
      {"SPIR-V 1.4", patched(spirvAt + 4, 0x00010400), "Compiled shader header/trailing bytes invalid"},
      {"SPIR-V magic", patched(spirvAt, 0x07230204), "Compiled shader header/trailing bytes invalid"},
      {"id bound 0", patched(spirvAt + 12, 0), "Compiled shader header/trailing bytes invalid"},
      {"trailing byte", trailing, "Compiled shader header/trailing bytes invalid"},
      {"failed result", WriteFailedShader(0, 1, "X3501: entry point not found"), "X3501: entry point not found"},
      {"failed result with trailing bytes",
       [] {
         // The three extra bytes must not hide the diagnostic: a failed result is reported with
         // its own text, while the same kind of surplus after a ready result is an error.
         auto b = WriteFailedShader(1, 2, "bad");
         b.insert(b.end(), {1, 2, 3});
         return b;
       }(),
       "bad", 1, 2},
      {"diagnostic 0x4001", WriteFailedShader(0, 1, std::string(0x4001, 'd')), "Oversized shader diagnostic/type"},
      {"accepted: SPIR-V 1.3", patched(spirvAt + 4, 0x00010300), "(accepted)"},
      {"accepted: 256 locations", with(good, [](ShaderResult& s) {
         // The shared shader already has an input at location 0. Without the clear there would be
         // 257 inputs, with location 0 twice.
         s.inputs.clear();
         for (uint32_t i = 0; i < 256; ++i) s.inputs.push_back({i, "float4"});
       }), "(accepted)"},
      {"accepted: type 0x4000", with(good, [](ShaderResult& s) { s.inputs = {{3, std::string(0x4000, 'f')}}; }),
       "(accepted)"},
      {"accepted: same location in and out",
       with(good, [](ShaderResult& s) { s.inputs = {{3, "float4"}}, s.outputs = {{3, "float4"}}; }), "(accepted)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.bytes, c.stage, c.abi), c.message) << c.name;
}

TEST(ShaderResultFile, PairProblems) {
  ShaderResult vs, ps;
  vs.stage = 0, ps.stage = 1;
  // Only location 0 differs, float3 against float4. Location 4 agrees and must add no problem to
  // the list.
  vs.outputs = {{0, "float3"}, {4, "float4"}};
  ps.inputs = {{0, "float4"}, {4, "float4"}};
  EXPECT_EQ(ValidateShaderPair(vs, ps), (std::vector<std::string>{"VS/PS location/type mismatch 0"}));
  // Checking goes on after the stages: a pixel input without any vertex output is one problem each.
  ShaderResult wrongStage = vs;
  wrongStage.stage = 1;
  wrongStage.outputs.clear();
  EXPECT_EQ(ValidateShaderPair(wrongStage, ps),
            (std::vector<std::string>{"Shader pair stages invalid", "VS/PS location/type mismatch 0",
                                      "VS/PS location/type mismatch 4"}));
}

TEST(ShaderResultFile, RequestIdsFollowFnv1a) {
  const std::string foobar = "foobar";
  // The expected value is the well-known FNV-1a 64-bit test vector for "foobar".
  EXPECT_EQ(Fnv1a64({reinterpret_cast<const uint8_t*>(foobar.data()), foobar.size()}), 0x85944171F73967E8ull);
  // One further step with the stage, computed independently.
  EXPECT_EQ(ShaderRequestStartId({reinterpret_cast<const uint8_t*>(foobar.data()), foobar.size()}, 1),
            0x34531DA7168B90EBull);
}

// Builds a repeatable key whose bytes wrap at 256: seed 1 gives 1, 14, 27, and byte 20 is 261 -
// 256 = 5. Different seeds differ in every byte.
std::vector<uint8_t> Key(uint8_t seed, size_t n = 32) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = uint8_t(seed + i * 13);
  return k;
}

// Puts the same stage into the entry and into the result inside it, since the reader refuses a
// library where they disagree. The SPIR-V remains that of the vertex shader even for stage 1.
LibraryEntryBytes Entry(uint32_t stage, std::vector<uint8_t> key, uint32_t abi = 1) {
  ShaderResult s = VertexShader();
  s.stage = stage;
  s.abi = abi;
  return {stage, std::move(key), WriteCompiledShader(s)};
}

// Rewrites the checksum after a change to the body.
void Reseal(std::vector<uint8_t>& b) {
  // The checksum is stored in bytes 16 to 23 and covers everything from byte 24 to the end. Call
  // this after the last edit, including one that changes the size.
  const uint64_t sum = Fnv1a64(std::span(b).subspan(24));
  std::memcpy(b.data() + 16, &sum, 8);
}

TEST(ShaderLibraryFile, EntriesGetTheirRequestIds) {
  const auto bytes = WriteShaderLibrary(1, {Entry(0, Key(1)), Entry(1, Key(1)), Entry(0, Key(2))});
  const auto entries = ParseShaderLibrary(bytes, 1);
  ASSERT_EQ(entries.size(), 3u);
  // Key 1 is used under both stages, so three separate entries exist only if the stage takes part
  // in the request id.
  for (auto [stage, seed] : {std::pair{0u, 1}, {1u, 1}, {0u, 2}}) {
    const auto key = Key(uint8_t(seed));
    auto it = entries.find(ShaderRequestStartId(key, stage));
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->second.key, key);
    EXPECT_EQ(it->second.shader->stage, stage);
  }
}

TEST(ShaderLibraryFile, EachDamageHasItsMessage) {
  const auto good = WriteShaderLibrary(1, {Entry(0, Key(1)), Entry(1, Key(2))});
  // Resealing is the default because a stale checksum would be reported first and the check under
  // test would not be reached.
  auto edit = [&](const std::function<void(std::vector<uint8_t>&)>& f, bool reseal = true) {
    auto b = good;
    f(b);
    if (reseal) Reseal(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
    uint32_t abi = 1;
  };
  // Flips one bit inside the first entry and keeps the old checksum. Read as ABI 1 this is a
  // checksum error; read as ABI 2 the mismatch has to be reported before the checksum is looked
  // at.
  auto abi1Bad = edit([](auto& b) { b[30] ^= 1; }, false);
  // The first entry starts at byte 24 with its stage, and its reserved field is at 36. A count of
  // 16385 is refused as a count although the file holds two entries, so that check precedes
  // reading them; a count of 3 is in range and fails only when the data runs out.
  const std::vector<Case> cases = {
      {"7 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), "Truncated shader result"},
      {"magic", edit([](auto& b) { b[7] = '!'; }), "Vulkan shader library schema/ABI mismatch"},
      {"ABI 1 read as 2, before the checksum", abi1Bad, "Vulkan shader library schema/ABI mismatch", 2},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 20), "Truncated shader result"},
      {"count 0", edit([](auto& b) { Put32(b, 12, 0); }), "Invalid shader library count"},
      {"count 16385", edit([](auto& b) { Put32(b, 12, 16385); }), "Invalid shader library count"},
      {"checksum", abi1Bad, "Shader library checksum mismatch"},
      {"count above entries", edit([](auto& b) { Put32(b, 12, 3); }), "Truncated shader result"},
      {"stage 2", edit([](auto& b) { Put32(b, 24, 2); }), "Invalid shader library entry"},
      {"reserved", edit([](auto& b) { Put32(b, 36, 1); }), "Invalid shader library entry"},
      {"key 23 bytes", WriteShaderLibrary(1, {Entry(0, Key(1, 23))}), "Invalid shader library entry"},
      {"result of the wrong stage", WriteShaderLibrary(1, {{1, Key(1), Entry(0, Key(1)).result}}),
       "Shader result stage mismatch"},
      {"result of the wrong ABI", WriteShaderLibrary(2, {Entry(0, Key(1))}), "Shader result schema/ABI mismatch", 2},
      {"failed result", WriteShaderLibrary(1, {{0, Key(1), WriteFailedShader(0, 1, "no luck")}}), "no luck"},
      {"duplicate", WriteShaderLibrary(1, {Entry(0, Key(1)), Entry(0, Key(1))}), "Duplicate shader library entry"},
      {"trailing data", edit([](auto& b) { b.push_back(0); }), "Trailing shader library data"},
      {"accepted: same key, both stages", WriteShaderLibrary(1, {Entry(0, Key(1)), Entry(1, Key(1))}), "(accepted)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error([&] { ParseShaderLibrary(c.bytes, c.abi); }), c.message) << c.name;
  }
  // A duplicate is refused even when the two results differ.
  auto other = Entry(0, Key(1));
  // Stage and key stay as they were, so the request id is the same while the result bytes differ.
  other.result = WriteCompiledShader([] {
    ShaderResult s = VertexShader();
    s.properties[7] = 9;
    return s;
  }());
  EXPECT_EQ(Error([&] { ParseShaderLibrary(WriteShaderLibrary(1, {Entry(0, Key(1)), other}), 1); }),
            "Duplicate shader library entry");
}

TEST(ShaderLibraryFile, FullCountIsAccepted) {
  std::vector<LibraryEntryBytes> entries;
  // One result is built and copied into every entry, as only the keys have to differ.
  const auto result = Entry(0, Key(0)).result;
  for (uint32_t i = 0; i < 16384; ++i) {
    // 24 bytes is the shortest accepted key, since 23 is refused above. The index overwrites the
    // first four bytes and makes each key unique; otherwise the second entry would be refused as a
    // duplicate.
    auto key = Key(0, 24);
    std::memcpy(key.data(), &i, 4);
    entries.push_back({0, std::move(key), result});
  }
  EXPECT_EQ(ParseShaderLibrary(WriteShaderLibrary(1, entries), 1).size(), 16384u);
}

TEST(ShaderLibraryFile, ReadShaderFileLimits) {
  const auto dir = testing::TestFolder("shader_file");
  EXPECT_EQ(Error([&] { ReadShaderFile(dir / "missing", 100); }), "Missing/oversized shader file");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir / "ten") << "0123456789";
  EXPECT_EQ(Error([&] { ReadShaderFile(dir / "ten", 9); }), "Missing/oversized shader file");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(ReadShaderFile(dir / "ten", 10).size(), 10u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
