/*
 * Puts the hero into the costume named by the setting by writing to a variable in guest memory.
 * OnPresent runs once per present and uses the body texture's decode count as the sign that the
 * hero was loaded; Wear then finds the variable through two guest functions and restores the
 * registers they used.
 */
#include "graphics/texture_mods/forced_costume.h"

#include <cstring>
#include <memory>

#include "base/logging.h"
#include "graphics/texture_mods/texture_mods_runtime.h"

PPC_EXTERN_FUNC(sub_821F6850);
PPC_EXTERN_FUNC(sub_826CD770);

namespace aerolith::texture_mods {

namespace {

constexpr uint32_t kActorsWord = 0x8296DF74;
constexpr uint32_t kHeroName = 0x8201C0A4;
constexpr uint32_t kFlowRecordName = 0x8201C0BC;
// The general, special, float and vector registers: what the guest calls may change.
constexpr size_t kRegisterFileBytes = 2640;

// Counted in presents. After a body decode the first write comes on the 29th following present;
// costume 2 is written again on the 209th and the 389th.
constexpr int32_t kFirstWait = 29;
constexpr int32_t kRetryWait = 180;

}  // namespace

ForcedCostumeCalls DefaultForcedCostumeCalls() {
  return {sub_821F6850, sub_826CD770, BodyTextureDecodes, AltBodyTextureDecodes,
          [] { return FLAGS_kx_costume_storage_(); }};
}

void ForcedCostume::OnPresent(PPCContext& ctx, uint8_t* base) {
  if (!read_) {
    read_ = true;
    const std::string text = calls_.setting();
    // Accepts exactly one character from 0 to 2; other text turns the feature off for the whole
    // run, as the setting is read once.
    enabled_ = text.size() == 1 && text[0] >= '0' && text[0] <= '2';
    costume_ = enabled_ ? text[0] - '0' : 0;
  }
  if (!enabled_ || costume_ == 0) return;  // the film suit is the game's own
  if (costume_ == 2) {
    const int32_t alt = calls_.alt_body_decodes();
    if (alt != last_alt_) {
      last_alt_ = alt;
      countdown_ = 0;  // the alternate suit was loaded: a pending write is dropped
    }
  }
  const int32_t body = calls_.body_decodes();
  // Comes after the alternate suit's check, so when both counts change in one present the
  // countdown starts anew instead of staying cancelled.
  if (body != last_body_) {
    last_body_ = body;
    countdown_ = kFirstWait;
    tries_ = 0;
    return;
  }
  if (countdown_ == 0) return;
  if (--countdown_ > 0) return;
  if (costume_ == 2) {
    ++tries_;
    // The tries 1 and 2 each schedule another one, so there are three writes unless a decode
    // intervenes.
    if (tries_ <= 2) countdown_ = kRetryWait;
  }
  Wear(ctx, base);
}

void ForcedCostume::Wear(PPCContext& ctx, uint8_t* base) {
  // The guest calls run on the caller's own context, so it is copied first; the arguments go in r3
  // and r4 and the result comes back in r3.
  auto saved = std::make_unique<PPCContext>(ctx);
  const char* result = "no actor flow for";
  if (const uint32_t actors = ppc_load_u32(base, kActorsWord); actors != 0) {
    ctx.r3.u64 = actors;
    ctx.r4.u64 = kHeroName;
    calls_.find_hero(ctx, base);
    const uint32_t hero = ctx.r3.u32;
    // Each pointer is tested before it is followed, so a hero that is not set up yet only changes
    // the logged result.
    const uint32_t record = hero != 0 ? ppc_load_u32(base, hero + 104) : 0;
    const uint32_t flow = record != 0 ? ppc_load_u32(base, record + 4) : 0;
    if (flow != 0) {
      ctx.r3.u64 = flow;
      ctx.r4.u64 = kFlowRecordName;
      calls_.find_flow_record(ctx, base);
      if (const uint32_t variable = ctx.r3.u32; variable != 0) {
        // The stored value is one above the setting: costume 1 writes 2 and costume 2 writes 3.
        ppc_store_u32(base, variable + 4, uint32_t(costume_ + 1));
        result = "wearing";
      }
    }
  }
  // Only the register part is put back; context fields beyond it keep what the guest calls left
  // there.
  std::memcpy(static_cast<void*>(&ctx), saved.get(), kRegisterFileBytes);
  ZIV_INFO(ziv::log::core(), "costume: {} costume {} (try {})", result, costume_, tries_);
}

void ApplyForcedCostume(PPCContext& ctx, uint8_t* base) {
  // Static, because the countdown and the last seen counts must survive from one present to the
  // next.
  static ForcedCostume forced(DefaultForcedCostumeCalls());
  forced.OnPresent(ctx, base);
}

}  // namespace aerolith::texture_mods
