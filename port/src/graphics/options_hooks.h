// The game's pause state seen from the host, and the state the options hooks share: the one GraphicsOptions, a
// menu model over it, a tracker that numbers pause sessions and the last pause snapshot. The game's state object
// is named by the guest word at 0x82911460; its big-endian word at +72 is 4 while the game is paused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "graphics/graphics_options.h"
#include "input/input_driver.h"

namespace aerolith::graphics {

inline constexpr uint32_t kGuestStatePointerAddress = 0x82911460;
inline constexpr uint32_t kGuestStateWordOffset = 72;
inline constexpr uint32_t kGuestStatePaused = 4;

struct GuestPauseState {
  bool valid = false;
  bool paused = false;
  uint32_t context = 0;
  uint32_t state = 0;
};

struct GuestPauseSnapshot {
  uint64_t session = 0;
  bool paused = false;
  bool open_request = false;
  bool pause_source = false;
};

// The big-endian word at a guest address in host order, or nothing when its 4 bytes cannot be read.
using GuestMemoryReader = std::function<std::optional<uint32_t>(uint32_t guest_address)>;

// Reads through the fault-free reader, so an unmapped or protected guest page yields nothing instead of a fault.
GuestMemoryReader MakeGuestMemoryReader(const uint8_t* base);
GuestPauseState ReadGuestPauseState(const GuestMemoryReader& read);
void RecordGuestPauseState(const GuestPauseState& state);
GuestPauseSnapshot GetGuestPauseSnapshot();
// Leaves the pause (the session number stays) and closes an open menu; called when the title's thread has ended.
void ResetGuestPauseState();
// Observes the state after the game stored a new one (the body of the replacement of guest 0x8214F348).
void ObservePause(uint8_t* base);

// A menu model over the options. The graphics screen inside the game's UI is the menu the player uses; this one
// follows the pause sessions so that it never stays open across them.
class GraphicsOptionsMenu {
 public:
  static constexpr uint32_t kUp = 1, kDown = 2, kLeft = 4, kRight = 8, kClose = 16;

  struct State {
    bool open = false;
    bool latched = false;
    uint64_t session = 0;
    uint64_t row = 0;
  };

  explicit GraphicsOptionsMenu(std::shared_ptr<GraphicsOptions> options);

  void OnPauseSnapshot(const GuestPauseSnapshot& snapshot);
  bool Open(const GuestPauseSnapshot& snapshot);
  void Close();
  void Select(uint64_t row);
  void SetButtons(uint32_t controller, uint32_t bits, bool active);
  void Update();
  void ChangeValue(int direction);
  bool IsLatched() const;
  State GetState() const;

 private:
  void ChangeValueLocked(int direction);

  mutable std::mutex mutex_;
  std::shared_ptr<GraphicsOptions> options_;
  bool open_ = false;
  bool latched_ = false;
  uint64_t session_ = 0;
  uint64_t row_ = 0;
  uint32_t bits_[2] = {0, 0};
  bool active_[2] = {false, false};
  uint32_t previous_bits_ = 0;
  bool armed_ = false;
};

std::shared_ptr<GraphicsOptionsMenu> SharedGraphicsOptionsMenu();

// The menu's controller path. The pad's fields are in host order. The direction and close bits of a pad (D-pad or
// left stick, B closes), and whether anything on it is in use.
struct GraphicsMenuControls {
  uint32_t bits = 0;
  bool active = false;
};
GraphicsMenuControls GraphicsMenuControllerBits(const ziv::input::X_INPUT_GAMEPAD& pad);
// Feeds the shared menu as its second controller, and opens it on a press of Y while the game is paused (once Y
// has been seen up during this pause). The graphics screen in the game's UI is what the player uses: nothing in
// the program feeds pads to this path.
void OnGraphicsMenuController(const ziv::input::X_INPUT_GAMEPAD& pad);

}  // namespace aerolith::graphics
