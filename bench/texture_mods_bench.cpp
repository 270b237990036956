// The texture mods on the decode path. With nothing configured, ApplyTextureMods before an upload against the
// upload's own copy of the texture into staging memory alone (goal: within noise). And the decode of replacement
// images, the mods' one heavy step, in megapixels per second on one and on eight threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "cvar/cvar.h"
#include "graphics/texture_mods/texture_mod_image.h"
#include "graphics/texture_mods/texture_mods_runtime.h"

namespace {

namespace tm = aerolith::texture_mods;

tm::DecodedTexture MakeTexture(uint32_t size) {
  tm::DecodedTexture t;
  t.width = t.height = size;
  t.mip_levels = 1;
  t.format = aerolith::native::kDecodedR8G8B8A8;
  t.levels.push_back({size, size, size * 4, size, 0});
  t.data.resize(size_t(size) * size * 4);
  std::mt19937 random(3);
  for (uint8_t& b : t.data) b = uint8_t(random());
  return t;
}

// Nothing configured: no replacement folder, dumps, tags, skin or forced costume.
void Unconfigure() {
  ziv::cvar::SetFlagByName("kx_texture_replace_dir", "");
  ziv::cvar::SetFlagByName("kx_texture_dump_dir", "");
  ziv::cvar::SetFlagByName("kx_texture_tag", "");
  ziv::cvar::SetFlagByName("kx_costume_skin", "none");
  ziv::cvar::SetFlagByName("kx_costume", "default");
}

void BM_PlainTextureUpload(benchmark::State& state) {
  const tm::DecodedTexture texture = MakeTexture(uint32_t(state.range(0)));
  std::vector<uint8_t> staging(texture.data.size());
  for (auto _ : state) {
    std::memcpy(staging.data(), texture.data.data(), texture.data.size());
    benchmark::DoNotOptimize(staging.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(texture.data.size()));
}
BENCHMARK(BM_PlainTextureUpload)->Arg(64)->Arg(256);

void BM_ApplyTextureModsThenUpload(benchmark::State& state) {
  Unconfigure();
  tm::DecodedTexture texture = MakeTexture(uint32_t(state.range(0)));
  std::vector<uint8_t> staging(texture.data.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tm::ApplyTextureMods(texture));
    std::memcpy(staging.data(), texture.data.data(), texture.data.size());
    benchmark::DoNotOptimize(staging.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(texture.data.size()));
}
BENCHMARK(BM_ApplyTextureModsThenUpload)->Arg(64)->Arg(256);

// A 512x512 replacement (the suit textures' size) as the program writes PNGs.
const std::vector<uint8_t>& ReplacementPng() {
  static const std::vector<uint8_t> bytes = [] {
    tm::Image image;
    image.width = image.height = 512;
    const tm::DecodedTexture t = MakeTexture(512);
    image.pixels = t.data;
    // Smooth content compresses as painted textures do.
    for (uint32_t y = 0; y < 512; ++y) {
      for (uint32_t x = 0; x < 512; ++x) {
        uint8_t* p = &image.pixels[(size_t(y) * 512 + x) * 4];
        p[0] = uint8_t(x / 2), p[1] = uint8_t(y / 2), p[2] = uint8_t((x + y) / 4), p[3] = 255;
      }
    }
    const auto path = std::filesystem::temp_directory_path() / "texture_mods_bench.png";
    tm::WritePng(path, image);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    return out;
  }();
  return bytes;
}

void BM_ModImageDecode(benchmark::State& state) {
  const std::vector<uint8_t>& png = ReplacementPng();
  tm::Image image;
  for (auto _ : state) {
    bool has_alpha = false;
    if (!tm::DecodePng(png.data(), png.size(), image, &has_alpha)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.counters["MPix/s"] = benchmark::Counter(double(state.iterations()) * 512 * 512 / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModImageDecode)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
