/*
 * Translates the pending register state of a guest device block into a PM4 packet stream and
 * commits it in one go. TryNativeDrawSubmission checks the guest pointers and the ring span, then
 * BuildDrawPackets takes its decisions on local copies and assembles the words in a staging
 * Stream. Ring and device block are written only after the last check, so a refusal leaves the
 * game's own function a state it can still process. Outcomes go to per-thread counters, and an
 * unsupported draw is also classified from the untouched block.
 */
#include "native_renderer/front_end/draw_submission.h"

#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "base/memory.h"
#include "native_renderer/front_end/native_bridge.h"

namespace aerolith::native {
namespace {

// Thread-local, so counting needs no lock; each thread reaches the report threshold by itself and
// logs only its own draws.
thread_local XdkDrawStats t_stats;

// Guest words are big-endian. The memcpy allows an unaligned source, and the unconditional swap
// assumes a little-endian host.
uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
void PutBe32(uint8_t* p, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(p, &value, 4);
}
void PutBe64(uint8_t* p, uint64_t value) {
  value = __builtin_bswap64(value);
  std::memcpy(p, &value, 8);
}

uint32_t Physical(uint32_t a) { return ziv::memory::Memory::PhysicalAddress(a); }

// Reads of guest shader and cache objects, refused past the view's limit or when the address would wrap.
struct GuestView {
  uint8_t* base;
  uint32_t limit;
  bool U32(uint64_t address, uint32_t& out) const {
    // The sum is taken in 64 bits: 0xFFFFFFFE + 4 gives 0x100000002 and fails, where a 32-bit sum
    // would give 2 and pass.
    if (uint64_t(address) + 4 > limit) return false;
    out = Be32(base + address);
    return true;
  }
  bool U64(uint64_t address, uint64_t& out) const {
    if (uint64_t(address) + 8 > limit) return false;
    out = Be64(base + address);
    return true;
  }
};

// The stream under construction; positions are guest addresses write + 4 + bytes so far.
class Stream {
 public:
  Stream(uint32_t write, uint32_t hard_limit) : write_(write), hard_limit_(hard_limit) {}
  // Failure is sticky and only recorded here. BuildDrawPackets keeps appending and tests failed()
  // before the draw words and again before the commit.
  void Word(uint32_t value) {
    if (size_ + 4 > kDrawStagingBytes) {
      failed_ = true;
      return;
    }
    PutBe32(data_ + size_, value);
    size_ += 4;
  }
  // Type-0 runs of the set bits of mask (bit 63 - k stands for register first + k * words), data from the
  // device shadow at shadow_offset. override_values replace the first registers' data when given.
  void RegisterRuns(uint64_t mask, uint32_t first, const uint8_t* shadow, uint32_t words,
                    const uint32_t* override_values = nullptr, uint32_t override_count = 0) {
    if (mask == 0 || failed_) return;
    const uint32_t reserve = words == 16 ? 12 : words == 6 ? 20 : 0;
    while (mask) {
      const int k = __builtin_clzll(mask);  // bit 63 - k is the run's first bit
      const uint64_t shifted = mask << k;
      // An all-ones mask needs its own case because __builtin_clzll(0) is undefined. Otherwise the
      // first zero below the run gives its length: 0b1110... yields m = 3.
      const int m = shifted == ~0ull ? 64 : __builtin_clzll(~shifted);
      const uint32_t bytes = uint32_t(m) * words * 4;
      if (uint64_t(write_) + size_ + bytes + reserve >= hard_limit_) {
        failed_ = true;
        return;
      }
      const uint32_t p = write_ + uint32_t(size_);
      // Fillers go in front of the header so that the data behind it is aligned, to 16 bytes for
      // 16-word groups and 8 for 6-word groups. With p = 0x1004 the pad is 4: filler at 0x1008,
      // header at 0x100C, data at 0x1010. This relies on a write pointer that is a multiple of
      // four.
      uint32_t pad = words == 16 ? ((8 - p) & 15) : words == 6 ? (p & 7) : 0;
      for (uint32_t b = 0; b < pad; b += 4) Word(0x80000000u);
      const uint32_t count = uint32_t(m) * words;
      const uint32_t reg = first + uint32_t(k) * words;
      Word(((count - 1) << 16) | reg);
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t r = uint32_t(k) * words + i;  // index from first
        if (override_values && r < override_count) {
          Word(override_values[r]);
        } else {
          Word(Be32(shadow + 4 * r));
        }
      }
      // A run of 64 has consumed the whole mask, and the shift by m below would be undefined for
      // it.
      if (m == 64) break;
      mask &= ~(((1ull << m) - 1) << (64 - k - m));
    }
  }
  bool failed() const { return failed_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }

 private:
  uint32_t write_;
  uint32_t hard_limit_;
  uint8_t data_[kDrawStagingBytes];
  size_t size_ = 0;
  bool failed_ = false;
};

bool SubmissionSwitchOn() {
  // Read once per process, so later changes of the environment have no effect. Only a value
  // starting with 0 turns submission off; "no" leaves it on.
  static const bool on = [] {
    const char* value = std::getenv("KX_NATIVE_XDK_DRAW_SUBMISSION");
    return !value || value[0] != '0';
  }();
  return on;
}

// An all-zero histogram yields index 0, so the report then names a bit or mask with a count of
// zero.
template <size_t N>
size_t MostFrequent(const uint64_t (&counts)[N]) {
  size_t best = 0;
  for (size_t i = 1; i < N; ++i) {
    if (counts[i] > counts[best]) best = i;  // the lowest wins a tie
  }
  return best;
}

// What an unsupported draw's state looked like, for the periodic report.
void ClassifyUnsupported(const uint8_t* dev, const GuestView& guest, uint32_t count) {
  // Rereading the block after a refusal is valid because BuildDrawPackets changes nothing before
  // its commit. The counters overlap: one draw can raise several bit counts besides its shader
  // mask.
  XdkDrawStats& s = t_stats;
  const uint64_t group_a = Be64(dev + 0x10), group_b = Be64(dev + 0x18), group_c = Be64(dev + 0x20);
  if (count >= 65536) ++s.large_count;
  if (dev[0x2A38] & 0x02) ++s.device_flags;
  if (group_a >> 8 & 1) ++s.state_bits[0];
  // Bits 49 to 63 take slots 1 to 15 behind bit 8 in slot 0, so bit 51 is slot 3. CountOutcome
  // adds 48 to get the bit number back, and any change here must be made there too.
  for (int bit = 49; bit <= 63; ++bit) {
    if (group_a >> bit & 1) ++s.state_bits[bit - 48];
  }
  if (group_b & 1) ++s.context_bits[0];
  for (int bit = 60; bit <= 63; ++bit) {
    if (group_b >> bit & 1) ++s.context_bits[bit - 59];
  }
  for (int bit = 46; bit <= 63; ++bit) {
    if (group_c >> bit & 1) ++s.misc_bits[bit - 46];
  }
  // Bits 49, 51 and 52 give 0xD, and bit 50 added gives 0xF. Those are the combinations
  // BuildDrawPackets treats as a reload.
  const uint32_t mask = uint32_t(group_a >> 49) & 0xF;
  ++s.shader_masks[mask];
  const uint32_t vs = Be32(dev + 0x3080), ps = Be32(dev + 0x3084), cache = Be32(dev + 0x2D10);
  uint32_t x = 0, y = 0, ps_flags = 0, vs_meta = 0, ps_meta = 0;
  // The reads stop at the first failure, as the last two addresses depend on x and y. Metadata
  // words left at zero would compare equal, so the branches below test readable before they use
  // metadata_same.
  const bool readable = vs && ps && guest.U32(uint64_t(vs) + 64, x) && guest.U32(uint64_t(ps) + 896, y) &&
                        guest.U32(uint64_t(ps) + 872, ps_flags) && guest.U32(uint64_t(vs) + x + 60, vs_meta) &&
                        guest.U32(uint64_t(ps) + y + 892, ps_meta);
  const bool metadata_same = (vs_meta & 0x7FFFF) == (ps_meta & 0x7FFFF);
  if (mask == 0xD || mask == 0xF) {
    auto& b = s.branches[mask == 0xF];
    if (!readable) {
      ++b.unreadable;
    } else if (!cache || (ps_flags & 0x40)) {
      ++b.simple;
    } else if ((dev[0x2A3A] & 0x80) || !metadata_same || (dev[0x2A38] & 0x80)) {
      ++b.direct;
    } else {
      ++b.cache;
      uint32_t ps_tag = 0, cache_tag = 0;
      uint64_t w0 = 0, w1 = 0, mask_a = 0, mask_b = 0;
      // Repeats the comparison of the reload step; an unreadable field counts as a miss.
      const bool hit = guest.U32(uint64_t(ps) + 40, ps_tag) && guest.U32(uint64_t(cache) + 48, cache_tag) &&
                       guest.U64(uint64_t(ps) + 48, w0) && guest.U64(uint64_t(ps) + 56, w1) &&
                       guest.U64(uint64_t(cache) + 32, mask_a) && guest.U64(uint64_t(cache) + 40, mask_b) &&
                       ps_tag == cache_tag && !((w0 ^ Be64(dev + 0x2FE0)) & mask_a) &&
                       !((w1 ^ Be64(dev + 0x2FE8)) & mask_b);
      ++(hit ? b.hit : b.miss);
      if (ps_flags & 0x20) ++b.ps_alt;
      if (dev[0x2A38] & 0x40) ++b.program;
    }
  } else if (mask == 3) {
    const uint32_t mode = dev[0x28D7] & 7;
    // One bit per condition, in the order the report decodes. With all three pointers set, mode 5
    // and the other flags clear, the value is 0x87.
    const uint32_t signature = (ps != 0) | (vs != 0) << 1 | (cache != 0) << 2 | ((dev[0x2A38] >> 6) & 1) << 3 |
                               ((dev[0x2A3A] >> 7) & 1) << 4 | ((dev[0x2A3A] >> 6) & 1) << 5 |
                               uint32_t((group_a >> 8) & 1) << 6 | uint32_t(mode == 5) << 7;
    ++s.mask3_signatures[signature];
    ++s.mask3_modes[mode];
    if (!readable) {
      ++s.mask3_unreadable;
    } else {
      ++(metadata_same ? s.mask3_metadata_same : s.mask3_metadata_diff);
      ++((ps_flags & 0x20) ? s.mask3_ps_alt : s.mask3_ps_primary);
    }
    ++((dev[0x2A3B] & 0x20) ? s.mask3_rt_complex : s.mask3_rt_simple);
  }
}

void CountOutcome(DrawOutcome outcome, uint8_t reason) {
  XdkDrawStats& s = t_stats;
  ++s.outcomes[size_t(outcome)];
  // Slot 0 collects submitted draws and those whose ring span was rejected before the build; the
  // report lists reasons 1 to 16 only.
  if (reason < 17) ++s.reasons[reason];
  // The outcomes sum to this thread's counted draws, so the low 16 bits are zero once in 65536
  // draws and the report stays rare.
  if (((s.outcomes[0] + s.outcomes[1] + s.outcomes[2]) & 0xFFFF) != 0) return;
  const size_t top_state = MostFrequent(s.state_bits), top_context = MostFrequent(s.context_bits),
               top_misc = MostFrequent(s.misc_bits), top_mask = MostFrequent(s.shader_masks);
  const int state_bit = top_state == 0 ? 8 : int(top_state) + 48;
  const int context_bit = top_context == 0 ? 0 : int(top_context) + 59;
  ZIV_INFO(ziv::log::core(), "native XDK draw submission: submitted={} unsupported_state={} ring_full={} (thread cumulative)",
           s.outcomes[0], s.outcomes[1], s.outcomes[2]);
  ZIV_INFO(ziv::log::core(),
           "native XDK unsupported: count={} flags={} layout={} top_state=b{}:{} top_context=b{}:{} top_misc=b{}:{} "
           "shader_mask={:X}:{}",
           s.large_count, s.device_flags, 0, state_bit, s.state_bits[top_state], context_bit,
           s.context_bits[top_context], int(top_misc) + 46, s.misc_bits[top_misc], top_mask, s.shader_masks[top_mask]);
  ZIV_INFO(ziv::log::core(), "native XDK shader masks: 1={} 2={} 3={} 5={} 9={} B={} D={} F={}", s.shader_masks[1],
           s.shader_masks[2], s.shader_masks[3], s.shader_masks[5], s.shader_masks[9], s.shader_masks[0xB],
           s.shader_masks[0xD], s.shader_masks[0xF]);
  const auto& d = s.branches[0];
  const auto& f = s.branches[1];
  ZIV_INFO(ziv::log::core(),
           "native XDK shader D/F branches: D simple={} cache08520={} direct08300={} unreadable={} ; F simple={} "
           "cache08520={} direct08300={} unreadable={}",
           d.simple, d.cache, d.direct, d.unreadable, f.simple, f.cache, f.direct, f.unreadable);
  ZIV_INFO(ziv::log::core(),
           "native XDK shader D/F cache: D hit={} miss={} ps_alt={} program={} ; F hit={} miss={} ps_alt={} program={}",
           d.hit, d.miss, d.ps_alt, d.program, f.hit, f.miss, f.ps_alt, f.program);
  ZIV_INFO(ziv::log::core(),
           "native XDK refusal reasons: gen_unsupported={} miss_ptr={} mode_not_4={} dev_flags={} prog_bit48={} "
           "ps_alt20={} meta_diff={} heavy_ps40={} dev10808_80={} vs_list={} ps_list={} cache_tag={} cache_mask={} "
           "unreadable={} ring_limit={} ring_full={}",
           s.reasons[1], s.reasons[2], s.reasons[3], s.reasons[4], s.reasons[5], s.reasons[6], s.reasons[7],
           s.reasons[8], s.reasons[9], s.reasons[10], s.reasons[11], s.reasons[12], s.reasons[13], s.reasons[14],
           s.reasons[15], s.reasons[16]);
  const size_t sig = MostFrequent(s.mask3_signatures);
  auto bit = [sig](int b) { return (sig >> b) & 1; };
  ZIV_INFO(ziv::log::core(),
           "native XDK shader mask3 signature: 0x{:02X}:{} [ps={} vs={} aux={} f10808_40={} f10810_80={} f10810_40={} "
           "state8={} mode5={}]",
           sig, s.mask3_signatures[sig], bit(0), bit(1), bit(2), bit(3), bit(4), bit(5), bit(6), bit(7));
  const size_t mode = MostFrequent(s.mask3_modes);
  ZIV_INFO(ziv::log::core(),
           "native XDK shader mask3 branch: mode={}:{} metadata_same={} metadata_diff={} ps_primary={} ps_alt={} "
           "unreadable={}",
           mode, s.mask3_modes[mode], s.mask3_metadata_same, s.mask3_metadata_diff, s.mask3_ps_primary, s.mask3_ps_alt,
           s.mask3_unreadable);
  ZIV_INFO(ziv::log::core(), "native XDK shader mask3 RT branch: simple={} complex={}", s.mask3_rt_simple,
           s.mask3_rt_complex);
}

}  // namespace

// The reference is to thread-local storage, so it must not outlive the calling thread.
const XdkDrawStats& ThreadXdkDrawStats() { return t_stats; }

DrawOutcome BuildDrawPackets(uint8_t* dev, uint8_t* ring, uint32_t ring_bytes, const DrawArguments& args,
                             uint8_t* guest_base, uint32_t guest_limit, uint8_t& reason) {
  reason = 0;
  const GuestView guest{guest_base, guest_limit};
  // A working copy: later steps set bits in it to force a register write and clear bits once a
  // register has been emitted.
  uint64_t group_a = Be64(dev + 0x10);
  const uint64_t group_b = Be64(dev + 0x18);
  const uint64_t group_c = Be64(dev + 0x20);
  const uint32_t write = Be32(dev + 0x28);
  const uint32_t hard_limit = Be32(dev + 0x2C);
  const uint32_t soft_limit = Be32(dev + 0x30);
  auto refuse = [&](uint8_t why) {
    reason = why;
    return DrawOutcome::kUnsupportedState;
  };

  // 1. Entry gate.
  const uint64_t a = group_a & 0xFFFE000000000100ull;
  // The group B and C bits refused here have no emitter in step 7, which covers bits 1 to 59 of B
  // and 0 to 45 of C. That lets the commit zero the masks without losing a pending register. The
  // count must fit the upper half of a draw word.
  if (args.count >= 65536 || (dev[0x2A38] & 0x02) || (group_b & 0xF000000000000001ull) ||
      (group_c & 0xFFFFC00000000000ull)) {
    return refuse(1);
  }
  const bool bit49 = a & (1ull << 49);
  // Two shapes are accepted. A reload needs bits 49, 51 and 52 together, whatever else is set;
  // shape1 is bit 49 with bits 8 and 51 to 63 clear, so bit 50 alone may accompany it. With none
  // of these bits set, steps 2 to 6 are skipped.
  const bool reload = bit49 && (a & (1ull << 51)) && (a & (1ull << 52));
  const bool shape1 = bit49 && !(a & 0xFFF8000000000100ull);
  const bool shader_state = a != 0;
  if (shader_state && !reload && !shape1) return refuse(1);

  uint32_t vs = 0, ps = 0, x = 0, y = 0, ps_flags = 0;
  uint32_t vs_a = 0, vs_b = 0, vs_meta = 0, ps_a = 0, ps_b = 0, ps_meta = 0;
  uint32_t g = 0;
  bool event = false;
  // Changed as locals and stored at the commit, because the draw can still be refused after they
  // change.
  uint8_t kept_2a39 = dev[0x2A39];
  uint8_t kept_2a3a = dev[0x2A3A];
  uint32_t program[3] = {};
  uint32_t vertex_load = 0, vertex_size = 0, pixel_load = 0, pixel_size = 0;
  uint32_t p = 0;
  bool predicated_write = false;
  const bool predicated = dev[0x2A38] & 0x40;
  if (shader_state) {
    // 2. Shader-state checks.
    vs = Be32(dev + 0x3080);
    ps = Be32(dev + 0x3084);
    const uint32_t cache = Be32(dev + 0x2D10);
    if (!vs || !ps || !cache) return refuse(2);
    if ((dev[0x28D7] & 7) != 4) return refuse(3);
    if (dev[0x2A3A] > 0x3F || (dev[0x2A3B] & 0x20)) return refuse(4);
    if ((group_a & (1ull << 48)) && predicated) return refuse(5);
    if (!guest.U32(uint64_t(vs) + 64, x) || !guest.U32(uint64_t(ps) + 896, y) || !guest.U32(uint64_t(ps) + 872, ps_flags)) return refuse(14);
    if (ps_flags & 0x20) return refuse(6);
    if (!guest.U32(uint64_t(vs) + x + 48, vs_a) || !guest.U32(uint64_t(vs) + x + 52, vs_b) || !guest.U32(uint64_t(vs) + x + 60, vs_meta) ||
        !guest.U32(uint64_t(ps) + y + 880, ps_a) || !guest.U32(uint64_t(ps) + y + 884, ps_b) || !guest.U32(uint64_t(ps) + y + 892, ps_meta)) {
      return refuse(14);
    }
    // Only the low 19 bits have to agree; differences above them are ignored.
    if ((vs_meta & 0x7FFFF) != (ps_meta & 0x7FFFF)) return refuse(7);

    // 3. Register 0x2203 and the event packet.
    g = Be32(dev + 0x28C0) & ~3u;
    const uint32_t s = dev[0x28B7];
    const uint32_t f = dev[0x2D3D];
    const uint32_t z = dev[0x28C3];
    const uint32_t e = ((dev[0x2A3A] >> 5) & 1) & ((s >> 1) & 1);
    const bool z4 = z & 0x10;
    uint32_t h = 0;
    bool fallback_only = false;
    if (!(f & 0x20)) {
      h = (f >> 4) & 1;
    } else {
      // For example s = 0x22 matches the first pattern. With bit 5 of +0x2A3A set, e is 1, and
      // with bit 27 of vs_a clear, h is 1. Bit 0 of s is clear, so the exclusions below do not
      // apply and g ends in binary 11.
      const bool shape = (s & 0x70) == 0x20 || ((s & 0x50) == 0x40 && z4) || ((s & 0x50) == 0x10 && !z4);
      h = shape ? (e & ((vs_a & (1u << 27)) ? 0u : 1u)) : 0u;
      if (s & 1) {
        if ((dev[0x28B5] & 0x0E) || (dev[0x28B6] & 0x38)) h = 0;
        if ((s & 0x80) && ((dev[0x28B4] & 0xE3) || (dev[0x28B5] & 0x80))) fallback_only = true;
      }
    }
    if (fallback_only) {
      g |= e;
      h = 0;
    } else {
      g |= e | (h << 1);
    }
    // Bit 2 of +0x2A39 is a latch between draws. A draw with h clear and a matching s sets it; the
    // next draw with h set emits the event packet once and clears it.
    if (h) {
      event = kept_2a39 & 0x04;
      kept_2a39 &= ~0x04;
    } else if ((s & 0x06) == 0x06 &&
               ((s & 0x50) == 0x50 || ((s & 0x50) == 0x10 && z4) || ((s & 0x50) == 0x40 && !z4))) {
      kept_2a39 |= 0x04;
    }

    // 4. Shader reload.
    if (reload) {
      if (ps_flags & 0x40) return refuse(8);
      if (dev[0x2A38] & 0x80) return refuse(9);
      uint32_t vs_list, ps_list;
      if (!guest.U32(uint64_t(vs) + 60, vs_list) || !guest.U32(uint64_t(ps) + 892, ps_list)) return refuse(14);
      if (vs_list) return refuse(10);
      if (ps_list) return refuse(11);
      uint32_t ps_tag, cache_tag;
      uint64_t ps_w0, ps_w1, mask_a, mask_b;
      if (!guest.U32(uint64_t(ps) + 40, ps_tag) || !guest.U32(uint64_t(cache) + 48, cache_tag) || !guest.U64(uint64_t(ps) + 48, ps_w0) ||
          !guest.U64(uint64_t(ps) + 56, ps_w1) || !guest.U64(uint64_t(cache) + 32, mask_a) || !guest.U64(uint64_t(cache) + 40, mask_b)) {
        return refuse(14);
      }
      if (ps_tag != cache_tag) return refuse(12);
      // Only bits selected by the cache object's masks must match. Words 5 and 7 under mask 4
      // differ in bit 1 alone, so they are accepted.
      if (((ps_w0 ^ Be64(dev + 0x2FE0)) & mask_a) || ((ps_w1 ^ Be64(dev + 0x2FE8)) & mask_b)) return refuse(13);
      uint32_t vs_base, ps_base, vs_off, ps_off, vs_size, ps_size, vs_c;
      if (!guest.U32(uint64_t(vs) + 24, vs_base) || !guest.U32(uint64_t(ps) + 32, ps_base) || !guest.U32(uint64_t(vs) + x + 40, vs_off) ||
          !guest.U32(uint64_t(ps) + y + 872, ps_off) || !guest.U32(uint64_t(vs) + x + 44, vs_size) || !guest.U32(uint64_t(ps) + y + 876, ps_size) ||
          !guest.U32(uint64_t(vs) + x + 64, vs_c)) {
        return refuse(14);
      }
      vertex_load = Physical(vs_base + vs_off) | 1;
      // The packet takes the size in words: 0x120 bytes become 0x48.
      vertex_size = vs_size / 4;
      pixel_load = Physical(ps_base + ps_off);
      pixel_size = ps_size / 4;
      program[0] = vs_a | ps_a;
      program[1] = vs_b | ps_b;
      program[2] = vs_c;
      // Marks registers 0x2180 to 0x2182 pending, so step 7 writes the three program words even
      // when the game left those bits clear.
      group_a |= 7ull << 46;
    }

    // 5. Predicated register 0x2208.
    if (predicated) {
      p = Be32(dev + 0x28D4);
      if (!(dev[0x28BF] & 0x08)) {
        uint32_t vs_flags;
        if (!guest.U32(uint64_t(vs) + x + 68, vs_flags)) return refuse(14);
        // Replaces the low three bits only: 0x14 becomes 0x15.
        if ((vs_flags & 0x30) == 0) p = (p & ~7u) | 5;
      }
      const bool had_bit3 = group_a & (1ull << 3);
      // +0x3088 holds the value of the last predicated write, so an unchanged p costs no packets
      // unless bit 3 was already pending.
      const bool differs = p != Be32(dev + 0x3088);
      if (differs) group_a |= 1ull << 3;
      predicated_write = differs || had_bit3;
    }

    // 6. The device byte the draw leaves.
    if (((vs_a >> 28) & 7) >= 2) kept_2a3a = uint8_t((dev[0x2A3A] & 0xF7) | 8);
  }

  // 7. The stream.
  Stream stream(write, hard_limit);
  // One mask bit stands for 16 words: bit 63 covers registers 0x4000 to 0x400F from +0x700, bit 62
  // the next 16 from +0x740.
  stream.RegisterRuns(Be64(dev + 0x00), 0x4000, dev + 0x700, 16);
  stream.RegisterRuns(Be64(dev + 0x08), 0x4400, dev + 0x1700, 16);
  if (shader_state) {
    if (event) {
      stream.Word(0xC0004600);
      stream.Word(0x0000000F);
    }
    if (reload) {
      stream.Word(0xC0012700);
      stream.Word(vertex_load);
      stream.Word(vertex_size);
    }
    if (!predicated) {
      if (reload) {
        stream.Word(0xC0012700);
        stream.Word(pixel_load);
        stream.Word(pixel_size);
      }
    } else {
      // These two packets apply to the writes that follow; the same pair is sent again below with
      // the words at +0x3090 and +0x3094, so the temporary values do not reach the draw.
      stream.Word(0xC0006000);
      stream.Word(0x15555555);
      stream.Word(0xC0006100);
      stream.Word(0x00000000);
      if (group_a & (1ull << 3)) {
        stream.Word(0x00002208);
        stream.Word(Be32(dev + 0x28D4));
        // Clearing the bit keeps the 0x2200 run further down from writing the shadow value over p.
        group_a &= ~(1ull << 3);
      }
      if (predicated_write) {
        stream.Word(0xC0012D01);
        stream.Word(0x00040208);
        stream.Word(p);
      }
      if (reload) {
        stream.Word(0x00012180);
        stream.Word(program[0]);
        stream.Word(program[1]);
        stream.Word(0xC0012700);
        stream.Word(pixel_load);
        stream.Word(pixel_size);
        // Registers 0x2180 and 0x2181 have just been written. Bit 46 stays set, so 0x2182 still
        // goes out with the run at 0x2180.
        group_a &= ~(3ull << 47);
      }
      stream.Word(0xC0006000);
      stream.Word(Be32(dev + 0x3090));
      stream.Word(0xC0006100);
      stream.Word(Be32(dev + 0x3094));
    }
    stream.Word(0x00002203);
    stream.Word(g);
  }
  // Shifting the field to the top makes its highest bit the first register: bit 11 is 0x2200, bit
  // 3 is 0x2208 and bit 0 is 0x220B.
  stream.RegisterRuns((group_a & 0xFFF) << 52, 0x2200, dev + 0x28B4, 1);
  if (group_a & 0x00000FFFFFFFF000ull) {
    stream.RegisterRuns(((group_a >> 12) & 0xFFFFFFFFull) << 32, 0x4800, dev + 0x400, 6);
    stream.Word(0x00025000);
    stream.Word(0x00000000);
    stream.Word(0x00025000);
    stream.Word(0x00000000);
  }
  // On a reload the first three values must come from program, as the shadow at +0x28A0 still
  // holds the old words until the commit.
  stream.RegisterRuns(((group_a >> 44) & 0x1F) << 59, 0x2180, dev + 0x28A0, 1, reload ? program : nullptr,
                      reload ? 3 : 0);
  // A single pending bit covers all 40 registers, sent as one run.
  if (group_b & 0x2) stream.RegisterRuns(((1ull << 40) - 1) << 24, 0x4900, dev + 0x2700, 1);
  stream.RegisterRuns(((group_b >> 2) & 0x1FFFFF) << 43, 0x2100, dev + 0x284C, 1);
  stream.RegisterRuns(((group_b >> 23) & 0xFFFF) << 48, 0x2000, dev + 0x2800, 1);
  stream.RegisterRuns(((group_b >> 39) & 0x1FFFFF) << 43, 0x2280, dev + 0x28E4, 1);
  stream.RegisterRuns((group_c & ((1ull << 38) - 1)) << 26, 0x2300, dev + 0x2938, 1);
  stream.RegisterRuns(((group_c >> 38) & 0xFF) << 56, 0x2380, dev + 0x29D0, 1);

  // 8. The draw.
  if (stream.failed() || uint64_t(write) + stream.size() > soft_limit) {
    reason = 15;
    return DrawOutcome::kRingFull;
  }
  // Must follow the state runs: the run at 0x2100 can include 0x2102 and would replace the draw's
  // offset with the shadow value.
  stream.Word(0x00002102);
  stream.Word(args.index_offset);
  stream.Word(args.indexed ? 0xC0032201 : 0xC0012201);
  const uint32_t n = dev[0x2E8B];
  stream.Word((n != 0 ? 0x100u : 0u) | (dev[0x2E4A + n] & 0x3F));
  const bool index32 = args.index_buffer_word0 & 0x80000000u;
  if (args.indexed) {
    stream.Word((args.count << 16) | (index32 ? 0x800u : 0u) | (args.primitive_type & 0x3F));
    // The start index is scaled to bytes, so index 10 lies 20 bytes in with 16-bit indices and 40
    // with 32-bit ones. The last word counts 16-bit units: six 32-bit indices are sent as 12.
    stream.Word(Physical(args.index_buffer_address + args.start_index * (index32 ? 4 : 2)));
    stream.Word(((args.index_buffer_word0 << 1) & 0xC0000000u) | (args.count << (index32 ? 1 : 0)));
  } else {
    stream.Word((args.count << 16) | (args.primitive_type & 0x3F) | 0x80);
  }

  // Commit.
  if (stream.failed() || stream.size() > ring_bytes || uint64_t(write) + stream.size() > 0xFFFFFFFFull) {
    reason = 16;
    return DrawOutcome::kRingFull;
  }
  std::memcpy(ring, stream.data(), stream.size());
  // Clears the five 64-bit masks at +0x00 to +0x27 and stops short of the write pointer at +0x28.
  std::memset(dev, 0, 0x28);
  if (group_b & 0x2) {
    static constexpr uint8_t kWritten[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    std::memcpy(dev + 0x2D30, kWritten, 8);
  }
  if (shader_state) {
    // The block has to match what was sent, since later draws compare against these fields and
    // take register values from them.
    PutBe32(dev + 0x28C0, g);
    dev[0x2A39] = kept_2a39;
    dev[0x2A3A] = kept_2a3a;
    if (predicated_write) PutBe32(dev + 0x3088, p);
    if (reload) {
      PutBe32(dev + 0x28A0, program[0]);
      PutBe32(dev + 0x28A4, program[1]);
      PutBe32(dev + 0x28A8, program[2]);
      PutBe64(dev + 0x2D20, Be64(dev + 0x2FE0));
      PutBe64(dev + 0x2D28, Be64(dev + 0x2FE8));
      // The address is inside the view, because reading the higher offset ps + 896 succeeded
      // earlier.
      PutBe32(guest_base + ps + 64, Be32(dev + 0x2A1C));
    }
  }
  // The pointer names the last word written rather than the next free one, which is why the stream
  // starts at write + 4.
  PutBe32(dev + 0x28, write + uint32_t(stream.size()));
  return DrawOutcome::kSubmitted;
}

bool TryNativeDrawSubmission(PPCContext& ctx, uint8_t* base, bool indexed) {
  if (!SubmissionSwitchOn()) return false;
  if (!NativeRendererActive() || !base) return false;
  const uint32_t d = ctx.r3.u32;
  // The whole block must lie below 0xA0000000, so the fixed offsets used from here on need no
  // further range checks.
  if (d == 0 || (d & 0xF) || uint64_t(d) + kDeviceBlockSize > 0xA0000000ull) return false;
  uint8_t* dev = base + d;
  DrawArguments args;
  args.indexed = indexed;
  args.primitive_type = ctx.r4.u32;
  args.index_offset = ctx.r5.u32;
  if (indexed) {
    const uint32_t ib = Be32(dev + 0x2F84);
    // The highest accepted address leaves exactly enough room: 0x9FFFFFE4 + 0x18 + 4 is
    // 0xA0000000.
    if (ib == 0 || ib > 0x9FFFFFE4u) return false;
    args.count = ctx.r7.u32;
    args.start_index = ctx.r6.u32;
    args.index_buffer_word0 = Be32(base + ib);
    args.index_buffer_address = Be32(base + ib + 0x18);
  } else {
    args.count = ctx.r6.u32;
  }

  const uint32_t w = Be32(dev + 0x28);
  const uint32_t h = Be32(dev + 0x2C);
  // Both ends must be on the same side of 0xE0000000; otherwise h - w would not be the length of
  // one continuous host span.
  bool mapped = (w & 3) == 0 && w != 0 && ((w >= 0xE0000000u) == (h >= 0xE0000000u)) && w < h;
  // Host offsets of the span: the mapping already places the 0xE0000000 window's shift.
  const uint64_t start = ziv::memory::Memory::HostOffset(w) + 4;
  const uint64_t end = ziv::memory::Memory::HostOffset(h) + 4;
  if (mapped && end > 0x100000000ull) mapped = false;
  const uint64_t device_start = d & ~0xFu;
  const uint64_t device_end = device_start + kDeviceBlockSize;
  // Half-open overlap test: a ring span touching the device block would let the packet copy
  // overwrite the state being committed.
  if (mapped && start < device_end && device_start < end) mapped = false;
  if (mapped && start < 0x80000000ull && 0x7F000000ull < end) mapped = false;

  XdkDrawStats& stats = t_stats;
  if (!stats.ring_logged) {
    stats.ring_logged = true;
    ZIV_INFO(ziv::log::core(), "native XDK draw ring: write={:08X} hard_limit={:08X} soft_limit={:08X} mapped={}", w, h,
             Be32(dev + 0x30), mapped);
  }
  if (!mapped) {
    // Counted as ring full with reason 0, which sets it apart from the builder's own reasons 15
    // and 16.
    CountOutcome(DrawOutcome::kRingFull, 0);
    return false;
  }
  uint8_t reason = 0;
  const DrawOutcome outcome = BuildDrawPackets(dev, base + start, h - w, args, base, 0xA0000000u, reason);
  if (outcome == DrawOutcome::kUnsupportedState) ClassifyUnsupported(dev, GuestView{base, 0xA0000000u}, args.count);
  CountOutcome(outcome, reason);
  return outcome == DrawOutcome::kSubmitted;
}

}  // namespace aerolith::native
