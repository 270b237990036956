#include "coop_qel_probe.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "coop_guest.h"
#include "coop_split.h"
#include "coop_split_render.h"

PPC_EXTERN_FUNC(sub_8268C568_original);
PPC_EXTERN_FUNC(sub_8268C670_original);
PPC_EXTERN_FUNC(sub_82685290_original);
PPC_EXTERN_FUNC(sub_826ACD18_original);
PPC_EXTERN_FUNC(sub_826D1648_original);

namespace aerolith::coop {

namespace {

constexpr uint32_t kLogLimit = 256;
constexpr uint64_t kStackLimit = 64;
constexpr uint32_t kManagerPointer = 0x829A23E0;
constexpr uint32_t kMatrixTablePointer = 0x829A158C;
constexpr uint32_t kMatrixSlot = 0x829A1598;

struct MovieInfo {
  MovieRole role = MovieRole::kNone;
  std::vector<uint32_t> characters;
  std::vector<uint32_t> exported;
};

struct NodeInfo {
  uint32_t character = 0, root = 0;
  int32_t index = -1;
  MovieRole role = MovieRole::kNone;
  bool exported = false;
};

struct QelProbePass {
  uint64_t frame = 0;
  uint32_t generation = 0, view = 0;
  bool active = false, log = false;
  uint32_t adapters = 0, nodes = 0, carriers = 0, captured = 0, node_captured = 0, carrier = 0;
  uint32_t pushes = 0, pops = 0, selected = 0, applied = 0, skipped = 0;
  uint32_t part_counts[5] = {};
  QelScopeEntry stack[kStackLimit];
  uint64_t count = 0;
  bool valid = true;
  std::map<uint32_t, MovieInfo> movies;
  std::map<uint32_t, NodeInfo> nodes_seen;
};

struct ThreadPasses {
  QelProbePass current;
  std::vector<std::unique_ptr<QelProbePass>> saved;
};
thread_local ThreadPasses t_passes;

QelProbePass& Pass() { return t_passes.current; }

std::string Hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

uint32_t Word(const uint8_t* bytes, size_t offset) {
  uint32_t raw;
  std::memcpy(&raw, bytes + offset, 4);
  return __builtin_bswap32(raw);
}

bool Fits(uint32_t address, uint64_t size) { return address != 0 && uint64_t(address) + size <= 0x1'0000'0000ull; }

MovieRole RoleOf(const std::string& name) {
  if (name == "Main_Hud") return MovieRole::kMainHud;
  if (name == "StaminaMeter") return MovieRole::kStaminaMeter;
  if (name == "GenericMeter") return MovieRole::kGenericMeter;
  return MovieRole::kNone;
}

const MovieInfo& Movie(const uint8_t* base, uint32_t root) {
  QelProbePass& pass = Pass();
  if (auto it = pass.movies.find(root); it != pass.movies.end()) return it->second;
  MovieInfo& movie = pass.movies[root];
  uint8_t header[64] = {};
  const bool readable = Fits(root, 64) && ReadGuest(base, root, header, sizeof(header));
  const uint32_t characters = Word(header, 28), table = Word(header, 32);
  const uint32_t exports = Word(header, 56), export_table = Word(header, 60);
  if (readable && Word(header, 0) == 9 && characters >= 1 && characters <= 4096 && exports <= 128) {
    std::vector<uint8_t> raw(size_t(characters) * 4);
    if (exports != 0 && Fits(table, raw.size()) && ReadGuest(base, table, raw.data(), raw.size()) &&
        Word(raw.data(), 0) == root) {
      std::vector<uint8_t> entries(size_t(exports) * 8);
      if (Fits(export_table, entries.size()) && ReadGuest(base, export_table, entries.data(), entries.size())) {
        for (uint32_t i = 0; i < characters; ++i) movie.characters.push_back(Word(raw.data(), 4 * i));
        for (uint32_t e = 0; e < exports; ++e) {
          const MovieRole role = RoleOf(ReadExportName(base, Word(entries.data(), 8 * e)));
          const uint32_t index = Word(entries.data(), 8 * e + 4);
          if (index < characters && role != MovieRole::kNone) {
            movie.role = role;
            movie.exported.push_back(movie.characters[index]);
          }
        }
      }
    }
  }
  if (pass.log) {
    ZIV_INFO(ziv::log::core(),
             "coop qel movie: frame={} generation={} view={} root={:08X} readable={} movie={} characters={} "
             "exports={} header={} override=false",
             pass.frame, pass.generation, pass.view, root, readable, uint32_t(movie.role), movie.characters.size(),
             exports, Hex(header, sizeof(header)));
  }
  return movie;
}

const NodeInfo& Node(const uint8_t* base, uint32_t character) {
  QelProbePass& pass = Pass();
  if (auto it = pass.nodes_seen.find(character); it != pass.nodes_seen.end()) return it->second;
  NodeInfo info;
  info.character = character;
  info.root = ReadGuestU32(base, character + 4);
  const MovieInfo& movie = Movie(base, info.root);
  for (size_t i = 0; i < movie.characters.size(); ++i) {
    if (movie.characters[i] == character) {
      info.index = int32_t(i);
      break;
    }
  }
  info.role = movie.role;
  for (uint32_t exported : movie.exported) info.exported |= exported == character;
  return pass.nodes_seen[character] = info;
}

void ObserveNode(const uint8_t* base, uint32_t node) {
  QelProbePass& pass = Pass();
  if (!pass.active) return;
  const uint32_t ordinal = ++pass.nodes;
  uint8_t bytes[52] = {};
  const bool readable = Fits(node, 52) && ReadGuest(base, node, bytes, sizeof(bytes));
  QelScopeEntry entry;
  entry.node = node;
  const uint32_t affine = readable ? Word(bytes, 8) : 0;
  if (readable) {
    const NodeInfo& info = Node(base, Word(bytes, 4));
    entry.character = info.character;
    entry.root = info.root;
    entry.index = info.index;
    entry.role = info.role;
    entry.exported = info.exported;
    entry.depth = uint32_t(bytes[20]) << 8 | bytes[21];
    bool transform_read = true;
    if (affine != 0) {
      uint8_t t[24];
      transform_read = affine <= 0xFFFFFFE8u && ReadGuest(base, affine, t, sizeof(t));
      if (transform_read) {
        float* fields[6] = {&entry.a, &entry.b, &entry.c, &entry.d, &entry.tx, &entry.ty};
        for (int i = 0; i < 6; ++i) *fields[i] = std::bit_cast<float>(Word(t, 4 * size_t(i)));
      }
    }
    entry.transform_valid = transform_read;
    for (float v : {entry.a, entry.b, entry.c, entry.d, entry.tx, entry.ty}) entry.transform_valid &= std::isfinite(v);
  }
  if (node == 0 || !pass.valid || pass.count == kStackLimit) {
    pass.valid = false;
  } else {
    pass.stack[pass.count++] = entry;
  }
  pass.pushes += 1;
  if (!pass.log || ordinal > kLogLimit) return;
  pass.node_captured += 1;
  uint8_t matrix[24] = {};
  const bool affine_readable = readable && affine != 0 && ReadGuest(base, affine, matrix, sizeof(matrix));
  ZIV_INFO(ziv::log::core(),
           "coop qel node: frame={} generation={} view={} ordinal={} node={:08X} readable={} data={} affine={:08X} "
           "affine_readable={} matrix={} override=false",
           pass.frame, pass.generation, pass.view, ordinal, node, readable, Hex(bytes, sizeof(bytes)), affine,
           affine_readable, Hex(matrix, sizeof(matrix)));
}

std::string ScopePath(const QelProbePass& pass) {
  if (pass.count == 0) return "empty";
  std::string path;
  for (uint64_t i = 0; i < pass.count; ++i) {
    const QelScopeEntry& e = pass.stack[i];
    if (i != 0) path += ';';
    path += fmt::format("{}:{}:{}:{}:{}:{}:{}", e.node, e.character, e.root, uint32_t(e.index), e.depth,
                        uint32_t(e.role), e.exported ? 1 : 0);
  }
  return path;
}

void DrawPacket(PPCContext& ctx, uint8_t* base) {
  QelProbePass& pass = Pass();
  if (!QelProbeEnabled() || !pass.active) return sub_826D1648_original(ctx, base);
  const uint32_t ordinal = ++pass.adapters;
  const ScopeMatch m = MatchMeterScope(pass.stack, pass.count, pass.valid);
  if (m.matched) {
    pass.selected += 1;
    pass.part_counts[uint32_t(m.part) - 1] += 1;
  }
  if (!pass.log || ordinal > kLogLimit) return sub_826D1648_original(ctx, base);
  pass.captured += 1;
  const std::string path = ScopePath(pass);
  const uint32_t applied_before = pass.applied;
  const uint32_t object = ctx.r3.u32, r4 = ctx.r4.u32, r5 = ctx.r5.u32, caller = uint32_t(ctx.lr);
  const uint32_t manager = ReadGuestU32(base, kManagerPointer);
  const uint32_t table = ReadGuestU32(base, kMatrixTablePointer);
  uint8_t slot_bytes[2] = {};
  const bool slot_read = ReadGuest(base, kMatrixSlot, slot_bytes, 2);
  const uint32_t slot = uint32_t(slot_bytes[0]) << 8 | slot_bytes[1];
  const uint32_t transform = table + slot * 80;
  uint8_t matrix[80] = {};
  const bool readable = table != 0 && slot_read && transform <= 0xFFFFFFB0u && ReadGuest(base, transform, matrix, 80);
  uint8_t carrier_data[64] = {};
  const bool carrier_readable = pass.carrier != 0 && ReadGuest(base, pass.carrier, carrier_data, 64);
  const uint32_t vtable = object != 0 ? ReadGuestU32(base, object) : 0;
  const uint32_t method = ReadGuestU32(base, vtable + 32);

  sub_826D1648_original(ctx, base);

  uint8_t packet[16] = {};
  const bool packet_readable = manager != 0 && manager <= 0xFFFFFF9Cu && ReadGuest(base, manager + 84, packet, 16);
  const bool packet_matches =
      packet_readable && Word(packet, 4) == transform && Word(packet, 8) == r4 && Word(packet, 12) == r5;
  uint8_t again[80];
  const bool transform_unchanged =
      readable && ReadGuest(base, transform, again, 80) && std::memcmp(again, matrix, 80) == 0;
  const bool source_matches = carrier_readable && Word(carrier_data, 32) == object;
  ZIV_INFO(ziv::log::core(),
           "coop qel packet: frame={} generation={} view={} ordinal={} object={:08X} method={:08X} caller={:08X} "
           "carrier={:08X} carrier_readable={} carrier_data={} source_matches={} manager={:08X} packet={} "
           "packet_readable={} packet_matches={} slot={} transform={:08X} readable={} transform_unchanged={} "
           "matrix={} role={} scope_valid={} path={} override={}",
           pass.frame, pass.generation, pass.view, ordinal, object, method, caller, pass.carrier, carrier_readable,
           Hex(carrier_data, 64), source_matches, manager, Hex(packet, 16), packet_readable, packet_matches, slot,
           transform, readable, transform_unchanged, Hex(matrix, 80), m.matched ? uint32_t(m.part) : 0u, pass.valid,
           path, pass.applied != applied_before);
}

}  // namespace

std::string ReadExportName(const uint8_t* base, uint32_t address) {
  if (address == 0) return {};
  std::string name;
  for (uint32_t block = 0; block < 4; ++block) {
    const uint64_t start = uint64_t(address) + 32 * block;
    uint8_t bytes[32];
    size_t available = 0;
    if (start + 32 <= 0x1'0000'0000ull && ReadGuest(base, uint32_t(start), bytes, 32)) {
      available = 32;
    } else {
      while (available < 32 && start + available < 0x1'0000'0000ull &&
             ReadGuest(base, uint32_t(start + available), bytes + available, 1)) {
        ++available;
      }
    }
    for (size_t i = 0; i < available; ++i) {
      if (bytes[i] == 0) return name;
      if (bytes[i] < 32 || bytes[i] > 126) return {};
      name.push_back(char(bytes[i]));
    }
    if (available < 32) return {};  // an unreadable byte ends the name unsuccessfully
  }
  return {};
}

ScopeMatch MatchMeterScope(const QelScopeEntry* entries, uint64_t count, bool valid) {
  if (!valid || count < 4) return {};
  for (uint64_t i = 3; i < count; ++i) {
    const QelScopeEntry &hud = entries[i - 3], &stamina = entries[i - 2], &meter = entries[i - 1];
    if (!(hud.role == MovieRole::kMainHud && hud.exported && stamina.role == MovieRole::kStaminaMeter &&
          stamina.exported && stamina.depth == 172 && meter.role == MovieRole::kGenericMeter && meter.exported &&
          meter.depth == 1 && hud.root != 0 && stamina.root != 0 && meter.root != 0 && hud.root != stamina.root &&
          hud.root != meter.root && stamina.root != meter.root)) {
      continue;
    }
    for (uint64_t j = i; j < count; ++j) {
      if (entries[j].role != MovieRole::kGenericMeter || entries[j].root != meter.root) return {};
    }
    static constexpr struct {
      int32_t index;
      uint32_t depth;
      MeterPart part;
    } kParts[] = {{13, 24, MeterPart::kMask},
                  {26, 30, MeterPart::kRight},
                  {21, 34, MeterPart::kBody},
                  {27, 39, MeterPart::kLeft},
                  {40, 43, MeterPart::kNotch}};
    for (const auto& p : kParts) {
      if (entries[i].index == p.index && entries[i].depth == p.depth) {
        return {p.part, uint32_t(i - 1), uint32_t(i), true};
      }
    }
    return {};
  }
  return {};
}

void BeginQelHudProbe() {
  if (!QelProbeEnabled()) return;
  ThreadPasses& passes = t_passes;
  passes.saved.push_back(std::make_unique<QelProbePass>(std::move(passes.current)));
  passes.current = QelProbePass();
  const SplitPass s = CurrentSplitPass();
  if (!s.present) return;
  const bool log = s.frame < 4 || s.frame % 120 == 0;
  if (!log && !StaminaPreviewEnabled()) return;
  QelProbePass& pass = passes.current;
  pass.frame = s.frame;
  pass.generation = s.generation;
  pass.view = s.view;
  pass.log = log;
  pass.active = true;
}

void EndQelHudProbe() {
  ThreadPasses& passes = t_passes;
  if (!QelProbeEnabled() || passes.saved.empty()) return;
  const QelProbePass& p = passes.current;
  if (p.active && p.log) {
    ZIV_INFO(ziv::log::core(),
             "coop qel pass: frame={} generation={} view={} adapters={} captured={} nodes={} node_captured={} "
             "carriers={} limit={} override=false",
             p.frame, p.generation, p.view, p.adapters, p.captured, p.nodes, p.node_captured, p.carriers, kLogLimit);
    ZIV_INFO(ziv::log::core(),
             "coop qel scopepass: frame={} generation={} view={} pushes={} pops={} valid={} balanced={} selected={} "
             "mask={} right={} body={} left={} notch={} override=false",
             p.frame, p.generation, p.view, p.pushes, p.pops, p.valid, p.valid && p.count == 0, p.selected,
             p.part_counts[0], p.part_counts[1], p.part_counts[2], p.part_counts[3], p.part_counts[4]);
    if (StaminaPreviewEnabled()) {
      ZIV_INFO(ziv::log::core(),
               "coop qel previewpass: frame={} generation={} view={} applied={} skipped={} override={}", p.frame,
               p.generation, p.view, p.applied, p.skipped, p.applied != 0);
    }
  }
  passes.current = std::move(*passes.saved.back());
  passes.saved.pop_back();
}

}  // namespace aerolith::coop

using aerolith::coop::Pass;

// Node begin (r4 the node), two entry points of the same behaviour.
PPC_FUNC(sub_8268C568) {
  if (aerolith::coop::QelProbeEnabled()) aerolith::coop::ObserveNode(base, ctx.r4.u32);
  sub_8268C568_original(ctx, base);
}
PPC_FUNC(sub_8268C670) {
  if (aerolith::coop::QelProbeEnabled()) aerolith::coop::ObserveNode(base, ctx.r4.u32);
  sub_8268C670_original(ctx, base);
}

// Node end (r4 the node).
PPC_FUNC(sub_82685290) {
  const uint32_t node = ctx.r4.u32;
  sub_82685290_original(ctx, base);
  aerolith::coop::QelProbePass& pass = Pass();
  if (!aerolith::coop::QelProbeEnabled() || !pass.active) return;
  if (pass.valid && pass.count > 0 && pass.stack[pass.count - 1].node == node) {
    pass.count -= 1;
  } else {
    pass.valid = false;
  }
  pass.pops += 1;
}

// The carrier of the current draw (r3), kept while it runs.
PPC_FUNC(sub_826ACD18) {
  aerolith::coop::QelProbePass& pass = Pass();
  if (!aerolith::coop::QelProbeEnabled() || !pass.active) return sub_826ACD18_original(ctx, base);
  const uint32_t saved = pass.carrier;
  pass.carrier = ctx.r3.u32;
  pass.carriers += 1;
  struct Restore {
    uint32_t saved;
    ~Restore() { Pass().carrier = saved; }
  } restore{saved};
  sub_826ACD18_original(ctx, base);
}

// A packet draw (r3 the object, r4 and r5 its arguments).
PPC_FUNC(sub_826D1648) { aerolith::coop::DrawPacket(ctx, base); }
