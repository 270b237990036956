/*
 * Scans guest index buffers for the reset and restart values and writes converted copies of them.
 * The public functions share one shape: a running position i passes through a scalar loop for the
 * count LeadingCount returns, a vector loop of aligned 16-byte loads, and a scalar loop for the
 * tail. When LeadingCount returns the full count, the first loop does all the work and the later
 * ones find nothing left. No state is kept between calls, and a count of 0 reads and writes
 * nothing.
 */
#include "graphics/index_conversion.h"

#include <emmintrin.h>

#include <cstring>

namespace ziv::graphics::index_conversion {
namespace {

// Indices before the first 16-byte boundary of the source.
template <typename T>
uint32_t LeadingCount(const T* source, uint32_t count, Path path) {
  if (path == Path::kScalar) return count;
  // At an address ending in hex 6 the misalignment is 6, so 16-bit indices get (16 - 6) / 2 = 5
  // leading ones. For 32-bit indices 6 % 4 is 2, no index starts on the boundary, and the full
  // count is returned.
  uint32_t misalignment = uint32_t(reinterpret_cast<uintptr_t>(source) & 15);
  uint32_t leading = misalignment ? (16 - misalignment) / sizeof(T) : 0;
  // An index that straddles the boundary (odd addresses) keeps the whole buffer scalar.
  if (misalignment % sizeof(T)) return count;
  // A buffer that ends before the boundary is capped at its own size: 3 indices with 5 to go gives
  // 3, which keeps the first loop inside the source.
  return leading < count ? leading : count;
}

// Vector counterpart of xenos::GpuSwap32 for four indices at once. For 0x11223344, k8in16 gives
// 0x22114433, k16in32 gives 0x33441122, and k8in32 does both steps, halves first and then bytes,
// for 0x44332211.
inline __m128i Swap32(__m128i v, xenos::Endian endian) {
  switch (endian) {
    case xenos::Endian::k8in16:
      return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    case xenos::Endian::k8in32:
      v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
      return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    case xenos::Endian::k16in32:
      return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    default:
      return v;
  }
}

// The widened output is coaligned with 16-bit guest indices, so it is only 2-byte aligned: stored bytewise.
void StoreWidened(uint32_t* at, uint16_t index, uint16_t reset_index) {
  const uint32_t value = index == reset_index ? 0xFFFFFFFFu : index;
  std::memcpy(at, &value, sizeof(value));
}

}  // namespace

// Both flags are gathered in one pass with no early exit, and they are independent: a reset index
// of 0xFFFF sets both on the same element.
ScanResult Scan16(const uint16_t* source, uint32_t count, uint16_t reset_index, Path path) {
  ScanResult result;
  uint32_t i = 0, leading = LeadingCount(source, count, path);
  for (; i < leading; ++i) {
    result.reset_found |= source[i] == reset_index;
    result.restart_found |= source[i] == 0xFFFF;
  }
  if (path == Path::kSimd) {
    __m128i reset = _mm_set1_epi16(int16_t(reset_index));
    __m128i ones = _mm_set1_epi16(-1);
    __m128i reset_any = _mm_setzero_si128(), restart_any = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(source + i));
      reset_any = _mm_or_si128(reset_any, _mm_cmpeq_epi16(v, reset));
      restart_any = _mm_or_si128(restart_any, _mm_cmpeq_epi16(v, ones));
    }
    // A matching lane compares to all ones and the OR keeps it through the loop, so one movemask
    // at the end answers for every vector read.
    result.reset_found |= _mm_movemask_epi8(reset_any) != 0;
    result.restart_found |= _mm_movemask_epi8(restart_any) != 0;
  }
  for (; i < count; ++i) {
    result.reset_found |= source[i] == reset_index;
    result.restart_found |= source[i] == 0xFFFF;
  }
  return result;
}

// The mask applies to the reset test alone. With mask and reset index both 0xFFFFFF, a raw
// 0x00FFFFFF sets reset_found only, while 0xFFFFFFFF sets both flags.
ScanResult Scan32(const uint32_t* source, uint32_t count, uint32_t mask, uint32_t reset_index, Path path) {
  ScanResult result;
  uint32_t i = 0, leading = LeadingCount(source, count, path);
  for (; i < leading; ++i) {
    result.reset_found |= (source[i] & mask) == reset_index;
    result.restart_found |= source[i] == 0xFFFFFFFFu;
  }
  if (path == Path::kSimd) {
    __m128i reset = _mm_set1_epi32(int32_t(reset_index));
    __m128i mask_v = _mm_set1_epi32(int32_t(mask));
    __m128i ones = _mm_set1_epi32(-1);
    __m128i reset_any = _mm_setzero_si128(), restart_any = _mm_setzero_si128();
    for (; i + 4 <= count; i += 4) {
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(source + i));
      reset_any = _mm_or_si128(reset_any, _mm_cmpeq_epi32(_mm_and_si128(v, mask_v), reset));
      restart_any = _mm_or_si128(restart_any, _mm_cmpeq_epi32(v, ones));
    }
    result.reset_found |= _mm_movemask_epi8(reset_any) != 0;
    result.restart_found |= _mm_movemask_epi8(restart_any) != 0;
  }
  for (; i < count; ++i) {
    result.reset_found |= (source[i] & mask) == reset_index;
    result.restart_found |= source[i] == 0xFFFFFFFFu;
  }
  return result;
}

// A source 0xFFFF that is not the reset index is copied unchanged and looks like a replaced one in
// the output; Scan16 reports that case beforehand as restart_found.
void ReplaceReset16(uint16_t* destination, const uint16_t* source, uint32_t count, uint16_t reset_index, Path path) {
  uint32_t i = 0, leading = LeadingCount(source, count, path);
  for (; i < leading; ++i) destination[i] = source[i] == reset_index ? 0xFFFF : source[i];
  if (path == Path::kSimd) {
    __m128i reset = _mm_set1_epi16(int16_t(reset_index));
    for (; i + 8 <= count; i += 8) {
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(source + i));
      // OR with the all-ones compare result turns the reset index into 0xFFFF.
      v = _mm_or_si128(v, _mm_cmpeq_epi16(v, reset));
      // Alignment was arranged for the source alone, so the destination needs the unaligned store.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), v);
    }
  }
  for (; i < count; ++i) destination[i] = source[i] == reset_index ? 0xFFFF : source[i];
}

void ReplaceReset16To32(uint32_t* destination, const uint16_t* source, uint32_t count, uint16_t reset_index,
                        Path path) {
  uint32_t i = 0, leading = LeadingCount(source, count, path);
  for (; i < leading; ++i) StoreWidened(destination + i, source[i], reset_index);
  if (path == Path::kSimd) {
    __m128i reset = _mm_set1_epi16(int16_t(reset_index));
    __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
      // Eight 16-bit indices become two vectors of four. With reset index 0x1234, that value
      // widens to 0x00001234 and the OR makes it 0xFFFFFFFF, while an ordinary 0xFFFF stays
      // 0x0000FFFF.
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(source + i));
      __m128i is_reset = _mm_cmpeq_epi16(v, reset);
      // The reset index widens to all ones: both halves of its 32-bit lane come from the compare mask.
      __m128i low = _mm_or_si128(_mm_unpacklo_epi16(v, zero), _mm_unpacklo_epi16(is_reset, is_reset));
      __m128i high = _mm_or_si128(_mm_unpackhi_epi16(v, zero), _mm_unpackhi_epi16(is_reset, is_reset));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i + 4), high);
    }
  }
  for (; i < count; ++i) StoreWidened(destination + i, source[i], reset_index);
}

// Masking and the reset test work on the index as stored, before any swap, so mask and reset_index
// must be in that same byte order. With mask 0xFFFFFF00 and k8in32, 0x04030201 is masked to
// 0x04030200 and then swapped to 0x00020304.
void ReplaceReset32(uint32_t* destination, const uint32_t* source, uint32_t count, uint32_t mask,
                    uint32_t reset_index, bool swap, xenos::Endian endian, Path path) {
  auto one = [&](uint32_t index) {
    uint32_t masked = index & mask;
    if (masked == reset_index) return 0xFFFFFFFFu;
    return swap ? xenos::GpuSwap32(masked, endian) : masked;
  };
  uint32_t i = 0, leading = LeadingCount(source, count, path);
  for (; i < leading; ++i) destination[i] = one(source[i]);
  if (path == Path::kSimd) {
    __m128i reset = _mm_set1_epi32(int32_t(reset_index));
    __m128i mask_v = _mm_set1_epi32(int32_t(mask));
    for (; i + 4 <= count; i += 4) {
      __m128i v = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(source + i)), mask_v);
      __m128i is_reset = _mm_cmpeq_epi32(v, reset);
      if (swap) v = Swap32(v, endian);
      // The compare mask goes in after the swap, so a reset index ends as 0xFFFFFFFF whatever the
      // swap made of its value.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_or_si128(v, is_reset));
    }
  }
  for (; i < count; ++i) destination[i] = one(source[i]);
}

// Here the swap comes first and the mask second, the reverse of ReplaceReset32: with k8in32,
// 0x030201FF becomes 0xFF010203 and then 0x010203. Masking first would drop a byte of the index
// instead of the unused one.
void SwapAndMask32(uint32_t* destination, const uint32_t* source, uint32_t count, xenos::Endian endian, Path path) {
  uint32_t i = 0, leading = LeadingCount(source, count, path);
  for (; i < leading; ++i) destination[i] = xenos::GpuSwap32(source[i], endian) & 0xFFFFFF;
  if (path == Path::kSimd) {
    __m128i mask = _mm_set1_epi32(0xFFFFFF);
    for (; i + 4 <= count; i += 4) {
      __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(source + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_and_si128(Swap32(v, endian), mask));
    }
  }
  for (; i < count; ++i) destination[i] = xenos::GpuSwap32(source[i], endian) & 0xFFFFFF;
}

}  // namespace ziv::graphics::index_conversion
