/*
 * Turns the raw bytes of one shader container into a XenosShaderContainer, throwing
 * TranslationError at the first offset, count or value it cannot accept. `read` takes the header
 * first, then the constant table, the self-defined values, the shader header with its element and
 * interpolator words, and last the microcode range. BigEndianBytes does the bounds checks during
 * that pass, and `microcodeSlot` makes its own against the stored size. Numeric fields are copied
 * into host order, but constant names and the microcode pointer still refer to the caller's
 * buffer, which must outlive the container.
 */
#include "xenos_shader_container.h"

#include <fmt/format.h>

namespace shadesmith {

// Each location equals the row's position in the table, and no usage and index pair appears twice,
// so the first match in findInterpolator is the only one.
const Interpolator kInterpolators[kInterpolatorCount] = {
    {kTexCoord, 0, 0},   {kTexCoord, 1, 1},   {kTexCoord, 2, 2},   {kTexCoord, 3, 3},   {kTexCoord, 4, 4},
    {kTexCoord, 5, 5},   {kTexCoord, 6, 6},   {kTexCoord, 7, 7},   {kTexCoord, 8, 8},   {kTexCoord, 9, 9},
    {kTexCoord, 10, 10}, {kTexCoord, 11, 11}, {kTexCoord, 12, 12}, {kTexCoord, 13, 13}, {kTexCoord, 14, 14},
    {kTexCoord, 15, 15}, {kColor, 0, 16},     {kColor, 1, 17},     {kNormal, 0, 18},    {kNormal, 1, 19},
};

const Interpolator* findInterpolator(uint32_t usage, uint32_t index) {
  for (const Interpolator& interpolator : kInterpolators) {
    if (interpolator.usage == usage && interpolator.index == index) return &interpolator;
  }
  return nullptr;
}

namespace {

// A name of exactly 256 characters is still accepted; 257 is refused.
constexpr size_t kMaxConstantNameLength = 256;

// Big-endian reads that refuse to leave the buffer. Offsets are 64-bit so that sums of 32-bit fields cannot wrap.
class BigEndianBytes {
 public:
  BigEndianBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The first test must come before the subtraction, which would otherwise wrap for an offset past
  // the end. With 100 bytes, offset 96 and length 4 pass, while offset 97 leaves 3 bytes and
  // throws. `what` only supplies the error text.
  void require(uint64_t offset, uint64_t length, std::string_view what) const {
    if (offset > size_ || length > size_ - offset) throw TranslationError(fmt::format("{} outside the container", what));
  }
  uint8_t u8(uint64_t offset, std::string_view what) const {
    require(offset, 1, what);
    return data_[offset];
  }
  uint16_t u16(uint64_t offset, std::string_view what) const {
    require(offset, 2, what);
    return static_cast<uint16_t>(data_[offset] << 8 | data_[offset + 1]);
  }
  uint32_t u32(uint64_t offset, std::string_view what) const {
    require(offset, 4, what);
    const uint8_t* p = data_ + offset;
    // Each byte is widened before shifting because a plain uint8_t promotes to int, where a top
    // byte of 0x80 or more would shift into the sign bit. Building the word from bytes also works
    // at unaligned offsets and on a host of either byte order.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
  // A NUL-terminated name; the terminator must lie inside the buffer.
  std::string_view cstring(uint64_t offset, std::string_view what) const {
    // An offset equal to the size passes this check, but the loop then has nothing to scan and the
    // name is reported as not terminated.
    require(offset, 0, what);
    for (uint64_t end = offset; end < size_; ++end) {
      if (data_[end] == 0) return {reinterpret_cast<const char*>(data_ + offset), size_t(end - offset)};
    }
    throw TranslationError(fmt::format("{} not terminated inside the container", what));
  }
  // Makes no check itself, so the range must have gone through `require` first.
  const uint8_t* at(uint64_t offset) const { return data_ + offset; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Constant names become preprocessor names in the generated text, so anything but a plain identifier could
// change what the shader compiler reads.
bool isIdentifier(std::string_view name) {
  // An empty name is refused here, and a digit is accepted only after the first character: "a1"
  // passes, "1a" does not.
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Offset zero means the container has no constant table, which leaves `constants` empty and is not
// an error.
void readConstantTable(const BigEndianBytes& bytes, uint32_t tableOffset, XenosShaderContainer& container) {
  if (tableOffset == 0) return;
  // Offsets stored in the table count from four bytes past its start. For a table at 0x100 the
  // base is 0x104, the count is at 0x110 and the record offset at 0x114.
  const uint64_t base = uint64_t(tableOffset) + 4;
  const uint32_t count = bytes.u32(base + 12, "constant table");
  const uint32_t infoOffset = bytes.u32(base + 16, "constant table");
  // This has to precede the reserve: a corrupt count then fails as out of bounds instead of asking
  // for a huge allocation.
  bytes.require(base + infoOffset, uint64_t(count) * 20, "constant records");
  container.constants.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t record = base + infoOffset + uint64_t(i) * 20;
    ConstantInfo info;
    const uint16_t set = bytes.u16(record + 4, "constant record");
    // Only the four register sets declare anything; a constant of any other set is skipped with its name.
    if (set > uint16_t(RegisterSet::Sampler)) continue;
    // The name offset is relative to `base`, as the record offset is, not to the start of the
    // container.
    info.name = bytes.cstring(base + bytes.u32(record, "constant record"), fmt::format("name of constant {}", i));
    info.registerIndex = bytes.u16(record + 6, "constant record");
    info.registerCount = bytes.u16(record + 8, "constant record");
    info.registerSet = RegisterSet(set);
    if (!isIdentifier(info.name)) throw TranslationError(fmt::format("constant {} has a name that is not an identifier", i));
    // Compiled shaders name their constants briefly; the text passes match lines by regular expression, which a
    // line of unbounded length would make unbounded too.
    if (info.name.size() > kMaxConstantNameLength) throw TranslationError(fmt::format("constant {} has a name of {} characters", i, info.name.size()));
    // The generated layout has 256 float registers, 16 texture and sampler slots per kind and 128 boolean bits
    // per stage; a constant outside them would read another constant's data.
    if (info.registerSet == RegisterSet::Float4 && info.registerIndex >= 256)
      throw TranslationError(fmt::format("float constant {} at register {}", info.name, info.registerIndex));
    if (info.registerSet == RegisterSet::Sampler && info.registerIndex >= 16)
      throw TranslationError(fmt::format("sampler {} at slot {}", info.name, info.registerIndex));
    if (info.registerSet == RegisterSet::Bool && info.registerIndex >= 128)
      throw TranslationError(fmt::format("bool constant {} at bit {}", info.name, info.registerIndex));
    container.constants.push_back(info);
  }
}

// Reads two lists stored back to back, floats and then integers, each ended by a zero word. An
// unterminated list cannot loop forever, since every pass advances the record and the read past
// the end throws.
void readDefinitions(const BigEndianBytes& bytes, uint32_t tableOffset, uint32_t dataOffset,
                     XenosShaderContainer& container) {
  if (tableOffset == 0) return;
  uint64_t record = uint64_t(tableOffset) + 20;
  while (bytes.u32(record, "float definition") != 0) {
    FloatDefinition definition;
    definition.firstRegister = bytes.u16(record, "float definition");
    definition.count = bytes.u16(record + 2, "float definition");
    // Float values lie apart from their record, at an offset from the data section, so each record
    // has a fixed size of 8 bytes.
    const uint64_t values = uint64_t(dataOffset) + bytes.u32(record + 4, "float definition");
    // The count is in single floats and is rounded up to whole registers. A count of 5 gives 2
    // registers, so 32 bytes are checked and 8 words stored.
    const uint64_t registers = (uint64_t(definition.count) + 3) / 4;
    if (container.isPixelShader && definition.firstRegister < 256)
      throw TranslationError(fmt::format("pixel float definition at register {}", definition.firstRegister));
    bytes.require(values, registers * 16, "float definition values");
    definition.words.resize(registers * 4);
    // The range was checked above, so this read cannot throw and needs no label.
    for (uint64_t w = 0; w < definition.words.size(); ++w) definition.words[w] = bytes.u32(values + w * 4, "");
    container.floatDefinitions.push_back(std::move(definition));
    record += 8;
  }
  // Steps over the zero word that ended the float list; the integer list begins right after it.
  record += 4;
  while (bytes.u32(record, "integer definition") != 0) {
    IntegerDefinition definition;
    definition.firstRegister = bytes.u16(record, "integer definition");
    const uint16_t count = bytes.u16(record + 2, "integer definition");
    bytes.require(record, 8 + uint64_t(count) * 4, "integer definition");
    // Loop constant numbers count from register 8992, four registers each; one below would not be a name.
    if ((int(definition.firstRegister) - 8992) / 4 < 0)
      throw TranslationError(fmt::format("integer definition at register {}", definition.firstRegister));
    // Integer values sit inline after the register and count, so the record's length varies with
    // its count.
    for (uint16_t v = 0; v < count; ++v) definition.values.push_back(bytes.u32(record + 4 + v * 4u, ""));
    container.integerDefinitions.push_back(std::move(definition));
    record += 8 + uint64_t(count) * 4;
  }
}

void checkInterpolator(uint32_t word, uint32_t ordinal) {
  // The low four bits are the index and the next four the usage. A word ending in 0xA1 is usage 10
  // (kColor), index 1, which the signature has at location 17.
  const uint32_t index = word & 0xF;
  const uint32_t usage = (word >> 4) & 0xF;
  if (!findInterpolator(usage, index))
    throw TranslationError(fmt::format("interpolator {} has usage {} index {}, which the signature lacks", ordinal, usage, index));
}

}  // namespace

XenosShaderContainer XenosShaderContainer::read(const uint8_t* data, size_t size) {
  const BigEndianBytes bytes(data, size);
  XenosShaderContainer container;
  const uint32_t flags = bytes.u32(0, "container header");
  // Only the upper 24 bits must match the tag. Bit 0 of the low byte selects the stage: 0x102A1100
  // is a pixel shader, 0x102A1101 a vertex shader.
  if ((flags & 0xFFFFFF00u) != kFlagsTag) throw TranslationError(fmt::format("bad container flags 0x{:X}", flags));
  // Must be set before readDefinitions runs, because its register check depends on the stage.
  container.isPixelShader = (flags & 1) == 0;
  const uint32_t dataOffset = bytes.u32(4, "container header");
  const uint32_t constantTableOffset = bytes.u32(16, "container header");
  const uint32_t definitionTableOffset = bytes.u32(20, "container header");
  // Held in 64 bits so that the field offsets added below cannot wrap.
  const uint64_t shader = bytes.u32(24, "container header");

  readConstantTable(bytes, constantTableOffset, container);
  readDefinitions(bytes, definitionTableOffset, dataOffset, container);

  const uint32_t microcodeOffset = bytes.u32(shader, "shader header");
  container.microcodeSize = bytes.u32(shader + 4, "shader header");
  container.interpolatorInfo = bytes.u32(shader + 20, "shader header");
  // Taken from bits 5 to 9 of the info word just stored, so it is at most 31; an info word of 0x60
  // gives 3.
  const uint32_t interpolators = container.interpolatorCount();
  uint64_t interpolatorWords;
  if (container.isPixelShader) {
    container.positionRegister = bytes.u8(shader + 14, "shader header");
    container.outputMask = bytes.u8(shader + 31, "shader header");
    interpolatorWords = shader + 32;
  } else {
    const uint32_t elementStart = bytes.u32(shader + 24, "shader header");
    const uint32_t elementCount = bytes.u32(shader + 28, "shader header");
    // The start is counted in words from byte 36 of the shader header, and the interpolator words
    // follow the last element. With start 2 and count 3, elements begin at byte 44 and
    // interpolators at byte 56.
    const uint64_t elements = shader + 36 + uint64_t(elementStart) * 4;
    bytes.require(elements, uint64_t(elementCount) * 4, "vertex elements");
    for (uint32_t i = 0; i < elementCount; ++i) {
      const uint32_t word = bytes.u32(elements + i * 4ull, "");
      // The usage is in bits 12 to 15 and can encode 14 and 15, which have no entry in the usage
      // name tables. Refusing them keeps a stored word's usage a valid index into those tables.
      if (((word >> 12) & 0xF) >= kUsageCount)
        throw TranslationError(fmt::format("vertex element {} has usage {}", i, (word >> 12) & 0xF));
      container.vertexElementWords.push_back(word);
    }
    interpolatorWords = elements + uint64_t(elementCount) * 4;
  }
  bytes.require(interpolatorWords, uint64_t(interpolators) * 4, "interpolators");
  for (uint32_t i = 0; i < interpolators; ++i) {
    const uint32_t word = bytes.u32(interpolatorWords + i * 4ull, "");
    // A pixel shader reads every interpolator it lists, so each must be one of the signature's. A vertex shader's
    // interpolator outside the signature gets no output name; only an export to it is refused (at the export).
    if (container.isPixelShader) checkInterpolator(word, i);
    container.interpolatorWords.push_back(word);
  }

  // The microcode offset is relative to the data section, like the float value offsets.
  const uint64_t microcode = uint64_t(dataOffset) + microcodeOffset;
  bytes.require(microcode, container.microcodeSize, "microcode");
  container.microcode = bytes.at(microcode);
  return container;
}

// Matches a name in any register set; use the overload below when the same name could appear in
// more than one.
bool XenosShaderContainer::hasConstant(std::string_view name) const {
  for (const ConstantInfo& constant : constants) {
    if (constant.name == name) return true;
  }
  return false;
}

bool XenosShaderContainer::hasConstant(std::string_view name, RegisterSet set) const {
  for (const ConstantInfo& constant : constants) {
    if (constant.name == name && constant.registerSet == set) return true;
  }
  return false;
}

// A slot must fit completely. With 40 bytes of microcode, slots 0 to 2 are readable, while slot 3
// starts at byte 36 with only 4 bytes left and throws. On a default-constructed container slot 0
// throws before the null pointer is used.
void XenosShaderContainer::microcodeSlot(uint64_t slot, uint32_t words[3]) const {
  const uint64_t offset = slot * kMicrocodeSlotBytes;
  if (offset > microcodeSize || kMicrocodeSlotBytes > microcodeSize - offset)
    throw TranslationError(fmt::format("microcode slot {} outside the microcode", slot));
  const uint8_t* p = microcode + offset;
  for (int i = 0; i < 3; ++i, p += 4) words[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace shadesmith
