/*
 * Learns the camera position and the sun's light matrix from the vertex constants of listed
 * shaders, and turns them, with the settings, into the 64-word block handed to the host for
 * upload. RtFrameUpdate::Update is the entry point for each draw: it looks up the shader key in
 * the two tables, inverts the light matrix, starts scene work on the first usable light draw of a
 * swap, then fills and uploads the block. Later draws of the same swap upload again only if the
 * matrix moved or an upload failed. The debug and A/B helpers derive everything from the settings
 * and the swap number, so they give the same answer for every draw of a swap.
 */
#include "native_renderer/native_rt.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "native_renderer/native_renderer_settings.h"

namespace aerolith::native {

namespace {

// Row type for RtFindRow, which needs a `key` member and searches by halves. `reg` is the first of
// three consecutive registers that Update reads.
struct CameraRow {
  uint64_t key;
  uint32_t reg;
};
// Must stay in ascending key order, because the binary search can miss a row that is out of place.
// The two tables are independent: 0x57A00D4EB3BF4C31 has light rows but no camera register, so a
// draw with it keeps the camera learnt earlier.
constexpr CameraRow kRtCameraRegisterTable[] = {
    {0x008A68F78E2E3502ull, 5}, {0x019F34AB2939340Dull, 16}, {0x03E9CAA785D883F6ull, 241},
    {0x087EEC092AC583E1ull, 112}, {0x0EAF824686027895ull, 3}, {0x1023A9B52C1407C1ull, 241},
    {0x14392FB0E2BE545Cull, 16}, {0x16EFD47CCBF2F8BEull, 12}, {0x18B4F69400B7F0AFull, 12},
    {0x1975758B999669F1ull, 16}, {0x1C89B1A64AA3110Bull, 229}, {0x2C45BFFE76D77398ull, 5},
    {0x315E6843ECE68A00ull, 229}, {0x32EAA2870BB32915ull, 12}, {0x3BB0E1292E7CAF66ull, 16},
    {0x406390546D9691FAull, 12}, {0x4536A1CD0C92C7C9ull, 0}, {0x494FEDD6BB9D7A94ull, 237},
    {0x4F17209D364D5B51ull, 12}, {0x4F6C6CF10FDDE3D7ull, 16}, {0x54D870FCE17B2029ull, 241},
    {0x5AB90FB33C54F855ull, 229}, {0x5F7299BBF4390BA3ull, 229}, {0x625FAF909369C267ull, 237},
    {0x6270A5C79904526Dull, 237}, {0x672405CC7C2C20BAull, 12}, {0x6F4C25156B66063Cull, 3},
    {0x770469DDF5AB09DCull, 12}, {0x7E38230C98052438ull, 16}, {0x8E5232F5E5E6760Eull, 241},
    {0x95F48B0E90B9A999ull, 12}, {0x9A62E7C65051447Aull, 229}, {0x9B2F97272E1F510Bull, 12},
    {0x9CD8BE5B8ADFAA54ull, 241}, {0xA130FDF32CC9A400ull, 12}, {0xA5232A3184AA617Cull, 0},
    {0xB27A827D7AA91D13ull, 229}, {0xC20921D0DBBD2F1Full, 12}, {0xC5E8551EFDE01162ull, 13},
    {0xC63F6F22679609F0ull, 16}, {0xC687EB65D635C5D7ull, 12}, {0xCED6D5AE43D7ECE7ull, 16},
    {0xD4633E95F86AC851ull, 16}, {0xDF1EB50388CC2563ull, 229}, {0xE57FB2C0DC954BAAull, 12},
    {0xEA88A5BB6930F942ull, 229}, {0xEC4D2CD998957026ull, 12}, {0xEC8FC94785E2F983ull, 12},
    {0xEE453A517871D17Dull, 115}, {0xF8D0A01820CC9030ull, 241},
};

// The three registers hold rows 0 to 2 of the world-to-light matrix, in that order. Row 2 also
// yields the sun direction.
struct LightRow {
  uint64_t key;
  std::array<uint32_t, 3> regs;
};
// Same ordering rule as the camera table. Only a shader listed here can lead to an upload.
constexpr LightRow kRtLightRowsTable[] = {
    {0x019F34AB2939340Dull, {19, 20, 21}}, {0x03E9CAA785D883F6ull, {5, 6, 7}}, {0x16EFD47CCBF2F8BEull, {15, 16, 17}},
    {0x18B4F69400B7F0AFull, {18, 19, 20}}, {0x1C89B1A64AA3110Bull, {5, 6, 7}}, {0x2C45BFFE76D77398ull, {9, 10, 11}},
    {0x3BB0E1292E7CAF66ull, {19, 20, 21}}, {0x4F17209D364D5B51ull, {18, 19, 20}}, {0x57A00D4EB3BF4C31ull, {4, 5, 6}},
    {0x5F7299BBF4390BA3ull, {5, 6, 7}}, {0x625FAF909369C267ull, {5, 6, 7}}, {0x672405CC7C2C20BAull, {15, 16, 17}},
    {0x770469DDF5AB09DCull, {15, 16, 17}}, {0x92038B05CC3F389Eull, {0, 1, 2}}, {0x9B2F97272E1F510Bull, {15, 16, 17}},
    {0x9CD8BE5B8ADFAA54ull, {5, 6, 7}}, {0xA82F7FC0BF5856B8ull, {0, 1, 2}}, {0xB27A827D7AA91D13ull, {5, 6, 7}},
    {0xC20921D0DBBD2F1Full, {19, 20, 21}}, {0xC5E8551EFDE01162ull, {19, 20, 21}},
    {0xC63F6F22679609F0ull, {22, 23, 24}}, {0xC687EB65D635C5D7ull, {15, 16, 17}}, {0xC7C0E381A3C9B79Eull, {4, 5, 6}},
    {0xEC4D2CD998957026ull, {15, 16, 17}},
};

bool Finite(float v) { return std::isfinite(v); }

// The block is an array of integers, so floats go in as their bit patterns: 1.0f becomes
// 0x3F800000. A plain conversion would store 1 instead.
uint32_t FloatBits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

// Upload counter of the frame-update log line: the first three of the process are logged.
uint64_t g_logged_uploads = 0;

}  // namespace

// Reduces the left half of a 4x8 array to the identity while the right half, which starts as the
// identity, becomes the inverse. The input is copied first and `out` is written only on success,
// so a failed call leaves `out` untouched.
bool InvertMatrix4x4(const float in[16], float out[16]) {
  double a[4][8];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      a[r][c] = in[r * 4 + c];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r) {
      // Taking the largest remaining entry of the column avoids dividing by a tiny or zero value
      // when a row exchange can prevent it.
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    // Written as a negated >= so that a NaN pivot is rejected too; a plain < would let it through.
    if (!(std::fabs(a[pivot][col]) >= 1e-12)) return false;
    if (pivot != col) std::swap(a[pivot], a[col]);
    const double scale = 1.0 / a[col][col];
    for (int c = 0; c < 8; ++c) a[col][c] *= scale;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      if (f == 0.0) continue;
      for (int c = 0; c < 8; ++c) a[r][c] -= f * a[col][c];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = float(a[r][c + 4]);
  }
  return true;
}

// The pointer from RtFindRow refers to the static table; the value is copied out, so callers hold
// no reference to it.
std::optional<uint32_t> RtCameraRegister(uint64_t key) {
  if (const CameraRow* row = RtFindRow(kRtCameraRegisterTable, key)) return row->reg;
  return std::nullopt;
}

std::optional<std::array<uint32_t, 3>> RtLightRows(uint64_t key) {
  if (const LightRow* row = RtFindRow(kRtLightRowsTable, key)) return row->regs;
  return std::nullopt;
}

// Takes one snapshot of the flags. Functions given the result work from plain values and don't see
// a flag change halfway through a block.
RtFrameSettings CurrentRtFrameSettings() {
  RtFrameSettings s;
  s.shadow_bias = FLAGS_kx_rt_shadow_bias;
  s.shadow_rays = FLAGS_kx_rt_shadow_rays;
  s.sun_angle = FLAGS_kx_rt_sun_angle;
  s.shadows_replace = FLAGS_kx_rt_shadows_replace;
  s.reflection_bump = FLAGS_kx_rt_reflection_bump;
  s.reflection_detail = FLAGS_kx_rt_reflection_detail;
  s.shadow_debug = FLAGS_kx_rt_shadow_debug;
  s.debug_modes = FLAGS_kx_rt_debug_modes_storage_();
  s.debug_cycle = FLAGS_kx_rt_shadow_debug_cycle;
  s.full_scene_hide_swap = FLAGS_kx_rt_full_scene_hide_swap;
  s.ab_period = FLAGS_kx_rt_ab_period;
  s.ab_vs = FLAGS_kx_rt_ab_vs_storage_();
  s.dump_obj_swap = FLAGS_kx_rt_dump_obj_swap;
  return s;
}

// Reads each decimal number and steps over any character that can't start one, so "0,2,4" gives 0,
// 2 and 4. Text without numbers gives a single 0: the list is never empty, which RtDebugMode needs
// for its modulo.
std::vector<int32_t> RtDebugModeList(const std::string& text) {
  std::vector<int32_t> modes;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    modes.push_back(int32_t(value));
    p = end;
  }
  if (modes.empty()) modes.push_back(0);
  return modes;
}

// With a cycle of 60 and the list "0,2,4", swap 130 gives 130 / 60 = 2, index 2 and so mode 4.
// Each mode lasts 60 swaps and the list then repeats. A cycle below 1 selects the fixed mode.
int32_t RtDebugMode(const RtFrameSettings& settings, uint64_t swap) {
  if (settings.debug_cycle < 1) return settings.shadow_debug;
  const std::vector<int32_t> modes = RtDebugModeList(settings.debug_modes);
  return modes[(swap / uint64_t(settings.debug_cycle)) % modes.size()];
}

// A start swap below 1 turns the test off. With start 100 and period 30 it holds at swaps 100,
// 130, 160 and so on; with a period below 1 it holds at swap 100 alone.
bool RtIsAbSwap(const RtFrameSettings& settings, uint64_t swap) {
  const int64_t h = settings.full_scene_hide_swap;
  const int64_t s = int64_t(swap);
  if (h < 1 || s < h) return false;
  if (settings.ab_period < 1) return s == h;
  return (s - h) % settings.ab_period == 0;
}

// An empty shader list means the A/B swap applies to everything. With a list, only the listed
// shaders are affected and this stays false.
bool RtIsAbHideSwap(const RtFrameSettings& settings, uint64_t swap) {
  return RtIsAbSwap(settings, swap) && settings.ab_vs.empty();
}

// Compares the key with each hexadecimal number in the list, with or without a 0x prefix. An empty
// list matches every key, but only on an A/B swap.
bool RtAbHidesVertexShader(const RtFrameSettings& settings, uint64_t swap, uint64_t key) {
  if (!RtIsAbSwap(settings, swap)) return false;
  if (settings.ab_vs.empty()) return true;
  const char* p = settings.ab_vs.c_str();
  while (*p) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 16);
    if (end == p) {
      ++p;
      continue;
    }
    if (value == key) return true;
    p = end;
  }
  return false;
}

RtFrameConstants FillRtFrameConstants(const RtFrameBlockInputs& in, const RtFrameOptions& options,
                                      const RtFrameSettings& settings, uint64_t swap) {
  // Zero-filled, so words not written below, and the camera words while no camera is known, reach
  // the shader as 0.
  RtFrameConstants w{};
  for (int i = 0; i < 12; ++i) w[i] = FloatBits(in.light_to_world[i]);
  for (int i = 0; i < 3; ++i) w[12 + i] = FloatBits(in.sun_direction[i]);
  const int32_t mode = RtDebugMode(settings, swap);
  const bool high = options.shadow_softness == 2;
  const bool hide = RtIsAbHideSwap(settings, swap);
  w[16] = uint32_t(mode);
  w[17] = 1;
  w[18] = in.scene_ready ? 1 : 0;
  w[19] = FloatBits(float(settings.shadow_bias));
  // Debug modes other than 0 and 5 clear this word even when shadows are requested. The reflection
  // word below has its own list of modes.
  w[20] = options.available() && options.rt_shadows == 1 && settings.shadows_replace && (mode == 0 || mode == 5);
  // High softness raises the ray count to at least 16, anything else caps it at 8: a setting of 16
  // gives 16 on High and 8 on Low.
  w[21] = uint32_t(high ? std::max(settings.shadow_rays, 16) : std::min(settings.shadow_rays, 8));
  const double k = high ? 2.0 : 1.0;
  // Tangent of half the sun's angle, given in degrees. High doubles the angle: 0.53 gives
  // tan(0.265°), about 0.0046, on Low and tan(0.53°), about 0.0093, on High.
  w[22] = FloatBits(float(std::tan(settings.sun_angle * k * 0.5 * 3.14159265358979 / 180.0)));
  w[23] = options.available() && options.rt_reflections == 1 && (mode == 0 || mode == 6 || mode == 7 || mode == 8);
  w[24] = settings.reflection_detail && !hide ? 1 : 0;
  if (in.camera_valid) {
    // An A/B hide swap overrides the bump setting with 1.0, just as it forces the detail word
    // above to 0.
    w[25] = FloatBits(hide ? 1.0f : float(settings.reflection_bump));
    for (int i = 0; i < 3; ++i) w[37 + i] = FloatBits(in.camera[i]);
  }
  for (int i = 0; i < 8; ++i) w[28 + i] = FloatBits(in.palette[i]);
  w[36] = in.character_buffer;
  return w;
}

// Every early return leaves the last uploaded block in place. The order matters: the camera is
// learnt before the light rows are looked up, since a shader may supply only one of them.
void RtFrameUpdate::Update(const RtDrawView& draw, const RtFrameOptions& options, const RtFrameSettings& settings,
                           uint64_t swap, RtFrameHost& host) {
  if (options.packet_sink || !host.EnsureRtFrameConstants()) return;
  const float* c = draw.vertex_constants;
  if (auto reg = RtCameraRegister(draw.vertex_shader_key); reg && *reg + 3 <= 255) {
    // The position is the fourth component of three consecutive registers. For register 241 these
    // are floats 967, 971 and 975. One non-finite component rejects the whole position and the
    // previous one stays.
    const float x = c[*reg * 4 + 3], y = c[(*reg + 1) * 4 + 3], z = c[(*reg + 2) * 4 + 3];
    if (Finite(x) && Finite(y) && Finite(z)) {
      camera_[0] = x;
      camera_[1] = y;
      camera_[2] = z;
      camera_valid_ = true;
    }
  }
  const auto rows = RtLightRows(draw.vertex_shader_key);
  // A draw that only moved the camera ends here, so its position goes out with the next upload
  // that a light draw causes.
  if (!rows) return;
  float m[16];
  for (int r = 0; r < 3; ++r) std::memcpy(m + r * 4, c + (*rows)[r] * 4, 16);
  // The registers supply three rows; the fourth, 0 0 0 1, completes an affine matrix that can be
  // inverted.
  m[12] = m[13] = m[14] = 0.0f;
  m[15] = 1.0f;
  float inverse[16];
  const bool first = last_update_swap_ != int64_t(swap);
  const bool retry = pending_upload_swap_ == int64_t(swap);
  if (first) {
    // Failing here leaves last_update_swap_ unchanged, so the next light draw of the swap is again
    // treated as the first.
    if (!InvertMatrix4x4(m, inverse)) return;
    std::memcpy(frame_rows_, m, sizeof(frame_rows_));
    std::memcpy(current_rows_, m, sizeof(current_rows_));
  } else {
    float largest = 0.0f;
    for (int i = 0; i < 12; ++i) largest = std::max(largest, std::fabs(m[i] - current_rows_[i]));
    // An unchanged matrix needs no new block unless the swap still owes one from a failed upload.
    if (largest <= 0.0001f && !retry) return;
    if (!InvertMatrix4x4(m, inverse)) return;
    std::memcpy(current_rows_, m, sizeof(current_rows_));
  }
  const float d[3] = {m[8], m[9], m[10]};
  const float n = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  // The sun direction is divided by the length of this row, which therefore must not be zero.
  if (n == 0.0f) return;
  if (first) {
    std::memcpy(light_to_world_, inverse, sizeof(light_to_world_));
    if (options.available()) {
      if (options.active()) {
        // The light-space point (0.5, 0.5, 0.5) carried into world space: each row's first three
        // entries times 0.5, plus its translation.
        const float centre[3] = {inverse[0] * 0.5f + inverse[1] * 0.5f + inverse[2] * 0.5f + inverse[3],
                                 inverse[4] * 0.5f + inverse[5] * 0.5f + inverse[6] * 0.5f + inverse[7],
                                 inverse[8] * 0.5f + inverse[9] * 0.5f + inverse[10] * 0.5f + inverse[11]};
        host.RtBuildSkinnedBlas();
        host.RtBuildCityTlas(centre);
      } else {
        host.EnsureRtScene(inverse);
      }
    }
    // The frame's scene work is done once the matrix is reached: a failed upload below must not repeat it on the
    // next draw (a second character build would find the list already swapped and drop the characters).
    last_update_swap_ = int64_t(swap);
    pending_first_ = true;
  }

  RtFrameBlockInputs in;
  std::memcpy(in.light_to_world, inverse, sizeof(in.light_to_world));
  const float length = std::sqrt(n);
  for (int i = 0; i < 3; ++i) in.sun_direction[i] = -d[i] / length;
  // Read after the scene work above, so a scene that became ready in this call already counts.
  in.scene_ready = options.active() ? host.CitySceneReady() : host.TestSceneReady();
  std::memcpy(in.palette, host.PaletteParameters(), sizeof(in.palette));
  in.character_buffer = host.CharacterBuffer();
  in.camera_valid = camera_valid_;
  std::memcpy(in.camera, camera_, sizeof(in.camera));
  const RtFrameConstants block = FillRtFrameConstants(in, options, settings, swap);
  if (!host.UploadRtFrameConstants(block)) {
    pending_upload_swap_ = int64_t(swap);
    return;
  }
  pending_upload_swap_ = -1;
  ++uploads_;
  // pending_first_ survives a failed upload, so a swap counts as ready once, on its first
  // successful upload, however many blocks follow.
  if (pending_first_ && options.active() && in.scene_ready) {
    ++ready_frames_;
    last_ready_swap_ = int64_t(swap);
  }
  pending_first_ = false;
  if (g_logged_uploads < 3 || (settings.dump_obj_swap != 0 && int64_t(settings.dump_obj_swap) == int64_t(swap))) {
    ++g_logged_uploads;
    ZIV_INFO(ziv::log::core(),
             "native: rt frame swap {} light rows ({:.4f} {:.4f} {:.4f} {:.4f}) ({:.4f} {:.4f} {:.4f} {:.4f}) ({:.4f} "
             "{:.4f} {:.4f} {:.4f}) from vs {:016X}; scene {} ready {}",
             swap, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], draw.vertex_shader_key,
             options.active(), in.scene_ready);
  }
}

}  // namespace aerolith::native
