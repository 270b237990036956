// Runs the test title's device path on a guest thread of a runtime with the native graphics system, until the title
// returns (every frame's swap waited for the recording worker).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "guest_device.h"
#include "kernel/kernel_state.h"
#include "kernel/xthread.h"
#include "native_presentation_double.h"
#include "native_renderer/front_end/native_graphics_system.h"
#include "runtime/runtime.h"

namespace test_support {

// The replay the recording worker chooses when it starts: prepared on `threads` decode threads with `scheduling`, or
// direct when `threads` is null (the environment the program reads).
inline void SetReplayThreads(const char* threads, const char* scheduling) {
  if (threads) {
    setenv("KX_NATIVE_REPLAY_THREADS", threads, 1);
    setenv("KX_NATIVE_REPLAY_SCHEDULING", scheduling, 1);
  } else {
    unsetenv("KX_NATIVE_REPLAY_THREADS");
    unsetenv("KX_NATIVE_REPLAY_SCHEDULING");
  }
}

inline void RunTitleDevicePath() {
  PresentationDouble presentation;
  ziv::Runtime runtime;
  ziv::RuntimeConfig config;
  config.graphics_system = std::make_unique<aerolith::native::D3D12NativeGraphicsSystem>(0);
  ASSERT_EQ(runtime.Setup(PPCImageConfig, std::move(config)), 0u);
  uint8_t* base = ziv::Runtime::virtual_membase();
  ziv::system::object_ref<ziv::system::XHostThread> main(
      new ziv::system::XHostThread(runtime.kernel_state(), 0x40000, 0, [&] {
        sub_820F1000(*ziv::system::XThread::GetCurrentThread()->context(), base);
        return 0;
      }));
  ASSERT_EQ(main->Create(), 0u);
  main->Wait(0, 0, false, nullptr);
}

}  // namespace test_support
