// A rectangle list drawn as triangles: each three vertices are three corners of a rectangle, the fourth corner is
// made from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graphics/guest_draw_data.h"

namespace aerolith::graphics::vulkan {

// Six vertices per whole rectangle of `count` vertices of `stride` bytes: the right-angle corner, its two
// neighbours, then the neighbours again and the fourth corner, whose float elements are the neighbours' sum less
// the corner. False with "Rectangle vertex range invalid" for a stride of 0, too few bytes or an output of
// 0x20000002 bytes or more.
bool ExpandRectangleList(std::span<const uint8_t> vertices, uint32_t count, uint32_t stride,
                         std::span<const FetchElement> elements, std::vector<uint8_t>& out, std::string& error);

}  // namespace aerolith::graphics::vulkan
