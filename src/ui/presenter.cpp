/*
 * Does the part of presenting that is the same for every graphics API, while derived classes
 * supply PaintFrame and RefreshGuestOutputImpl. A thread in RequestPaintAndWait sleeps until
 * Paint, on the UI thread, raises paint_count_ under paint_mutex_ and signals painted_cv_.
 */
#include "ui/presenter.h"

#include <chrono>

namespace ziv::ui {

Presenter::Presenter(HostGpuLossCallback host_gpu_loss_callback)
    : host_gpu_loss_callback_(std::move(host_gpu_loss_callback)) {}

Presenter::~Presenter() = default;

bool Presenter::RefreshGuestOutput(uint32_t frontbuffer_width, uint32_t frontbuffer_height, uint32_t display_width,
                                   uint32_t display_height, std::function<bool(GuestOutputRefreshContext&)> refresher) {
  if (!refresher || !frontbuffer_width || !frontbuffer_height || !display_width || !display_height ||
      frontbuffer_width > kMaxGuestOutputSize || frontbuffer_height > kMaxGuestOutputSize) {
    return false;
  }
  return RefreshGuestOutputImpl(frontbuffer_width, frontbuffer_height, display_width, display_height, refresher);
}

void Presenter::ReportHostGpuLoss(bool is_responsible, bool from_ui_thread) {
  // exchange returns the old value, so when several threads report a loss at once, just one gets
  // past this line.
  if (host_gpu_lost_.exchange(true)) return;
  if (host_gpu_loss_callback_) host_gpu_loss_callback_(is_responsible, from_ui_thread);
}

void Presenter::AddUIDrawer(UIDrawer* drawer, int32_t order) {
  // Removing first keeps a drawer in the list at most once; adding it again moves it to the new
  // order.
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
  // The multimap sorts by order, and drawers of equal order run in the sequence they were added.
  for (auto& [order, drawer] : ui_drawers_) drawer->Draw(context);
}

void Presenter::Paint() {
  // The frame is painted without the lock, so callers of paint_count() do not wait for it.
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
  // Comparing counts guards against spurious wake-ups: with seen at 7, the wait ends once the
  // count is 8.
  uint64_t seen = paint_count_;
  paint_requested_ = true;
  return painted_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return paint_count_ != seen; });
}

}  // namespace ziv::ui
