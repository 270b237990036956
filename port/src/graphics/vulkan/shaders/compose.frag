#version 450
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform sampler2D frame;
// The guest's gamma ramp: 256 entries of 10-bit red (bits 20-29), green (10-19) and blue (0-9), then whether it
// applies.
layout(set = 0, binding = 1, std430) readonly buffer Ramp {
  uint entries[256];
  uint apply;
} ramp;
void main() {
  vec3 c = texture(frame, uv).rgb;
  if (ramp.apply != 0u) {
    uvec3 i = uvec3(clamp(c, 0.0, 1.0) * 255.0 + 0.5);
    c = vec3(float((ramp.entries[i.r] >> 20) & 1023u), float((ramp.entries[i.g] >> 10) & 1023u),
             float(ramp.entries[i.b] & 1023u)) / 1023.0;
  }
  colour = vec4(c, 1.0);
}
