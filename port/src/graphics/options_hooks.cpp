/*
 * Looks at the guest's pause word after the game's state store, numbers the pauses as sessions and
 * keeps a menu model that may stay open only within one session. A reading goes from ObservePause
 * through the tracker into a snapshot, which is kept in the holder and then handed to the menu.
 * Pad input takes another path: it becomes bits stored by SetButtons, which Update later turns
 * into presses, while a press of Y asks for Open. Tracker, holder and menu have a mutex each, and
 * none of the three is taken while another is held.
 */
#include "graphics/options_hooks.h"

#include <cstring>
#include <stdexcept>

#include "aerolith_pch.h"
#include "base/fault_free_read.h"
#include "base/logging.h"

// The game's own translation of the state store that the replacement below wraps.
PPC_EXTERN_FUNC(sub_8214F348_original);

namespace aerolith::graphics {
namespace {

struct PauseTracker {
  std::mutex mutex;
  // Stays 0 until the first pause; Open refuses that number.
  uint64_t session = 0;
  uint32_t context = 0;
  bool paused = false;
};

struct PauseSnapshotHolder {
  std::mutex mutex;
  GuestPauseSnapshot snapshot;
  // Edge state of the menu's controller path: the open button's previous state and an armed flag.
  bool previous_open_button = false;
  bool armed = false;
};

struct GraphicsOptionsHooksState {
  std::shared_ptr<GraphicsOptions> options;
  std::shared_ptr<GraphicsOptionsMenu> menu;
  PauseTracker tracker;
  PauseSnapshotHolder holder;

  GraphicsOptionsHooksState()
      : options(std::make_shared<GraphicsOptions>()), menu(std::make_shared<GraphicsOptionsMenu>(options)) {}
  ~GraphicsOptionsHooksState() { menu.reset(); }  // the menu goes before the options it holds
};

// The local static is built once, on first use, even when several threads arrive together, so the
// hooks need no set-up call.
GraphicsOptionsHooksState& HooksState() {
  static GraphicsOptionsHooksState state;
  return state;
}

GuestPauseSnapshot Track(PauseTracker& tracker, const GuestPauseState& state) {
  std::lock_guard lock(tracker.mutex);
  const bool paused = state.valid && state.paused && state.context != 0;
  // A session begins on entering a pause or when the context changes during one. Paused under A
  // and then under B makes two sessions; repeated paused readings under A stay in one.
  if (paused && (!tracker.paused || state.context != tracker.context)) {
    ++tracker.session;
    // 0 means no pause yet, so a wrapped counter goes on at 1.
    if (tracker.session == 0) tracker.session = 1;
  }
  tracker.context = state.valid ? state.context : 0;
  tracker.paused = paused;
  // In order: session, paused, open_request, pause_source. The request stays false here; the
  // controller path sets it on its own copy.
  return {tracker.session, paused, false, true};
}

}  // namespace

std::shared_ptr<GraphicsOptions> SharedGraphicsOptions() { return HooksState().options; }
std::shared_ptr<GraphicsOptionsMenu> SharedGraphicsOptionsMenu() { return HooksState().menu; }

GuestMemoryReader MakeGuestMemoryReader(const uint8_t* base) {
  return [base](uint32_t address) -> std::optional<uint32_t> {
    uint32_t word;
    if (!ziv::ReadWithoutFault(&word, base + address, sizeof(word))) return std::nullopt;
    // Guest words are big-endian: the bytes 00 00 00 04 must come out as 4 on the little-endian
    // host.
    return __builtin_bswap32(word);
  };
}

// Each failed step returns the default state, which Track counts as not paused with context 0.
GuestPauseState ReadGuestPauseState(const GuestMemoryReader& read) {
  const std::optional<uint32_t> pointer = read(kGuestStatePointerAddress);
  if (!pointer) return {};
  const uint32_t p = *pointer;
  // The state word must lie inside the 32-bit guest space.
  if (p % 4 != 0 || p < 0x10000 || uint64_t(p) + 76 > 0xFFFFFFFFull) return {};
  const std::optional<uint32_t> word = read(p + kGuestStateWordOffset);
  if (!word) return {};
  return {true, *word == kGuestStatePaused, p, *word};
}

void RecordGuestPauseState(const GuestPauseState& state) {
  GraphicsOptionsHooksState& hooks = HooksState();
  const GuestPauseSnapshot snapshot = Track(hooks.tracker, state);
  {
    std::lock_guard lock(hooks.holder.mutex);
    // Outside a pause, or in a new session, the history of Y is dropped, so a Y held over from
    // before cannot open the menu.
    if (!snapshot.paused || snapshot.session != hooks.holder.snapshot.session) {
      hooks.holder.previous_open_button = false;
      hooks.holder.armed = false;
    }
    hooks.holder.snapshot = snapshot;
  }
  hooks.menu->OnPauseSnapshot(snapshot);
}

GuestPauseSnapshot GetGuestPauseSnapshot() {
  GraphicsOptionsHooksState& hooks = HooksState();
  std::lock_guard lock(hooks.holder.mutex);
  return hooks.holder.snapshot;
}

// The default state is invalid, so the tracker's context becomes 0 and the next pause starts a new
// session, even under the same context.
void ResetGuestPauseState() { RecordGuestPauseState({}); }

void ObservePause(uint8_t* base) {
  const GuestPauseSnapshot before = GetGuestPauseSnapshot();
  const GuestPauseState state = ReadGuestPauseState(MakeGuestMemoryReader(base));
  RecordGuestPauseState(state);
  const GuestPauseSnapshot after = GetGuestPauseSnapshot();
  // Logs changes only; a state store that leaves the pause as it was adds no line.
  if (after.paused != before.paused || after.session != before.session) {
    ZIV_INFO(ziv::log::core(), "native graphics guest pause: paused={} session={} valid={} context={:08X} state={}",
             after.paused, after.session, state.valid, state.context, state.state);
  }
}

// ---- Menu model ----

GraphicsOptionsMenu::GraphicsOptionsMenu(std::shared_ptr<GraphicsOptions> options) : options_(std::move(options)) {
  // Checked once here because ChangeValueLocked uses the pointer without a test.
  if (!options_) throw std::invalid_argument("GraphicsOptionsMenu requires shared options");
}

void GraphicsOptionsMenu::OnPauseSnapshot(const GuestPauseSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  // Closing leaves latched_ set, so a reopen still has to wait for Update to see idle controls.
  if (open_ && (snapshot.session != session_ || !snapshot.paused || !snapshot.pause_source)) open_ = false;
}

bool GraphicsOptionsMenu::Open(const GuestPauseSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (latched_ || snapshot.session == 0 || !snapshot.paused || !snapshot.open_request || !snapshot.pause_source) {
    return false;
  }
  open_ = true;
  latched_ = true;
  session_ = snapshot.session;
  row_ = 0;
  // Until Update arms the menu, Select and ChangeValue are ignored as well as the buttons.
  armed_ = false;
  previous_bits_ = 0;
  return true;
}

void GraphicsOptionsMenu::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void GraphicsOptionsMenu::Select(uint64_t row) {
  std::lock_guard lock(mutex_);
  if (open_ && armed_ && row < kGraphicsOptionRows) row_ = row;
}

// Keeps just the latest state of each controller. A press and release that both arrive between two
// calls of Update are lost.
void GraphicsOptionsMenu::SetButtons(uint32_t controller, uint32_t bits, bool active) {
  if (controller >= 2) return;
  std::lock_guard lock(mutex_);
  bits_[controller] = bits;
  active_[controller] = active;
}

void GraphicsOptionsMenu::Update() {
  std::lock_guard lock(mutex_);
  const uint32_t combined = bits_[0] | bits_[1];
  const bool input = combined != 0 || active_[0] || active_[1];
  // Bits that went down since the last Update, both controllers taken together: 2 before and 6 now
  // gives 4. A button held on one pad hides a press of it on the other.
  const uint32_t pressed = combined & ~previous_bits_;
  previous_bits_ = combined;
  if (!open_) {
    if (!input) latched_ = false;  // all released: a new Open becomes possible
    return;
  }
  if (!armed_) {
    if (!input) armed_ = true;  // a button still held from opening does nothing
    return;
  }
  if (pressed & kClose) {
    open_ = false;
    return;
  }
  const bool up = pressed & kUp, down = pressed & kDown, left = pressed & kLeft, right = pressed & kRight;
  // The row is unsigned, so the row count is added before the subtraction; row 0 then moves to the
  // last row. Opposite directions held together cancel out.
  if (up && !down) row_ = (row_ + kGraphicsOptionRows - 1) % kGraphicsOptionRows;
  if (down && !up) row_ = (row_ + 1) % kGraphicsOptionRows;
  if (right && !left) ChangeValueLocked(+1);
  if (left && !right) ChangeValueLocked(-1);
}

void GraphicsOptionsMenu::ChangeValue(int direction) {
  std::lock_guard lock(mutex_);
  ChangeValueLocked(direction);
}

// The caller must hold mutex_. It is not recursive, which is why Update calls this and not
// ChangeValue.
void GraphicsOptionsMenu::ChangeValueLocked(int direction) {
  if (!open_ || !armed_ || direction == 0) return;
  const GraphicsOptionsState state = options_->Snapshot();
  const auto row = GraphicsOptionRow(row_);
  // These two rows depend on the shadow value in force, not on the one requested: both stay fixed
  // until the applied value is 1.
  if ((row == GraphicsOptionRow::kShadowSoftness || row == GraphicsOptionRow::kCharacterShadows) &&
      state.applied[size_t(GraphicsOptionRow::kRtShadows)] != 1) {
    return;
  }
  int32_t value = state.requested[row_] + (direction > 0 ? 1 : -1);
  const OptionSupport& support = state.rows[row_];
  // On a row that cannot be used, a step down goes straight to 0, so 3 becomes 0 and not 2. The
  // kGraphicsApi row still moves by one.
  if (direction < 0 && row != GraphicsOptionRow::kGraphicsApi && !(support.supported && support.available)) value = 0;
  // A step past the maximum is dropped and does not wrap.
  if (value >= 0 && value <= kGraphicsOptionMaxValues[row_]) options_->Request(row, value);
}

bool GraphicsOptionsMenu::IsLatched() const {
  std::lock_guard lock(mutex_);
  return latched_;
}

GraphicsOptionsMenu::State GraphicsOptionsMenu::GetState() const {
  std::lock_guard lock(mutex_);
  return {open_, latched_, session_, row_};
}

namespace {
constexpr uint16_t kPadUp = 0x0001, kPadDown = 0x0002, kPadLeft = 0x0004, kPadRight = 0x0008;
constexpr uint16_t kPadB = 0x2000, kPadY = 0x8000;
constexpr int kStickPress = 7850;
}  // namespace

GraphicsMenuControls GraphicsMenuControllerBits(const ziv::input::X_INPUT_GAMEPAD& pad) {
  using M = GraphicsOptionsMenu;
  GraphicsMenuControls out;
  if ((pad.buttons & kPadUp) || pad.thumb_ly >= kStickPress) out.bits |= M::kUp;
  if ((pad.buttons & kPadDown) || pad.thumb_ly <= -kStickPress) out.bits |= M::kDown;
  if ((pad.buttons & kPadLeft) || pad.thumb_lx <= -kStickPress) out.bits |= M::kLeft;
  if ((pad.buttons & kPadRight) || pad.thumb_lx >= kStickPress) out.bits |= M::kRight;
  if (pad.buttons & kPadB) out.bits |= M::kClose;
  bool axis = false;
  for (const int16_t value : {pad.thumb_lx, pad.thumb_ly, pad.thumb_rx, pad.thumb_ry}) {
    // On whole numbers this is the same limit as for the direction bits, 7850 either way, so a
    // stick that sets a bit also counts as in use. The right stick counts here but sets no bit.
    axis = axis || value > kStickPress - 1 || value < -(kStickPress - 1);
  }
  out.active = pad.buttons != 0 || axis || pad.left_trigger > 30 || pad.right_trigger > 30;
  return out;
}

void OnGraphicsMenuController(const ziv::input::X_INPUT_GAMEPAD& pad) {
  GraphicsOptionsHooksState& hooks = HooksState();
  const GraphicsMenuControls controls = GraphicsMenuControllerBits(pad);
  hooks.menu->SetButtons(1, controls.bits, controls.active);
  const bool y = pad.buttons & kPadY;
  bool open = false;
  GuestPauseSnapshot snapshot;
  {
    std::lock_guard lock(hooks.holder.mutex);
    snapshot = hooks.holder.snapshot;
    if (snapshot.paused && !y) hooks.holder.armed = true;
    open = snapshot.paused && hooks.holder.armed && y && !hooks.holder.previous_open_button;
    // Stored after the edge test; stored before it, the test would compare Y with itself and never
    // open the menu.
    hooks.holder.previous_open_button = y;
  }
  // The menu's mutex is never taken under the holder's.
  if (open && !hooks.menu->GetState().open) {
    snapshot.open_request = true;
    snapshot.pause_source = true;
    hooks.menu->Open(snapshot);
  }
}

}  // namespace aerolith::graphics

// The game's state store: its own translation first, then the host looks at the pause state it left.
PPC_FUNC(sub_8214F348) {
  sub_8214F348_original(ctx, base);
  aerolith::graphics::ObservePause(base);
}
