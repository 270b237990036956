// The co-op script mailbox: a guest block holding a script and its chunk name, and the runner that executes it in
// the game's own script engine, on the game's thread, right after one of the game's protected script calls (the
// replacement of guest 0x8275D340). Scripts come from the development file named by kx_coop_script, read again
// whenever its modification time changes, and from the built-in join and leave scripts the F2 session asks for.
// The replacement of guest 0x8229F778 lets a mailbox script bind an actor to an explicit controller port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "coop_split.h"
#include "cpu/ppc/guest_abi.h"

namespace ziv {
class Runtime;
}
namespace ziv::memory {
class Memory;
}

namespace aerolith::coop {

inline constexpr uint32_t kMailboxSize = 0x10040;
inline constexpr uint32_t kMailboxChunkNameOffset = 0x10000;
inline constexpr size_t kMaxScriptBytes = 65535;
inline constexpr char kChunkName[] = "@kx-coop-mailbox";

// Called by Install, first of the co-op installs: decides whether a mailbox is needed and sets session control.
void InstallLuaBridge(ziv::Runtime* runtime);
// The same with the guest memory the mailbox is allocated in (null: no mailbox can be allocated).
void InstallLuaBridge(ziv::memory::Memory* memory);
// The mailbox's guest address, 0 when there is none.
uint32_t MailboxAddress();

// The runner, entered from translated code as the replacement of the game's protected script call.
void MaybeRunScript(PPCContext& ctx, uint8_t* base);
// The replacement of the game's SetActorToDefaultController: inside a mailbox script, with two arguments (actor,
// port), it binds the actor to that port and returns true or false on the script stack.
void SetActorToDefaultController(PPCContext& ctx, uint8_t* base);

// The built-in scripts the session runs in P1's script context.
extern const std::string_view kJoinScript;
extern const std::string_view kLeaveScript;

// The player index a script's first line asks to run under ("-- kx-coop-context: player1" 0, "player2" 1), or -1
// when it names none.
int ScriptContextIndex(std::string_view text);

struct JoinResult {
  uint32_t p1 = 0;
  uint32_t p2 = 0;
  double x = 0, y = 0, z = 0;
};
// "P1=%u P2=%u spawn=%lf,%lf,%lf" with nothing left over; the ids are unsigned decimals (no sign).
bool ParseJoinResult(std::string_view result, JoinResult* out);
// The outcome of a built-in script from its protected call's status and its result text.
ScriptOutcome ClassifyScriptOutcome(SessionAction kind, uint32_t status, std::string_view result);

namespace lua_testing {
// A monotonic nanosecond clock in place of the real one (null: the real one again).
void SetClock(uint64_t (*now_ns)());
}  // namespace lua_testing

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_8275D340);
PPC_EXTERN_FUNC(sub_8229F778);
