// The console overlay: the most recent log lines of every category, from the log capture ring.
#pragma once

#include <memory>

#include "base/log_capture_sink.h"
#include "ui/imgui_drawer.h"

namespace ziv::ui {

class ConsoleDialog final : public ImGuiDialog {
 public:
  ConsoleDialog(ImGuiDrawer* drawer, std::shared_ptr<LogCaptureSink> sink);
  const std::shared_ptr<LogCaptureSink>& sink() const { return sink_; }
  void OnDraw(ImGuiIO& io) override;

 private:
  std::shared_ptr<LogCaptureSink> sink_;
  uint64_t last_total_ = 0;
};

}  // namespace ziv::ui
