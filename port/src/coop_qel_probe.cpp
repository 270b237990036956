/*
 * Follows the nested movie nodes the game draws during one split-screen HUD pass, logs them on
 * chosen frames, and can move the parts of P2's stamina meter. BeginQelHudProbe opens a pass on
 * the current thread; the node hooks push and pop a scope stack, and the draw hooks match that
 * stack to learn which meter part is being drawn. In view 1, DrawMeterPart then draws from a
 * copied packet with a shifted matrix. It depends on the fill and notch under the meter's mask
 * having been seen earlier in the same pass. EndQelHudProbe logs totals and brings back the
 * enclosing pass.
 */
#include "coop_qel_probe.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/memory.h"
#include "coop_guest.h"
#include "coop_split.h"
#include "coop_split_render.h"
#include "coop_status.h"
#include "runtime/runtime.h"

PPC_EXTERN_FUNC(sub_8268C568_original);
PPC_EXTERN_FUNC(sub_8268C670_original);
PPC_EXTERN_FUNC(sub_82685290_original);
PPC_EXTERN_FUNC(sub_826ACD18_original);
PPC_EXTERN_FUNC(sub_826D1648_original);
PPC_EXTERN_FUNC(sub_826E08F8_original);

namespace aerolith::coop {

namespace {

// Applies separately to packets and to nodes, per pass; later ones are counted but not logged.
constexpr uint32_t kLogLimit = 256;
// A deeper nesting marks the pass invalid instead of writing past the stack.
constexpr uint64_t kStackLimit = 64;
constexpr uint32_t kManagerPointer = 0x829A23E0;
constexpr uint32_t kMatrixTablePointer = 0x829A158C;
// Holds a 16-bit big-endian index into the table of 80-byte matrix records.
constexpr uint32_t kMatrixSlot = 0x829A1598;

// What a movie's tables say: character addresses in index order, and those exported under a name
// RoleOf knows. Stays empty when the tables fail their checks.
struct MovieInfo {
  MovieRole role = MovieRole::kNone;
  std::vector<uint32_t> characters;
  std::vector<uint32_t> exported;
};

// The x positions that place the meter. The first two come from the meter's own definition, the
// drawn ones from nodes seen under the mask in this pass. Each has a found flag because 0 is a
// valid position.
struct MeterLayout {
  float fill_left = 0;
  bool fill_left_found = false;
  float notch = 0;
  bool notch_found = false;
  float drawn_fill = 0;
  bool drawn_fill_found = false;
  float drawn_notch = 0;
  bool drawn_notch_found = false;
  bool art_check = false;
};

struct NodeInfo {
  uint32_t character = 0, root = 0;
  // Place in the movie's character table, -1 when the character is not listed there.
  int32_t index = -1;
  MovieRole role = MovieRole::kNone;
  bool exported = false;
};

// All state of one HUD pass. The lookups are cached here and not globally, so guest memory that
// changes between passes is read afresh.
struct QelProbePass {
  uint64_t frame = 0;
  uint32_t generation = 0, view = 0;
  bool active = false, log = false;
  uint32_t adapters = 0, nodes = 0, carriers = 0, captured = 0, node_captured = 0, carrier = 0;
  uint32_t pushes = 0, pops = 0, selected = 0, applied = 0, skipped = 0;
  // Indexed by the part's enum value minus 1, in the order mask, right, body, left, notch.
  uint32_t part_counts[5] = {};
  QelScopeEntry stack[kStackLimit];
  uint64_t count = 0;
  // Once false it stays false for the pass: after one mismatch the stack no longer tells where a
  // draw belongs.
  bool valid = true;
  std::map<uint32_t, MovieInfo> movies;
  std::map<uint32_t, NodeInfo> nodes_seen;
  std::map<uint32_t, MeterLayout> meters;
};

// A pass can begin inside another on the same thread, so the outer ones wait in saved, the last
// one on top.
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

// The 64-bit sum cannot wrap: address 0xFFFFFFC0 with 64 bytes ends exactly at 4 GiB and passes,
// one byte more does not.
bool Fits(uint32_t address, uint64_t size) { return address != 0 && uint64_t(address) + size <= 0x1'0000'0000ull; }

MovieRole RoleOf(const std::string& name) {
  if (name == "Main_Hud") return MovieRole::kMainHud;
  if (name == "StaminaMeter") return MovieRole::kStaminaMeter;
  if (name == "GenericMeter") return MovieRole::kGenericMeter;
  return MovieRole::kNone;
}

// Reads and checks a movie once per pass. The returned reference stays good while further movies
// are added, because std::map does not move its elements.
const MovieInfo& Movie(const uint8_t* base, uint32_t root) {
  QelProbePass& pass = Pass();
  if (auto it = pass.movies.find(root); it != pass.movies.end()) return it->second;
  // The entry exists before the checks, so a movie that fails them is remembered as empty and not
  // read again in this pass.
  MovieInfo& movie = pass.movies[root];
  uint8_t header[64] = {};
  const bool readable = Fits(root, 64) && ReadGuest(base, root, header, sizeof(header));
  const uint32_t characters = Word(header, 28), table = Word(header, 32);
  const uint32_t exports = Word(header, 56), export_table = Word(header, 60);
  // The limits bound the two buffers below to 16 KiB and 1 KiB, whatever the header holds.
  if (readable && Word(header, 0) == 9 && characters >= 1 && characters <= 4096 && exports <= 128) {
    std::vector<uint8_t> raw(size_t(characters) * 4);
    // The first character has to be the movie itself; otherwise the table is not taken as one.
    if (exports != 0 && Fits(table, raw.size()) && ReadGuest(base, table, raw.data(), raw.size()) &&
        Word(raw.data(), 0) == root) {
      std::vector<uint8_t> entries(size_t(exports) * 8);
      if (Fits(export_table, entries.size()) && ReadGuest(base, export_table, entries.data(), entries.size())) {
        for (uint32_t i = 0; i < characters; ++i) movie.characters.push_back(Word(raw.data(), 4 * i));
        for (uint32_t e = 0; e < exports; ++e) {
          // An export entry is 8 bytes: the name's address, then the character's index.
          const MovieRole role = RoleOf(ReadExportName(base, Word(entries.data(), 8 * e)));
          const uint32_t index = Word(entries.data(), 8 * e + 4);
          if (index < characters && role != MovieRole::kNone) {
            // With several known names the last one sets the role, while each matching character
            // is kept as exported.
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
  // The first match gives the index; a character missing from the table keeps -1 and so cannot
  // match a meter part.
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

float ReadFloat(const uint8_t* base, uint32_t address) { return std::bit_cast<float>(ReadGuestU32(base, address)); }

// Finds where the meter's definition places its fill edge and notch. The entry is stored at once,
// so an early return leaves the flags false for the whole pass and DrawMeterPart leaves that meter
// alone.
MeterLayout& MeterLayoutFor(const uint8_t* base, const QelScopeEntry& entry) {
  QelProbePass& pass = Pass();
  if (auto it = pass.meters.find(entry.node); it != pass.meters.end()) return it->second;
  MeterLayout& layout = pass.meters[entry.node];
  const uint32_t c = entry.character;
  if (ReadGuestU32(base, c) != 5 || ReadGuestU32(base, c + 16) != 1) return layout;
  const MovieInfo& movie = Movie(base, entry.root);
  if (movie.characters.size() >= 24) {
    const uint32_t w = movie.characters[23];
    const float x0 = ReadFloat(base, w + 16), x1 = ReadFloat(base, w + 24);
    // Character 23 must be exactly 8 units wide, for example from x 0 to 8; any other art leaves
    // the flag false.
    layout.art_check = ReadGuestU32(base, w) == 1 && std::isfinite(x0) && std::isfinite(x1) && x1 - x0 == 8.0f;
  }
  const uint32_t d = ReadGuestU32(base, c + 20);
  const uint32_t count = ReadGuestU32(base, d), array = ReadGuestU32(base, d + 4);
  // Bounds the walk, since the count comes straight from guest memory.
  if (array == 0 || count < 1 || count > 512) return layout;
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t child = ReadGuestU32(base, array + 4 * j);
    if (child == 0) continue;
    const uint32_t kind = ReadGuestU32(base, child);
    // The name and x fields are used only for these two kinds and with bit 0x20 set.
    if ((kind != 9 && kind != 3) || !(ReadGuestU32(base, child + 4) & 0x20)) continue;
    const std::string name = ReadExportName(base, ReadGuestU32(base, child + 52));
    const float x = ReadFloat(base, child + 32);
    if (!std::isfinite(x)) continue;
    // If a name is placed more than once, the last finite x wins.
    if (name == "mFillLeft") layout.fill_left = x, layout.fill_left_found = true;
    if (name == "mNotch") layout.notch = x, layout.notch_found = true;
  }
  return layout;
}

// The fill and notch images inside the mask: where the game drew them in this pass.
void NoteDrawnPositions(const uint8_t* base) {
  // Runs just after a push, so the top entry is the node now beginning.
  QelProbePass& pass = Pass();
  const ScopeMatch m = MatchMeterScope(pass.stack, pass.count, pass.valid);
  if (!m.matched) return;
  MeterLayout& layout = MeterLayoutFor(base, pass.stack[m.meter_index]);
  // The top must lie below the mask; the mask node itself has no position to note.
  if (m.part != MeterPart::kMask || m.part_index + 1 >= pass.count) return;
  const QelScopeEntry& e = pass.stack[pass.count - 1];
  if (!e.transform_valid) return;
  // Index and depth together pick out the fill, and on the next line the notch.
  if (e.index == 11 && e.depth == 3) layout.drawn_fill = e.tx, layout.drawn_fill_found = true;
  if (e.index == 12 && e.depth == 5) layout.drawn_notch = e.tx, layout.drawn_notch_found = true;
}

// After a node's begin: the meter's 4x4 world matrix as the game's current matrix record holds it.
void CaptureMeterBasis(const uint8_t* base, uint32_t node) {
  QelProbePass& pass = Pass();
  // Only the node just pushed may take the matrix; if the top is another node, the record would
  // belong to the wrong entry.
  if (!pass.active || !pass.valid || pass.count == 0 || pass.stack[pass.count - 1].node != node) return;
  uint32_t table = 0;
  uint8_t slot_bytes[2];
  if (!ReadGuestU32(base, kMatrixTablePointer, &table) || table == 0 || !ReadGuest(base, kMatrixSlot, slot_bytes, 2)) {
    return;
  }
  // Computed in 64 bits, because slot 65535 adds over 5 million bytes and could pass the end of
  // the guest space.
  const uint64_t record = uint64_t(table) + (uint32_t(slot_bytes[0]) << 8 | slot_bytes[1]) * 80ull;
  uint8_t bytes[64];
  // 0xFFFFFFC0 is the last start that leaves room for 64 bytes.
  if (record > 0xFFFFFFC0u || !ReadGuest(base, uint32_t(record), bytes, sizeof(bytes))) return;
  QelScopeEntry& top = pass.stack[pass.count - 1];
  top.basis_valid = true;
  for (int i = 0; i < 16; ++i) {
    top.basis[i] = std::bit_cast<float>(Word(bytes, 4 * size_t(i)));
    // A single non-finite value makes the whole matrix unusable.
    top.basis_valid &= std::isfinite(top.basis[i]);
  }
}

// Pushes one scope entry for a node that is beginning and logs it within the limit. A node that
// cannot be read is pushed too, with default fields, so that its end still finds it on top.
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
    // The depth is a 16-bit big-endian value at offset 20.
    entry.depth = uint32_t(bytes[20]) << 8 | bytes[21];
    // A null transform address counts as read: the entry keeps its default values.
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
  // A null node or a full stack makes the pass invalid, and from then on nothing more is pushed.
  if (node == 0 || !pass.valid || pass.count == kStackLimit) {
    pass.valid = false;
  } else {
    pass.stack[pass.count++] = entry;
  }
  pass.pushes += 1;
  // Comes after the push, because it looks at the top of the stack.
  if (StaminaPreviewEnabled()) NoteDrawnPositions(base);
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

// Writes the stack from the outside in, as node:character:root:index:depth:role:exported joined by
// semicolons. The index is printed unsigned, so -1 shows as 4294967295.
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

// Counts and logs a packet draw around the game's own call, which runs exactly once on each path
// and with unchanged arguments.
void DrawPacket(PPCContext& ctx, uint8_t* base) {
  QelProbePass& pass = Pass();
  if (!QelProbeEnabled() || !pass.active) return sub_826D1648_original(ctx, base);
  const uint32_t ordinal = ++pass.adapters;
  const ScopeMatch m = MatchMeterScope(pass.stack, pass.count, pass.valid);
  if (m.matched) {
    pass.selected += 1;
    // Minus 1 because the array has no place for the value that means no part.
    pass.part_counts[uint32_t(m.part) - 1] += 1;
  }
  if (!pass.log || ordinal > kLogLimit) return sub_826D1648_original(ctx, base);
  pass.captured += 1;
  const std::string path = ScopePath(pass);
  // Compared after the call: a higher count means DrawMeterPart replaced a packet while this draw
  // ran.
  const uint32_t applied_before = pass.applied;
  // Copied now, since the call may overwrite these registers.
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
  // 0xFFFFFF9C leaves 100 bytes: the offset 84 plus the 16 read.
  const bool packet_readable = manager != 0 && manager <= 0xFFFFFF9Cu && ReadGuest(base, manager + 84, packet, 16);
  // Checks that the manager's packet holds the matrix address and the two arguments seen before
  // the call, in words 1 to 3.
  const bool packet_matches =
      packet_readable && Word(packet, 4) == transform && Word(packet, 8) == r4 && Word(packet, 12) == r5;
  uint8_t again[80];
  // Compares the record with the copy taken before the draw.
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

// One block for all threads, so its use is guarded by g_preview_mutex. 0 means none was allocated,
// and the preview then skips.
uint32_t g_scratch = 0;
std::mutex g_preview_mutex;
// Keeps a draw made from the private packet from being replaced a second time.
thread_local bool t_private_draw = false;

// Guest words are big-endian: 1 is stored as the bytes 00 00 00 01.
void PutWord(uint8_t* bytes, size_t offset, uint32_t value) {
  const uint32_t raw = __builtin_bswap32(value);
  std::memcpy(bytes + offset, &raw, 4);
}

// A part of P2's meter in P2's half: drawn from a private packet that puts it where P2's stamina places it.
void DrawMeterPart(PPCContext& ctx, uint8_t* base) {
  QelProbePass& pass = Pass();
  const ScopeMatch m = MatchMeterScope(pass.stack, pass.count, pass.valid);
  // The mask is left as the game draws it; only the visible parts are moved, and only in view 1.
  if (!StaminaPreviewEnabled() || !pass.active || pass.view != 1 || !m.matched || m.part == MeterPart::kMask ||
      t_private_draw) {
    return sub_826E08F8_original(ctx, base);
  }
  // The fallback once a part has been selected: the game's own draw, unchanged, plus a count for
  // the pass log.
  const auto skip = [&] {
    pass.skipped += 1;
    sub_826E08F8_original(ctx, base);
  };
  const StatusEntry p2 = TakeStatus(pass.generation, 1), p1 = TakeStatus(pass.generation, 0);
  const MeterLayout& layout = MeterLayoutFor(base, pass.stack[m.meter_index]);
  const QelScopeEntry& meter = pass.stack[m.meter_index];
  const QelScopeEntry& part = pass.stack[m.part_index];
  // Each input must be present and of the expected form. DesiredOffset assumes a scale of 10000,
  // and the shift is along x only, so a rotated or skewed part is refused. Only the body may be
  // stretched.
  if (g_scratch == 0 || !p1.valid || !p2.valid || p1.maximum != 10000 || p2.maximum != 10000 || !layout.art_check ||
      !layout.fill_left_found || !layout.notch_found || !layout.drawn_fill_found || !layout.drawn_notch_found ||
      !meter.basis_valid || !part.transform_valid || !(part.a > 0) || part.b != 0 || part.c != 0 ||
      (part.a != 1 && m.part != MeterPart::kBody)) {
    return skip();
  }
  // Ties the draw to the stack: the carrier must hold this object and belong to the meter's movie.
  if (ReadGuestU32(base, pass.carrier + 32) != ctx.r3.u32 || ReadGuestU32(base, pass.carrier + 4) != meter.root) {
    return skip();
  }
  // With the fill drawn at 10 and the notch at 194, the width is 200.
  const float width = layout.drawn_notch - layout.drawn_fill + 16;
  // The body's scale must agree with that width: for 200 it has to be 92, since 2 * 92 = 184 = 200
  // - 16. Written as a negated comparison so that a NaN skips as well.
  if (m.part == MeterPart::kBody && !(std::fabs(2 * part.a - (width - 16)) <= 0.001f)) return skip();
  float desired = 0;
  if (!DesiredOffset(m.part, p2.scaled, width, layout.fill_left, layout.notch, &desired)) return skip();
  const uint32_t packet_address = ctx.r4.u32;
  uint8_t packet[16], record[80];
  if (!ReadGuest(base, packet_address, packet, sizeof(packet)) ||
      !ReadGuest(base, Word(packet, 4), record, sizeof(record))) {
    return skip();
  }
  PrivatePacket copy;
  if (!BuildPrivatePacket(packet, record, g_scratch, desired, part.tx, meter.basis, &copy)) return skip();

  // Held from the write to the read-back, so another thread cannot change the shared block while
  // the draw uses it.
  std::lock_guard lock(g_preview_mutex);
  if (!WriteGuest(base, g_scratch, copy.bytes, sizeof(copy.bytes))) return skip();
  const uint64_t saved_r4 = ctx.r4.u64;
  // Gives r4 and the flag back on every way out, and before the lock is released, because it is
  // declared after it.
  struct Restore {
    PPCContext& ctx;
    uint64_t r4;
    ~Restore() {
      ctx.r4.u64 = r4;
      t_private_draw = false;
    }
  } restore{ctx, saved_r4};
  t_private_draw = true;
  ctx.r4.u64 = g_scratch;
  sub_826E08F8_original(ctx, base);
  pass.applied += 1;
  uint8_t packet_after[16], record_after[80], private_after[96];
  // Reads all three blocks again to confirm that the draw changed neither the game's packet and
  // matrix nor the private copy.
  const bool unchanged = ReadGuest(base, packet_address, packet_after, 16) && !std::memcmp(packet_after, packet, 16) &&
                         ReadGuest(base, Word(packet, 4), record_after, 80) && !std::memcmp(record_after, record, 80) &&
                         ReadGuest(base, g_scratch, private_after, 96) && !std::memcmp(private_after, copy.bytes, 96);
  if (!unchanged) ZIV_ERROR(ziv::log::core(), "coop qel preview failed: original/private packet readback");
  if (pass.log) {
    uint8_t basis[64];
    for (int i = 0; i < 16; ++i) PutWord(basis, 4 * size_t(i), std::bit_cast<uint32_t>(meter.basis[i]));
    ZIV_INFO(ziv::log::core(),
             "coop qel preview: frame={} generation={} view=1 ordinal={} role={} target={} current={} maximum={} "
             "scaled={} width={} start={} notch={} desired={} local={} basis={} original_packet={} "
             "original_matrix={} scratch={:08X} private={} unchanged={} override=true",
             pass.frame, pass.generation, pass.adapters, uint32_t(m.part), p2.id, p2.current, p2.maximum, p2.scaled,
             width, layout.fill_left, layout.notch, desired, part.tx, Hex(basis, 64), Hex(packet, 16),
             Hex(record, 80), g_scratch, Hex(copy.bytes, 96), unchanged);
  }
}

}  // namespace

void InstallStaminaPreview(ziv::Runtime* runtime) { InstallStaminaPreview(runtime ? &runtime->memory() : nullptr); }

void InstallStaminaPreview(ziv::memory::Memory* memory) {
  if (!StaminaPreviewEnabled()) return;
  // 96 bytes hold the 16-byte packet followed by its 80-byte matrix record.
  g_scratch = memory ? memory->SystemHeapAlloc(96, 32, ziv::memory::Memory::kSystemHeapVirtual) : 0;
}

// Places a part by the stamina fraction e, which is 0 up to 500 and 1 at 10000. For scaled 5250,
// width 200, fill_left 10 and notch 5, e is 0.5 and the shift f is -100: right 102, body -82, left
// -90, notch 105. The output is written only on success.
bool DesiredOffset(MeterPart part, int32_t scaled, float width, float fill_left, float notch, float* offset) {
  // Negative stamina is accepted and clamps to an empty meter; a value above the maximum is
  // refused.
  if (scaled > 10000 || !std::isfinite(fill_left) || !std::isfinite(notch) || !std::isfinite(width) ||
      width > 4096 || width <= 16) {
    return false;
  }
  const float e = std::clamp((float(scaled) - 500.0f) / 9500.0f, 0.0f, 1.0f);
  const float f = (1.0f - e) * -width;
  switch (part) {
    case MeterPart::kRight: *offset = width + fill_left - 8 + f; return true;
    case MeterPart::kBody: *offset = fill_left + 8 + f; return true;
    case MeterPart::kLeft: *offset = fill_left + f; return true;
    case MeterPart::kNotch: *offset = width * e + notch; return true;
    // The mask has no offset of its own.
    default: return false;
  }
}

// Builds a packet and matrix record that draw the part at desired instead of local. The difference
// is measured in the meter's own units, so it goes through the meter's world matrix first. On
// failure the output is left alone.
bool BuildPrivatePacket(const uint8_t (&packet)[16], const uint8_t (&record)[80], uint32_t scratch, float desired,
                        float local, const float (&basis)[16], PrivatePacket* out) {
  // The last test limits the move to 8192 units either way.
  if (scratch == 0 || uint64_t(scratch) + 96 > 0x1'0000'0000ull || !std::isfinite(desired) || !std::isfinite(local) ||
      Word(packet, 4) == 0 || !(std::fabs(desired - local) <= 8192.0f)) {
    return false;
  }
  float m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = std::bit_cast<float>(Word(record, 4 * size_t(i)));
    if (!std::isfinite(basis[i]) || !std::isfinite(m[i])) return false;
  }
  const float diff = desired - local;
  float t[4];
  for (int k = 0; k < 4; ++k) {
    // Adds the meter's x axis times the difference to the translation row. With an axis of (0.5,
    // 0, 0, 0), local 20 and desired 60, the part moves by 20 in x.
    t[k] = basis[k] * diff + m[12 + k];
    if (!std::isfinite(t[k])) return false;
  }
  PrivatePacket p{};
  std::memcpy(p.bytes, packet, 4);
  // Points the copied packet at the copied record, which starts 16 bytes into the scratch block.
  PutWord(p.bytes, 4, scratch + 16);
  std::memcpy(p.bytes + 8, packet + 8, 8);
  std::memcpy(p.bytes + 16, record, 48);
  // Of the record, only these four words differ from the game's; the 48 bytes before and the 16
  // after are copied as they are.
  for (int k = 0; k < 4; ++k) PutWord(p.bytes, 64 + 4 * size_t(k), std::bit_cast<uint32_t>(t[k]));
  std::memcpy(p.bytes + 80, record + 64, 16);
  *out = p;
  return true;
}

// Returns a terminated, printable ASCII name of up to 127 characters, and an empty string for
// anything else, so a bad address simply matches no known name.
std::string ReadExportName(const uint8_t* base, uint32_t address) {
  if (address == 0) return {};
  std::string name;
  for (uint32_t block = 0; block < 4; ++block) {
    const uint64_t start = uint64_t(address) + 32 * block;
    uint8_t bytes[32];
    size_t available = 0;
    // Reads 32 bytes at a time, which is cheaper than single bytes but can run past readable
    // memory; the fallback then takes the bytes one by one, so a short name at the very end is
    // still found.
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
      // A control or non-ASCII byte means this is not a name, so what was gathered is dropped.
      if (bytes[i] < 32 || bytes[i] > 126) return {};
      name.push_back(char(bytes[i]));
    }
    if (available < 32) return {};  // an unreadable byte ends the name unsuccessfully
  }
  // No terminator within 128 bytes.
  return {};
}

// Looks for the HUD, stamina and meter movies directly nested in that order, with the part as the
// next entry. At least four entries are needed, so i starts at 3 and names the part.
ScopeMatch MatchMeterScope(const QelScopeEntry* entries, uint64_t count, bool valid) {
  if (!valid || count < 4) return {};
  for (uint64_t i = 3; i < count; ++i) {
    const QelScopeEntry &hud = entries[i - 3], &stamina = entries[i - 2], &meter = entries[i - 1];
    // The three roots must be set and all different, so one movie cannot stand in for two levels.
    if (!(hud.role == MovieRole::kMainHud && hud.exported && stamina.role == MovieRole::kStaminaMeter &&
          stamina.exported && stamina.depth == 172 && meter.role == MovieRole::kGenericMeter && meter.exported &&
          meter.depth == 1 && hud.root != 0 && stamina.root != 0 && meter.root != 0 && hud.root != stamina.root &&
          hud.root != meter.root && stamina.root != meter.root)) {
      continue;
    }
    // The part and everything inside it must belong to the meter's movie; one foreign node refuses
    // the match.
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
    // Index and depth must both agree, so the same character placed at another depth is not taken
    // for a part.
    for (const auto& p : kParts) {
      if (entries[i].index == p.index && entries[i].depth == p.depth) {
        return {p.part, uint32_t(i - 1), uint32_t(i), true};
      }
    }
    // The first full nesting decides; no deeper one is searched for.
    return {};
  }
  return {};
}

// Starts a fresh pass and puts the current one aside. Each call needs one EndQelHudProbe on the
// same thread.
void BeginQelHudProbe() {
  if (!QelProbeEnabled()) return;
  ThreadPasses& passes = t_passes;
  // Done before the checks below, so a pass that stays inactive is still matched by its end.
  passes.saved.push_back(std::make_unique<QelProbePass>(std::move(passes.current)));
  passes.current = QelProbePass();
  const SplitPass s = CurrentSplitPass();
  if (!s.present) return;
  // Logs the first four frames and then each 120th.
  const bool log = s.frame < 4 || s.frame % 120 == 0;
  // The pass stays inactive when it would neither log nor preview, and the hooks then just
  // forward.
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
  // An end without a begin finds nothing saved and is ignored.
  if (!QelProbeEnabled() || passes.saved.empty()) return;
  const QelProbePass& p = passes.current;
  if (p.active && p.log) {
    ZIV_INFO(ziv::log::core(),
             "coop qel pass: frame={} generation={} view={} adapters={} captured={} nodes={} node_captured={} "
             "carriers={} limit={} override=false",
             p.frame, p.generation, p.view, p.adapters, p.captured, p.nodes, p.node_captured, p.carriers, kLogLimit);
    // Balanced means that each node begun was also ended, in order.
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
  // Read before the call, which may overwrite r4.
  const uint32_t node = ctx.r4.u32;
  // Pushed before the game's begin, so draws made inside it already see the node; the matrix is
  // captured after it, when the game has set its record.
  if (aerolith::coop::QelProbeEnabled()) aerolith::coop::ObserveNode(base, node);
  sub_8268C568_original(ctx, base);
  if (aerolith::coop::StaminaPreviewEnabled()) aerolith::coop::CaptureMeterBasis(base, node);
}
PPC_FUNC(sub_8268C670) {
  const uint32_t node = ctx.r4.u32;
  if (aerolith::coop::QelProbeEnabled()) aerolith::coop::ObserveNode(base, node);
  sub_8268C670_original(ctx, base);
  if (aerolith::coop::StaminaPreviewEnabled()) aerolith::coop::CaptureMeterBasis(base, node);
}

// Node end (r4 the node).
PPC_FUNC(sub_82685290) {
  const uint32_t node = ctx.r4.u32;
  // The game's end runs first, so anything it draws still finds the node on the stack.
  sub_82685290_original(ctx, base);
  aerolith::coop::QelProbePass& pass = Pass();
  if (!aerolith::coop::QelProbeEnabled() || !pass.active) return;
  // Only the top node may end. Any other order makes the pass invalid, and no more meter parts are
  // matched in it.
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
  // Draws can nest, so the outer carrier is put back afterwards and not just cleared.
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

// A part of the stamina meter (r3 the object, r4 its packet).
PPC_FUNC(sub_826E08F8) { aerolith::coop::DrawMeterPart(ctx, base); }
