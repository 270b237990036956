// Cooperative fibers of one thread: a thread becomes a fiber once, further fibers run on stacks of their own, and
// control passes only by an explicit switch. A fiber's routine must never return.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aerolith::fibers {

using FiberRoutine = void (*)(void* parameter);

// The floating-point control state travels with each fiber (the ucontext switch always saves it; the flag is
// accepted so that callers state what they rely on).
inline constexpr uint32_t FIBER_FLAG_FLOAT_SWITCH = 0x1;

// A fiber with a stack of reserve_size bytes (commit_size is taken as part of it); null when the stack cannot be
// mapped. It first runs when switched to.
void* CreateFiberEx(size_t commit_size, size_t reserve_size, uint32_t flags, FiberRoutine routine, void* parameter);
// Makes the calling thread a fiber and returns it; null when it already is one. The thread stays a fiber until it
// ends.
void* ConvertThreadToFiberEx(void* parameter, uint32_t flags);
bool IsThreadAFiber();
// The running fiber of this thread; null when the thread is not a fiber.
void* GetCurrentFiber();
// Suspends the running fiber and resumes (or starts) the given one, a fiber of this thread.
void SwitchToFiber(void* fiber);
// Frees a fiber made by CreateFiberEx that is not running.
void DeleteFiber(void* fiber);

}  // namespace aerolith::fibers
