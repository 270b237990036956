// The second camera: a second instance of the game's own gameplay camera in guest memory, constructed, bound to the
// P2 actor on controller port 1 and advanced only by the game's camera functions, whose view each update publishes
// as a snapshot for the other co-op parts. Nothing is rendered here.
#pragma once

#include <cstdint>

#include "cpu/ppc/guest_abi.h"

namespace ziv {
class Runtime;
}
namespace ziv::memory {
class Memory;
}

namespace aerolith::coop {

// A view as it travels in the game's view packet: big-endian guest bytes.
struct ViewRecord {
  uint8_t bytes[96];
};
static_assert(sizeof(ViewRecord) == 96);

struct SecondCameraSnapshot {
  ViewRecord view;  // meaningful only when valid
  uint8_t valid;
  uint8_t pad[3];
  uint32_t target;   // the P2 actor id
  uint32_t primary;  // the primary camera the update ran for
  uint32_t pad2;
  uint64_t sequence;
  uint64_t session_generation;
};
static_assert(sizeof(SecondCameraSnapshot) == 128);

inline constexpr uint32_t kSecondCameraBlockSize = 5088;
inline constexpr uint32_t kSecondCameraMatrixOffset = 5024;

// The block for the second camera, once, when kx_coop_second_camera and kx_coop_input are on outside a benchmark.
void InstallSecondCamera(ziv::Runtime* runtime);
void InstallSecondCamera(ziv::memory::Memory* memory);

void InitializeSecondCamera(PPCContext& ctx, uint8_t* base);
void DestroySecondCamera(PPCContext& ctx, uint8_t* base);
// After every game camera update: primary and dt are r3 and f1 at the update's entry.
void UpdateSecondCamera(PPCContext& ctx, uint8_t* base, uint32_t primary, double dt);

// The last published snapshot while the session it belongs to is the current active one; else an invalid one.
SecondCameraSnapshot CopySecondCameraSnapshot();

// A view record from a world matrix (rows 0..3), {near, far, fov, aspect} and flags; false when it is not valid.
bool BuildViewRecord(const float matrix[16], const float projection[4], uint32_t flags, ViewRecord* record);

// The next target generation: 30 bits, never 0.
constexpr uint32_t NextGeneration(uint32_t generation) {
  const uint32_t next = (generation + 1) & 0x3FFFFFFFu;
  return next == 0 ? 1 : next;
}
// A frame time the second camera advances with: finite and in (0, 0.25].
bool UsableFrameTime(double dt);

// What the actor camera scope and input routing read of the second camera (the camera thread's plain values).
struct SecondCameraState {
  uint32_t storage, camera, primary, target, generation, aim_generation;
  uint64_t session_generation;
};
SecondCameraState SecondCameraStateForHooks();

// The P2 actor camera scope and the camera input routing by controller port.
struct ActorCameraScopeState {
  uint32_t primary, second, p1, p2;
  uint64_t session_generation;
};
ActorCameraScopeState ReadActorCameraScopeState(const uint8_t* base);
// The singleton value the scope replaced, or 0 when no scope was opened.
uint32_t BeginActorCameraScope(uint8_t* base, uint32_t actor);
void EndActorCameraScope(uint8_t* base, uint32_t previous, uint32_t camera);
void RouteCamera(const uint8_t* base, ziv::ppc::Register& reg, uint32_t port, uint32_t actor);
// The scope and grace counts start again with the second camera's installation.
void ResetCameraScopeCounts();

}  // namespace aerolith::coop

PPC_EXTERN_FUNC(sub_8218CCD0);
PPC_EXTERN_FUNC(sub_821620E8);
PPC_EXTERN_FUNC(sub_821808F8);
