// Events a window hands to its listeners. Each carries the SDL event it came from (null for events the window
// makes itself), so that a drawer layer like ImGui can read the raw input.
#pragma once

#include <cstdint>
#include <string>

#include "ui/virtual_key.h"

// SDL_Event is a union, and declaring it here spares users of this header the SDL headers.
union SDL_Event;

namespace ziv::ui {

class Window;

// Holds plain pointers and owns neither object. The SDL message loop reuses one SDL_Event and
// frees a drop's file name after dispatch, so a listener must copy whatever it wants to keep from
// native().
class UIEvent {
 public:
  explicit UIEvent(Window* target, const SDL_Event* native = nullptr) : target_(target), native_(native) {}
  Window* target() const { return target_; }
  const SDL_Event* native() const { return native_; }

 private:
  Window* target_;
  const SDL_Event* native_;
};

// Carries the key and the modifier state as they were when the event was made. No field tells
// key-down from key-up; that has to come from the listener called or from native().
class KeyEvent : public UIEvent {
 public:
  KeyEvent(Window* target, const SDL_Event* native, VirtualKey key, bool is_repeat, bool shift, bool ctrl, bool alt,
           bool super)
      : UIEvent(target, native), key_(key), repeat_(is_repeat), shift_(shift), ctrl_(ctrl), alt_(alt), super_(super) {}

  VirtualKey virtual_key() const { return key_; }
  bool is_repeat() const { return repeat_; }
  bool is_shift_pressed() const { return shift_; }
  bool is_ctrl_pressed() const { return ctrl_; }
  bool is_alt_pressed() const { return alt_; }
  bool is_super_pressed() const { return super_; }
  bool is_handled() const { return handled_; }
  // The one part of an event that can change after construction. ProcessKeyEvent sets it when a
  // binding ran, so listeners must pass the same event on by reference, not a copy, for the mark
  // to be seen.
  void set_handled(bool handled) { handled_ = handled; }

 private:
  VirtualKey key_;
  bool repeat_;
  bool shift_, ctrl_, alt_, super_;
  bool handled_ = false;
};

// Owns its text, unlike the data behind native().
class TextEvent : public UIEvent {
 public:
  TextEvent(Window* target, const SDL_Event* native, std::string text)
      : UIEvent(target, native), text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class MouseEvent : public UIEvent {
 public:
  enum class Button { kNone, kLeft, kRight, kMiddle, kX1, kX2 };
  // The scroll amounts default to 0, so events without wheel movement can leave them out.
  MouseEvent(Window* target, const SDL_Event* native, Button button, int32_t x, int32_t y, int32_t scroll_x = 0,
             int32_t scroll_y = 0)
      : UIEvent(target, native), button_(button), x_(x), y_(y), scroll_x_(scroll_x), scroll_y_(scroll_y) {}
  Button button() const { return button_; }
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  int32_t scroll_x() const { return scroll_x_; }
  int32_t scroll_y() const { return scroll_y_; }

 private:
  Button button_;
  int32_t x_, y_, scroll_x_, scroll_y_;
};

// Keeps the path in its own string, apart from the buffer that the message loop frees after
// dispatch.
class FileDropEvent : public UIEvent {
 public:
  FileDropEvent(Window* target, const SDL_Event* native, std::string path)
      : UIEvent(target, native), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ziv::ui
