// Guest CPU profiling: how much host time the hottest guest functions take, without changing what they do. The
// timed call of the replaced Direct3D functions' kept translations, per-thread nestable scopes with inclusive, self
// and nested-capture totals reported every 2 s, the capture scope of the renderer's recorders, and the probes of
// the game's sleep, clock and presentation-interval functions. All of it is off unless an environment switch asks.
#pragma once

#include <array>
#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace aerolith::native {

// The guest functions a scope can time; a scope's index is its entry here. 14..22 are the Direct3D roles entered
// through TimedGuestCall; 23 is the capture slot (time spent in NestedCaptureScope).
inline constexpr std::array<uint32_t, 24> kGuestCpuProfileTable = {
    0x823055A8, 0x82783948, 0x82305B88, 0x82316958, 0x82319108, 0x826092B8, 0x821078C0, 0x8230F8E0,
    0x827838D0, 0x82300328, 0x822E9E68, 0x82307CF8, 0x823103C8, 0x822F5290, 0x820FBBF8, 0x820FC000,
    0x820FBBB0, 0x820FB6E8, 0x820FBBA0, 0x8210C5F8, 0x8210D588, 0x8210DA98, 0x82101A58, 0,
};
inline constexpr uint64_t kFirstRoleIndex = 14;
inline constexpr uint64_t kLastRoleIndex = 22;
inline constexpr uint64_t kCaptureIndex = 23;

// An environment switch's text turns it on when it is there, not empty and does not start with '0'.
bool SwitchTextIsOn(const char* text);
// KX_NATIVE_GUEST_CPU_PROFILE, read once.
bool GuestCpuProfileEnabled();

struct GuestCpuTotals {
  uint64_t calls = 0;
  uint64_t inclusive_ns = 0;
  uint64_t self_ns = 0;
  uint64_t nested_capture_ns = 0;
};
struct GuestGraphicsTotals {
  uint64_t calls = 0;
  uint64_t wall_ns = 0;
  uint64_t nested_capture_ns = 0;
};

// A timed region of one table entry on the calling thread; scopes nest in last-in, first-out order.
class Scope {
 public:
  explicit Scope(uint64_t index);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend class NestedCaptureScope;
  uint64_t index_;
  int64_t start_ns_;
  Scope* parent_;
  uint64_t child_ns_ = 0;
  uint64_t nested_capture_ns_ = 0;
  bool counts_as_graphics_;
};

// Opened by the renderer's recorders around their whole body, so that recording time inside a profiled guest
// function is reported apart from the guest's own time. Nested capture scopes count once, by the outermost.
class NestedCaptureScope {
 public:
  NestedCaptureScope();
  ~NestedCaptureScope();
  NestedCaptureScope(const NestedCaptureScope&) = delete;
  NestedCaptureScope& operator=(const NestedCaptureScope&) = delete;

 private:
  bool enabled_ = false;
  bool outermost_ = false;
  int64_t start_ns_ = 0;
};

// Runs guest_function on the record exactly once; timed in its role's scope when profiling is on, the native
// renderer is active and guest_address is one of the Direct3D roles.
void TimedGuestCall(uint32_t guest_address, PPCFunc* guest_function, PPCContext& ctx, uint8_t* base);

// --- Sleep, clock and present-interval probes ---

// Reports and resets the sleep table when the sleep profile is on and 2 s have passed since its last report.
void ReportGuestSleeps(int64_t now_ns);

// Calls of the game's time-base query per caller, on one thread, reported per 2 s of guest ticks.
struct ClockProfile {
  struct Entry {
    uint32_t return_address = 0;
    uint32_t parent = 0;
    uint64_t calls = 0;
  };
  std::array<Entry, 64> entries{};
  uint64_t start_tick = 0;
  uint64_t calls = 0;
  uint64_t overflow = 0;

  void Record(uint32_t return_address, uint32_t parent, uint64_t tick);
};

// What the tests set in place of the process's clock and environment (each switch is otherwise read once).
namespace profile_testing {
void SetClock(int64_t (*now_ns)());  // null: the steady clock
void SetGuestCpuProfile(bool on);
void SetSleepProfile(bool on);
void SetClockProfile(bool on);
void SetTickFrequency(uint64_t frequency);
void SetTriggerPath(const char* path);  // null or empty: probes off
// Back to the state of a new process: tables, latch, sample counters and this thread's profile cleared.
void Reset();
ClockProfile& ThreadClockProfile();
}  // namespace profile_testing

}  // namespace aerolith::native
