// What a device draw must give, worked out on the CPU: the triangles of a list or of strips cut at a restart index,
// and the pixels whose centres they cover.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace aerolith::native::testing {

// The triangles of `indices` into `v`: a list, or strips that restart at `restart`.
template <typename Vertex>
std::vector<std::array<Vertex, 3>> AssembleTriangles(const std::vector<Vertex>& v, const std::vector<uint32_t>& indices,
                                                     bool strip, uint32_t restart) {
  std::vector<std::array<Vertex, 3>> out;
  std::vector<uint32_t> run;
  const auto flush = [&] {
    for (size_t i = 2; i < run.size(); i += strip ? 1 : 3) out.push_back({v[run[i - 2]], v[run[i - 1]], v[run[i]]});
    run.clear();
  };
  for (uint32_t i : indices) {
    if (i == restart) {
      flush();
    } else {
      run.push_back(i);
    }
  }
  flush();
  return out;
}

// Row by row, whether each pixel centre of a width x height target lies inside one of the triangles (clip-space x and
// y of each vertex; no centre may lie on an edge).
template <typename Vertex>
std::vector<bool> CoveredPixels(const std::vector<std::array<Vertex, 3>>& triangles, uint32_t width, uint32_t height) {
  std::vector<bool> covered(size_t(width) * height, false);
  const auto sx = [&](float x) { return (x + 1) * 0.5f * float(width); };
  const auto sy = [&](float y) { return (1 - y) * 0.5f * float(height); };
  for (const auto& t : triangles) {
    for (uint32_t py = 0; py < height; ++py) {
      for (uint32_t px = 0; px < width; ++px) {
        const float cx = float(px) + 0.5f, cy = float(py) + 0.5f;
        float e[3];
        for (int i = 0; i < 3; ++i) {
          const Vertex& a = t[i];
          const Vertex& b = t[(i + 1) % 3];
          e[i] = (sx(b.x) - sx(a.x)) * (cy - sy(a.y)) - (sy(b.y) - sy(a.y)) * (cx - sx(a.x));
        }
        if ((e[0] > 0 && e[1] > 0 && e[2] > 0) || (e[0] < 0 && e[1] < 0 && e[2] < 0)) covered[py * width + px] = true;
      }
    }
  }
  return covered;
}

}  // namespace aerolith::native::testing
