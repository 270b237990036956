// Texture captures of recorded draws: which guest memory a texture fetch constant covers, an immutable copy of
// those bytes that travels with the command, and the per-renderer cache that decides, from page write generations,
// content hashes and a back-off, when a texture must be read again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "native_renderer/capture/guest_capture.h"
#include "native_renderer/capture/texture_layout.h"

namespace ziv::memory {
class Memory;
}

namespace aerolith::native {

class PageWriteWatch;
class Pm4Mirror;

// A copy of a texture's guest memory, made once and never changed.
struct TextureCapture {
  std::array<uint32_t, 6> fetch{};
  uint64_t serial = 0;                // the command that made it
  std::vector<MemoryRange> ranges;    // sorted and merged
  std::vector<CapturedRange> copies;  // per range: guest address 0xA0000000 + start, size, offset in bytes
  std::vector<uint8_t> bytes;

  // The captured bytes of [guest_address, + size) (guest addresses of the 0xA0000000 window); throws
  // std::out_of_range "Guest bytes absent from captured command" when no copied range holds them all.
  std::span<const uint8_t> Read(uint32_t guest_address, uint32_t size) const;
  // The same, empty when they are absent.
  std::span<const uint8_t> Find(uint32_t guest_address, uint32_t size) const;
};


// Copies the texture's memory through the reader into a new capture published through out. On failure out keeps
// its previous value and error says why.
bool CaptureTexture(const uint32_t fetch[6], uint64_t serial, const TextureReader& reader,
                    std::shared_ptr<const TextureCapture>& out, std::string& error);

// UntileTexture over the capture's bytes alone; bytes the capture does not hold read as truncated.
bool DecodeTextureLayout(const uint32_t fetch[6], const TextureCapture& capture, graphics::LinearTexture& out,
                         std::string& error);

// XXH3-64 with a seed, in the build the texture hashes use: the baseline build on a processor without AVX2, else the
// AVX2 build unless KX_NATIVE_HASH_NO_AVX2 (`no_avx2`, null when unset) is set, not empty and does not start with
// "0". Both give the same digests.
using TextureHashFunction = uint64_t (*)(const void* bytes, size_t length, uint64_t seed);
TextureHashFunction SelectTextureHashFunction(bool has_avx2, const char* no_avx2);
// The selection for this processor and environment, made once.
TextureHashFunction TextureHash();
bool TextureHashIsAvx2();

// Chained XXH3-64 of the ranges' bytes as the texture cache compares them; false when a range is empty, too large or
// absent.
bool HashTextureRanges(const ziv::memory::Memory& memory, const std::vector<MemoryRange>& ranges, uint64_t& hash);
bool HashTextureCapture(const TextureCapture& capture, uint64_t& hash);

// A used fetch slot's capture, as a command's list in its batch holds them (slot order).
struct TextureSlotCapture {
  uint32_t slot = 0;
  std::shared_ptr<const TextureCapture> capture;
};

struct TextureSlotFailure {
  uint32_t slot = 0;
  std::string text;
  bool operator==(const TextureSlotFailure&) const = default;
};

// Counts of the texture capture on this thread, for the front end's frame statistics.
struct TextureCaptureCounters {
  uint64_t ranges_read = 0, bytes_read = 0;
  uint64_t watch_us = 0, hash_us = 0, capture_us = 0;
  uint64_t without_capture = 0, written = 0, forced_rechecks = 0, captures = 0, scan_memo_hits = 0, scans = 0,
           not_used = 0;
};
TextureCaptureCounters& ThisThreadTextureCaptureCounters();

// The switches of the texture capture (environment, read once per process).
struct TextureCaptureSwitches {
  bool storage_reuse = true;  // KX_NATIVE_TEXTURE_STORAGE_REUSE: sampler fields out of the key
  bool slot_cache = true;     // KX_NATIVE_TEXTURE_SLOT_CACHE
  bool scan_cache = true;     // KX_NATIVE_TEXTURE_WATCH_SCAN_CACHE
  static TextureCaptureSwitches FromEnvironment();
};

// What one command's texture capture reads.
struct TextureCaptureRequest {
  ziv::memory::Memory* memory = nullptr;
  const PageWriteWatch* watch = nullptr;  // null or not active: every texture is hashed once per frame
  uint64_t frame = 0;
  uint32_t device = 0;
  uint32_t mask = 0xFFFFFFFFu;  // fetch slots the command uses
  uint64_t serial = 0;
  // The fetch constant registers the recorded PM4 wrote take the place of the device block's copy; null: none.
  const Pm4Mirror* mirror = nullptr;
  bool vulkan_sink = false;  // the audit's api: "vulkan", else "d3d12_capture"
};

class TextureCaptureCache {
 public:
  using Key = std::array<uint32_t, 6>;
  explicit TextureCaptureCache(TextureCaptureSwitches switches = TextureCaptureSwitches::FromEnvironment())
      : switches_(switches) {}

  // Appends the command's slot captures, and a failure per slot that has none, for every used slot whose fetch
  // constant is a texture fetch. Each of its words is the mirror's register 0x4800 + 6 * slot + word when a packet
  // wrote it, else the device block's (device + 1024 + 24 * slot).
  void Capture(const TextureCaptureRequest& request, std::vector<TextureSlotCapture>& captures,
               std::vector<TextureSlotFailure>& failures);
  size_t size() const { return entries_.size(); }

  // The key with the fields that only affect sampling cleared (when storage reuse is on).
  Key KeyOf(const Key& fetch) const;

 private:
  struct Entry {
    std::shared_ptr<const TextureCapture> capture;
    uint64_t content_hash = 0;
    uint64_t validated_frame = UINT64_MAX;
    uint32_t generation = 0;
    uint64_t scan_frame = 0;
    uint32_t scan_generation = 0;
    bool scan_valid = false;
    uint64_t recheck_frame = 0;
    uint32_t stable_count = 0;
    uint64_t failure_frame = UINT64_MAX;
    std::string failure_text;
  };
  struct SlotRecord {
    Key key{};
    Entry* entry = nullptr;
  };
  void Fail(Entry& entry, uint64_t frame, uint32_t slot, std::string text, std::vector<TextureSlotFailure>& failures);

  TextureCaptureSwitches switches_;
  std::map<Key, Entry> entries_;
  std::array<SlotRecord, 32> slot_records_{};
  std::vector<MemoryRange> ranges_;  // scratch
};

}  // namespace aerolith::native
