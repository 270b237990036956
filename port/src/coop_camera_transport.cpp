/*
 * Copies the second camera's view record into the second half of the game's view packet just
 * before the game's producer handles that packet, and checks the bytes by reading them back. It
 * remembers which packet and flags word it wrote, so it replaces or withdraws its own record and
 * refuses to overwrite another. ParseViewRecord is the reading side, used by the camera preview.
 */
#include "coop_camera_transport.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "coop_guest.h"
#include "coop_hud.h"
#include "coop_second_camera.h"
#include "coop_split.h"

PPC_EXTERN_FUNC(sub_82782200_original);

namespace aerolith::coop {

namespace {

constexpr uint32_t kPacketOwnerPointer = 0x8296D8C0;
constexpr uint32_t kCameraSingleton = 0x8296D86C;

struct Transport {
  std::mutex mutex;
  uint64_t last_written = 0;  // low half the packet, high half the flags word written into it
  uint64_t sequence = 0;
  uint32_t logged_generation = 0;
};
// Declared before the function of the same name, which from there on hides the struct's plain
// name.
Transport g_transport;

// The transport's steps before the game's producer runs.
void Transport(uint8_t* base, uint32_t packet) {
  std::lock_guard lock(g_transport.mutex);
  const SecondCameraSnapshot snap = CopySecondCameraSnapshot();
  // A snapshot taken from a different primary camera than the game's present one is not written;
  // the packet stays as it is.
  if (snap.valid && snap.primary != ReadGuestU32(base, kCameraSingleton)) return;
  uint8_t before[kViewPacketBytes];
  if (!ReadGuest(base, packet, before, sizeof(before))) {
    ZIV_ERROR(ziv::log::core(), "coop camera transport failed: unreadable producer packet");
    return;
  }
  const uint32_t flags = Word(before, 200);
  const uint32_t written_flags = uint32_t(g_transport.last_written >> 32);
  // Ownership needs the same packet address and the same non-zero flags word. With 0xC0000005 last
  // written to this packet, a flags word of 0xC0000006 found there belongs to someone else and is
  // refused.
  const bool ours = packet == uint32_t(g_transport.last_written) && written_flags != 0 && flags == written_flags;
  if (flags != 0 && !ours) {
    ZIV_WARN(ziv::log::core(), "coop camera transport refused: packet={:08X} result={}", packet, 2);
    return;
  }
  uint8_t record[96] = {};
  uint64_t next;
  if (snap.valid) {
    std::memcpy(record, snap.view.bytes, sizeof(record));
    next = packet | (uint64_t(Word(snap.view.bytes, 88)) << 32);
  } else if (ours) {
    // The zeroed record clears the flags in the packet, and the zero high half here means that
    // nothing of ours remains, so the withdrawal is not repeated on the next call.
    next = packet;  // the earlier P2 view is withdrawn
  } else {
    return;
  }
  uint8_t after[kViewPacketBytes];
  const bool wrote = WriteGuest(base, packet + kSecondViewOffset, record, sizeof(record));
  const bool reread = wrote && ReadGuest(base, packet, after, sizeof(after));
  const bool primary_unchanged = reread && std::memcmp(before, after, kSecondViewOffset) == 0;
  const bool secondary_matches = reread && std::memcmp(after + kSecondViewOffset, record, sizeof(record)) == 0;
  if (!(wrote && primary_unchanged && secondary_matches)) {
    ZIV_ERROR(ziv::log::core(),
              "coop camera transport failed: packet={:08X} wrote={} primary_unchanged={} secondary_matches={}", packet,
              wrote, primary_unchanged, secondary_matches);
    return;
  }
  g_transport.last_written = next;
  g_transport.sequence += 1;
  const uint32_t generation = Word(after, 200);
  const uint64_t sequence = g_transport.sequence;
  if (sequence < 4 || sequence % 120 == 0 || generation != g_transport.logged_generation || !snap.valid) {
    g_transport.logged_generation = generation;
    ZIV_INFO(ziv::log::core(),
             "coop camera transport: seq={} camera_seq={} target={} generation={} active={} primary_unchanged={} "
             "secondary_matches={} position={},{},{} projection={},{},{},{}",
             sequence, snap.sequence, snap.target, generation, snap.valid != 0, true, true, Float(after, 160),
             Float(after, 164), Float(after, 168), Float(after, 176), Float(after, 180), Float(after, 184),
             Float(after, 188));
  }
}

}  // namespace

bool ParseViewRecord(const uint8_t* packet, size_t size, ParsedView* view) {
  if (size < kViewPacketBytes) return false;
  const uint32_t flags = Word(packet, 200);
  // Both top bits must be set and the low 30 bits must not be zero: 0xC0000001 passes, 0xC0000000
  // does not. The viewport must be the full screen at origin 0: 0x0500 is 1280 and 0x02D0 is 720.
  if ((flags >> 24) < 0xC0 || (flags & 0x3FFFFFFFu) == 0 || Word(packet, 192) != 0 ||
      Word(packet, 196) != 0x050002D0u) {
    return false;
  }
  ParsedView parsed{};
  for (int i = 0; i < 16; ++i) parsed.matrix[i] = Float(packet, kSecondViewOffset + 4 * size_t(i));
  parsed.near = Float(packet, 176);
  parsed.far = Float(packet, 180);
  parsed.fov = Float(packet, 184);
  parsed.aspect = Float(packet, 188);
  parsed.flags = flags;
  const float projection[4] = {parsed.near, parsed.far, parsed.fov, parsed.aspect};
  ViewRecord check;
  // Runs the values through the record builder for its verdict alone and drops the built record.
  // The output is written after this, so a refused packet leaves it untouched.
  if (!BuildViewRecord(parsed.matrix, projection, flags, &check)) return false;
  *view = parsed;
  return true;
}

void Publish(PPCContext& ctx, uint8_t* base) {
  // When the radar capture takes the call, both the transport and the game's producer are skipped.
  if (CaptureRadarReading(ctx, base)) return;
  const uint32_t packet = ctx.r3.u32;
  if (CameraTransportEnabled()) {
    const uint32_t owner = ReadGuestU32(base, kPacketOwnerPointer);
    // Other packets pass through unchanged; the record goes into the one the owner currently holds
    // at + 16.
    if (owner != 0 && ReadGuestU32(base, owner + 16) == packet) Transport(base, packet);
  }
  sub_82782200_original(ctx, base);
}

namespace transport_testing {
void Reset() {
  std::lock_guard lock(g_transport.mutex);
  // A record still in guest memory counts as foreign after this and is refused, so a test has to
  // clear the packet as well.
  g_transport.last_written = g_transport.sequence = 0;
  g_transport.logged_generation = 0;
}
}  // namespace transport_testing

}  // namespace aerolith::coop

PPC_FUNC(sub_82782200) { aerolith::coop::Publish(ctx, base); }
