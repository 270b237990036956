/*
 * Runs two bounded measurements on texture memory, each with its own thread-local state. For the
 * source probe, SelectTextureSourceProbe samples textures, and MeasureTextureSource must follow on
 * the same thread for those it accepts. For the hash replay, MaybeReplayTextureHash gathers cases
 * until a limit is met, then FinishTextureHashReplay times them all together with
 * MeasureRangeHashCase. Each measurement sets its done flag when it ends and collects nothing more
 * on that thread.
 */
#include "native_renderer/diagnostics/texture_probes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <unordered_set>

#include "base/logging.h"
#include "base/memory.h"
#include "graphics/guest_draw_data.h"
#include "native_renderer/capture/texture_layout.h"
#include "native_renderer/diagnostics/guest_cpu_profile.h"

namespace aerolith::native {

namespace {

using ziv::memory::Memory;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kHashSeed = 0xCBF29CE484222325ull;
constexpr uint64_t kWindowFrames = 120;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each span's hash seeds the next, so the result depends on the order of the spans as well as on
// their bytes.
uint64_t ChainedHash(std::span<const std::span<const uint8_t>> spans, TextureHashFunction hash) {
  uint64_t h = 0;
  for (const auto& span : spans) h = hash(span.data(), span.size(), h);
  return h;
}

// Totals for the single summary line. Within the limits each check ends up either selected or
// excluded; the stable, changed and unreadable counts concern selected textures only.
struct ProbeState {
  bool done = false;
  uint64_t checks = 0, selected = 0, stable = 0, changed = 0, unreadable = 0, excluded = 0;
  uint64_t copied = 0, stable_bytes = 0;
  std::set<uint32_t> bases;
  double original_ms = 0, guest_ms = 0, owned_ms = 0, copy_ms = 0;
  uint32_t guest_protect = 0, owned_protect = 0;
  std::vector<std::vector<uint8_t>> buffers;  // reused from texture to texture
};
thread_local ProbeState t_probe;

struct ReplayCase {
  RangeHashCase spans;
  uint64_t level_bytes = 0, union_bytes = 0;
};
struct ReplayState {
  bool done = false;
  bool started = false;
  uint64_t first_frame = 0;
  // Fetch words already looked at, including those of textures that were then refused.
  std::set<std::array<uint32_t, 6>> seen;
  std::vector<ReplayCase> cases;
  uint64_t bytes = 0;
  // Owns the bytes the spans in `cases` point into, so it must outlive every use of them.
  std::vector<std::shared_ptr<const TextureCapture>> kept;
  uint32_t first_guest_protect = 0, first_snapshot_protect = 0;
  bool mixed = false;
};
thread_local ReplayState t_replay;

}  // namespace

// One bad character rejects the whole text: "12a" gives 1800, not 12. The bound is tested after
// each digit, so the value never exceeds 10000009 and cannot overflow however long the text is.
uint64_t ParseTextureReplayStartFrame(const char* text) {
  constexpr uint64_t kDefault = 1800;
  if (!text || !*text) return kDefault;
  uint64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return kDefault;
    value = value * 10 + uint64_t(*c - '0');
    if (value > 1000000) return kDefault;
  }
  return value;
}

uint64_t TextureReplayStartFrame() {
  static const uint64_t start = ParseTextureReplayStartFrame(std::getenv("KX_NATIVE_TEXTURE_REPLAY_START_FRAME"));
  return start;
}

bool TextureSourceProbeEnabled() {
  static const bool on = SwitchTextIsOn(std::getenv("KX_NATIVE_TEXTURE_SOURCE_PROBE"));
  return on;
}

bool TextureHashReplayEnabled() {
  static const bool on = SwitchTextIsOn(std::getenv("KX_NATIVE_TEXTURE_REPLAY"));
  return on;
}

// Scans the process's memory map for the line whose range holds the address; the end of a range is
// exclusive. For example, "rw-p" gives 0x04 and "r-xp" gives 0x20. A map that cannot be opened
// also gives 0.
uint32_t PageProtection(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return 0;
  char line[512];
  uint32_t protection = 0;
  while (std::fgets(line, sizeof(line), maps)) {
    uintptr_t begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, perms) != 3) continue;
    if (at < begin || at >= end) continue;
    const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    // Execute is tested first, then write, then read, so each combination maps to one value.
    protection = x ? (w ? 0x40u : r ? 0x20u : 0x10u) : w ? 0x04u : r ? 0x02u : 0x01u;
    break;
  }
  std::fclose(maps);
  return protection;
}

bool SelectTextureSourceProbe(std::string_view api, uint64_t frame, uint64_t total) {
  ProbeState& p = t_probe;
  const uint64_t start = TextureReplayStartFrame();
  if (p.done || frame < start) return false;
  if (p.copied < 256 * kMiB && p.selected < 1024 && frame < start + kWindowFrames) {
    ++p.checks;
    // Checks 32, 64, 96 and so on are candidates. One of the wrong size is excluded, and the next
    // chance comes 32 checks later. With 254 MiB copied, a 4 MiB texture is passed over but the
    // probe goes on, as a smaller one may still fit.
    if ((p.checks & 31) == 0 && total >= kMiB && total <= 4 * kMiB && p.copied + total <= 256 * kMiB) {
      ++p.selected;
      return true;
    }
    ++p.excluded;
    return false;
  }
  // Reached on the first call past a limit; the flag makes every later call return at the top.
  p.done = true;
  ZIV_INFO(ziv::log::core(),
           "native texture source probe: api={} frame={} checks={} selected={} stable={} changed={} unreadable={} "
           "excluded={} unique_bases={} copied_kb={} stable_kb={} original_ms={:.3f} guest_ms={:.3f} owned_ms={:.3f} "
           "copy_ms={:.3f} guest_protect_or={:X} owned_protect_or={:X} stride=32",
           api, frame, p.checks, p.selected, p.stable, p.changed, p.unreadable, p.excluded, p.bases.size(),
           p.copied / 1024, p.stable_bytes / 1024, p.original_ms, p.guest_ms, p.owned_ms, p.copy_ms, p.guest_protect,
           p.owned_protect);
  p.buffers.clear();
  return false;
}

// Copies first, so that the copies can be compared with what guest memory holds a moment later.
// `original` is a hash the caller took earlier, so agreement of all three covers the time since
// then too.
void MeasureTextureSource(std::string_view, uint64_t, const Memory& memory, std::span<const MemoryRange> ranges,
                          uint32_t base, uint64_t original) {
  ProbeState& p = t_probe;
  try {
    const TextureHashFunction hash = TextureHash();
    // The list only grows and may hold leftovers of a texture with more ranges, so the loops below
    // go by ranges.size().
    if (p.buffers.size() < ranges.size()) p.buffers.resize(ranges.size());
    const auto copy_started = Clock::now();
    for (size_t i = 0; i < ranges.size(); ++i) {
      const MemoryRange& range = ranges[i];
      // The sum is made in 64 bits: in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass the
      // bound.
      if (range.length == 0 || uint64_t(range.start) + range.length > Memory::kPhysicalSize) {
        ++p.unreadable;
        return;
      }
      p.buffers[i].assign(memory.TranslatePhysical(range.start), memory.TranslatePhysical(range.start) + range.length);
      // Charged to the copy budget even if the texture later counts as changed or unreadable.
      p.copied += range.length;
    }
    p.copy_ms += Ms(Clock::now() - copy_started);
    const std::vector<MemoryRange> owned_ranges(ranges.begin(), ranges.end());
    auto hash_guest = [&](uint64_t& out, double& ms) {
      const auto started = Clock::now();
      const bool ok = HashTextureRanges(memory, owned_ranges, out);
      ms = Ms(Clock::now() - started);
      return ok;
    };
    auto hash_owned = [&](uint64_t& out, double& ms) {
      const auto started = Clock::now();
      uint64_t h = kHashSeed;
      for (size_t i = 0; i < ranges.size(); ++i) h = hash(p.buffers[i].data(), p.buffers[i].size(), h);
      out = h;
      ms = Ms(Clock::now() - started);
      return true;
    };
    const auto original_started = Clock::now();
    uint64_t original_again = 0;
    // This pass supplies the time logged as original_ms; the comparison below uses the hash passed
    // in.
    const bool original_ok = HashTextureRanges(memory, owned_ranges, original_again);
    const double original_ms = Ms(Clock::now() - original_started);
    uint64_t guest = 0, owned = 0;
    double guest_ms = 0, owned_ms = 0;
    bool ok = original_ok;
    // The order alternates, so that neither side always reads memory the other just brought into the cache.
    if (p.selected & 1) {
      ok = hash_owned(owned, owned_ms) && hash_guest(guest, guest_ms) && ok;
    } else {
      ok = hash_guest(guest, guest_ms) && hash_owned(owned, owned_ms) && ok;
    }
    if (!ok) {
      ++p.unreadable;
      return;
    }
    // Times are added for stable textures only, so all three totals cover the same bytes.
    if (original == guest && guest == owned) {
      ++p.stable;
      for (const MemoryRange& range : ranges) p.stable_bytes += range.length;
      p.original_ms += original_ms;
      p.guest_ms += guest_ms;
      p.owned_ms += owned_ms;
      p.bases.insert(base);
      if (!ranges.empty()) {
        // Protections are combined by OR over all stable textures: 0x06 means both read-only and
        // read-write pages were seen.
        p.guest_protect |= PageProtection(memory.TranslatePhysical(ranges[0].start));
        p.owned_protect |= PageProtection(p.buffers[0].data());
      }
    } else {
      ++p.changed;
    }
  } catch (const std::exception& e) {
    ZIV_WARN(ziv::log::core(), "native texture source probe failed: error={}", e.what());
  }
}

// List B is always the union spans. With `use_union_a` both sides hash the same lists, so any
// difference between the medians is measurement noise. Unusable arguments or an empty span return
// a result with ok false and zero times.
RangeHashMeasurement MeasureRangeHashCase(std::span<const RangeHashCase> cases, TextureHashFunction hash,
                                          uint32_t repetitions, uint32_t trials, bool use_union_a) {
  RangeHashMeasurement result;
  if (trials < 3 || trials > 15 || repetitions == 0 || cases.empty()) return result;
  for (const RangeHashCase& c : cases) {
    if (c.level_spans.empty() || c.union_spans.empty()) return result;
    for (const auto* list : {&c.level_spans, &c.union_spans}) {
      for (const auto& span : *list) {
        if (span.empty()) return result;
      }
    }
  }
  auto list_a = [&](const RangeHashCase& c) -> const std::vector<std::span<const uint8_t>>& {
    return use_union_a ? c.union_spans : c.level_spans;
  };
  auto digest = [&](bool a) {
    uint64_t sum = 0;
    for (const RangeHashCase& c : cases) sum += ChainedHash(a ? list_a(c) : c.union_spans, hash);
    return sum;
  };
  const uint64_t digest_a = digest(true), digest_b = digest(false);
  bool ok = true;
  auto timed = [&](bool a, uint64_t expected) {
    const auto started = Clock::now();
    uint64_t sum = 0;
    for (uint32_t r = 0; r < repetitions; ++r) {
      for (const RangeHashCase& c : cases) sum += ChainedHash(a ? list_a(c) : c.union_spans, hash);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / repetitions;
    // Both sides wrap modulo 2^64, so the comparison holds even when the sum overflows. It detects
    // bytes that changed between passes, and it uses the sums, so the hashing cannot be optimised
    // away.
    ok = ok && sum == expected * repetitions;
    return us;
  };
  std::vector<double> times_a(trials), times_b(trials);
  for (uint32_t t = 0; t < trials; ++t) {
    // The side that goes first alternates from trial to trial, and the digest's low bit picks who
    // starts: with an even digest_a, A leads in trials 0, 2, 4 and so on.
    if (((t + (digest_a & 1)) & 1) == 0) {
      times_a[t] = timed(true, digest_a);
      times_b[t] = timed(false, digest_b);
    } else {
      times_b[t] = timed(false, digest_b);
      times_a[t] = timed(true, digest_a);
    }
  }
  // Sorts in place. Nine trials give element 4; four give the mean of elements 1 and 2.
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  result.ok = ok;
  result.median_a_us = median(times_a);
  result.median_b_us = median(times_b);
  result.digest_a = digest_a;
  result.digest_b = digest_b;
  return result;
}

void MaybeReplayTextureHash(const uint32_t fetch[6], uint64_t frame, std::string_view api,
                            const std::shared_ptr<const TextureCapture>& shared, const Memory& memory) {
  ReplayState& r = t_replay;
  if (r.done || frame < TextureReplayStartFrame()) return;
  // Limits are tested when a texture arrives, so the report is written by the first call after one
  // is reached. The frame window counts from the first accepted case, not from the configured
  // start frame.
  if (r.cases.size() > 255 || r.bytes > 64 * kMiB || (r.started && frame >= r.first_frame + kWindowFrames) ||
      r.seen.size() > 511) {
    FinishTextureHashReplay(api, frame);
    return;
  }
  std::array<uint32_t, 6> key;
  std::copy(fetch, fetch + 6, key.begin());
  // Recorded before the checks below, so a texture that fails them is not tried again and still
  // counts towards the limit on seen textures.
  if (!r.seen.insert(key).second) return;
  try {
    std::vector<MemoryRange> ranges;
    std::string error;
    if (!GetTextureMemoryRanges(fetch, ranges, error)) return;
    uint64_t total = 0;
    for (const MemoryRange& range : ranges) total += range.length;
    if (total < kMiB || total > 4 * kMiB) return;
    // The first texture that would pass the byte budget ends the collection, even if a smaller one
    // could still fit.
    if (r.bytes + total > 64 * kMiB) {
      FinishTextureHashReplay(api, frame);
      return;
    }
    // Uses the caller's capture if there is one; otherwise takes one from live guest memory now.
    std::shared_ptr<const TextureCapture> capture = shared;
    if (!capture) {
      const TextureReader live = [&memory](uint32_t address, uint32_t size) { return memory.GuestSpan(address, size); };
      if (!CaptureTexture(fetch, 0, live, capture, error)) return;
    }
    ReplayCase c;
    // Wraps the capture's reader to note each span the untiler asks for, in its order and with
    // repeats. The untiled image itself is not used.
    const TextureReader recording = [&](uint32_t address, uint32_t size) {
      const auto span = capture->Read(address, size);
      c.spans.level_spans.push_back(span);
      c.level_bytes += span.size();
      return span;
    };
    graphics::LinearTexture untiled;
    if (!UntileTexture(fetch, recording, untiled, error)) return;
    for (const MemoryRange& range : capture->ranges) {
      const auto span = capture->Read(range.start + Memory::kPhysicalWindowBase, range.length);
      c.spans.union_spans.push_back(span);
      c.union_bytes += span.size();
    }
    // Protections are sampled for the first accepted case only and stand for the whole run in the
    // report.
    if (!r.started) {
      r.started = true;
      r.first_frame = frame;
      r.first_guest_protect = PageProtection(memory.TranslatePhysical(ranges[0].start));
      r.first_snapshot_protect = c.spans.union_spans.empty() ? 0 : PageProtection(c.spans.union_spans[0].data());
      for (const MemoryRange& range : ranges) {
        r.mixed = r.mixed || PageProtection(memory.TranslatePhysical(range.start)) != r.first_guest_protect;
      }
    }
    r.bytes += total;
    r.cases.push_back(std::move(c));
    // The capture is kept alongside its case because the spans are views, not copies.
    r.kept.push_back(std::move(capture));
  } catch (const std::exception& e) {
    ZIV_WARN(ziv::log::core(), "native texture replay failed: api={} error={}", api, e.what());
  }
}

void FinishTextureHashReplay(std::string_view api, uint64_t frame) {
  ReplayState& r = t_replay;
  r.done = true;
  uint64_t overlap = 0, level_ranges = 0, union_ranges = 0, level_bytes = 0, union_bytes = 0;
  std::vector<RangeHashCase> cases;
  // Sizes are summed before the move, which takes the span lists out of the case.
  for (ReplayCase& c : r.cases) {
    level_ranges += c.spans.level_spans.size();
    union_ranges += c.spans.union_spans.size();
    level_bytes += c.level_bytes;
    union_bytes += c.union_bytes;
    // Adds 1 when the merged ranges are smaller than what the untiler read: 8192 bytes read
    // against 6144 merged means some were read more than once.
    overlap += c.union_bytes < c.level_bytes;
    cases.push_back(std::move(c.spans));
  }
  const TextureHashFunction hash = TextureHash();
  const RangeHashMeasurement measured = MeasureRangeHashCase(cases, hash, 4, 9);
  const RangeHashMeasurement control = MeasureRangeHashCase(cases, hash, 4, 9, true);
  // Needs both runs to repeat their digests, and the control's two sides, which hash the same
  // spans, to agree.
  const bool stable = measured.ok && control.ok && control.digest_a == control.digest_b;
  ZIV_INFO(ziv::log::core(),
           "native texture replay: api={} frame={} first_frame={} cases={} overlap_cases={} level_ranges={} "
           "union_ranges={} level_kb={} union_kb={} repetitions=4 trials=9 level_us={:.3f} union_us={:.3f} "
           "control_a_us={:.3f} control_b_us={:.3f} stable={} hash={} first_guest_protect={:X} "
           "first_snapshot_protect={:X} mixed_guest_protection={}",
           api, frame, r.first_frame, cases.size(), overlap, level_ranges, union_ranges, level_bytes / 1024,
           union_bytes / 1024, measured.median_a_us, measured.median_b_us, control.median_a_us, control.median_b_us,
           stable, TextureHashIsAvx2() ? "avx2" : "baseline", r.first_guest_protect, r.first_snapshot_protect,
           r.mixed);
  ZIV_INFO(ziv::log::core(),
           "native texture replay digests: api={} level={:016X} union={:016X} control_a={:016X} control_b={:016X}",
           api, measured.digest_a, measured.digest_b, control.digest_a, control.digest_b);
  r.cases.clear();
  // Released only after both measurements, since the spans moved into the local list still pointed
  // into these captures.
  r.kept.clear();
}

}  // namespace aerolith::native
