#include "input/keyboard_mouse_driver.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <memory>

#include "input/input_system.h"
#include "sdl_test_env.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"

namespace {

using namespace ziv::input;

int16_t Host(int16_t big) { return int16_t(__builtin_bswap16(uint16_t(big))); }

// The default input system with a headless window attached as the application attaches its own; events reach the
// driver through the window's dispatch.
class KeyboardMouse : public ::testing::Test {
 protected:
  void SetUp() override {
    ziv::test::UseHeadlessVideo();
    ASSERT_TRUE(context_.Initialize());
    window_ = ziv::ui::Window::Create(context_, "keyboard", 1280, 720);
    ASSERT_TRUE(window_);
    system_ = CreateDefaultInputSystem(false);
    input_ = dynamic_cast<InputSystem*>(system_.get());
    ASSERT_NE(input_, nullptr);
    input_->AttachWindow(window_.get());
  }
  void TearDown() override {
    if (input_) input_->AttachWindow(nullptr);
  }
  void Send(uint32_t type, SDL_Keycode sym) {
    SDL_Event e{};
    e.type = type;
    e.key.windowID = window_->sdl_window_id();
    e.key.keysym.sym = sym;
    window_->HandleSdlEvent(e);
  }
  void Button(uint8_t button, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_->sdl_window_id();
    e.button.button = button;
    window_->HandleSdlEvent(e);
  }
  X_INPUT_STATE Pad() {
    X_INPUT_STATE state{};
    EXPECT_EQ(input_->GetUserState(0, &state), kInputSuccess);
    return state;
  }
  ziv::ui::SDLWindowedAppContext context_;
  std::unique_ptr<ziv::ui::Window> window_;
  std::unique_ptr<ziv::system::IInputSystem> system_;
  InputSystem* input_ = nullptr;
};

// Each key in the guest's pad record, big-endian, the packet number moving with each change and only then.
TEST_F(KeyboardMouse, KeysAndButtonsShowInTheGuestsPadRecord) {
  ASSERT_EQ(input_->DevicesForUser(0), std::vector<uint64_t>{KeyboardMouseDriver::kDeviceId});
  struct Case {
    SDL_Keycode key;
    uint16_t buttons;
    int16_t lx, ly, rx, ry;
  };
  const Case cases[] = {
      {SDLK_SPACE, 0x1000, 0, 0, 0, 0},     {SDLK_e, 0x2000, 0, 0, 0, 0},      {SDLK_r, 0x4000, 0, 0, 0, 0},
      {SDLK_f, 0x8000, 0, 0, 0, 0},         {SDLK_RETURN, 0x0010, 0, 0, 0, 0}, {SDLK_TAB, 0x0020, 0, 0, 0, 0},
      {SDLK_q, 0x0100, 0, 0, 0, 0},         {SDLK_z, 0x0200, 0, 0, 0, 0},      {SDLK_w, 0, 0, 32767, 0, 0},
      {SDLK_s, 0, 0, -32767, 0, 0},         {SDLK_a, 0, -32767, 0, 0, 0},      {SDLK_d, 0, 32767, 0, 0, 0},
      {SDLK_UP, 0, 0, 0, 0, 32767},         {SDLK_LEFT, 0, 0, 0, -32767, 0},   {SDLK_x, 0, 0, 0, 0, 0},
  };
  uint32_t packet = __builtin_bswap32(Pad().packet_number);
  for (const Case& c : cases) {
    SCOPED_TRACE(SDL_GetKeyName(c.key));
    Send(SDL_KEYDOWN, c.key);
    const X_INPUT_STATE down = Pad();
    EXPECT_EQ(__builtin_bswap16(down.gamepad.buttons), c.buttons);
    EXPECT_EQ(Host(down.gamepad.thumb_lx), c.lx);
    EXPECT_EQ(Host(down.gamepad.thumb_ly), c.ly);
    EXPECT_EQ(Host(down.gamepad.thumb_rx), c.rx);
    EXPECT_EQ(Host(down.gamepad.thumb_ry), c.ry);
    const bool changes = c.buttons != 0 || c.lx != 0 || c.ly != 0 || c.rx != 0 || c.ry != 0;
    EXPECT_EQ(__builtin_bswap32(down.packet_number), packet + (changes ? 1 : 0));
    Send(SDL_KEYUP, c.key);
    const X_INPUT_STATE up = Pad();
    EXPECT_EQ(up.gamepad.buttons, 0);
    EXPECT_EQ(up.gamepad.thumb_lx | up.gamepad.thumb_ly | up.gamepad.thumb_rx | up.gamepad.thumb_ry, 0);
    packet += changes ? 2 : 0;
    EXPECT_EQ(__builtin_bswap32(up.packet_number), packet);
  }
  // Opposite keys held together cancel.
  Send(SDL_KEYDOWN, SDLK_a);
  Send(SDL_KEYDOWN, SDLK_d);
  EXPECT_EQ(Pad().gamepad.thumb_lx, 0);
  Send(SDL_KEYUP, SDLK_a);
  Send(SDL_KEYUP, SDLK_d);
  // The mouse buttons are the triggers: left the right one, right the left one.
  Button(SDL_BUTTON_LEFT, true);
  EXPECT_EQ(Pad().gamepad.right_trigger, 255);
  EXPECT_EQ(Pad().gamepad.left_trigger, 0);
  Button(SDL_BUTTON_LEFT, false);
  Button(SDL_BUTTON_RIGHT, true);
  EXPECT_EQ(Pad().gamepad.left_trigger, 255);
  EXPECT_EQ(Pad().gamepad.right_trigger, 0);
  Button(SDL_BUTTON_RIGHT, false);
  EXPECT_EQ(Pad().gamepad.left_trigger, 0);
}

// Mouse motion moves the right stick by the motion since the last read, 16 pixels a full deflection, y upwards.
TEST_F(KeyboardMouse, MouseMotionMovesTheRightStickOnceForTheMotionSinceTheLastRead) {
  const auto move = [&](int32_t x, int32_t y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_->sdl_window_id();
    e.motion.x = x, e.motion.y = y;
    window_->HandleSdlEvent(e);
  };
  move(500, 500);  // where the pointer came in: no motion
  EXPECT_EQ(Pad().gamepad.thumb_rx, 0);
  move(504, 498);
  move(508, 496);  // 8 right and 4 up since the last read
  const X_INPUT_STATE moved = Pad();
  EXPECT_EQ(Host(moved.gamepad.thumb_rx), 8 * (32767 / 16));
  EXPECT_EQ(Host(moved.gamepad.thumb_ry), 4 * (32767 / 16));
  EXPECT_EQ(Pad().gamepad.thumb_rx, 0) << "read once";
  move(408, 496);  // 100 left: past full deflection
  EXPECT_EQ(Host(Pad().gamepad.thumb_rx), -32768);
  // With the right arrow held as well, the motion adds to the key's deflection.
  Send(SDL_KEYDOWN, SDLK_RIGHT);
  move(400, 496);
  EXPECT_EQ(Host(Pad().gamepad.thumb_rx), 32767 - 8 * (32767 / 16));
}

// No window, no keyboard and mouse: the driver lists nothing and answers for nothing.
TEST(KeyboardMouseDriver, WithoutAWindowThereIsNoDevice) {
  KeyboardMouseDriver driver;
  ASSERT_EQ(driver.Setup(), kInputSuccess);
  std::vector<DeviceInfo> devices;
  driver.AppendDevices(devices);
  EXPECT_TRUE(devices.empty());
  X_INPUT_STATE state{};
  EXPECT_EQ(driver.GetDeviceState(KeyboardMouseDriver::kDeviceId, &state), kDeviceNotConnected);
}

}  // namespace
