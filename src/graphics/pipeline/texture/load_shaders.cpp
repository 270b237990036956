#include "graphics/pipeline/texture/load_shaders.h"

#include <algorithm>
#include <bit>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {

constexpr uint32_t kGroupWidthLog2 = std::countr_zero(kTextureLoadGroupWidth);
constexpr uint32_t kGroupHeightLog2 = std::countr_zero(kTextureLoadGroupHeight);
static_assert(kTextureLoadGroupWidth * kTextureLoadGroupHeight == 128 &&
              (1u << kGroupWidthLog2) == kTextureLoadGroupWidth);

// Plain copies of 32-bit and larger blocks take 64 bytes a thread: lavapipe runs the shader once per eight threads,
// and the entry of each run (the thread ids, found by division, and the constants) is paid per 512 bytes, not 256.
constexpr TextureLoadShaderInfo kInfos[kTextureLoadShaderCount] = {
    {3, 4, 1, 4},   // 0: 8-bit blocks
    {4, 4, 2, 4},   // 1: 16-bit blocks
    {4, 4, 4, 4},   // 2: 32-bit blocks
    {4, 4, 8, 3},   // 3: 64-bit blocks
    {4, 4, 16, 2},  // 4: 128-bit blocks
    {4, 4, 2, 4},   // 5: 1:5:5:5 to B5G5R5A1
    {4, 4, 2, 4},   // 6: 5:6:5 to B5G6R5
    {4, 4, 2, 4},   // 7
    {4, 4, 2, 4},   // 8: 6:5:5 to B5G6R5
    {4, 4, 2, 4},   // 9: 4:4:4:4 to B4G4R4A4
    {4, 4, 4, 3},   // 10
    {4, 4, 4, 3},   // 11
    {4, 4, 4, 3},   // 12: packed 4:2:2
    {4, 4, 8, 3},   // 13: 4:2:2 decompressed to 8:8:8:8
    {4, 4, 4, 3},   // 14: packed 4:2:2, the other order
    {4, 4, 8, 3},   // 15: decompressed to 8:8:8:8
    {4, 4, 8, 3},   // 16: 11:11:10 to unsigned 16:16:16:16
    {4, 4, 8, 3},   // 17: signed
    {4, 4, 8, 3},   // 18: 10:11:11 to unsigned 16:16:16:16
    {4, 4, 8, 3},   // 19: signed
    {4, 4, 4, 3},   // 20
    {4, 4, 4, 3},   // 21
    {4, 4, 4, 3},   // 22
    {4, 4, 4, 3},   // 23
    {4, 4, 4, 3},   // 24
    {4, 4, 4, 3},   // 25
    {4, 4, 4, 2},   // 26: BC1 decompressed
    {4, 4, 4, 1},   // 27: BC2 decompressed
    {4, 4, 4, 1},   // 28: BC3 decompressed
    {4, 4, 2, 1},   // 29: BC5 decompressed
    {4, 4, 1, 2},   // 30: DXT3A
    {4, 4, 2, 2},   // 31: DXT3A as 1:1:1:1
    {4, 4, 4, 3},   // 32
    {4, 4, 1, 2},   // 33: BC4 decompressed
    {4, 4, 2, 2},   // 34: CTX1
    {4, 4, 4, 3},   // 35: 24-bit unorm depth to float
    {4, 4, 4, 3},   // 36: 20e4 depth to float
};

// Field moves of the 16-bit formats, applied to both halves of a 32-bit word: {keep mask, {mask, shift} x 2}
// where a positive shift moves left.
struct FieldMove {
  uint32_t keep;
  uint32_t mask_a;
  int32_t shift_a;
  uint32_t mask_b;
  int32_t shift_b;
};
bool GetFieldMove(uint32_t shader, FieldMove& move) {
  switch (shader) {
    case 5:  // red and blue of 1:5:5:5 trade places
      move = {0x83E083E0, 0x001F001F, 10, 0x7C007C00, -10};
      return true;
    case 6:  // red and blue of 5:6:5
      move = {0x07E007E0, 0x001F001F, 11, 0xF800F800, -11};
      return true;
    case 8:  // 6:5:5: 5-bit red to the host's red, green to blue, the 6-bit blue to the host's 6-bit green
      move = {0, 0x001F001F, 11, 0xFFE0FFE0, -5};
      return true;
    case 9:  // red and blue of 4:4:4:4
      move = {0xF0F0F0F0, 0x000F000F, 8, 0x0F000F00, -8};
      return true;
    default:
      return false;
  }
}

// imad, not umad: vkd3d 1.2 reads no umad, and the low 32 bits of the product are the same.
// Guest bytes of a block: the conversions to 16:16:16:16 read 32-bit blocks.
uint32_t GuestBytesPerBlock(uint32_t shader) {
  // Blocks decompressed to 4 x 4 texels.
  if (shader == 26 || shader == 30 || shader == 31 || shader == 33) return 8;
  if (shader == 27 || shader == 28 || shader == 29) return 16;
  return (shader >= 16 && shader <= 19) || shader == 13 || shader == 15 ? 4 : kInfos[shader].bytes_per_host_block;
}

// The widest guest block of the formats the shader serves, in texels: packed levels sit at multiples of 4 texels,
// so at multiples of 4 / width blocks.
uint32_t GuestBlockWidth(uint32_t shader) {
  if (shader == 3 || shader == 4 || (shader >= 26 && shader <= 31) || shader == 33) return 4;
  return shader >= 12 && shader <= 15 ? 2 : 1;
}

// Above the five runs a thread may read (four of its own and the one after when a level starts half a run in).
constexpr uint32_t kRunFlags = 26;

using Op = DxbcOpcode;
using D = DxbcDestOperand;
using S = DxbcSrcOperand;

S Rc(uint32_t reg, uint32_t component) { return S::R(reg).Select(component); }
D Rm(uint32_t reg, uint32_t component) { return D::R(reg, 1u << component); }
// The swizzle that moves component 0 on to component `first` (and the next ones after it).
uint32_t Shifted(uint32_t first) {
  auto c = [&](uint32_t d) { return d >= first ? d - first : 0; };
  return DxbcSwizzle(c(0), c(1), c(2), c(3));
}
S C(uint32_t vector, uint32_t component) { return S::CB(0, 0, vector, DxbcSwizzleReplicate(component)); }

// Register use: r0 thread id, then its row (w: packed x offset), r1 first block x, guest y, z, flags, r2 block x and
// its guest address, r3 and r4 address and swap temporaries, r5 loaded data, r6 output word, host addresses, r7 swap
// conditions, r8-r13 scaling and decompression, r14 a conversion's copy of r5, r15 the host vector being gathered,
// r16-r19 decompressed rows, r20 a store's vector, r21-r25 the guest runs read, r26 (kRunFlags) x whether they start
// half a run in, y and z how a run follows the one before.
class LoadShaderBuilder {
 public:
  LoadShaderBuilder(std::vector<uint32_t>& code, DxbcStatistics& stat, uint32_t bytes_per_block)
      : a_(&code, &stat),
        bpb_(bytes_per_block),
        log2_(bytes_per_block == 1   ? 0
              : bytes_per_block == 2 ? 1
              : bytes_per_block == 4 ? 2
              : bytes_per_block == 8 ? 3
                                     : 4) {}

  DxbcCodeWriter& a() { return a_; }

  void Op2(Op op, D d, S x, S y) { a_.EmitDestSrcSrc(op, d, x, y); }
  void Op3(Op op, D d, S x, S y, S z) { a_.EmitDestSrcSrcSrc(op, d, x, y, z); }

  // r2.y = the source byte address of block (r2.x, r1.y, r1.z). Resolution-scaled data: the block's offset in the
  // level times the scale (r8.x), plus the byte offset of its host block within the block's scaled run (r8.w).
  void EmitGuestAddress(bool scaled) {
    // Tiled?
    Op2(Op::kAnd, Rm(3, 0), Rc(1, 3), S::LU(1));
    a_.EmitSingleSrc(Op::kIf, Rc(3, 0), true);
    Op2(Op::kAnd, Rm(3, 0), Rc(1, 3), S::LU(2));
    a_.EmitSingleSrc(Op::kIf, Rc(3, 0), true);
    EmitTiled3D();
    a_.EmitElse();
    EmitTiled2D();
    a_.EmitEndIf();
    a_.EmitElse();
    // Linear: offset + z * slice stride + y * pitch + x * bytes per block.
    Op3(Op::kIMAd, Rm(2, 1), Rc(1, 2), C(0, 3), S::LU(0));
    Op3(Op::kIMAd, Rm(2, 1), Rc(1, 1), C(0, 2), Rc(2, 1));
    Op3(Op::kIMAd, Rm(2, 1), Rc(2, 0), S::LU(bpb_), Rc(2, 1));
    a_.EmitEndIf();
    if (scaled) {
      Op3(Op::kIMAd, Rm(2, 1), Rc(2, 1), Rc(8, 0), C(0, 1));
      Op2(Op::kIAdd, Rm(2, 1), Rc(2, 1), Rc(8, 3));
    } else {
      Op2(Op::kIAdd, Rm(2, 1), Rc(2, 1), C(0, 1));
    }
  }

  void EmitTiled2D() {
    S x = Rc(2, 0), y = Rc(1, 1);
    // macro = ((y >> 5) * pitch_tiles + (x >> 5)) << (log2 + 7)
    Op2(Op::kIAdd, Rm(3, 0), C(0, 2), S::LU(31));
    Op2(Op::kUShR, Rm(3, 0), Rc(3, 0), S::LU(5));
    Op2(Op::kUShR, Rm(3, 1), y, S::LU(5));
    Op2(Op::kUShR, Rm(3, 2), x, S::LU(5));
    Op3(Op::kIMAd, Rm(3, 0), Rc(3, 1), Rc(3, 0), Rc(3, 2));
    Op2(Op::kIShL, Rm(3, 0), Rc(3, 0), S::LU(log2_ + 7));
    // micro = ((x & 7) + ((y & 14) << 2)) << log2
    Op2(Op::kAnd, Rm(3, 1), x, S::LU(7));
    Op2(Op::kAnd, Rm(3, 2), y, S::LU(14));
    Op2(Op::kIShL, Rm(3, 2), Rc(3, 2), S::LU(2));
    Op2(Op::kIAdd, Rm(3, 1), Rc(3, 1), Rc(3, 2));
    Op2(Op::kIShL, Rm(3, 1), Rc(3, 1), S::LU(log2_));
    // offset = macro + ((micro & ~15) << 1) + (micro & 15) + ((y & 1) << 4)
    Op2(Op::kAnd, Rm(3, 2), Rc(3, 1), S::LU(~15u));
    Op2(Op::kIShL, Rm(3, 2), Rc(3, 2), S::LU(1));
    Op2(Op::kIAdd, Rm(3, 0), Rc(3, 0), Rc(3, 2));
    Op2(Op::kAnd, Rm(3, 2), Rc(3, 1), S::LU(15));
    Op2(Op::kIAdd, Rm(3, 0), Rc(3, 0), Rc(3, 2));
    Op2(Op::kAnd, Rm(3, 2), y, S::LU(1));
    Op2(Op::kIShL, Rm(3, 2), Rc(3, 2), S::LU(4));
    Op2(Op::kIAdd, Rm(3, 0), Rc(3, 0), Rc(3, 2));
    // The bank and pipe bits.
    Op2(Op::kAnd, Rm(3, 1), Rc(3, 0), S::LU(~0x1FFu));
    Op2(Op::kIShL, Rm(3, 1), Rc(3, 1), S::LU(3));
    Op2(Op::kAnd, Rm(3, 2), Rc(3, 0), S::LU(0x1C0));
    Op2(Op::kIShL, Rm(3, 2), Rc(3, 2), S::LU(2));
    Op2(Op::kIAdd, Rm(3, 1), Rc(3, 1), Rc(3, 2));
    Op2(Op::kAnd, Rm(3, 2), Rc(3, 0), S::LU(0x3F));
    Op2(Op::kIAdd, Rm(3, 1), Rc(3, 1), Rc(3, 2));
    Op2(Op::kAnd, Rm(3, 2), y, S::LU(16));
    Op2(Op::kIShL, Rm(3, 2), Rc(3, 2), S::LU(7));
    Op2(Op::kIAdd, Rm(3, 1), Rc(3, 1), Rc(3, 2));
    Op2(Op::kAnd, Rm(3, 2), y, S::LU(8));
    Op2(Op::kUShR, Rm(3, 2), Rc(3, 2), S::LU(2));
    Op2(Op::kUShR, Rm(3, 3), x, S::LU(3));
    Op2(Op::kIAdd, Rm(3, 2), Rc(3, 2), Rc(3, 3));
    Op2(Op::kAnd, Rm(3, 2), Rc(3, 2), S::LU(3));
    Op2(Op::kIShL, Rm(3, 2), Rc(3, 2), S::LU(6));
    Op2(Op::kIAdd, Rm(3, 1), Rc(3, 1), Rc(3, 2));
    a_.EmitMov(Rm(2, 1), Rc(3, 1));
  }

  void EmitTiled3D() {
    S x = Rc(2, 0), y = Rc(1, 1), z = Rc(1, 2);
    uint32_t shift = log2_ + 6;
    // r3.x pitch tiles, r3.y height tiles (pairs of 16 rows).
    Op2(Op::kIAdd, Rm(3, 0), C(0, 2), S::LU(31));
    Op2(Op::kUShR, Rm(3, 0), Rc(3, 0), S::LU(5));
    Op2(Op::kIAdd, Rm(3, 1), C(0, 3), S::LU(31));
    Op2(Op::kUShR, Rm(3, 1), Rc(3, 1), S::LU(4));
    Op2(Op::kAnd, Rm(3, 1), Rc(3, 1), S::LU(~1u));
    // macro = ((x >> 5) + ((y >> 4) + (z >> 2) * height_tiles) * pitch_tiles) << shift & 0x0FFFFFFE -> r3.z
    Op2(Op::kUShR, Rm(3, 2), z, S::LU(2));
    Op2(Op::kUShR, Rm(3, 3), y, S::LU(4));
    Op3(Op::kIMAd, Rm(3, 2), Rc(3, 2), Rc(3, 1), Rc(3, 3));
    Op2(Op::kUShR, Rm(3, 3), x, S::LU(5));
    Op3(Op::kIMAd, Rm(3, 2), Rc(3, 2), Rc(3, 0), Rc(3, 3));
    Op2(Op::kIShL, Rm(3, 2), Rc(3, 2), S::LU(shift));
    Op2(Op::kAnd, Rm(3, 2), Rc(3, 2), S::LU(0x0FFFFFFE));
    // micro = ((x & 7) + ((y * 4) & 0x18)) << shift >> 6 -> r3.w
    Op2(Op::kIShL, Rm(3, 3), y, S::LU(2));
    Op2(Op::kAnd, Rm(3, 3), Rc(3, 3), S::LU(0x18));
    Op2(Op::kAnd, Rm(3, 0), x, S::LU(7));
    Op2(Op::kIAdd, Rm(3, 3), Rc(3, 3), Rc(3, 0));
    Op2(Op::kIShL, Rm(3, 3), Rc(3, 3), S::LU(shift));
    Op2(Op::kUShR, Rm(3, 3), Rc(3, 3), S::LU(6));
    // offset = ((micro & 0x3FF0) + 2 * macro) * 2 + (micro & 15) + ((y & 1) << 4) + ((z & 3) << shift) -> r4.x
    Op2(Op::kAnd, Rm(4, 0), Rc(3, 3), S::LU(0x3FF0));
    Op3(Op::kIMAd, Rm(4, 0), Rc(3, 2), S::LU(2), Rc(4, 0));
    Op2(Op::kIShL, Rm(4, 0), Rc(4, 0), S::LU(1));
    Op2(Op::kAnd, Rm(4, 1), Rc(3, 3), S::LU(15));
    Op2(Op::kIAdd, Rm(4, 0), Rc(4, 0), Rc(4, 1));
    Op2(Op::kAnd, Rm(4, 1), y, S::LU(1));
    Op2(Op::kIShL, Rm(4, 1), Rc(4, 1), S::LU(4));
    Op2(Op::kIAdd, Rm(4, 0), Rc(4, 0), Rc(4, 1));
    Op2(Op::kAnd, Rm(4, 1), z, S::LU(3));
    Op2(Op::kIShL, Rm(4, 1), Rc(4, 1), S::LU(shift));
    Op2(Op::kIAdd, Rm(4, 0), Rc(4, 0), Rc(4, 1));
    // bank = ((y >> 3) + (z >> 2)) & 1 -> r4.y
    Op2(Op::kUShR, Rm(4, 1), y, S::LU(3));
    Op2(Op::kUShR, Rm(4, 2), z, S::LU(2));
    Op2(Op::kIAdd, Rm(4, 1), Rc(4, 1), Rc(4, 2));
    Op2(Op::kAnd, Rm(4, 1), Rc(4, 1), S::LU(1));
    // swizzle = ((offset >> 3) & 0x38) | (bank << 6) | (((x >> 2) + 4 * bank) & 6) -> r4.z
    Op2(Op::kUShR, Rm(4, 2), Rc(4, 0), S::LU(3));
    Op2(Op::kAnd, Rm(4, 2), Rc(4, 2), S::LU(0x38));
    Op2(Op::kIShL, Rm(4, 3), Rc(4, 1), S::LU(6));
    Op2(Op::kOr, Rm(4, 2), Rc(4, 2), Rc(4, 3));
    Op2(Op::kUShR, Rm(4, 3), x, S::LU(2));
    Op3(Op::kIMAd, Rm(4, 3), Rc(4, 1), S::LU(4), Rc(4, 3));
    Op2(Op::kAnd, Rm(4, 3), Rc(4, 3), S::LU(6));
    Op2(Op::kOr, Rm(4, 2), Rc(4, 2), Rc(4, 3));
    // (((offset & ~0x1FF) << 3) + (swizzle << 5)) | (offset & 0x3F)
    Op2(Op::kAnd, Rm(4, 1), Rc(4, 0), S::LU(~0x1FFu));
    Op2(Op::kIShL, Rm(4, 1), Rc(4, 1), S::LU(3));
    Op2(Op::kIShL, Rm(4, 2), Rc(4, 2), S::LU(5));
    Op2(Op::kIAdd, Rm(4, 1), Rc(4, 1), Rc(4, 2));
    Op2(Op::kAnd, Rm(4, 0), Rc(4, 0), S::LU(0x3F));
    Op2(Op::kOr, Rm(4, 1), Rc(4, 1), Rc(4, 0));
    a_.EmitMov(Rm(2, 1), Rc(4, 1));
  }

  // The guest's byte order to the host's, per 32-bit word of r5 (mask), with r3/r4 as temporaries.
  void EmitSwap(uint32_t mask) {
    D d5 = D::R(5, mask), d3 = D::R(3, mask), d4 = D::R(4, mask);
    Op2(Op::kAnd, d3, S::R(5), S::LU(0x00FF00FF));
    Op2(Op::kIShL, d3, S::R(3), S::LU(8));
    Op2(Op::kUShR, d4, S::R(5), S::LU(8));
    Op2(Op::kAnd, d4, S::R(4), S::LU(0x00FF00FF));
    Op2(Op::kOr, d3, S::R(3), S::R(4));
    Op3(Op::kMovC, d5, Rc(7, 1), S::R(3), S::R(5));
    Op2(Op::kIShL, d3, S::R(5), S::LU(16));
    Op2(Op::kUShR, d4, S::R(5), S::LU(16));
    Op2(Op::kOr, d3, S::R(3), S::R(4));
    Op3(Op::kMovC, d5, Rc(7, 2), S::R(3), S::R(5));
  }

  uint32_t bpb() const { return bpb_; }

 private:
  DxbcCodeWriter a_;
  uint32_t bpb_;
  uint32_t log2_;
};

}  // namespace

const TextureLoadShaderInfo& GetTextureLoadShaderInfo(uint32_t shader) {
  return kInfos[shader < kTextureLoadShaderCount ? shader : 0];
}

bool HasTextureLoadShader(uint32_t shader) {
  return shader <= 6 || shader == 8 || shader == 9 || (shader >= 12 && shader <= 19) ||
         (shader >= 26 && shader <= 31) || shader == 33 || shader == 35 || shader == 36;
}

bool HasScaledTextureLoadShader(uint32_t shader) {
  return shader <= 6 || shader == 8 || shader == 9 || (shader >= 16 && shader <= 19) || shader == 35 || shader == 36;
}

TextureLoadDispatch GetTextureLoadDispatch(uint32_t shader, uint32_t width_blocks, uint32_t height_blocks,
                                           uint32_t depth) {
  uint32_t x_log2 = GetTextureLoadShaderInfo(shader).guest_blocks_per_thread_x_log2 + kGroupWidthLog2;
  return {(width_blocks + (1u << x_log2) - 1) >> x_log2,
          (height_blocks + kTextureLoadGroupHeight - 1) / kTextureLoadGroupHeight, depth};
}

std::vector<uint32_t> GenerateTextureLoadShader(uint32_t shader, bool scaled) {
  if (scaled ? !HasScaledTextureLoadShader(shader) : !HasTextureLoadShader(shader)) return {};
  const TextureLoadShaderInfo& info = GetTextureLoadShaderInfo(shader);
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  LoadShaderBuilder b(code, stat, GuestBytesPerBlock(shader));
  DxbcCodeWriter& a = b.a();
  const uint32_t bpb = info.bytes_per_host_block, guest_bpb = GuestBytesPerBlock(shader);
  const uint32_t span_log2 = info.guest_blocks_per_thread_x_log2;
  const bool decompress = (shader >= 26 && shader <= 31) || shader == 33;
  const uint32_t blocks = 1u << span_log2;

  a.EmitDclConstantBuffer(0, 0, 0, 3, false);
  // Typed views of 8- or 16-byte elements: a run of guest bytes is one load, 16 host bytes one store (through raw
  // views every 32-bit word would be an access of its own).
  a.EmitDclResource(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0);
  a.EmitDclUavTyped(DxbcResourceDimension::kBuffer, DxbcReturnType::kUInt, 0, 0, 0, false, false);
  a.EmitDclInput(D::Indexed(DxbcOperandType::kInputThreadID, kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ, 0));
  a.EmitDclTemps(kRunFlags + 1);
  // A group converts width x 2^exponent blocks of height rows, but its 128 threads are declared in one row: lavapipe
  // runs a group's threads eight at a time along x, so a group narrower than eight would leave some of them idle.
  a.EmitDclThreadGroup(kTextureLoadGroupWidth * kTextureLoadGroupHeight, 1, 1);

  // r0.y the thread's row, r1.x its first block: thread width j + i of the group's 128 converts the blocks of span i
  // in row j of the group's.
  a.EmitMov(D::R(0, kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ), S::VThreadID());
  a.EmitDestSrcSrc(Op::kUShR, Rm(3, 0), Rc(0, 0), S::LU(7));
  a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(3, 1), S::LU(kGroupHeightLog2), S::LU(kGroupWidthLog2), Rc(0, 0));
  a.EmitDestSrcSrc(Op::kIShL, Rm(0, 1), Rc(0, 1), S::LU(kGroupHeightLog2));
  a.EmitDestSrcSrc(Op::kIAdd, Rm(0, 1), Rc(0, 1), Rc(3, 1));
  a.EmitDestSrcSrc(Op::kAnd, Rm(3, 1), Rc(0, 0), S::LU(kTextureLoadGroupWidth - 1));
  a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(1, 0), Rc(3, 0), S::LU(kTextureLoadGroupWidth), Rc(3, 1));
  a.EmitDestSrcSrc(Op::kIShL, Rm(1, 0), Rc(1, 0), S::LU(span_log2));
  // Threads whose blocks are outside the level convert none.
  a.EmitDestSrcSrc(Op::kULT, Rm(3, 0), Rc(1, 0), C(1, 1));
  a.EmitDestSrcSrc(Op::kULT, Rm(3, 1), Rc(0, 1), C(1, 2));
  a.EmitDestSrcSrc(Op::kAnd, Rm(3, 0), Rc(3, 0), Rc(3, 1));
  a.EmitDestSrcSrc(Op::kULT, Rm(3, 1), Rc(0, 2), C(1, 3));
  a.EmitDestSrcSrc(Op::kAnd, Rm(3, 0), Rc(3, 0), Rc(3, 1));
  a.EmitSingleSrc(Op::kRetC, Rc(3, 0), false);
  // Guest coordinates: the packed x offset; the flags.
  a.EmitDestSrcSrc(Op::kAnd, Rm(0, 3), C(1, 0), S::LU(0xFFFF));
  if (scaled) {
    // r8.y scale x, r8.z scale y, r8.x their product.
    a.EmitDestSrcSrcSrc(Op::kUBfe, D::R(8, kDxbcMaskY | kDxbcMaskZ), S::LU(3), S::LU(0, 4, 7, 0), C(0, 0));
    a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(8, 0), Rc(8, 1), Rc(8, 2), S::LU(0));
  }
  a.EmitMov(Rm(1, 2), Rc(0, 2));
  a.EmitMov(Rm(1, 3), C(0, 0));
  // Swap conditions: r7.y 8-in-16 (endianness 1 and 2), r7.z 16-in-32 (2 and 3).
  a.EmitDestSrcSrc(Op::kUShR, Rm(7, 0), C(0, 0), S::LU(2));
  a.EmitDestSrcSrc(Op::kAnd, Rm(7, 0), Rc(7, 0), S::LU(3));
  a.EmitDestSrcSrc(Op::kIEq, Rm(7, 1), Rc(7, 0), S::LU(1));
  a.EmitDestSrcSrc(Op::kIEq, Rm(7, 2), Rc(7, 0), S::LU(2));
  a.EmitDestSrcSrc(Op::kOr, Rm(7, 1), Rc(7, 1), Rc(7, 2));
  a.EmitDestSrcSrc(Op::kIEq, Rm(7, 3), Rc(7, 0), S::LU(3));
  a.EmitDestSrcSrc(Op::kOr, Rm(7, 2), Rc(7, 2), Rc(7, 3));
  // r1.y the thread's guest row (the packed y offset added); scaled, r6.w the host blocks of the block's scaled run
  // above this row (sub-row times scale x). r6.z the host address of the thread's first block: offset + (z * height
  // + y) * pitch + x * bytes, r6.y its vector.
  a.EmitDestSrcSrc(Op::kUShR, Rm(1, 1), C(1, 0), S::LU(16));
  if (scaled) {
    a.EmitDestDestSrcSrc(Op::kUDiv, Rm(3, 0), Rm(3, 1), Rc(0, 1), Rc(8, 2));
    a.EmitDestSrcSrc(Op::kIAdd, Rm(1, 1), Rc(1, 1), Rc(3, 0));
    a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(6, 3), Rc(3, 1), Rc(8, 1), S::LU(0));
  } else {
    a.EmitDestSrcSrc(Op::kIAdd, Rm(1, 1), Rc(1, 1), Rc(0, 1));
  }
  a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(6, 2), Rc(0, 2), C(1, 2), Rc(0, 1));
  a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(6, 2), Rc(6, 2), C(2, 1), C(2, 0));
  a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(6, 2), Rc(1, 0), S::LU(bpb), Rc(6, 2));
  a.EmitDestSrcSrc(Op::kUShR, Rm(6, 1), Rc(6, 2), S::LU(4));

  // r2.x = the guest block column of the thread's host block k; scaled, r8.w the byte offset of the host block in
  // its guest block's run of scale x * scale y host blocks, row by row.
  auto block_x = [&](uint32_t k) {
    a.EmitDestSrcSrc(Op::kIAdd, Rm(2, 0), Rc(1, 0), S::LU(k));
    if (scaled) {
      a.EmitDestDestSrcSrc(Op::kUDiv, Rm(2, 0), Rm(3, 0), Rc(2, 0), Rc(8, 1));
      a.EmitDestSrcSrc(Op::kIAdd, Rm(8, 3), Rc(6, 3), Rc(3, 0));
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(8, 3), Rc(8, 3), S::LU(guest_bpb), S::LU(0));
    }
    a.EmitDestSrcSrc(Op::kIAdd, Rm(2, 0), Rc(2, 0), Rc(0, 3));
  };
  // The conversion of one swapped 32-bit guest block in r5.x to the host's words in r5, r3 and r4 free.
  auto convert = [&]() {
    if (shader == 13 || shader == 15) {
      // A pair of texels sharing their chroma: luma to green, the chroma bytes to red and blue, as the packed host
      // formats read them, alpha 1. Byte offsets of red, blue, the first and the second luma.
      const bool cr_y1_cb_y0 = shader == 13;
      a.EmitDestSrcSrcSrc(Op::kUBfe, D::R(3), S::LU(8), cr_y1_cb_y0 ? S::LU(8, 24, 0, 16) : S::LU(0, 16, 8, 24),
                          S::R(5, DxbcSwizzleReplicate(0)));
      a.EmitDestSrcSrc(Op::kIShL, Rm(4, 0), Rc(3, 1), S::LU(16));
      a.EmitDestSrcSrc(Op::kOr, Rm(4, 0), Rc(4, 0), Rc(3, 0));
      a.EmitDestSrcSrc(Op::kOr, Rm(4, 0), Rc(4, 0), S::LU(0xFF000000u));
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(5, 0), Rc(3, 2), S::LU(256), Rc(4, 0));
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(5, 1), Rc(3, 3), S::LU(256), Rc(4, 0));
    } else if (shader == 35) {
      // 24-bit unsigned normalized depth above the stencil byte.
      a.EmitDestSrcSrc(Op::kUShR, Rm(5, 0), Rc(5, 0), S::LU(8));
      a.EmitDestSrc(Op::kUToF, Rm(5, 0), Rc(5, 0));
      a.EmitDestSrcSrc(Op::kMul, Rm(5, 0), Rc(5, 0), S::LF(1.0f / 16777215.0f));
    } else if (shader == 36) {
      // 20e4 float depth above the stencil byte.
      DxbcShaderTranslator::EmitFloat20e4To32(a, Rm(5, 0), {5, 0}, 8, {3, 0}, {4, 0}, false);
    } else if (shader >= 16 && shader <= 19) {
      // 11:11:10 (red 10 bits at bit 0) for 16 and 17, 10:11:11 (red 11 bits) for 18 and 19; to 16 bits a
      // component, rounded to nearest, alpha 1.
      bool is_signed = shader & 1;
      bool red_10 = shader <= 17;
      uint32_t widths[3] = {red_10 ? 10u : 11u, 11, red_10 ? 11u : 10u};
      uint32_t offset = 0;
      for (uint32_t c = 0; c < 3; ++c) {
        uint32_t bits = widths[c];
        if (!is_signed) {
          uint32_t max = (1u << bits) - 1;
          a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(3, 0), S::LU(bits), S::LU(offset), Rc(5, 0));
          a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(3, 0), Rc(3, 0), S::LU(65535), S::LU(max >> 1));
          a.EmitDestDestSrcSrc(Op::kUDiv, Rm(4, c), D::Null(), Rc(3, 0), S::LU(max));
        } else {
          uint32_t half = (1u << (bits - 1)) - 1;
          a.EmitDestSrcSrcSrc(Op::kIBfe, Rm(3, 0), S::LU(bits), S::LU(offset), Rc(5, 0));
          a.EmitDestSrc(Op::kINeg, Rm(3, 1), Rc(3, 0));
          a.EmitDestSrcSrc(Op::kIMax, Rm(3, 1), Rc(3, 0), Rc(3, 1));
          a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(3, 1), Rc(3, 1), S::LU(32767), S::LU(half >> 1));
          a.EmitDestDestSrcSrc(Op::kUDiv, Rm(3, 1), D::Null(), Rc(3, 1), S::LU(half));
          a.EmitDestSrcSrc(Op::kUMin, Rm(3, 1), Rc(3, 1), S::LU(32767));
          a.EmitDestSrc(Op::kINeg, Rm(3, 2), Rc(3, 1));
          a.EmitDestSrcSrc(Op::kILT, Rm(3, 3), Rc(3, 0), S::LU(0));
          a.EmitDestSrcSrcSrc(Op::kMovC, Rm(4, c), Rc(3, 3), Rc(3, 2), Rc(3, 1));
          a.EmitDestSrcSrc(Op::kAnd, Rm(4, c), Rc(4, c), S::LU(0xFFFF));
        }
        offset += bits;
      }
      a.EmitDestSrcSrc(Op::kIShL, Rm(4, 1), Rc(4, 1), S::LU(16));
      a.EmitDestSrcSrc(Op::kOr, Rm(5, 0), Rc(4, 0), Rc(4, 1));
      a.EmitDestSrcSrc(Op::kOr, Rm(5, 1), Rc(4, 2), S::LU(is_signed ? 0x7FFF0000u : 0xFFFF0000u));
    }
  };
  // The 16-bit formats' field moves on the words of r5 in `mask`, r3 and r4 free.
  auto field_move = [&](uint32_t mask) {
    FieldMove move;
    if (!GetFieldMove(shader, move)) return;
    auto moved = [&](uint32_t reg, uint32_t field, int32_t shift) {
      a.EmitDestSrcSrc(Op::kAnd, D::R(reg, mask), S::R(5), S::LU(field));
      a.EmitDestSrcSrc(shift >= 0 ? Op::kIShL : Op::kUShR, D::R(reg, mask), S::R(reg),
                       S::LU(uint32_t(shift >= 0 ? shift : -shift)));
    };
    moved(3, move.mask_a, move.shift_a);
    moved(4, move.mask_b, move.shift_b);
    a.EmitDestSrcSrc(Op::kAnd, D::R(5, mask), S::R(5), S::LU(move.keep));
    a.EmitDestSrcSrc(Op::kOr, D::R(5, mask), S::R(5), S::R(3));
    a.EmitDestSrcSrc(Op::kOr, D::R(5, mask), S::R(5), S::R(4));
  };
  // Block decompression. Registers: r5 the swapped block (colour block in r5.xy for BC1), r8 the colour palette as
  // packed 8:8:8:8, r7.w and r12.w scratch per texel, r9-r13 scratch, r10 the output row.
  const uint32_t rgb = kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ;
  // The palette of a BC1 colour block in (reg.x colours, reg.y indices); three colours and transparent black when
  // the first colour is not greater, unless always_four.
  auto colour_palette = [&](uint32_t reg, bool always_four) {
    a.EmitDestSrcSrcSrc(Op::kUBfe, D::R(9, rgb), S::LU(5, 6, 5, 0), S::LU(11, 5, 0, 0), Rc(reg, 0));
    a.EmitDestSrcSrcSrc(Op::kUBfe, D::R(10, rgb), S::LU(5, 6, 5, 0), S::LU(27, 21, 16, 0), Rc(reg, 0));
    for (uint32_t r : {9u, 10u}) {
      a.EmitDestSrcSrc(Op::kIShL, D::R(11, rgb), S::R(r), S::LU(3, 2, 3, 0));
      a.EmitDestSrcSrc(Op::kUShR, D::R(12, rgb), S::R(r), S::LU(2, 4, 2, 0));
      a.EmitDestSrcSrc(Op::kOr, D::R(r, rgb), S::R(11), S::R(12));
    }
    a.EmitDestSrcSrcSrc(Op::kIMAd, D::R(11, rgb), S::R(9), S::LU(2), S::R(10));
    a.EmitDestSrcSrc(Op::kIAdd, D::R(11, rgb), S::R(11), S::LU(1));
    a.EmitDestDestSrcSrc(Op::kUDiv, D::R(11, rgb), D::Null(), S::R(11), S::LU(3));
    a.EmitDestSrcSrcSrc(Op::kIMAd, D::R(12, rgb), S::R(10), S::LU(2), S::R(9));
    a.EmitDestSrcSrc(Op::kIAdd, D::R(12, rgb), S::R(12), S::LU(1));
    a.EmitDestDestSrcSrc(Op::kUDiv, D::R(12, rgb), D::Null(), S::R(12), S::LU(3));
    if (always_four) {
      a.EmitMov(Rm(13, 3), S::LU(~0u));
    } else {
      a.EmitDestSrcSrc(Op::kIAdd, D::R(13, rgb), S::R(9), S::R(10));
      a.EmitDestSrcSrc(Op::kUShR, D::R(13, rgb), S::R(13), S::LU(1));
      a.EmitDestSrcSrc(Op::kAnd, Rm(11, 3), Rc(reg, 0), S::LU(0xFFFF));
      a.EmitDestSrcSrc(Op::kUShR, Rm(12, 3), Rc(reg, 0), S::LU(16));
      a.EmitDestSrcSrc(Op::kULT, Rm(13, 3), Rc(12, 3), Rc(11, 3));
      a.EmitDestSrcSrcSrc(Op::kMovC, D::R(11, rgb), Rc(13, 3), S::R(11), S::R(13));
      a.EmitDestSrcSrcSrc(Op::kMovC, D::R(12, rgb), Rc(13, 3), S::R(12), S::LU(0));
    }
    uint32_t palette_regs[4] = {9, 10, 11, 12};
    for (uint32_t p = 0; p < 4; ++p) {
      uint32_t r = palette_regs[p];
      a.EmitDestSrcSrc(Op::kIShL, Rm(r, 1), Rc(r, 1), S::LU(8));
      a.EmitDestSrcSrc(Op::kIShL, Rm(r, 2), Rc(r, 2), S::LU(16));
      a.EmitDestSrcSrc(Op::kOr, Rm(8, p), Rc(r, 0), Rc(r, 1));
      a.EmitDestSrcSrc(Op::kOr, Rm(8, p), Rc(8, p), Rc(r, 2));
      if (p < 3) {
        a.EmitDestSrcSrc(Op::kOr, Rm(8, p), Rc(8, p), S::LU(0xFF000000u));
      } else {
        a.EmitDestSrcSrcSrc(Op::kMovC, Rm(13, 0), Rc(13, 3), S::LU(0xFF000000u), S::LU(0));
        a.EmitDestSrcSrc(Op::kOr, Rm(8, p), Rc(8, p), Rc(13, 0));
      }
    }
  };
  // dest = the palette colour of texel t (indices in reg.y).
  auto colour_texel = [&](D dest, uint32_t reg, uint32_t t) {
    a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(9, 0), S::LU(1), S::LU(2 * t), Rc(reg, 1));
    a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(9, 1), S::LU(1), S::LU(2 * t + 1), Rc(reg, 1));
    a.EmitDestSrcSrcSrc(Op::kMovC, Rm(9, 2), Rc(9, 0), Rc(8, 1), Rc(8, 0));
    a.EmitDestSrcSrcSrc(Op::kMovC, Rm(9, 3), Rc(9, 0), Rc(8, 3), Rc(8, 2));
    a.EmitDestSrcSrcSrc(Op::kMovC, dest, Rc(9, 1), Rc(9, 3), Rc(9, 2));
  };
  // dest = the 8-bit value of texel t of a BC4-style block in (reg.lo, reg.hi): two end points, 3-bit indices from
  // bit 16; eight values when the first is greater, else six and 0 and 255.
  auto alpha_texel = [&](D dest, uint32_t reg, uint32_t lo, uint32_t hi, uint32_t t) {
    uint32_t bit = 16 + 3 * t;
    if (bit + 3 <= 32) {
      a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(9, 0), S::LU(3), S::LU(bit), Rc(reg, lo));
    } else if (bit >= 32) {
      a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(9, 0), S::LU(3), S::LU(bit - 32), Rc(reg, hi));
    } else {
      // Across the two words.
      uint32_t low_bits = 32 - bit;
      a.EmitDestSrcSrc(Op::kUShR, Rm(9, 0), Rc(reg, lo), S::LU(bit));
      a.EmitDestSrcSrcSrcSrc(Op::kBfi, Rm(9, 0), S::LU(3 - low_bits), S::LU(low_bits), Rc(reg, hi), Rc(9, 0));
    }
    // r9.y a0, r9.z a1, r9.w: eight values.
    a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(9, 1), S::LU(8), S::LU(0), Rc(reg, lo));
    a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(9, 2), S::LU(8), S::LU(8), Rc(reg, lo));
    a.EmitDestSrcSrc(Op::kULT, Rm(9, 3), Rc(9, 2), Rc(9, 1));
    // w = index - 1; eight: ((7 - w) a0 + w a1 + 3) / 7; six: ((5 - w) a0 + w a1 + 2) / 5.
    a.EmitDestSrcSrc(Op::kIAdd, Rm(12, 0), Rc(9, 0), S::LI(-1));
    a.EmitDestSrcSrcSrc(Op::kMovC, Rm(12, 1), Rc(9, 3), S::LU(7), S::LU(5));
    a.EmitDestSrcSrc(Op::kIAdd, Rm(12, 2), Rc(12, 1), S::LI(0));
    a.EmitDestSrc(Op::kINeg, Rm(12, 3), Rc(12, 0));
    a.EmitDestSrcSrc(Op::kIAdd, Rm(12, 2), Rc(12, 2), Rc(12, 3));  // divisor - w
    a.EmitDestDestSrcSrc(Op::kIMul, D::Null(), Rm(12, 2), Rc(12, 2), Rc(9, 1));
    a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(12, 2), Rc(12, 0), Rc(9, 2), Rc(12, 2));
    a.EmitDestSrcSrc(Op::kUShR, Rm(12, 3), Rc(12, 1), S::LU(1));
    a.EmitDestSrcSrc(Op::kIAdd, Rm(12, 2), Rc(12, 2), Rc(12, 3));
    a.EmitDestDestSrcSrc(Op::kUDiv, Rm(12, 2), D::Null(), Rc(12, 2), Rc(12, 1));
    // Six-value mode: 6 is 0 and 7 is 255.
    a.EmitDestSrcSrc(Op::kIEq, Rm(12, 3), Rc(9, 0), S::LU(7));
    a.EmitDestSrcSrcSrc(Op::kMovC, Rm(12, 0), Rc(12, 3), S::LU(255), S::LU(0));
    a.EmitDestSrcSrc(Op::kUGE, Rm(12, 3), Rc(9, 0), S::LU(6));
    a.EmitDestSrcSrc(Op::kAnd, Rm(12, 3), Rc(12, 3), S::LU(~0u));
    a.EmitDestSrc(Op::kNot, Rm(7, 3), Rc(9, 3));
    a.EmitDestSrcSrc(Op::kAnd, Rm(12, 3), Rc(12, 3), Rc(7, 3));
    a.EmitDestSrcSrcSrc(Op::kMovC, Rm(12, 2), Rc(12, 3), Rc(12, 0), Rc(12, 2));
    // Indices 0 and 1 are the end points.
    a.EmitDestSrcSrc(Op::kIEq, Rm(12, 3), Rc(9, 0), S::LU(1));
    a.EmitDestSrcSrcSrc(Op::kMovC, Rm(12, 2), Rc(12, 3), Rc(9, 2), Rc(12, 2));
    a.EmitDestSrcSrc(Op::kIEq, Rm(12, 3), Rc(9, 0), S::LU(0));
    a.EmitDestSrcSrcSrc(Op::kMovC, dest, Rc(12, 3), Rc(9, 1), Rc(12, 2));
  };
  // Texel row `row` of the thread's blocks `first` on: r10 holds the row's words of the block just decoded, gathered
  // in r16 + row until a whole 16-byte vector is there; then the rows of the vector are stored, those inside the
  // level.
  const uint32_t row_words = bpb == 4 ? 4 : bpb == 2 ? 2 : 1, blocks_per_vector = 4 / row_words;
  auto gather_row = [&](uint32_t k, uint32_t row) {
    const uint32_t first_word = (k % blocks_per_vector) * row_words;
    a.EmitMov(D::R(16 + row, ((1u << row_words) - 1) << first_word), S::R(10, Shifted(first_word)));
  };
  auto store_rows = [&](uint32_t first) {
    for (uint32_t row = 0; row < 4; ++row) {
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(11, 0), Rc(0, 1), S::LU(4), S::LU(row));
      a.EmitDestSrcSrc(Op::kULT, Rm(11, 1), Rc(11, 0), C(2, 2));
      a.EmitSingleSrc(Op::kIf, Rc(11, 1), true);
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(11, 2), Rc(0, 2), C(2, 2), Rc(11, 0));
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(11, 2), Rc(11, 2), C(2, 1), C(2, 0));
      a.EmitDestSrcSrc(Op::kIAdd, Rm(11, 3), Rc(1, 0), S::LU(first));
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(11, 2), Rc(11, 3), S::LU(4 * bpb), Rc(11, 2));
      a.EmitDestSrcSrc(Op::kUShR, Rm(11, 2), Rc(11, 2), S::LU(4));
      a.EmitStoreUavTyped(D::U(0, 0), Rc(11, 2), 1, S::R(16 + row));
      a.EmitEndIf();
    }
  };
  // The 16-bit texel in r13.z into its half of the output row's word.
  auto put_texel16 = [&](uint32_t column) {
    if (column & 1) {
      a.EmitDestSrcSrc(Op::kIShL, Rm(13, 2), Rc(13, 2), S::LU(16));
      a.EmitDestSrcSrc(Op::kOr, Rm(10, column >> 1), Rc(10, column >> 1), Rc(13, 2));
    } else {
      a.EmitMov(Rm(10, column >> 1), Rc(13, 2));
    }
  };
  const uint32_t element_log2 = info.source_element_size_log2, element_words = 1u << (element_log2 - 2);
  // r5 = the element of the source view holding guest byte r2.y, then its word (or pair of words) of that byte.
  auto load_words = [&](uint32_t words) {
    a.EmitDestSrcSrc(Op::kUShR, Rm(3, 0), Rc(2, 1), S::LU(element_log2));
    a.EmitDxbcInstructionB(D::R(5, (1u << element_words) - 1), Rc(3, 0), S::T(0, 0));
    if (words == 1 && element_words == 4) {
      a.EmitDestSrcSrc(Op::kAnd, Rm(3, 1), Rc(2, 1), S::LU(4));
      a.EmitDestSrcSrcSrc(Op::kMovC, D::R(5, kDxbcMaskX | kDxbcMaskZ), Rc(3, 1), S::R(5, DxbcSwizzle(1, 1, 3, 3)),
                          S::R(5));
    }
    if (words < 4 && element_words == 4) {
      a.EmitDestSrcSrc(Op::kAnd, Rm(3, 1), Rc(2, 1), S::LU(8));
      a.EmitDestSrcSrcSrc(Op::kMovC, D::R(5, kDxbcMaskX | kDxbcMaskY), Rc(3, 1), S::R(5, DxbcSwizzle(2, 3, 2, 3)),
                          S::R(5));
    } else if (words == 1 && element_words == 2) {
      a.EmitDestSrcSrc(Op::kAnd, Rm(3, 1), Rc(2, 1), S::LU(4));
      a.EmitDestSrcSrcSrc(Op::kMovC, Rm(5, 0), Rc(3, 1), Rc(5, 1), Rc(5, 0));
    }
  };
  // Stores r15 as the thread's host vector v (16 bytes from its first block).
  auto store_vector = [&](uint32_t v) {
    a.EmitDestSrcSrc(Op::kIAdd, Rm(20, 0), Rc(6, 1), S::LU(v));
    a.EmitStoreUavTyped(D::U(0, 0), Rc(20, 0), 1, S::R(15));
  };
  // The host words of converted guest block k in r5 into r15; r15 stored when full.
  const uint32_t host_words = bpb / 4;
  auto gather_block = [&](uint32_t k) {
    const uint32_t first = (k * host_words) % 4;
    a.EmitMov(D::R(15, ((1u << host_words) - 1) << first), S::R(5, Shifted(first)));
    if (first + host_words == 4) store_vector(k * host_words / 4);
  };

  // Decompression: each block, taken from the runs read (below), into its 4 texel rows, gathered into whole vectors.
  auto decompress_blocks = [&]() {
    uint32_t mask = (1u << (guest_bpb / 4)) - 1;
    const uint32_t run_blocks = 16 / guest_bpb;
    // Block k of the runs in r21 on, or the next one when the level starts half a run in.
    auto half_of = [&](uint32_t position) {
      return S::R(21 + position / run_blocks, position % run_blocks ? DxbcSwizzle(2, 3, 2, 3) : kDxbcSwizzleXYZW);
    };
    for (uint32_t k = 0; k < blocks; ++k) {
      a.EmitMov(D::R(5, mask), half_of(k));
      if (run_blocks > 1) a.EmitDestSrcSrcSrc(Op::kMovC, D::R(5, mask), Rc(kRunFlags, 0), half_of(k + 1), S::R(5));
      b.EmitSwap(mask);
      if (shader == 26) colour_palette(5, false);
      if (shader == 27 || shader == 28) {
        // The colour block follows the alpha block; its palette always has four colours.
        a.EmitMov(D::R(6, kDxbcMaskX | kDxbcMaskY), S::R(5, DxbcSwizzle(2, 3, 2, 3)));
        colour_palette(6, true);
      }
      for (uint32_t row = 0; row < 4; ++row) {
        for (uint32_t column = 0; column < 4; ++column) {
          uint32_t t = row * 4 + column;
          switch (shader) {
            case 26:
              colour_texel(Rm(10, column), 5, t);
              break;
            case 27:
              // Explicit 4-bit alpha in the first 8 bytes.
              colour_texel(Rm(10, column), 6, t);
              a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(13, 2), S::LU(4), S::LU((4 * t) & 31), Rc(5, t < 8 ? 0 : 1));
              a.EmitDestDestSrcSrc(Op::kIMul, D::Null(), Rm(13, 2), Rc(13, 2), S::LU(17 << 24));
              a.EmitDestSrcSrc(Op::kAnd, Rm(10, column), Rc(10, column), S::LU(0x00FFFFFF));
              a.EmitDestSrcSrc(Op::kOr, Rm(10, column), Rc(10, column), Rc(13, 2));
              break;
            case 28:
              colour_texel(Rm(10, column), 6, t);
              alpha_texel(Rm(13, 2), 5, 0, 1, t);
              a.EmitDestSrcSrc(Op::kIShL, Rm(13, 2), Rc(13, 2), S::LU(24));
              a.EmitDestSrcSrc(Op::kAnd, Rm(10, column), Rc(10, column), S::LU(0x00FFFFFF));
              a.EmitDestSrcSrc(Op::kOr, Rm(10, column), Rc(10, column), Rc(13, 2));
              break;
            case 29:
              // Red from the first block, green from the second: two 16-bit texels a word.
              alpha_texel(Rm(13, 2), 5, 0, 1, t);
              alpha_texel(Rm(13, 1), 5, 2, 3, t);
              a.EmitDestSrcSrc(Op::kIShL, Rm(13, 1), Rc(13, 1), S::LU(8));
              a.EmitDestSrcSrc(Op::kOr, Rm(13, 2), Rc(13, 2), Rc(13, 1));
              put_texel16(column);
              break;
            case 31:
              // Each of the 4 bits of a texel is a whole component: bit 0 red, 1 green, 2 blue, 3 alpha, to the
              // host's B4G4R4A4 nibbles.
              a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(12, 0), S::LU(4), S::LU((4 * t) & 31), Rc(5, t < 8 ? 0 : 1));
              a.EmitMov(Rm(13, 2), S::LU(0));
              for (uint32_t bit = 0; bit < 4; ++bit) {
                static constexpr uint32_t kNibbles[4] = {0x0F00, 0x00F0, 0x000F, 0xF000};
                a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(12, 1), S::LU(1), S::LU(bit), Rc(12, 0));
                a.EmitDestDestSrcSrc(Op::kIMul, D::Null(), Rm(12, 1), Rc(12, 1), S::LU(kNibbles[bit]));
                a.EmitDestSrcSrc(Op::kOr, Rm(13, 2), Rc(13, 2), Rc(12, 1));
              }
              put_texel16(column);
              break;
            case 30:
            case 33:
              if (shader == 30) {
                // 4-bit values, texel t at bit 4t.
                a.EmitDestSrcSrcSrc(Op::kUBfe, Rm(13, 2), S::LU(4), S::LU((4 * t) & 31), Rc(5, t < 8 ? 0 : 1));
                a.EmitDestDestSrcSrc(Op::kIMul, D::Null(), Rm(13, 2), Rc(13, 2), S::LU(17));
              } else {
                alpha_texel(Rm(13, 2), 5, 0, 1, t);
              }
              if (column) {
                a.EmitDestSrcSrc(Op::kIShL, Rm(13, 2), Rc(13, 2), S::LU(8 * column));
                a.EmitDestSrcSrc(Op::kOr, Rm(10, 0), Rc(10, 0), Rc(13, 2));
              } else {
                a.EmitMov(Rm(10, 0), Rc(13, 2));
              }
              break;
          }
        }
        gather_row(k, row);
      }
      if ((k + 1) % blocks_per_vector == 0) store_rows(k + 1 - blocks_per_vector);
    }
  };

  // Per-block path, for resolution-scaled data (where a guest block's host blocks are a run of their own): each
  // block addressed, loaded and converted on its own.
  auto blocks_one_by_one = [&]() {
    if (bpb >= 4) {
      uint32_t guest_mask = (1u << (guest_bpb / 4)) - 1;
      for (uint32_t k = 0; k < blocks; ++k) {
        block_x(k);
        b.EmitGuestAddress(scaled);
        load_words(guest_bpb / 4);
        b.EmitSwap(guest_mask);
        convert();
        gather_block(k);
      }
    } else {
      uint32_t per_word = 4 / bpb, value_mask = bpb == 1 ? 0xFF : 0xFFFF;
      for (uint32_t word = 0; word < blocks / per_word; ++word) {
        a.EmitMov(Rm(6, 0), S::LU(0));
        for (uint32_t s = 0; s < per_word; ++s) {
          block_x(word * per_word + s);
          b.EmitGuestAddress(scaled);
          // The word holding the block, swapped, and the block taken out of it.
          a.EmitDestSrcSrc(Op::kAnd, Rm(2, 2), Rc(2, 1), S::LU(3));
          a.EmitDestSrcSrc(Op::kIShL, Rm(2, 2), Rc(2, 2), S::LU(3));
          load_words(1);
          b.EmitSwap(kDxbcMaskX);
          a.EmitDestSrcSrc(Op::kUShR, Rm(5, 0), Rc(5, 0), Rc(2, 2));
          a.EmitDestSrcSrc(Op::kAnd, Rm(5, 0), Rc(5, 0), S::LU(value_mask));
          a.EmitDestSrcSrc(Op::kIShL, Rm(5, 0), Rc(5, 0), S::LU(s * bpb * 8));
          a.EmitDestSrcSrc(Op::kOr, Rm(6, 0), Rc(6, 0), Rc(5, 0));
        }
        a.EmitMov(Rm(5, 0), Rc(6, 0));
        field_move(kDxbcMaskX);
        a.EmitMov(Rm(15, word % 4), Rc(5, 0));
        if (word % 4 == 3) store_vector(word / 4);
      }
    }
  };

  // Run path: the thread's guest bytes are runs of 8 (8-bit blocks) or 16 bytes, each contiguous in the tiled
  // layouts as in linear data, so each run is addressed once and read with one load. A packed level may start half
  // a run in (packed x offsets are multiples of 4 texels: 4 bytes of 8-bit blocks, 8 of 16-bit, 4:2:2 and 8-byte
  // compressed blocks; never with 32-bit texels); then the thread's blocks are the second half of its first run of
  // the level's, the next runs, and the first half of the one after its last: kRunFlags.x tells, and that run is read
  // too.
  const uint32_t run_bytes = 1u << element_log2, run_blocks = std::max(run_bytes / guest_bpb, 1u);
  const uint32_t thread_runs = blocks * guest_bpb / run_bytes;
  const bool can_start_halfway = (4 / GuestBlockWidth(shader) * guest_bpb) % run_bytes != 0;
  // A pair of 16-byte runs of blocks of 4 bytes or more, the first at a multiple of two runs, lie 32 bytes apart in
  // both tiled layouts (the second run only sets address bit 5, which the first leaves clear) and 16 apart in linear
  // data, so the second of each pair of a thread's runs is addressed from the first. Levels whose packed x offset is
  // not a multiple of two runs take the whole computation. Conditions on the constants are uniform: lavapipe
  // branches on them, so the path not taken costs nothing.
  const bool second_run_follows = guest_bpb >= 4 && run_bytes == 16 && thread_runs % 2 == 0;
  // Runs loaded into r21 on, two words each (8-bit blocks) or four.
  auto load_runs = [&]() {
    if (can_start_halfway) {
      a.EmitDestSrcSrcSrc(Op::kIMAd, Rm(kRunFlags, 0), Rc(0, 3), S::LU(guest_bpb), S::LU(0));
      a.EmitDestSrcSrc(Op::kAnd, Rm(kRunFlags, 0), Rc(kRunFlags, 0), S::LU(run_bytes / 2));
    }
    if (second_run_follows) {
      // r24.y whether the runs are aligned to pairs, r24.z the distance between the two.
      a.EmitDestSrcSrc(Op::kAnd, Rm(kRunFlags, 1), Rc(0, 3), S::LU(2 * run_blocks - 1));
      a.EmitDestSrcSrc(Op::kIEq, Rm(kRunFlags, 1), Rc(kRunFlags, 1), S::LU(0));
      a.EmitDestSrcSrc(Op::kAnd, Rm(kRunFlags, 2), Rc(1, 3), S::LU(1));
      a.EmitDestSrcSrcSrc(Op::kMovC, Rm(kRunFlags, 2), Rc(kRunFlags, 2), S::LU(32), S::LU(16));
    }
    for (uint32_t run = 0; run < thread_runs + (can_start_halfway ? 1 : 0); ++run) {
      // The run after the thread's own is only needed when the level starts half a run in.
      const bool extra = run == thread_runs;
      if (extra) a.EmitSingleSrc(Op::kIf, Rc(kRunFlags, 0), true);
      const bool follows = second_run_follows && run % 2 == 1;
      if (follows) {
        a.EmitSingleSrc(Op::kIf, Rc(kRunFlags, 1), true);
        a.EmitDestSrcSrc(Op::kIAdd, Rm(2, 1), Rc(2, 1), Rc(kRunFlags, 2));
        a.EmitElse();
      }
      a.EmitDestSrcSrc(Op::kIAdd, Rm(2, 0), Rc(1, 0), Rc(0, 3));
      a.EmitDestSrcSrc(Op::kAnd, Rm(2, 0), Rc(2, 0), S::LU(~(run_blocks - 1)));
      if (run) a.EmitDestSrcSrc(Op::kIAdd, Rm(2, 0), Rc(2, 0), S::LU(run * run_blocks));
      b.EmitGuestAddress(false);
      if (follows) a.EmitEndIf();
      a.EmitDestSrcSrc(Op::kUShR, Rm(3, 0), Rc(2, 1), S::LU(element_log2));
      if (element_words == 2) {
        const uint32_t words = run % 2 ? kDxbcMaskZ | kDxbcMaskW : kDxbcMaskX | kDxbcMaskY;
        a.EmitDxbcInstructionB(D::R(21 + run / 2, words), Rc(3, 0),
                               S::T(0, 0, run % 2 ? DxbcSwizzle(0, 1, 0, 1) : kDxbcSwizzleXYZW));
      } else {
        a.EmitDxbcInstructionB(D::R(21 + run), Rc(3, 0), S::T(0, 0));
      }
      if (extra) a.EmitEndIf();
    }
  };
  auto runs_of_blocks = [&]() {
    load_runs();
    if (decompress) {
      decompress_blocks();
      return;
    }
    // Guest vector v (16 bytes) of the thread into r5, swapped.
    for (uint32_t v = 0; v < thread_runs * run_bytes / 16; ++v) {
      a.EmitMov(D::R(5), S::R(21 + v));
      if (can_start_halfway) {
        // Half of this vector and half of the next.
        if (element_words == 2) {
          a.EmitMov(D::R(14, kDxbcMaskX | kDxbcMaskY | kDxbcMaskZ), S::R(21 + v, DxbcSwizzle(1, 2, 3, 3)));
          a.EmitMov(D::R(14, kDxbcMaskW), S::R(22 + v, kDxbcSwizzleXYZW));
        } else {
          a.EmitMov(D::R(14, kDxbcMaskX | kDxbcMaskY), S::R(21 + v, DxbcSwizzle(2, 3, 2, 3)));
          a.EmitMov(D::R(14, kDxbcMaskZ | kDxbcMaskW), S::R(22 + v, DxbcSwizzle(0, 1, 0, 1)));
        }
        a.EmitDestSrcSrcSrc(Op::kMovC, D::R(5), Rc(kRunFlags, 0), S::R(14), S::R(5));
      }
      b.EmitSwap(kDxbcMaskAll);
      if (host_words == guest_bpb / 4 || bpb < 4) {
        // As many host bytes as guest bytes: converted in place.
        if (shader == 36) a.EmitMov(D::R(14), S::R(5));
        field_move(kDxbcMaskAll);
        if (shader == 35) {
          a.EmitDestSrcSrc(Op::kUShR, D::R(5), S::R(5), S::LU(8));
          a.EmitDestSrc(Op::kUToF, D::R(5), S::R(5));
          a.EmitDestSrcSrc(Op::kMul, D::R(5), S::R(5), S::LF(1.0f / 16777215.0f));
        } else if (shader == 36) {
          for (uint32_t c = 0; c < 4; ++c) {
            DxbcShaderTranslator::EmitFloat20e4To32(a, Rm(5, c), {14, c}, 8, {3, 0}, {4, 0}, false);
          }
        }
        a.EmitMov(D::R(15), S::R(5));
        store_vector(v);
      } else {
        // Each guest word to two host words.
        a.EmitMov(D::R(14), S::R(5));
        for (uint32_t c = 0; c < 4; ++c) {
          a.EmitMov(Rm(5, 0), Rc(14, c));
          convert();
          gather_block(v * 4 + c);
        }
      }
    }
  };

  // Resolution-scaled data has a shader of its own.
  if (scaled) {
    blocks_one_by_one();
  } else {
    runs_of_blocks();
  }
  a.EmitNoOperands(Op::kRet);

  static constexpr DxbcRdefType kTypes[] = {{1, 19, 1, 4, 3, "uint4"}};
  static constexpr DxbcRdefVariable kVariables[] = {{"ziv_texture_load_constants", 0, 48, 0, true}};
  static constexpr DxbcRdefConstantBuffer kBuffers[] = {{"ziv_texture_load_cbuffer", kVariables, 1, 48}};
  // Typed buffers of uint2 (flags 4) or uint4 (flags 0xC) elements.
  const DxbcRdefBinding kBindings[] = {
      {"ziv_texture_load_source", 2, 4, 1, ~0u, 0, 1, element_words == 4 ? 0xCu : 4u, 0, 0},
      {"ziv_texture_load_dest", 4, 4, 1, ~0u, 0, 1, 0xC, 0, 0},
      {"ziv_texture_load_cbuffer", 0, 0, 0, 0, 0, 1, 0, 0, 0},
  };
  const DxbcRdef rdef = DxbcComputeRdef({kTypes, 1}, {kBuffers, 1}, {kBindings, 3});
  return DxbcBuildComputeContainer(rdef, code, stat);
}

}  // namespace ziv::graphics
