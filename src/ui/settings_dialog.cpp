/*
 * Rebuilds the whole overlay from the setting registry and ListBinds on each draw, so a changed
 * value or binding shows in the next frame; nothing here edits them.
 */
#include "ui/settings_dialog.h"

#include <imgui.h>

#include <map>
#include <vector>

#include "cvar/cvar.h"
#include "ui/key_binds.h"

namespace ziv::ui {

SettingsDialog::SettingsDialog(ImGuiDrawer* drawer, std::filesystem::path config_path)
    : ImGuiDialog(drawer), config_path_(std::move(config_path)) {}

void SettingsDialog::OnDraw(ImGuiIO& io) {
  // The pivot (1, 0) places the window's top right corner: at a display width of 1280 its right
  // edge is at 1270. The condition leaves the window where the user later moves it.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 10.0f, 10.0f), ImGuiCond_FirstUseEver, ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(480.0f, io.DisplaySize.y * 0.6f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowBgAlpha(drawer()->style().overlay_alpha);
  if (ImGui::Begin("Settings", nullptr, ImGuiWindowFlags_NoSavedSettings)) {
    std::string path = config_path_.string();
    ImGui::Text("Configuration file: %s", path.empty() ? "(none)" : path.c_str());
    // Settings by category; the list does not change once the program runs.
    std::map<std::string, std::vector<const cvar::FlagEntry*>> categories;
    // The map sorts categories by name, while entries keep their registry order within each.
    for (const auto& entry : cvar::GetRegistry()) categories[entry.category].push_back(&entry);
    for (const auto& [category, entries] : categories) {
      if (!ImGui::CollapsingHeader(category.c_str())) continue;
      for (const cvar::FlagEntry* entry : entries) {
        std::string value = cvar::GetFlagByName(entry->name);
        ImGui::Text("%s = %s", entry->name.c_str(), value.c_str());
        // IsItemHovered asks about the item drawn last, so this must directly follow the Text
        // call.
        if (ImGui::IsItemHovered() && !entry->description.empty()) ImGui::SetTooltip("%s", entry->description.c_str());
      }
    }
    if (ImGui::CollapsingHeader("Key bindings", ImGuiTreeNodeFlags_DefaultOpen)) {
      for (const auto& bind : ListBinds()) {
        ImGui::Text("%-10s %s", bind.key_text.c_str(), bind.description.c_str());
      }
    }
  }
  // ImGui needs End even when Begin returned false.
  ImGui::End();
}

}  // namespace ziv::ui
