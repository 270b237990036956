#include "kernel/xthread.h"

#include <SDL2/SDL.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "base/logging.h"
#include "cpu/function_dispatcher.h"
#include "kernel/guest_stack.h"
#include "runtime/runtime.h"
#include "runtime/status.h"

namespace ziv::system {
namespace {

thread_local XThread* t_current_thread = nullptr;
std::atomic<uint32_t> g_next_thread_id{1};

struct LiveThreads {
  std::mutex mutex;
  std::set<XThread*> threads;
};

LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads();
  return *live;
}

// Guest code sees a little room above the initial stack pointer, as a caller's frame would leave it.
constexpr uint32_t kInitialFrameReserve = 0x80;

}  // namespace

XThread::XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t xapi_thread_startup, uint32_t start_address,
                 uint32_t start_context, uint32_t creation_flags, bool guest_thread, bool main_thread)
    : XObject(kernel_state, Type::kThread),
      stack_size_(stack_size ? stack_size : kDefaultStackSize),
      xapi_thread_startup_(xapi_thread_startup),
      start_address_(start_address),
      start_context_(start_context),
      creation_flags_(creation_flags),
      guest_thread_(guest_thread),
      main_thread_(main_thread),
      thread_id_(g_next_thread_id.fetch_add(1)),
      context_(std::make_unique<PPCContext>()) {
  // Contexts the runtime makes start zeroed with the host machine-state word.
  std::memset(static_cast<void*>(context_.get()), 0, sizeof(PPCContext));
  context_->msr = kHostContextMsr;
  name_ = fmt::format("XThread{:04X}", thread_id_);
}

XThread::~XThread() {
  if (host_thread_.joinable()) {
    if (host_thread_.get_id() == std::this_thread::get_id()) {
      host_thread_.detach();
    } else {
      host_thread_.join();
    }
  }
  if (stack_base_) GuestStackAllocator::Free(stack_base_);
}

void XThread::set_name(std::string name) { name_ = std::move(name); }

uint32_t XThread::Create() {
  if (host_thread_.joinable()) return status::kUnsuccessful;
  stack_base_ = GuestStackAllocator::Allocate(stack_size_);
  if (!stack_base_) {
    ZIV_ERROR(log::core(), "no guest stack of {} bytes left for thread {}", stack_size_, name_);
    return status::kNoMemory;
  }
  stack_limit_ = stack_base_ + ((stack_size_ + GuestStackAllocator::kPageSize - 1) &
                                ~(GuestStackAllocator::kPageSize - 1));
  if (stack_limit_ - stack_base_ < GuestStackAllocator::kMinimumSize) {
    stack_limit_ = stack_base_ + GuestStackAllocator::kMinimumSize;
  }
  context_->r1.u64 = stack_limit_ - kInitialFrameReserve;
  suspend_count_ = (creation_flags_ & kCreateSuspended) ? 1 : 0;

  Retain();  // the host thread holds the object while it runs
  running_.store(true);
  {
    auto& live = Live();
    std::lock_guard lock(live.mutex);
    live.threads.insert(this);
  }
  try {
    host_thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error&) {
    {
      auto& live = Live();
      std::lock_guard lock(live.mutex);
      live.threads.erase(this);
    }
    running_.store(false);
    Release();
    return status::kUnsuccessful;
  }
  return status::kSuccess;
}

uint32_t XThread::Resume(uint32_t* out_suspend_count) {
  std::lock_guard lock(suspend_mutex_);
  if (out_suspend_count) *out_suspend_count = suspend_count_;
  if (suspend_count_ > 0 && --suspend_count_ == 0) suspend_cv_.notify_all();
  return status::kSuccess;
}

uint32_t XThread::Suspend(uint32_t* out_suspend_count) {
  std::lock_guard lock(suspend_mutex_);
  if (out_suspend_count) *out_suspend_count = suspend_count_;
  // Only a thread that has not started can be held: translated code has no safe point to stop at.
  ++suspend_count_;
  return status::kSuccess;
}

void XThread::RequestTermination() {
  termination_requested_.store(true);
  std::lock_guard lock(suspend_mutex_);
  suspend_cv_.notify_all();
}

XThread* XThread::GetCurrentThread() { return t_current_thread; }

void XThread::ForEachLiveThread(const std::function<void(XThread&)>& fn) {
  auto& live = Live();
  std::lock_guard lock(live.mutex);
  for (XThread* thread : live.threads) fn(*thread);
}

void XThread::ThreadMain() {
  t_current_thread = this;
  std::string short_name = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  {
    std::unique_lock lock(suspend_mutex_);
    suspend_cv_.wait(lock, [this] { return suspend_count_ == 0 || termination_requested_.load(); });
  }
  // The record was made on another thread: its FPSCR cell must be this thread's control word before translated
  // code runs, or the first floating-point rule would clear the host's exception masks.
  ppc_adopt_thread_control_word(*context_);
  uint32_t code = termination_requested_.load() ? 0 : Execute();
  exit_code_.store(code);
  // Guest code reaches SDL (audio, input) on this thread; SDL frees its per-thread storage only for threads it
  // made itself.
  SDL_TLSCleanup();
  {
    auto& live = Live();
    std::lock_guard lock(live.mutex);
    live.threads.erase(this);
  }
  running_.store(false);
  Signal();
  t_current_thread = nullptr;
  Release();
}

uint32_t XThread::Execute() {
  PPCFunc* fn = runtime::FunctionDispatcher::Get().Lookup(start_address_);
  uint8_t* base = Runtime::virtual_membase();
  if (!fn || !base) {
    ZIV_ERROR(log::core(), "thread {} has no guest function at {:08X}", name_, start_address_);
    return 1;
  }
  // A thread made with a startup routine enters it with the real start address and context as arguments.
  if (xapi_thread_startup_) {
    PPCFunc* startup = runtime::FunctionDispatcher::Get().Lookup(xapi_thread_startup_);
    if (!startup) {
      ZIV_ERROR(log::core(), "thread {} has no startup routine at {:08X}", name_, xapi_thread_startup_);
      return 1;
    }
    context_->r3.u64 = start_address_;
    context_->r4.u64 = start_context_;
    startup(*context_, base);
  } else {
    context_->r3.u64 = start_context_;
    fn(*context_, base);
  }
  return context_->r3.u32;
}

XHostThread::XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags,
                         std::function<int()> host_fn)
    : XThread(kernel_state, stack_size, 0, 0, 0, creation_flags, false, false), host_fn_(std::move(host_fn)) {}

uint32_t XHostThread::Execute() { return static_cast<uint32_t>(host_fn_()); }

}  // namespace ziv::system
