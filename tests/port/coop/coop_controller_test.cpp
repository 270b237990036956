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

  for (int i = 0; i < 6; ++i) Frame();
  coop::RequestCoopToggle();
  Frame();
  ASSERT_EQ(coop::SessionWord() & 1, 1u) << "P2 joined on port 1";
  Frame();
  const uint32_t second = coop::SecondCameraStateForHooks().camera;
  ASSERT_NE(second, 0u);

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

}  // namespace
