/*
 * Decides which bytes of a guest buffer must be copied for a draw, and asks the host to append
 * them. BufferTracker keeps one record per capture key: the first use copies the whole buffer, and
 * later uses copy just the aligned ranges not yet captured since the record became dirty.
 * MarkBufferPagesDirty finds records through a page index and makes them dirty again after guest
 * writes. The vertex range may be worked out up front by ChooseStreamRange or put off until a
 * record proves dirty.
 */
#include "native_renderer/capture/buffer_capture.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/diagnostics/frontend_frame_stats.h"

namespace aerolith::native {

namespace {

constexpr uint32_t kPhysicalWindow = ziv::memory::Memory::kPhysicalWindowBase;
constexpr uint64_t kPhysicalSize = ziv::memory::Memory::kPhysicalSize;

// Writes the bytes by shifting, so the key block is the same whatever the host's byte order.
void PutLe64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Each value is widened to 8 bytes, which gives 7 * 8 = 56 with no padding. Order and width are
// part of the key: changing either changes the key of each buffer.
void CaptureKeyBlock(uint8_t (&block)[56], uint32_t address, uint32_t size, uint32_t declaration, uint32_t stride,
                     uint32_t format, uint32_t phase, uint32_t restart) {
  const uint32_t values[7] = {address, size, declaration, stride, format, phase, restart};
  for (int i = 0; i < 7; ++i) PutLe64(block + 8 * i, values[i]);
}

uint64_t CaptureKey(uint32_t address, uint32_t size, uint32_t declaration, uint32_t stride, uint32_t format,
                    uint32_t phase, uint32_t restart) {
  uint8_t block[56];
  CaptureKeyBlock(block, address, size, declaration, stride, format, phase, restart);
  return XXH3_64bits(block, sizeof(block));
}

// FNV-1a: the xor comes before the multiply. A size of 0 returns the starting value.
uint64_t Fnv1a64Of(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::pair<uint32_t, uint32_t> AlignCaptureRange(uint32_t start, uint32_t stop, uint32_t size, uint32_t format,
                                                uint32_t stride, uint32_t phase) {
  uint64_t first = start;
  uint64_t last = stop;
  // Must come before the next test, which 1 and 5 would also pass because their low two bits are
  // not zero.
  if (format == 1 || format == 5) {
    // 16-bit indices read without a 32-bit swap.
    first &= ~uint64_t{1};
    last = (last + 1) & ~uint64_t{1};
  } else if ((format & 3) != 0) {
    // The other index formats are swapped in 32-bit words.
    first &= ~uint64_t{3};
    last = (last + 3) & ~uint64_t{3};
  } else if (stride != 0) {
    // Rounds down to a vertex start counted from `phase`. With phase 4, stride 12 and size 102,
    // the range 20 to 30 starts at 20 - 16 % 12 = 16.
    first = first < phase ? phase : first - (first - phase) % stride;
    if (last <= first) {
      last = first;
    } else {
      // Rounds the length up to whole vertices: in that example 14 bytes become 24, so the range
      // ends at 40.
      last = first + (last - first + stride - 1) / stride * stride;
    }
    // The end of the last whole vertex of the buffer.
    const uint64_t whole_end = size >= phase ? size - (size - phase) % stride : 0;
    // With size 102 the last whole vertex ends at 102 - 98 % 12 = 100. This can bring `last` below
    // `first`, which the capture code treats as nothing to copy.
    last = std::min(last, whole_end);
  }
  // Rounding up can pass the end of the buffer: an index range ending at 10 in a 10-byte buffer
  // becomes 12 and is cut back here.
  last = std::min<uint64_t>(last, size);
  first = std::min<uint64_t>(first, size);
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
}

// On unless the text starts with "0"; the small-buffer switch below is the opposite and stays off
// when unset.
bool LazyResolveFromText(const char* text) { return text == nullptr || text[0] != '0'; }

bool SmallBufferHashEveryUseFromText(const char* text) {
  return text != nullptr && text[0] != '\0' && text[0] != '0';
}

// Read once and kept for the life of the process, as is the switch below.
bool LazyResolveEnabled() {
  static const bool on = LazyResolveFromText(std::getenv("KX_NATIVE_LAZY_RESOLVE"));
  return on;
}

bool SmallBufferHashEveryUse() {
  static const bool on = SmallBufferHashEveryUseFromText(std::getenv("KX_NATIVE_SMALL_BUFFER_HASH_EVERY_USE"));
  return on;
}

StreamRangeChoice ChooseStreamRange(bool lazy, VertexRange* range, uint32_t stride, uint32_t offset, uint32_t size,
                                    BufferCaptureHost& host) {
  StreamRangeChoice choice;
  if (lazy) {
    // Lazy mode passes the query on unresolved, so CaptureBufferRange can skip the work for a
    // buffer that is clean.
    choice.range_query = range;
    return choice;
  }
  if (range == nullptr) return choice;
  ScopedFrontendStage stage(TimelineStage::kFsResolve);
  if (!range->computed) host.ComputeRange(*range);
  if (range->end != kNoEndVertex) {
    // Computed in 64 bits, since vertex times stride can exceed 32, then cut to the buffer. First
    // vertex 10 with stride 12 and offset 4 gives byte 124.
    choice.begin = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(range->first) * stride + offset, size));
    choice.end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(range->end) * stride + offset, size));
  }
  return choice;
}

// Carries the buffer's identity without a byte range; the caller sets mode, begin and end once it
// decides to copy.
BufferCapture UncapturedBuffer(const CaptureRequest& request, uint64_t key) {
  BufferCapture capture;
  capture.key = key;
  capture.address = request.address;
  capture.size = request.size;
  capture.declaration = request.declaration;
  capture.stride = request.stride;
  capture.format = request.format;
  capture.phase = request.phase;
  capture.restart = request.restart;
  return capture;
}

// Null for an unknown key; unlike a capture, a lookup does not create a record.
TrackedBuffer* BufferTracker::Find(uint64_t key) {
  auto it = tracked_buffers_.find(key);
  return it == tracked_buffers_.end() ? nullptr : &it->second;
}

BufferCapture BufferTracker::CaptureBufferRange(BufferCaptureHost& host, const CaptureRequest& request,
                                                bool& capturable, const CaptureSwitches& switches) {
  BufferCapture result;
  capturable = request.size >= 1 && request.size <= kMaxCapturableBuffer;
  if (!capturable) return result;
  // Captures read the physical window at address + 0xA0000000: a buffer reaching past physical memory would be
  // read through another window, so it is refused like an oversized one.
  if (uint64_t(request.address) + request.size > kPhysicalSize) {
    static std::atomic<uint32_t> logged{0};
    // At most 16 of these warnings are logged in the process, so a buffer used each frame cannot
    // flood the log.
    if (logged.fetch_add(1, std::memory_order_relaxed) < 16) {
      ZIV_WARN(ziv::log::core(), "native: buffer {:08X}+{} lies outside guest physical memory; not captured",
                      request.address, request.size);
    }
    capturable = false;
    return result;
  }

  // A request that brings its record must also bring the matching key, which saves hashing it
  // again.
  const uint64_t key = request.record != nullptr ? request.key
                                                 : CaptureKey(request.address, request.size, request.declaration,
                                                              request.stride, request.format, request.phase,
                                                              request.restart);
  result = UncapturedBuffer(request, key);

  TrackedBuffer* record = request.record;
  const bool passed = record != nullptr;
  if (!passed) {
    auto [it, inserted] = tracked_buffers_.try_emplace(key);
    record = &it->second;
    if (inserted) {
      record->address = request.address;
      record->size = request.size;
      const bool small = request.size <= kSmallBufferBytes;
      // Small buffers are hashed as well; with the hash-every-use switch on, they go without a
      // write watch.
      if (host.WriteWatchOk() && !(small && switches.small_buffer_hash_every_use)) host.ArmWriteWatch(*record);
      if (small) host.HashSmallBuffer(*record);
      const uint32_t physical = request.address & 0x1FFFFFFFu;
      const uint32_t first_page = (request.address >> 16) & 0x1FFFu;
      // Inclusive, in 64 KiB pages: address 0x1F000 with size 0x2000 ends at 0x20FFF and is listed
      // under pages 1 and 2. The size is at least 1 here, so the subtraction cannot wrap.
      const uint32_t last_page = (physical + request.size - 1) >> 16;
      // The page lists hold plain pointers, so a record must stay at its address, and exist, as
      // long as it is listed.
      for (uint32_t page = first_page; page <= last_page; ++page) buffer_pages_[page].push_back(record);
      result.mode = CaptureMode::kWhole;
      result.begin = 0;
      result.end = request.size;
      host.AppendCapturedBytes(request.address + kPhysicalWindow, request.size);
      return result;
    }
  }

  if (switches.always_dirty) {
    // Clearing the ranges matters as much as the flag: a range still listed would count as covered
    // and not be copied again.
    record->dirty = 1;
    record->captured.clear();
  }
  // Skipped for a record passed in, so that caller must have made its dirty state current
  // beforehand.
  if (!passed) host.CheckBufferContent(*record);
  if (!record->dirty) return result;

  uint32_t start = request.begin;
  uint32_t stop = request.end;
  // Reached only for a dirty record. A query without an end vertex leaves the request's own begin
  // and end in use.
  if (request.range_query != nullptr) {
    ScopedFrontendStage stage(TimelineStage::kFsResolve);
    VertexRange& range = *request.range_query;
    if (!range.computed) host.ComputeRange(range);
    if (range.end != kNoEndVertex) {
      const uint64_t size = request.size;
      start = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(range.first) * request.stride + request.offset, size));
      stop = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(range.end) * request.stride + request.offset, size));
    }
  }
  stop = std::min(stop, request.size);
  std::tie(start, stop) = AlignCaptureRange(start, stop, request.size, request.format, request.stride, request.phase);
  if (stop <= start) return result;
  for (const auto& [begin, end] : record->captured) {
    // One earlier range must cover the new one by itself: 0 to 100 and 100 to 200 together do not
    // cover 50 to 150, which is copied again.
    if (begin <= start && stop <= end) return result;
  }
  result.mode = CaptureMode::kRange;
  result.begin = start;
  result.end = stop;
  host.AppendCapturedBytes(request.address + start + kPhysicalWindow, stop - start);
  record->captured.emplace_back(start, stop);
  if (record->captured.size() > kMaxCapturedRanges) {
    // Keeps the coverage test short: start over, every range is captured once more.
    record->captured.clear();
    record->dirty = 1;
  }
  return result;
}

void BufferTracker::MarkBufferPagesDirty(uint32_t address, uint32_t size) {
  if (size == 0) return;
  // A fresh stamp for each call, so that a record listed under several pages is handled once.
  const uint64_t generation = ++unlock_generation_;
  // Reduces the address to its physical part, so that different guest windows onto the same memory
  // match the same records.
  const uint32_t a = address & 0x1FFFFFFFu;
  const uint64_t a_end = uint64_t(a) + size;
  // Keeps the loop within physical memory even if address plus size runs past its end.
  const uint64_t last_page = std::min<uint64_t>((a_end - 1) >> 16, (kPhysicalSize - 1) >> 16);
  for (uint64_t page = a >> 16; page <= last_page; ++page) {
    auto it = buffer_pages_.find(static_cast<uint32_t>(page));
    if (it == buffer_pages_.end()) continue;
    for (TrackedBuffer* record : it->second) {
      if (record->unlock_stamp == generation) continue;
      record->unlock_stamp = generation;
      const uint32_t d = record->address & 0x1FFFFFFFu;
      // Sharing a 64 KiB page is not enough; the byte ranges themselves must meet. Ranges that
      // merely touch do not overlap.
      const bool overlaps = uint64_t(d) < a_end && uint64_t(a) < uint64_t(d) + record->size;
      // A dirty record without captured ranges would not change, so it is also left out of the
      // counters.
      if (!overlaps || (record->dirty && record->captured.empty())) continue;
      unlock_dirty_buffers_.fetch_add(1, std::memory_order_relaxed);
      unlock_dirty_bytes_.fetch_add(record->size, std::memory_order_relaxed);
      record->dirty = 1;
      record->captured.clear();
    }
  }
}

}  // namespace aerolith::native
