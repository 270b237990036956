// Events as the GPU emulation uses them: a thread that sees the signal may destroy the event at once, while the
// thread that set it may still be inside Set.
#include "base/threading.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Event, AWaiterMayDestroyTheEventAsSoonAsItSeesTheSignal) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    for (int round = 0; round < 250; ++round) {
      auto event = manual ? ziv::thread::Event::CreateManualResetEvent(false)
                          : ziv::thread::Event::CreateAutoResetEvent(false);
      ziv::thread::Event* raw = event.get();
      std::thread setter([raw] { raw->Set(); });
      // A short timed wait first, so that the waiter is sometimes already past the wait when Set runs.
      if (!event->WaitFor(round % 2 ? 0 : 50)) event->Wait();
      event.reset();
      setter.join();
    }
  }
}

}  // namespace
