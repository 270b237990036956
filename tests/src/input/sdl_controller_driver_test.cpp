/*
 * Drives the default input system with a virtual SDL controller and checks what a game would read.
 * Button and axis changes go into SDL through the joystick handle, pass through the controller
 * driver and come out of GetUserState as a big-endian pad record. The controller is attached
 * before the input system is created, and the tests also cover its removal and a system built
 * without host drivers.
 */
#include "input/sdl_controller_driver.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "input/input_system.h"

namespace {

using namespace ziv::input;

// Guest fields are big-endian, so a little-endian host has to swap them before comparing values.
uint16_t Host16(uint16_t big) { return __builtin_bswap16(big); }

// A virtual controller of SDL's game-controller layout, attached for the test's length.
struct VirtualController {
  // SDL counts subsystem initializations, so this one is paired with the quit in the destructor.
  // The device must be opened as well as attached, because the calls that set virtual buttons and
  // axes take the joystick handle and not the index.
  VirtualController() {
    SDL_InitSubSystem(SDL_INIT_JOYSTICK);
    index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                      SDL_CONTROLLER_BUTTON_MAX, 0);
    joystick = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
  }
  // Undoes the constructor in reverse: the handle is closed, then the device detached, and the
  // subsystem released last. The checks cover a constructor that failed halfway.
  ~VirtualController() {
    if (joystick) SDL_JoystickClose(joystick);
    if (index >= 0) SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }
  int index = -1;
  SDL_Joystick* joystick = nullptr;
};

// The default input system's host driver: the controller's buttons, sticks and triggers in the guest's pad record,
// big-endian, with the packet number moving only when the pad changes.
TEST(SdlControllerDriver, TheDefaultInputSystemPresentsAControllerInTheGuestsPadRecord) {
  // Declared before the input system so that it outlives it; the controller is detached only after
  // the system is gone.
  VirtualController pad;
  ASSERT_NE(pad.joystick, nullptr) << SDL_GetError();
  auto system = CreateDefaultInputSystem(false);
  auto* input = dynamic_cast<InputSystem*>(system.get());
  ASSERT_NE(input, nullptr);
  ASSERT_EQ(InputSystem::Current(), input);
  const auto devices = input->Devices();
  // No window is attached, so the keyboard and mouse add no device to the count.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].connected);
  // The upper 32 bits of an id name the driver, and the lower 32 tell its controllers apart.
  EXPECT_EQ(devices[0].id & ~0xFFFFFFFFull, SdlControllerDriver::kDeviceTag);
  ASSERT_EQ(input->DevicesForUser(0), std::vector<uint64_t>{devices[0].id});
  EXPECT_TRUE(input->DevicesForUser(1).empty());

  X_INPUT_STATE rest{};
  ASSERT_EQ(input->GetUserState(0, &rest), kInputSuccess);
  EXPECT_EQ(rest.gamepad.buttons, 0);
  X_INPUT_STATE none{};
  EXPECT_EQ(input->GetUserState(1, &none), kDeviceNotConnected);

  struct Case {
    SDL_GameControllerButton button;
    uint16_t bit;
  };
  for (const Case& c : {Case{SDL_CONTROLLER_BUTTON_A, 0x1000}, Case{SDL_CONTROLLER_BUTTON_Y, 0x8000},
                        Case{SDL_CONTROLLER_BUTTON_START, 0x0010}, Case{SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0004},
                        Case{SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0200}}) {
    SCOPED_TRACE(c.bit);
    SDL_JoystickSetVirtualButton(pad.joystick, c.button, 1);
    X_INPUT_STATE state{};
    ASSERT_EQ(input->GetUserState(0, &state), kInputSuccess);
    EXPECT_EQ(Host16(state.gamepad.buttons), c.bit);
    // The release matters because the next case compares the whole button word: A still held would
    // turn Y's 0x8000 into 0x9000.
    SDL_JoystickSetVirtualButton(pad.joystick, c.button, 0);
  }

  // Sticks: SDL's y grows downwards, the guest's upwards, over the whole range; triggers scale to 0..255 (SDL's
  // mapping takes a raw trigger axis's full range onto 0..32767).
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_RIGHTX, 12345);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);  // a raw axis at rest
  X_INPUT_STATE moved{};
  ASSERT_EQ(input->GetUserState(0, &moved), kInputSuccess);
  EXPECT_EQ(int16_t(Host16(uint16_t(moved.gamepad.thumb_lx))), -32768);
  // The flipped Y must cover the whole range. Plain negation of -32768 gives 32768, which doesn't
  // fit in int16_t; the expected pairs are -32768 to 32767 and 32767 to -32768, which is what -1 -
  // y gives.
  EXPECT_EQ(int16_t(Host16(uint16_t(moved.gamepad.thumb_ly))), 32767);
  EXPECT_EQ(int16_t(Host16(uint16_t(moved.gamepad.thumb_rx))), 12345);
  EXPECT_EQ(int16_t(Host16(uint16_t(moved.gamepad.thumb_ry))), -32768);
  EXPECT_EQ(moved.gamepad.left_trigger, 255);
  EXPECT_EQ(moved.gamepad.right_trigger, 0);

  X_INPUT_STATE again{};
  ASSERT_EQ(input->GetUserState(0, &again), kInputSuccess);
  // Equality needs no byte swap, as both numbers are in the same order.
  EXPECT_EQ(again.packet_number, moved.packet_number) << "nothing changed";
  EXPECT_NE(moved.packet_number, rest.packet_number);

  // While an overlay holds the input the game sees no controller.
  input->SetActiveCallback([] { return false; });
  EXPECT_EQ(input->GetUserState(0, &again), kDeviceNotConnected);
}

TEST(SdlControllerDriver, AControllerThatWentIsNoLongerConnected) {
  auto pad = std::make_unique<VirtualController>();
  ASSERT_NE(pad->joystick, nullptr) << SDL_GetError();
  auto system = CreateDefaultInputSystem(false);
  auto* input = dynamic_cast<InputSystem*>(system.get());
  ASSERT_EQ(input->Devices().size(), 1u);
  const uint64_t id = input->Devices()[0].id;
  // Detaches the controller while the input system is still running. The saved id must be refused
  // both before the device list is read again and after the device has left it.
  pad.reset();
  X_INPUT_STATE state{};
  EXPECT_EQ(input->GetDeviceState(id, &state), kDeviceNotConnected);
  EXPECT_TRUE(input->Devices().empty());
  EXPECT_EQ(input->GetDeviceState(id, &state), kDeviceNotConnected);
}

TEST(SdlControllerDriver, WithoutHostDriversNoControllerReachesTheGame) {
  VirtualController pad;
  // The argument true leaves out the host drivers, so even an attached controller yields no
  // device.
  auto system = CreateDefaultInputSystem(true);
  auto* input = dynamic_cast<InputSystem*>(system.get());
  EXPECT_TRUE(input->Devices().empty());
  X_INPUT_STATE state{};
  EXPECT_EQ(input->GetUserState(0, &state), kDeviceNotConnected);
}

}  // namespace
