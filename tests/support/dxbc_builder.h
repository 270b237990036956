// A small assembler of shader model 5.0 DXBC containers for tests: signature chunks, a SHEX token stream built
// from a handful of declarations and instructions, and the container checksum Direct3D 12 (and vkd3d) verifies.
// Enough for full-screen passes, solid-colour triangles and raw-buffer compute shaders; extend as tests need.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ziv::test::dxbc {

// --- The container checksum: MD5's compression over the bytes after the checksum field, with a final block that
// carries the bit count first and (bits >> 2) | 1 last instead of MD5's length padding.

namespace detail {

// n must be 1 to 31, as a shift by 32 is undefined; the amounts in kShift run from 4 to 23.
inline uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into `state`, which carries the result from block to block, so blocks
// must be passed in order.
inline void Md5Block(uint32_t state[4], const uint8_t block[64]) {
  static constexpr uint32_t kSine[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t m[16];
  // The copy puts no alignment demand on `block`. MD5 reads its words little-endian, so this
  // relies on a little-endian host.
  std::memcpy(m, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each group of 16 rounds visits all 16 message words in its own order: round 16 takes word
      // 1, round 17 takes word 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = d;
    d = c;
    c = b;
    b = b + Rotate(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  // Adding the old state, rather than replacing it, is what chains the blocks.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace detail

// Whole 64-byte blocks go through unchanged, then one or two padded blocks finish the sum. The
// words are returned as they are, without byte swapping, and Container stores them directly.
inline std::array<uint32_t, 4> Checksum(const uint8_t* data, size_t size) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint32_t bits = static_cast<uint32_t>(size * 8);
  const size_t full = size & ~size_t(63);
  for (size_t offset = 0; offset < full; offset += 64) detail::Md5Block(state, data + offset);
  const size_t left = size - full;
  uint8_t block[64] = {};
  // For 100 bytes the bit count is 800 and this word is 201.
  const uint32_t tail = (bits >> 2) | 1;
  // The single final block needs 4 bytes of bit count, the data, one 0x80 byte and 4 bytes of
  // tail, so at most 55 data bytes fit. From 56 on, the data and 0x80 get a block of their own,
  // and the count and tail follow in a second, otherwise zero, block.
  if (left >= 56) {
    std::memcpy(block, data + full, left);
    block[left] = 0x80;
    detail::Md5Block(state, block);
    std::memset(block, 0, 64);
    std::memcpy(block, &bits, 4);
    std::memcpy(block + 60, &tail, 4);
  } else {
    std::memcpy(block, &bits, 4);
    // The data moves up by 4 bytes to make room for the bit count. Of 100 bytes, 36 are left after
    // the first block; they fill bytes 4 to 39 and 0x80 lands at byte 40.
    std::memcpy(block + 4, data + full, left);
    block[4 + left] = 0x80;
    std::memcpy(block + 60, &tail, 4);
  }
  detail::Md5Block(state, block);
  return {state[0], state[1], state[2], state[3]};
}

// --- Signatures.

enum ComponentType : uint32_t { kUint32 = 1, kSint32 = 2, kFloat32 = 3 };
// The same numbers serve in a signature record and as the name word of DclOutputSiv.
enum SystemValue : uint32_t { kNone = 0, kPosition = 1 };

// The shaders below fill this by position, so reordering the fields would silently change their
// signatures. In both masks bit 0 is x.
struct Element {
  std::string name;
  uint32_t semantic_index = 0;
  SystemValue system_value = kNone;
  ComponentType type = kFloat32;
  uint32_t reg = 0;
  uint8_t mask = 0xF;
  // Inputs: the components read. Outputs: the components never written.
  uint8_t rw_mask = 0;
};

// Builds the chunk data: a two-word header (element count, then 8, where the records start), one
// 24-byte record an element, then the names.
inline std::vector<uint8_t> Signature(const std::vector<Element>& elements) {
  std::vector<uint32_t> words = {static_cast<uint32_t>(elements.size()), 8};
  std::string strings;
  // Name offsets count from the start of the chunk data. With one element named POSITION the name
  // starts at 32, takes 9 bytes with its terminator, is padded to 12, and the data ends at 44.
  const size_t strings_start = 8 + elements.size() * 24;
  for (const Element& e : elements) {
    words.push_back(static_cast<uint32_t>(strings_start + strings.size()));
    words.push_back(e.semantic_index);
    words.push_back(e.system_value);
    words.push_back(e.type);
    words.push_back(e.reg);
    // The second byte holds the read or never-written mask: 0x3 and 0x3 give 0x303.
    words.push_back(uint32_t(e.mask) | (uint32_t(e.rw_mask) << 8));
    strings += e.name;
    strings.push_back('\0');
  }
  while (strings.size() % 4) strings.push_back('\0');
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  bytes.insert(bytes.end(), strings.begin(), strings.end());
  return bytes;
}

// --- Operands and instructions.

enum RegisterType : uint32_t {
  kTemp = 0,
  kInput = 1,
  kOutput = 2,
  kImmediate32 = 4,
  kResource = 7,
  kUav = 30,
  kThreadId = 32,
};

// Each value goes unchanged into the low bits of an instruction's first token.
enum Opcode : uint32_t {
  kOpIAdd = 30,
  kOpIMad = 35,
  kOpIShl = 41,
  kOpMov = 54,
  kOpRet = 62,
  kOpDclInput = 95,
  kOpDclOutput = 101,
  kOpDclOutputSiv = 103,
  kOpDclTemps = 104,
  kOpDclThreadGroup = 155,
  kOpDclUavRaw = 157,
  kOpDclResourceRaw = 161,
  kOpLdRaw = 165,
  kOpStoreRaw = 166,
};

// One descriptor token, followed by a register index or immediate values where there are any;
// Program::Op appends them as they stand.
struct Operand {
  std::vector<uint32_t> tokens;
};

namespace detail {
inline uint32_t OperandToken(uint32_t components, uint32_t selection, uint32_t selector, RegisterType type,
                             uint32_t index_dimension) {
  return components | (selection << 2) | (selector << 4) | (uint32_t(type) << 12) | (index_dimension << 20);
}
// Register types without an index (vThreadID and the like).
inline bool Unindexed(RegisterType type) { return type == kThreadId; }
}  // namespace detail

// A destination with a write mask (bit 0 = x).
inline Operand Dst(RegisterType type, uint32_t index, uint32_t mask = 0xF) {
  const bool unindexed = detail::Unindexed(type);
  Operand op{{detail::OperandToken(2, 0, mask, type, unindexed ? 0 : 1)}};
  // The descriptor must announce as many indices as follow it. For vThreadID it says none, so
  // `index` is ignored.
  if (!unindexed) op.tokens.push_back(index);
  return op;
}

// A source with a swizzle, given as four component numbers (0 = x).
inline Operand Src(RegisterType type, uint32_t index, std::array<uint32_t, 4> swizzle = {0, 1, 2, 3}) {
  // Two bits a component, x lowest: the default order packs to 0xE4.
  const uint32_t selector = swizzle[0] | (swizzle[1] << 2) | (swizzle[2] << 4) | (swizzle[3] << 6);
  const bool unindexed = detail::Unindexed(type);
  Operand op{{detail::OperandToken(2, 1, selector, type, unindexed ? 0 : 1)}};
  if (!unindexed) op.tokens.push_back(index);
  return op;
}

// One component of a register as a scalar source.
inline Operand Scalar(RegisterType type, uint32_t index, uint32_t component) {
  const bool unindexed = detail::Unindexed(type);
  Operand op{{detail::OperandToken(2, 2, component, type, unindexed ? 0 : 1)}};
  if (!unindexed) op.tokens.push_back(index);
  return op;
}

// A one-component immediate: token 0x4001, then the value.
inline Operand Imm(uint32_t value) { return Operand{{detail::OperandToken(1, 0, 0, kImmediate32, 0), value}}; }

// Four components, so four words must follow the token. The floats go in as their bit patterns:
// 1.0f becomes 0x3F800000.
inline Operand Imm(float x, float y, float z, float w) {
  Operand op{{detail::OperandToken(2, 0, 0, kImmediate32, 0)}};
  for (float f : {x, y, z, w}) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    op.tokens.push_back(bits);
  }
  return op;
}

enum class Stage : uint32_t { kPixel = 0, kVertex = 1, kCompute = 5 };

// Collects tokens in call order and checks nothing, so the caller must put declarations before
// instructions and end with Ret. The methods return the program itself so that calls can be
// chained.
class Program {
 public:
  explicit Program(Stage stage) : stage_(stage) {}

  // `extra` holds plain words that follow the operands, such as a count or a system-value name.
  Program& Op(Opcode opcode, std::initializer_list<Operand> operands, std::initializer_list<uint32_t> extra = {}) {
    std::vector<uint32_t> body;
    for (const Operand& op : operands) body.insert(body.end(), op.tokens.begin(), op.tokens.end());
    body.insert(body.end(), extra.begin(), extra.end());
    // The length counts 32-bit words including this one. Ret is 0x0100003E; a mov of four
    // immediates to an output has 1 + 2 + 5 words and starts with 0x08000036. The length field has
    // 7 bits, so an instruction must stay within 127 words.
    tokens_.push_back(uint32_t(opcode) | (uint32_t(body.size() + 1) << 24));
    tokens_.insert(tokens_.end(), body.begin(), body.end());
    return *this;
  }

  Program& DclInput(RegisterType type, uint32_t index, uint32_t mask) {
    return Op(kOpDclInput, {Dst(type, index, mask)});
  }
  Program& DclOutput(uint32_t index, uint32_t mask = 0xF) { return Op(kOpDclOutput, {Dst(kOutput, index, mask)}); }
  Program& DclOutputSiv(uint32_t index, uint32_t mask, uint32_t name) {
    return Op(kOpDclOutputSiv, {Dst(kOutput, index, mask)}, {name});
  }
  Program& DclTemps(uint32_t count) { return Op(kOpDclTemps, {}, {count}); }
  Program& DclThreadGroup(uint32_t x, uint32_t y, uint32_t z) { return Op(kOpDclThreadGroup, {}, {x, y, z}); }
  Program& DclUavRaw(uint32_t index) {
    // A raw view is declared with no components, only its register index, which is why Dst does
    // not serve here.
    return Op(kOpDclUavRaw, {Operand{{detail::OperandToken(0, 0, 0, kUav, 1), index}}});
  }
  Program& DclResourceRaw(uint32_t index) {
    return Op(kOpDclResourceRaw, {Operand{{detail::OperandToken(0, 0, 0, kResource, 1), index}}});
  }
  Program& Ret() { return Op(kOpRet, {}); }

  // The SHEX chunk.
  std::vector<uint8_t> Bytes() const {
    // The version word has the stage in its upper half and 0x50 for model 5.0 below: a compute
    // shader starts with 0x00050050. The length after it counts these two words too.
    std::vector<uint32_t> words = {(uint32_t(stage_) << 16) | 0x50, uint32_t(tokens_.size() + 2)};
    words.insert(words.end(), tokens_.begin(), tokens_.end());
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
  }

 private:
  Stage stage_;
  std::vector<uint32_t> tokens_;
};

// --- The container.

struct Chunk {
  // Room for the terminator of a four-letter literal; Container writes only the four letters.
  char tag[5];
  std::vector<uint8_t> data;
};

// The header is the DXBC tag, 16 checksum bytes, three words and one offset a chunk, so with three
// chunks the first starts at byte 44. It is reserved as zeros and filled in once the chunks are in
// place.
inline std::vector<uint8_t> Container(const std::vector<Chunk>& chunks) {
  const size_t header = 32 + 4 * chunks.size();
  std::vector<uint8_t> out(header);
  std::memcpy(out.data(), "DXBC", 4);
  std::vector<uint32_t> offsets;
  for (const Chunk& chunk : chunks) {
    // Taken before the tag is appended, so the offset points at the chunk's tag and not at its
    // data.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out.insert(out.end(), chunk.tag, chunk.tag + 4);
    const uint32_t size = static_cast<uint32_t>(chunk.data.size());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
  }
  const uint32_t fields[3] = {1, static_cast<uint32_t>(out.size()), static_cast<uint32_t>(chunks.size())};
  std::memcpy(out.data() + 20, fields, 12);
  std::memcpy(out.data() + 32, offsets.data(), offsets.size() * 4);
  // This must come last: the sum covers everything from byte 20 on, including the sizes and
  // offsets just written. A later change to those bytes would make it wrong.
  const std::array<uint32_t, 4> sum = Checksum(out.data() + 20, out.size() - 20);
  std::memcpy(out.data() + 4, sum.data(), 16);
  return out;
}

// Registers and masks in the signatures have to agree with the declarations in `program`; nothing
// here compares them.
inline std::vector<uint8_t> Shader(const std::vector<Element>& inputs, const std::vector<Element>& outputs,
                                   const Program& program) {
  return Container({{"ISGN", Signature(inputs)}, {"OSGN", Signature(outputs)}, {"SHEX", program.Bytes()}});
}

// --- Shaders the tests share.

// Passes a float2 POSITION through as SV_Position (z 0, w 1).
inline std::vector<uint8_t> PositionPassthroughVS() {
  Program p(Stage::kVertex);
  p.DclInput(kInput, 0, 0x3).DclOutputSiv(0, 0xF, kPosition);
  p.Op(kOpMov, {Dst(kOutput, 0, 0x3), Src(kInput, 0, {0, 1, 0, 0})});
  // Mask 0xC writes only z and w, so the first two constants are dropped and the position copied
  // above stays.
  p.Op(kOpMov, {Dst(kOutput, 0, 0xC), Imm(0.0f, 0.0f, 0.0f, 1.0f)});
  p.Ret();
  return Shader({{"POSITION", 0, kNone, kFloat32, 0, 0x3, 0x3}}, {{"SV_Position", 0, kPosition, kFloat32, 0, 0xF, 0}},
                p);
}

// Writes one colour to SV_Target0.
inline std::vector<uint8_t> SolidColorPS(float r, float g, float b, float a) {
  Program p(Stage::kPixel);
  p.DclOutput(0);
  p.Op(kOpMov, {Dst(kOutput, 0), Imm(r, g, b, a)});
  p.Ret();
  // The position is listed to match the vertex shader's output; its read mask is 0 because the
  // shader never uses it.
  return Shader({{"SV_Position", 0, kPosition, kFloat32, 0, 0xF, 0}}, {{"SV_Target", 0, kNone, kFloat32, 0, 0xF, 0}},
                p);
}

// 64 threads a group; thread i stores i * multiplier + addend as a uint at byte 4i of the raw UAV u0.
inline std::vector<uint8_t> RawStoreCS(uint32_t multiplier, uint32_t addend) {
  Program p(Stage::kCompute);
  // One temporary is enough: r0.x holds the byte address and r0.y the value.
  p.DclUavRaw(0).DclInput(kThreadId, 0, 0x1).DclTemps(1).DclThreadGroup(64, 1, 1);
  // Raw buffers are addressed in bytes, so the thread number is multiplied by 4: thread 5 writes
  // at byte 20.
  p.Op(kOpIShl, {Dst(kTemp, 0, 0x1), Scalar(kThreadId, 0, 0), Imm(2)});
  // With multiplier 3 and addend 7, thread 5 stores 22. The result wraps at 32 bits.
  p.Op(kOpIMad, {Dst(kTemp, 0, 0x2), Scalar(kThreadId, 0, 0), Imm(multiplier), Imm(addend)});
  p.Op(kOpStoreRaw, {Dst(kUav, 0, 0x1), Scalar(kTemp, 0, 0), Scalar(kTemp, 0, 1)});
  p.Ret();
  // Empty signatures still produce chunks, each with just the 8-byte header and a count of 0.
  return Shader({}, {}, p);
}

// 64 threads a group; thread i copies the uint at byte 4i of the raw SRV t0 to byte 4i of the raw UAV u0, plus
// `addend`.
inline std::vector<uint8_t> RawCopyCS(uint32_t addend) {
  Program p(Stage::kCompute);
  p.DclResourceRaw(0).DclUavRaw(0).DclInput(kThreadId, 0, 0x1).DclTemps(1).DclThreadGroup(64, 1, 1);
  p.Op(kOpIShl, {Dst(kTemp, 0, 0x1), Scalar(kThreadId, 0, 0), Imm(2)});
  // The swizzle repeats the first loaded word, since the mask stores into y. With the default
  // order, y would receive the word at byte 4i + 4.
  p.Op(kOpLdRaw, {Dst(kTemp, 0, 0x2), Scalar(kTemp, 0, 0), Src(kResource, 0, {0, 0, 0, 0})});
  p.Op(kOpIAdd, {Dst(kTemp, 0, 0x2), Scalar(kTemp, 0, 1), Imm(addend)});
  p.Op(kOpStoreRaw, {Dst(kUav, 0, 0x1), Scalar(kTemp, 0, 0), Scalar(kTemp, 0, 1)});
  p.Ret();
  return Shader({}, {}, p);
}

}  // namespace ziv::test::dxbc
