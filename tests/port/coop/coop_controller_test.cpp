// The second controller driving P2 through the program's own path: the runtime set up with the default input system
// (its host game-controller driver), co-op installed by coop::Install (its controller-to-port assignment), and the
// title's frames, whose camera input reads each port's pad through the system's pad call.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <memory>

#include "aerolith_pch.h"
#include "coop_lua.h"
#include "coop_second_camera.h"
#include "coop_split.h"
#include "input/input_system.h"
#include "input/keyboard_mouse_driver.h"
#include "sdl_test_env.h"
#include "ui/sdl_windowed_app_context.h"
#include "ui/window.h"
#include "kernel/kernel_init.h"
#include "runtime/runtime.h"

PPC_EXTERN_FUNC(sub_820F0800);  // the title's script update
PPC_EXTERN_FUNC(sub_820F0880);  // the title's camera step
PPC_EXTERN_FUNC(sub_820F0900);  // the title's actor step
PPC_EXTERN_FUNC(sub_820F0A00);  // the title's view step

namespace {

namespace coop = aerolith::coop;

constexpr uint32_t kPrimary = 0x82920000;   // the title's gameplay camera
constexpr uint32_t kCameraInput = 0x1280;  // + 4 port: the input each port gave the camera

uint64_t g_now = 0;
uint64_t FakeNow() { return g_now; }

class CoopControllers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    for (SDL_Joystick*& pad : pads_) {
      if (&pad - pads_ >= controllers_) break;
      const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                  SDL_CONTROLLER_BUTTON_MAX, 0);
      ASSERT_GE(index, 0) << SDL_GetError();
      pad = SDL_JoystickOpen(index);
      ASSERT_NE(pad, nullptr) << SDL_GetError();
    }
    ziv::RuntimeConfig config;
    config.input_system_factory = [](bool no_host_drivers) {
      return ziv::input::CreateDefaultInputSystem(no_host_drivers);
    };
    config.kernel_initializer = &ziv::kernel::InitializeKernel;
    ASSERT_EQ(runtime_.Setup(PPCImageConfig, std::move(config)), 0u);
    base_ = runtime_.memory().virtual_membase();
    g_now = 1'000'000'000;
    coop::lua_testing::SetClock(FakeNow);
    FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = true;
    coop::Install(&runtime_);
  }
  void TearDown() override {
    coop::lua_testing::SetClock(nullptr);
    FLAGS_kx_coop_input = FLAGS_kx_coop_autojoin = FLAGS_kx_coop_second_camera = false;
    for (SDL_Joystick* pad : pads_) {
      if (pad) SDL_JoystickClose(pad);
    }
    for (int i = SDL_NumJoysticks() - 1; i >= 0; --i) {
      if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }
  void Frame() {
    g_now += 20'000'000;
    PPCContext ctx{};
    ctx.r1.u64 = 0x70010000;
    for (PPCFunc* step : {sub_820F0800, sub_820F0880, sub_820F0900, sub_820F0A00}) {
      ctx.r3.u64 = frame_;
      step(ctx, base_);
    }
    ++frame_;
  }
  uint32_t Input(uint32_t camera, uint32_t port) { return ppc_load_u32(base_, camera + kCameraInput + 4 * port); }
  // F2's join once P1 is in gameplay: P2's camera (0 when P2 did not join).
  uint32_t JoinP2() {
    for (int i = 0; i < 6; ++i) Frame();
    coop::RequestCoopToggle();
    Frame();
    if ((coop::SessionWord() & 1) != 1) return 0;
    Frame();
    return coop::SecondCameraStateForHooks().camera;
  }

  int controllers_ = 2;  // virtual controllers attached before the runtime starts
  ziv::Runtime runtime_;
  SDL_Joystick* pads_[2] = {};
  uint8_t* base_ = nullptr;
  uint32_t frame_ = 0;
};

TEST_F(CoopControllers, TheSecondControllerTurnsP2sCameraAndTheFirstP1s) {
  // Each controller's ordinal is its guest port.
  auto* input = dynamic_cast<ziv::input::InputSystem*>(runtime_.input_system());
  ASSERT_NE(input, nullptr);
  const auto devices = input->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(input->DevicesForUser(1), std::vector<uint64_t>{devices[1].id});

  const uint32_t second = JoinP2();
  ASSERT_NE(second, 0u) << "P2 joined on port 1 with a camera of its own";

  // The right sticks: port 1's full right, port 0's full left.
  SDL_JoystickSetVirtualAxis(pads_[1], SDL_CONTROLLER_AXIS_RIGHTX, 32767);
  SDL_JoystickSetVirtualAxis(pads_[0], SDL_CONTROLLER_AXIS_RIGHTX, -32768);
  const uint32_t p2_before = Input(second, 1), p1_before = Input(kPrimary, 0), p1_port1 = Input(kPrimary, 1);
  Frame();
  // Port 1's stick reaches P2's camera (routed there) and nothing of it P1's; port 0's turns P1's the other way.
  EXPECT_EQ(Input(second, 1) - p2_before, 7u) << "7 eighths of full deflection";
  EXPECT_EQ(Input(kPrimary, 1), p1_port1);
  EXPECT_EQ(Input(kPrimary, 0) - p1_before, uint32_t(-8));

  // At rest the controllers give nothing.
  SDL_JoystickSetVirtualAxis(pads_[1], SDL_CONTROLLER_AXIS_RIGHTX, 0);
  const uint32_t p2_rest = Input(second, 1);
  Frame();
  EXPECT_EQ(Input(second, 1), p2_rest);
}

// The host's keyboard and mouse on guest port 0 beside the first controller, heard from the program's window (a
// headless one) as the application attaches it to the input system: their events go through the window's dispatch.
class CoopKeyboardMouse : public CoopControllers {
 protected:
  void SetUp() override {
    CoopControllers::SetUp();
    if (HasFatalFailure()) return;
    ziv::test::UseHeadlessVideo();
    // Once video is up SDL ignores controllers while no window has the focus, and a headless window never gets it.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    ASSERT_TRUE(context_.Initialize());
    window_ = ziv::ui::Window::Create(context_, "coop", 1280, 720);
    ASSERT_TRUE(window_);
    runtime_.input_system()->AttachWindow(window_.get());
  }
  void TearDown() override {
    if (runtime_.input_system()) runtime_.input_system()->AttachWindow(nullptr);
    window_.reset();
    CoopControllers::TearDown();
  }
  void Key(SDL_Keycode sym, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_->sdl_window_id();
    e.key.keysym.sym = sym;
    window_->HandleSdlEvent(e);
  }
  void MouseTo(int32_t x, int32_t y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_->sdl_window_id();
    e.motion.x = x, e.motion.y = y;
    window_->HandleSdlEvent(e);
  }
  // How far a frame turns P1's camera by port 0, and P2's by port 1.
  std::pair<int32_t, int32_t> FrameTurns(uint32_t second) {
    const uint32_t p1 = Input(kPrimary, 0), p2 = Input(second, 1);
    Frame();
    return {int32_t(Input(kPrimary, 0) - p1), int32_t(Input(second, 1) - p2)};
  }
  ziv::ui::SDLWindowedAppContext context_;
  std::unique_ptr<ziv::ui::Window> window_;
};

TEST_F(CoopKeyboardMouse, KeysAndMouseTurnP1sCameraOnPort0AndNeverReachP2sController) {
  auto* input = dynamic_cast<ziv::input::InputSystem*>(runtime_.input_system());
  ASSERT_NE(input, nullptr);
  const auto devices = input->Devices();
  ASSERT_EQ(devices.size(), 3u);
  const uint64_t keyboard = ziv::input::KeyboardMouseDriver::kDeviceId;
  EXPECT_EQ(input->DevicesForUser(0), (std::vector<uint64_t>{devices[0].id, keyboard}));
  EXPECT_EQ(input->DevicesForUser(1), std::vector<uint64_t>{devices[1].id});

  const uint32_t second = JoinP2();
  ASSERT_NE(second, 0u) << "P2 joined on port 1 with a camera of its own";

  EXPECT_EQ(FrameTurns(second), std::make_pair(0, 0)) << "everything at rest";
  // The right arrow: the right stick full right on port 0 while it is held (7 eighths a frame), nothing on port 1.
  Key(SDLK_RIGHT, true);
  EXPECT_EQ(FrameTurns(second), std::make_pair(7, 0));
  EXPECT_EQ(FrameTurns(second), std::make_pair(7, 0));
  Key(SDLK_RIGHT, false);
  EXPECT_EQ(FrameTurns(second), std::make_pair(0, 0));
  // The mouse: its first position anchors; 32 pixels left (16 make a full deflection) turn it full left for the
  // next read only.
  MouseTo(400, 300);
  EXPECT_EQ(FrameTurns(second), std::make_pair(0, 0));
  MouseTo(368, 300);
  EXPECT_EQ(FrameTurns(second), std::make_pair(-8, 0));
  EXPECT_EQ(FrameTurns(second), std::make_pair(0, 0));
  // Port 0's controller and the keyboard together: the axis that moves more wins; P2's controller stays its own.
  SDL_JoystickSetVirtualAxis(pads_[0], SDL_CONTROLLER_AXIS_RIGHTX, -16384);
  SDL_JoystickSetVirtualAxis(pads_[1], SDL_CONTROLLER_AXIS_RIGHTX, 32767);
  Key(SDLK_RIGHT, true);
  EXPECT_EQ(FrameTurns(second), std::make_pair(7, 7));
  Key(SDLK_RIGHT, false);
  EXPECT_EQ(FrameTurns(second), std::make_pair(-4, 7));
  // With the window gone (as the application lets go of it before closing it) keys reach no pad.
  runtime_.input_system()->AttachWindow(nullptr);
  EXPECT_EQ(input->DevicesForUser(0), std::vector<uint64_t>{devices[0].id});
  SDL_JoystickSetVirtualAxis(pads_[0], SDL_CONTROLLER_AXIS_RIGHTX, 0);
  Key(SDLK_RIGHT, true);
  EXPECT_EQ(FrameTurns(second), std::make_pair(0, 7));
}

class CoopKeyboardMouseAlone : public CoopKeyboardMouse {
 protected:
  CoopKeyboardMouseAlone() { controllers_ = 0; }
};

// With no controller at all, port 0 is the keyboard and mouse (connected: the title's own demo input, which stands
// in for a missing pad, no longer turns P1's camera) and port 1 has no device.
TEST_F(CoopKeyboardMouseAlone, Port0IsTheKeyboardAndMouseAndPort1HasNothing) {
  auto* input = dynamic_cast<ziv::input::InputSystem*>(runtime_.input_system());
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->DevicesForUser(0), std::vector<uint64_t>{ziv::input::KeyboardMouseDriver::kDeviceId});
  EXPECT_TRUE(input->DevicesForUser(1).empty());
  ziv::input::X_INPUT_STATE state{};
  EXPECT_EQ(input->GetUserState(1, &state), ziv::input::kDeviceNotConnected);
  Frame();
  const uint32_t p1 = Input(kPrimary, 0);
  Frame();
  EXPECT_EQ(Input(kPrimary, 0), p1) << "a connected pad at rest";
  Key(SDLK_LEFT, true);
  Frame();
  EXPECT_EQ(Input(kPrimary, 0) - p1, uint32_t(-8));
  // A window that loses the focus lets go of the keys held.
  SDL_Event focus{};
  focus.type = SDL_WINDOWEVENT;
  focus.window.windowID = window_->sdl_window_id();
  focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
  window_->HandleSdlEvent(focus);
  const uint32_t after = Input(kPrimary, 0);
  Frame();
  EXPECT_EQ(Input(kPrimary, 0), after);
}

}  // namespace
