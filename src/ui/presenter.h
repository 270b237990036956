// What puts pixels into a window: a presenter paints the guest's output and then its UI drawers (the debug
// overlays) on the UI thread, and a graphics provider makes presenters and immediate drawers for one graphics API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ziv::ui {

class ImmediateDrawer;
class Presenter;
class Window;

struct UIDrawContext {
  Presenter* presenter;
  ImmediateDrawer* immediate_drawer;
  uint32_t width;   // pixels
  uint32_t height;  // pixels
};

class UIDrawer {
 public:
  virtual ~UIDrawer() = default;
  virtual void Draw(UIDrawContext& context) = 0;
};

// What a guest output refresher is given: the API presenter's derived context carries the texture to write; the
// refresher says here whether the frame it wrote has at most 8 bits per channel.
class GuestOutputRefreshContext {
 public:
  explicit GuestOutputRefreshContext(bool& is_8bpc_out) : is_8bpc_out_(is_8bpc_out) {}
  virtual ~GuestOutputRefreshContext() = default;
  bool& is_8bpc_out() const { return is_8bpc_out_; }

 private:
  bool& is_8bpc_out_;
};

// An image read back from the host GPU: `height` rows of `stride` bytes.
struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t stride = 0;
  std::vector<uint8_t> data;
};

// Told once when the host GPU (device) is lost: whether this presenter's own use of the device found the loss,
// and whether the call is made on the UI thread.
using HostGpuLossCallback = std::function<void(bool is_responsible, bool from_ui_thread)>;

class Presenter {
 public:
  // Larger guest output sizes are refused (the texture size limit of the APIs).
  static constexpr uint32_t kMaxGuestOutputSize = 16384;

  explicit Presenter(HostGpuLossCallback host_gpu_loss_callback = {});
  virtual ~Presenter();

  // Hands the presenter a new guest frame. When the presenter takes it, it calls `refresher` on the calling thread
  // before returning, with a context of its API that holds the output texture of frontbuffer_width x
  // frontbuffer_height; the refresher writes the frame into it and returns true. The frame is shown with the aspect
  // of display_width x display_height. False when the sizes are 0 or too large (the refresher is not called),
  // when this presenter shows no guest output, or when the refresher returned false (the previous frame stays).
  bool RefreshGuestOutput(uint32_t frontbuffer_width, uint32_t frontbuffer_height, uint32_t display_width,
                          uint32_t display_height, std::function<bool(GuestOutputRefreshContext&)> refresher);

  // The newest guest output as the presenter holds it, read back from the host GPU as R8G8B8A8 rows (R in the
  // lowest byte); false when there is none or it cannot be read.
  virtual bool CaptureGuestOutput(RawImage& image) { return false; }

  // Binds the presenter to a window's surface, or to none (UI thread).
  virtual bool SetWindowSurface(Window* window) = 0;

  // UI drawers are drawn in ascending order value after the guest's output.
  void AddUIDrawer(UIDrawer* drawer, int32_t order);
  void RemoveUIDrawer(UIDrawer* drawer);

  // Paints one frame now (UI thread).
  void Paint();
  uint64_t paint_count() const;

  // Asks the UI thread for a frame and waits until it has painted one or the wait times out (any thread but the UI
  // thread). False on a time-out.
  bool RequestPaintAndWait(uint32_t timeout_ms);
  bool paint_requested() const;

 protected:
  // The API's frame: clear, the drawers through DrawUIDrawers, then show it.
  virtual void PaintFrame() = 0;
  void DrawUIDrawers(UIDrawContext& context);

  // The API's part of RefreshGuestOutput, with the sizes checked.
  virtual bool RefreshGuestOutputImpl(uint32_t frontbuffer_width, uint32_t frontbuffer_height, uint32_t display_width,
                                      uint32_t display_height,
                                      const std::function<bool(GuestOutputRefreshContext&)>& refresher) {
    return false;
  }
  // Calls the host-GPU-loss callback, the first time only.
  void ReportHostGpuLoss(bool is_responsible, bool from_ui_thread);

 private:
  HostGpuLossCallback host_gpu_loss_callback_;
  std::atomic<bool> host_gpu_lost_{false};
  std::multimap<int32_t, UIDrawer*> ui_drawers_;
  mutable std::mutex paint_mutex_;
  std::condition_variable painted_cv_;
  uint64_t paint_count_ = 0;
  bool paint_requested_ = false;
};

class GraphicsProvider {
 public:
  virtual ~GraphicsProvider() = default;
  // A presenter that reports the loss of the host GPU through the callback (which may be empty).
  virtual std::unique_ptr<Presenter> CreatePresenter(HostGpuLossCallback host_gpu_loss_callback = {}) = 0;
  virtual std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() = 0;
};

}  // namespace ziv::ui
