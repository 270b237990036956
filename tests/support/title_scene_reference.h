// The test title's native scene drawn on the CPU, to compare a frame of it with: the title's clear colour, then its
// triangle, its indexed rectangle and its inline strip (the vertices the title writes, in clip space over the
// 1280x720 target, y down as the viewport maps it), each in its vertex colour, then its textured strip, whose
// pixels are the texels of its texture at the texture coordinates interpolated from its vertices (nearest texel),
// then its stacked quad, whose pixels are the grey of the stacked texture's second layer (the first layer's grey
// shows a draw that samples the wrong layer or binds the texture as a plain 2D one), and last its cape quad, in
// the cape texture's two texels (nearest texel), or the clear colour where the costume hides the cape; a pixel is
// covered when its centre lies inside a triangle.
//
// Tolerance: rasterisation rules decide the pixels along an edge, so a pixel whose centre lies within 1.5 pixels of
// a triangle's edge is not compared; nor is a textured pixel whose coordinates lie within a tenth of a texel of a
// texel's edge (where interpolation rounding picks either side); every other pixel must match within 2 per channel
// (unorm conversions round). Without the texture's texels the textured strip's pixels are not compared, and the
// stacked quad's and the cape's only for a frame drawn by the title's own pixel shaders (`sampled`, implied by the
// texels).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "scene_geometry.h"

namespace test_support {

inline constexpr uint32_t kSceneWidth = 1280, kSceneHeight = 720;
inline constexpr double kSceneEdgeTolerance = 1.5;
inline constexpr int kSceneColourTolerance = 2;

struct SceneTriangle {
  std::array<test_title::device::SceneVertex, 3> v;
};

inline std::vector<SceneTriangle> TitleSceneTriangles() {
  namespace device = test_title::device;
  const auto& t = device::kSceneTriangle;
  const auto& r = device::kSceneRectangle;
  const auto& s = device::kSceneStrip;
  return {{{t[0], t[1], t[2]}}, {{r[0], r[1], r[2]}}, {{r[2], r[1], r[3]}}, {{s[0], s[1], s[2]}},
          {{s[1], s[2], s[3]}}};
}

// The textured strip's two triangles.
inline std::vector<SceneTriangle> TitleSceneTexturedTriangles() {
  const auto& q = test_title::device::kSceneTexturedQuad;
  return {{{q[0], q[1], q[2]}}, {{q[1], q[2], q[3]}}};
}

// The stacked quad's two triangles.
inline std::vector<SceneTriangle> TitleSceneStackedTriangles() {
  const auto& q = test_title::device::kSceneStackedQuad;
  return {{{q[0], q[1], q[2]}}, {{q[1], q[2], q[3]}}};
}

// The cape quad's two triangles.
inline std::vector<SceneTriangle> TitleSceneCapeTriangles() {
  const auto& q = test_title::device::kSceneCapeQuad;
  return {{{q[0], q[1], q[2]}}, {{q[1], q[2], q[3]}}};
}

// RGBA8 texels, row after row: the texture the textured strip samples.
struct SceneTexture {
  uint32_t width = 0, height = 0;
  const uint8_t* rgba = nullptr;
};

// Whether pixel centre (px, py) lies inside the triangle; `near_edge` when it lies within the edge tolerance of one
// of its edges. `weights`: its barycentric weights of the three vertices.
inline bool InsideSceneTriangle(const SceneTriangle& t, double px, double py, bool& near_edge,
                                std::array<double, 3>& weights) {
  std::array<std::array<double, 2>, 3> p;
  for (int i = 0; i < 3; ++i) p[i] = {(t.v[i].x + 1.0) * 0.5 * kSceneWidth, (t.v[i].y + 1.0) * 0.5 * kSceneHeight};
  bool positive = false, negative = false;
  near_edge = false;
  double area = 0;
  for (int i = 0; i < 3; ++i) {
    const auto& a = p[i];
    const auto& b = p[(i + 1) % 3];
    const double ex = b[0] - a[0], ey = b[1] - a[1];
    const double cross = ex * (py - a[1]) - ey * (px - a[0]);
    positive |= cross > 0;
    negative |= cross < 0;
    weights[(i + 2) % 3] = cross;  // the sub-triangle opposite vertex i + 2
    area += cross;
    // Distance from the pixel centre to the edge's segment.
    const double length2 = ex * ex + ey * ey;
    const double along = std::clamp(((px - a[0]) * ex + (py - a[1]) * ey) / length2, 0.0, 1.0);
    near_edge |= std::hypot(px - (a[0] + along * ex), py - (a[1] + along * ey)) < kSceneEdgeTolerance;
  }
  for (double& w : weights) w /= area;
  return !(positive && negative);
}

// The texel of `texture` at the texture coordinates the triangle's colours carry (red u, green v, as unorm bytes),
// interpolated with barycentric `w`; false within a tenth of a texel of a texel's edge.
inline bool SceneTexel(const SceneTriangle& t, const std::array<double, 3>& w, const SceneTexture& texture,
                       bool opaque, std::array<int, 4>& out) {
  double u = 0, v = 0;
  for (int i = 0; i < 3; ++i) {
    u += w[i] * double((t.v[i].argb >> 16) & 0xFF) / 255.0;
    v += w[i] * double((t.v[i].argb >> 8) & 0xFF) / 255.0;
  }
  const double tx = u * texture.width, ty = v * texture.height;
  const double fx = tx - std::floor(tx), fy = ty - std::floor(ty);
  if (fx < 0.1 || fx > 0.9 || fy < 0.1 || fy > 0.9) return false;
  const uint32_t cx = std::min(uint32_t(tx), texture.width - 1), cy = std::min(uint32_t(ty), texture.height - 1);
  const uint8_t* texel = texture.rgba + (uint64_t(cy) * texture.width + cx) * 4;
  out = {texel[0], texel[1], texel[2], opaque ? 255 : texel[3]};
  return true;
}

// The frame's colour at pixel (x, y) as RGBA bytes, or false for a pixel not to compare. `opaque`: the frame went
// through a presentation that writes alpha 1. `texture`: what the textured strip samples (none: its pixels are not
// compared). `sampled`: the title's own pixel shaders drew the frame (else the stacked quad and the cape are not
// compared). `cape_hidden`: the costume hides the cape, so its quad shows what lies under it.
inline bool TitleScenePixel(uint32_t x, uint32_t y, bool opaque, std::array<int, 4>& out,
                            const SceneTexture* texture = nullptr, bool sampled = false, bool cape_hidden = false) {
  sampled |= texture != nullptr;
  const double px = x + 0.5, py = y + 0.5;
  // The title's clear colour (0.125, 0.25, 0.375, 0.5).
  out = {32, 64, 96, opaque ? 255 : 128};
  bool near_edge = false;
  std::array<double, 3> w;
  for (const SceneTriangle& t : TitleSceneTriangles()) {
    if (!InsideSceneTriangle(t, px, py, near_edge, w) && !near_edge) continue;
    if (near_edge) return false;
    const uint32_t argb = t.v[0].argb;
    out = {int((argb >> 16) & 0xFF), int((argb >> 8) & 0xFF), int(argb & 0xFF), int(argb >> 24)};
  }
  for (const SceneTriangle& t : TitleSceneTexturedTriangles()) {
    if (!InsideSceneTriangle(t, px, py, near_edge, w) && !near_edge) continue;
    if (near_edge || !texture || !SceneTexel(t, w, *texture, opaque, out)) return false;
  }
  for (const SceneTriangle& t : TitleSceneStackedTriangles()) {
    if (!InsideSceneTriangle(t, px, py, near_edge, w) && !near_edge) continue;
    if (near_edge || !sampled) return false;
    const int grey = test_title::device::kSceneStackedLayerBytes[1];
    out = {grey, grey, grey, opaque ? 255 : grey};
  }
  if (cape_hidden) return true;
  const SceneTexture cape{test_title::device::kSceneCapeWidth, test_title::device::kSceneCapeHeight,
                          test_title::device::kSceneCapeTexels};
  for (const SceneTriangle& t : TitleSceneCapeTriangles()) {
    if (!InsideSceneTriangle(t, px, py, near_edge, w) && !near_edge) continue;
    if (near_edge || !sampled || !SceneTexel(t, w, cape, opaque, out)) return false;
  }
  return true;
}

// A rectangle of pixels [x0, x1) x [y0, y1).
struct PixelBox {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The pixels a quad of the scene covers (its first and last vertex are opposite corners).
inline PixelBox SceneQuadBox(const test_title::device::SceneVertex (&q)[4]) {
  return {uint32_t(std::floor((q[0].x + 1.0) * 0.5 * kSceneWidth)), uint32_t(std::floor((q[0].y + 1.0) * 0.5 * kSceneHeight)),
          uint32_t(std::ceil((q[3].x + 1.0) * 0.5 * kSceneWidth)), uint32_t(std::ceil((q[3].y + 1.0) * 0.5 * kSceneHeight))};
}
inline PixelBox TitleSceneTexturedBox() { return SceneQuadBox(test_title::device::kSceneTexturedQuad); }
inline PixelBox TitleSceneCapeBox() { return SceneQuadBox(test_title::device::kSceneCapeQuad); }

// Compares an RGBA8 frame of the scene's size with the reference, leaving out the pixels of `covered` (what another
// layer draws over the frame); empty when every compared pixel matches, else how many differ and the first few.
inline std::string CompareWithTitleScene(const uint8_t* rgba, uint64_t stride, bool opaque, PixelBox covered = {},
                                         const SceneTexture* texture = nullptr, bool sampled = false,
                                         bool cape_hidden = false) {
  uint64_t differing = 0, compared = 0;
  std::string first;
  for (uint32_t y = 0; y < kSceneHeight; ++y) {
    for (uint32_t x = 0; x < kSceneWidth; ++x) {
      std::array<int, 4> expected;
      if (x >= covered.x0 && x < covered.x1 && y >= covered.y0 && y < covered.y1) continue;
      if (!TitleScenePixel(x, y, opaque, expected, texture, sampled, cape_hidden)) continue;
      ++compared;
      const uint8_t* p = rgba + y * stride + uint64_t(x) * 4;
      bool same = true;
      for (int c = 0; c < 4; ++c) same &= std::abs(int(p[c]) - expected[c]) <= kSceneColourTolerance;
      if (same) continue;
      if (differing++ < 5) {
        first += fmt::format(" ({},{}): {},{},{},{} for {},{},{},{}", x, y, p[0], p[1], p[2], p[3], expected[0],
                             expected[1], expected[2], expected[3]);
      }
    }
  }
  if (differing == 0) return {};
  return fmt::format("{} of {} compared pixels differ:{}", differing, compared, first);
}

}  // namespace test_support
