#include "ui/presenter.h"

#include <chrono>

namespace ziv::ui {

Presenter::~Presenter() = default;

void Presenter::AddUIDrawer(UIDrawer* drawer, int32_t order) {
  RemoveUIDrawer(drawer);
  ui_drawers_.emplace(order, drawer);
}

void Presenter::RemoveUIDrawer(UIDrawer* drawer) {
  for (auto it = ui_drawers_.begin(); it != ui_drawers_.end(); ++it) {
    if (it->second == drawer) {
      ui_drawers_.erase(it);
      return;
    }
  }
}

void Presenter::DrawUIDrawers(UIDrawContext& context) {
  for (auto& [order, drawer] : ui_drawers_) drawer->Draw(context);
}

void Presenter::Paint() {
  PaintFrame();
  {
    std::lock_guard lock(paint_mutex_);
    ++paint_count_;
    paint_requested_ = false;
  }
  painted_cv_.notify_all();
}

uint64_t Presenter::paint_count() const {
  std::lock_guard lock(paint_mutex_);
  return paint_count_;
}

bool Presenter::paint_requested() const {
  std::lock_guard lock(paint_mutex_);
  return paint_requested_;
}

bool Presenter::RequestPaintAndWait(uint32_t timeout_ms) {
  std::unique_lock lock(paint_mutex_);
  uint64_t seen = paint_count_;
  paint_requested_ = true;
  return painted_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return paint_count_ != seen; });
}

}  // namespace ziv::ui
