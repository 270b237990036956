/*
 * Decides from a draw's vertex shader key and arguments whether and how the ray-traced scene
 * captures it, without touching any buffer. Constant tables map keys to the registers that hold a
 * mesh's placement or its instance data, and the light rows from RtLightRows tell receivers from
 * other draws. RtClassifyIndexedDraw joins the two for indexed draws, while RtInstancedCopies
 * turns the vertex range of an instanced draw into a range of copies. The functions keep no state,
 * so the same arguments give the same answer.
 */
#include "native_renderer/rt_capture.h"

#include <algorithm>
#include <cmath>

#include "native_renderer/native_rt.h"
#include "native_renderer/rt_geometry.h"

namespace aerolith::native {

namespace {

struct WorldRow {
  uint64_t key;
  uint32_t world_register;
  uint32_t skinned;
};
struct InstancedRow {
  uint64_t key;
  uint32_t data_register, first_register, registers_per_copy;
};

// Keys stand in strictly ascending order without duplicates, here and in the instanced table; keep
// that when adding a row.
constexpr WorldRow kRtWorldShaderTable[] = {
    {0x019F34AB2939340Dull, 0, 0}, {0x03E9CAA785D883F6ull, 0, 0}, {0x087EEC092AC583E1ull, 12, 0},
    {0x0EAF824686027895ull, 0, 0}, {0x1023A9B52C1407C1ull, 0, 0}, {0x14392FB0E2BE545Cull, 0, 0},
    {0x16EFD47CCBF2F8BEull, 0, 0}, {0x18B4F69400B7F0AFull, 0, 0}, {0x1975758B999669F1ull, 0, 0},
    {0x299B4DF200E4C4E4ull, 0, 0}, {0x31FE1648D1734C70ull, 4, 0}, {0x32EAA2870BB32915ull, 0, 1},
    {0x3BB0E1292E7CAF66ull, 0, 0}, {0x406390546D9691FAull, 0, 1}, {0x494FEDD6BB9D7A94ull, 0, 0},
    {0x4F17209D364D5B51ull, 0, 0}, {0x4F6C6CF10FDDE3D7ull, 0, 0}, {0x54D870FCE17B2029ull, 0, 0},
    {0x57A00D4EB3BF4C31ull, 0, 1}, {0x625FAF909369C267ull, 0, 0}, {0x6270A5C79904526Dull, 0, 0},
    {0x672405CC7C2C20BAull, 0, 0}, {0x6F4C25156B66063Cull, 0, 0}, {0x770469DDF5AB09DCull, 0, 1},
    {0x7D1AA67BBDC418D1ull, 0, 0}, {0x7E38230C98052438ull, 0, 0}, {0x81EE3E45C6EE8687ull, 0, 0},
    {0x8E5232F5E5E6760Eull, 0, 0}, {0x92038B05CC3F389Eull, 7, 0}, {0x95F48B0E90B9A999ull, 0, 0},
    {0x9B2F97272E1F510Bull, 0, 1}, {0x9CD8BE5B8ADFAA54ull, 0, 0}, {0xA130FDF32CC9A400ull, 0, 0},
    {0xA5232A3184AA617Cull, 3, 0}, {0xA82F7FC0BF5856B8ull, 3, 0}, {0xC20921D0DBBD2F1Full, 0, 1},
    {0xC5E8551EFDE01162ull, 1, 0}, {0xC63F6F22679609F0ull, 0, 0}, {0xC687EB65D635C5D7ull, 0, 1},
    {0xC7C0E381A3C9B79Eull, 0, 0}, {0xCED6D5AE43D7ECE7ull, 0, 0}, {0xCFB0CFE34AB274BDull, 0, 0},
    {0xD4633E95F86AC851ull, 0, 0}, {0xE57FB2C0DC954BAAull, 0, 1}, {0xEC4D2CD998957026ull, 0, 1},
    {0xEC8FC94785E2F983ull, 0, 0}, {0xEE453A517871D17Dull, 104, 0}, {0xF8D0A01820CC9030ull, 0, 0},
};
constexpr InstancedRow kRtInstancedShaderTable[] = {
    {0x008A68F78E2E3502ull, 4, 100, 4}, {0x1C89B1A64AA3110Bull, 4, 100, 2}, {0x29C1ACD9F4373197ull, 4, 100, 2},
    {0x2C45BFFE76D77398ull, 4, 100, 2}, {0x315E6843ECE68A00ull, 4, 100, 4}, {0x5AB90FB33C54F855ull, 4, 100, 4},
    {0x5F7299BBF4390BA3ull, 4, 100, 4}, {0x9A62E7C65051447Aull, 4, 100, 4}, {0xB27A827D7AA91D13ull, 4, 100, 4},
    {0xC79CC997C897773Eull, 4, 100, 2}, {0xDF1EB50388CC2563ull, 4, 100, 4}, {0xEA88A5BB6930F942ull, 4, 100, 4},
};

// Never captured as full-scene geometry.
constexpr uint64_t kNeverFullScene[] = {0x0EAF824686027895ull, 0x31FE1648D1734C70ull};

}  // namespace

std::optional<RtWorldShader> RtWorldShaderOf(uint64_t vertex_shader) {
  if (const WorldRow* row = RtFindRow(kRtWorldShaderTable, vertex_shader)) {
    return RtWorldShader{row->world_register, row->skinned != 0};
  }
  return std::nullopt;
}

std::optional<RtInstancedShader> RtInstancedShaderOf(uint64_t vertex_shader) {
  if (const InstancedRow* row = RtFindRow(kRtInstancedShaderTable, vertex_shader)) {
    return RtInstancedShader{row->data_register, row->first_register, row->registers_per_copy};
  }
  return std::nullopt;
}

// The order of the tests sets the route: bad arguments win over everything, then the cape, then a
// missing world row, and only then do light rows, skinning and topology count.
RtIndexedDraw RtClassifyIndexedDraw(uint64_t vs, bool has_index_data, uint32_t index_count, int32_t base_vertex,
                                    bool strip, bool full_scene_setting) {
  RtIndexedDraw draw;
  if (!has_index_data || index_count < 3 || base_vertex < 0) {
    draw.route = RtDrawRoute::kBadArgs;
    return draw;
  }
  // The cape's key has no row in the world table, so after the lookup below it would end as
  // kNoWorld or kNotReceiver.
  if (vs == kRtCapeVertexShader) {
    draw.route = RtDrawRoute::kCape;
    return draw;
  }
  const auto rows = RtLightRows(vs);
  const auto world = RtWorldShaderOf(vs);
  if (!world) {
    draw.route = rows ? RtDrawRoute::kNoWorld : RtDrawRoute::kNotReceiver;
    return draw;
  }
  if (!rows) {
    const bool excluded = std::find(std::begin(kNeverFullScene), std::end(kNeverFullScene), vs) !=
                          std::end(kNeverFullScene);
    // A shader without light rows is taken only for full-scene capture, and then only if it is
    // rigid. The excluded keys do have world rows, so this test alone keeps them out; with light
    // rows they would still be captured.
    if (world->skinned || !full_scene_setting || excluded) {
      draw.route = RtDrawRoute::kNotReceiver;
      return draw;
    }
    draw.full_scene = true;
  } else if (world->skinned) {
    draw.route = RtDrawRoute::kSkinned;
    draw.light_rows = *rows;
    return draw;
  }
  // Only receivers can return here, as full_scene is set only with the setting on. Skinned
  // receivers have left already, so their strips are routed even with the setting off.
  if (strip && !full_scene_setting) return draw;  // strips are captured with full-scene capture only
  draw.route = RtDrawRoute::kWorld;
  draw.world_register = world->world_register;
  // full_scene is tested first, so the caster shader gets 2 only when it has light rows.
  draw.sources = draw.full_scene ? 8 : vs == kRtCasterVertexShader ? 2 : 1;
  return draw;
}

uint64_t RtIndexedMeshKey(uint64_t buffer_key, uint32_t stream_offset, uint32_t stride, uint32_t element_offset,
                          uint64_t index_key, uint32_t start_index, uint32_t index_count, int32_t base_vertex,
                          bool strip) {
  uint64_t key = RtHashCombine(buffer_key, stream_offset);
  // Two 32-bit values fill one 64-bit word without overlapping, so no bits are lost before
  // hashing.
  key = RtHashCombine(key, (uint64_t(stride) << 32) | element_offset);
  key = RtHashCombine(key, index_key);
  key = RtHashCombine(key, (uint64_t(start_index) << 32) | index_count);
  key = RtHashCombine(key, uint64_t(int64_t(base_vertex)));
  // Lists skip this step, so the same index range drawn as a list and as a strip hashes
  // differently.
  if (strip) key = RtHashCombine(key, 0x5354524950ull);  // "STRIP"
  return key;
}

std::optional<RtCopyRange> RtInstancedCopies(float per_copy, uint32_t start, uint32_t count,
                                             const RtInstancedShader& shader) {
  // The minimum of 3 also keeps the quotients below within 32 bits, and a zero count must go
  // because the last vertex is start + count - 1.
  if (!std::isfinite(per_copy) || per_copy < 3.0f || std::fmod(per_copy, 3.0f) != 0.0f || count == 0) {
    return std::nullopt;
  }
  const double m = per_copy;
  RtCopyRange range;
  // The half vertex keeps the quotient off whole numbers, so rounding in the division cannot move
  // a vertex into the neighbouring copy. With 36 vertices a copy, start 36 and count 72 give 36.5
  // / 36 and 107.5 / 36, hence copies 1 and 2 and an end of 3. A partly covered copy counts as a
  // whole one.
  range.first = uint32_t(std::floor((start + 0.5) / m));
  range.end = uint32_t(std::floor((double(start) + count - 1 + 0.5) / m)) + 1;
  // Copy k uses registers first + K k .. first + K (k + 1) - 1.
  const uint32_t room = (256 - shader.first_register) / shader.registers_per_copy;
  // With first register 100, 4 registers a copy leave room for 39 copies and 2 leave room for 78.
  range.end = std::min(range.end, room);
  // A draw that starts past the room becomes an empty range instead of one whose first exceeds its
  // end.
  range.first = std::min(range.first, range.end);
  return range;
}

}  // namespace aerolith::native
