/*
 * Detects guest writes to chosen physical pages by making them read-only and catching the
 * resulting SIGSEGV. Arm sets a page's bit and protects it in each view; a fault or a Trigger call
 * runs the callbacks and then Disarm makes the page writable again. The bits, the callback list
 * and the page protection change together under the global critical region. One signal handler
 * serves the whole process and asks each watch in turn whether the address is its own.
 */
#include "base/physical_write_watch.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/threading.h"

namespace ziv::memory {

uint32_t page_size() {
  static const uint32_t size = uint32_t(sysconf(_SC_PAGESIZE));
  return size;
}

namespace {

// Every live watch, for the process-wide fault handler. Slots are claimed and released under the global critical
// region; the handler reads them with that region held too.
constexpr size_t kMaxWatches = 32;
std::array<std::atomic<PhysicalWriteWatch*>, kMaxWatches> g_watches{};
struct sigaction g_previous_action;
std::once_flag g_handler_once;

void FaultHandler(int signal, siginfo_t* info, void* ucontext) {
  for (auto& slot : g_watches) {
    PhysicalWriteWatch* watch = slot.load(std::memory_order_acquire);
    // Returning from the handler runs the faulting instruction again, and this time the page is
    // writable.
    if (watch && watch->HandleFault(info->si_addr)) return;
  }
  // Not ours: hand the fault on as if this handler had never been there.
  if (g_previous_action.sa_flags & SA_SIGINFO) {
    if (g_previous_action.sa_sigaction) {
      g_previous_action.sa_sigaction(signal, info, ucontext);
      return;
    }
  } else if (g_previous_action.sa_handler != SIG_DFL && g_previous_action.sa_handler != SIG_IGN) {
    g_previous_action.sa_handler(signal);
    return;
  }
  // Default action: restore it; the faulting instruction runs again and ends the process with the usual signal.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // A previous SIG_IGN ends up here as well.
  sigaction(SIGSEGV, &default_action, nullptr);
}

void InstallFaultHandler() {
  // Installing once matters: a second sigaction would store FaultHandler itself as the previous
  // action, and an unclaimed fault would then be forwarded to itself without end.
  std::call_once(g_handler_once, [] {
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    // SA_NODEFER leaves SIGSEGV unblocked while the handler runs, so a callback that itself
    // touches a protected page can fault and be served. SA_ONSTACK uses the thread's alternate
    // stack where it has one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_action);
  });
}

}  // namespace

// Each view gives the host address where physical address 0 would lie, and the physical span it
// really shows. The 0xE0000000 window begins at physical 0x1000, so its zero point lies 0x1000
// below the window and its span starts at 0x1000. Its own last page would be physical 0x20000000,
// which the end excludes, so that page is never watched.
PhysicalWriteWatch::PhysicalWriteWatch(uint8_t* virtual_membase, uint8_t* physical_membase)
    : views_{{physical_membase, 0, Memory::kPhysicalSize},
             {virtual_membase + Memory::kPhysicalWindowBase, 0, Memory::kPhysicalSize},
             {virtual_membase + Memory::kPhysicalWindow16MBase, 0, Memory::kPhysicalSize},
             {virtual_membase + Memory::HostOffset(Memory::kPhysicalWindow4KBase) -
                  Memory::PhysicalAddress(Memory::kPhysicalWindow4KBase),
              Memory::PhysicalAddress(Memory::kPhysicalWindow4KBase), Memory::kPhysicalSize}} {
  // The shift is the base-2 logarithm of the page size. With 4 KiB pages it is 12, giving 131072
  // pages and 2048 words of bits, all zero at first: nothing is armed.
  page_shift_ = uint32_t(__builtin_ctz(page_size()));
  page_count_ = Memory::kPhysicalSize >> page_shift_;
  armed_ = std::make_unique<std::atomic<uint64_t>[]>((page_count_ + 63) / 64);
  InstallFaultHandler();
  // The slot is claimed last, because the fault handler may use the watch as soon as it can see
  // it.
  std::lock_guard lock(thread::global_critical_region::mutex());
  for (auto& slot : g_watches) {
    // Reset for each slot, since a failed exchange overwrites it with the slot's current value.
    PhysicalWriteWatch* expected = nullptr;
    if (slot.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) break;
  }
}

PhysicalWriteWatch::~PhysicalWriteWatch() {
  std::lock_guard lock(thread::global_critical_region::mutex());
  for (auto& slot : g_watches) {
    PhysicalWriteWatch* expected = this;
    slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
  // Pages left read-only would still fault, with no watch to answer for them. The views must
  // therefore still be mapped here.
  Disarm(0, page_count_ - 1);
}

void* PhysicalWriteWatch::RegisterCallback(PhysicalMemoryInvalidationCallback callback, void* context) {
  if (!callback) return nullptr;
  std::lock_guard lock(thread::global_critical_region::mutex());
  // Each callback has its own allocation, so its address can serve as the handle and survives
  // growth of the vector.
  callbacks_.push_back(std::make_unique<Callback>(Callback{callback, context}));
  return callbacks_.back().get();
}

void PhysicalWriteWatch::UnregisterCallback(void* handle) {
  std::lock_guard lock(thread::global_critical_region::mutex());
  std::erase_if(callbacks_, [handle](const std::unique_ptr<Callback>& c) { return c.get() == handle; });
}

void PhysicalWriteWatch::SetProtection(uint32_t first_page, uint32_t page_count, bool writable) {
  size_t begin = size_t(first_page) << page_shift_;
  size_t end = size_t(first_page + page_count) << page_shift_;
  for (const View& view : views_) {
    // Clips the pages to what the view shows: physical page 0 has no place in the 0xE0000000
    // window and is skipped there.
    size_t view_begin = std::max<size_t>(begin, view.first), view_end = std::min<size_t>(end, view.end);
    if (view_begin >= view_end) continue;
    mprotect(view.physical_zero + view_begin, view_end - view_begin, writable ? PROT_READ | PROT_WRITE : PROT_READ);
  }
}

void PhysicalWriteWatch::Arm(uint32_t physical_address, uint32_t length) {
  // Expects a physical address: the mask drops the window bits but does not add the 0xE0000000
  // window's 0x1000.
  physical_address &= Memory::kPhysicalSize - 1;
  if (!length) return;
  uint64_t end = std::min<uint64_t>(uint64_t(physical_address) + length, Memory::kPhysicalSize);
  uint32_t first = physical_address >> page_shift_;
  // Taking end - 1 keeps a range that stops on a page boundary out of the next page: with 4 KiB
  // pages, 0x1000 with length 0x1000 covers page 1 only.
  uint32_t last = uint32_t((end - 1) >> page_shift_);
  std::lock_guard lock(thread::global_critical_region::mutex());
  // Protect runs of pages not yet armed.
  uint32_t page = first;
  while (page <= last) {
    if (IsArmed(page)) {
      ++page;
      continue;
    }
    uint32_t run_end = page;
    while (run_end <= last && !IsArmed(run_end)) {
      // Page 70 is bit 6 of word 1. Relaxed order is enough because the lock is held.
      armed_[run_end >> 6].fetch_or(uint64_t(1) << (run_end & 63), std::memory_order_relaxed);
      ++run_end;
    }
    // A whole run is protected at once, which costs one mprotect per view instead of one per page.
    SetProtection(page, run_end - page, false);
    page = run_end;
  }
}

// The caller must hold the global critical region. Pages that are not armed are skipped, so any
// span of valid pages may be passed.
void PhysicalWriteWatch::Disarm(uint32_t first_page, uint32_t last_page) {
  uint32_t page = first_page;
  while (page <= last_page) {
    if (!IsArmed(page)) {
      ++page;
      continue;
    }
    uint32_t run_end = page;
    while (run_end <= last_page && IsArmed(run_end)) {
      armed_[run_end >> 6].fetch_and(~(uint64_t(1) << (run_end & 63)), std::memory_order_relaxed);
      ++run_end;
    }
    SetProtection(page, run_end - page, true);
    page = run_end;
  }
}

void PhysicalWriteWatch::RunCallbacks(uint32_t start, uint32_t length, bool exact) {
  // A callback may unregister itself or another: walk a copy of the list.
  Callback* list[64];
  size_t count = std::min(callbacks_.size(), std::size(list));
  for (size_t i = 0; i < count; ++i) list[i] = callbacks_[i].get();
  for (size_t i = 0; i < count; ++i) {
    // The copied pointer may refer to a callback freed by an earlier one, so it is compared by
    // address before it is used.
    bool still_registered = std::any_of(callbacks_.begin(), callbacks_.end(),
                                        [&](const std::unique_ptr<Callback>& c) { return c.get() == list[i]; });
    if (still_registered) list[i]->function(list[i]->context, start, length, exact);
  }
}

void PhysicalWriteWatch::Trigger(uint32_t physical_address, uint32_t length) {
  physical_address &= Memory::kPhysicalSize - 1;
  if (!length) return;
  uint64_t end = std::min<uint64_t>(uint64_t(physical_address) + length, Memory::kPhysicalSize);
  std::lock_guard lock(thread::global_critical_region::mutex());
  RunCallbacks(physical_address, uint32_t(end - physical_address), true);
  // Disarming works on whole pages, even when the reported range covers only a few bytes of one.
  Disarm(physical_address >> page_shift_, uint32_t((end - 1) >> page_shift_));
}

bool PhysicalWriteWatch::HandleFault(const void* host_address) {
  auto address = reinterpret_cast<uintptr_t>(host_address);
  for (const View& view : views_) {
    uintptr_t base = reinterpret_cast<uintptr_t>(view.physical_zero);
    // Tests the fault address against the view's own span, so a fault outside it falls through to
    // the next view.
    if (address < base + view.first || address - base >= view.end) continue;
    uint32_t page = uint32_t((address - base) >> page_shift_);
    std::lock_guard lock(thread::global_critical_region::mutex());
    if (!IsArmed(page)) {
      // Another thread handled this page between the fault and the lock. Pages of these views are writable
      // whenever they are not armed, so the write can simply run again.
      return true;
    }
    // Callbacks run before the page becomes writable, so no write lands in memory the GPU still believes valid.
    RunCallbacks(page << page_shift_, 1u << page_shift_, false);
    // Lifts the protection in every view, so a later write through another window does not fault
    // until the page is armed again.
    Disarm(page, page);
    return true;
  }
  return false;
}

}  // namespace ziv::memory
