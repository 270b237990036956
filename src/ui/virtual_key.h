// Key codes of key events: the console runtime's virtual-key numbering (the values Windows uses), so that key
// bindings and the application's key handling read the same numbers on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ziv::ui {

enum class VirtualKey : uint16_t {
  kNone = 0x00,
  kBack = 0x08,
  kTab = 0x09,
  kReturn = 0x0D,
  kShift = 0x10,
  kControl = 0x11,
  kMenu = 0x12,
  kEscape = 0x1B,
  kSpace = 0x20,
  kPrior = 0x21,
  kNext = 0x22,
  kEnd = 0x23,
  kHome = 0x24,
  kLeft = 0x25,
  kUp = 0x26,
  kRight = 0x27,
  kDown = 0x28,
  kInsert = 0x2D,
  kDelete = 0x2E,
  k0 = 0x30,
  kA = 0x41,
  kZ = 0x5A,
  kF1 = 0x70,
  kF2 = 0x71,
  kF3 = 0x72,
  kF4 = 0x73,
  kF5 = 0x74,
  kF6 = 0x75,
  kF7 = 0x76,
  kF8 = 0x77,
  kF9 = 0x78,
  kF10 = 0x79,
  kF11 = 0x7A,
  kF12 = 0x7B,
  kOem3 = 0xC0,  // the backtick / tilde key
};

// The key of a binding's key text ("F3", "Backtick", "A" ...); empty for a text that names no key.
std::optional<VirtualKey> VirtualKeyFromName(std::string_view name);
// The virtual key of an SDL key symbol (SDL_Keycode); kNone for keys that have none.
VirtualKey VirtualKeyFromSdlKeycode(int32_t sdl_keycode);

}  // namespace ziv::ui
