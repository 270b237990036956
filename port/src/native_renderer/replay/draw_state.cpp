/*
 * Turns guest register words, constants and vertex data into the values and byte order a host draw
 * needs. The functions keep no state of their own beyond one shared empty declaration; parsed
 * declarations live in the cache the caller passes. For vertices, the parsed elements drive both
 * the byte swap and the rectangle expansion, with GetDeclTypeLayout giving the size and swap unit
 * of each type. The swap has to come before the expansion, which does arithmetic on host floats.
 */
#include "native_renderer/replay/draw_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "graphics/texture_info.h"
#include "native_renderer/capture/texture_layout.h"
#include "native_renderer/d3d12/input_layouts.h"

// The loop after it has no dependence between its iterations (for the vectoriser, which cannot prove it).
#if defined(__clang__)
#define KX_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#else
#define KX_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#endif

namespace aerolith::graphics::guest {

// Changes the viewport in place and also returns it. The override comes after the fallback and so
// wins over it, and the scale applies to both: a zero width on a 1280x720 target becomes 2560x1440
// at scale 2. The depth range in v[4] and v[5] is clamped but not scaled.
Viewport NormalizeViewport(Viewport& viewport, float target_width, float target_height,
                           const ViewportOverride& override_size, float scale) {
  Viewport& v = viewport;
  // NaN fails both tests and is replaced as well.
  const auto valid = [](float size) { return size > 0.0f && size <= 8192.0f; };
  if (!valid(v[2]) || !valid(v[3])) {
    v[0] = 0.0f;
    v[1] = 0.0f;
    v[2] = target_width;
    v[3] = target_height;
  }
  v[4] = std::clamp(v[4], 0.0f, 1.0f);
  v[5] = std::clamp(v[5], 0.0f, 1.0f);
  if (override_size.enabled) {
    v[0] = 0.0f;
    v[1] = 0.0f;
    v[2] = override_size.width;
    v[3] = override_size.height;
  }
  for (int i = 0; i < 4; ++i) v[i] *= scale;
  return v;
}

namespace {

// Moves bit 14 into the sign bit and shifts back arithmetically: 0x7FFF gives -1 and 0x4000 gives
// -16384.
int32_t SignExtend15(uint32_t value) { return int32_t(value << 17) >> 17; }

}  // namespace

// Each word holds x in its low half and y in its high half. With r[0] = 0x00100020, r[1] =
// 0x01000200 and r[2] = 0x7FF0, the offset is x -16, so the rectangle 32,16..512,256 becomes
// 16,16..496,256, and scale 2 gives 32,32..992,512. Bit 31 of r[0] turns the offset off.
ScissorRect ComputeScissor(const ScissorRegisters& r, bool enabled, bool disabled, float scale) {
  if (!enabled || disabled || r[1] == 0) return {0, 0, 16384, 16384};
  int64_t left = r[0] & 0x7FFF, top = (r[0] >> 16) & 0x7FFF;
  int64_t right = r[1] & 0x7FFF, bottom = (r[1] >> 16) & 0x7FFF;
  if ((r[0] & 0x80000000u) == 0) {
    const int32_t x = SignExtend15(r[2] & 0x7FFF), y = SignExtend15((r[2] >> 16) & 0x7FFF);
    left += x;
    right += x;
    top += y;
    bottom += y;
  }
  if (r[4] != 0) {
    left = std::max<int64_t>(left, r[3] & 0x7FFF);
    top = std::max<int64_t>(top, (r[3] >> 16) & 0x7FFF);
    right = std::min<int64_t>(right, r[4] & 0x7FFF);
    bottom = std::min<int64_t>(bottom, (r[4] >> 16) & 0x7FFF);
  }
  left = std::max<int64_t>(left, 0);
  top = std::max<int64_t>(top, 0);
  // Rectangles that do not meet collapse to an empty one instead of an inverted one: left 100 and
  // right 40 give right 100.
  right = std::max(right, left);
  bottom = std::max(bottom, top);
  const auto scaled = [scale](int64_t value) { return int32_t(std::lround(double(value) * scale)); };
  return {scaled(left), scaled(top), scaled(right), scaled(bottom)};
}

// Counts the EDRAM tiles a surface covers. At 1280x720 with 80-pixel tiles that is 16 columns by
// 45 rows, 720 tiles. MSAA value 1 doubles only the rows; value 2 doubles the columns too, giving
// 32 * 90 = 2880.
SurfaceLayout ComputeSurfaceLayout(uint32_t surface_info, uint32_t info, uint32_t size, bool is_depth) {
  SurfaceLayout layout;
  layout.width = (size >> 18) + 1;
  layout.height = ((size >> 3) & 0x7FFF) + 1;
  layout.edram_base = info & 0xFFF;
  layout.format = (info >> 16) & 0xF;
  layout.msaa = (surface_info >> 16) & 3;
  // The mask ignores bit 1, so the test matches colour formats 5 and 7, and 15 is added; their
  // tiles are half as wide.
  const bool narrow = !is_depth && ((layout.format & 0xD) == 5 || layout.format == 0xF);
  const uint32_t tile_width = narrow ? 40 : 80;
  const uint32_t pitch = (surface_info & 0x3FFF) != 0 ? surface_info & 0x3FFF : layout.width;
  const uint32_t columns = uint16_t((pitch << ((surface_info >> 17) & 1)) + tile_width - 1) / tile_width;
  const uint32_t rows = ((layout.height << (((surface_info >> 16) & 3) != 0 ? 1 : 0)) + 15) >> 4;
  layout.tile_count = columns * rows;
  return layout;
}

// Ranges wrap at tile 2048. Base 2040 with 16 tiles ends at 2056 and so covers tiles 0 to 7 again;
// a range at base 4 overlaps it because 4 + 2048 < 2056.
bool EdramRangesOverlap(uint32_t base_a, uint32_t tiles_a, uint32_t base_b, uint32_t tiles_b) {
  constexpr uint32_t kTiles = 2048;
  if (tiles_a == 0 || tiles_b == 0) return false;
  if (tiles_a >= kTiles || tiles_b >= kTiles) return true;
  const uint32_t a = base_a & (kTiles - 1), b = base_b & (kTiles - 1);
  // Either side together, or the one that runs past the last tile reaching the other from the first.
  return (a < b + tiles_b && b < a + tiles_a) || b + kTiles < a + tiles_a || a + kTiles < b + tiles_b;
}

bool UsesFoliageAntialiasing(const FoliageRendererState& renderer, const uint8_t* guest_base, uint32_t device) {
  constexpr uint32_t kDeviceBlendControl = 0x28B8, kDeviceColorControl = 0x28BC;
  // Tested first, so guest memory is not read when the feature is off or the target has a single
  // sample.
  if (!renderer.foliage_antialiasing || renderer.sample_count < 2) return false;
  // Alpha test on (bit 3) with function 4 or 6 (bits 0..2), and ONE, ZERO, ADD for colour and alpha.
  return (native::ReadCapturedBe32(guest_base, device + kDeviceColorControl) & 0xD) == 0xC &&
         (native::ReadCapturedBe32(guest_base, device + kDeviceBlendControl) & 0x1FFF1FFFu) == 0x00010001u;
}

// Fills all 1024 floats, or none when the input is too short. With swap the words are read as
// big-endian: bytes 3F 80 00 00 give 0x3F800000, which is 1.0.
bool ReadConstantBank(std::span<const uint32_t> words, bool swap, std::span<float, 1024> out, std::string& error) {
  if (words.size() < out.size()) {
    error = "Constant bank is truncated";
    return false;
  }
  // Two loops of byte-wise moves, so that each becomes vector code: the swap a shuffle, the NaN test a compare. The
  // words and the output never overlap in part (at most they are the same bytes, converted in place).
  const uint8_t* from = reinterpret_cast<const uint8_t*>(words.data());
  uint8_t* to = reinterpret_cast<uint8_t*>(out.data());
  if (swap) {
    KX_INDEPENDENT_ITERATIONS
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t* p = from + 4 * i;
      const uint32_t bits = ConstantFloatBits(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
      std::memcpy(to + 4 * i, &bits, 4);
    }
  } else {
    KX_INDEPENDENT_ITERATIONS
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t word;
      std::memcpy(&word, from + 4 * i, 4);
      const uint32_t bits = ConstantFloatBits(word);
      std::memcpy(to + 4 * i, &bits, 4);
    }
  }
  return true;
}

// Accepts only fetch constants whose low two bits are 2, the texture type. The size covers mip
// level 0 alone, and both outputs stay untouched on failure.
bool ComputeTextureBaseSize(std::span<const uint32_t, 6> fetch, uint32_t& address, uint32_t& size) {
  if ((fetch[0] & 3) != 2) return false;
  ziv::graphics::xenos::ziv_gpu_texture_fetch_t copy;
  std::memcpy(copy.dword, fetch.data(), sizeof(copy.dword));
  ziv::graphics::TextureInfo info;
  if (!ziv::graphics::TextureInfo::Prepare(copy, &info)) return false;
  const uint64_t bytes = native::GetGuestLevelBytes(info, 0).total;
  if (bytes == 0 || bytes > 0xFFFFFFFFu || info.memory_address == 0) return false;
  address = info.memory_address;
  size = uint32_t(bytes);
  return true;
}

bool MapPrimitiveType(uint32_t xenos_type, uint32_t& code, std::string& error) {
  switch (xenos_type) {
    case 1: code = 0; return true;
    case 2: code = 1; return true;
    case 3: code = 2; return true;
    case 4: code = 3; return true;
    case 6: code = 4; return true;
    case 13: code = 5; return true;
    case 8: code = 6; return true;
    default:
      error = "Unsupported Xenos primitive " + std::to_string(xenos_type);
      return false;
  }
}

namespace {

uint64_t Fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

// The sizes are compared first because std::equal would otherwise read past the end of the shorter
// declaration.
bool SameBytes(const VertexDeclaration& d, std::span<const uint8_t> bytes) {
  return d.bytes.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), d.bytes.begin());
}

// Elements are 12 big-endian bytes, and stream 0xFF ends the list. The bytes 00 00 00 0C 00 2A 23
// B9 00 03 00 00 give stream 0, offset 12, type 0x2A23B9, usage 3, index 0.
std::shared_ptr<const VertexDeclaration> Parse(std::span<const uint8_t> bytes) {
  auto d = std::make_shared<VertexDeclaration>();
  d->bytes.assign(bytes.begin(), bytes.end());
  for (size_t at = 0; at + 12 <= bytes.size(); at += 12) {
    const uint8_t* e = bytes.data() + at;
    const uint32_t stream = uint32_t(e[0]) << 8 | e[1];
    if (stream == 0xFF) break;
    DeclElement element;
    element.stream = stream;
    element.offset = uint32_t(e[2]) << 8 | e[3];
    element.type = uint32_t(e[4]) << 24 | uint32_t(e[5]) << 16 | uint32_t(e[6]) << 8 | e[7];
    element.usage = e[9];
    element.usage_index = e[10];
    // A shift by 32 or more would be undefined, so such a stream is left out of the mask, though
    // its element is kept.
    if (stream < 32) d->stream_mask |= 1u << stream;
    // Usages 3, 6 and 7: normal, tangent and binormal.
    const bool frame_vector = element.usage == 3 || element.usage == 6 || element.usage == 7;
    if (frame_vector && element.type == 0x2A2187) d->flags |= 0x40;
    if (frame_vector && (element.type == 0x2A2190 || element.type == 0x2A2390)) d->flags |= 0x01;
    d->elements.push_back(element);
  }
  return d;
}

}  // namespace

// Looks at the last result first, then at the entries with the same hash, comparing full bytes so
// that a collision cannot return the wrong declaration. Even a hit writes cache.last and no lock
// is taken, so threads sharing a cache must take turns.
std::shared_ptr<const VertexDeclaration> ParseVertexDeclaration(VertexDeclarationCache& cache,
                                                                std::span<const uint8_t> bytes) {
  if (bytes.size() > 768 || bytes.size() % 12 != 0) throw std::invalid_argument("Invalid vertex declaration size");
  if (bytes.empty()) {
    static const std::shared_ptr<const VertexDeclaration> empty = std::make_shared<VertexDeclaration>();
    return empty;
  }
  if (cache.last && SameBytes(*cache.last, bytes)) return cache.last;
  const uint64_t key = Fnv1a64(bytes);
  const auto [first, end] = cache.entries.equal_range(key);
  for (auto it = first; it != end; ++it) {
    if (SameBytes(*it->second, bytes)) return cache.last = it->second;
  }
  // At 128 entries the whole cache is dropped; declarations already handed out live on through
  // their shared pointers.
  if (cache.entries.size() > 127) cache.entries.clear();
  std::shared_ptr<const VertexDeclaration> parsed = Parse(bytes);
  cache.entries.emplace(key, parsed);
  return cache.last = parsed;
}

// Gives the size, the swap unit and whether the type holds full floats. A packed type swaps as one
// 4-byte word, while a pair of 16-bit values swaps in units of 2. Size 0 marks an unknown type,
// which callers skip.
DeclTypeLayout GetDeclTypeLayout(uint32_t type) {
  switch (type) {
    case 0x182886: case 0x1A2086: case 0x1A2186: case 0x1A2286: case 0x1A2386:
    case 0x2A2187: case 0x2A2190: case 0x2A2390: case 0x2C82A1:
      return {4, 4, false};
    case 0x1A205A: case 0x1A215A: case 0x1A235A: case 0x1A2360:
      return {8, 2, false};
    case 0x2C2059: case 0x2C2159: case 0x2C2259: case 0x2C2359: case 0x2C235F:
      return {4, 2, false};
    case 0x1A23A6: return {16, 4, true};
    case 0x2A23B9: return {12, 4, true};
    case 0x2C23A5: return {8, 4, true};
    case 0x2C83A4: return {4, 4, true};
    default: return {0, 4, false};
  }
}

// Swaps in place, so a second call would undo the first. `start` is a byte offset, and stream
// 0xFFFFFFFF selects all elements. An incomplete last vertex stays as it is: with stride 32 and
// start 4, 100 bytes hold three vertices and 99 only two.
void ByteSwapVertexElements(std::span<uint8_t> vertices, uint32_t stride, uint32_t start, uint32_t stream,
                            std::span<const DeclElement> elements) {
  if (stride == 0) return;
  for (const DeclElement& e : elements) {
    if (stream != 0xFFFFFFFFu && e.stream != stream) continue;
    const DeclTypeLayout layout = GetDeclTypeLayout(e.type);
    if (layout.size == 0 || uint64_t(e.offset) + layout.size > stride) continue;
    for (uint64_t vertex = start; vertex + stride <= vertices.size(); vertex += stride) {
      uint8_t* p = vertices.data() + vertex + e.offset;
      for (uint32_t u = 0; u < layout.size; u += layout.unit) std::reverse(p + u, p + u + layout.unit);
    }
  }
}

void StreamBytesToHostOrder(std::span<uint8_t> vertices, uint32_t stride, uint32_t start, uint32_t stream,
                            uint32_t endian, std::span<const DeclElement> elements) {
  // The endian value only turns the swap on; the unit comes from the element type.
  if ((endian & 3) != 0) ByteSwapVertexElements(vertices, stride, start, stream, elements);
}

// Writes two triangles per three vertices, adding the fourth corner as p + q - c, where c lies
// opposite the longest edge. For (0,0), (4,0), (0,2) the longest squared edge is 20, c is (0,0)
// and the new corner is (4,2). `vertices` must not point into `out`, which is resized.
bool ExpandRectangleList(std::span<const uint8_t> vertices, uint32_t count, uint32_t stride,
                         std::span<const DeclElement> elements, std::vector<uint8_t>& out, std::string& error) {
  const uint64_t rectangles = count / 3;
  // The input check comes before the product, which it bounds to twice the input size. One or two
  // leftover vertices are dropped.
  if (stride == 0 || vertices.size() < uint64_t(count) * stride || rectangles * stride * 6 >= 0x20000002ull) {
    error = "Rectangle vertex range invalid";
    return false;
  }
  // The float elements (offset, number of floats) and the position among them.
  std::array<std::pair<uint32_t, uint32_t>, 32> floats{};
  size_t float_count = 0;
  int position = -1;
  bool position_usage = false;
  for (const DeclElement& e : elements) {
    const DeclTypeLayout layout = GetDeclTypeLayout(e.type);
    if (!layout.is_float || layout.unit != 4 || layout.size == 0 || uint64_t(e.offset) + layout.size > stride ||
        float_count == floats.size()) {
      continue;
    }
    // The first element with at least two floats serves as position until one with usage 0
    // replaces it.
    if (layout.size >= 8 && (position < 0 || (e.usage == 0 && !position_usage))) {
      position = int(float_count);
      position_usage = e.usage == 0;
    }
    floats[float_count++] = {e.offset, layout.size / 4};
  }
  auto component = [](const uint8_t* vertex, uint32_t offset) {
    float f;
    std::memcpy(&f, vertex + offset, 4);
    return f;
  };
  out.resize(size_t(rectangles * 6 * stride));
  uint8_t* to = out.data();
  for (uint64_t r = 0; r < rectangles; ++r) {
    const uint8_t* v[3] = {&vertices[size_t(r * 3 * stride)], &vertices[size_t((r * 3 + 1) * stride)],
                           &vertices[size_t((r * 3 + 2) * stride)]};
    int corner = 0;
    if (position >= 0) {
      const uint32_t at = floats[size_t(position)].first;
      auto distance = [&](int i, int j) {
        const float dx = component(v[i], at) - component(v[j], at), dy = component(v[i], at + 4) - component(v[j], at + 4);
        return dx * dx + dy * dy;
      };
      const float ab = distance(0, 1), bc = distance(1, 2), ca = distance(2, 0);
      corner = bc >= ca && bc >= ab ? 0 : (ca >= ab ? 1 : 2);
    }
    const uint8_t* c = v[corner];
    const uint8_t* p = v[(corner + 1) % 3];
    const uint8_t* q = v[(corner + 2) % 3];
    for (const uint8_t* vertex : {c, p, q, q, p, c}) {
      std::memcpy(to, vertex, stride);
      to += stride;
    }
    // The sixth vertex starts as a copy of c, so elements that are not full floats, such as packed
    // ones, keep that corner's value.
    uint8_t* fourth = to - stride;
    for (size_t i = 0; i < float_count; ++i) {
      for (uint32_t k = 0; k < floats[i].second; ++k) {
        const uint32_t at = floats[i].first + 4 * k;
        const float value = component(p, at) + component(q, at) - component(c, at);
        std::memcpy(fourth + at, &value, 4);
      }
    }
  }
  return true;
}

}  // namespace aerolith::graphics::guest
