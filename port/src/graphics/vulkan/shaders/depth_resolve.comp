#version 450
#extension GL_EXT_samplerless_texture_functions : require
// D24S8 depth and stencil into two planes of 4-byte texels: depth as 32-bit float, then stencil (in the low byte).
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D depthPlane;
layout(set = 0, binding = 1) uniform utexture2D stencilPlane;
layout(set = 0, binding = 2) writeonly buffer Scratch { uint words[]; };
layout(push_constant) uniform Job { uint originX; uint originY; uint width; uint height; };
void main() {
  uvec2 at = gl_GlobalInvocationID.xy;
  if (at.x >= width || at.y >= height) return;
  ivec2 source = ivec2(at + uvec2(originX, originY));
  uint index = at.y * width + at.x;
  words[index] = floatBitsToUint(texelFetch(depthPlane, source, 0).r);
  words[width * height + index] = texelFetch(stencilPlane, source, 0).r & 0xFFu;
}
