/*
 * Runs queued script text in the game's script engine by borrowing the main script state just
 * after a protected call on it has succeeded. InstallLuaBridge allocates the guest mailbox and
 * publishes its address; until then MaybeRunScript only forwards the game's call. The runner fills
 * its single queue slot from the polled file or, when that leaves it empty, from the session's
 * next action, then copies the text to the mailbox, loads it, runs it and restores the stack
 * height. Results of built-in scripts go back to the session lifecycle. The thread's running flag
 * stops nested runs and enables the two-argument controller binding.
 */
#include "coop_lua.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/logging.h"
#include "base/memory.h"
#include "coop_guest.h"
#include "runtime/runtime.h"

// The game's script-engine and actor functions the runner calls (r3 = the script state unless said).
PPC_EXTERN_FUNC(sub_8275D340_original);
PPC_EXTERN_FUNC(sub_8229F778_original);
PPC_EXTERN_FUNC(sub_8275BDA0);  // stack top
PPC_EXTERN_FUNC(sub_8275BDB8);  // set stack top (r4)
PPC_EXTERN_FUNC(sub_82761C48);  // load a buffer (r4 text, r5 length, r6 chunk name) as a chunk
PPC_EXTERN_FUNC(sub_8275C638);  // value (r4) to string: guest address or 0
PPC_EXTERN_FUNC(sub_8275C110);  // value (r4) is a number
PPC_EXTERN_FUNC(sub_8275C518);  // value (r4) as a number, in f1
PPC_EXTERN_FUNC(sub_8275CCF0);  // push a boolean (r4)
PPC_EXTERN_FUNC(sub_82262B38);  // actor of a script value (r4); above the stack top, the running context's owner
PPC_EXTERN_FUNC(sub_821C23E0);  // actor object by id (r3)
PPC_EXTERN_FUNC(sub_8229F380);  // bind an actor (r4) to a controller port (r5) of the player table (r3)

namespace aerolith::coop {

namespace {

// Fixed guest addresses. The script system holds the main state at +12, the context stack is a
// begin/end pair over 4-byte entries with the current one last, and the player table holds its
// port array at +4 and a byte count at +8.
constexpr uint32_t kScriptSystemPointer = 0x8296D8CC;
constexpr uint32_t kContextStackBegin = 0x8296E114;
constexpr uint32_t kContextStackEnd = 0x8296E118;
constexpr uint32_t kPlayerTablePointer = 0x8296E8C8;
// Means the owner only while it lies above the stack top, so MaybeRunScript skips a script when
// the stack already holds this many values.
constexpr uint32_t kOwnerOfRunningContext = 100001;
constexpr uint64_t kPollIntervalNs = 250'000'000;
constexpr uint64_t kRetryDelayNs = 1'000'000'000;

// The file kind doubles as the resting value: an empty slot is reset to it.
enum PendingKind : uint32_t { kFileScript = 0, kBuiltInJoin = 1, kBuiltInLeave = 2 };

// One slot for the next script plus the poll and retry state. The fields after the lock are
// touched only while it is held.
struct Runner {
  std::filesystem::path script_path;  // set at install, read without the lock
  std::mutex lock;                    // only ever try-locked
  std::string pending_text;
  uint32_t pending_kind = kFileScript;
  // The request revision a built-in script was queued for; a different current revision makes the
  // queued script stale.
  uint64_t pending_revision = 0;
  // Holds back built-in scripts only; a file script ignores it.
  uint64_t retry_at = 0;
  uint64_t next_poll = 0;
  // False makes the next poll read the file whatever its modification time.
  bool file_seen = false;
  std::filesystem::file_time_type last_write_time{};
};

Runner g_runner;
// Stored after script_path is set, so a thread that sees a nonzero address also sees the path.
std::atomic<uint32_t> g_mailbox{0};
// Per thread, so a script running on one thread does not change how the hooks behave on another.
thread_local bool t_running = false;
uint64_t (*g_clock)() = nullptr;

uint64_t NowNs() {
  if (g_clock) return g_clock();
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One guest call with the register record saved around it; gives back the result register the caller wants.
struct GuestCall {
  PPCContext& ctx;
  uint8_t* base;
  uint64_t Run(PPCFunc* function, uint32_t r3, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0,
               double* f1 = nullptr) {
    // The whole record is copied, so a call made between two game instructions leaves no register
    // changed. Registers other than r3 to r6 reach the callee with the caller's values.
    const PPCContext saved = ctx;
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    ctx.r5.u64 = r5;
    ctx.r6.u64 = r6;
    function(ctx, base);
    const uint64_t result = ctx.r3.u32;
    // Has to be read before the record is put back, which would overwrite f1 with the caller's
    // value.
    if (f1) *f1 = ctx.f[1];
    ctx = saved;
    return result;
  }
};

// A plain flag and not a depth count: MaybeRunScript returns early while it is set, so it is never
// nested. The destructor clears it on each return path of the runner.
class RunningFlag {
 public:
  RunningFlag() { t_running = true; }
  ~RunningFlag() { t_running = false; }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
};

// The file poll. False when the runner is to return now (the file could not be opened, or its content is refused).
bool PollScriptFile(Runner& runner, uint64_t now) {
  // Set before anything can fail, so a missing or refused file is also retried only after 250 ms.
  runner.next_poll = now + kPollIntervalNs;
  std::error_code error;
  const auto write_time = std::filesystem::last_write_time(runner.script_path, error);
  // A missing file withdraws its own queued text but leaves a built-in script alone, and the true
  // result lets the session go on. Clearing file_seen means a file that comes back with the same
  // time is read again.
  if (error) {
    if (runner.pending_kind == kFileScript) runner.pending_text.clear();
    runner.file_seen = false;
    return true;
  }
  if (runner.file_seen && write_time == runner.last_write_time) return true;
  FILE* file = std::fopen(runner.script_path.c_str(), "rb");
  // The write time is not recorded yet, so the next poll tries the same file again.
  if (!file) return false;
  // One byte more than the limit makes an oversized file visible: 70000 bytes read as 65536, which
  // is above 65535.
  std::string text(kMaxScriptBytes + 1, '\0');
  const size_t read = std::fread(text.data(), 1, text.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // Recorded before the content is judged, so a refused file is reported once and not at each poll
  // until it changes.
  runner.last_write_time = write_time;
  runner.file_seen = true;
  runner.pending_text.clear();
  runner.pending_kind = kFileScript;  // an edited file replaces a queued built-in script
  if (read == 0 || read > kMaxScriptBytes || failed) {
    ZIV_WARN(ziv::log::core(), "coop Lua: script must contain 1..65535 bytes");
    return false;
  }
  text.resize(read);
  // A byte order mark would hide the context line from ScriptContextIndex, which looks at the very
  // first bytes.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  runner.pending_text = std::move(text);
  ZIV_INFO(ziv::log::core(), "coop Lua: queued {} bytes", runner.pending_text.size());
  return true;
}

// The script's context check: with a player index, the actor that owns the running script context must be the
// actor bound to that player's port.
bool InPlayerContext(GuestCall& call, uint32_t state, int index) {
  // The owner is compared as an actor object, so the port's actor id is first turned into an
  // object below.
  const uint32_t owner = uint32_t(call.Run(sub_82262B38, state, kOwnerOfRunningContext));
  uint32_t table, ports, id;
  uint8_t count;
  if (!ReadGuestU32(call.base, kPlayerTablePointer, &table) || table == 0) return false;
  // The index is checked against the count before the port array is read with it.
  if (!ReadGuestU8(call.base, table + 8, &count) || count <= uint32_t(index)) return false;
  if (!ReadGuestU32(call.base, table + 4, &ports) || ports == 0) return false;
  // An id of 255 marks a port with no actor.
  if (!ReadGuestU32(call.base, ports + 4 * uint32_t(index), &id) || id == 255) return false;
  return uint32_t(call.Run(sub_821C23E0, id)) == owner;
}

// Removes a pattern's literal from the front of text.
bool Literal(std::string_view& text, std::string_view literal) {
  // On a mismatch the text is left as it was.
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// An unsigned decimal of 32 bits, digits only: a sign (as in "-1") is not a number here.
bool Unsigned(std::string_view& text, uint32_t* value) {
  // The 64-bit sum cannot wrap, because it is checked after each digit: 4294967295 passes and
  // 4294967296 is refused.
  uint64_t v = 0;
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    v = v * 10 + uint64_t(text[n] - '0');
    if (v > 0xFFFFFFFFull) return false;
    ++n;
  }
  if (n == 0) return false;
  *value = uint32_t(v);
  text.remove_prefix(n);
  return true;
}

// A floating-point field as the C library reads one.
bool Double(std::string_view& text, double* value) {
  // strtod needs a terminated string, which a view does not promise. At most 64 characters are
  // looked at; whatever is not consumed stays in text.
  const std::string copy(text.substr(0, 64));
  char* end = nullptr;
  *value = std::strtod(copy.c_str(), &end);
  // No number was found. Words such as "nan" and "inf" do count as numbers here, which is why
  // ClassifyScriptOutcome tests for finite values.
  if (end == copy.c_str()) return false;
  text.remove_prefix(size_t(end - copy.c_str()));
  return true;
}

}  // namespace

// The first line is matched by ScriptContextIndex, the three "not ready" texts by
// ClassifyScriptOutcome and the last text by ParseJoinResult, so wording changes must be made on
// both sides. KX_COOP_P2 is set straight after the spawn, so the leave script can still despawn
// the actor when the port binding is refused.
const std::string_view kJoinScript = R"lua(-- kx-coop-context: player1
if KX_COOP_P2 then
  return "P2 already spawned: " .. tostring(KX_COOP_P2)
end
if not IsWorldFlowRunning("SkyguardsActorWorldFlow") then
  return "world not ready"
end
local p1 = GetIDFromBinIndex("SKYGUARD", 0)
if p1 == nil or p1 == 0 or p1 == 255 then
  return "P1 not ready"
end
if GetDASValue("currentControl", p1) ~= 2 then
  return "P1 not in gameplay control"
end
local x, y, z = GetEntityPosition(p1)
local p2 = SpawnEntityActive("SkyguardEnt", x + 3, y, z)
if p2 == nil or p2 == 0 or p2 == 255 or p2 == p1 then
  return "spawn did not return a distinct actor: " .. tostring(p2)
end
KX_COOP_P2 = p2
SetDASValue("currentControl", 2, p2)
local bound = SetActorToDefaultController(p2, 1)
if not bound then
  return "P2 spawned but port 1 binding refused: " .. tostring(p2)
end
return "P1=" .. tostring(p1) .. " P2=" .. tostring(p2) .. " spawn=" .. tostring(x) .. "," .. tostring(y) .. "," .. tostring(z)
)lua";

// Also answers "disabled" when there is no P2, so leaving twice succeeds. The camera goes back to
// P1 before P2 is despawned.
const std::string_view kLeaveScript = R"lua(-- kx-coop-context: player1
local p1 = GetIDFromBinIndex("SKYGUARD", 0)
if p1 == nil or p1 == 0 or p1 == 255 then
  return "P1 not ready"
end
if GetDASValue("currentControl", p1) ~= 2 then
  return "P1 not in gameplay control"
end
if KX_COOP_P2 then
  SetCameraHomeEntity(p1)
  DespawnEntity(KX_COOP_P2)
end
KX_COOP_P2 = nil
KX_COOP_LAST_POS = nil
return "disabled"
)lua";

// A plain prefix test: a blank or any other text before the marker gives -1, and the script then
// runs without a context check.
int ScriptContextIndex(std::string_view text) {
  if (text.starts_with("-- kx-coop-context: player1")) return 0;
  if (text.starts_with("-- kx-coop-context: player2")) return 1;
  return -1;
}

// Parses into a local, so the output is untouched on failure. "P1=3 P2=7 spawn=1.5,0,-2" gives ids
// 3 and 7 and the position (1.5, 0, -2); one trailing character refuses it.
bool ParseJoinResult(std::string_view text, JoinResult* out) {
  JoinResult r;
  if (!Literal(text, "P1=") || !Unsigned(text, &r.p1) || !Literal(text, " P2=") || !Unsigned(text, &r.p2) ||
      !Literal(text, " spawn=") || !Double(text, &r.x) || !Literal(text, ",") || !Double(text, &r.y) ||
      !Literal(text, ",") || !Double(text, &r.z) || !text.empty()) {
    return false;
  }
  *out = r;
  return true;
}

// A nonzero status fails before the text is looked at. The not-ready texts are shared by both
// built-in scripts and lead to a retry; any other unexpected text is a failure.
ScriptOutcome ClassifyScriptOutcome(SessionAction kind, uint32_t status, std::string_view result) {
  if (status != 0) return ScriptOutcome::kFailed;
  if (result == "world not ready" || result == "P1 not ready" || result == "P1 not in gameplay control") {
    return ScriptOutcome::kNotReady;
  }
  if (kind == SessionAction::kJoin) {
    JoinResult join;
    // The ids must be two different actors, and neither may be 0 or 255, the values the join
    // script treats as no actor.
    const bool ok = ParseJoinResult(result, &join) && join.p1 != 0 && join.p2 != 0 && join.p1 != 255 &&
                    join.p2 != 255 && join.p1 != join.p2 && std::isfinite(join.x) && std::isfinite(join.y) &&
                    std::isfinite(join.z);
    return ok ? ScriptOutcome::kSucceeded : ScriptOutcome::kFailed;
  }
  return result == "disabled" ? ScriptOutcome::kSucceeded : ScriptOutcome::kFailed;
}

uint32_t MailboxAddress() { return g_mailbox.load(); }

void InstallLuaBridge(ziv::Runtime* runtime) { InstallLuaBridge(runtime ? &runtime->memory() : nullptr); }

void InstallLuaBridge(ziv::memory::Memory* memory) {
  const std::string path = FLAGS_kx_coop_script_storage_();
  const bool session_control = FLAGS_kx_coop_autojoin && FLAGS_kx_coop_input;
  // With neither a script file nor both session flags there is nothing to run, so no guest memory
  // is taken.
  if (path.empty() && !session_control) return;
  {
    std::lock_guard lock(g_runner.lock);
    g_runner.pending_text.clear();
    g_runner.pending_kind = kFileScript;
    g_runner.pending_revision = g_runner.retry_at = g_runner.next_poll = 0;
    g_runner.file_seen = false;
  }
  g_runner.script_path = std::filesystem::path(path);
  const uint32_t mailbox =
      memory ? memory->SystemHeapAlloc(kMailboxSize, 32, ziv::memory::Memory::kSystemHeapVirtual) : 0;
  // Returns before the session starts, since its scripts could not run without a mailbox.
  if (mailbox == 0) {
    ZIV_ERROR(ziv::log::core(), "coop Lua: could not allocate the script mailbox");
    return;
  }
  g_mailbox.store(mailbox);
  session::Start(session_control);
  if (!path.empty()) ZIV_INFO(ziv::log::core(), "coop Lua: local development mailbox enabled");
  if (session_control) {
    ZIV_INFO(ziv::log::core(), "coop session ready: initially disabled; press F2 during gameplay to spawn P2 beside P1");
  }
}

void MaybeRunScript(PPCContext& ctx, uint8_t* base) {
  // Taken before the call, which replaces r3 with its status.
  const uint32_t state = ctx.r3.u32;
  sub_8275D340_original(ctx, base);
  if (ctx.r3.u32 != 0) return;
  const uint32_t mailbox = g_mailbox.load();
  // A mailbox script can itself reach this hook; the flag also keeps that nested call from
  // try-locking a mutex its own thread holds, which std::mutex does not allow.
  if (mailbox == 0 || t_running) return;
  uint32_t system, main_state, begin, end, context;
  if (!ReadGuestU32(base, kScriptSystemPointer, &system) || system == 0) return;
  // Other script states are left alone; only the one the script system records as its main state
  // is used.
  if (!ReadGuestU32(base, system + 12, &main_state) || main_state != state) return;
  if (!ReadGuestU32(base, kContextStackBegin, &begin) || !ReadGuestU32(base, kContextStackEnd, &end)) return;
  // The context stack must hold at least one whole entry before its last one is read.
  if (begin == 0 || end <= begin || (end - begin) % 4 != 0) return;
  if (!ReadGuestU32(base, end - 4, &context) || context == 0) return;

  Runner& runner = g_runner;
  // Never waits: a busy lock just means this protected call passes without running a script.
  std::unique_lock lock(runner.lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const uint64_t now = NowNs();
  const uint64_t revision = RequestRevision();
  // A join queued at revision 4 is dropped once the revision is 5, and the retry delay goes with
  // it so the new request acts at once.
  if (runner.pending_kind != kFileScript && runner.pending_revision != revision) {
    runner.pending_text.clear();
    runner.pending_kind = kFileScript;
    runner.retry_at = 0;
  }
  if (!runner.script_path.empty() && now >= runner.next_poll && !PollScriptFile(runner, now)) return;
  CoopSession& lifecycle = session::Lifecycle();
  // Queued text of any kind comes first; the lifecycle is asked only when the slot is empty and
  // the delay has passed.
  if (runner.pending_text.empty() && SessionControlEnabled() && now >= runner.retry_at) {
    switch (lifecycle.NextAction(revision)) {
      case SessionAction::kJoin:
        runner.pending_text = kJoinScript;
        runner.pending_kind = kBuiltInJoin;
        runner.pending_revision = revision;
        break;
      case SessionAction::kLeave:
        runner.pending_text = kLeaveScript;
        runner.pending_kind = kBuiltInLeave;
        runner.pending_revision = revision;
        break;
      case SessionAction::kNone:
        break;
    }
  }
  if (runner.pending_text.empty()) return;

  GuestCall call{ctx, base};
  if (const int index = ScriptContextIndex(runner.pending_text); index >= 0 && !InPlayerContext(call, state, index)) {
    return;  // stays pending for the next protected call
  }
  // Emptied before the run, so one queueing runs at most once. The clear is needed because a
  // moved-from string has no guaranteed content.
  const std::string text = std::move(runner.pending_text);
  runner.pending_text.clear();
  const uint32_t kind = runner.pending_kind;
  runner.pending_kind = kFileScript;
  const SessionAction action = kind == kBuiltInJoin    ? SessionAction::kJoin
                               : kind == kBuiltInLeave ? SessionAction::kLeave
                                                       : SessionAction::kNone;
  // From here each exit for a built-in script goes through record, so the lifecycle always gets an
  // outcome for the start noted here.
  if (action != SessionAction::kNone) lifecycle.NoteScriptStarting(action);
  SavedContext saved(ctx);
  RunningFlag running;

  if (action == SessionAction::kNone) {
    ZIV_INFO(ziv::log::core(), "coop Lua: executing {} bytes context={:08X}", text.size(), context);
  }
  // Records a built-in script's outcome: the session word and, when the game was not ready, the retry time.
  const auto record = [&](ScriptOutcome outcome) {
    // The session word is built from active() after the lifecycle has taken in the outcome.
    lifecycle.RecordOutcome(action, outcome);
    session::SetWord(NextSessionWord(SessionWord(), outcome, lifecycle.active()));
    runner.retry_at = outcome == ScriptOutcome::kNotReady ? NowNs() + kRetryDelayNs : 0;
  };

  const uint32_t top = uint32_t(call.Run(sub_8275BDA0, state));
  if (top >= kOwnerOfRunningContext) {
    ZIV_WARN(ziv::log::core(), "coop Lua: unexpected stack height {}; script skipped", top);
    // Nothing ran: a built-in script is tried again later rather than leaving the session blocked.
    if (action != SessionAction::kNone) record(ScriptOutcome::kNotReady);
    return;
  }
  const uint32_t chunk_name = mailbox + kMailboxChunkNameOffset;
  // The text is at most 65535 bytes, so it ends below the chunk name at 0x10000. The name is
  // written with its terminator.
  if (!WriteGuest(base, mailbox, text.data(), text.size()) ||
      !WriteGuest(base, chunk_name, kChunkName, sizeof(kChunkName))) {
    if (action != SessionAction::kNone) record(ScriptOutcome::kFailed);
    return;
  }
  uint32_t status = uint32_t(call.Run(sub_82761C48, state, mailbox, text.size(), chunk_name));
  // No arguments, one result and no error handler. Calling the original keeps this run out of the
  // hook.
  if (status == 0) status = uint32_t(call.Run(sub_8275D340_original, state, 0, 1, 0));
  // The top value is the script's result or the error message. It is copied before the stack is
  // cut back, after which the engine may free it.
  const std::string result = ReadGuestString(base, uint32_t(call.Run(sub_8275C638, state, uint64_t(-1))));
  call.Run(sub_8275BDB8, state, top);

  if (action == SessionAction::kNone) {
    ZIV_INFO(ziv::log::core(), "coop Lua: status={} context={:08X} result={}", status, context, result);
    return;
  }
  const ScriptOutcome outcome = ClassifyScriptOutcome(action, status, result);
  record(outcome);
  // Returns without a log line, since this can repeat about once a second.
  if (outcome == ScriptOutcome::kNotReady) return;
  if (action == SessionAction::kJoin) {
    ZIV_INFO(ziv::log::core(), "coop session spawn: status={} context={:08X} result={} active={}", status, context,
             result, lifecycle.active());
  } else {
    ZIV_INFO(ziv::log::core(), "coop session: status={} result={} active={}", status, result, lifecycle.active());
  }
}

namespace {

// SetActorToDefaultController as a mailbox script calls it: (actor, port).
void RunSetActorToController(PPCContext& ctx, uint8_t* base) {
  const uint32_t state = ctx.r3.u32;
  GuestCall call{ctx, base};
  // The value left in r3 is the number of results on the script stack, one boolean in both
  // outcomes.
  const auto finish = [&](bool bound) {
    call.Run(sub_8275CCF0, state, bound ? 1 : 0);
    ctx.r3.u64 = 1;
  };
  double port_value = 0;
  const bool is_number = call.Run(sub_8275C110, state, 2) != 0;
  if (is_number) call.Run(sub_8275C518, state, 2, 0, 0, &port_value);
  // The range is checked before the conversion to an integer; 2.5 fails the floor test and a NaN
  // fails the finite test.
  if (!is_number || !std::isfinite(port_value) || port_value < 0 || port_value > 3.0 ||
      port_value != std::floor(port_value)) {
    ZIV_WARN(ziv::log::core(), "coop Lua: controller port must be an integer in 0..3");
    return finish(false);
  }
  const uint32_t port = uint32_t(port_value);
  const uint32_t actor = uint32_t(call.Run(sub_82262B38, state, 1));
  uint32_t id = 0, table = 0, ports = 0, current = 0;
  uint8_t count = 0;
  // The tests run in order, so the port array is indexed only once the port is known to be below
  // the count.
  if (actor == 0 || !ReadGuestU32(base, actor + 88, &id) || !ReadGuestU32(base, kPlayerTablePointer, &table) ||
      !ReadGuestU8(base, table + 8, &count) || port >= count || !ReadGuestU32(base, table + 4, &ports) ||
      !ReadGuestU32(base, ports + 4 * port, &current)) {
    ZIV_WARN(ziv::log::core(), "coop Lua: refused actor binding to invalid port {}", port);
    return finish(false);
  }
  // A port that is empty or already holds this actor is free to bind. One holding another id is
  // refused only while that id still finds an actor, so a port left by a despawned actor can be
  // taken again.
  if (current != 255 && current != id) {
    if (call.Run(sub_821C23E0, current) != 0) {
      ZIV_WARN(ziv::log::core(), "coop Lua: refused actor binding to occupied port {} (actor={})", port, current);
      return finish(false);
    }
    ZIV_INFO(ziv::log::core(), "coop Lua: reclaiming stale actor={} on guest port={}", current, port);
  }
  call.Run(sub_8229F380, table, actor, port);
  call.Run(sub_8275CCF0, state, 1);
  ZIV_INFO(ziv::log::core(), "coop Lua: actor={} bound to guest port={}", id, port);
  ctx.r3.u64 = 1;
}

}  // namespace

// Inside a script-called function the stack height is the number of arguments, so two means the
// (actor, port) form.
void SetActorToDefaultController(PPCContext& ctx, uint8_t* base) {
  // The game's own one-argument form, and every call outside a mailbox script, stay the game's.
  if (!t_running || GuestCall{ctx, base}.Run(sub_8275BDA0, ctx.r3.u32) != 2) return sub_8229F778_original(ctx, base);
  RunSetActorToController(ctx, base);
}

namespace lua_testing {
void SetClock(uint64_t (*now_ns)()) { g_clock = now_ns; }
}  // namespace lua_testing

}  // namespace aerolith::coop

PPC_FUNC(sub_8275D340) { aerolith::coop::MaybeRunScript(ctx, base); }

PPC_FUNC(sub_8229F778) { aerolith::coop::SetActorToDefaultController(ctx, base); }
