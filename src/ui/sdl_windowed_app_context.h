// The SDL2 application context: SDL video and events on the UI thread, the message loop that dispatches window
// events, runs posted functions and paints open windows at the display rate.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "ui/windowed_app_context.h"

union SDL_Event;

namespace ziv::ui {

class Window;

class SDLWindowedAppContext final : public WindowedAppContext {
 public:
  // Paint interval of open windows: the presenters' stand-in for the display's refresh.
  static constexpr uint32_t kPaintIntervalMs = 16;

  SDLWindowedAppContext();
  ~SDLWindowedAppContext() override;

  // Starts SDL's video and event subsystems; false when SDL has no usable video driver.
  bool Initialize();
  // Runs until QuitFromUIThread; returns the exit code that the quit request gave.
  int RunMainMessageLoop();

  // The name of the SDL video driver in use ("x11", "offscreen" ...), empty before Initialize.
  static const char* VideoDriverName();
  // Whether the video driver shows windows to a person (not an off-screen or dummy driver).
  static bool HasVisibleDisplay();

  void RegisterWindow(Window* window);
  void UnregisterWindow(Window* window);

 protected:
  void NotifyUILoopOfPendingFunctions() override;
  void PlatformQuitFromUIThread() override;

 private:
  void HandleEvent(const SDL_Event& event);
  void PaintWindows();

  bool initialized_ = false;
  uint32_t wake_event_type_ = 0;
  bool quit_ = false;
  std::unordered_map<uint32_t, Window*> windows_;
};

}  // namespace ziv::ui
