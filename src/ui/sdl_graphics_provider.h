// Presentation through SDL's 2D renderer (its software back end, so that it draws the same on a plain X server,
// under Xvfb and with the dummy driver): the runtime's presenter and immediate drawer when the graphics
// system brings no API of its own.
#pragma once

#include <array>
#include <memory>

#include "ui/immediate_drawer.h"
#include "ui/presenter.h"

struct SDL_Renderer;

namespace ziv::ui {

class SDLPresenter : public Presenter {
 public:
  explicit SDLPresenter(HostGpuLossCallback host_gpu_loss_callback = {});
  ~SDLPresenter() override;

  bool SetWindowSurface(Window* window) override;
  SDL_Renderer* renderer() const { return renderer_; }
  Window* window() const { return window_; }

  // Colour of the frame behind the UI (RGBA).
  void SetClearColor(std::array<uint8_t, 4> rgba) { clear_color_ = rgba; }

 protected:
  void PaintFrame() override;
  // Draws the guest's output between the clear and the UI drawers; the base has none.
  virtual void PaintGuestOutput(SDL_Renderer* renderer, int width, int height) {}

 private:
  Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::array<uint8_t, 4> clear_color_{16, 18, 24, 255};
};

class SDLImmediateDrawer final : public ImmediateDrawer {
 public:
  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height, const uint8_t* rgba) override;
  void Begin(UIDrawContext& context) override;
  void Draw(const ImmediateDraw& draw) override;
  void End() override;

 private:
  SDL_Renderer* CurrentRenderer() const;
  SDL_Renderer* drawing_ = nullptr;
};

class SDLGraphicsProvider final : public GraphicsProvider {
 public:
  std::unique_ptr<Presenter> CreatePresenter(HostGpuLossCallback host_gpu_loss_callback = {}) override {
    return std::make_unique<SDLPresenter>(std::move(host_gpu_loss_callback));
  }
  std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() override { return std::make_unique<SDLImmediateDrawer>(); }
};

}  // namespace ziv::ui
