#include "fibers.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define AEROLITH_FIBERS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AEROLITH_FIBERS_ASAN 1
#endif
#endif

#if defined(AEROLITH_FIBERS_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace aerolith::fibers {
namespace {

struct Fiber {
  ucontext_t context{};
  FiberRoutine routine = nullptr;
  void* parameter = nullptr;
  void* mapping = nullptr;  // guard page and stack; null for a converted thread
  size_t mapping_size = 0;
  // The stack as the address sanitizer is told of it on each switch; a converted thread's is learnt on its first
  // switch away.
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
};

thread_local std::unique_ptr<Fiber> t_thread_fiber;
thread_local Fiber* t_current = nullptr;
thread_local Fiber* t_previous = nullptr;

// Called on the fiber just switched to: tells the sanitizer the switch is complete and records the stack of the
// fiber left, which a converted thread does not know of itself.
void FinishSwitch(void* fake_stack) {
#if defined(AEROLITH_FIBERS_ASAN)
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (t_previous && !t_previous->mapping) {
    t_previous->stack_bottom = bottom;
    t_previous->stack_size = size;
  }
#else
  (void)fake_stack;
#endif
}

void Entry() {
  FinishSwitch(nullptr);
  Fiber* self = t_current;
  self->routine(self->parameter);
  // Returning would end the thread under the fiber's feet.
  std::abort();
}

}  // namespace

void* CreateFiberEx(size_t commit_size, size_t reserve_size, uint32_t flags, FiberRoutine routine, void* parameter) {
  if (!routine) return nullptr;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t stack = ((reserve_size > commit_size ? reserve_size : commit_size) + page - 1) / page * page;
  if (stack == 0) return nullptr;
  const size_t size = stack + page;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // An overflow faults on the guard page instead of writing into whatever lies below.
  mprotect(mapping, page, PROT_NONE);
  auto fiber = std::make_unique<Fiber>();
  if (getcontext(&fiber->context) != 0) {
    munmap(mapping, size);
    return nullptr;
  }
  fiber->routine = routine;
  fiber->parameter = parameter;
  fiber->mapping = mapping;
  fiber->mapping_size = size;
  fiber->stack_bottom = static_cast<uint8_t*>(mapping) + page;
  fiber->stack_size = stack;
  fiber->context.uc_stack.ss_sp = const_cast<void*>(fiber->stack_bottom);
  fiber->context.uc_stack.ss_size = stack;
  fiber->context.uc_link = nullptr;
  makecontext(&fiber->context, Entry, 0);
  return fiber.release();
}

void* ConvertThreadToFiberEx(void* parameter, uint32_t flags) {
  if (t_thread_fiber) return nullptr;
  t_thread_fiber = std::make_unique<Fiber>();
  t_thread_fiber->parameter = parameter;
  t_current = t_thread_fiber.get();
  return t_current;
}

bool IsThreadAFiber() { return t_thread_fiber != nullptr; }

void* GetCurrentFiber() { return t_current; }

void SwitchToFiber(void* fiber) {
  Fiber* to = static_cast<Fiber*>(fiber);
  Fiber* from = t_current;
  if (!to || !from || to == from) return;
  t_previous = from;
  t_current = to;
#if defined(AEROLITH_FIBERS_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, to->stack_bottom, to->stack_size);
  swapcontext(&from->context, &to->context);
  FinishSwitch(fake_stack);
#else
  swapcontext(&from->context, &to->context);
#endif
}

void DeleteFiber(void* fiber) {
  Fiber* f = static_cast<Fiber*>(fiber);
  if (!f || f == t_current || !f->mapping) return;
#if defined(AEROLITH_FIBERS_ASAN)
  // Frames left on a suspended stack keep their poisoned redzones; a later mapping at this address must not see them.
  __asan_unpoison_memory_region(f->mapping, f->mapping_size);
#endif
  munmap(f->mapping, f->mapping_size);
  delete f;
}

}  // namespace aerolith::fibers
