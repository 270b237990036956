// Draws textured triangle lists into the presenter's current frame: what the UI layers (ImGui) are drawn with.
#pragma once

#include <cstdint>
#include <memory>

namespace ziv::ui {

class Presenter;
struct UIDrawContext;

class ImmediateTexture {
 public:
  virtual ~ImmediateTexture() = default;
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 protected:
  ImmediateTexture(uint32_t width, uint32_t height) : width_(width), height_(height) {}

 private:
  uint32_t width_, height_;
};

// One vertex: position in pixels, texture coordinate, colour as RGBA bytes in memory order.
struct ImmediateVertex {
  float x, y;
  float u, v;
  uint32_t color;
};
static_assert(sizeof(ImmediateVertex) == 20);

struct ImmediateDraw {
  const ImmediateVertex* vertices = nullptr;
  int32_t vertex_count = 0;
  const uint16_t* indices = nullptr;  // null: the vertices in order
  int32_t index_count = 0;
  ImmediateTexture* texture = nullptr;  // null: untextured
  // Scissor rectangle in pixels; empty (all 0) for none.
  int32_t clip_left = 0, clip_top = 0, clip_right = 0, clip_bottom = 0;
};

class ImmediateDrawer {
 public:
  virtual ~ImmediateDrawer() = default;

  void SetPresenter(Presenter* presenter) { presenter_ = presenter; }
  Presenter* presenter() const { return presenter_; }

  // Null when the drawer has no surface to make textures for yet.
  virtual std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height, const uint8_t* rgba) = 0;
  virtual void Begin(UIDrawContext& context) = 0;
  virtual void Draw(const ImmediateDraw& draw) = 0;
  virtual void End() = 0;

 private:
  Presenter* presenter_ = nullptr;
};

}  // namespace ziv::ui
