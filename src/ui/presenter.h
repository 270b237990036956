// What puts pixels into a window: a presenter paints the guest's output and then its UI drawers (the debug
// overlays) on the UI thread, and a graphics provider makes presenters and immediate drawers for one graphics API.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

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

class Presenter {
 public:
  virtual ~Presenter();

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

 private:
  std::multimap<int32_t, UIDrawer*> ui_drawers_;
  mutable std::mutex paint_mutex_;
  std::condition_variable painted_cv_;
  uint64_t paint_count_ = 0;
  bool paint_requested_ = false;
};

class GraphicsProvider {
 public:
  virtual ~GraphicsProvider() = default;
  virtual std::unique_ptr<Presenter> CreatePresenter() = 0;
  virtual std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() = 0;
};

}  // namespace ziv::ui
