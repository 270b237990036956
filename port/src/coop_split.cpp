/*
 * Holds the co-op flags, the gates built from them and the session that decides whether P2 is in
 * the game. A toggle only raises the request revision; CoopSession compares it with what has been
 * done and names the join or leave to run. The script's outcome goes back into CoopSession, and
 * NextSessionWord works out the new session word, which the hooks then read through SessionWord or
 * SessionActive. Without session control the word reads as 1, so P2 counts as present all the
 * time. The revision and the word are atomics, while the CoopSession object relies on its caller's
 * lock.
 */
#include "coop_split.h"

#include <atomic>

#include "base/logging.h"
#include "benchmark_input_driver.h"
#include "coop_hud.h"
#include "coop_lua.h"
#include "coop_qel_probe.h"
#include "coop_second_camera.h"
#include "input/input_system.h"
#include "runtime/runtime.h"
#include "title_benchmark.h"

ZIV_DEFINE_FLAG_BOOL(kx_coop_input, false, "Aerolith",
                     "Prepare separate controller slots for experimental local co-op");
ZIV_DEFINE_FLAG_STRING(kx_coop_script, "", "Aerolith",
                       "Development: run a local Lua file once per edit on the game thread; empty disables the co-op "
                       "script mailbox");
ZIV_DEFINE_FLAG_BOOL(kx_coop_autojoin, false, "Aerolith",
                     "Experimental: enable F2 co-op lifecycle, initially disabled; requires co-op input");
ZIV_DEFINE_FLAG_BOOL(kx_coop_camera_probe, false, "Aerolith",
                     "Development: observe gameplay camera and view-packet handoff");
ZIV_DEFINE_FLAG_BOOL(kx_coop_second_camera, false, "Aerolith",
                     "Development: update a separate native P2 camera controller; no second view");
ZIV_DEFINE_FLAG_BOOL(kx_coop_camera_transport, false, "Aerolith",
                     "Development: serialize the owned P2 camera in the unused second view; no extra rendering");
ZIV_DEFINE_FLAG_BOOL(kx_coop_camera_preview, false, "Aerolith",
                     "Development: draw the transported P2 camera in the existing world viewport");
ZIV_DEFINE_FLAG_BOOL(kx_coop_split_preview, false, "Aerolith",
                     "Development: two native world draws composed side by side");
ZIV_DEFINE_FLAG_BOOL(kx_coop_idle, false, "Aerolith",
                     "Development: P1 owns shared idle camera/HUD; either co-op port keeps it awake");
ZIV_DEFINE_FLAG_BOOL(kx_coop_status_probe, false, "Aerolith",
                     "Development: hand off distinct native stamina to each split HUD pass; no QEL override");
ZIV_DEFINE_FLAG_BOOL(kx_coop_qel_probe, false, "Aerolith",
                     "Development: bounded read-only QEL packet observations in split HUD passes");
ZIV_DEFINE_FLAG_BOOL(kx_coop_stamina_preview, false, "Aerolith",
                     "Development: private P2 stamina fill/notch transforms; equal 10000-point capacities only");

namespace aerolith::coop {

namespace {

std::atomic<bool> g_session_control{false};
std::atomic<uint64_t> g_revision{0};
std::atomic<uint64_t> g_session_word{1};
CoopSession g_lifecycle;

bool NoBenchmark() { return !benchmark::IsActive(); }

}  // namespace

// Each gate is a function-local static: initialised once, thread-safely, on the first call.
bool CameraProbeEnabled() {
  static const bool on = FLAGS_kx_coop_camera_probe && FLAGS_kx_coop_input && NoBenchmark();
  return on;
}
bool SecondCameraEnabled() {
  static const bool on = FLAGS_kx_coop_second_camera && FLAGS_kx_coop_input && NoBenchmark();
  return on;
}
bool CameraTransportEnabled() {
  static const bool on =
      FLAGS_kx_coop_camera_transport && FLAGS_kx_coop_input && FLAGS_kx_coop_second_camera && NoBenchmark();
  return on;
}
bool CameraPreviewEnabled() {
  static const bool on = FLAGS_kx_coop_camera_preview && FLAGS_kx_coop_input && FLAGS_kx_coop_camera_transport &&
                         FLAGS_kx_coop_second_camera && NoBenchmark();
  return on;
}
bool SplitEnabled() {
  static const bool on = FLAGS_kx_coop_split_preview && FLAGS_kx_coop_input && FLAGS_kx_coop_camera_transport &&
                         FLAGS_kx_coop_second_camera && NoBenchmark();
  return on;
}
bool RadarEnabled() {
  static const bool on = FLAGS_kx_coop_split_preview && FLAGS_kx_coop_input && FLAGS_kx_coop_camera_transport &&
                         FLAGS_kx_coop_second_camera && NoBenchmark();
  return on;
}
bool IdleEnabled() {
  static const bool on = FLAGS_kx_coop_idle && FLAGS_kx_coop_input && FLAGS_kx_coop_second_camera && NoBenchmark();
  return on;
}
bool StatusProbeEnabled() {
  static const bool on =
      FLAGS_kx_coop_status_probe && FLAGS_kx_coop_input && FLAGS_kx_coop_second_camera && NoBenchmark();
  return on;
}
bool QelProbeEnabled() {
  static const bool on =
      FLAGS_kx_coop_qel_probe && FLAGS_kx_coop_input && FLAGS_kx_coop_split_preview && NoBenchmark();
  return on;
}
bool StaminaPreviewEnabled() {
  // Asking the QEL gate brings in its input, split and benchmark conditions, and also fixes that
  // gate's value if this is its first use.
  static const bool on = FLAGS_kx_coop_stamina_preview && QelProbeEnabled();
  return on;
}

// Works from the parity of the revision, not from the number of presses. With P2 active, two quick
// presses that take the revision from 1 to 3 leave it odd, so nothing happens.
SessionAction CoopSession::NextAction(uint64_t revision) {
  // A new request lifts the block of a failed script. With an unchanged revision a blocked session
  // stays idle, so a failing script is not started over and over.
  if (revision != revision_seen_) {
    revision_seen_ = revision;
    blocked_ = false;
  } else if (blocked_) {
    return SessionAction::kNone;
  }
  if (revision & 1) {
    if (active_) return SessionAction::kNone;
    // A failed or unconfirmed join is cleaned up before a fresh one.
    return spawned_ ? SessionAction::kLeave : SessionAction::kJoin;
  }
  // An even revision leaves whenever something was spawned, even if the join was never confirmed
  // as active.
  return spawned_ ? SessionAction::kLeave : SessionAction::kNone;
}

void CoopSession::RecordOutcome(SessionAction kind, ScriptOutcome outcome) {
  if (kind == SessionAction::kNone) return;
  // Not ready means the start noted by NoteScriptStarting is taken back, so the same revision
  // offers the same action again. A leave keeps spawned_ set, since P2 is still there.
  if (outcome == ScriptOutcome::kNotReady) {
    blocked_ = false;
    if (kind == SessionAction::kJoin) spawned_ = false;
    return;
  }
  // Set before the failure test because a failed join may have left a P2 behind, which has to be
  // removed before the next join.
  if (kind == SessionAction::kJoin) spawned_ = true;
  // Example: a leave fails at revision 2, so active_ is false and spawned_ stays true. The next
  // press gives 3, which first yields a leave; once that succeeds, the same revision 3 yields the
  // join.
  if (outcome == ScriptOutcome::kFailed) {
    blocked_ = true;
    active_ = false;
    return;
  }
  blocked_ = false;
  active_ = kind == SessionAction::kJoin;
  spawned_ = kind == SessionAction::kJoin;
}

void CoopSession::NoteScriptStarting(SessionAction kind) {
  blocked_ = true;
  if (kind == SessionAction::kJoin) spawned_ = true;
}

// Bit 0 is cleared before 2 is added, so the generation rises by exactly one. From 0 a successful
// join gives 3, and a successful leave then gives 4. A failed leave from 3 gives 2: the generation
// is still 1, but inactive.
uint64_t NextSessionWord(uint64_t word, ScriptOutcome outcome, bool active) {
  word = (word & ~uint64_t(1)) + (outcome == ScriptOutcome::kSucceeded ? 2 : 0);
  return word | (active ? 1 : 0);
}

namespace session {
CoopSession& Lifecycle() { return g_lifecycle; }
void Start(bool session_control) {
  g_lifecycle = CoopSession();
  g_session_word.store(session_control ? 0 : 1);
  g_revision.store(0);
  g_session_control.store(session_control);
}
void SetWord(uint64_t word) { g_session_word.store(word); }
}  // namespace session

bool SessionControlEnabled() { return g_session_control.load(std::memory_order_relaxed); }

// The acquire load pairs with the store in SetWord, so a thread that sees the new word also sees
// what was written before it.
bool SessionActive() { return !SessionControlEnabled() || (g_session_word.load(std::memory_order_acquire) & 1); }

// Activity and generation come from one load. A caller that needs both must take them from one
// returned word, since two calls may fall on either side of a change.
uint64_t SessionWord() { return SessionControlEnabled() ? g_session_word.load(std::memory_order_acquire) : 1; }

uint64_t RequestRevision() { return g_revision.load(); }

// Only records the wish, so it does not wait for a script. fetch_add returns the old value, hence
// the + 1 for the revision that is logged.
void RequestCoopToggle() {
  if (!SessionControlEnabled()) return;
  const uint64_t revision = g_revision.fetch_add(1) + 1;
  ZIV_INFO(ziv::log::core(), "coop session request: revision={} enabled={}", revision, (revision & 1) != 0);
}

void Install(ziv::Runtime* runtime) {
  if (benchmark::IsActive()) return;
  // Comes before the input test, so the script mailbox is installed without kx_coop_input too.
  InstallLuaBridge(runtime);
  if (!FLAGS_kx_coop_input) return;
  InstallSecondCamera(runtime);
  InstallCoopHud(runtime);
  InstallStaminaPreview(runtime);
  if (!runtime) return;
  // The cast gives null for a missing input system or one of another type. The ports then keep
  // their assignment, while the installs above stay in place.
  auto* input = dynamic_cast<ziv::input::InputSystem*>(runtime->input_system());
  if (!input) return;
  // Each controller's ordinal becomes its guest port; keyboard and mouse feed port 0.
  input->SetDeviceAssignment(benchmark::MakeCoopDeviceAssignment());
  ZIV_INFO(ziv::log::core(),
           "coop: single-instance input preparation; controller ordinals map to guest ports, keyboard/mouse to port 0");
  ZIV_INFO(ziv::log::core(), "coop: input preparation enabled; P2 join and split screen require their separate options");
}

}  // namespace aerolith::coop
