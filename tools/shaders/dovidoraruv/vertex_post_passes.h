// The two passes over a finished vertex shader's text: copying the shadow-map light components into kxLight, and
// wrapping main so that it runs twice, once with the previous frame's constants, for motion vectors.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shadesmith {

// After every line that writes one component from a dot product with shadowMapU, shadowMapV or shadowMapZ,
// adds the copy of that component into kxLight.x, .y or .z. Text without "shadowMapU" is left as it is.
void applyLightPass(std::string& text);

// Renames the vertex entry to kxVsMain and appends a main that calls it with the previous and the current
// constants. Text without the vertex entry head is left as it is.
void wrapVertexMain(std::string& text);

// The entry's parameters in order, as (is an output, name): every "in"/"out" word followed by an optional
// "precise", a type, the name and its ':' semantic.
std::vector<std::pair<bool, std::string>> entryParameters(std::string_view parameters);

}  // namespace shadesmith
