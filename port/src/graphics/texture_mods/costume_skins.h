// Costume skins: procedural repaints of the hero's film suit textures, installed on the global store as a recipe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cvar/flag_definition.h"
#include "graphics/texture_mods/texture_mod_image.h"

ZIV_DECLARE_FLAG_STRING(kx_costume_skin);

namespace aerolith::texture_mods {

class TextureMods;

struct Rect {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // end exclusive
};
struct Point {
  float x = 0, y = 0;
};
using Rgb = std::array<uint8_t, 3>;

void InstallCostumeSkin(TextureMods& store);
void InstallEmberThrone(TextureMods& store, std::function<void(const std::string&)> log, int threshold);
bool EmberThroneRecipe(uint64_t key, Image& image);
bool IsSuitTexture(uint64_t key);

// Whether a pixel's hue lies within half the window of the target hue (degrees); too dark or grey never does.
bool HueSelected(const uint8_t* pixel, float target, float window);
void RecolorRect(Image& image, Rect rect, float target, float window, Rgb colour);
void RecolorPolygon(Image& image, const std::vector<Point>& polygon, float target, float window, Rgb colour);
// The pixels (offsets into image.pixels) take the colour, each keeping its brightness relative to their mean.
void RepaintSelection(Image& image, const std::vector<size_t>& pixels, Rgb colour);
void FillPolygon(Image& image, const std::vector<Point>& polygon, Rgb colour, Rect clip);
void FillEllipse(Image& image, Point centre, Point radii, Rgb colour, Rect clip);

}  // namespace aerolith::texture_mods
