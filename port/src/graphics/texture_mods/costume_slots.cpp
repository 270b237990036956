/*
 * Keeps the selected custom costume and each slot's name and cape setting. The lasting part lives
 * in small files under the replacement folder; what the renderer asks for is held in atomics, so
 * its queries read no files. SetCustomCostume is the only writer of the selection, and
 * LoadSelectedCostume sends the saved choice through it at launch. Slot 0 stands for no custom
 * costume, and slots 1 to 3 map to the folders Slot4 to Slot6.
 */
#include "graphics/texture_mods/costume_slots.h"

#include <toml++/toml.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/logging.h"
#include "filesystem/filesystem.h"
#include "graphics/texture_mods/texture_mods_runtime.h"

namespace aerolith::texture_mods {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCapeKey = 0xA5232A3184AA617Cull;

// Written by the guest thread that runs the game's UI, read by renderer threads: one word each.
std::atomic<bool> g_cape_hidden{false};
// Slot and generation share one word so that a single load gives a matching pair: slot 2 at
// generation 5 is 0x0000000500000002.
std::atomic<uint64_t> g_state{0};
std::atomic<bool> g_enabled{false};

fs::path ReplacementFolder() { return ResolveModsFolder(FLAGS_kx_texture_replace_dir_storage_()); }

bool ValidSlot(uint32_t slot) { return slot >= 1 && slot <= 3; }

}  // namespace

fs::path ResolveModsFolder(const std::string& text) {
  if (text.empty()) return {};
  fs::path path(text);
  if (path.is_absolute()) return path;
  return ziv::filesystem::GetExecutableFolder() / path;
}

fs::path CustomSlotFolder(uint32_t slot) {
  const fs::path folder = ReplacementFolder();
  if (folder.empty()) return {};
  return folder / "Suits" / ("Slot" + std::to_string(slot + 3));
}

std::string ReadCostumeTomlValue(uint32_t slot, const std::string& key) {
  const fs::path folder = CustomSlotFolder(slot);
  if (folder.empty()) return {};
  std::ifstream in(folder / "costume.toml", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  toml::table table;
  try {
    table = toml::parse(text.str());
  } catch (const toml::parse_error&) {
    return {};  // a damaged file gives the defaults
  }
  const toml::node* node = table.get(key);
  if (!node) return {};
  // A string keeps its double quotes as written, so the readers can tell "false" from false.
  if (const auto* text = node->as_string()) return '"' + text->get() + '"';
  // Other values are printed as the library writes them, so the boolean false becomes the bare
  // text false.
  std::ostringstream value;
  node->visit([&](const auto& leaf) { value << leaf; });
  return value.str();
}

std::string CustomCostumeName(uint32_t slot) {
  if (!ValidSlot(slot)) return {};
  const std::string value = ReadCostumeTomlValue(slot, "name");
  // Only a quoted string gives a name. "Red" has its closing quote at index 4 and yields three
  // characters; an empty string has it at index 1 and falls through to the default. The cut at 24
  // counts bytes, and a quote inside the name ends it.
  if (value.size() >= 2 && value[0] == '"') {
    const size_t close = value.find('"', 1);
    if (close != std::string::npos && close >= 2) return value.substr(1, std::min<size_t>(close - 1, 24));
  }
  return "Custom Suit " + std::to_string(slot + 3);
}

bool IsCostumeCapeShown(uint32_t slot) {
  if (!ValidSlot(slot)) return true;
  const fs::path folder = CustomSlotFolder(slot);
  if (!folder.empty()) {
    std::ifstream in(folder / ".cape-state");
    int state = -1;
    // The player's saved choice wins over costume.toml. Anything but 0 or 1 counts as no choice,
    // and the TOML value decides.
    if (in >> state && (state == 0 || state == 1)) return state == 1;
  }
  const std::string cape = ReadCostumeTomlValue(slot, "cape");
  // The cape is shown unless the value starts with a bare false; a quoted "false" starts with its
  // quote and does not hide it.
  return !(cape.size() >= 5 && cape.compare(0, 5, "false") == 0);
}

void SetCostumeCapeShown(uint32_t slot, bool shown) {
  if (!ValidSlot(slot)) return;
  const fs::path folder = CustomSlotFolder(slot);
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream out(folder / ".cape-state", std::ios::trunc);
  out << (shown ? "1" : "0") << '\n';
  out.flush();
  if (!out) return;  // the flag stays as it was
  // The flag describes the selected slot only. For another slot the file is enough, since
  // SetCustomCostume reads it when that slot is chosen.
  if (uint32_t(g_state.load()) == slot) g_cape_hidden.store(!shown);
}

void SetCustomCostume(uint32_t slot) {
  const uint64_t state = g_state.load();
  // Selecting the current slot again writes no file and leaves the generation alone, so nobody
  // sees a change that did not happen.
  if (slot > 3 || slot == uint32_t(state)) return;
  const fs::path folder = ReplacementFolder();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder / "Suits", ec);
    std::ofstream out(folder / "Suits" / "selected-slot.txt", std::ios::trunc);
    out << slot << '\n';
    out.flush();
    // A failed save is only reported; the selection still holds for this run.
    if (!out) ZIV_WARN(ziv::log::core(), "costumes: could not save selected slot");
  }
  // Stored before the new state, so a reader that already sees the new slot does not meet the old
  // slot's cape flag.
  g_cape_hidden.store(slot != 0 && !IsCostumeCapeShown(slot));
  const uint32_t generation = uint32_t(state >> 32) + 1;
  // The load above and this store are separate steps, so calls must not overlap, or one generation
  // would be lost.
  g_state.store(uint64_t(generation) << 32 | slot);
  ZIV_INFO(ziv::log::core(), "costumes: selected custom slot {}", slot);
}

void LoadSelectedCostume() {
  // Set before anything can return, so custom costumes count as enabled even when no selection was
  // saved.
  g_enabled.store(true);
  const fs::path folder = ReplacementFolder();
  if (folder.empty()) return;
  int64_t slot = 0;
  {
    std::ifstream in(folder / "Suits" / "selected-slot.txt");
    if (!(in >> slot)) return;
  }  // closed before the selection rewrites it
  // Reading into a signed 64-bit value lets -1 or 4294967297 be refused here instead of turning
  // into a valid slot by conversion.
  if (slot < 0 || slot > 3) return;
  SetCustomCostume(uint32_t(slot));
}

uint64_t CurrentCustomCostume() { return g_state.load(); }
bool CustomCostumesEnabled() { return g_enabled.load(); }
uint32_t CustomCostumeGeneration() { return uint32_t(g_state.load() >> 32); }
bool IsHiddenCapeTexture(uint64_t key) { return key == kCapeKey && g_cape_hidden.load(); }

// The slot must be 1 to 3; 0 has no store. The static initialiser runs once even when threads race
// for the first call, and the folder setting is fixed for all three stores at that moment.
TextureMods& CostumeMods(int slot) {
  static const std::array<TextureMods*, 3> stores = [] {
    std::array<TextureMods*, 3> made{};
    for (uint32_t s = 1; s <= 3; ++s) {
      TextureModsConfig config;
      config.replace_dir = CustomSlotFolder(s);
      config.replace_enabled = true;
      config.fixed_costume_names = true;
      auto* mods = new TextureMods(std::move(config));  // kept until the process ends
      mods->SetWarningSink([](const std::string& message) { ZIV_WARN(ziv::log::core(), "costumes: {}", message); });
      mods->SetInfoSink(
          [folder = s + 3](const std::string& message) { ZIV_INFO(ziv::log::core(), "costumes: slot {} {}", folder, message); });
      made[s - 1] = mods;
    }
    return made;
  }();
  return *stores[size_t(slot - 1)];
}

}  // namespace aerolith::texture_mods
