#include "ui/sdl_windowed_app_context.h"

#include <SDL2/SDL.h>

#include <cstring>
#include <string>

#include "base/logging.h"
#include "ui/window.h"

namespace ziv::ui {

SDLWindowedAppContext::SDLWindowedAppContext() = default;

SDLWindowedAppContext::~SDLWindowedAppContext() {
  if (initialized_) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
}

bool SDLWindowedAppContext::Initialize() {
  if (initialized_) return true;
  // Without a display (and without a driver the user chose) the program runs headless on the dummy driver (whose
  // windows draw into memory without the GL set-up the off-screen driver makes);
  // probing the display drivers first would only print their complaints.
  const char* chosen = SDL_getenv("SDL_VIDEODRIVER");
  const char* x11 = SDL_getenv("DISPLAY");
  const char* wayland = SDL_getenv("WAYLAND_DISPLAY");
  if (!(chosen && *chosen) && !(x11 && *x11) && !(wayland && *wayland)) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
  }
  const bool display_named = (x11 && *x11) || (wayland && *wayland);
  bool started = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
  // A display named in the environment that cannot be opened (gone, or not ours): SDL would fail or quietly take
  // its off-screen driver. Run headless as without a display, and say so. A driver the user chose is taken as it is.
  if (!(chosen && *chosen) && display_named && (!started || !HasVisibleDisplay())) {
    // SDL's error text is the failure's only when the start failed; the off-screen fallback leaves stale text.
    const std::string why = started ? std::string() : std::string(" (") + SDL_GetError() + ")";
    if (started) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    started = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
    if (started) {
      ZIV_WARN(log::core(), "The display {} cannot be opened{}; running headless", x11 && *x11 ? x11 : wayland, why);
    }
  }
  if (!started) {
    ZIV_ERROR(log::core(), "SDL video could not be started: {}", SDL_GetError());
    return false;
  }
  uint32_t type = SDL_RegisterEvents(1);
  if (type == static_cast<uint32_t>(-1)) {
    ZIV_ERROR(log::core(), "SDL has no user event left for the UI thread");
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return false;
  }
  wake_event_type_ = type;
  initialized_ = true;
  ZIV_DEBUG(log::core(), "SDL video driver: {}", VideoDriverName());
  return true;
}

const char* SDLWindowedAppContext::VideoDriverName() {
  const char* name = SDL_GetCurrentVideoDriver();
  return name ? name : "";
}

bool SDLWindowedAppContext::HasVisibleDisplay() {
  const char* name = SDL_GetCurrentVideoDriver();
  if (!name) return false;
  return std::strcmp(name, "offscreen") != 0 && std::strcmp(name, "dummy") != 0 &&
         std::strcmp(name, "evdev") != 0;
}

void SDLWindowedAppContext::RegisterWindow(Window* window) { windows_[window->sdl_window_id()] = window; }

void SDLWindowedAppContext::UnregisterWindow(Window* window) { windows_.erase(window->sdl_window_id()); }

void SDLWindowedAppContext::NotifyUILoopOfPendingFunctions() {
  if (!initialized_) return;
  SDL_Event wake{};
  wake.type = wake_event_type_;
  SDL_PushEvent(&wake);
}

void SDLWindowedAppContext::PlatformQuitFromUIThread() {
  quit_ = true;
  NotifyUILoopOfPendingFunctions();
}

void SDLWindowedAppContext::HandleEvent(const SDL_Event& event) {
  if (event.type == wake_event_type_) {
    ExecutePendingFunctionsFromUIThread(false);
    return;
  }
  uint32_t window_id = 0;
  switch (event.type) {
    case SDL_QUIT: {
      // A quit request from the system (a signal, the session ending) closes every window the way its user would.
      if (windows_.empty()) {
        QuitFromUIThread();
        return;
      }
      auto windows = windows_;
      for (auto& [id, window] : windows) {
        if (windows_.count(id)) window->RequestClose();
      }
      return;
    }
    case SDL_WINDOWEVENT: window_id = event.window.windowID; break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: window_id = event.key.windowID; break;
    case SDL_TEXTINPUT: window_id = event.text.windowID; break;
    case SDL_MOUSEMOTION: window_id = event.motion.windowID; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: window_id = event.button.windowID; break;
    case SDL_MOUSEWHEEL: window_id = event.wheel.windowID; break;
    case SDL_DROPFILE: window_id = event.drop.windowID; break;
    default: return;
  }
  auto it = windows_.find(window_id);
  if (it != windows_.end()) it->second->HandleSdlEvent(event);
}

void SDLWindowedAppContext::PaintWindows() {
  auto windows = windows_;
  for (auto& [id, window] : windows) {
    if (windows_.count(id)) window->Paint();
  }
}

int SDLWindowedAppContext::RunMainMessageLoop() {
  if (!initialized_) return 1;
  uint64_t next_paint = SDL_GetTicks64() + kPaintIntervalMs;
  while (!quit_) {
    // Functions posted before the loop started (the deferred launch) run first.
    ExecutePendingFunctionsFromUIThread(false);
    if (quit_) break;
    uint64_t now = SDL_GetTicks64();
    int wait_ms = now >= next_paint ? 0 : static_cast<int>(next_paint - now);
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, wait_ms)) {
      do {
        HandleEvent(event);
        if (event.type == SDL_DROPFILE) SDL_free(event.drop.file);
      } while (!quit_ && SDL_PollEvent(&event));
    }
    if (quit_) break;
    now = SDL_GetTicks64();
    if (now >= next_paint) {
      PaintWindows();
      next_paint = now + kPaintIntervalMs;
    }
  }
  return exit_code();
}

}  // namespace ziv::ui
