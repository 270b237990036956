/*
 * Turns SDL events for one window into this namespace's event objects and hands them to listeners:
 * window events in the order of registration, input events by descending order value. The state
 * kept by Open, RequestClose and the window events decides whether a size is reported and whether
 * Paint reaches the presenter. Create registers the window with the SDL context and the destructor
 * unregisters it, so the context must outlive the window. Listeners and the presenter are plain
 * pointers that this code does not delete.
 */
#include "ui/window.h"

#include <SDL2/SDL.h>

#include <algorithm>

#include "base/logging.h"
#include "ui/presenter.h"
#include "ui/sdl_windowed_app_context.h"

namespace ziv::ui {

std::unique_ptr<Window> Window::Create(WindowedAppContext& app_context, std::string_view title, uint32_t width,
                                       uint32_t height) {
  // Registration below needs the SDL type, so another kind of context gives null before an SDL
  // window is made.
  auto* sdl_context = dynamic_cast<SDLWindowedAppContext*>(&app_context);
  if (!sdl_context) return nullptr;
  // SDL needs a null-terminated string, which a string_view does not promise.
  std::string title_text(title);
  SDL_Window* sdl_window =
      SDL_CreateWindow(title_text.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, static_cast<int>(width),
                       static_cast<int>(height), SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!sdl_window) {
    ZIV_ERROR(log::core(), "SDL_CreateWindow: {}", SDL_GetError());
    return nullptr;
  }
  // From here the Window owns sdl_window and destroys it with itself.
  std::unique_ptr<Window> window(new Window(app_context, sdl_window, std::move(title_text)));
  sdl_context->RegisterWindow(window.get());
  return window;
}

Window::Window(WindowedAppContext& app_context, SDL_Window* sdl_window, std::string title)
    : app_context_(app_context),
      sdl_window_(sdl_window),
      sdl_window_id_(SDL_GetWindowID(sdl_window)),
      title_(std::move(title)) {}

// The presenter and the context let go while the SDL window still exists; destroying it comes last
// because the handle is dead afterwards.
Window::~Window() {
  if (presenter_) presenter_->SetWindowSurface(nullptr);
  if (auto* sdl_context = dynamic_cast<SDLWindowedAppContext*>(&app_context_)) sdl_context->UnregisterWindow(this);
  SDL_DestroyWindow(sdl_window_);
}

void Window::SetTitle(std::string_view title) {
  title_ = std::string(title);
  SDL_SetWindowTitle(sdl_window_, title_.c_str());
}

void Window::AddListener(WindowListener* listener) {
  // A listener added twice is kept once, so it hears an event once.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void Window::RemoveListener(WindowListener* listener) { std::erase(listeners_, listener); }

void Window::AddInputListener(WindowInputListener* listener, int32_t order) {
  // Removing first makes a second call for the same listener change its order instead of adding
  // another entry.
  RemoveInputListener(listener);
  // Goes before the first entry with a strictly lower order, so equal orders keep their order of
  // registration: with entries 10 and 0, a new 5 lands between them and a new 0 at the end.
  auto at = std::find_if(input_listeners_.begin(), input_listeners_.end(),
                         [order](const auto& entry) { return entry.first < order; });
  input_listeners_.insert(at, {order, listener});
}

void Window::RemoveInputListener(WindowInputListener* listener) {
  std::erase_if(input_listeners_, [listener](const auto& entry) { return entry.second == listener; });
}

template <typename Fn>
void Window::ForEachListener(Fn&& fn) {
  // A listener may remove itself while it is called.
  auto snapshot = listeners_;
  for (WindowListener* listener : snapshot) {
    // One that an earlier listener removed in this round is skipped, as its pointer may be dead;
    // one added in this round waits for the next event.
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) fn(*listener);
  }
}

template <typename Fn>
void Window::ForEachInputListener(Fn&& fn) {
  // The copy keeps the loop valid when a callback changes the list. A false result from fn ends
  // the round.
  auto snapshot = input_listeners_;
  for (auto& [order, listener] : snapshot) {
    if (!fn(*listener)) return;
  }
}

void Window::SetFullscreen(bool fullscreen) {
  if (fullscreen_ == fullscreen) return;
  fullscreen_ = fullscreen;
  SDL_SetWindowFullscreen(sdl_window_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  // Before opening, while minimized or after closing, just the flag changes; Open and the restored
  // event read it later. Leaving fullscreen gives kOpen, even if the window was maximized before.
  if (state_ == State::kOpen || state_ == State::kFullscreen || state_ == State::kMaximized) {
    state_ = fullscreen ? State::kFullscreen : State::kOpen;
  }
}

bool Window::Open() {
  // A window already shown, also a minimized one, is left alone and counts as success; a closed
  // one can be opened again.
  if (state_ != State::kNotOpened && state_ != State::kClosed) return true;
  SDL_ShowWindow(sdl_window_);
  state_ = fullscreen_ ? State::kFullscreen : State::kOpen;
  UIEvent e(this);
  ForEachListener([&](WindowListener& l) { l.OnOpened(e); });
  // Gives listeners their first size. state_ is already set, since the size getters return 0 for a
  // window that is not open.
  ForEachListener([&](WindowListener& l) { l.OnResize(e); });
  return true;
}

void Window::SetPresenter(Presenter* presenter) {
  if (presenter_ == presenter) return;
  // The old presenter lets go before the new one gets the window; passing null just detaches.
  if (presenter_) presenter_->SetWindowSurface(nullptr);
  presenter_ = presenter;
  if (presenter_) presenter_->SetWindowSurface(this);
}

uint32_t Window::GetActualPhysicalWidth() const {
  if (state_ == State::kNotOpened || state_ == State::kClosed) return 0;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &w, &h);
  return static_cast<uint32_t>(std::max(w, 0));
}

uint32_t Window::GetActualPhysicalHeight() const {
  if (state_ == State::kNotOpened || state_ == State::kClosed) return 0;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &w, &h);
  return static_cast<uint32_t>(std::max(h, 0));
}

uint32_t Window::GetDpi() const {
  int display = SDL_GetWindowDisplayIndex(sdl_window_);
  float ddpi = 0.0f;
  if (display < 0 || SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) != 0 || ddpi <= 0.0f) return 0;
  // Rounds to the nearest whole number: 95.6 gives 96.
  return static_cast<uint32_t>(ddpi + 0.5f);
}

void Window::RequestClose() {
  UIEvent e(this);
  bool allowed = true;
  // The call stands left of &&, so each listener is asked even after another has refused.
  ForEachListener([&](WindowListener& l) { allowed = l.OnCloseRequest(e) && allowed; });
  if (!allowed) return;
  // OnClosing runs while the window is still visible and its state unchanged, OnClosed after both
  // have changed. The SDL window itself lasts until the destructor.
  ForEachListener([&](WindowListener& l) { l.OnClosing(e); });
  SDL_HideWindow(sdl_window_);
  state_ = State::kClosed;
  ForEachListener([&](WindowListener& l) { l.OnClosed(e); });
}

void Window::Paint() {
  if (presenter_ && state_ != State::kNotOpened && state_ != State::kClosed && state_ != State::kMinimized) {
    presenter_->Paint();
  }
}

void Window::HandleWindowEvent(const SDL_Event& event) {
  UIEvent e(this, &event);
  switch (event.window.event) {
    case SDL_WINDOWEVENT_CLOSE:
      RequestClose();
      break;
    // SDL sends this for size changes made by the program as well as by the user, unlike
    // SDL_WINDOWEVENT_RESIZED.
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      ForEachListener([&](WindowListener& l) { l.OnResize(e); });
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      state_ = State::kMinimized;
      break;
    case SDL_WINDOWEVENT_MAXIMIZED:
      state_ = State::kMaximized;
      break;
    case SDL_WINDOWEVENT_RESTORED:
      // The event does not say what the window returns to, so the flag decides.
      state_ = fullscreen_ ? State::kFullscreen : State::kOpen;
      ForEachListener([&](WindowListener& l) { l.OnResize(e); });
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      ForEachListener([&](WindowListener& l) { l.OnGotFocus(e); });
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      ForEachListener([&](WindowListener& l) { l.OnLostFocus(e); });
      break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      ForEachListener([&](WindowListener& l) { l.OnMonitorUpdate(e); });
      // Sent on each change of display without comparing DPI values, so listeners may get the same
      // DPI again.
      ForEachListener([&](WindowListener& l) { l.OnDpiChanged(e); });
      break;
    default:
      break;
  }
}

void Window::DispatchKey(const SDL_Event& event, bool down) {
  const SDL_KeyboardEvent& k = event.key;
  KeyEvent e(this, &event, VirtualKeyFromSdlKeycode(k.keysym.sym), k.repeat != 0, (k.keysym.mod & KMOD_SHIFT) != 0,
             (k.keysym.mod & KMOD_CTRL) != 0, (k.keysym.mod & KMOD_ALT) != 0, (k.keysym.mod & KMOD_GUI) != 0);
  // One KeyEvent serves the whole round, so a listener that marks it handled keeps it from those
  // with a lower order.
  ForEachInputListener([&](WindowInputListener& l) {
    if (down) {
      l.OnKeyEvent(e);
    } else {
      l.OnKeyUp(e);
    }
    return !e.is_handled();
  });
}

void Window::HandleSdlEvent(const SDL_Event& event) {
  switch (event.type) {
    case SDL_WINDOWEVENT:
      HandleWindowEvent(event);
      break;
    case SDL_KEYDOWN:
      DispatchKey(event, true);
      break;
    case SDL_KEYUP:
      DispatchKey(event, false);
      break;
    case SDL_TEXTINPUT: {
      TextEvent e(this, &event, event.text.text);
      ForEachInputListener([&](WindowInputListener& l) {
        l.OnKeyChar(e);
        // Text and mouse events go on to the remaining listeners whatever this one did; only key
        // events can be stopped.
        return true;
      });
      break;
    }
    case SDL_MOUSEMOTION: {
      MouseEvent e(this, &event, MouseEvent::Button::kNone, event.motion.x, event.motion.y);
      ForEachInputListener([&](WindowInputListener& l) {
        l.OnMouseMove(e);
        return true;
      });
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      MouseEvent::Button button = MouseEvent::Button::kNone;
      switch (event.button.button) {
        case SDL_BUTTON_LEFT: button = MouseEvent::Button::kLeft; break;
        case SDL_BUTTON_RIGHT: button = MouseEvent::Button::kRight; break;
        case SDL_BUTTON_MIDDLE: button = MouseEvent::Button::kMiddle; break;
        case SDL_BUTTON_X1: button = MouseEvent::Button::kX1; break;
        case SDL_BUTTON_X2: button = MouseEvent::Button::kX2; break;
        // A button beyond these five is still delivered, as kNone.
        default: break;
      }
      MouseEvent e(this, &event, button, event.button.x, event.button.y);
      bool down = event.type == SDL_MOUSEBUTTONDOWN;
      ForEachInputListener([&](WindowInputListener& l) {
        if (down) {
          l.OnMouseDown(e);
        } else {
          l.OnMouseUp(e);
        }
        return true;
      });
      break;
    }
    case SDL_MOUSEWHEEL: {
      // The position is passed as 0, 0; the scroll amounts follow it as the last two arguments.
      MouseEvent e(this, &event, MouseEvent::Button::kNone, 0, 0, event.wheel.x, event.wheel.y);
      ForEachInputListener([&](WindowInputListener& l) {
        l.OnMouseWheel(e);
        return true;
      });
      break;
    }
    case SDL_DROPFILE: {
      FileDropEvent e(this, &event, event.drop.file ? event.drop.file : "");
      ForEachListener([&](WindowListener& l) { l.OnFileDrop(e); });
      break;
    }
    default:
      break;
  }
}

}  // namespace ziv::ui
