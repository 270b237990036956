/*
 * Maps two kinds of input to VirtualKey: key names as written in text, and SDL keycodes from
 * keyboard events. A binding can match a key press only if both routes give the same value, as
 * "Backtick" and SDLK_BACKQUOTE both give kOem3. A key added to the name table therefore needs a
 * matching keycode branch below.
 */
#include "ui/virtual_key.h"

#include <SDL2/SDL_keycode.h>

#include <array>
#include <string>

namespace ziv::ui {
namespace {

struct NamedKey {
  std::string_view name;
  VirtualKey key;
};

// The size must equal the number of rows. More rows do not compile; fewer would leave entries with
// an empty name, which an empty input would then match.
constexpr std::array<NamedKey, 25> kNamedKeys{{
    {"Backtick", VirtualKey::kOem3}, {"Tab", VirtualKey::kTab},       {"Return", VirtualKey::kReturn},
    {"Escape", VirtualKey::kEscape}, {"Space", VirtualKey::kSpace},   {"Back", VirtualKey::kBack},
    {"Insert", VirtualKey::kInsert}, {"Delete", VirtualKey::kDelete}, {"Home", VirtualKey::kHome},
    {"End", VirtualKey::kEnd},       {"PageUp", VirtualKey::kPrior},  {"PageDown", VirtualKey::kNext},
    {"F1", VirtualKey::kF1},         {"F2", VirtualKey::kF2},         {"F3", VirtualKey::kF3},
    {"F4", VirtualKey::kF4},         {"F5", VirtualKey::kF5},         {"F6", VirtualKey::kF6},
    {"F7", VirtualKey::kF7},         {"F8", VirtualKey::kF8},         {"F9", VirtualKey::kF9},
    {"F10", VirtualKey::kF10},       {"F11", VirtualKey::kF11},       {"F12", VirtualKey::kF12},
    {"Left", VirtualKey::kLeft},
}};

}  // namespace

// Table names match exactly, including case, so "Tab" is found and "tab" is not. Single letters
// are accepted in either case, and an empty or unknown name gives nullopt.
std::optional<VirtualKey> VirtualKeyFromName(std::string_view name) {
  for (const auto& named : kNamedKeys) {
    if (named.name == name) return named.key;
  }
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The cast relies on letter and digit keys having the values of their upper-case ASCII
    // characters: 'q' becomes 'Q', which is 81.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<VirtualKey>(c);
  }
  return std::nullopt;
}

VirtualKey VirtualKeyFromSdlKeycode(int32_t sdl_keycode) {
  // Works by offset, so kF1 to kF12 must be consecutive: SDLK_F5 is 4 past SDLK_F1 and gives kF1 +
  // 4.
  if (sdl_keycode >= SDLK_F1 && sdl_keycode <= SDLK_F12) {
    return static_cast<VirtualKey>(uint16_t(VirtualKey::kF1) + (sdl_keycode - SDLK_F1));
  }
  // SDL's letter keycodes are the lower-case characters, with or without Shift; SDLK_c gives kA +
  // 2.
  if (sdl_keycode >= SDLK_a && sdl_keycode <= SDLK_z) {
    return static_cast<VirtualKey>(uint16_t(VirtualKey::kA) + (sdl_keycode - SDLK_a));
  }
  // Covers the main digit row only; keypad digits have other keycodes and end in kNone.
  if (sdl_keycode >= SDLK_0 && sdl_keycode <= SDLK_9) {
    return static_cast<VirtualKey>(uint16_t(VirtualKey::k0) + (sdl_keycode - SDLK_0));
  }
  switch (sdl_keycode) {
    case SDLK_BACKQUOTE: return VirtualKey::kOem3;
    case SDLK_BACKSPACE: return VirtualKey::kBack;
    case SDLK_TAB: return VirtualKey::kTab;
    case SDLK_RETURN: return VirtualKey::kReturn;
    case SDLK_ESCAPE: return VirtualKey::kEscape;
    case SDLK_SPACE: return VirtualKey::kSpace;
    case SDLK_PAGEUP: return VirtualKey::kPrior;
    case SDLK_PAGEDOWN: return VirtualKey::kNext;
    case SDLK_END: return VirtualKey::kEnd;
    case SDLK_HOME: return VirtualKey::kHome;
    case SDLK_LEFT: return VirtualKey::kLeft;
    case SDLK_UP: return VirtualKey::kUp;
    case SDLK_RIGHT: return VirtualKey::kRight;
    case SDLK_DOWN: return VirtualKey::kDown;
    case SDLK_INSERT: return VirtualKey::kInsert;
    case SDLK_DELETE: return VirtualKey::kDelete;
    // Left and right modifiers fold into one key, so the result cannot tell them apart.
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return VirtualKey::kShift;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return VirtualKey::kControl;
    case SDLK_LALT:
    case SDLK_RALT: return VirtualKey::kMenu;
    default: return VirtualKey::kNone;
  }
}

}  // namespace ziv::ui
