// Registration makes sure DXIL will exist: a created shader the pre-shader library does not hold, and a library
// shader whose DXIL the raster profile cannot use, are queued for runtime translation (here with fake tools that
// copy what they were given and write a small SPIR-V module), and the precompiled lookup then finds the result in
// the disk cache. The process-wide service is set up by this program before its first use.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cvar/cvar.h"
#include "native_renderer/shaders/precompiled_shaders.h"
#include "native_renderer/shaders/shader_registry.h"
#include "native_renderer/shaders/shader_translator.h"
#include "shader_test_support.h"
#include "temp_folder.h"
#include "title_shaders.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;
using test_title::shaders::MakeContainer;
using Bytes = std::vector<uint8_t>;

constexpr char kTranslator[] = R"(#!/bin/sh
cp "$3" "$(dirname "$0")/last.bin"
stem=$(basename "$3" .bin)
printf 'float4 main() : SV_Target { return 0; }\n' > "$2/$stem.hlsl"
)";
// DXIL that needs inline ray tracing: its feature chunk has the flag the raster profile cannot use.
Bytes RayTracingDxil() {
  Bytes d = test_title::shaders::MinimalDxil();
  d[44 + 2] = 0x10;
  return d;
}
const Bytes kLibraryVertex = MakeContainer(true, 0x40, 0x80, 0x31);
constexpr uint64_t kLibraryKey = 0x5000;

fs::path g_folder;

void WriteFile(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}
Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    g_folder = test_support::TempFolder("shader_queue_tests", "root");
    const fs::path tools = g_folder / "tools";
    fs::create_directories(tools);
    WriteFile(tools / kCorpusTranslator, kTranslator, true);
    WriteFile(tools / kShaderCompiler, shader_test::kFakeCompiler, true);
    WriteFile(tools / kShaderHeader, "// header\n");
    // A library of one vertex shader whose DXIL only the DXR profile can use.
    const Bytes dxil = RayTracingDxil();
    std::string body;
    auto le = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) body.push_back(char(v >> (8 * i)));
    };
    le(kLibraryKey, 8), le(0, 4), le(kLibraryVertex.size(), 4), le(dxil.size(), 4), le(0, 4);
    body.append(kLibraryVertex.begin(), kLibraryVertex.end());
    body.append(dxil.begin(), dxil.end());
    uint64_t h = 0xCBF29CE484222325ull;
    for (char c : body) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
    std::string file = std::string("KXSHLIB\0", 8);
    const std::string count = {1, 0, 0, 0};
    file += std::string({1, 0, 0, 0}) + count;
    for (int i = 0; i < 8; ++i) file.push_back(char(h >> (8 * i)));
    WriteFile(g_folder / "library.kxsl", file + body);
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_preshaders_path", (g_folder / "library.kxsl").string()));
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_shader_tools_dir", tools.string()));
    ASSERT_TRUE(ziv::cvar::SetFlagByName("kx_native_shader_cache_dir", (g_folder / "cache").string()));
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Setup);

using ShaderQueue = shader_test::GuestArea;

TEST_F(ShaderQueue, ACreatedShaderWithoutLibraryDxilIsTranslatedAndThenFoundPrecompiled) {
  ASSERT_TRUE(RuntimeShaders::Get().Available());
  const Bytes pixel = MakeContainer(false, 0x30, 0x40, 0x77);
  const uint64_t key = XXH3_64bits(pixel.data(), pixel.size());
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  // Not translated yet: a miss, which the next lookup tries again.
  EXPECT_FALSE(FindPrecompiledShader(key, false, &bytes, &size));
  const uint32_t container = kArea + 0x104, object = kArea + 0x1000;
  Put(container, pixel);
  PutBe32(container - 4, object);
  PPCContext ctx{};
  ctx.r3.u64 = container;
  sub_820F4D90(ctx, base);
  ASSERT_EQ(ctx.r3.u32, object);
  Bytes dxil;
  ASSERT_EQ(RuntimeShaders::Get().WaitForDxil(key, false, dxil), 2);
  EXPECT_EQ(dxil, shader_test::kFakeSpirv);
  EXPECT_EQ(ReadFile(g_folder / "tools" / "last.bin"), pixel);
  ASSERT_TRUE(FindPrecompiledShader(key, false, &bytes, &size));
  EXPECT_EQ(Bytes(bytes, bytes + size), shader_test::kFakeSpirv);
}

TEST_F(ShaderQueue, ALibraryShaderTheRasterProfileCannotUseIsTranslatedFromTheLibrarysContainer) {
  ASSERT_FALSE(IsDxrShaderProfile());
  // A vertex shader object holding the library's container at +40.
  const uint32_t object = kArea + 0x2000;
  Put(object + 40, kLibraryVertex);
  TryRegisterInlineShaders(base, object, 0);
  const auto entry = FindRegisteredShader(object);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, kLibraryKey);
  Bytes dxil;
  ASSERT_EQ(RuntimeShaders::Get().WaitForDxil(kLibraryKey, true, dxil), 2);
  EXPECT_EQ(ReadFile(g_folder / "tools" / "last.bin"), kLibraryVertex);
  // The precompiled lookup skips the library's DXIL in this profile and finds the translation on disk.
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  ASSERT_TRUE(FindPrecompiledShader(kLibraryKey, true, &bytes, &size));
  EXPECT_EQ(Bytes(bytes, bytes + size), shader_test::kFakeSpirv);
}

}  // namespace
