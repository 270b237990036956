#version 450
#extension GL_EXT_samplerless_texture_functions : require
// One colour target's contents re-packed as another EDRAM colour format: kind 0 8:8:8:8, 1 2:10:10:10,
// 2 16:16:16:16 float (8 bytes a pixel).
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 2) writeonly buffer Scratch { uint words[]; };
layout(push_constant) uniform Job { uint sourceKind; uint destinationKind; uint width; uint height; };
void main() {
  uvec2 at = gl_GlobalInvocationID.xy;
  if (at.x >= width || at.y >= height) return;
  vec4 c = texelFetch(source, ivec2(at), 0);
  uint index = at.y * width + at.x;
  if (destinationKind == 2u) {
    words[2u * index] = packHalf2x16(c.rg);
    words[2u * index + 1u] = packHalf2x16(c.ba);
  } else if (destinationKind == 1u) {
    uvec4 q = uvec4(round(clamp(c, 0.0, 1.0) * vec4(1023.0, 1023.0, 1023.0, 3.0)));
    words[index] = q.r | (q.g << 10) | (q.b << 20) | (q.a << 30);
  } else {
    words[index] = packUnorm4x8(c);
  }
}
