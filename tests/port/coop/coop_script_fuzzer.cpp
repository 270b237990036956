// The mailbox's readers of outside text: the context line of a script and the result of a built-in script.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coop_lua.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const int index = aerolith::coop::ScriptContextIndex(text);
  if (index < -1 || index > 1) __builtin_trap();
  aerolith::coop::JoinResult join;
  const bool parsed = aerolith::coop::ParseJoinResult(text, &join);
  using aerolith::coop::ScriptOutcome;
  using aerolith::coop::SessionAction;
  const ScriptOutcome outcome = aerolith::coop::ClassifyScriptOutcome(SessionAction::kJoin, 0, text);
  // A join succeeds only on a result that parses, with distinct usable ids and a finite position.
  if (outcome == ScriptOutcome::kSucceeded &&
      (!parsed || join.p1 == join.p2 || join.p1 == 0 || join.p2 == 255 || !std::isfinite(join.x))) {
    __builtin_trap();
  }
  // Every result the pattern reads starts with its literal and holds no sign in the ids.
  if (parsed && (!text.starts_with("P1=") || text[3] < '0' || text[3] > '9')) __builtin_trap();
  aerolith::coop::ClassifyScriptOutcome(SessionAction::kLeave, 0, text);
  return 0;
}
