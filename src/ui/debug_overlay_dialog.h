// The debug overlay: the guest's frame rate, frame time and presented frames, from the application's provider.
#pragma once

#include "ui/frame_stats.h"
#include "ui/imgui_drawer.h"

namespace ziv::ui {

class DebugOverlayDialog final : public ImGuiDialog {
 public:
  DebugOverlayDialog(ImGuiDrawer* drawer, FrameStatsProvider provider);
  void SetFrameStatsProvider(FrameStatsProvider provider) { provider_ = std::move(provider); }
  // What the overlay shows now (the provider's values, or zeros without one).
  FrameStats CurrentStats() const { return provider_ ? provider_() : FrameStats{}; }
  void OnDraw(ImGuiIO& io) override;

 private:
  FrameStatsProvider provider_;
};

}  // namespace ziv::ui
