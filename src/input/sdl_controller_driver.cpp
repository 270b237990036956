/*
 * Serves the host's game controllers through SDL, keeping one open handle for each, along with its
 * last pad and packet number. Setup must succeed before devices are listed, and AppendDevices is
 * the step that opens and closes controllers; the other calls look up what it left in the list.
 * mutex_ guards that list, and a device id carries a tag in its upper half and SDL's instance id
 * in its lower.
 */
#include "input/sdl_controller_driver.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>

namespace ziv::input {
namespace {

// Differs from kInputSuccess, which is what makes AddDriver discard the driver.
constexpr uint32_t kSetupFailed = 0x80004005u;

uint16_t Big16(uint16_t value) { return __builtin_bswap16(value); }

// The guest pad's button bits for SDL's buttons.
struct ButtonBit {
  SDL_GameControllerButton button;
  uint16_t bit;
};
// Each bit but 0x0800 has a button here.
constexpr ButtonBit kButtons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x0001},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x0002},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0004},     {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0008},
    {SDL_CONTROLLER_BUTTON_START, 0x0010},         {SDL_CONTROLLER_BUTTON_BACK, 0x0020},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0040},     {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x0080},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0100},  {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0200},
    {SDL_CONTROLLER_BUTTON_GUIDE, 0x0400},         {SDL_CONTROLLER_BUTTON_A, 0x1000},
    {SDL_CONTROLLER_BUTTON_B, 0x2000},             {SDL_CONTROLLER_BUTTON_X, 0x4000},
    {SDL_CONTROLLER_BUTTON_Y, 0x8000},
};

// SDL's stick Y grows downwards, the guest's upwards; ~v maps -32768..32767 onto 32767..-32768 without overflow.
int16_t Up(int16_t value) { return int16_t(~value); }
// SDL's triggers run 0..32767, the guest's 0..255.
uint8_t Trigger(int16_t value) { return uint8_t(std::max<int>(value, 0) * 255 / 32767); }

X_INPUT_GAMEPAD ReadPad(SDL_GameController* c) {
  X_INPUT_GAMEPAD pad{};
  for (const ButtonBit& b : kButtons) {
    if (SDL_GameControllerGetButton(c, b.button)) pad.buttons |= b.bit;
  }
  // Half travel, 16384, becomes 16384 * 255 / 32767 = 127.
  pad.left_trigger = Trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
  pad.right_trigger = Trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
  pad.thumb_lx = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
  // The complement turns a centred 0 into -1, so a resting stick reads one step off zero on Y.
  pad.thumb_ly = Up(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
  pad.thumb_rx = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
  pad.thumb_ry = Up(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
  return pad;
}

// The record has no padding, so equal fields mean equal bytes.
bool SamePad(const X_INPUT_GAMEPAD& a, const X_INPUT_GAMEPAD& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

SdlControllerDriver::~SdlControllerDriver() {
  if (!set_up_) return;
  // Handles are closed before the subsystem that they belong to is shut down.
  for (Controller& c : controllers_) SDL_GameControllerClose(c.handle);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

uint32_t SdlControllerDriver::Setup() {
  // SDL counts subsystem initialisations; returning early keeps one init matched to the
  // destructor's single quit.
  if (set_up_) return kInputSuccess;
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return kSetupFailed;
  set_up_ = true;
  return kInputSuccess;
}

void SdlControllerDriver::AppendDevices(std::vector<DeviceInfo>& out) {
  if (!set_up_) return;
  std::lock_guard lock(mutex_);
  // Controllers that went are closed; new ones are opened, all kept in SDL's device order.
  SDL_GameControllerUpdate();
  std::vector<Controller> kept;
  const int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    if (!SDL_IsGameController(index)) continue;
    // Indices shift as controllers come and go, while the instance id stays with a controller for
    // as long as it is connected, so it is what identifies known ones.
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
    auto known = std::find_if(controllers_.begin(), controllers_.end(),
                              [&](const Controller& c) { return c.instance == instance; });
    if (known != controllers_.end()) {
      // Copies the whole entry, so the last pad and packet number survive a new listing.
      kept.push_back(*known);
      // Null marks the handle as handed over to kept; otherwise the loop below would close a
      // controller still in use. With 3 and 5 open and SDL now listing 5 and 7, 5 moves over, 7 is
      // opened and 3 is closed.
      known->handle = nullptr;
      continue;
    }
    // A controller that fails to open is left out, and the next listing tries it again.
    if (SDL_GameController* handle = SDL_GameControllerOpen(index)) kept.push_back({instance, handle});
  }
  for (Controller& c : controllers_) {
    if (c.handle) SDL_GameControllerClose(c.handle);
  }
  controllers_ = std::move(kept);
  for (const Controller& c : controllers_) {
    DeviceInfo info;
    info.id = kDeviceTag | uint32_t(c.instance);
    // SDL may have no name for a controller and return null, which a std::string must not be built
    // from.
    info.name = SDL_GameControllerName(c.handle) ? SDL_GameControllerName(c.handle) : "SDL game controller";
    info.detail = "SDL game controller";
    info.connected = SDL_GameControllerGetAttached(c.handle) == SDL_TRUE;
    out.push_back(std::move(info));
  }
}

// The caller holds mutex_ and must drop the pointer before releasing it, since AppendDevices
// replaces the vector. An unplugged controller is still found until the next listing.
SdlControllerDriver::Controller* SdlControllerDriver::Find(uint64_t device) {
  if ((device & ~uint64_t(0xFFFFFFFF)) != kDeviceTag) return nullptr;
  for (Controller& c : controllers_) {
    if (uint32_t(c.instance) == uint32_t(device)) return &c;
  }
  return nullptr;
}

uint32_t SdlControllerDriver::GetDeviceState(uint64_t device, X_INPUT_STATE* out) {
  std::lock_guard lock(mutex_);
  Controller* c = Find(device);
  if (!c) return kDeviceNotConnected;
  // No event loop may be pumping on this thread: the controllers' state is brought up to date here.
  SDL_GameControllerUpdate();
  // Catches a controller unplugged since the last listing, whose entry is still here.
  if (!SDL_GameControllerGetAttached(c->handle)) return kDeviceNotConnected;
  const X_INPUT_GAMEPAD pad = ReadPad(c->handle);
  if (!SamePad(pad, c->last)) {
    c->last = pad;
    // Steps once per read that differs from the one before, so a reader can tell an unchanged pad
    // by its number.
    ++c->packet_number;
  }
  if (out) StoreGuestPadState(c->packet_number, pad, out);
  return kInputSuccess;
}

uint32_t SdlControllerDriver::GetCapabilities(uint64_t device, X_INPUT_CAPABILITIES* out) {
  std::lock_guard lock(mutex_);
  if (!Find(device)) return kDeviceNotConnected;
  if (!out) return kInputSuccess;
  *out = {};
  out->type = 1;      // gamepad
  out->sub_type = 1;  // standard
  // All ones reads the same in either byte order, so no swap is needed.
  out->gamepad.buttons = 0xFFFF;
  out->gamepad.left_trigger = out->gamepad.right_trigger = 0xFF;
  for (int16_t* axis : {&out->gamepad.thumb_lx, &out->gamepad.thumb_ly, &out->gamepad.thumb_rx,
                        &out->gamepad.thumb_ry}) {
    *axis = int16_t(Big16(0x7FFF));
  }
  out->vibration = {Big16(0xFFFF), Big16(0xFFFF)};
  return kInputSuccess;
}

uint32_t SdlControllerDriver::SetVibration(uint64_t device, const X_INPUT_VIBRATION* vibration) {
  std::lock_guard lock(mutex_);
  Controller* c = Find(device);
  if (!c) return kDeviceNotConnected;
  // Until the next call changes it (SDL's longest duration).
  if (vibration) {
    // The speeds arrive big-endian and SDL wants host order; left drives the low-frequency motor,
    // right the high-frequency one. The result is ignored, so a controller without rumble still
    // reports success. Two zero speeds stop the motors, whereas a null record leaves them as they
    // are.
    SDL_GameControllerRumble(c->handle, Big16(vibration->left_motor_speed), Big16(vibration->right_motor_speed),
                             0xFFFFFFFFu);
  }
  return kInputSuccess;
}

uint32_t SdlControllerDriver::GetKeystroke(uint64_t device, X_INPUT_KEYSTROKE*) {
  std::lock_guard lock(mutex_);
  // No keystrokes are queued, so a known device has none to give.
  return Find(device) ? kInputEmpty : kDeviceNotConnected;
}

}  // namespace ziv::input
