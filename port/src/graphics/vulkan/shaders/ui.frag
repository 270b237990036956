#version 450
layout(location = 0) in vec4 vertexColour;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform sampler2D image;
void main() { colour = vertexColour * texture(image, uv); }
