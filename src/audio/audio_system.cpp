/*
 * Runs the guest's audio clients: each gets a slot, a host driver, a guest stack and a host thread
 * that calls the guest callback whenever the client's semaphore lets it. The callback submits a
 * frame, the driver releases the semaphore when done with it, and that permits the next callback.
 * Setup must come before Initialize and before any client is registered. The clients_mutex_ guards
 * the slots and is not held while a driver plays a frame or a thread is joined.
 */
#include "audio/audio_system.h"

#include <chrono>
#include <cstring>

#include "base/logging.h"
#include "cvar/flag_definition.h"
#include "base/memory.h"
#include "cpu/function_dispatcher.h"
#include "kernel/guest_stack.h"
#include "kernel/kernel_state.h"

// Drivers read it by name for every frame.
ZIV_DEFINE_FLAG_BOOL(audio_mute, false, "APU", "Mutes all audio output.");

namespace ziv::audio {
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusNoMemory = 0xC0000017;

// How long a client's thread waits for its semaphore before it looks whether it is to stop.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(20);

}  // namespace

// Exists only to hold the assertion. The XMA fixes read the decoder pointer at this fixed offset,
// so a member moved ahead of it must fail the build rather than send them to a wrong address.
struct AudioSystemLayout {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(AudioSystem, xma_decoder_) == 0x18);
#pragma GCC diagnostic pop
};

AudioSystem::AudioSystem(runtime::FunctionDispatcher* function_dispatcher)
    : function_dispatcher_(function_dispatcher) {}

AudioSystem::~AudioSystem() {
  for (auto& client : clients_) {
    if (!client) continue;
    // A running client thread uses this object, so each must end before the members are destroyed;
    // the flag is seen within about 20 ms once the callback has returned.
    client->stopping.store(true);
    if (client->worker.joinable()) client->worker.join();
  }
  // Clears the kernel state's pointer only if it still names this object, leaving a successor in
  // place.
  if (kernel_state_ && kernel_state_->audio_system() == this) kernel_state_->set_audio_system(nullptr);
}

uint32_t AudioSystem::Setup(system::KernelState* kernel_state) {
  if (!kernel_state || !kernel_state->memory()) return kStatusUnsuccessful;
  kernel_state_ = kernel_state;
  memory_ = kernel_state->memory();
  xma_decoder_ = std::make_unique<apu::XmaDecoder>(memory_);
  kernel_state->set_audio_system(this);
  return kStatusSuccess;
}

uint32_t AudioSystem::Initialize() {
  // Without a preceding Setup there is no decoder, and this reports the same status as a failed
  // decoder setup.
  if (!xma_decoder_ || !xma_decoder_->Setup()) return kStatusNoMemory;
  return kStatusSuccess;
}

void AudioSystem::Shutdown() {
  for (size_t index = 0; index < kMaximumClientCount; ++index) UnregisterClient(index);
}

uint32_t AudioSystem::RegisterClient(uint32_t callback, uint32_t callback_arg, size_t* out_index,
                                     const std::function<void(size_t)>& registered) {
  if (!memory_) return kStatusUnsuccessful;
  std::lock_guard lock(clients_mutex_);
  size_t index = 0;
  while (index < kMaximumClientCount && clients_[index]) ++index;
  if (index == kMaximumClientCount) return kStatusNoMemory;

  auto client = std::make_unique<Client>();
  client->callback = callback;
  client->callback_arg = callback_arg;
  client->guest_stack = system::GuestStackAllocator::Allocate(kGuestStackSize);
  if (!client->guest_stack) return kStatusNoMemory;
  // Starts full, so the callback can run kMaximumQueuedFrames times before the driver has finished
  // its first frame.
  client->semaphore = std::make_unique<thread::Semaphore>(kMaximumQueuedFrames, kMaximumQueuedFrames);
  AudioDriver* driver = nullptr;
  uint32_t status = CreateAudioDriver(index, client->semaphore.get(), &driver);
  if (status != kStatusSuccess || !driver) {
    // The slot is still empty at this point, so only the stack has to be given back by hand.
    system::GuestStackAllocator::Free(client->guest_stack);
    ZIV_ERROR(log::apu(), "audio client {} has no driver: {:08X}", index, status);
    return status != kStatusSuccess ? status : kStatusUnsuccessful;
  }
  client->driver = driver;
  // Moving the unique_ptr into the slot does not move the client itself, so this pointer stays
  // good for the thread.
  Client* raw = client.get();
  clients_[index] = std::move(client);
  // The caller has its index before the first callback can submit with it.
  if (out_index) *out_index = index;
  if (registered) registered(index);
  // Started last, when every field the thread reads is set.
  raw->worker = std::thread([this, raw] { RunClient(raw); });
  return kStatusSuccess;
}

void AudioSystem::UnregisterClient(size_t index) {
  std::unique_ptr<Client> client;
  {
    std::lock_guard lock(clients_mutex_);
    if (index >= kMaximumClientCount || !clients_[index]) return;
    // Taken out of its slot under the lock but joined outside it: the callback may be in
    // SubmitFrame waiting for the same lock, and joining while holding it would deadlock.
    client = std::move(clients_[index]);
  }
  client->stopping.store(true);
  if (client->worker.joinable()) client->worker.join();
  // Only after the join, since the thread may submit to the driver and runs on the guest stack
  // until it ends. The driver also goes before the client, which owns the semaphore the driver was
  // given.
  DestroyAudioDriver(client->driver);
  system::GuestStackAllocator::Free(client->guest_stack);
}

bool AudioSystem::SubmitFrame(size_t index, uint32_t samples_address) {
  AudioDriver* driver = nullptr;
  {
    std::lock_guard lock(clients_mutex_);
    if (index < kMaximumClientCount && clients_[index]) driver = clients_[index]->driver;
  }
  // The client's own thread submits, and a client's driver lives until that thread has ended.
  if (!driver) return false;
  driver->SubmitGuestFrame(samples_address);
  return true;
}

void AudioSystem::RunClient(Client* client) {
  auto context = std::make_unique<PPCContext>();
  uint8_t* base = memory_->virtual_membase();
  PPCFunc* callback = function_dispatcher_->Resolve(client->callback);
  while (!client->stopping.load()) {
    if (!client->semaphore->WaitFor(kStopCheckInterval)) continue;
    // The stop may have come during the wait; this keeps another callback from starting.
    if (client->stopping.load()) break;
    // Set up afresh for each call, so registers left by one callback do not reach the next.
    ppc_init_host_context(*context);
    // The guest stack grows downwards, so r1 starts near its top with 0x100 bytes left above.
    context->r1.u64 = client->guest_stack + kGuestStackSize - 0x100;
    context->r3.u64 = client->callback_arg;
    callback(*context, base);
  }
}

}  // namespace ziv::audio
