// How a guest draw is issued on the host: the host primitive type, vertex count and index data (none, the
// guest's own buffer, a converted copy or a built-in buffer), for primitive types and reset indices the host
// cannot take as they are. Converted buffers are cached per frame and dropped when the guest writes their source.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "cvar/flag_definition.h"
#include "graphics/register_file.h"
#include "graphics/shared_memory.h"
#include "graphics/xenos.h"

ZIV_DECLARE_FLAG_BOOL(force_convert_line_loops_to_strips);
ZIV_DECLARE_FLAG_BOOL(force_convert_quad_lists_to_triangle_lists);
ZIV_DECLARE_FLAG_BOOL(force_convert_triangle_fans_to_lists);
ZIV_DECLARE_FLAG_INT32(primitive_processor_cache_min_indices);

namespace ziv::graphics {

enum class HostVertexShaderKind : uint32_t {
  kVertex = 0,
  kTriangleDomainCPIndexed = 3,
  kTriangleDomainPatchIndexed = 4,
  kQuadDomainCPIndexed = 5,
  kQuadDomainPatchIndexed = 6,
  kPointListAsTriangleStrip = 9,
  kRectangleListAsTriangleStrip = 10,
};

enum class IndexBufferSource : uint32_t {
  kNone = 0,
  kGuestDma = 1,
  kHostConverted = 2,
  kBuiltinForAuto = 3,
  kBuiltinForDma = 4,
};

struct PrimitiveProcessingResult {
  uint32_t guest_primitive_type;
  uint32_t host_primitive_type;
  HostVertexShaderKind host_vertex_shader_kind;
  uint32_t tessellation_mode;
  uint32_t guest_draw_vertex_count;
  uint32_t host_draw_vertex_count;
  uint32_t line_loop_closing_index;
  IndexBufferSource index_buffer_source;
  uint32_t guest_index_base;
  uint32_t host_index_format;  // 0 16-bit, 1 32-bit
  uint32_t host_index_endian;
  uint8_t host_primitive_reset_enabled;
  uint64_t host_index_buffer_handle;
};

class PrimitiveProcessor {
 public:
  // Built-in section sizes.
  static constexpr uint32_t kMaxPointPrimitives = 65535;
  static constexpr uint32_t kMaxRectanglePrimitives = 21845;
  static constexpr uint32_t kTriangleFanTriangles = 65533;
  static constexpr uint32_t kQuadListQuads = 16383;

  PrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory, SharedMemory& shared_memory);
  virtual ~PrimitiveProcessor();
  PrimitiveProcessor(const PrimitiveProcessor&) = delete;
  PrimitiveProcessor& operator=(const PrimitiveProcessor&) = delete;

  // False: the draw cannot be issued. True with a host vertex count of 0: nothing to draw.
  bool Process(PrimitiveProcessingResult& result_out);

  // End of a frame: converted buffers and their cache entries are valid only within their frame.
  void ClearPerFrameCache();

  bool shader_swaps_32bit_indices() const { return shader_swaps_32bit_indices_; }
  bool convert_triangle_fans_to_lists() const { return convert_triangle_fans_to_lists_; }
  bool convert_line_loops_to_line_strips() const { return convert_line_loops_to_line_strips_; }
  bool convert_quad_lists_to_triangle_lists() const { return convert_quad_lists_to_triangle_lists_; }
  bool expand_point_sprites_in_vs() const { return expand_point_sprites_in_vs_; }
  bool expand_rectangle_lists_in_vs() const { return expand_rectangle_lists_in_vs_; }
  uint64_t builtin_offset_expansion_strips() const { return builtin_offset_expansion_strips_; }
  uint64_t builtin_offset_triangle_fans() const { return builtin_offset_triangle_fans_; }
  uint64_t builtin_offset_quad_lists() const { return builtin_offset_quad_lists_; }

  // Converted-index cache figures, for tests and statistics.
  size_t cache_entry_count();

 protected:
  bool InitializeCommon(bool shader_swaps_32bit_indices, bool triangle_fans_supported, bool line_loops_supported,
                        bool quad_lists_supported, bool point_sprites_supported_without_vs_expansion,
                        bool rectangle_lists_supported_without_vs_expansion);
  void ReleaseCommon();

  virtual bool InitializeBuiltinIndexBuffer(uint64_t size_bytes, std::function<void(void*)> fill) = 0;
  // Writable memory for index_count host indices, valid until the frame ends; with coalign_for_simd, at the same
  // address modulo 16 as coalignment_guest_address. Null on failure.
  virtual void* RequestConvertedIndexBuffer(bool index_32bit, uint32_t index_count, bool coalign_for_simd,
                                            uint32_t coalignment_guest_address, uint64_t& handle_out) = 0;

 private:
  struct ResetSegment {
    uint32_t guest_offset;
    uint32_t guest_index_count;
    uint32_t host_index_count;
  };

  // The cached part of a result.
  struct CachedResult {
    uint32_t host_draw_vertex_count;
    IndexBufferSource index_buffer_source;
    uint32_t host_index_format;
    uint32_t host_index_endian;
    uint8_t host_primitive_reset_enabled;
    uint64_t host_index_buffer_handle;
  };
  struct CacheEntry {
    uint64_t newer[2];
    uint64_t older[2];
    uint64_t key;
    uint32_t reset_index;  // the reset index the conversion used (the key cannot hold it)
    CachedResult result;
  };
  class CacheTransaction;

  static constexpr uint64_t kNoEntry = ~uint64_t(0);
  static constexpr uint32_t kCacheBucketSizeLog2 = 18;
  static constexpr uint32_t kCacheBucketCount = xenos::kPhysicalMemorySize >> kCacheBucketSizeLog2;

  static uint64_t MakeCacheKey(uint32_t base, uint32_t count, bool index_32bit, uint32_t endian, bool reset,
                               uint32_t primitive_type, bool swap_and_mask);
  static uint32_t KeyBase(uint64_t key) { return uint32_t(key); }
  static uint32_t KeySize(uint64_t key) { return uint32_t((key >> 32) & 0xFFFF) << (((key >> 48) & 1) ? 2 : 1); }

  // Open addressing (key 0 empty, all ones removed): erasing never frees memory, because erasure can run inside
  // the write-fault handler.
  uint64_t* MapFind(uint64_t key);
  void MapInsert(uint64_t key, uint64_t entry);
  void MapErase(uint64_t key);
  void MapClear();

  bool CacheLookup(uint64_t key, uint32_t reset_index, CachedResult& result);
  void CacheCommit(uint64_t key, uint32_t reset_index, const CachedResult& result);
  void CacheRemoveEntry(uint64_t entry_index);
  static std::pair<uint32_t, uint32_t> MemoryInvalidationCallbackThunk(void* context, uint32_t start,
                                                                       uint32_t length, bool exact);
  std::pair<uint32_t, uint32_t> MemoryInvalidationCallback(uint32_t start, uint32_t length, bool exact);

  bool ConvertWithoutPrimitiveChange(uint32_t guest_base, uint32_t count, bool index_32bit, xenos::Endian endian,
                                     uint32_t reset_memory, uint32_t mask, PrimitiveProcessingResult& result);
  bool ConvertPrimitives(xenos::PrimitiveType type, uint32_t guest_base, uint32_t count, bool index_32bit,
                         xenos::Endian endian, bool reset, uint32_t reset_memory, uint32_t mask,
                         PrimitiveProcessingResult& result);
  bool ConvertSwapAndMask(uint32_t guest_base, uint32_t count, xenos::Endian endian,
                          PrimitiveProcessingResult& result);

  const RegisterFile& register_file_;
  memory::Memory& memory_;
  SharedMemory& shared_memory_;

  bool shader_swaps_32bit_indices_ = false;
  bool convert_triangle_fans_to_lists_ = false;
  bool convert_line_loops_to_line_strips_ = false;
  bool convert_quad_lists_to_triangle_lists_ = false;
  bool expand_point_sprites_in_vs_ = false;
  bool expand_rectangle_lists_in_vs_ = false;
  uint64_t builtin_offset_expansion_strips_ = kNoEntry;
  uint64_t builtin_offset_triangle_fans_ = kNoEntry;
  uint64_t builtin_offset_quad_lists_ = kNoEntry;

  std::deque<ResetSegment> reset_segments_;

  std::mutex cache_mutex_;
  void* cache_invalidation_callback_handle_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> cache_map_;  // {key, entry}
  size_t cache_map_used_ = 0;  // live and removed slots
  size_t cache_map_live_ = 0;
  std::deque<CacheEntry> cache_entry_pool_;
  uint64_t cache_entry_first_free_ = kNoEntry;
  uint64_t cache_bucket_heads_[kCacheBucketCount];
  uint64_t cache_occupancy_l1_[kCacheBucketCount / 64] = {};
  uint64_t cache_occupancy_l2_ = 0;
  // Counts write reports; a conversion during which one arrived is not stored, as its source may have changed
  // after the watch was armed and before the entry existed to be dropped.
  uint64_t cache_invalidation_epoch_ = 0;
  uint64_t cache_lookup_epoch_ = 0;  // command processor thread
};

}  // namespace ziv::graphics
