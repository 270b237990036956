// Co-op start-up, its settings and feature gates, and the session that F2 drives: the request revision (odd while
// P2 is wanted), the session word the hooks read (bit 0 P2 in the game, the rest the count of completed joins and
// leaves) and the join/leave state machine the script mailbox executes.
#pragma once

#include <cstdint>
#include <string>

#include "cvar/flag_definition.h"

namespace ziv {
class Runtime;
}

ZIV_DECLARE_FLAG_BOOL(kx_coop_input);
ZIV_DECLARE_FLAG_STRING(kx_coop_script);
ZIV_DECLARE_FLAG_BOOL(kx_coop_autojoin);
ZIV_DECLARE_FLAG_BOOL(kx_coop_camera_probe);
ZIV_DECLARE_FLAG_BOOL(kx_coop_second_camera);
ZIV_DECLARE_FLAG_BOOL(kx_coop_camera_transport);
ZIV_DECLARE_FLAG_BOOL(kx_coop_camera_preview);
ZIV_DECLARE_FLAG_BOOL(kx_coop_split_preview);
ZIV_DECLARE_FLAG_BOOL(kx_coop_idle);
ZIV_DECLARE_FLAG_BOOL(kx_coop_status_probe);
ZIV_DECLARE_FLAG_BOOL(kx_coop_qel_probe);
ZIV_DECLARE_FLAG_BOOL(kx_coop_stamina_preview);

namespace aerolith::coop {

// Start-up, once, after the runtime is set up: the script mailbox, and with kx_coop_input the co-op hooks' own
// installs and the controller-to-port assignment. Nothing during a benchmark run.
void Install(ziv::Runtime* runtime);

// F2 drives the session (kx_coop_autojoin with kx_coop_input, and a mailbox to run the scripts).
bool SessionControlEnabled();
// F2 pressed, on the window's input thread: one more request revision.
void RequestCoopToggle();
// With session control, bit 0 of the session word; without it always true.
bool SessionActive();
// With session control, the session word; without it 1 (active, generation 0).
uint64_t SessionWord();
// The request revision, as the mailbox runner reads it.
uint64_t RequestRevision();

// Feature gates: each evaluated once on its first use and kept for the run; false during a benchmark.
bool CameraProbeEnabled();
bool SecondCameraEnabled();
bool CameraTransportEnabled();
bool CameraPreviewEnabled();
bool SplitEnabled();
bool RadarEnabled();
bool IdleEnabled();
bool StatusProbeEnabled();
bool QelProbeEnabled();
bool StaminaPreviewEnabled();

enum class SessionAction : uint32_t { kNone = 0, kJoin = 1, kLeave = 2 };
enum class ScriptOutcome : uint32_t { kNotReady = 0, kSucceeded = 1, kFailed = 2 };

// The join/leave state machine. Touched only by the mailbox runner under its lock.
class CoopSession {
 public:
  SessionAction NextAction(uint64_t revision);
  void RecordOutcome(SessionAction kind, ScriptOutcome outcome);
  // Before a built-in script starts: no second start of it for this revision, and an interrupted join counts as
  // spawned.
  void NoteScriptStarting(SessionAction kind);

  bool active() const { return active_; }
  bool spawned() const { return spawned_; }
  bool blocked() const { return blocked_; }
  uint64_t revision_seen() const { return revision_seen_; }

 private:
  uint64_t revision_seen_ = 0;
  bool active_ = false;
  bool spawned_ = false;
  bool blocked_ = false;
};

// The session word after a built-in script's outcome: generation + 1 when it succeeded, bit 0 = active.
uint64_t NextSessionWord(uint64_t word, ScriptOutcome outcome, bool active);

// What the mailbox (coop_lua) sets and uses of the session. Called with the mailbox lock held where they write.
namespace session {
CoopSession& Lifecycle();
// At mailbox install: session control on or off, the word 0 with session control and 1 without, revision 0.
void Start(bool session_control);
void SetWord(uint64_t word);
}  // namespace session

}  // namespace aerolith::coop
