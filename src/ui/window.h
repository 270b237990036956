// The game window: an SDL window with listeners for its events and input, the presenter that paints it, and its
// size in physical pixels and at the base DPI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/window_listener.h"

struct SDL_Window;
union SDL_Event;

namespace ziv::ui {

class Presenter;
class WindowedAppContext;

class Window {
 public:
  enum class State : uint32_t {
    kNotOpened = 0,
    kOpen = 1,
    kMinimized = 2,
    kMaximized = 3,
    kFullscreen = 4,
    kClosed = 5,
  };
  static constexpr uint32_t kBaseDpi = 96;

  // Makes the (hidden) window; empty when the platform refuses it or the context is not an SDL one.
  static std::unique_ptr<Window> Create(WindowedAppContext& app_context, std::string_view title, uint32_t width,
                                        uint32_t height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowedAppContext& app_context() const { return app_context_; }
  SDL_Window* sdl_window() const { return sdl_window_; }
  uint32_t sdl_window_id() const { return sdl_window_id_; }

  const std::string& title() const { return title_; }
  void SetTitle(std::string_view title);

  void AddListener(WindowListener* listener);
  void RemoveListener(WindowListener* listener);
  // Input listeners with a higher order value hear an event first; a handled key event goes no further.
  void AddInputListener(WindowInputListener* listener, int32_t order);
  void RemoveInputListener(WindowInputListener* listener);

  bool IsFullscreen() const { return fullscreen_; }
  void SetFullscreen(bool fullscreen);

  // Shows the window; false when it could not be shown.
  bool Open();
  State state() const { return state_; }

  Presenter* presenter() const { return presenter_; }
  void SetPresenter(Presenter* presenter);

  // Client area in physical pixels (0 unless open), and the display's DPI (0 when the platform does not say).
  uint32_t GetActualPhysicalWidth() const;
  uint32_t GetActualPhysicalHeight() const;
  uint32_t GetDpi() const;
  static constexpr uint32_t GetBaseDpi() { return kBaseDpi; }

  // Event dispatch from the message loop (UI thread).
  void HandleSdlEvent(const SDL_Event& event);
  // The user (or the system) asks the window to close.
  void RequestClose();
  // Paints through the presenter, if any.
  void Paint();

 private:
  Window(WindowedAppContext& app_context, SDL_Window* sdl_window, std::string title);
  void HandleWindowEvent(const SDL_Event& event);
  void DispatchKey(const SDL_Event& event, bool down);
  template <typename Fn>
  void ForEachListener(Fn&& fn);
  template <typename Fn>
  void ForEachInputListener(Fn&& fn);

  WindowedAppContext& app_context_;
  SDL_Window* sdl_window_;
  uint32_t sdl_window_id_;
  std::string title_;
  std::vector<WindowListener*> listeners_;
  std::vector<std::pair<int32_t, WindowInputListener*>> input_listeners_;
  bool fullscreen_ = false;
  State state_ = State::kNotOpened;
  Presenter* presenter_ = nullptr;
};

}  // namespace ziv::ui
