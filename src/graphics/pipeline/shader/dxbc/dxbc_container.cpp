/*
 * Packs finished shader code, its signatures, resource definitions and statistics into one DXBC
 * container and seals it with a checksum. DxbcAssembleShader drives the builder: Begin lays out
 * header and chunk table, each payload is appended to the shared vector between BeginChunk and
 * EndChunk, and Finish completes the header. Positions inside a chunk are byte offsets from its
 * payload, and since the vector moves as it grows, the code keeps indices and not pointers across
 * appends. Finish must come last because the checksum covers nearly the whole container.
 */
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

#include <bit>
#include <cstring>

namespace ziv::graphics {

namespace {

// The additive constants of MD5, one per step, indexed by round * 16 + step.
constexpr uint32_t kMd5Sines[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};
// Rotation amounts with the same indexing; each round repeats its own four. All lie between 4 and
// 23, as RotateLeft requires.
constexpr uint8_t kMd5Shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21,
    6, 10, 15, 21, 6, 10, 15, 21,
};

// `shift` must be 1 to 31, because 0 would shift right by 32, which is undefined.
// RotateLeft(0x80000001, 4) is 0x10 | 0x8 = 0x18.
constexpr uint32_t RotateLeft(uint32_t value, uint32_t shift) { return value << shift | value >> (32 - shift); }

// Writes the lowest byte first whatever the byte order of the host.
void StoreLE(uint8_t* out, uint32_t value) {
  out[0] = uint8_t(value);
  out[1] = uint8_t(value >> 8);
  out[2] = uint8_t(value >> 16);
  out[3] = uint8_t(value >> 24);
}

// Adds the terminating zero, then rounds up to whole words: 3 characters take 4 bytes, 4
// characters take 8, and an empty text takes 4.
uint32_t PaddedStringBytes(std::string_view text) { return uint32_t((text.size() + 1 + 3) & ~size_t(3)); }

}  // namespace

// Sixteen steps of one round, unrolled so that the shifts and message indices are constants. Each step is a
// chain through b; the terms that do not depend on b are added first so that only the last one or two operations
// of the round function wait for it (the first round's two terms share no bit, so their sum is their or, and so
// are the second's).
template <uint32_t kRound>
inline void Md5Round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t m[16]) {
#pragma GCC unroll 16
  for (uint32_t j = 0; j < 16; ++j) {
    uint32_t i = kRound * 16 + j;
    // Picks the message word of the step. The & 15 is a modulo 16: in the second round, step 3
    // uses (5 * 3 + 1) & 15 = 0.
    uint32_t g = kRound == 0 ? j : kRound == 1 ? (5 * j + 1) & 15 : kRound == 2 ? (3 * j + 5) & 15 : (7 * j) & 15;
    uint32_t sum = a + kMd5Sines[i] + m[g];
    if constexpr (kRound == 0) {
      sum += (b & c) + (~b & d);
    } else if constexpr (kRound == 1) {
      sum = sum + (c & ~d) + (b & d);
    } else if constexpr (kRound == 2) {
      // c ^ d doesn't depend on b, so it can be ready before b is.
      sum += b ^ (c ^ d);
    } else {
      sum += c ^ (b | ~d);
    }
    // The values move round by one name, and the order matters: each variable is read before it is
    // overwritten, with b last. After 16 steps, a multiple of four, the names are back in place
    // for the next round.
    a = d;
    d = c;
    c = b;
    b = b + RotateLeft(sum, kMd5Shifts[i]);
  }
}

// Mixes one 64-byte block into `state` in place. Message words are little-endian on all hosts.
void DxbcMd5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  if constexpr (std::endian::native == std::endian::little) {
    // One copy: assembled byte by byte, the words are vectorised into dozens of shuffles per block.
    std::memcpy(m, block, sizeof(m));
  } else {
    for (uint32_t i = 0; i < 16; ++i) {
      m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
             uint32_t(block[i * 4 + 3]) << 24;
    }
  }
  // The rounds work on copies, because the old state is added to the result at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  Md5Round<0>(a, b, c, d, m);
  Md5Round<1>(a, b, c, d, m);
  Md5Round<2>(a, b, c, d, m);
  Md5Round<3>(a, b, c, d, m);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Uses the MD5 state and block transform but its own final padding, so a stock MD5 routine gives a
// different result. Hashing starts at byte 20, after the tag and the checksum field, so the
// contents of that field don't matter.
std::array<uint32_t, 4> ComputeDxbcChecksum(const void* container, size_t size) {
  uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  const auto* bytes = static_cast<const uint8_t*>(container);
  // Without this, the unsigned subtraction below would wrap to a huge length. A shorter input is
  // hashed as empty.
  if (size < 20) {
    size = 20;
  }
  const uint8_t* data = bytes + 20;
  size_t length = size - 20;
  // The part made of full blocks: a length of 200 gives 192, with n = 8 bytes left over.
  size_t whole = length & ~size_t(63);
  for (size_t at = 0; at < whole; at += 64) {
    DxbcMd5Transform(state, data + at);
  }
  size_t n = length - whole;
  uint32_t bits = uint32_t(length * 8);
  // Twice the byte length with the lowest bit set: 200 bytes are 1600 bits, and 1600 >> 2 | 1 =
  // 401.
  uint32_t tail_word = (bits >> 2) | 1;
  uint8_t block[64];
  // One block must hold the 4-byte length, n data bytes, the 0x80 marker and the 4-byte last word,
  // so n can be at most 55. Then the marker lands at byte 59, just before the last word.
  if (n < 56) {
    // The bit length leads the last block and the odd word ends it.
    std::memset(block, 0, sizeof(block));
    StoreLE(block, bits);
    std::memcpy(block + 4, data + whole, n);
    block[4 + n] = 0x80;
    StoreLE(block + 60, tail_word);
    DxbcMd5Transform(state, block);
  } else {
    // With 56 to 63 bytes left, data and marker fill this block and the two length words go into
    // another.
    std::memset(block, 0, sizeof(block));
    std::memcpy(block, data + whole, n);
    block[n] = 0x80;
    DxbcMd5Transform(state, block);
    // Clears the data of the previous block, which must not be hashed twice.
    std::memset(block, 0, sizeof(block));
    StoreLE(block, bits);
    StoreLE(block + 60, tail_word);
    DxbcMd5Transform(state, block);
  }
  return {state[0], state[1], state[2], state[3]};
}

// Appends the text, a zero and 0xAB filler up to a whole word, and returns its byte offset from
// base_dwords. "TEXCOORD" takes 12 bytes: 8 characters, the zero and three filler bytes. The
// vector may move, so fetch pointers into it again afterwards.
uint32_t DxbcAppendString(std::vector<uint32_t>& words, size_t base_dwords, std::string_view text) {
  uint32_t offset = uint32_t((words.size() - base_dwords) * 4);
  uint32_t padded = PaddedStringBytes(text);
  size_t at = words.size();
  words.resize(at + padded / 4);
  auto* out = reinterpret_cast<uint8_t*>(words.data() + at);
  // Fill first, then overwrite with text and zero; what remains is the filler.
  std::memset(out, 0xAB, padded);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return offset;
}

// ---- container ----------------------------------------------------------------------------------------------------

void DxbcContainerBuilder::Begin(uint32_t chunk_count) {
  // The count has to match the BeginChunk calls that follow, as the offset table sits right before
  // the first chunk and can't grow later. Earlier contents of the vector are discarded.
  chunk_count_ = chunk_count;
  chunk_index_ = 0;
  words_->clear();
  words_->resize(kDxbcContainerHeaderDwords + chunk_count, 0);
}

void DxbcContainerBuilder::BeginChunk(uint32_t fourcc) {
  // A single start position is remembered, so chunks can't be nested: each needs its EndChunk
  // before the next begins.
  chunk_start_ = words_->size();
  // Protects the words after the table. A chunk beyond the announced count is still written but
  // gets no table entry.
  if (chunk_index_ < chunk_count_) {
    (*words_)[kDxbcContainerHeaderDwords + chunk_index_] = uint32_t(chunk_start_ * 4);
  }
  ++chunk_index_;
  words_->push_back(fourcc);
  // Placeholder for the payload size, which EndChunk fills in.
  words_->push_back(0);
}

// The size leaves out the tag and the size word: a chunk started at word 20 and ended at word 25
// holds (25 - 20 - 2) * 4 = 12 bytes.
void DxbcContainerBuilder::EndChunk() {
  (*words_)[chunk_start_ + 1] = uint32_t((words_->size() - chunk_start_ - 2) * 4);
}

void DxbcContainerBuilder::Finish() {
  std::vector<uint32_t>& w = *words_;
  w[0] = DxbcFourCC('D', 'X', 'B', 'C');
  w[5] = 1;
  w[6] = uint32_t(w.size() * 4);
  w[7] = chunk_count_;
  // Version, size and chunk count are hashed, so they must be set before this. The checksum words
  // lie in the skipped 20 bytes and can be stored afterwards.
  std::array<uint32_t, 4> checksum = ComputeDxbcChecksum(w.data(), w.size() * 4);
  for (uint32_t i = 0; i < 4; ++i) {
    w[1 + i] = checksum[i];
  }
}

// ---- signatures ---------------------------------------------------------------------------------------------------

void DxbcWriteSignature(std::vector<uint32_t>& words, const DxbcSignatureElement* elements, size_t count) {
  // Name offsets are counted from here, so the signature has to start right at the chunk's
  // payload.
  size_t base = words.size();
  words.push_back(uint32_t(count));
  // Byte offset of the first record, just past the count and this word.
  words.push_back(8);
  size_t element_start = words.size();
  // All records are reserved up front so that the names land behind them.
  words.resize(element_start + count * 6, 0);
  for (size_t i = 0; i < count; ++i) {
    const DxbcSignatureElement& e = elements[i];
    // Equal names share one string, as the reference compiler lays them out.
    uint32_t name_offset = 0;
    for (size_t j = 0; j < i; ++j) {
      if (elements[j].name == e.name) {
        // Element j comes before i, so its record is already filled in.
        name_offset = words[element_start + j * 6];
        break;
      }
    }
    // 0 can mean "not found" because the count occupies offset 0 and no name can start there.
    if (!name_offset) {
      name_offset = DxbcAppendString(words, base, e.name);
    }
    // Fetched after the append, which may have moved the vector.
    uint32_t* record = words.data() + element_start + i * 6;
    record[0] = name_offset;
    record[1] = e.semantic_index;
    record[2] = e.system_value;
    record[3] = uint32_t(e.component_type);
    record[4] = e.reg;
    // Mask 0xF with read/write mask 0x3 is stored as 0x030F.
    record[5] = uint32_t(e.mask) | uint32_t(e.read_write_mask) << 8;
  }
}

// ---- resource definitions -----------------------------------------------------------------------------------------

void DxbcWriteRdef(std::vector<uint32_t>& words, const DxbcRdef& rdef) {
  size_t base = words.size();
  auto offset_here = [&]() { return uint32_t((words.size() - base) * 4); };

  // Header: 15 words, the creator after it; then the type table, the variables, the constant buffers and the
  // bindings, and all their names at the end.
  words.resize(base + 15, 0);
  // Looks the word up again on each call, so it stays right after the vector has grown. Don't keep
  // the returned reference across an append.
  auto header = [&](uint32_t i) -> uint32_t& { return words[base + i]; };
  header(0) = rdef.constant_buffer_count;
  header(2) = rdef.binding_count;
  header(4) = 0x0501u | uint32_t(rdef.program_type) << 16;
  header(5) = 0x100;  // no-preshader flag of the reference compiler's output
  // Shader model 5.1 reflection: its own tag (the 5.0 tag reversed) and 40-byte bindings with space and range id.
  header(7) = DxbcFourCC('1', '1', 'D', 'R');
  header(8) = 60;  // header size
  header(9) = 24;  // constant-buffer record
  // The record sizes here are the strides of the tables below in bytes, 6 words being 24; change
  // them together.
  header(10) = 40;  // binding record (shader model 5.1)
  header(11) = 40;  // variable record
  header(12) = 36;  // type record
  header(13) = 12;  // member record
  header(14) = 0;   // interface slots

  // The right side of an assignment is evaluated first since C++17, so header(6) is looked up
  // after the append has moved the vector.
  header(6) = DxbcAppendString(words, base, rdef.creator);

  // Types: 9 words each.
  size_t type_table = words.size();
  auto type_offset = [&](uint32_t i) { return uint32_t((type_table - base) * 4 + i * 36); };
  words.resize(type_table + size_t(rdef.type_count) * 9, 0);
  for (uint32_t i = 0; i < rdef.type_count; ++i) {
    const DxbcRdefType& t = rdef.types[i];
    uint32_t* record = words.data() + type_table + i * 9;
    record[0] = uint32_t(t.variable_class) | uint32_t(t.variable_type) << 16;
    record[1] = uint32_t(t.rows) | uint32_t(t.columns) << 16;
    // The high half is the member count and stays 0, so structures aren't described.
    record[2] = uint32_t(t.elements);  // members 0
  }

  // Variables of each constant buffer, one after another: 10 words each.
  size_t variable_table = words.size();
  uint32_t variable_count = 0;
  // The total is needed first, because the variables of all buffers share one table.
  for (uint32_t b = 0; b < rdef.constant_buffer_count; ++b) variable_count += rdef.constant_buffers[b].variable_count;
  words.resize(variable_table + size_t(variable_count) * 10, 0);
  {
    // A raw pointer is fine here as nothing is appended within the loops. It runs on from one
    // buffer to the next.
    uint32_t* record = words.data() + variable_table;
    for (uint32_t b = 0; b < rdef.constant_buffer_count; ++b) {
      const DxbcRdefConstantBuffer& cb = rdef.constant_buffers[b];
      for (uint32_t v = 0; v < cb.variable_count; ++v, record += 10) {
        const DxbcRdefVariable& var = cb.variables[v];
        record[1] = var.offset;
        record[2] = var.size;
        record[3] = var.used ? 2u : 0u;
        // 2 is D3D_SVF_USED.
        record[4] = var.type < rdef.type_count ? type_offset(var.type) : 0;
        // A type index outside the table yields offset 0.
        record[5] = 0;
        // No default value. The next four words are start and size of the texture and sampler
        // ranges, with all ones as the start when there is none.
        record[6] = ~0u;
        record[7] = 0;
        record[8] = ~0u;
        record[9] = 0;
      }
    }
  }

  // Constant buffers: 6 words each.
  header(1) = rdef.constant_buffer_count ? offset_here() : 0;
  size_t cb_table = words.size();
  words.resize(cb_table + size_t(rdef.constant_buffer_count) * 6, 0);
  uint32_t variables_at = uint32_t((variable_table - base) * 4);
  for (uint32_t b = 0; b < rdef.constant_buffer_count; ++b) {
    const DxbcRdefConstantBuffer& cb = rdef.constant_buffers[b];
    uint32_t* record = words.data() + cb_table + b * 6;
    record[1] = cb.variable_count;
    record[2] = variables_at;
    // A variable record is 40 bytes, so after a buffer with 3 variables the next buffer's begin
    // 120 bytes further on.
    variables_at += cb.variable_count * 40;
    record[3] = cb.size;
  }

  // Bindings: 10 words each.
  header(3) = rdef.binding_count ? offset_here() : 0;
  size_t binding_table = words.size();
  words.resize(binding_table + size_t(rdef.binding_count) * 10, 0);
  for (uint32_t i = 0; i < rdef.binding_count; ++i) {
    const DxbcRdefBinding& binding = rdef.bindings[i];
    uint32_t* record = words.data() + binding_table + i * 10;
    record[1] = binding.input_type;
    record[2] = binding.return_type;
    record[3] = binding.dimension;
    record[4] = binding.sample_count;
    record[5] = binding.bind_point;
    record[6] = binding.bind_count;
    record[7] = binding.flags;
    record[8] = binding.space;
    record[9] = binding.id;
  }

  // The names, in the order of the records (the vector may move while they are appended).
  for (uint32_t i = 0; i < rdef.type_count; ++i) {
    // An array reuses the name of its element type.
    uint32_t name_offset = 0;
    // Stops at the first type with an equal name; its offset in word 8 was stored in an earlier
    // pass.
    for (uint32_t j = 0; j < i && !name_offset; ++j) {
      if (rdef.types[j].name == rdef.types[i].name) name_offset = words[type_table + j * 9 + 8];
    }
    if (!name_offset) name_offset = DxbcAppendString(words, base, rdef.types[i].name);
    words[type_table + i * 9 + 8] = name_offset;
  }
  // Steps through the table in the order in which it was filled, so each name meets its own
  // record.
  size_t variable = variable_table;
  for (uint32_t b = 0; b < rdef.constant_buffer_count; ++b) {
    const DxbcRdefConstantBuffer& cb = rdef.constant_buffers[b];
    for (uint32_t v = 0; v < cb.variable_count; ++v, variable += 10) {
      uint32_t name_offset = DxbcAppendString(words, base, cb.variables[v].name);
      words[variable] = name_offset;
    }
  }
  for (uint32_t b = 0; b < rdef.constant_buffer_count; ++b) {
    uint32_t name_offset = DxbcAppendString(words, base, rdef.constant_buffers[b].name);
    words[cb_table + b * 6] = name_offset;
  }
  for (uint32_t i = 0; i < rdef.binding_count; ++i) {
    uint32_t name_offset = DxbcAppendString(words, base, rdef.bindings[i].name);
    words[binding_table + i * 10] = name_offset;
  }
}

std::vector<uint32_t> DxbcAssembleShader(const DxbcShaderParts& parts) {
  const bool patch_constants = !parts.patch_constants.empty();
  std::vector<uint32_t> words;
  DxbcContainerBuilder builder(&words);
  // Five chunks are written for any shader: RDEF, ISGN, OSGN, SHEX and STAT. Each optional one is
  // counted under the same condition that writes it below; a new chunk must be added in both
  // places.
  builder.Begin(5 + (patch_constants ? 1 : 0) + (parts.feature_flags ? 1 : 0));
  builder.BeginChunk(DxbcFourCC('R', 'D', 'E', 'F'));
  DxbcWriteRdef(words, parts.rdef);
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('I', 'S', 'G', 'N'));
  DxbcWriteSignature(words, parts.inputs.data(), parts.inputs.size());
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('O', 'S', 'G', 'N'));
  DxbcWriteSignature(words, parts.outputs.data(), parts.outputs.size());
  builder.EndChunk();
  if (patch_constants) {
    builder.BeginChunk(DxbcFourCC('P', 'C', 'S', 'G'));
    DxbcWriteSignature(words, parts.patch_constants.data(), parts.patch_constants.size());
    builder.EndChunk();
  }
  builder.BeginChunk(DxbcFourCC('S', 'H', 'E', 'X'));
  words.push_back(parts.version);
  // The length includes the version and this word itself: 10 words of code give 12.
  words.push_back(uint32_t(parts.code.size() + 2));
  words.insert(words.end(), parts.code.begin(), parts.code.end());
  builder.EndChunk();
  // Tests whether flags were supplied, not their value, so supplied flags of 0 still get a chunk.
  if (parts.feature_flags) {
    builder.BeginChunk(DxbcFourCC('S', 'F', 'I', '0'));
    // A 64-bit value as two words, low half first.
    words.push_back(uint32_t(*parts.feature_flags));
    words.push_back(uint32_t(*parts.feature_flags >> 32));
    builder.EndChunk();
  }
  builder.BeginChunk(DxbcFourCC('S', 'T', 'A', 'T'));
  // Copies the 37 counters word for word, relying on DxbcStatistics having the chunk's layout.
  const uint32_t* statistics = reinterpret_cast<const uint32_t*>(&parts.statistics);
  words.insert(words.end(), statistics, statistics + sizeof(parts.statistics) / 4);
  builder.EndChunk();
  builder.Finish();
  return words;
}

// Fills in the parts for a compute shader and leaves layout, chunk order and checksum to
// DxbcAssembleShader.
std::vector<uint32_t> DxbcBuildComputeContainer(const DxbcRdef& rdef, const std::vector<uint32_t>& code,
                                                const DxbcStatistics& statistics) {
  DxbcShaderParts parts;
  parts.version = kDxbcVersionCompute51;
  parts.rdef = rdef;
  parts.code = code;
  parts.statistics = statistics;
  parts.feature_flags = 0;
  return DxbcAssembleShader(parts);
}

}  // namespace ziv::graphics
