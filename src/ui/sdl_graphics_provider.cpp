/*
 * Draws frames and UI geometry with an SDL software renderer that lives as long as the presenter's
 * binding to a window. SetWindowSurface creates the renderer, PaintFrame clears, draws and
 * presents with it, and SDLImmediateDrawer borrows it from its presenter. A UI drawer's geometry
 * goes through Begin, Draw and End, between the clear and the present.
 */
#include "ui/sdl_graphics_provider.h"

#include <SDL2/SDL.h>

#include "base/logging.h"
#include "ui/window.h"

namespace ziv::ui {
namespace {

// Owns the SDL texture it is given and destroys it with itself.
class SDLImmediateTexture final : public ImmediateTexture {
 public:
  SDLImmediateTexture(SDL_Texture* texture, uint32_t width, uint32_t height)
      : ImmediateTexture(width, height), texture_(texture) {}
  ~SDLImmediateTexture() override { SDL_DestroyTexture(texture_); }
  SDL_Texture* texture() const { return texture_; }

 private:
  SDL_Texture* texture_;
};

}  // namespace

SDLPresenter::SDLPresenter(HostGpuLossCallback host_gpu_loss_callback)
    : Presenter(std::move(host_gpu_loss_callback)) {}

SDLPresenter::~SDLPresenter() {
  if (renderer_) SDL_DestroyRenderer(renderer_);
}

bool SDLPresenter::SetWindowSurface(Window* window) {
  // Binding the same window again creates nothing and reports whether a renderer exists. After a
  // failed creation window_ stays set, so a new attempt needs another window or null in between.
  if (window == window_) return renderer_ != nullptr || !window;
  if (renderer_) {
    SDL_DestroyRenderer(renderer_);
    renderer_ = nullptr;
  }
  window_ = window;
  if (!window) return true;
  renderer_ = SDL_CreateRenderer(window->sdl_window(), -1, SDL_RENDERER_SOFTWARE);
  if (!renderer_) {
    ZIV_ERROR(log::core(), "SDL_CreateRenderer: {}", SDL_GetError());
    return false;
  }
  // Geometry without a texture blends by the renderer's mode; textured geometry uses the mode set
  // on its texture.
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  return true;
}

void SDLPresenter::PaintFrame() {
  if (!renderer_ || !window_) return;
  SDL_SetRenderDrawColor(renderer_, clear_color_[0], clear_color_[1], clear_color_[2], clear_color_[3]);
  SDL_RenderClear(renderer_);
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  PaintGuestOutput(renderer_, w, h);
  // The context carries no immediate drawer, so a UI drawer must bring its own.
  UIDrawContext context{this, nullptr, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  DrawUIDrawers(context);
  SDL_RenderPresent(renderer_);
}

SDL_Renderer* SDLImmediateDrawer::CurrentRenderer() const {
  auto* sdl_presenter = dynamic_cast<SDLPresenter*>(presenter());
  return sdl_presenter ? sdl_presenter->renderer() : nullptr;
}

std::unique_ptr<ImmediateTexture> SDLImmediateDrawer::CreateTexture(uint32_t width, uint32_t height,
                                                                    const uint8_t* rgba) {
  SDL_Renderer* renderer = CurrentRenderer();
  if (!renderer) return nullptr;
  // ABGR8888 names a packed 32-bit value, which on a little-endian machine lies in memory as the
  // bytes R, G, B, A.
  SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC,
                                           static_cast<int>(width), static_cast<int>(height));
  if (!texture) {
    ZIV_ERROR(log::core(), "SDL_CreateTexture: {}", SDL_GetError());
    return nullptr;
  }
  // The last argument is the row pitch in bytes: a texture 256 pixels wide has rows of 1024.
  SDL_UpdateTexture(texture, nullptr, rgba, static_cast<int>(width * 4));
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  return std::make_unique<SDLImmediateTexture>(texture, width, height);
}

// The renderer is looked up once per Begin; outside Begin and End drawing_ is null and Draw
// returns at once.
void SDLImmediateDrawer::Begin(UIDrawContext& context) { drawing_ = CurrentRenderer(); }

void SDLImmediateDrawer::Draw(const ImmediateDraw& draw) {
  if (!drawing_ || draw.vertex_count <= 0) return;
  // An empty or inverted rectangle means no clipping. Left 10 and right 110 give a clip 100 pixels
  // wide.
  if (draw.clip_right > draw.clip_left && draw.clip_bottom > draw.clip_top) {
    SDL_Rect clip{draw.clip_left, draw.clip_top, draw.clip_right - draw.clip_left, draw.clip_bottom - draw.clip_top};
    SDL_RenderSetClipRect(drawing_, &clip);
  } else {
    SDL_RenderSetClipRect(drawing_, nullptr);
  }
  // The cast is unchecked, so the texture must come from this class's CreateTexture.
  auto* texture = static_cast<SDLImmediateTexture*>(draw.texture);
  const auto* v = draw.vertices;
  const int stride = sizeof(ImmediateVertex);
  // Position, colour and texture coordinates are interleaved in one vertex array, so all three
  // share its stride. Without indices the vertices are taken in sequence.
  SDL_RenderGeometryRaw(drawing_, texture ? texture->texture() : nullptr, &v->x, stride,
                        reinterpret_cast<const SDL_Color*>(&v->color), stride, &v->u, stride, draw.vertex_count,
                        draw.indices, draw.indices ? draw.index_count : 0, sizeof(uint16_t));
}

void SDLImmediateDrawer::End() {
  // Lifts the last draw's clip so that it does not cut off what is drawn next.
  if (drawing_) SDL_RenderSetClipRect(drawing_, nullptr);
  drawing_ = nullptr;
}

}  // namespace ziv::ui
