/*
 * Turns each group of three vertices, taken as three corners of a rectangle, into six vertices
 * forming two triangles. It first picks the float elements that can be interpolated and the one
 * used as position, then finds each group's right-angled corner and derives the fourth from the
 * other three. The vertex layout and stride stay the same.
 */
#include "graphics/vulkan/rectangle_expansion.h"

#include <cstring>

#include "graphics/vulkan/pipeline_description.h"

namespace aerolith::graphics::vulkan {
namespace {

struct FloatElement {
  uint32_t offset = 0;
  uint32_t components = 0;
  uint32_t usage = 0;
};

// Formats other than 32-bit floats yield 0, which keeps them out of the arithmetic for the fourth
// corner.
uint32_t FloatComponents(uint32_t typeCode) {
  switch (VertexDeclarationFormat(typeCode)) {
    case VK_FORMAT_R32_SFLOAT: return 1;
    case VK_FORMAT_R32G32_SFLOAT: return 2;
    case VK_FORMAT_R32G32B32_SFLOAT: return 3;
    case VK_FORMAT_R32G32B32A32_SFLOAT: return 4;
    default: return 0;
  }
}

// Copying the bytes avoids any alignment demand on the vertex data.
float Component(const uint8_t* vertex, uint32_t offset, uint32_t i) {
  float value;
  std::memcpy(&value, vertex + offset + 4 * i, 4);
  return value;
}

}  // namespace

bool ExpandRectangleList(std::span<const uint8_t> vertices, uint32_t count, uint32_t stride,
                         std::span<const FetchElement> elements, std::vector<uint8_t>& out, std::string& error) {
  // Leftover vertices are dropped: 7 vertices make 2 rectangles.
  const uint64_t rectangles = count / 3;
  // The input must cover the full count, leftovers included. On failure the output vector is left
  // untouched.
  if (stride == 0 || vertices.size() < uint64_t(count) * stride || rectangles * stride * 6 >= 0x20000002ull) {
    error = "Rectangle vertex range invalid";
    return false;
  }
  std::vector<FloatElement> floats;
  int position = -1;
  for (const FetchElement& e : elements) {
    const uint32_t components = FloatComponents(e.typeCode);
    // An element reaching past the stride is skipped, so writes to the fourth vertex stay inside
    // it.
    if (components == 0 || uint64_t(e.offset) + 4 * components > stride) continue;
    floats.push_back({e.offset, components, e.usage});
    // The first element with two or more floats is the candidate; a later one with usage 0
    // replaces it unless the candidate already has usage 0.
    const bool better = position < 0 ? components >= 2 : e.usage == 0 && floats[size_t(position)].usage != 0;
    if (better) position = int(floats.size() - 1);
  }
  out.assign(size_t(rectangles * stride * 6), 0);
  for (uint64_t r = 0; r < rectangles; ++r) {
    const uint8_t* v[3] = {vertices.data() + (3 * r) * stride, vertices.data() + (3 * r + 1) * stride,
                           vertices.data() + (3 * r + 2) * stride};
    int corner = 0;
    if (position >= 0) {
      const FloatElement& p = floats[size_t(position)];
      const auto distance = [&](int a, int b) {
        const float dx = Component(v[a], p.offset, 0) - Component(v[b], p.offset, 0);
        const float dy = Component(v[a], p.offset, 1) - Component(v[b], p.offset, 1);
        return dx * dx + dy * dy;
      };
      // The right angle lies opposite the longest side.
      const float bc = distance(1, 2), ca = distance(2, 0), ab = distance(0, 1);
      // For (0,0), (4,0), (0,3) the squared sides are bc 25, ca 9 and ab 16, so corner 0 is
      // chosen.
      corner = bc >= ca && bc >= ab ? 0 : ca >= ab ? 1 : 2;
    }
    const uint8_t* c = v[corner];
    const uint8_t* p = v[(corner + 1) % 3];
    const uint8_t* q = v[(corner + 2) % 3];
    uint8_t* to = out.data() + r * stride * 6;
    // The second triangle runs q, p, fourth, which gives it the same winding as c, p, q.
    const uint8_t* order[5] = {c, p, q, q, p};
    for (int i = 0; i < 5; ++i) std::memcpy(to + i * stride, order[i], stride);
    uint8_t* fourth = to + 5 * stride;
    // Starting from a copy of c gives the elements that are not floats a defined value.
    std::memcpy(fourth, c, stride);
    for (const FloatElement& e : floats) {
      for (uint32_t i = 0; i < e.components; ++i) {
        // Completes the parallelogram: with the corners above, (4,0) + (0,3) - (0,0) = (4,3).
        // Every collected element is extended this way, not just the position.
        const float value = Component(p, e.offset, i) + Component(q, e.offset, i) - Component(c, e.offset, i);
        std::memcpy(fourth + e.offset + 4 * i, &value, 4);
      }
    }
  }
  error.clear();
  return true;
}

}  // namespace aerolith::graphics::vulkan
