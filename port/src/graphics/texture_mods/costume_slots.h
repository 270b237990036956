// The three custom costume slots: folders of replacement textures under <replacement folder>/Suits/Slot4..6,
// the selected slot with its change generation, and each slot's name and cape setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace aerolith::texture_mods {

class TextureMods;

// A folder setting as a path: empty stays empty, an absolute path stays, a relative one is taken from the
// program's folder.
std::filesystem::path ResolveModsFolder(const std::string& text);
// <replacement folder>/Suits/Slot<slot + 3>; empty when the replacement folder setting is empty.
std::filesystem::path CustomSlotFolder(uint32_t slot);
// The value of a key of the slot's costume.toml in TOML form (a string keeps its quotes); empty when absent.
std::string ReadCostumeTomlValue(uint32_t slot, const std::string& key);
std::string CustomCostumeName(uint32_t slot);
bool IsCostumeCapeShown(uint32_t slot);
void SetCostumeCapeShown(uint32_t slot, bool shown);
void SetCustomCostume(uint32_t slot);
void LoadSelectedCostume();
// Selected slot in the low 32 bits, change generation in the high 32 bits.
uint64_t CurrentCustomCostume();
bool CustomCostumesEnabled();
// The slot's store (slot 1 to 3), built for all three on the first call.
TextureMods& CostumeMods(int slot);

uint32_t CustomCostumeGeneration();
bool IsHiddenCapeTexture(uint64_t key);

}  // namespace aerolith::texture_mods
