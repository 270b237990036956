#version 450
// UI vertices are in pixels of the coordinate space, whose size the push constants give.
layout(push_constant) uniform Space { vec2 size; } space;
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec4 vertexColour;
layout(location = 1) out vec2 uv;
void main() {
  vertexColour = colour;
  uv = texcoord;
  gl_Position = vec4(position / space.size * 2.0 - 1.0, 0.0, 1.0);
}
