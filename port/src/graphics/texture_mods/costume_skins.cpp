/*
 * Paints a costume over the hero's suit textures by rule instead of from image files.
 * InstallCostumeSkin reads the setting and gives the store a recipe together with a predicate that
 * picks the textures it applies to. The recipe first recolours pixels chosen by hue, keeping their
 * shading, and then draws smooth-edged shapes on top, so its steps depend on their order. The
 * painting helpers work in place on four-byte pixels and change the first three bytes only.
 */
#include "graphics/texture_mods/costume_skins.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "base/logging.h"
#include "graphics/texture_mods/texture_mods_runtime.h"

ZIV_DEFINE_FLAG_STRING(kx_costume_skin, "none", "Aerolith",
                       "Costume skin painted over the game's textures: none, or ember_throne (Ember Throne Skyguard "
                       "over the Aerolith suit)");

namespace aerolith::texture_mods {

namespace {

// Shared by all calls of the key predicate. The members are atomic so that calls from several
// threads need no lock.
struct Seen {
  std::atomic<int32_t> others{0};
  std::atomic<bool> suit{false};
  std::atomic<bool> warned{false};
};

// A rectangle wholly outside the image collapses to an empty one: x0 = 600 and x1 = 700 both
// become 512 on a 512-pixel image, and the loops over it do not run.
Rect Clamp(Rect r, const Image& image) {
  r.x0 = std::clamp<int32_t>(r.x0, 0, int32_t(image.width));
  r.x1 = std::clamp<int32_t>(r.x1, 0, int32_t(image.width));
  r.y0 = std::clamp<int32_t>(r.y0, 0, int32_t(image.height));
  r.y1 = std::clamp<int32_t>(r.y1, 0, int32_t(image.height));
  return r;
}

// Even-odd crossing rule.
bool Inside(const std::vector<Point>& polygon, float x, float y) {
  bool inside = false;
  // j starts at the last vertex, so the closing edge is tested too. For an empty polygon it wraps
  // around, but the loop then never runs.
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const Point& a = polygon[i];
    const Point& b = polygon[j];
    // The first test passes only when the ends lie on different sides of y, so a horizontal edge
    // never reaches the division by zero. For kEmblem at (412.5, 60.5) the right slope crosses at
    // about 484.8 and the left at about 339.2; only the first lies to the right, so the point is
    // inside.
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

// Blends the colour over each pixel of the clip by the share of its 16 sub-samples the shape covers.
template <typename Covers>
void FillShape(Image& image, Rgb colour, Rect clip, Covers covers) {
  // The centres of a 4 by 4 grid of cells within the pixel.
  static constexpr float kOffsets[4] = {0.125f, 0.375f, 0.625f, 0.875f};
  // The pixel index below has no bounds check of its own and relies on this clamp.
  clip = Clamp(clip, image);
  for (int32_t y = clip.y0; y < clip.y1; ++y) {
    for (int32_t x = clip.x0; x < clip.x1; ++x) {
      int count = 0;
      for (float dy : kOffsets) {
        for (float dx : kOffsets) count += covers(float(x) + dx, float(y) + dy) ? 1 : 0;
      }
      if (count == 0) continue;
      const float a = float(count) / 16.0f * 255.0f / 255.0f;
      uint8_t* p = &image.pixels[(size_t(y) * image.width + size_t(x)) * 4];
      for (int i = 0; i < 3; ++i) {
        const float old = p[i];
        // Moves the old value towards the colour by the covered share: 100 towards 179 with 4 of
        // 16 samples gives 119.75, stored as 120.
        p[i] = uint8_t(std::lroundf((float(colour[i]) - old) * a + old));
      }
    }
  }
}

// Vertices here and below are pixel positions on the 512 by 512 suit textures. The emblem and both
// strokes lie wholly within the recipe's chest rectangle, so that clip cuts nothing off them.
const std::vector<Point> kEmblem = {{343, 11}, {482, 13}, {505, 42}, {412, 127}, {319, 42}};
const std::vector<Point> kUpperStroke = {
    {375.2069f, 22.472973f}, {471.09195f, 22.472973f}, {495.6207f, 45.524754f}, {496.28964f, 47.639603f},
    {475.55173f, 66.32079f}, {471.76093f, 66.67327f},  {470.423f, 64.0297f},    {467.74713f, 59.271286f},
    {461.05746f, 56.09901f}, {375.2069f, 34.648647f},  {371.41608f, 30.513514f}, {372.30804f, 25.45946f}};
const std::vector<Point> kLowerStroke = {{349.11725f, 64.91089f}, {429.83908f, 83.41584f}, {437.64368f, 86.41188f},
                                         {441.43448f, 91.346535f}, {440.54254f, 95.75247f}, {410.88504f, 122.18812f}};
// Runs down the left edge to y = 382 and so ends above the boots rectangle, which starts at 400.
const std::vector<Point> kBriefsArea = {{0, 0},     {257, 0},   {257, 140}, {241, 172},
                                        {234, 200}, {222, 250}, {180, 302}, {0, 382}};

}  // namespace

bool IsSuitTexture(uint64_t key) { return key == kSuitBodyKey || key == kSuitBriefsBootsKey; }

bool HueSelected(const uint8_t* pixel, float target, float window) {
  const float r = pixel[0] / 255.0f, g = pixel[1] / 255.0f, b = pixel[2] / 255.0f;
  const float max = std::max({r, g, b}), min = std::min({r, g, b});
  // This also keeps d above zero for the divisions below.
  if (max < 0.12f || max - min < 0.15f) return false;  // too dark or too grey to have a hue
  const float d = max - min;
  float h;
  if (max == r) {
    // Adding 6 before the remainder keeps the hue positive: (200, 0, 50) gives -0.25, then 5.75,
    // which is 345 degrees.
    h = std::fmod((g - b) / d + 6.0f, 6.0f);
  } else if (max == g) {
    h = (b - r) / d + 2.0f;
  } else {
    h = (r - g) / d + 4.0f;
  }
  const float hue = 60.0f * h;
  // Takes the shorter way round the circle: hue 5 against target 357 differs by 352 one way and by
  // 8 the other, so the distance is 8.
  const float distance = std::min(std::fabs(hue - target), 360.0f - std::fabs(hue - target));
  // The window is the full width: target 340 with window 40 accepts hues from 320 to 360.
  return window * 0.5f >= distance;
}

void RepaintSelection(Image& image, const std::vector<size_t>& pixels, Rgb colour) {
  if (pixels.empty()) return;
  auto luma = [&](size_t at) {
    const uint8_t* p = &image.pixels[at];
    return 0.299f * float(p[0]) + 0.587f * float(p[1]) + 0.114f * float(p[2]);
  };
  // The mean must be complete before the first pixel is overwritten, since the new colours would
  // change it.
  double sum = 0;
  for (size_t at : pixels) sum += double(luma(at));
  // A selection of black pixels only has a mean of zero and is left alone, which avoids dividing
  // by it.
  if (!(sum > 0)) return;
  const double mean = sum / double(pixels.size());
  for (size_t at : pixels) {
    const float scale = luma(at) / float(mean);
    uint8_t* p = &image.pixels[at];
    for (int i = 0; i < 3; ++i) {
      // With a mean of 100, a pixel of brightness 150 has scale 1.5, so (179, 20, 27) becomes
      // (268.5, 30, 40.5) and is stored as (255, 30, 41).
      const long v = std::lroundf(scale * float(colour[i]));
      p[i] = uint8_t(std::clamp<long>(v, 0, 255));
    }
  }
}

void RecolorRect(Image& image, Rect rect, float target, float window, Rgb colour) {
  rect = Clamp(rect, image);
  // The offsets are collected first because RepaintSelection needs the whole selection for its
  // mean; the same pixel can therefore come out differently under another rectangle.
  std::vector<size_t> selected;
  for (int32_t y = rect.y0; y < rect.y1; ++y) {
    for (int32_t x = rect.x0; x < rect.x1; ++x) {
      const size_t at = (size_t(y) * image.width + size_t(x)) * 4;
      if (HueSelected(&image.pixels[at], target, window)) selected.push_back(at);
    }
  }
  RepaintSelection(image, selected, colour);
}

void RecolorPolygon(Image& image, const std::vector<Point>& polygon, float target, float window, Rgb colour) {
  if (polygon.size() < 3) return;
  std::vector<size_t> selected;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const size_t at = (size_t(y) * image.width + x) * 4;
      // Tests the pixel's centre, so the edge of a recoloured area is hard, unlike that of the
      // filled shapes.
      if (Inside(polygon, float(x) + 0.5f, float(y) + 0.5f) && HueSelected(&image.pixels[at], target, window)) {
        selected.push_back(at);
      }
    }
  }
  RepaintSelection(image, selected, colour);
}

void FillPolygon(Image& image, const std::vector<Point>& polygon, Rgb colour, Rect clip) {
  if (polygon.size() < 3) return;
  FillShape(image, colour, clip, [&](float x, float y) { return Inside(polygon, x, y); });
}

void FillEllipse(Image& image, Point centre, Point radii, Rgb colour, Rect clip) {
  // Keeps the divisions below from meeting a zero radius.
  if (radii.x <= 0 || radii.y <= 0) return;
  FillShape(image, colour, clip, [&](float x, float y) {
    const float dx = (x - centre.x) / radii.x, dy = (y - centre.y) / radii.y;
    return dx * dx + dy * dy <= 1.0f;
  });
}

bool EmberThroneRecipe(uint64_t key, Image& image) {
  // All coordinates below assume 512 by 512 pixels. The test comes before any painting, so a false
  // result leaves the image unchanged.
  if (!IsSuitTexture(key) || image.width != 512 || image.height != 512 || !image.Valid()) return false;
  static constexpr Rgb kCrimson = {179, 20, 27}, kInk = {17, 17, 17};
  if (key == kSuitBodyKey) {
    const Rect chest = {308, 2, 512, 138};
    RecolorRect(image, chest, 340, 40, kCrimson);
    // Accepts hues from 15 to 55. The crimson laid down by the pass before has a hue of about 357
    // and is not picked up again.
    RecolorRect(image, chest, 35, 40, kCrimson);
    FillPolygon(image, kEmblem, kCrimson, chest);
    // The strokes must follow the emblem, which would otherwise cover them.
    FillPolygon(image, kUpperStroke, kInk, chest);
    FillPolygon(image, kLowerStroke, kInk, chest);
    return true;
  }
  const Rect boots = {0, 400, 512, 512};
  RecolorRect(image, {0, 0, 512, 512}, 340, 40, kCrimson);
  // Builds on the pass before: crimson at hue 357 is what this target selects, so within the area
  // it is darkened a second time.
  RecolorPolygon(image, kBriefsArea, 357, 40, {110, 18, 24});
  RecolorRect(image, boots, 35, 40, {21, 21, 21});
  FillEllipse(image, {66, 466}, {34, 24}, {201, 162, 58}, boots);
  // The smaller ellipse leaves a rim of the first one visible, 9 pixels wide at the sides, 6 above
  // and 10 below.
  FillEllipse(image, {66, 464}, {25, 16}, {226, 192, 90}, boots);
  return true;
}

void InstallEmberThrone(TextureMods& store, std::function<void(const std::string&)> log, int threshold) {
  // Held by shared pointer so that copies of the predicate count together and the state lives as
  // long as any of them.
  auto seen = std::make_shared<Seen>();
  store.SetRecipe(EmberThroneRecipe, [seen, log = std::move(log), threshold](uint64_t key) {
    if (IsSuitTexture(key)) {
      seen->suit.store(true);
      return true;
    }
    if (!seen->suit.load()) {
      // Counts calls with other keys, not distinct textures; a key asked for twice counts twice.
      // Counting stops once a suit texture has been seen.
      const int32_t count = seen->others.fetch_add(1) + 1;
      // The exchange lets exactly one caller through, so the hint is logged at most once even when
      // several threads pass the threshold together.
      if (count >= threshold && !seen->warned.exchange(true) && log) {
        log("Ember Throne skin: the film suit was not seen yet. The skin paints over the Aerolith suit: leave "
            "--kx_costume at default (or 0) and wear that suit in the costume menu");
      }
    }
    return false;
  });
}

void InstallCostumeSkin(TextureMods& store) {
  // The setting is read only at this point; a later change does not reach the installed recipe.
  const std::string skin = FLAGS_kx_costume_skin_storage_();
  if (skin.empty() || skin == "none") return;
  if (skin == "ember_throne") {
    InstallEmberThrone(
        store, [](const std::string& message) { ZIV_WARN(ziv::log::core(), "texture mods: {}", message); }, 3000);
    ZIV_INFO(ziv::log::core(), "texture mods: Ember Throne skin on");
    return;
  }
  ZIV_WARN(ziv::log::core(), "texture mods: unknown costume skin '{}' (none, ember_throne)", skin);
}

}  // namespace aerolith::texture_mods
