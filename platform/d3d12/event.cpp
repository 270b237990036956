/*
 * Builds Win32-style events from a mutex and a condition variable, kept in a process-wide table
 * keyed by handle number. Set, reset and wait look the handle up under the table's lock and drop
 * that lock before touching the event, so a long wait does not hold up other events. The
 * shared_ptr from Find keeps an event alive if its handle is closed meanwhile.
 */
#include "d3d12/event.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct Event {
  std::mutex mutex;
  std::condition_variable cv;
  bool manual_reset = false;
  bool signaled = false;
};

// Handles are numbers that are never given out twice, not pointers: vkd3d may signal an event after its wait was
// abandoned and the handle closed, and such a late signal must find nothing rather than freed memory or a newer
// event at the same address.
struct Registry {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<Event>> events;
  uintptr_t next = 0x1000;
};

Registry& Events() {
  // Never destroyed, so a thread that signals late, during process exit, still finds a live table.
  static Registry* registry = new Registry();
  return *registry;
}

std::shared_ptr<Event> Find(HANDLE handle) {
  Registry& registry = Events();
  std::lock_guard lock(registry.mutex);
  auto it = registry.events.find(reinterpret_cast<uintptr_t>(handle));
  return it == registry.events.end() ? nullptr : it->second;
}

}  // namespace

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manual_reset, BOOL initial_state, const wchar_t* name) {
  if (name) return nullptr;
  auto event = std::make_shared<Event>();
  event->manual_reset = manual_reset != 0;
  event->signaled = initial_state != 0;
  Registry& registry = Events();
  std::lock_guard lock(registry.mutex);
  const uintptr_t id = registry.next;
  registry.next += 4;
  registry.events.emplace(id, std::move(event));
  return reinterpret_cast<HANDLE>(id);
}

BOOL SetEvent(HANDLE handle) {
  std::shared_ptr<Event> event = Find(handle);
  if (!event) return 0;
  {
    // Without the lock, a waiter could see the flag unset, miss this change and then sleep through
    // the notification.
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
  std::shared_ptr<Event> event = Find(handle);
  if (!event) return 0;
  std::lock_guard lock(event->mutex);
  event->signaled = false;
  return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<Event> event = Find(handle);
  if (!event) return WAIT_FAILED;
  std::unique_lock lock(event->mutex);
  auto is_set = [&event] { return event->signaled; };
  // INFINITE needs its own branch: read as a number, 0xFFFFFFFF ms would end after about 49.7
  // days.
  if (milliseconds == INFINITE) {
    event->cv.wait(lock, is_set);
  } else if (!event->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), is_set)) {
    return WAIT_TIMEOUT;
  }
  // The lock is still held, so a single waiter consumes an auto-reset signal.
  if (!event->manual_reset) event->signaled = false;
  return WAIT_OBJECT_0;
}

// Does not wake waiters, and a later SetEvent on this handle can no longer reach them.
BOOL CloseHandle(HANDLE handle) {
  Registry& registry = Events();
  std::lock_guard lock(registry.mutex);
  return registry.events.erase(reinterpret_cast<uintptr_t>(handle)) ? 1 : 0;
}
