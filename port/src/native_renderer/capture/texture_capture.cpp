/*
 * Keeps one copy of guest texture bytes per texture and decides, slot by slot, when it must be
 * made anew. Renderer::CaptureTextures builds a request from the current command; the cache reads
 * each used slot's fetch constant, finds its entry by key and asks the page watch and a
 * frame-based back-off whether to look at memory. Looking means hashing first and copying only
 * when the hash differs. The watch generation is taken and the pages are armed before the bytes
 * are read, and that order must hold. Captures are shared pointers to const data, so commands keep
 * their bytes when an entry moves on to a newer copy.
 */
#include "native_renderer/capture/texture_capture.h"

#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/memory.h"
#include "graphics/guest_draw_data.h"
#include "graphics/texture_util.h"
#include "native_renderer/capture/byte_snapshot_pool.h"
#include "native_renderer/capture/page_watch.h"
#include "native_renderer/capture/pm4_mirror.h"
#include "native_renderer/diagnostics/frame_timeline.h"
#include "native_renderer/diagnostics/frontend_frame_stats.h"
#include "native_renderer/diagnostics/handoff_audit.h"
#include "native_renderer/capture/texture_tracking.h"
#include "native_renderer/diagnostics/texture_audit.h"
#include "native_renderer/diagnostics/texture_probes.h"
#include "native_renderer/native_renderer.h"

namespace aerolith::native {

namespace {

using ziv::memory::Memory;

constexpr uint64_t kHashSeed = 0xCBF29CE484222325ull;
// A texture that failed at frame 100 repeats its stored error through frame 115 and is tried again
// at 116, as long as it has no capture.
constexpr uint32_t kFailureRetryFrames = 16;
// The comparison is strict: a texture of exactly this size still gets periodic rechecks, while a
// larger one, under an active watch, is read again only after a reported write.
constexpr uint64_t kLargeTextureBytes = 0x400000;
constexpr uint32_t kFetchConstantRegisters = 0x4800;  // six per fetch slot
// A soft limit: passing it starts a trim of stale entries, so the map stays larger when its
// entries are recent.
constexpr size_t kMaxEntries = 2048;

thread_local TextureCaptureCounters t_counters;
thread_local ByteSnapshotPool t_copy_pool;

// Looks at the first character alone: "0" turns a feature off, while an unset or empty variable or
// "1" leaves it on.
bool OffSwitch(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] == '0';
}

uint64_t ElapsedUs(std::chrono::steady_clock::time_point since) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

std::span<const uint8_t> TextureCapture::Find(uint32_t guest_address, uint32_t size) const {
  for (const CapturedRange& copy : copies) {
    // The sums are 64-bit so that a range ending at 2^32 does not wrap. The whole request must lie
    // in one copy, which works for adjoining levels because GetTextureMemoryRanges has merged
    // them.
    if (copy.guest_address <= guest_address &&
        uint64_t(guest_address) + size <= uint64_t(copy.guest_address) + copy.length) {
      // With a copy of 0xA0001000 stored at offset 0x3000, a request for 0xA0001800 starts at byte
      // 0x3800.
      return {bytes.data() + copy.offset + (guest_address - copy.guest_address), size};
    }
  }
  return {};
}

std::span<const uint8_t> TextureCapture::Read(uint32_t guest_address, uint32_t size) const {
  const std::span<const uint8_t> found = Find(guest_address, size);
  // Absence is told by the null pointer, not by the size, so an empty request inside a copied
  // range still succeeds.
  if (found.data() == nullptr) throw std::out_of_range("Guest bytes absent from captured command");
  return found;
}

bool CaptureTexture(const uint32_t fetch[6], uint64_t serial, const TextureReader& reader,
                    std::shared_ptr<const TextureCapture>& out, std::string& error) {
  error.clear();
  try {
    // Built aside and moved into out as the last step, so a failure halfway leaves nobody with a
    // partial copy.
    auto capture = std::make_shared<TextureCapture>();
    if (!GetTextureMemoryRanges(fetch, capture->ranges, error)) return false;
    for (const MemoryRange& range : capture->ranges) {
      // Ranges hold physical addresses while copies hold addresses in the window, so Find and Read
      // must be asked with the window base added.
      const uint32_t address = range.start + Memory::kPhysicalWindowBase;
      const std::span<const uint8_t> source = reader(address, range.length);
      if (source.size() < range.length) {
        error = "Texture source unreadable during capture";
        return false;
      }
      // Offsets into the arena are stored in 32 bits, so the size is checked before one is taken.
      if (capture->bytes.size() + range.length > 0xFFFFFFFFull) {
        error = "Texture capture arena overflow";
        return false;
      }
      // Recorded before the insert, when the arena's size is still the place where this range will
      // begin: ranges of 0x1000 and 0x2000 bytes get offsets 0 and 0x1000.
      capture->copies.push_back({address, range.length, uint32_t(capture->bytes.size())});
      capture->bytes.insert(capture->bytes.end(), source.begin(), source.begin() + range.length);
    }
    // These are the words of the draw that made the copy. With storage reuse on, a later draw
    // whose words differ just in the cleared fields receives this same capture.
    std::copy(fetch, fetch + 6, capture->fetch.begin());
    capture->serial = serial;
    out = std::move(capture);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool DecodeTextureLayout(const uint32_t fetch[6], const TextureCapture& capture, graphics::LinearTexture& out,
                         std::string& error) {
  const TextureReader reader = [&capture](uint32_t address, uint32_t size) { return capture.Find(address, size); };
  return UntileTexture(fetch, reader, out, error);
}

namespace {
uint64_t BaselineXxh3(const void* bytes, size_t length, uint64_t seed) {
  return XXH3_64bits_withSeed(bytes, length, seed);
}
uint64_t DispatchedXxh3(const void* bytes, size_t length, uint64_t seed) {
  return XXH3_64bits_withSeed_dispatch(bytes, length, seed);
}
}  // namespace

TextureHashFunction SelectTextureHashFunction(bool has_avx2, const char* no_avx2) {
  if (!has_avx2) return &BaselineXxh3;
  if (no_avx2 != nullptr && no_avx2[0] != '\0') return no_avx2[0] == '0' ? &DispatchedXxh3 : &BaselineXxh3;
  return &DispatchedXxh3;
}

TextureHashFunction TextureHash() {
  static const TextureHashFunction selected =
      SelectTextureHashFunction(__builtin_cpu_supports("avx2"), std::getenv("KX_NATIVE_HASH_NO_AVX2"));
  return selected;
}

// Compares function pointers, so it reports which wrapper was selected without probing the
// processor again.
bool TextureHashIsAvx2() { return TextureHash() == &DispatchedXxh3; }

bool HashTextureRanges(const Memory& memory, const std::vector<MemoryRange>& ranges, uint64_t& hash) {
  // Each range's digest seeds the next one, so the order of the ranges counts as well as their
  // bytes. The result is written to hash after the last range, leaving it untouched on failure.
  uint64_t h = kHashSeed;
  for (const MemoryRange& range : ranges) {
    if (uint64_t(range.start) + range.length > Memory::kPhysicalSize ||
        !HashGuestRange(memory.TranslatePhysical(range.start), range.length, h, TextureHash(), h)) {
      return false;
    }
  }
  hash = h;
  return true;
}

// Must give the same value as HashTextureRanges for the same bytes, because Capture compares the
// two. A different seed or order here would make every recheck look like a change and copy again.
bool HashTextureCapture(const TextureCapture& capture, uint64_t& hash) {
  uint64_t h = kHashSeed;
  for (const MemoryRange& range : capture.ranges) {
    const auto bytes = capture.Read(range.start + Memory::kPhysicalWindowBase, range.length);
    h = TextureHash()(bytes.data(), bytes.size(), h);
  }
  hash = h;
  return true;
}

TextureCaptureCounters& ThisThreadTextureCaptureCounters() { return t_counters; }

TextureCaptureSwitches TextureCaptureSwitches::FromEnvironment() {
  static const TextureCaptureSwitches switches{!OffSwitch("KX_NATIVE_TEXTURE_STORAGE_REUSE"),
                                               !OffSwitch("KX_NATIVE_TEXTURE_SLOT_CACHE"),
                                               !OffSwitch("KX_NATIVE_TEXTURE_WATCH_SCAN_CACHE")};
  return switches;
}

// The map key of a fetch constant. With reuse on, two constants that differ only in bits 10 to 18
// of word 0 share one entry and one copy; with it off all six words count.
TextureCaptureCache::Key TextureCaptureCache::KeyOf(const Key& fetch) const {
  Key key = fetch;
  if (switches_.storage_reuse) {
    key[0] &= 0xFFF803FEu;  // clamp modes
    key[3] &= 0xF007FFFFu;  // filters and anisotropy
    key[4] &= 0xFFC00FFCu;  // volume filters and LOD bias
  }
  return key;
}

void TextureCaptureCache::Fail(Entry& entry, uint64_t frame, uint32_t slot, std::string text,
                               std::vector<TextureSlotFailure>& failures) {
  // The frame and text let Capture repeat the failure during the retry delay without touching
  // memory.
  entry.failure_frame = frame;
  entry.failure_text = text;
  failures.push_back({slot, std::move(text)});
}

void TextureCaptureCache::Capture(const TextureCaptureRequest& request, std::vector<TextureSlotCapture>& captures,
                                  std::vector<TextureSlotFailure>& failures) {
  // 32 slots of 24 bytes make the 768. The 64-bit sum rejects a device block whose slot addresses
  // would wrap past 2^32.
  if (request.memory == nullptr || uint64_t(request.device) + 1024 + 768 > 0x100000000ull) return;
  Memory& memory = *request.memory;
  const PageWriteWatch* watch = request.watch && request.watch->active() ? request.watch : nullptr;
  const uint64_t frame = request.frame;
  TextureCaptureCounters& counters = t_counters;
  for (uint32_t slot = 0; slot < 32; ++slot) {
    if (!((request.mask >> slot) & 1)) {
      ++counters.not_used;
      continue;
    }
    Key fetch{};
    // Slot 2 starts at device + 1072, and its registers start at 0x480C. The choice between the
    // two is made per word, so one constant can mix both sources.
    const uint32_t at = request.device + 1024 + 24 * slot;
    auto read_word = [&](uint32_t k) {
      const uint32_t reg = kFetchConstantRegisters + 6 * slot + k;
      if (request.mirror && request.mirror->was_written(reg)) {
        fetch[k] = request.mirror->reg(reg);
        return true;
      }
      return ReadGuestBe32(memory, at + 4 * k, fetch[k]);
    };
    // The low two bits of word 0 tell a texture fetch by the value 2. Other slots are passed over
    // without a failure, before their remaining words are read.
    if (!read_word(0) || (fetch[0] & 3) != 2) continue;
    bool readable = true;
    for (uint32_t k = 1; k < 6; ++k) readable = readable && read_word(k);
    if (!readable) continue;
    const Key key = KeyOf(fetch);
    SlotRecord& record = slot_records_[slot];
    // Skips the map lookup when the slot still holds the key it had last time. The pointer stays
    // good across insertions because std::map does not move its elements.
    Entry* entry = switches_.slot_cache && record.entry != nullptr && record.key == key ? record.entry : nullptr;
    if (entry == nullptr) {
      // Creates an empty entry for a new key, which also gives a failing texture a place to keep
      // its retry delay.
      entry = &entries_[key];
      record = {key, entry};
    }

    // Here capture means that memory must be hashed; whether it is also copied depends on the
    // hash.
    bool capture = false, dirty = false;
    if (!entry->capture) {
      // Without the first test, UINT64_MAX + 16 would wrap to 15 and a new entry would pass for a
      // failed one in frames 0 to 14.
      if (entry->failure_frame != UINT64_MAX && frame < entry->failure_frame + kFailureRetryFrames) {
        failures.push_back({slot, entry->failure_text});
        continue;
      }
      ++counters.without_capture;
      capture = true;
    } else {
      if (watch) {
        // Draws sharing a texture within a frame reuse a clean scan. A dirty scan is not
        // remembered, and a new generation voids the old result.
        if (switches_.scan_cache && entry->scan_valid && entry->scan_frame == frame &&
            entry->scan_generation == entry->generation) {
          ++counters.scan_memo_hits;
        } else {
          ++counters.scans;
          for (const MemoryRange& range : entry->capture->ranges) {
            dirty = dirty || watch->RangeWrittenSince(range.start, range.length, entry->generation);
          }
          entry->scan_valid = !dirty;
          entry->scan_frame = frame;
          entry->scan_generation = entry->generation;
        }
        if (dirty) ++counters.written;
      }
      uint64_t total = 0;
      for (const MemoryRange& range : entry->capture->ranges) total += range.length;
      // Already looked at in this frame, so the back-off has no say and just a reported write
      // brings another read.
      if (entry->validated_frame == frame) {
        capture = dirty;
      } else if (!watch) {
        capture = true;  // without the watch, every texture is looked at again once per frame
      } else if (total > kLargeTextureBytes) {
        capture = dirty;
      } else if (!dirty && frame >= entry->recheck_frame) {
        ++counters.forced_rechecks;
        capture = true;
      } else {
        capture = dirty || frame >= entry->recheck_frame;
      }
    }
    // Set before the attempt, so a failed one counts too. The trim at the end measures an entry's
    // age from this frame.
    entry->validated_frame = frame;

    if (capture) {
      std::string error;
      if (!GetTextureMemoryRanges(fetch.data(), ranges_, error)) {
        Fail(*entry, frame, slot, std::move(error), failures);
        continue;
      }
      ObserveTextureValidationForUnlockAudit(fetch.data(), ranges_);
      // Taken before arming and reading: a write that lands during the hash or copy then still
      // counts as newer at the next scan, where a later generation could hide it.
      entry->generation = watch ? watch->generation() : 0;
      uint64_t total = 0;
      for (const MemoryRange& range : ranges_) total += range.length;
      const bool probe = request.vulkan_sink && TextureSourceProbeEnabled() &&
                         SelectTextureSourceProbe("vulkan", frame, total);
      if (watch) {
        const auto armed = std::chrono::steady_clock::now();
        for (const MemoryRange& range : ranges_) {
          memory.EnablePhysicalMemoryAccessCallbacks(range.start, range.length, true, false);
          ++counters.ranges_read;
          counters.bytes_read += range.length;
        }
        counters.watch_us += ElapsedUs(armed);
      }
      const auto hashed = std::chrono::steady_clock::now();
      uint64_t hash = 0;
      const bool hash_ok = HashTextureRanges(memory, ranges_, hash);
      counters.hash_us += ElapsedUs(hashed);
      if (!hash_ok) {
        Fail(*entry, frame, slot, "Texture memory is not readable", failures);
        continue;
      }
      if (probe) MeasureTextureSource("vulkan", frame, memory, ranges_, fetch[1] & 0x1FFFF000u, hash);
      if (entry->capture && TextureAuditEnabled()) {
        // The earlier scan covers writes since the previous generation, and the loop adds those
        // since the one just taken.
        bool notified = dirty;
        for (const MemoryRange& range : ranges_) {
          notified = notified || (watch && watch->RangeWrittenSince(range.start, range.length, entry->generation));
        }
        AuditTextureHash(request.vulkan_sink ? "vulkan" : "d3d12_capture", frame, fetch[1] & 0x1FFFF000u, total,
                         fetch[1] & 0x3F, hash != entry->content_hash, notified, watch != nullptr,
                         ThreadTextureAudit());
      }
      if (entry->capture && hash == entry->content_hash) {
        // Rechecked after 2, 4, 8, then every 16 frames while it stays the same.
        entry->stable_count = std::min<uint32_t>(entry->stable_count + 1, 4);
        entry->recheck_frame = frame + (uint64_t(1) << entry->stable_count);
      } else {
        // New content restarts the back-off. A texture changed at frame 50, used every frame and
        // then left alone, is rechecked at 51, 53, 57, 65 and 81.
        entry->stable_count = 0;
        entry->recheck_frame = frame + 1;
        ++counters.captures;
        const auto captured = std::chrono::steady_clock::now();
        const TextureReader reader = [&memory](uint32_t address, uint32_t size) -> std::span<const uint8_t> {
          const std::span<const uint8_t> live = memory.GuestSpan(address, size);
          if (live.size() != size) return {};  // wraps past 2^32 or leaves guest memory
          return t_copy_pool.Copy(live.data(), size);
        };
        const bool ok = CaptureTexture(fetch.data(), request.serial, reader, entry->capture, error);
        // Done on success and failure alike, once CaptureTexture has copied the pooled bytes into
        // its own arena.
        t_copy_pool.Reset();
        if (!ok) {
          Fail(*entry, frame, slot, std::move(error), failures);
          continue;
        }
        // Hashed from the copy instead of reusing the live hash: the guest may write between the
        // two reads, and content_hash has to describe the bytes the capture holds.
        HashTextureCapture(*entry->capture, entry->content_hash);
        counters.capture_us += ElapsedUs(captured);
      }
    }
    if (request.vulkan_sink && TextureHashReplayEnabled()) {
      MaybeReplayTextureHash(fetch.data(), frame, "vulkan", entry->capture, memory);
    }
    captures.push_back({slot, entry->capture});
  }
  if (entries_.size() > kMaxEntries) {
    // Erasing entries would leave these pointers dangling, so they are cleared first and the next
    // use of a slot goes through the map.
    for (SlotRecord& record : slot_records_) record.entry = nullptr;
    std::erase_if(entries_, [frame](const auto& item) {
      // An entry last validated at frame 100 is dropped from frame 221 on. Commands that hold its
      // capture keep the bytes alive.
      return item.second.validated_frame != UINT64_MAX && item.second.validated_frame + 120 < frame;
    });
  }
}

size_t Renderer::texture_capture_entries() const {
  std::lock_guard lock(frontend_mutex_);
  return texture_captures_ ? texture_captures_->size() : 0;
}

void Renderer::CaptureTextures(uint8_t*) {
  if (!texture_captures_) texture_captures_ = std::make_unique<TextureCaptureCache>();
  TextureCaptureRequest request;
  // The runtime's memory object is not changed by arming its pages; only the recorders' view of it is const.
  request.memory = const_cast<ziv::memory::Memory*>(memory_);
  request.watch = write_watch_ok_ ? &page_watch_ : nullptr;
  request.frame = frontend_swap_count_;
  request.device = current_cmd_->device;
  request.mask = current_cmd_->texture_mask;
  request.serial = current_cmd_->serial;
  request.mirror = frontend_mirror_.get();
  request.vulkan_sink = packet_sink_ != nullptr;
  const int64_t start = GetSteadyNs();
  std::vector<TextureSlotCapture>& textures = current_batch_->textures;
  // The batch has one texture list for its commands, and each command stores its own stretch of
  // it. With 5 captures already there and 3 added, first is 5 and count is 3.
  current_cmd_->texture_first = uint32_t(textures.size());
  texture_captures_->Capture(request, textures, current_cmd_->texture_records);
  current_cmd_->texture_count = uint32_t(textures.size()) - current_cmd_->texture_first;
  ThreadFrontendStats().capture.texture_us += uint64_t(GetSteadyNs() - start) / 1000;
}

}  // namespace aerolith::native
