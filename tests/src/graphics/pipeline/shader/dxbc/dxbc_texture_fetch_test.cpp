// Translated texture fetches drawn on lavapipe: a pixel shader sets its coordinates from the pixel position, runs
// one fetch into colour 0, and every pixel's colour is checked against a CPU reference of the texels.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "cvar/cvar.h"
#include "dxbc_harness.h"
#include "dxbc_translator_test_access.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"
#include "settings_defaults.h"

namespace ziv::graphics::test {
namespace {

using T = DxbcShaderTranslator;
using Access = DxbcShaderTranslatorTestAccess;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using Dim = ucode::FetchDimension;
using FO = ucode::FetchOpcode;

constexpr uint32_t kPixels = 48;
constexpr uint32_t kFetchConstant = 5;

// Texels: 2D 4x4 with mips 2x2 and 1x1, 3D 4x4x4, cube 4x4 faces with mips 2x2 and 1x1, 1D 4.
uint8_t Texel(uint32_t level, uint32_t x, uint32_t y, uint32_t z, uint32_t c) {
  switch (c) {
    case 0:
      return uint8_t(x * 60 + y * 5 + 3);
    case 1:
      return uint8_t(y * 60 + z * 8 + 7);
    case 2:
      return uint8_t(level * 60 + z * 25 + 9);
    default:
      return uint8_t(255 - x * 16 - y * 8 - level * 40);
  }
}

struct TextureShape {
  DrawTexture::Kind kind;
  uint32_t width, height, depth, levels;
  // The size word of the fetch constant.
  uint32_t size_word;
};
// A 3D fetch reads a 3D texture or, when the fetch constant says so, a stack of 4 slices.
TextureShape Shape(Dim dimension, bool stacked = false) {
  if (stacked) return {DrawTexture::Kind::k2DArray, 4, 4, 4, 1, 3 | 3 << 13 | 3u << 26};
  switch (dimension) {
    case Dim::k1D:
      return {DrawTexture::Kind::k2DArray, 4, 1, 1, 1, 3};
    case Dim::k2D:
      return {DrawTexture::Kind::k2DArray, 4, 4, 1, 3, 3 | 3 << 13};
    case Dim::k3DOrStacked:
      return {DrawTexture::Kind::k3D, 4, 4, 4, 1, 3 | 3 << 11 | 3u << 22};
    default:
      return {DrawTexture::Kind::kCube, 4, 4, 6, 3, 3 | 3 << 13};
  }
}

// Blank: every texel 0, for views the fetch must not read.
DrawTexture MakeTexture(const TextureShape& shape, uint32_t srv, uint32_t signed_srv, bool blank = false) {
  DrawTexture t;
  t.kind = shape.kind;
  t.srv = srv;
  t.signed_srv = signed_srv;
  t.width = shape.width;
  t.height = shape.height;
  t.depth = shape.depth;
  for (uint32_t m = 0; m < shape.levels; ++m) {
    uint32_t w = std::max(shape.width >> m, 1u), h = std::max(shape.height >> m, 1u);
    std::vector<uint8_t> level;
    for (uint32_t z = 0; z < shape.depth; ++z) {
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          for (uint32_t c = 0; c < 4; ++c) level.push_back(blank ? 0 : Texel(m, x, y, z, c));
        }
      }
    }
    t.levels.push_back(std::move(level));
  }
  return t;
}

// The coordinates of pixel i: linear in i (r0 = (i + 0.5) * scale + bias), or for cubes the face coordinates
// s = 1.25 + (i & 1) * cube_step, t = 1.25 or 1.75 by bit 1 of i, on face (i >> 2) % 6: the two pixels of a quad
// share their face and t, so s alone moves across the quad.
struct Coordinates {
  float scale[3] = {};
  float bias[3] = {};
  bool cube_faces = false;
  float cube_step = 0.5f;
};
void CoordinatesOf(const Coordinates& c, uint32_t i, float out[3]) {
  if (c.cube_faces) {
    out[0] = 1.25f + float(i & 1) * c.cube_step;
    out[1] = (i & 2) ? 1.75f : 1.25f;
    out[2] = float((i >> 2) % 6);
    return;
  }
  for (uint32_t k = 0; k < 3; ++k) out[k] = (float(i) + 0.5f) * c.scale[k] + c.bias[k];
}
void EmitCoordinates(DxbcCodeWriter& a, const Coordinates& c, uint32_t position, uint32_t scratch) {
  S px = S::V(position, kDxbcSwizzleXXXX);
  if (!c.cube_faces) {
    a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(0, 0b0111), px, S::LF(c.scale[0], c.scale[1], c.scale[2], 0.0f),
                        S::LF(c.bias[0], c.bias[1], c.bias[2], 0.0f));
    return;
  }
  a.EmitDestSrc(DxbcOpcode::kFToU, D::R(scratch, kDxbcMaskX), px);
  a.EmitDestSrcSrcSrc(DxbcOpcode::kUBfe, D::R(scratch, 0b0111), S::LU(1, 1, 30, 0), S::LU(0, 1, 2, 0),
                      S::R(scratch, kDxbcSwizzleXXXX), false, 0b111);
  a.EmitDestDestSrcSrc(DxbcOpcode::kUDiv, D::Null(), D::R(scratch, kDxbcMaskZ), S::R(scratch, kDxbcSwizzleZZZZ),
                       S::LU(6), false, 0b11);
  a.EmitDestSrc(DxbcOpcode::kUToF, D::R(scratch, 0b0111), S::R(scratch), false, 1);
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(0, 0b0111), S::R(scratch), S::LF(c.cube_step, 0.5f, 1.0f, 0.0f),
                      S::LF(1.25f, 1.25f, 0.0f, 0.0f));
}

struct Translated {
  std::vector<uint32_t> spirv;
  std::vector<T::TextureBinding> textures;
  std::vector<T::SamplerBinding> samplers;
  std::vector<Shader::Error> errors;
};

// A pixel shader: coordinates into r0, the register LOD 2 into r1.x and setTexLOD of it (and, for fetches with
// register gradients, setGradientH and setGradientV of r1), the fetch into colour 0.
Translated Translate(const ParsedTextureFetchInstruction& fetch, const Coordinates& coordinates,
                     uint32_t resolution_scale = 1, float r1 = 2.0f) {
  T translator(0x10005, false, false, true, true, resolution_scale, resolution_scale);
  T::ShaderAnalysis shader;
  shader.is_pixel_shader = true;
  shader.color_targets_written = 1;
  shader.register_count = 2;
  translator.BeginTranslation(shader, 0, 2);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = Access::Code(translator);
  uint32_t position = Access::PixelPosition(translator, 0b0011);
  uint32_t scratch = translator.AllocateSystemTemps(0);
  EmitCoordinates(a, coordinates, position, scratch);
  translator.FreeSystemTemps();
  a.EmitMov(D::R(1, kDxbcMaskX), S::LF(r1));
  ParsedTextureFetchInstruction set_lod = TextureFetch(FO::kSetTextureLod, Dim::k2D);
  set_lod.operands[0].storage_index = 1;
  set_lod.result = {};
  translator.ProcessTextureFetchInstruction(set_lod);
  if (fetch.attributes.use_register_gradients) {
    // Both register gradients (2, 0, 0) from r1.
    for (FO opcode : {FO::kSetTextureGradientsHorz, FO::kSetTextureGradientsVert}) {
      ParsedTextureFetchInstruction set_gradient = set_lod;
      set_gradient.opcode = opcode;
      translator.ProcessTextureFetchInstruction(set_gradient);
    }
  }
  translator.ProcessTextureFetchInstruction(fetch);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  // The program first: what the library cannot compile may end the process in an assertion.
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  if (!run.ok()) return {};
  SpirvResult spirv = CompileDxbc(bytes, Stage::kPixel);
  EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  return {spirv.spirv, translator.texture_bindings(), translator.sampler_bindings(), translator.translation_errors()};
}

struct Sampling {
  bool linear = false;
  uint32_t signs = 0;          // the 2-bit signs of x..w
  bool volume_linear = false;  // the fetch constant's volume magnification filter
  uint32_t size_word = 0;      // the guest size, when not the host texture's
  bool resolution_scaled = false;
};

std::vector<float> DrawFetch(const Translated& shader, Dim dimension, const Sampling& sampling, bool stacked = false) {
  static const std::vector<uint32_t> vs = VertexShader();
  const TextureShape shape = Shape(dimension, stacked);
  Draw draw;
  draw.width = kPixels;
  const float bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  draw.cbuffer = SystemConstants(7u << 7, 0.0f, bias);
  // ziv_texture_swizzled_signs: byte n of the array.
  draw.cbuffer[offsetof(DxbcSystemConstants, texture_swizzled_signs) / 4 + kFetchConstant / 4] |=
      sampling.signs << (8 * (kFetchConstant & 3));
  draw.fetch_constants.assign(48 * 4, 0);
  draw.fetch_constants[6 * kFetchConstant + 2] = sampling.size_word ? sampling.size_word : shape.size_word;
  if (sampling.resolution_scaled) {
    draw.cbuffer[offsetof(DxbcSystemConstants, textures_resolution_scaled) / 4] = 1u << kFetchConstant;
  }
  // Dword 5 bits 9-10: the texture's dimension (1 2D, 2 3D).
  draw.fetch_constants[6 * kFetchConstant + 5] = (stacked ? 1u : 2u) << 9;
  draw.fetch_constants[6 * kFetchConstant + 4] = sampling.volume_linear ? 1u : 0u;
  // The views of each binding dimension (a 3D fetch binds 3D and 2D-array views: the one not read gets a texture
  // of its own).
  for (uint32_t binding_dimension = 1; binding_dimension <= 3; ++binding_dimension) {
    uint32_t srv = ~0u, signed_srv = ~0u;
    for (const T::TextureBinding& b : shader.textures) {
      EXPECT_EQ(b.fetch_constant, kFetchConstant);
      if (b.dimension == binding_dimension) (b.is_signed ? signed_srv : srv) = b.bindful_srv_index;
    }
    if (srv == ~0u) continue;
    bool read = (binding_dimension == 1) == (dimension == Dim::k1D || dimension == Dim::k2D || stacked) &&
                (binding_dimension != 3) == (dimension != Dim::kCube);
    TextureShape bound = read ? shape : Shape(binding_dimension == 2 ? Dim::k3DOrStacked : Dim::k2D);
    draw.textures.push_back(MakeTexture(bound, srv, signed_srv, !read));
  }
  for (uint32_t i = 0; i < uint32_t(shader.samplers.size()); ++i) {
    draw.samplers.push_back({i, sampling.linear, sampling.linear, false});
  }
  DrawResult result;
  std::string error;
  EXPECT_TRUE(DrawOnLavapipe(vs, shader.spirv, draw, &result, &error)) << error;
  return result.color;
}

// Point sampling of level `level` at normalised coordinates (cube: face coordinates and face).
void PointReference(Dim dimension, uint32_t level, const float uvw[3], float out[4]) {
  const TextureShape shape = Shape(dimension);
  uint32_t w = std::max(shape.width >> level, 1u), h = std::max(shape.height >> level, 1u);
  auto index = [](float u, uint32_t size) {
    return uint32_t(std::clamp(int(std::floor(u * float(size))), 0, int(size) - 1));
  };
  uint32_t x, y = 0, z = 0;
  if (dimension == Dim::kCube) {
    x = index(uvw[0] - 1.0f, w);
    y = index(uvw[1] - 1.0f, h);
    z = uint32_t(uvw[2]);
  } else {
    x = index(uvw[0], w);
    if (dimension != Dim::k1D) y = index(uvw[1], h);
    if (dimension == Dim::k3DOrStacked) z = index(uvw[2], shape.depth);
  }
  for (uint32_t c = 0; c < 4; ++c) out[c] = Texel(level, x, y, z, c) / 255.0f;
}

// Bilinear filtering of level 0 of the 2D texture.
void BilinearReference(const float uv[2], float out[4]) {
  float p[2], f[2];
  int i0[2];
  for (uint32_t k = 0; k < 2; ++k) {
    p[k] = uv[k] * 4.0f - 0.5f;
    i0[k] = int(std::floor(p[k]));
    f[k] = p[k] - float(i0[k]);
  }
  auto at = [](int v) { return uint32_t(std::clamp(v, 0, 3)); };
  for (uint32_t c = 0; c < 4; ++c) {
    float t00 = Texel(0, at(i0[0]), at(i0[1]), 0, c), t10 = Texel(0, at(i0[0] + 1), at(i0[1]), 0, c);
    float t01 = Texel(0, at(i0[0]), at(i0[1] + 1), 0, c), t11 = Texel(0, at(i0[0] + 1), at(i0[1] + 1), 0, c);
    float top = t00 + (t10 - t00) * f[0], bottom = t01 + (t11 - t01) * f[0];
    out[c] = (top + (bottom - top) * f[1]) / 255.0f;
  }
}

struct SampleCase {
  const char* name;
  Dim dimension;
  Coordinates coordinates;
  std::function<void(ParsedTextureFetchInstruction&)> attributes;
  uint32_t level;  // the mip level the LOD selects
  bool linear;
  bool stacked;
  // Adds the offsets (in texels) and turns unnormalised coordinates to normalised ones for the reference.
  std::function<void(float uvw[3])> reference_coordinates;
};

TEST(DxbcTextureFetch, SampledTexelsMatchTheReference) {
  const float third = 1.0f / 3.0f;
  auto offsets = [](float x, float y) {
    return [x, y](ParsedTextureFetchInstruction& f) {
      f.attributes.offset_x = x;
      f.attributes.offset_y = y;
    };
  };
  auto unnormalised = [](ParsedTextureFetchInstruction& f) { f.attributes.unnormalized_coordinates = true; };
  auto to_normalised = [](float uvw[3]) {
    uvw[0] /= 4.0f;
    uvw[1] /= 4.0f;
  };
  auto bilinear = [](ParsedTextureFetchInstruction& f) {
    f.attributes.mag_filter = f.attributes.min_filter = ucode::TextureFilter::kLinear;
  };
  auto lod_bias = [](ParsedTextureFetchInstruction& f) { f.attributes.lod_bias = 1.0f; };
  auto register_lod = [](ParsedTextureFetchInstruction& f) {
    f.attributes.use_register_lod = true;
    f.attributes.lod_bias = -1.0f;
  };
  auto computed_lod = [](ParsedTextureFetchInstruction& f) { f.attributes.use_computed_lod = true; };
  auto offset_z = [](ParsedTextureFetchInstruction& f) { f.attributes.offset_z = 2.0f; };
  auto register_gradients = [](ParsedTextureFetchInstruction& f) {
    f.attributes.unnormalized_coordinates = true;
    f.attributes.use_computed_lod = true;
    f.attributes.use_register_gradients = true;
  };
  const float bias = 0.00146484375f;  // the guest's bias of offsets, in texels
  const Coordinates along_x{{1.0f / kPixels, 0.0f, 0.0f}, {0.0f, 0.6f, 0.0f}};
  const Coordinates volume{{1.0f / kPixels, 0.25f / kPixels, 1.0f / kPixels}, {0.0f, 0.6f, 0.0f}};
  const SampleCase cases[] = {
      {"2d point", Dim::k2D, along_x, nullptr, 0, false, false, nullptr},
      {"2d offsets", Dim::k2D, along_x, offsets(1.0f, -1.5f), 0, false, false,
       [bias](float uvw[3]) {
         uvw[0] += (1.0f + bias) / 4.0f;
         uvw[1] += (-1.5f + bias) / 4.0f;
       }},
      {"2d unnormalised",
       Dim::k2D,
       {{4.0f / kPixels, 0.0f, 0.0f}, {0.0f, 3.25f, 0.0f}},
       unnormalised,
       0,
       false,
       false,
       to_normalised},
      {"2d bilinear",
       Dim::k2D,
       {{1.0f / kPixels, third / kPixels, 0.0f}, {0.0f, 0.2f, 0.0f}},
       bilinear,
       0,
       true,
       false,
       nullptr},
      {"2d lod bias", Dim::k2D, {{1.0f / kPixels, 0.0f, 0.0f}, {0.0f, 0.8f, 0.0f}}, lod_bias, 1, false, false, nullptr},
      {"2d register lod",
       Dim::k2D,
       {{1.0f / kPixels, 0.0f, 0.0f}, {0.0f, 0.8f, 0.0f}},
       register_lod,
       1,
       false,
       false,
       nullptr},
      // Four texels per pixel across x: the screen-space derivatives select level 2 (1x1).
      {"2d computed lod", Dim::k2D, {{1.0f, 0.0f, 0.0f}, {0.0f, 0.3f, 0.0f}}, computed_lod, 2, false, false, nullptr},
      // Gradients of 2 texels of unnormalised coordinates: level 1.
      {"2d register gradients",
       Dim::k2D,
       {{4.0f / kPixels, 0.0f, 0.0f}, {0.0f, 3.25f, 0.0f}},
       register_gradients,
       1,
       false,
       false,
       to_normalised},
      {"1d point", Dim::k1D, {{1.0f / kPixels, 0.0f, 0.0f}, {}}, nullptr, 0, false, false, nullptr},
      {"3d point", Dim::k3DOrStacked, volume, nullptr, 0, false, false, nullptr},
      {"3d offset z",
       Dim::k3DOrStacked,
       {{1.0f / kPixels, 0.0f, 0.0f}, {0.0f, 0.3f, 0.1f}},
       offset_z,
       0,
       false,
       false,
       [bias](float uvw[3]) { uvw[2] += (2.0f + bias) / 4.0f; }},
      // A stack of slices: the nearest slice, as a 3D point fetch would read it.
      {"stacked point", Dim::k3DOrStacked, volume, nullptr, 0, false, true, nullptr},
      {"stacked offset z",
       Dim::k3DOrStacked,
       {{1.0f / kPixels, 0.0f, 0.0f}, {0.0f, 0.3f, 0.1f}},
       offset_z,
       0,
       false,
       true,
       [bias](float uvw[3]) { uvw[2] += (2.0f + bias) / 4.0f; }},
      {"cube faces", Dim::kCube, {{}, {}, true}, nullptr, 0, false, false, nullptr},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedTextureFetchInstruction fetch = TextureFetch(FO::kTextureFetch, c.dimension);
    if (c.attributes) c.attributes(fetch);
    Translated shader = Translate(fetch, c.coordinates);
    ASSERT_TRUE(shader.errors.empty());
    // An unsigned and a signed view of the fetch constant, one sampler with the instruction's filters.
    ASSERT_EQ(shader.textures.size(), c.dimension == Dim::k3DOrStacked ? 4u : 2u);
    ASSERT_EQ(shader.samplers.size(), 1u);
    std::vector<float> color = DrawFetch(shader, c.dimension, {c.linear, 0}, c.stacked);
    ASSERT_EQ(color.size(), kPixels * 4);
    for (uint32_t i = 0; i < kPixels; ++i) {
      float uvw[3], expected[4];
      CoordinatesOf(c.coordinates, i, uvw);
      if (c.reference_coordinates) c.reference_coordinates(uvw);
      if (c.linear) {
        BilinearReference(uvw, expected);
      } else {
        PointReference(c.dimension, c.level, uvw, expected);
      }
      for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_NEAR(color[i * 4 + k], expected[k], c.linear ? 2.0f / 255.0f : 1e-6f)
            << "pixel " << i << " component " << k;
      }
    }
  }
}

// Cube fetches in every LOD mode, on 4x4 faces with levels 2x2 and 1x1. Within a quad s moves by cube_step, so the
// screen-space gradient is cube_step * 4 texels a pixel across the face. The register gradients of the direction
// are (g, 0, 0): across the +-Y and +-Z faces that is g / 2 of the face, 2 g texels; on the +-X faces x is the
// major axis, and moving along it shrinks the projection at s, t = 1.25 or 1.75 to g / 4 of the face on both
// axes, g * sqrt(2) texels.
TEST(DxbcTextureFetch, CubeFetchesInEveryLodMode) {
  struct Case {
    const char* name;
    std::function<void(ParsedTextureFetchInstruction&)> attributes;
    float step;
    float r1;            // the register LOD and the register gradients' g
    uint32_t levels[6];  // the level selected on +X, -X, +Y, -Y, +Z, -Z
  };
  auto lod = [](bool computed, bool register_lod, float bias, bool register_gradients = false) {
    return [=](ParsedTextureFetchInstruction& f) {
      f.attributes.use_computed_lod = computed;
      f.attributes.use_register_lod = register_lod;
      f.attributes.use_register_gradients = register_gradients;
      f.attributes.lod_bias = bias;
    };
  };
  const float g = std::exp2(0.75f);  // LOD 1.75 across a face, 1.25 on the +-X faces
  const Case cases[] = {
      {"explicit lod bias", lod(false, false, 1.0f), 0.5f, 2.0f, {1, 1, 1, 1, 1, 1}},
      {"explicit register lod", lod(false, true, -1.0f), 0.5f, 2.0f, {1, 1, 1, 1, 1, 1}},
      {"computed lod", lod(true, false, 0.0f), 0.5f, 2.0f, {1, 1, 1, 1, 1, 1}},
      {"computed lod with bias", lod(true, false, 1.0f), 0.25f, 2.0f, {1, 1, 1, 1, 1, 1}},
      {"computed lod with register lod", lod(true, true, 0.0f), 0.25f, 2.0f, {2, 2, 2, 2, 2, 2}},
      {"register gradients", lod(true, false, 0.0f, true), 0.5f, g, {1, 1, 2, 2, 2, 2}},
      // The register LOD g - 1.25 = 0.43 on top.
      {"register gradients with register lod", lod(true, true, -1.25f, true), 0.5f, g, {2, 2, 2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedTextureFetchInstruction fetch = TextureFetch(FO::kTextureFetch, Dim::kCube);
    c.attributes(fetch);
    Coordinates coordinates;
    coordinates.cube_faces = true;
    coordinates.cube_step = c.step;
    Translated shader = Translate(fetch, coordinates, 1, c.r1);
    ASSERT_FALSE(shader.spirv.empty());
    ASSERT_TRUE(shader.errors.empty());
    std::vector<float> color = DrawFetch(shader, Dim::kCube, {});
    ASSERT_EQ(color.size(), kPixels * 4);
    for (uint32_t i = 0; i < kPixels; ++i) {
      float uvw[3], expected[4];
      CoordinatesOf(coordinates, i, uvw);
      PointReference(Dim::kCube, c.levels[uint32_t(uvw[2])], uvw, expected);
      for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_NEAR(color[i * 4 + k], expected[k], 1e-6f) << "pixel " << i << " component " << k;
      }
    }
  }

  // getCompTexLODCube: the device's own LOD of the same direction, 2 texels a pixel, plus the bias.
  {
    SCOPED_TRACE("computed lod query");
    ParsedTextureFetchInstruction query = TextureFetch(FO::kGetTextureComputedLod, Dim::kCube);
    query.attributes.use_computed_lod = true;
    query.attributes.lod_bias = 0.5f;
    for (uint32_t k = 1; k < 4; ++k) query.result.components[k] = SwizzleSource::k0;
    Coordinates coordinates;
    coordinates.cube_faces = true;
    Translated shader = Translate(query, coordinates);
    ASSERT_FALSE(shader.spirv.empty());
    std::vector<float> color = DrawFetch(shader, Dim::kCube, {});
    ASSERT_EQ(color.size(), kPixels * 4);
    for (uint32_t i = 0; i < kPixels; ++i) ASSERT_NEAR(color[i * 4], 1.5f, 1e-3f) << "pixel " << i;
  }

  // A vertex shader has no screen-space gradients: with register gradients it forms the LOD from them too.
  {
    SCOPED_TRACE("vertex shader register gradients");
    T translator(0x10005, false, false, true, true, 1, 1);
    T::ShaderAnalysis shader;
    shader.register_count = 2;
    translator.BeginTranslation(shader, translator.MakeDefaultVertexShaderModification(0, 0), 2);
    translator.Reset();
    translator.StartTranslation();
    ParsedTextureFetchInstruction fetch = TextureFetch(FO::kTextureFetch, Dim::kCube);
    lod(true, false, 0.0f, true)(fetch);
    fetch.result.storage_target = ResultTarget::kRegister;
    fetch.result.storage_index = 1;
    translator.ProcessTextureFetchInstruction(fetch);
    std::vector<uint8_t> bytes = translator.CompleteTranslation();
    EXPECT_TRUE(translator.translation_errors().empty());
    CompilerRun run = RunVkd3dCompiler(bytes);
    ASSERT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
    SpirvResult spirv = CompileDxbc(bytes, Stage::kVertex);
    EXPECT_TRUE(spirv.ok()) << spirv.messages << spirv.validation;
  }
}

// A stack of slices with the linear volume filter (of the instruction, or of the fetch constant when the
// instruction keeps it) mixes the two slices around the position; with the point filter it reads the nearest one.
TEST(DxbcTextureFetch, StackedSlicesBlendWithTheLinearVolumeFilter) {
  using Filter = ucode::TextureFilter;
  struct Case {
    const char* name;
    Filter volume_filter;
    bool constant_linear;
    bool blends;
  };
  const Case cases[] = {
      {"linear", Filter::kLinear, false, true},
      {"linear from the fetch constant", Filter::kUseFetchConst, true, true},
      {"point over the fetch constant's linear", Filter::kPoint, true, false},
  };
  // z runs over the four slices, x and y stay inside one texel.
  const Coordinates coordinates{{0.0f, 0.0f, 1.0f / kPixels}, {0.3f, 0.6f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedTextureFetchInstruction fetch = TextureFetch(FO::kTextureFetch, Dim::k3DOrStacked);
    fetch.attributes.vol_mag_filter = fetch.attributes.vol_min_filter = c.volume_filter;
    Translated shader = Translate(fetch, coordinates);
    Sampling sampling;
    sampling.volume_linear = c.constant_linear;
    std::vector<float> color = DrawFetch(shader, Dim::k3DOrStacked, sampling, true);
    ASSERT_EQ(color.size(), kPixels * 4);
    for (uint32_t i = 0; i < kPixels; ++i) {
      float uvw[3], expected[4];
      CoordinatesOf(coordinates, i, uvw);
      if (c.blends) {
        float position = uvw[2] * 4.0f - 0.5f, lower = std::floor(position), fraction = position - lower;
        float a[4], b[4];
        float at[3] = {uvw[0], uvw[1], (lower + 0.5f) / 4.0f}, next[3] = {uvw[0], uvw[1], (lower + 1.5f) / 4.0f};
        PointReference(Dim::k3DOrStacked, 0, at, a);
        PointReference(Dim::k3DOrStacked, 0, next, b);
        for (uint32_t k = 0; k < 4; ++k) expected[k] = a[k] + (b[k] - a[k]) * fraction;
      } else {
        PointReference(Dim::k3DOrStacked, 0, uvw, expected);
      }
      for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_NEAR(color[i * 4 + k], expected[k], 1e-5f) << "pixel " << i << " component " << k;
      }
    }
  }
}

// A resolution-scaled texture (guest 2x2, host 4x4 at draw scale 2): unnormalised coordinates and offsets in guest
// texels while the setting is on, in host texels with it off; a texture not marked scaled always in guest texels.
TEST(DxbcTextureFetch, ResolutionScaledTexelUnits) {
  struct Case {
    const char* name;
    bool setting;
    bool marked;
    float texels;  // host texels per texel of the coordinates
  };
  const Case cases[] = {
      {"guest texels", true, true, 2.0f},
      {"host texels with the setting off", false, true, 1.0f},
      {"unmarked texture with the setting off", false, false, 2.0f},
  };
  // x in texels of 0..2 (guest) across the target, y one texel in.
  const Coordinates coordinates{{2.0f / kPixels, 0.0f, 0.0f}, {0.0f, 0.75f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ResetSettingsToDefaults();
    ASSERT_TRUE(cvar::SetFlagByName("draw_resolution_scaled_texture_offsets", c.setting ? "true" : "false"));
    ParsedTextureFetchInstruction fetch = TextureFetch(FO::kTextureFetch, Dim::k2D);
    fetch.attributes.unnormalized_coordinates = true;
    fetch.attributes.offset_x = 0.5f;
    Translated shader = Translate(fetch, coordinates, 2);
    Sampling sampling;
    sampling.size_word = 1 | 1 << 13;
    sampling.resolution_scaled = c.marked;
    std::vector<float> color = DrawFetch(shader, Dim::k2D, sampling);
    ASSERT_EQ(color.size(), kPixels * 4);
    for (uint32_t i = 0; i < kPixels; ++i) {
      float uvw[3], expected[4];
      CoordinatesOf(coordinates, i, uvw);
      // Host texel positions over the host width 4.
      uvw[0] = (uvw[0] + 0.5f + 0.00146484375f) * c.texels / 4.0f;
      uvw[1] = uvw[1] * c.texels / 4.0f;
      PointReference(Dim::k2D, 0, uvw, expected);
      for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_NEAR(color[i * 4 + k], expected[k], 1e-6f) << "pixel " << i << " component " << k;
      }
    }
  }
  test_support::ResetSettingsToDefaults();
}

// The signs of the fetch constant: x from the signed view, y biased to 2x - 1, z gamma to linear, w as stored.
TEST(DxbcTextureFetch, ComponentSigns) {
  ParsedTextureFetchInstruction fetch = TextureFetch(FO::kTextureFetch, Dim::k2D);
  Coordinates coordinates{{1.0f / kPixels, 0.0f, 0.0f}, {0.0f, 0.6f, 0.0f}};
  Translated shader = Translate(fetch, coordinates);
  std::vector<float> color = DrawFetch(shader, Dim::k2D, {false, 1 | 2 << 2 | 3 << 4});
  ASSERT_EQ(color.size(), kPixels * 4);
  for (uint32_t i = 0; i < kPixels; ++i) {
    float uvw[3];
    CoordinatesOf(coordinates, i, uvw);
    uint32_t x = std::min(uint32_t(uvw[0] * 4.0f), 3u), y = uint32_t(uvw[1] * 4.0f);
    float expected[4] = {std::max(float(int8_t(Texel(0, x, y, 0, 0))) / 127.0f, -1.0f),
                         Texel(0, x, y, 0, 1) / 255.0f * 2.0f - 1.0f, float(GammaToLinear(Texel(0, x, y, 0, 2))),
                         Texel(0, x, y, 0, 3) / 255.0f};
    for (uint32_t k = 0; k < 4; ++k) {
      ASSERT_NEAR(color[i * 4 + k], expected[k], 1e-5f) << "pixel " << i << " component " << k;
    }
  }
}

// getWeights: the fractions of the texel position from the texel centres; getGradients: the screen-space
// derivatives of two coordinates; getCompTexLOD: the LOD the derivatives give plus the bias.
TEST(DxbcTextureFetch, WeightsGradientsAndComputedLod) {
  struct Case {
    const char* name;
    FO opcode;
    Coordinates coordinates;
    float bias;
    std::function<void(const float uvw[3], float expected[4])> reference;
    bool unnormalised = false;
  };
  const Case cases[] = {
      {"weights",
       FO::kGetTextureWeights,
       {{0.25f / kPixels, 1.0f / kPixels, 0.0f}, {0.0f, 0.1f, 0.0f}},
       0.0f,
       [](const float uvw[3], float e[4]) {
         for (uint32_t k = 0; k < 2; ++k) {
           float p = uvw[k] * 4.0f + 0.00146484375f - 0.5f;
           e[k] = p - std::floor(p);
         }
         e[2] = e[3] = 0.0f;
       }},
      // Unnormalised coordinates are texel positions already; with an offset of 1.5 texels.
      {"weights unnormalised",
       FO::kGetTextureWeights,
       {{7.0f / kPixels, 3.0f / kPixels, 0.0f}, {0.0f, 0.1f, 0.0f}},
       0.0f,
       [](const float uvw[3], float e[4]) {
         for (uint32_t k = 0; k < 2; ++k) {
           float p = uvw[k] + (k ? 0.0f : 1.5f) + 0.00146484375f - 0.5f;
           e[k] = p - std::floor(p);
         }
         e[2] = e[3] = 0.0f;
       },
       true},
      {"gradients",
       FO::kGetTextureGradients,
       {{0.25f, 0.5f, 0.0f}, {}},
       0.0f,
       [](const float[3], float e[4]) {
         e[0] = 0.25f;
         e[1] = 0.0f;
         e[2] = 0.5f;
         e[3] = 0.0f;
       }},
      // Two texels per pixel across x: LOD 1, then the bias.
      {"computed lod",
       FO::kGetTextureComputedLod,
       {{0.5f, 0.0f, 0.0f}, {0.0f, 0.5f, 0.0f}},
       0.5f,
       [](const float[3], float e[4]) {
         e[0] = 1.5f;
         e[1] = e[2] = e[3] = 0.0f;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedTextureFetchInstruction fetch = TextureFetch(c.opcode, Dim::k2D);
    fetch.attributes.use_computed_lod = true;
    fetch.attributes.lod_bias = c.bias;
    fetch.attributes.unnormalized_coordinates = c.unnormalised;
    if (c.unnormalised) fetch.attributes.offset_x = 1.5f;
    // Only x-y (weights, LOD: x) are stored; the rest of the colour is 0.
    if (c.opcode != FO::kGetTextureGradients) {
      fetch.result.components[2] = fetch.result.components[3] = SwizzleSource::k0;
      if (c.opcode == FO::kGetTextureComputedLod) fetch.result.components[1] = SwizzleSource::k0;
    }
    Translated shader = Translate(fetch, c.coordinates);
    ASSERT_TRUE(shader.errors.empty());
    std::vector<float> color = DrawFetch(shader, Dim::k2D, {});
    ASSERT_EQ(color.size(), kPixels * 4);
    for (uint32_t i = 0; i < kPixels; ++i) {
      float uvw[3], expected[4];
      CoordinatesOf(c.coordinates, i, uvw);
      c.reference(uvw, expected);
      for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_NEAR(color[i * 4 + k], expected[k], 1e-3f) << "pixel " << i << " component " << k;
      }
    }
  }
}

}  // namespace
}  // namespace ziv::graphics::test

namespace ziv::graphics::test {
namespace {

// A vertex shader fetches with the computed-LOD flag but without register gradients, so with the explicit LOD of
// its bias (level 1), into eM0; the export of vertex i to element i of a float4 stream carries the texel back.
TEST(DxbcTextureFetch, VertexShaderFetchesWithTheExplicitLod) {
  constexpr uint32_t kBase = 4, kWords = 32;
  T translator(0x10005, false, false, true, true, 1, 1);
  T::ShaderAnalysis shader;
  shader.register_count = 2;
  shader.memexport_eM_written = 0b01;
  shader.float_constants_used = 2;
  shader.float_bitmap[0] = 0b11;
  translator.BeginTranslation(shader, translator.MakeDefaultVertexShaderModification(0, 0) & ~uint64_t(0xFFFF), 2);
  translator.Reset();
  translator.StartTranslation();
  DxbcCodeWriter& a = Access::Code(translator);
  // r1 = ((i + 0.5) / 3, 0.6).
  a.EmitDestSrcSrcSrc(DxbcOpcode::kMAd, D::R(1, 0b0011), S::R(0, kDxbcSwizzleXXXX), S::LF(1.0f / 3.0f, 0.0f, 0, 0),
                      S::LF(0.5f / 3.0f, 0.6f, 0, 0));
  translator.ProcessAluInstruction(Mad(ResultTarget::kExportAddress, 0, 1, 0), 0);
  ParsedTextureFetchInstruction fetch = TextureFetch(FO::kTextureFetch, Dim::k2D);
  fetch.operands[0].storage_index = 1;
  fetch.attributes.use_computed_lod = true;
  fetch.attributes.lod_bias = 1.0f;
  fetch.result.storage_target = ResultTarget::kExportData;
  translator.ProcessTextureFetchInstruction(fetch);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  ASSERT_TRUE(translator.translation_errors().empty());
  SpirvResult vs = CompileDxbc(bytes, Stage::kVertex);
  ASSERT_TRUE(vs.ok()) << vs.messages << vs.validation;
  Translated translated{{}, translator.texture_bindings(), translator.sampler_bindings(), {}};

  Draw draw;
  draw.width = 4;
  draw.uav_words = kWords;
  const float bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  draw.cbuffer = SystemConstants(1u | 7u << 7, 0.0f, bias);
  const uint32_t stream[8] = {
      1u << 30 | kBase, 0x4B000000u, 0x4B000000u | 38u << 8, 0x4B000000u | 16u, 0, std::bit_cast<uint32_t>(1.0f), 0, 0};
  draw.float_constants.assign(stream, stream + 8);
  draw.fetch_constants.assign(48 * 4, 0);
  draw.fetch_constants[6 * kFetchConstant + 2] = Shape(Dim::k2D).size_word;
  for (const T::TextureBinding& b : translated.textures) {
    draw.textures.push_back(MakeTexture(Shape(Dim::k2D), b.bindful_srv_index, ~0u));
  }
  draw.samplers.push_back({0, false, false, false});
  // Any pixel shader: the triangle is not drawn.
  ParsedTextureFetchInstruction none = TextureFetch(FO::kTextureFetch, Dim::k2D);
  none.result.original_write_mask = 0;
  Translated ps = Translate(none, {});
  DrawResult result;
  std::string error;
  ASSERT_TRUE(DrawOnLavapipe(vs.spirv, ps.spirv, draw, &result, &error)) << error;
  ASSERT_EQ(result.uav.size(), kWords);
  for (uint32_t i = 0; i < 3; ++i) {
    float uvw[3] = {(float(i) + 0.5f) / 3.0f, 0.6f, 0.0f}, expected[4];
    PointReference(Dim::k2D, 1, uvw, expected);
    for (uint32_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(std::bit_cast<float>(result.uav[kBase + 4 * i + k]), expected[k], 1e-6f)
          << "vertex " << i << " " << k;
    }
  }
}

// Bindless: the views and samplers come from the descriptor-index buffer; each dimension's range and the sampler
// range are indexed with the slots of the bindings, which the compiler and the validator accept.
TEST(DxbcTextureFetch, BindlessFetchesAreAccepted) {
  using Dim = ucode::FetchDimension;
  DxbcShaderTranslator translator(0x10005, true, false, true, true, 1, 1);
  DxbcShaderTranslator::ShaderAnalysis shader;
  shader.is_pixel_shader = true;
  shader.color_targets_written = 1;
  shader.register_count = 1;
  translator.BeginTranslation(shader, 0, 1);
  translator.Reset();
  translator.StartTranslation();
  for (Dim dimension : {Dim::k2D, Dim::k3DOrStacked, Dim::kCube}) {
    translator.ProcessTextureFetchInstruction(TextureFetch(ucode::FetchOpcode::kTextureFetch, dimension));
  }
  // A cube with screen-space gradients reads its size through the indexed view as well.
  ParsedTextureFetchInstruction computed = TextureFetch(ucode::FetchOpcode::kTextureFetch, Dim::kCube);
  computed.attributes.use_computed_lod = true;
  translator.ProcessTextureFetchInstruction(computed);
  std::vector<uint8_t> bytes = translator.CompleteTranslation();
  EXPECT_TRUE(translator.translation_errors().empty());
  // Unsigned and signed views of three dimensions, one sampler: slots 0..6 in order of first use.
  ASSERT_EQ(translator.texture_bindings().size(), 6u);
  ASSERT_EQ(translator.sampler_bindings().size(), 1u);
  EXPECT_EQ(translator.sampler_bindings()[0].bindless_descriptor_slot, 0u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(translator.texture_bindings()[i].bindless_descriptor_slot, i + 1);
  CompilerRun run = RunVkd3dCompiler(bytes);
  EXPECT_TRUE(run.ok()) << run.compiler.output << run.validator.output;
  for (const std::string& fault : ResourceDefinitionFaults(bytes)) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace ziv::graphics::test
