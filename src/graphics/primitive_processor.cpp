/*
 * Turns the draw described by the guest registers into one the host can execute, converting
 * indices on the CPU where the host lacks the primitive type or the reset index. InitializeCommon
 * must run first, as it picks the conversions and lays out the built-in index buffer that Process
 * refers to by offset. Process classifies the draw, then uses guest indices, built-in indices or a
 * converted copy. Conversions are cached by a packed 64-bit key, found through a hash map and
 * linked into per-address buckets. Guest writes reach the cache through a memory callback, so the
 * map, pool and buckets share cache_mutex_.
 */
#include "graphics/primitive_processor.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/assert.h"
#include "graphics/gpu_log.h"
#include "graphics/index_conversion.h"

// The three force flags are read in InitializeCommon, so a change after that has no effect until
// it runs again.
ZIV_DEFINE_FLAG_BOOL(force_convert_line_loops_to_strips, false, "GPU", "Force convert line loops to strips");
ZIV_DEFINE_FLAG_BOOL(force_convert_quad_lists_to_triangle_lists, false, "GPU",
                     "Force convert quad lists to triangle lists");
ZIV_DEFINE_FLAG_BOOL(force_convert_triangle_fans_to_lists, false, "GPU", "Force convert triangle fans to lists");
// Read each time a cache key is made. With 0, any non-empty index buffer may be cached; with 100,
// a buffer of 99 indices is converted again for each draw.
ZIV_DEFINE_FLAG_INT32(primitive_processor_cache_min_indices, 0, "GPU",
                      "Minimum indices for primitive processor cache")
    .range(0, 1000000);

namespace ziv::graphics {

using xenos::Endian;
using xenos::PrimitiveType;

namespace {

// Primitive types whose indices the reset index splits (line strip, fan, strip, loop, quad strip, polygon).
constexpr uint32_t kResetPrimitiveMask = 0xD068;
constexpr const char* kTwoBucketsMessage = "Cache entries only store list links within two buckets";

// Number of host indices for one run of guest vertices, with incomplete primitives dropped: a fan
// of 5 gives 3 * 3 = 9, a quad list of 7 gives 6, a loop of 4 gives 5. Buffers are allocated from
// this count, so it must match what WriteConvertedPrimitives writes for the same type and length.
uint32_t HostIndexCount(PrimitiveType type, uint32_t guest_count) {
  switch (type) {
    case PrimitiveType::kTriangleFan:
      return guest_count >= 3 ? 3 * (guest_count - 2) : 0;
    case PrimitiveType::kQuadList:
      return 6 * (guest_count / 4);
    case PrimitiveType::kLineLoop:
      return guest_count >= 2 ? guest_count + 1 : 0;
    default:
      return guest_count;
  }
}

// Writes one segment's host indices and returns the position after the last one, so that segments
// can be chained. The out buffer must have room for HostIndexCount(type, count) elements.
template <typename T>
T* WriteConvertedPrimitives(PrimitiveType type, const T* v, uint32_t count, T* out, bool swap, Endian endian,
                            uint32_t keep_mask = ~0u) {
  // Reads one source index. Without swap, the value keeps the guest's byte order and the host
  // still has to apply the endian mode.
  auto value = [&](uint32_t i) -> T {
    if constexpr (sizeof(T) == 4) {
      // After the swap, the 24 index bits are in the low part and the top byte is cleared. Without
      // it, keep_mask has to be in memory byte order, because it is applied to the unswapped
      // value.
      return swap ? T(xenos::GpuSwap32(v[i], endian) & 0xFFFFFF) : T(v[i] & keep_mask);
    } else {
      // 16-bit indices are copied as they are; their byte order stays described by
      // host_index_endian.
      return v[i];
    }
  };
  switch (type) {
    case PrimitiveType::kTriangleFan:
      // The centre comes last, so the first vertex of each host triangle is a rim vertex.
      for (uint32_t k = 0; k + 2 < count; ++k) {
        *out++ = value(k + 1);
        *out++ = value(k + 2);
        *out++ = value(0);
      }
      break;
    // Each quad is split along its a-c diagonal, keeping the winding: 0 1 2 3 becomes 0 1 2 0 2 3.
    // One to three leftover vertices are ignored.
    case PrimitiveType::kQuadList:
      for (uint32_t q = 0; q + 4 <= count; q += 4) {
        T a = value(q), b = value(q + 1), c = value(q + 2), d = value(q + 3);
        *out++ = a;
        *out++ = b;
        *out++ = c;
        *out++ = a;
        *out++ = c;
        *out++ = d;
      }
      break;
    // The first index is repeated at the end to draw the closing line: 7 8 9 becomes 7 8 9 7. A
    // single vertex makes no line and writes nothing, as in HostIndexCount.
    case PrimitiveType::kLineLoop:
      if (count >= 2) {
        for (uint32_t i = 0; i < count; ++i) *out++ = value(i);
        *out++ = value(0);
      }
      break;
    // Not reached from Process, which sends just fans, quad lists and line loops to the index
    // conversion.
    default:
      break;
  }
  return out;
}

}  // namespace

PrimitiveProcessor::PrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                                       SharedMemory& shared_memory)
    : register_file_(register_file), memory_(memory), shared_memory_(shared_memory) {
  // Zero is a valid pool index, so an empty bucket has to be marked with kNoEntry.
  std::fill(std::begin(cache_bucket_heads_), std::end(cache_bucket_heads_), kNoEntry);
}

PrimitiveProcessor::~PrimitiveProcessor() { ReleaseCommon(); }

// Chooses the conversions from what the host supports and builds the static index lists they need
// in a single buffer. Returns false, with the offsets reset, if that buffer can't be created.
bool PrimitiveProcessor::InitializeCommon(bool shader_swaps_32bit_indices, bool triangle_fans_supported,
                                          bool line_loops_supported, bool quad_lists_supported,
                                          bool point_sprites_supported_without_vs_expansion,
                                          bool rectangle_lists_supported_without_vs_expansion) {
  shader_swaps_32bit_indices_ = shader_swaps_32bit_indices;
  convert_triangle_fans_to_lists_ = !triangle_fans_supported || FLAGS_force_convert_triangle_fans_to_lists;
  convert_line_loops_to_line_strips_ = !line_loops_supported || FLAGS_force_convert_line_loops_to_strips;
  convert_quad_lists_to_triangle_lists_ =
      !quad_lists_supported || FLAGS_force_convert_quad_lists_to_triangle_lists;
  expand_point_sprites_in_vs_ = !point_sprites_supported_without_vs_expansion;
  expand_rectangle_lists_in_vs_ = !rectangle_lists_supported_without_vs_expansion;

  uint64_t size = 0;
  uint32_t expansion_primitives = 0;
  if (expand_point_sprites_in_vs_ || expand_rectangle_lists_in_vs_) {
    // Points and rectangles share one strip list, since both become four-corner strips. If both
    // are expanded, it is sized for the point maximum.
    expansion_primitives = expand_point_sprites_in_vs_ ? kMaxPointPrimitives : kMaxRectanglePrimitives;
    builtin_offset_expansion_strips_ = size;
    // Four corners per primitive plus a restart between neighbours is 5 * n - 1 indices of 4
    // bytes. For 2 primitives that is 9 indices, 36 bytes. This section goes first, so its 32-bit
    // data begins at offset 0 and the 16-bit lists follow.
    size += uint64_t(5 * expansion_primitives - 1) * 4;
  }
  if (convert_triangle_fans_to_lists_) {
    builtin_offset_triangle_fans_ = size;
    // These lists serve auto-indexed draws, whose vertex numbers are known in advance as 0, 1, 2
    // and so on. The same list fits any shorter draw, which just uses fewer of its indices.
    size += uint64_t(kTriangleFanTriangles * 3) * 2;
  }
  if (convert_quad_lists_to_triangle_lists_) {
    builtin_offset_quad_lists_ = size;
    size += uint64_t(kQuadListQuads * 6) * 2;
  }
  // With no conversion needing a static list, there is no buffer to create and the offsets stay at
  // kNoEntry.
  if (!size) return true;
  // Writes the lists into the mapped buffer. It tests the offsets rather than the flags, so an
  // offset left at kNoEntry means that its section has no space reserved.
  auto fill = [this, expansion_primitives](void* mapping) {
    auto* bytes = static_cast<uint8_t*>(mapping);
    if (builtin_offset_expansion_strips_ != kNoEntry) {
      auto* out = reinterpret_cast<uint32_t*>(bytes + builtin_offset_expansion_strips_);
      for (uint32_t i = 0; i < expansion_primitives; ++i) {
        // The restart value goes before each strip but the first, which is what makes the total 5
        // * n - 1.
        if (i) *out++ = 0xFFFFFFFFu;
        // The index encodes both parts: index / 4 is the primitive and index % 4 the corner.
        // Primitive 2 gets 8, 9, 10, 11.
        for (uint32_t corner = 0; corner < 4; ++corner) *out++ = 4 * i + corner;
      }
    }
    if (builtin_offset_triangle_fans_ != kNoEntry) {
      auto* out = reinterpret_cast<uint16_t*>(bytes + builtin_offset_triangle_fans_);
      // Same vertex order as WriteConvertedPrimitives, with the centre last: 1 2 0, 2 3 0, 3 4 0.
      // Auto-indexed and indexed fans must agree on it.
      for (uint32_t k = 0; k < kTriangleFanTriangles; ++k) {
        *out++ = uint16_t(k + 1);
        *out++ = uint16_t(k + 2);
        *out++ = 0;
      }
    }
    if (builtin_offset_quad_lists_ != kNoEntry) {
      auto* out = reinterpret_cast<uint16_t*>(bytes + builtin_offset_quad_lists_);
      for (uint32_t k = 0; k < kQuadListQuads; ++k) {
        const uint16_t b = uint16_t(4 * k);
        for (uint16_t corner : {0, 1, 2, 0, 2, 3}) *out++ = uint16_t(b + corner);
      }
    }
  };
  if (!InitializeBuiltinIndexBuffer(size, fill)) {
    ReleaseCommon();
    return false;
  }
  return true;
}

// Empties the cache, stops the invalidation callback and forgets the built-in offsets. It can run
// repeatedly, since the handle is nulled and the offsets simply return to kNoEntry.
void PrimitiveProcessor::ReleaseCommon() {
  if (cache_invalidation_callback_handle_) {
    {
      // The cache is emptied first, so a callback that still arrives finds no buckets to walk. The
      // lock ends before unregistering because the callback takes the same mutex; holding it would
      // deadlock if unregistering waited for a running callback.
      std::lock_guard lock(cache_mutex_);
      MapClear();
      // The free list holds indices into the pool, so it has to be dropped along with the pool's
      // contents.
      cache_entry_first_free_ = kNoEntry;
      std::fill(std::begin(cache_bucket_heads_), std::end(cache_bucket_heads_), kNoEntry);
      std::fill(std::begin(cache_occupancy_l1_), std::end(cache_occupancy_l1_), 0);
      cache_occupancy_l2_ = 0;
    }
    memory_.UnregisterPhysicalMemoryInvalidationCallback(cache_invalidation_callback_handle_);
    cache_invalidation_callback_handle_ = nullptr;
    std::lock_guard lock(cache_mutex_);
    // The pool goes last, once no bucket, map slot or free-list link refers to it and the callback
    // is unregistered.
    cache_entry_pool_.clear();
  }
  builtin_offset_expansion_strips_ = kNoEntry;
  builtin_offset_triangle_fans_ = kNoEntry;
  builtin_offset_quad_lists_ = kNoEntry;
}

// Builds the result in a local and copies it to result_out at the very end, so a draw that returns
// false leaves the caller's structure untouched.
bool PrimitiveProcessor::Process(PrimitiveProcessingResult& result_out) {
  const RegisterFile& regs = register_file_;
  uint32_t draw_initiator = regs[reg::VGT_DRAW_INITIATOR];
  uint32_t guest_type_number = draw_initiator & 63;
  auto guest_type = PrimitiveType(guest_type_number);
  uint32_t major_mode = (draw_initiator >> 8) & 3;
  uint32_t source_select = (draw_initiator >> 6) & 3;
  bool index_32bit = (draw_initiator >> 11) & 1;
  uint32_t tessellation_mode = regs[reg::VGT_HOS_CNTL] & 3;
  // Tessellation needs the output path register to select it as well as a patch type (16 and up)
  // or an explicit major mode. A triangle list with major mode 0 is drawn as plain triangles.
  bool tessellated = (guest_type_number >= 16 || major_mode != 0) && (regs[reg::VGT_OUTPUT_PATH_CNTL] & 3) == 1;
  // In this mode the index buffer carries floating-point edge factors instead of vertex indices,
  // which is why primitive reset and 16-bit indices are ruled out further down.
  bool adaptive = tessellated && tessellation_mode == 2;

  // Left without a value on purpose: each accepted case assigns it, and the other paths return
  // before it is read.
  PrimitiveType host_type;
  HostVertexShaderKind kind = HostVertexShaderKind::kVertex;
  if (tessellated) {
    bool ok = true;
    switch (guest_type) {
      case PrimitiveType::kTriangleList:
        host_type = guest_type;
        kind = HostVertexShaderKind::kTriangleDomainCPIndexed;
        // Triangle and quad lists are accepted with modes 0 and 1 only, while the patch types
        // below take any mode, including adaptive.
        ok = tessellation_mode < 2;
        break;
      case PrimitiveType::kQuadList:
        host_type = guest_type;
        kind = HostVertexShaderKind::kQuadDomainCPIndexed;
        ok = tessellation_mode < 2;
        break;
      case PrimitiveType::kTrianglePatch:
        host_type = guest_type;
        kind = HostVertexShaderKind::kTriangleDomainPatchIndexed;
        break;
      case PrimitiveType::kQuadPatch:
        host_type = guest_type;
        kind = HostVertexShaderKind::kQuadDomainPatchIndexed;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) {
      ZIV_ERROR(GpuLog(),
                "Primitive processor: Unsupported tessellation mode {} for primitive type {}. Report the game "
                "to the developers!",
                tessellation_mode, guest_type_number);
      return false;
    }
  } else {
    switch (guest_type) {
      case PrimitiveType::kPointList:
        host_type = guest_type;
        // The point becomes a four-corner strip built by the vertex shader, so the host primitive
        // type and the shader kind have to change together.
        if (expand_point_sprites_in_vs_) {
          host_type = PrimitiveType::kTriangleStrip;
          kind = HostVertexShaderKind::kPointListAsTriangleStrip;
        }
        break;
      case PrimitiveType::kLineList:
      case PrimitiveType::kLineStrip:
      case PrimitiveType::kTriangleList:
      case PrimitiveType::kTriangleStrip:
        host_type = guest_type;
        break;
      case PrimitiveType::kTriangleFan:
        host_type = convert_triangle_fans_to_lists_ ? PrimitiveType::kTriangleList : guest_type;
        break;
      case PrimitiveType::kRectangleList:
        host_type = guest_type;
        if (expand_rectangle_lists_in_vs_) {
          host_type = PrimitiveType::kTriangleStrip;
          kind = HostVertexShaderKind::kRectangleListAsTriangleStrip;
        }
        break;
      case PrimitiveType::kLineLoop:
        host_type = convert_line_loops_to_line_strips_ ? PrimitiveType::kLineStrip : guest_type;
        break;
      case PrimitiveType::kQuadList:
        host_type = convert_quad_lists_to_triangle_lists_ ? PrimitiveType::kTriangleList : guest_type;
        break;
      default:
        ZIV_ERROR(GpuLog(), "Primitive processor: Unsupported primitive type {}. Report the game to the developers!",
                  guest_type_number);
        return false;
    }
  }

  // The count has 16 bits, so it is at most 65535 and an index range is at most 65535 * 4 = 262140
  // bytes. The cache key and the two-bucket limit of cache entries both rely on this bound.
  uint32_t vertex_count = draw_initiator >> 16;
  uint32_t dma_size = regs[reg::VGT_DMA_SIZE];
  // Only indexed draws have a buffer size to respect. The count is lowered before any index range
  // is computed from it: 100 vertices over a buffer of 60 indices become a draw of 60.
  if (source_select == uint32_t(xenos::SourceSelect::kDMA) && (dma_size & 0xFFFFFF) < vertex_count) {
    ZIV_WARN(GpuLog(),
             "Primitive processor: {} vertices attempted to be drawn with an index buffer only containing {}. "
             "Should fetch zero indices for the overflowing vertices; report the game to the developers!",
             vertex_count, dma_size & 0xFFFFFF);
    vertex_count = dma_size & 0xFFFFFF;
  }

  PrimitiveProcessingResult result{};
  result.guest_primitive_type = guest_type_number;
  result.host_primitive_type = uint32_t(host_type);
  result.host_vertex_shader_kind = kind;
  result.tessellation_mode = tessellation_mode;
  result.guest_draw_vertex_count = vertex_count;
  result.host_draw_vertex_count = 0;
  result.index_buffer_source = IndexBufferSource::kNone;
  // 0 stands for 16-bit host indices and 1 for 32-bit ones.
  result.host_index_format = 0;
  result.host_index_endian = 0;
  result.host_primitive_reset_enabled = 0;
  result.host_index_buffer_handle = kNoEntry;
  uint32_t guest_index_size = 0;

  // Takes the swap mode from the top two bits of the DMA size register and reduces the 32-bit
  // modes to ones that are meaningful within a 16-bit index.
  auto endian_for_size = [&](bool warn) {
    auto endian = Endian(dma_size >> 30);
    if (!index_32bit && (endian == Endian::k8in32 || endian == Endian::k16in32)) {
      if (warn) {
        ZIV_WARN(GpuLog(),
                 "Primitive processor: 32-bit endian swap mode {} is used for 16-bit indices. This shouldn't "
                 "normally be happening, but report the game to the developers! 16-in-32 is treated as no swap "
                 "and 8-in-32 as 8-in-16.",
                 uint32_t(endian));
      }
      endian = endian == Endian::k8in32 ? Endian::k8in16 : Endian::kNone;
    }
    return endian;
  };
  // Sets the base and byte size of the guest's index range. It has to follow the clamping of
  // vertex_count and precede any TranslatePhysical of the base.
  auto set_guest_range = [&]() {
    // The low bits are dropped to align the address to the index size: 0x1003 becomes 0x1000 for
    // 32-bit indices and 0x1002 for 16-bit ones.
    result.guest_index_base = regs[reg::VGT_DMA_BASE] & ~(index_32bit ? 3u : 1u);
    guest_index_size = vertex_count * (index_32bit ? 4 : 2);
    // The base is compared first so that the subtraction can't wrap around. Written this way, the
    // test also avoids the overflow that base + size could have.
    if (result.guest_index_base > xenos::kPhysicalMemorySize ||
        xenos::kPhysicalMemorySize - result.guest_index_base < guest_index_size) {
      ZIV_ERROR(GpuLog(),
                "Primitive processor: Index buffer at 0x{:08X}, 0x{:X} bytes required, is out of the physical "
                "memory bounds",
                result.guest_index_base, guest_index_size);
      return false;
    }
    return true;
  };
  auto unsupported_source = [&]() {
    ZIV_ERROR(GpuLog(), "Primitive processor: Unsupported index source {}. Report the game to the developers!",
              source_select);
    return false;
  };

  if (kind == HostVertexShaderKind::kPointListAsTriangleStrip ||
      kind == HostVertexShaderKind::kRectangleListAsTriangleStrip) {
    // Three guest vertices define a rectangle and one defines a point; leftover rectangle vertices
    // are dropped. Seven vertices give 2 rectangles.
    uint32_t primitives =
        kind == HostVertexShaderKind::kPointListAsTriangleStrip ? vertex_count : (vertex_count & 0xFFFF) / 3;
    // Each strip has four indices, with a restart between neighbours: 2 primitives need 8 + 1 = 9.
    // Zero is handled apart because primitives - 1 would wrap.
    result.host_draw_vertex_count = primitives ? 4 * primitives + (primitives - 1) : 0;
    result.host_index_format = 1;
    result.host_primitive_reset_enabled = 1;
    result.host_index_buffer_handle = builtin_offset_expansion_strips_;
    if (source_select == uint32_t(xenos::SourceSelect::kDMA)) {
      result.index_buffer_source = IndexBufferSource::kBuiltinForDma;
      // The bound indices are the built-in strips, so this endian mode describes the guest's own
      // indices, not the bound ones. Those stay in shared memory, which is why their range is
      // still checked here and requested at the end.
      result.host_index_endian = uint32_t(endian_for_size(true));
      if (!set_guest_range()) return false;
    } else if (source_select == uint32_t(xenos::SourceSelect::kAutoIndex)) {
      result.index_buffer_source = IndexBufferSource::kBuiltinForAuto;
    } else {
      return unsupported_source();
    }
  } else if (source_select == uint32_t(xenos::SourceSelect::kAutoIndex)) {
    // Without an index buffer there is nowhere to read the edge factors from.
    if (adaptive) {
      ZIV_ERROR(GpuLog(),
                "Primitive processor: Adaptive tessellation requires 32-bit floating-point edge tessellation "
                "factors in the index buffer, but no index buffer is provided by the guest.");
      return false;
    }
    // The host can number the vertices itself, so the source stays kNone and no index buffer is
    // bound.
    if (host_type == guest_type) {
      result.host_draw_vertex_count = vertex_count;
    } else if (guest_type == PrimitiveType::kTriangleFan) {
      // A fan of 5 auto-indexed vertices uses the first 9 indices of the static list: 1 2 0, 2 3
      // 0, 3 4 0. The host index format remains 16-bit, matching that list.
      result.host_draw_vertex_count = HostIndexCount(guest_type, vertex_count);
      result.index_buffer_source = IndexBufferSource::kBuiltinForAuto;
      result.host_index_buffer_handle = builtin_offset_triangle_fans_;
    } else if (guest_type == PrimitiveType::kQuadList) {
      result.host_draw_vertex_count = HostIndexCount(guest_type, vertex_count);
      result.index_buffer_source = IndexBufferSource::kBuiltinForAuto;
      result.host_index_buffer_handle = builtin_offset_quad_lists_;
    } else if (guest_type == PrimitiveType::kLineLoop) {
      // Loops need no buffer here, just one vertex more. For 4 guest vertices the host draws 5,
      // and the closing index 4 marks the one that has to repeat vertex 0. Fewer than 2 vertices
      // give a count of 0.
      result.host_draw_vertex_count = HostIndexCount(guest_type, vertex_count);
      result.line_loop_closing_index = result.host_draw_vertex_count ? result.host_draw_vertex_count - 1 : 0;
    }
  } else if (source_select == uint32_t(xenos::SourceSelect::kDMA)) {
    Endian endian = endian_for_size(true);
    if (adaptive && !index_32bit) {
      ZIV_ERROR(GpuLog(),
                "Primitive processor: Adaptive tessellation requires 32-bit floating-point edge tessellation "
                "factors in the index buffer, but 16-bit index buffer is provided by the guest.");
      return false;
    }
    // The test for types below 16 also keeps the shift within the mask, as the type number can be
    // as high as 63.
    bool reset = !adaptive && ((regs[reg::PA_SU_SC_MODE_CNTL] >> 21) & 1) && guest_type_number < 16 &&
                 ((kResetPrimitiveMask >> guest_type_number) & 1);
    // The reset index is brought into memory byte order once, so that raw indices can be compared
    // with it without swapping each of them. With an 8-in-16 swap, 0x1234 is looked for as 0x3412.
    uint32_t reset_memory = xenos::GpuSwap32(regs[reg::VGT_MULTI_PRIM_IB_RESET_INDX] & 0xFFFFFF, endian);
    // A 16-bit index can't equal a value of 0x10000 or more, so in that case no index would split
    // the primitives and reset is turned off.
    reset = reset && (index_32bit || reset_memory < 0x10000);
    if (!set_guest_range()) return false;
    // Selects the 24 index bits as they lie in memory. With an 8-in-32 swap the mask is
    // 0xFFFFFF00, because the ignored byte is then the lowest one.
    uint32_t mask = index_32bit ? xenos::GpuSwap32(0xFFFFFF, endian) : 0xFFFF;
    if (host_type == guest_type) {
      result.host_draw_vertex_count = vertex_count;
      result.index_buffer_source = IndexBufferSource::kGuestDma;
      result.host_index_format = index_32bit;
      result.host_index_endian = uint32_t(endian);
      result.host_primitive_reset_enabled = reset;
      // The host restarts at all ones. A 16-bit reset index of 0xFFFF already is that value, so
      // the guest buffer can be used directly. A 32-bit one has just 24 bits and never equals
      // 0xFFFFFFFF, so it has to be looked for and replaced.
      if (reset && (index_32bit || reset_memory != 0xFFFF) && vertex_count) {
        if (!ConvertWithoutPrimitiveChange(result.guest_index_base, vertex_count, index_32bit, endian,
                                           reset_memory, mask, result)) {
          return false;
        }
      }
      // Tested after the reset conversion, which may already have replaced the buffer. If the
      // guest's own 32-bit buffer is still in use, it is copied in host order for the shader kinds
      // other than kVertex.
      if (result.index_buffer_source == IndexBufferSource::kGuestDma && index_32bit &&
          kind != HostVertexShaderKind::kVertex && !shader_swaps_32bit_indices_ && vertex_count) {
        if (!ConvertSwapAndMask(result.guest_index_base, vertex_count, endian, result)) return false;
      }
    } else {
      // These describe the guest's indices and are starting values: ConvertPrimitives changes them
      // when it widens or swaps.
      result.host_index_format = index_32bit;
      result.host_index_endian = uint32_t(endian);
      result.index_buffer_source = IndexBufferSource::kHostConverted;
      if (!ConvertPrimitives(guest_type, result.guest_index_base, vertex_count, index_32bit, endian, reset,
                             reset_memory, mask, result)) {
        return false;
      }
    }
  } else {
    return unsupported_source();
  }

  // Converted buffers were read from guest memory on the CPU, so only draws that leave the guest's
  // indices to be read from shared memory request the range.
  if ((result.index_buffer_source == IndexBufferSource::kGuestDma ||
       result.index_buffer_source == IndexBufferSource::kBuiltinForDma) &&
      !shared_memory_.RequestRange(result.guest_index_base, guest_index_size)) {
    ZIV_ERROR(GpuLog(),
              "PrimitiveProcessor: Failed to request index buffer 0x{:08X}, 0x{:X} bytes needed, in the shared "
              "memory",
              result.guest_index_base, guest_index_size);
    return false;
  }
  result_out = result;
  return true;
}

// Handles reset indices for primitive types the host can draw itself. The buffer is scanned first,
// and a copy is made only if the reset index occurs; otherwise the guest buffer stays in use and
// at most the restart flag changes.
bool PrimitiveProcessor::ConvertWithoutPrimitiveChange(uint32_t guest_base, uint32_t count, bool index_32bit,
                                                       Endian endian, uint32_t reset_memory, uint32_t mask,
                                                       PrimitiveProcessingResult& result) {
  // Reset is always on for this path and the type field is 0 because the type doesn't affect the
  // result. Strips of different types over the same indices can therefore share an entry.
  uint64_t key = MakeCacheKey(guest_base, count, index_32bit, uint32_t(endian), true, 0, false);
  CachedResult cached;
  // A hit replaces all the fields this conversion may change, including a source of kGuestDma when
  // the earlier scan found nothing to replace.
  if (key && CacheLookup(key, reset_memory, cached)) {
    result.host_draw_vertex_count = cached.host_draw_vertex_count;
    result.index_buffer_source = cached.index_buffer_source;
    result.host_index_format = cached.host_index_format;
    result.host_index_endian = cached.host_index_endian;
    result.host_primitive_reset_enabled = cached.host_primitive_reset_enabled;
    result.host_index_buffer_handle = cached.host_index_buffer_handle;
    return true;
  }
  const uint8_t* source = memory_.TranslatePhysical(guest_base);
  if (!index_32bit) {
    auto* indices = reinterpret_cast<const uint16_t*>(source);
    auto scan = index_conversion::Scan16(indices, count, uint16_t(reset_memory));
    if (!scan.reset_found) {
      // Without the reset index in the buffer no restart is needed, and turning it off keeps an ordinary index
      // 0xFFFF from restarting the host's strip.
      if (scan.restart_found) result.host_primitive_reset_enabled = 0;
    } else {
      uint64_t handle;
      // Widened copies cannot share the source's alignment: only same-size copies are coaligned.
      void* out = RequestConvertedIndexBuffer(scan.restart_found, count, !scan.restart_found, guest_base, handle);
      if (!out) return false;
      // If 0xFFFF occurs as an ordinary index, 16 bits can't tell it from a restart. The widened
      // copy keeps it as 0x0000FFFF and restarts at 0xFFFFFFFF; otherwise 16 bits are enough.
      if (scan.restart_found) {
        index_conversion::ReplaceReset16To32(static_cast<uint32_t*>(out), indices, count, uint16_t(reset_memory));
        result.host_index_format = 1;
      } else {
        index_conversion::ReplaceReset16(static_cast<uint16_t*>(out), indices, count, uint16_t(reset_memory));
      }
      result.index_buffer_source = IndexBufferSource::kHostConverted;
      result.host_index_buffer_handle = handle;
    }
  } else {
    auto* indices = reinterpret_cast<const uint32_t*>(source);
    auto scan = index_conversion::Scan32(indices, count, mask, reset_memory);
    if (!scan.reset_found) {
      if (scan.restart_found) result.host_primitive_reset_enabled = 0;
    } else {
      uint64_t handle;
      void* out = RequestConvertedIndexBuffer(true, count, true, guest_base, handle);
      if (!out) return false;
      // When the shader can't swap 32-bit indices, the swap is done during the copy, as the buffer
      // is written anyway.
      bool swap = !shader_swaps_32bit_indices_ && endian != Endian::kNone;
      index_conversion::ReplaceReset32(static_cast<uint32_t*>(out), indices, count, mask, reset_memory, swap,
                                       endian);
      // The copy is in host order now; keeping the guest's mode would have the indices swapped a
      // second time.
      if (swap) result.host_index_endian = 0;
      result.index_buffer_source = IndexBufferSource::kHostConverted;
      result.host_index_buffer_handle = handle;
    }
  }
  // An outcome without a copy is stored as well, which saves scanning an unchanged buffer again
  // for the next draw.
  if (key) {
    CacheCommit(key, reset_memory,
                {result.host_draw_vertex_count, result.index_buffer_source, result.host_index_format,
                 result.host_index_endian, result.host_primitive_reset_enabled, result.host_index_buffer_handle});
  }
  return true;
}

// Copies 32-bit indices into host byte order without changing their number or the primitive type.
// Its key bit keeps it apart from the other conversions of the same range.
bool PrimitiveProcessor::ConvertSwapAndMask(uint32_t guest_base, uint32_t count, Endian endian,
                                            PrimitiveProcessingResult& result) {
  uint64_t key = MakeCacheKey(guest_base, count, true, uint32_t(endian), result.host_primitive_reset_enabled, 0,
                              true);
  CachedResult cached;
  if (key && CacheLookup(key, 0, cached)) {
    result.index_buffer_source = cached.index_buffer_source;
    result.host_index_endian = cached.host_index_endian;
    result.host_index_buffer_handle = cached.host_index_buffer_handle;
    return true;
  }
  uint64_t handle;
  void* out = RequestConvertedIndexBuffer(true, count, true, guest_base, handle);
  if (!out) return false;
  index_conversion::SwapAndMask32(static_cast<uint32_t*>(out),
                                  reinterpret_cast<const uint32_t*>(memory_.TranslatePhysical(guest_base)), count,
                                  endian);
  result.index_buffer_source = IndexBufferSource::kHostConverted;
  result.host_index_endian = 0;
  result.host_index_buffer_handle = handle;
  if (key) {
    CacheCommit(key, 0,
                {result.host_draw_vertex_count, result.index_buffer_source, result.host_index_format,
                 result.host_index_endian, result.host_primitive_reset_enabled, result.host_index_buffer_handle});
  }
  return true;
}

// Rewrites indices for a primitive type the host lacks. It first cuts the buffer into segments at
// the reset indices and adds up the output size, then allocates once and writes the segments one
// after another.
bool PrimitiveProcessor::ConvertPrimitives(PrimitiveType type, uint32_t guest_base, uint32_t count,
                                           bool index_32bit, Endian endian, bool reset, uint32_t reset_memory,
                                           uint32_t mask, PrimitiveProcessingResult& result) {
  uint64_t key = MakeCacheKey(guest_base, count, index_32bit, uint32_t(endian), reset, uint32_t(type), false);
  CachedResult cached;
  // With reset off, the register's value has no influence on the output, so 0 is used and a change
  // of that register doesn't matter.
  if (key && CacheLookup(key, reset ? reset_memory : 0, cached)) {
    result.host_draw_vertex_count = cached.host_draw_vertex_count;
    result.index_buffer_source = cached.index_buffer_source;
    result.host_index_format = cached.host_index_format;
    result.host_index_endian = cached.host_index_endian;
    result.host_primitive_reset_enabled = cached.host_primitive_reset_enabled;
    result.host_index_buffer_handle = cached.host_index_buffer_handle;
    return true;
  }
  const uint8_t* source = memory_.TranslatePhysical(guest_base);
  auto* indices16 = reinterpret_cast<const uint16_t*>(source);
  auto* indices32 = reinterpret_cast<const uint32_t*>(source);
  auto is_reset = [&](uint32_t i) {
    // The mask removes the byte that isn't part of the index, so its contents can't hide a match.
    return index_32bit ? (indices32[i] & mask) == reset_memory : indices16[i] == reset_memory;
  };
  // A member rather than a local, so its storage is reused from draw to draw.
  reset_segments_.clear();
  uint32_t host_count = 0;
  auto add_segment = [&](uint32_t first, uint32_t length) {
    uint32_t produced = HostIndexCount(type, length);
    // Segments too short for one primitive are left out, including the empty ones between adjacent
    // reset indices. Each stored segment thus writes at least one index, which the restart logic
    // below depends on.
    if (!produced) return;
    reset_segments_.push_back({first, length, produced});
    host_count += produced;
  };
  if (reset) {
    uint32_t first = 0;
    // For the fan indices 0 1 2 3 R 4 5 6, with R the reset index, the segments are offset 0 with
    // 4 indices and offset 5 with 3, giving 6 + 3 = 9 host indices.
    for (uint32_t i = 0; i < count; ++i) {
      if (is_reset(i)) {
        add_segment(first, i - first);
        first = i + 1;
      }
    }
    // The last segment has no reset index after it. If the buffer ends with one, first equals
    // count and the length is 0.
    add_segment(first, count - first);
  } else {
    add_segment(0, count);
  }
  // Line loops become one strip: between the loops of several segments the host must restart, or it would join
  // the end of one loop to the start of the next with a line the guest never draws.
  bool restart_between = type == PrimitiveType::kLineLoop && reset_segments_.size() > 1;
  bool widen = false;
  if (restart_between) {
    // One restart goes between each pair of loops: loops of 3 and 4 vertices take 4 + 1 + 5 = 10
    // indices.
    host_count += uint32_t(reset_segments_.size()) - 1;
    // An ordinary 16-bit index 0xFFFF would restart too: such a buffer is written with 32-bit indices.
    if (!index_32bit) {
      for (const ResetSegment& segment : reset_segments_) {
        for (uint32_t i = 0; i < segment.guest_index_count && !widen; ++i) {
          widen = indices16[segment.guest_offset + i] == 0xFFFF;
        }
      }
    }
  }
  result.host_draw_vertex_count = host_count;
  // Fans and quad lists become separate triangles, so their segments are just concatenated and the
  // host needs no restart.
  result.host_primitive_reset_enabled = restart_between;
  result.index_buffer_source = IndexBufferSource::kHostConverted;
  // Swapping applies to 32-bit indices only. 16-bit ones keep the guest's order and endian mode,
  // even when widened.
  bool swap = index_32bit && !shader_swaps_32bit_indices_;
  if (swap) result.host_index_endian = 0;
  if (widen) result.host_index_format = 1;
  // With no complete primitive nothing is allocated: the handle stays kNoEntry and the draw count
  // is 0.
  if (host_count) {
    uint64_t handle;
    // The number and order of indices change, so the copy doesn't ask for the guest address's
    // alignment, unlike the same-size copies.
    void* out = RequestConvertedIndexBuffer(index_32bit || widen, host_count, false, 0, handle);
    if (!out) return false;
    result.host_index_buffer_handle = handle;
    if (index_32bit || widen) {
      auto* write = static_cast<uint32_t*>(out);
      std::vector<uint32_t> widened;
      for (const ResetSegment& s : reset_segments_) {
        // write differs from out as soon as one segment has been written, so the restart goes
        // between segments and never before the first.
        if (restart_between && write != out) *write++ = 0xFFFFFFFFu;
        if (index_32bit) {
          // With restarts, the ignored bits are cleared so no index can read as the restart value.
          write = WriteConvertedPrimitives(type, indices32 + s.guest_offset, s.guest_index_count, write, swap,
                                           endian, restart_between ? mask : ~0u);
        } else {
          // Widening zero-extends the values, so an ordinary 0xFFFF becomes 0x0000FFFF and can't
          // restart the strip.
          widened.assign(indices16 + s.guest_offset, indices16 + s.guest_offset + s.guest_index_count);
          write = WriteConvertedPrimitives(type, widened.data(), s.guest_index_count, write, false, endian);
        }
      }
    } else {
      auto* write = static_cast<uint16_t*>(out);
      for (const ResetSegment& s : reset_segments_) {
        if (restart_between && write != out) *write++ = 0xFFFF;
        write = WriteConvertedPrimitives(type, indices16 + s.guest_offset, s.guest_index_count, write, false,
                                         endian);
      }
    }
  }
  // Draws that produced no indices are cached too, so their buffers aren't searched again while
  // unchanged.
  if (key) {
    CacheCommit(key, reset ? reset_memory : 0,
                {result.host_draw_vertex_count, result.index_buffer_source, result.host_index_format,
                 result.host_index_endian, result.host_primitive_reset_enabled, result.host_index_buffer_handle});
  }
  return true;
}

// Converted-index cache.

uint64_t PrimitiveProcessor::MakeCacheKey(uint32_t base, uint32_t count, bool index_32bit, uint32_t endian,
                                          bool reset, uint32_t primitive_type, bool swap_and_mask) {
  int32_t minimum = FLAGS_primitive_processor_cache_min_indices;
  // 0 means that the conversion isn't cached. It can't be a real key, because the count field is
  // non-zero for the 16-bit counts used here, and this leaves 0 free to mark empty map slots.
  if (minimum < 0 || count < uint32_t(minimum) || !count) return 0;
  // The fields don't overlap, so KeyBase and KeySize can recover the range from the key. Base
  // 0x00100000, 300 16-bit indices, endian 1, no reset and primitive type 5 give
  // 0x0052012C00100000.
  return uint64_t(base) | uint64_t(count & 0xFFFF) << 32 | uint64_t(index_32bit) << 48 |
         uint64_t(endian & 3) << 49 | uint64_t(reset) << 51 | uint64_t(primitive_type & 63) << 52 |
         uint64_t(swap_and_mask) << 58;
}

// Linear probing in a table whose size is a power of two. A slot with key 0 ends the search, which
// terminates because MapInsert keeps at least half the slots empty. The returned pointer is valid
// until the next insertion.
uint64_t* PrimitiveProcessor::MapFind(uint64_t key) {
  if (cache_map_.empty()) return nullptr;
  size_t mask = cache_map_.size() - 1;
  for (size_t i = std::hash<uint64_t>{}(key * 0x9E3779B97F4A7C15ull) & mask;; i = (i + 1) & mask) {
    if (cache_map_[i].first == key) return &cache_map_[i].second;
    if (cache_map_[i].first == 0) return nullptr;
  }
}

// Adds a key without checking for an existing one, so it relies on the preceding lookup having
// missed or removed a stale entry.
void PrimitiveProcessor::MapInsert(uint64_t key, uint64_t entry) {
  if ((cache_map_used_ + 1) * 2 > cache_map_.size()) {
    // Grow (or just drop removed slots): only ever on the command processor's thread, under the cache mutex.
    std::vector<std::pair<uint64_t, uint64_t>> old = std::move(cache_map_);
    // The size follows the live keys, not the used slots. With 32 live keys in 64 slots, 33 * 4 =
    // 132 rounds up to 256. With 5 live and 27 removed, the size stays 64 and only the removed
    // slots go.
    size_t size = std::max<size_t>(64, std::bit_ceil((cache_map_live_ + 1) * 4));
    cache_map_.assign(size, {0, 0});
    cache_map_used_ = 0;
    cache_map_live_ = 0;
    for (auto& slot : old) {
      // Each reinsertion finds ample room in the new table, so this call doesn't start another
      // rebuild.
      if (slot.first && slot.first != kNoEntry) MapInsert(slot.first, slot.second);
    }
  }
  size_t mask = cache_map_.size() - 1;
  for (size_t i = std::hash<uint64_t>{}(key * 0x9E3779B97F4A7C15ull) & mask;; i = (i + 1) & mask) {
    if (cache_map_[i].first == 0) {
      cache_map_[i] = {key, entry};
      ++cache_map_used_;
      ++cache_map_live_;
      return;
    }
  }
}

void PrimitiveProcessor::MapErase(uint64_t key) {
  if (cache_map_.empty()) return;
  size_t mask = cache_map_.size() - 1;
  for (size_t i = std::hash<uint64_t>{}(key * 0x9E3779B97F4A7C15ull) & mask;; i = (i + 1) & mask) {
    if (cache_map_[i].first == key) {
      // The slot gets a removal marker instead of 0, since a 0 would end the search for keys
      // stored further along the same probe sequence. cache_map_used_ isn't lowered, because the
      // slot still lengthens probes.
      cache_map_[i].first = kNoEntry;
      --cache_map_live_;
      return;
    }
    if (cache_map_[i].first == 0) return;
  }
}

// Keeps the table's storage, so refilling it after a clear needn't allocate until it outgrows its
// previous size.
void PrimitiveProcessor::MapClear() {
  std::fill(cache_map_.begin(), cache_map_.end(), std::pair<uint64_t, uint64_t>{0, 0});
  cache_map_used_ = 0;
  cache_map_live_ = 0;
}

size_t PrimitiveProcessor::cache_entry_count() {
  std::lock_guard lock(cache_mutex_);
  return cache_map_live_;
}

// On a miss this also prepares the conversion: it arms write tracking for the range and records
// the epoch. It must therefore come before the guest indices are read, and CacheCommit after them.
bool PrimitiveProcessor::CacheLookup(uint64_t key, uint32_t reset_index, CachedResult& result) {
  bool hit = false;
  {
    std::lock_guard lock(cache_mutex_);
    if (uint64_t* entry_index = MapFind(key)) {
      const CacheEntry& entry = cache_entry_pool_[*entry_index];
      // The key has no room for the reset index: a conversion made with another one is stale, not a hit.
      if (!((key >> 51) & 1) || entry.reset_index == reset_index) {
        result = entry.result;
        hit = true;
      } else {
        // Removed now because the coming commit uses the same key, and the map must not hold it
        // twice.
        CacheRemoveEntry(*entry_index);
      }
    }
  }
  if (hit) return true;
  // Registered at the first miss, so nothing is registered while no conversion asks for caching. A
  // null handle also tells the other methods that the cache has never held an entry.
  if (!cache_invalidation_callback_handle_) {
    cache_invalidation_callback_handle_ =
        memory_.RegisterPhysicalMemoryInvalidationCallback(MemoryInvalidationCallbackThunk, this);
  }
  // Done without the mutex, because the invalidation callback locks it. Tracking has to be on
  // before the indices are read, or a write during the conversion could go unnoticed.
  memory_.EnablePhysicalMemoryAccessCallbacks(KeyBase(key), KeySize(key), true, false);
  // Taken after arming: any guest write from here until the commit is reported and counted.
  std::lock_guard lock(cache_mutex_);
  cache_lookup_epoch_ = cache_invalidation_epoch_;
  return false;
}

void PrimitiveProcessor::CacheCommit(uint64_t key, uint32_t reset_index, const CachedResult& result) {
  std::lock_guard lock(cache_mutex_);
  // Some guest write was reported since the lookup, so the copy may mix old and new indices. It is
  // still used for the current draw but not kept. The check doesn't compare addresses, so an
  // unrelated write has the same effect.
  if (cache_invalidation_epoch_ != cache_lookup_epoch_) return;
  uint64_t entry_index;
  // Entries are reused through a free list threaded through newer[0]. The pool is addressed by
  // index, since growing the vector would move the entries.
  if (cache_entry_first_free_ != kNoEntry) {
    entry_index = cache_entry_first_free_;
    cache_entry_first_free_ = cache_entry_pool_[entry_index].newer[0];
  } else {
    entry_index = cache_entry_pool_.size();
    cache_entry_pool_.emplace_back();
  }
  CacheEntry& entry = cache_entry_pool_[entry_index];
  entry = {};
  uint32_t base = KeyBase(key), size = KeySize(key);
  uint32_t bucket_first = base >> kCacheBucketSizeLog2;
  // The range's last byte decides the bucket, so a range that ends exactly on a boundary doesn't
  // count as touching the next one.
  uint32_t bucket_last = (base + size - 1) >> kCacheBucketSizeLog2;
  uint32_t count = bucket_last - bucket_first + 1;
  ZIV_ASSERT_MSG(count <= 2, kTwoBucketsMessage);
  // Puts the entry at the head of the list of each bucket it touches. Link 0 belongs to its first
  // bucket and link 1 to the second.
  for (uint32_t bucket = bucket_first; bucket <= bucket_last; ++bucket) {
    uint32_t link = bucket - bucket_first;
    entry.newer[link] = kNoEntry;
    uint64_t head = cache_bucket_heads_[bucket];
    entry.older[link] = head;
    if (head != kNoEntry) {
      CacheEntry& old_head = cache_entry_pool_[head];
      // The old head may use either link for this bucket: 0 if its own range starts here, 1 if it
      // started in the bucket before.
      uint32_t old_link = (KeyBase(old_head.key) >> kCacheBucketSizeLog2) == bucket ? 0 : 1;
      old_head.newer[old_link] = entry_index;
    } else {
      // Level 1 has a bit per bucket and level 2 a bit per level 1 word. Bucket 130 sets bit 2 of
      // word 2, and bit 2 of level 2. Invalidation uses them to skip empty areas.
      cache_occupancy_l1_[bucket >> 6] |= uint64_t(1) << (bucket & 63);
      cache_occupancy_l2_ |= uint64_t(1) << (bucket >> 6);
    }
    cache_bucket_heads_[bucket] = entry_index;
  }
  entry.key = key;
  entry.reset_index = reset_index;
  entry.result = result;
  MapInsert(key, entry_index);
}

// Unlinks the entry from the map and from its buckets and puts it on the free list. The caller
// must hold cache_mutex_.
void PrimitiveProcessor::CacheRemoveEntry(uint64_t entry_index) {
  CacheEntry& entry = cache_entry_pool_[entry_index];
  MapErase(entry.key);
  uint32_t bucket_first = KeyBase(entry.key) >> kCacheBucketSizeLog2;
  uint32_t bucket_last = (KeyBase(entry.key) + KeySize(entry.key) - 1) >> kCacheBucketSizeLog2;
  for (uint32_t bucket = bucket_first; bucket <= bucket_last; ++bucket) {
    uint32_t link = bucket - bucket_first;
    uint32_t entry_link_index_last = link;
    ZIV_ASSERT_MSG(entry_link_index_last <= 1, kTwoBucketsMessage);
    uint64_t newer = entry.newer[link], older = entry.older[link];
    if (older != kNoEntry) {
      CacheEntry& o = cache_entry_pool_[older];
      o.newer[(KeyBase(o.key) >> kCacheBucketSizeLog2) == bucket ? 0 : 1] = newer;
    }
    if (newer != kNoEntry) {
      CacheEntry& n = cache_entry_pool_[newer];
      n.older[(KeyBase(n.key) >> kCacheBucketSizeLog2) == bucket ? 0 : 1] = older;
    } else {
      // Without a newer neighbour the entry was the head, so the next older one takes over. If
      // there is none, the bucket's bit is cleared, and the level 2 bit as well once the whole
      // word is empty.
      cache_bucket_heads_[bucket] = older;
      if (older == kNoEntry) {
        cache_occupancy_l1_[bucket >> 6] &= ~(uint64_t(1) << (bucket & 63));
        if (!cache_occupancy_l1_[bucket >> 6]) cache_occupancy_l2_ &= ~(uint64_t(1) << (bucket >> 6));
      }
    }
  }
  // The key is cleared last, as the bucket numbers above are computed from it.
  entry.key = 0;
  entry.newer[0] = cache_entry_first_free_;
  cache_entry_first_free_ = entry_index;
}

std::pair<uint32_t, uint32_t> PrimitiveProcessor::MemoryInvalidationCallbackThunk(void* context, uint32_t start,
                                                                                  uint32_t length, bool exact) {
  return static_cast<PrimitiveProcessor*>(context)->MemoryInvalidationCallback(start, length, exact);
}

// Drops the entries that overlap a written guest range. Returns the range it examined if something
// was removed, otherwise the whole address range.
std::pair<uint32_t, uint32_t> PrimitiveProcessor::MemoryInvalidationCallback(uint32_t start, uint32_t length,
                                                                             bool exact) {
  if (!length || start >= xenos::kPhysicalMemorySize) return {0, 0xFFFFFFFFu};
  uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(start) + length, xenos::kPhysicalMemorySize));
  if (!exact) {
    // An inexact report is widened to whole blocks of 0x40000 bytes. Start 0x50000 with length
    // 0x10 becomes 0x40000 to 0x80000, and all entries overlapping that area are dropped.
    start &= 0x1FFC0000u;
    end = (end + 0x3FFFF) & 0x7FFC0000u;
  }
  bool removed = false;
  std::lock_guard lock(cache_mutex_);
  // Raised even when no entry is hit, because a conversion in progress has no entry yet and can
  // detect the write only through this counter.
  ++cache_invalidation_epoch_;
  uint32_t bucket_first = start >> kCacheBucketSizeLog2;
  uint32_t bucket_last = (end - 1) >> kCacheBucketSizeLog2;
  for (uint32_t word = bucket_first >> 6; word <= bucket_last >> 6; ++word) {
    if (!((cache_occupancy_l2_ >> word) & 1)) continue;
    uint64_t bits = cache_occupancy_l1_[word];
    // Limits the first and last word to the buckets of the range. For buckets 70 to 130, word 1
    // keeps bits 6 to 63 and word 2 bits 0 to 2. Shifting right by 63 minus the bit keeps the
    // shift below 64.
    if (word == bucket_first >> 6) bits &= ~uint64_t(0) << (bucket_first & 63);
    if (word == bucket_last >> 6) bits &= ~uint64_t(0) >> (63 - (bucket_last & 63));
    // bits is a copy, so removals can clear occupancy bits during the walk. A bucket emptied
    // earlier in the walk then has kNoEntry as its head and is passed over.
    while (bits) {
      uint32_t bucket = word * 64 + uint32_t(std::countr_zero(bits));
      bits &= bits - 1;
      uint64_t index = cache_bucket_heads_[bucket];
      while (index != kNoEntry) {
        CacheEntry& entry = cache_entry_pool_[index];
        uint32_t link = (KeyBase(entry.key) >> kCacheBucketSizeLog2) == bucket ? 0 : 1;
        uint32_t bucket_index = bucket, entry_bucket_index_first = KeyBase(entry.key) >> kCacheBucketSizeLog2;
        ZIV_ASSERT_MSG((bucket_index - entry_bucket_index_first) <= 1, kTwoBucketsMessage);
        // Read before the entry may be removed, so that the walk doesn't depend on an entry
        // already on the free list.
        uint64_t older = entry.older[link];
        uint32_t base = KeyBase(entry.key);
        // Sharing a bucket isn't enough, as it covers more than one address: the byte ranges must
        // overlap. Both ends are exclusive, so an entry that ends exactly at start survives.
        if (base < end && base + KeySize(entry.key) > start) {
          CacheRemoveEntry(index);
          removed = true;
        }
        index = older;
      }
    }
  }
  if (removed) return {start, end - start};
  return {0, 0xFFFFFFFFu};
}

// Forgets all conversions but keeps the callback registered and the storage allocated. Cached
// results carry host buffer handles, so this has to happen before the buffers behind them are
// reused.
void PrimitiveProcessor::ClearPerFrameCache() {
  if (!cache_invalidation_callback_handle_) return;
  std::lock_guard lock(cache_mutex_);
  // The map knows which pool entries are live, so each is put on the free list once. Unlinking
  // them one by one is unnecessary, because the bucket heads and occupancy bits are reset as a
  // whole below.
  for (auto& slot : cache_map_) {
    if (slot.first && slot.first != kNoEntry) {
      CacheEntry& entry = cache_entry_pool_[slot.second];
      entry.key = 0;
      entry.newer[0] = cache_entry_first_free_;
      cache_entry_first_free_ = slot.second;
    }
  }
  MapClear();
  std::fill(std::begin(cache_bucket_heads_), std::end(cache_bucket_heads_), kNoEntry);
  std::fill(std::begin(cache_occupancy_l1_), std::end(cache_occupancy_l1_), 0);
  cache_occupancy_l2_ = 0;
}

}  // namespace ziv::graphics
