#include "d3d12/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// A tag that tells an event handle from anything else handed to the calls.
constexpr uint64_t kEventTag = 0x746e657665333164ull;

struct Event {
  uint64_t tag = kEventTag;
  std::mutex mutex;
  std::condition_variable cv;
  bool manual_reset = false;
  bool signaled = false;
};

Event* FromHandle(HANDLE handle) {
  auto* event = static_cast<Event*>(handle);
  return event && event->tag == kEventTag ? event : nullptr;
}

}  // namespace

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name) {
  if (name) return nullptr;
  auto* event = new Event();
  event->manual_reset = manual_reset != 0;
  event->signaled = initial_state != 0;
  return event;
}

BOOL SetEvent(HANDLE handle) {
  Event* event = FromHandle(handle);
  if (!event) return 0;
  {
    std::lock_guard lock(event->mutex);
    event->signaled = true;
  }
  if (event->manual_reset) {
    event->cv.notify_all();
  } else {
    event->cv.notify_one();
  }
  return 1;
}

BOOL ResetEvent(HANDLE handle) {
  Event* event = FromHandle(handle);
  if (!event) return 0;
  std::lock_guard lock(event->mutex);
  event->signaled = false;
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Event* event = FromHandle(handle);
  if (!event) return WAIT_FAILED;
  std::unique_lock lock(event->mutex);
  auto is_set = [event] { return event->signaled; };
  if (milliseconds == INFINITE) {
    event->cv.wait(lock, is_set);
  } else if (!event->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), is_set)) {
    return WAIT_TIMEOUT;
  }
  if (!event->manual_reset) event->signaled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
  Event* event = FromHandle(handle);
  if (!event) return 0;
  event->tag = 0;
  delete event;
  return 1;
}
