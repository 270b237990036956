/*
 * Builds, word by word, a DXBC container with a geometry shader that turns one point, rectangle or
 * quad into a four-vertex triangle strip. The key is first turned into a register layout, and the
 * signatures, declarations and instructions are all derived from that layout, so they have to
 * change together. Instructions go into a separate buffer while the writer gathers statistics. The
 * container is assembled afterwards, because SHEX needs the code length and STAT the final counts.
 * The generated shader runs its cull tests first, then emits the vertices, then cuts the strip.
 */
#include "graphics/pipeline/shader/expansion_geometry_shader.h"

#include <string>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

namespace ziv::graphics {

namespace {

// Tokens the writer has no emitter for.
constexpr uint32_t kOpcodeDclGsOutputPrimitiveTopology = 92;
constexpr uint32_t kOpcodeDclGsInputPrimitive = 93;
// These values go in from bit 11 of their declaration tokens. Quads use the line-adjacency
// primitive because it delivers four vertices at once.
constexpr uint32_t kPrimitivePoint = 1, kPrimitiveTriangle = 3, kPrimitiveLineAdjacency = 6;
constexpr uint32_t kTopologyTriangleStrip = 5;

// Register layout of one vertex, shared by the input and output sides.
struct Layout {
  uint32_t interpolators = 0;
  uint32_t clip = 0;  // clip distances
  uint32_t cull = 0;  // cull distances, after the clip distances
  bool point_size = false;
  // Adds an output register that has no input counterpart, so position and clip distances sit one
  // register higher on the output side than on the input side.
  bool sprite = false;
  uint32_t position_in = 0;
  uint32_t distances_in = 0;
  uint32_t point_size_in = 0;
  // Rounds up to whole registers: 5 distances take (5 + 3) / 4 = 2. With no distances the result
  // is 0, and the point size moves up to distances_in.
  uint32_t distance_registers() const { return (clip + cull + 3) / 4; }
  uint32_t sprite_out = 0;
  uint32_t position_out = 0;
  uint32_t clip_out = 0;
};

// Inputs are packed as interpolators, position, distances, point size; outputs as interpolators,
// sprite coordinate, position, clip distances. For a point with 2 interpolators, 3 clipping
// planes, the vertex kill, a point size and sprite coordinates, the inputs are position 2,
// distances 3, point size 4, and the outputs are sprite 2, position 3, clip 4. The input order has
// to agree with the registers the preceding shader stage writes.
Layout MakeLayout(GeometryShaderKey key) {
  Layout l;
  l.interpolators = key.interpolator_count();
  const uint32_t planes = key.user_clip_plane_count();
  // The user planes either clip or cull, so their count goes to one of the two fields. The vertex
  // kill adds a cull distance behind them: 4 culling planes with the kill give clip 0 and cull 5,
  // hence two registers.
  l.clip = key.user_clip_plane_cull() ? 0 : planes;
  l.cull = (key.user_clip_plane_cull() ? planes : 0) + (key.has_vertex_kill_and() ? 1 : 0);
  l.point_size = key.has_point_size();
  l.sprite = key.type() == 1 && key.has_point_coordinates();
  l.position_in = l.interpolators;
  l.distances_in = l.position_in + 1;
  l.point_size_in = l.distances_in + l.distance_registers();
  l.sprite_out = l.interpolators;
  l.position_out = l.interpolators + (l.sprite ? 1 : 0);
  l.clip_out = l.position_out + 1;
  return l;
}

// Mask of count components starting at first: (1, 2) gives ((1 << 2) - 1) << 1 = 0b0110. The sum
// of both must stay within the 4 components of a register.
uint8_t ComponentMask(uint32_t first, uint32_t count) { return uint8_t(((1u << count) - 1) << first); }

// Signature elements of the distances in register r: clip components, then cull components.
void AddDistanceElements(std::vector<DxbcSignatureElement>& elements, const Layout& l, uint32_t base_reg, bool with_cull,
                         uint32_t& clip_index, uint32_t& cull_index) {
  // With clip 5 and cull 1, register 0 yields a clip element with mask 0xF, and register 1 a clip
  // element with mask 0x1 plus a cull element with mask 0x2. The semantic indices count elements,
  // not single distances.
  for (uint32_t r = 0; r < l.distance_registers(); ++r) {
    const uint32_t first = r * 4;
    const uint32_t clip_here = first < l.clip ? std::min(4u, l.clip - first) : 0;
    // The unsigned subtraction cannot wrap, because the loop bound keeps first below the total
    // number of distances.
    const uint32_t total_here = std::min(4u, l.clip + l.cull - first);
    if (clip_here) {
      elements.push_back({"SV_ClipDistance", clip_index++, uint32_t(DxbcName::kClipDistance), DxbcComponentType::kFloat32,
                          base_reg + r, ComponentMask(0, clip_here), ComponentMask(0, clip_here)});
    }
    if (with_cull && total_here > clip_here) {
      elements.push_back({"SV_CullDistance", cull_index++, uint32_t(DxbcName::kCullDistance), DxbcComponentType::kFloat32,
                          base_reg + r, ComponentMask(clip_here, total_here - clip_here),
                          ComponentMask(clip_here, total_here - clip_here)});
    }
  }
}

// OSG5: like OSGN, with the stream before each 24-byte element.
void WriteOutputSignature5(std::vector<uint32_t>& words, const std::vector<DxbcSignatureElement>& elements) {
  const size_t base = words.size();
  words.push_back(uint32_t(elements.size()));
  // Byte offset of the first record, which follows the two header words.
  words.push_back(8);
  const size_t records = words.size();
  words.resize(records + elements.size() * 7);
  for (size_t i = 0; i < elements.size(); ++i) {
    const DxbcSignatureElement& e = elements[i];
    uint32_t* r = words.data() + records + i * 7;
    r[0] = 0;  // stream
    r[2] = e.semantic_index;
    r[3] = e.system_value;
    r[4] = uint32_t(e.component_type);
    r[5] = e.reg;
    r[6] = uint32_t(e.mask) | uint32_t(e.read_write_mask) << 8;
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    // Names are appended in a second pass, once all the records are in place, because growing the
    // vector would invalidate the record pointer used above. The right side of the assignment is
    // evaluated before words is indexed, so the offset lands in the vector's current storage.
    words[records + i * 7 + 1] = DxbcAppendString(words, base, elements[i].name);
  }
}

// Geometry shader inputs are indexed twice, by vertex and then by register.
DxbcSrcOperand In(uint32_t vertex, uint32_t reg, uint32_t swizzle = kDxbcSwizzleXYZW) {
  return DxbcSrcOperand::Indexed(DxbcOperandType::kInput, 2, vertex, reg, {}, swizzle);
}

}  // namespace

std::vector<uint32_t> GenerateExpansionGeometryShader(GeometryShaderKey key) {
  const uint32_t type = key.type();
  if (!type) return {};
  const Layout l = MakeLayout(key);
  // Also the array size in every input register declaration below.
  const uint32_t vertex_count = type == 1 ? 1 : type == 2 ? 3 : 4;

  // Signatures.
  std::vector<DxbcSignatureElement> inputs, outputs;
  for (uint32_t i = 0; i < l.interpolators; ++i) {
    inputs.push_back({"TEXCOORD", i, 0, DxbcComponentType::kFloat32, i, 0xF, 0xF});
    // In an output signature the last field marks components that are not written: 0 here, and 0xC
    // for the sprite coordinate, which fills x and y. In an input signature the same field marks
    // components that are read.
    outputs.push_back({"TEXCOORD", i, 0, DxbcComponentType::kFloat32, i, 0xF, 0});
  }
  inputs.push_back({"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, l.position_in, 0xF, 0xF});
  uint32_t clip_index = 0, cull_index = 0;
  AddDistanceElements(inputs, l, l.distances_in, true, clip_index, cull_index);
  if (l.point_size) inputs.push_back({"XEPSIZE", 0, 0, DxbcComponentType::kFloat32, l.point_size_in, 0x1, 0x1});
  if (l.sprite) outputs.push_back({"XESPRITETEXCOORD", 0, 0, DxbcComponentType::kFloat32, l.sprite_out, 0x3, 0xC});
  outputs.push_back({"SV_Position", 0, uint32_t(DxbcName::kPosition), DxbcComponentType::kFloat32, l.position_out, 0xF, 0});
  // Semantic indices start again at 0, since the output signature is numbered independently of the
  // input signature.
  clip_index = cull_index = 0;
  AddDistanceElements(outputs, l, l.clip_out, false, clip_index, cull_index);
  // AddDistanceElements sets the last field equal to the mask, as inputs need it. For outputs that
  // would declare the clip distances unwritten, so it is cleared.
  for (DxbcSignatureElement& e : outputs) {
    if (e.system_value == uint32_t(DxbcName::kClipDistance)) e.read_write_mask = 0;
  }

  // Code.
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  const bool points = type == 1;
  // The point constants are in register 10, so 11 registers are declared, matching the 176 bytes
  // given in the RDEF chunk.
  if (points) a.EmitDclConstantBuffer(0, 0, 0, 11, false, 0);
  for (uint32_t i = 0; i < l.interpolators; ++i) {
    a.EmitDclInput(DxbcDestOperand::Indexed(DxbcOperandType::kInput, 0xF, 2, vertex_count, i));
  }
  a.EmitDclInputSiv(DxbcDestOperand::Indexed(DxbcOperandType::kInput, 0xF, 2, vertex_count, l.position_in),
                    DxbcName::kPosition);
  // One declaration per signature element: clip and cull distances sharing a register are two.
  for (const DxbcSignatureElement& e : inputs) {
    if (e.system_value != uint32_t(DxbcName::kClipDistance) && e.system_value != uint32_t(DxbcName::kCullDistance)) continue;
    a.EmitDclInput(DxbcDestOperand::Indexed(DxbcOperandType::kInput, e.mask, 2, vertex_count, e.reg));
  }
  if (l.point_size) {
    a.EmitDclInput(DxbcDestOperand::Indexed(DxbcOperandType::kInput, 0x1, 2, vertex_count, l.point_size_in));
  }
  // r0 holds the cull result and later the half extent or a partial sum; r1 holds the copied
  // distance register and later the corner offset. The uses don't overlap in time.
  a.EmitDclTemps(2);
  // The token combines the opcode, the primitive from bit 11 and its own length of one word from
  // bit 24.
  code.push_back(kOpcodeDclGsInputPrimitive | (type == 1   ? kPrimitivePoint
                                               : type == 2 ? kPrimitiveTriangle
                                                           : kPrimitiveLineAdjacency)
                                                  << 11 |
                 1u << 24);
  a.EmitDclStream(0);
  code.push_back(kOpcodeDclGsOutputPrimitiveTopology | kTopologyTriangleStrip << 11 | 1u << 24);
  for (uint32_t i = 0; i < l.interpolators; ++i) a.EmitDclOutput(DxbcDestOperand::O(i));
  if (l.sprite) a.EmitDclOutput(DxbcDestOperand::O(l.sprite_out, 0x3));
  a.EmitDclOutputSiv(DxbcDestOperand::O(l.position_out), DxbcName::kPosition);
  // Cull distances are not passed on, because the shader tests them itself below.
  for (uint32_t r = 0; r * 4 < l.clip; ++r) {
    a.EmitDclOutputSiv(DxbcDestOperand::O(l.clip_out + r, ComponentMask(0, std::min(4u, l.clip - r * 4))),
                       DxbcName::kClipDistance);
  }
  // All three expansions emit exactly four vertices; emitting more would require raising this
  // limit.
  a.EmitDclMaxOutputVertexCount(4);

  // A primitive whose cull distance is negative at every vertex is dropped.
  // Each distance is read through a copy of its whole register: vkd3d 1.2 mistranslates a single-component read
  // of a register that holds both clip and cull distances.
  for (uint32_t c = l.clip; c < l.clip + l.cull; ++c) {
    // With clip 5 and cull 1, c is 5: the second distance register, component y, copied with mask
    // 0b0011 so that the clip distance beside it is included.
    const uint32_t reg = l.distances_in + c / 4, component = c % 4;
    const uint32_t in_mask = ComponentMask(0, std::min(4u, l.clip + l.cull - (c / 4) * 4));
    a.EmitMov(DxbcDestOperand::R(1, in_mask), In(0, reg));
    a.EmitDestSrcSrc(DxbcOpcode::kLT, DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::R(1, DxbcSwizzleReplicate(component)),
                     DxbcSrcOperand::LF(0.0f));
    for (uint32_t v = 1; v < vertex_count; ++v) {
      a.EmitMov(DxbcDestOperand::R(1, in_mask), In(v, reg));
      a.EmitDestSrcSrc(DxbcOpcode::kLT, DxbcDestOperand::R(0, kDxbcMaskY), DxbcSrcOperand::R(1, DxbcSwizzleReplicate(component)),
                       DxbcSrcOperand::LF(0.0f));
      // lt gives all ones or zero, so r0.x stays nonzero only while every vertex so far has a
      // negative distance. A NaN compares false and keeps the primitive.
      a.EmitDestSrcSrc(DxbcOpcode::kAnd, DxbcDestOperand::R(0, kDxbcMaskX), DxbcSrcOperand::R(0, kDxbcSwizzleXXXX),
                       DxbcSrcOperand::R(0, kDxbcSwizzleYYYY), false, 0b11);
    }
    // The return comes before any vertex is emitted, so the primitive leaves no output. One
    // distance that is negative at all vertices is enough.
    a.EmitSingleSrc(DxbcOpcode::kRetC, DxbcSrcOperand::R(0, kDxbcSwizzleXXXX), true);
  }

  // One output vertex from input vertex v (points: with its corner offset in r1.xy and sprite coordinate).
  const auto emit_vertex = [&](uint32_t v, bool with_offset, float sprite_x, float sprite_y) {
    // Every declared output is written before the emit. Clip distances come first in the input
    // registers too, so they copy register for register; the corners of a point all repeat its
    // centre's values.
    for (uint32_t i = 0; i < l.interpolators; ++i) a.EmitMov(DxbcDestOperand::O(i), In(v, i));
    if (l.sprite) a.EmitMov(DxbcDestOperand::O(l.sprite_out, 0x3), DxbcSrcOperand::LF(sprite_x, sprite_y, 0.0f, 0.0f));
    if (with_offset) {
      a.EmitDestSrcSrc(DxbcOpcode::kAdd, DxbcDestOperand::O(l.position_out, 0x3), In(v, l.position_in),
                       DxbcSrcOperand::R(1));
      // The corner offset applies to x and y; z and w pass through unchanged, which keeps the
      // depth of the point.
      a.EmitMov(DxbcDestOperand::O(l.position_out, 0xC), In(v, l.position_in));
    } else {
      a.EmitMov(DxbcDestOperand::O(l.position_out), In(v, l.position_in));
    }
    for (uint32_t r = 0; r * 4 < l.clip; ++r) {
      a.EmitMov(DxbcDestOperand::O(l.clip_out + r, ComponentMask(0, std::min(4u, l.clip - r * 4))), In(v, l.distances_in + r));
    }
    a.EmitEmitStream(0);
  };

  if (points) {
    // Half extent in clip space: the diameter (point size, or the constant one) times the screen-to-NDC radius
    // factor, times w.
    if (l.point_size) {
      a.EmitMov(DxbcDestOperand::R(0, 0x3), In(0, l.point_size_in, kDxbcSwizzleXXXX));
    } else {
      a.EmitMov(DxbcDestOperand::R(0, 0x3), DxbcSrcOperand::CB(0, 0, 10, kDxbcSwizzleXYZW));
    }
    // Constant register 10 holds the constant diameter in xy and the radius factor in zw, hence
    // the swizzle.
    a.EmitDestSrcSrc(DxbcOpcode::kMul, DxbcDestOperand::R(0, 0x3), DxbcSrcOperand::R(0),
                     DxbcSrcOperand::CB(0, 0, 10, DxbcSwizzle(2, 3, 2, 3)));
    // The later division by w cancels this factor, so the size on screen doesn't depend on
    // distance. A half extent of 0.01 at w = 2 becomes 0.02 here and 0.01 again after the
    // division.
    a.EmitDestSrcSrc(DxbcOpcode::kMul, DxbcDestOperand::R(0, 0x3), DxbcSrcOperand::R(0),
                     In(0, l.position_in, kDxbcSwizzleWWWW));
    // Corners as a strip: top left, top right, bottom left, bottom right (y up in clip space).
    const float corners[4][2] = {{-1.0f, 1.0f}, {1.0f, 1.0f}, {-1.0f, -1.0f}, {1.0f, -1.0f}};
    for (const auto& c : corners) {
      a.EmitDestSrcSrc(DxbcOpcode::kMul, DxbcDestOperand::R(1, 0x3), DxbcSrcOperand::R(0),
                       DxbcSrcOperand::LF(c[0], c[1], 0.0f, 0.0f));
      // Maps the corner to a sprite coordinate with y pointing down: (-1, 1) gives (0, 0) and (1,
      // -1) gives (1, 1).
      emit_vertex(0, true, (c[0] + 1.0f) * 0.5f, (1.0f - c[1]) * 0.5f);
    }
  } else if (type == 2) {
    // The three given corners, then the fourth opposite vertex 0: v1 + v2 - v0, for every value alike.
    for (uint32_t v = 0; v < 3; ++v) emit_vertex(v, false, 0.0f, 0.0f);
    // Needs two additions, so the partial sum goes through r0 with the mask of the destination.
    // With v0 = (0, 0), v1 = (1, 0) and v2 = (0, 1) the result is (1, 1), and the strip's two
    // triangles share the edge from v1 to v2.
    const auto derived = [&](const DxbcDestOperand& dest, uint32_t reg) {
      a.EmitDestSrcSrc(DxbcOpcode::kAdd, DxbcDestOperand::R(0, dest.write_mask), In(1, reg), In(2, reg));
      a.EmitDestSrcSrc(DxbcOpcode::kAdd, dest, DxbcSrcOperand::R(0), -In(0, reg));
    };
    for (uint32_t i = 0; i < l.interpolators; ++i) derived(DxbcDestOperand::O(i), i);
    derived(DxbcDestOperand::O(l.position_out), l.position_in);
    for (uint32_t r = 0; r * 4 < l.clip; ++r) {
      derived(DxbcDestOperand::O(l.clip_out + r, ComponentMask(0, std::min(4u, l.clip - r * 4))), l.distances_in + r);
    }
    a.EmitEmitStream(0);
  } else {
    // A quad's vertices 0, 1, 2, 3 in strip order.
    for (uint32_t v : {0u, 1u, 3u, 2u}) emit_vertex(v, false, 0.0f, 0.0f);
  }
  a.EmitCutStream(0);
  a.EmitNoOperands(DxbcOpcode::kRet);

  // Container.
  std::vector<uint32_t> words;
  DxbcContainerBuilder builder(&words);
  // Five chunks follow: RDEF, ISGN, OSG5, SHEX and STAT. Adding or removing one means changing
  // this count.
  builder.Begin(5);
  builder.BeginChunk(DxbcFourCC('R', 'D', 'E', 'F'));
  {
    static constexpr DxbcRdefType kTypes[] = {{1, 3, 1, 2, 0, "float2"}};
    // Byte offsets 160 and 168 are the xy and zw halves of constant register 10 (10 * 16 = 160)
    // and must agree with the operands used in the point code.
    static constexpr DxbcRdefVariable kVariables[] = {{"ziv_point_constant_diameter", 160, 8, 0, true},
                                                      {"ziv_point_screen_diameter_to_ndc_radius", 168, 8, 0, true}};
    static constexpr DxbcRdefConstantBuffer kBuffers[] = {{"ziv_system_cbuffer", kVariables, 2, 176}};
    static constexpr DxbcRdefBinding kBindings[] = {{"ziv_system_cbuffer", 0, 0, 0, 0, 0, 1, 0, 0, 0}};
    DxbcRdef rdef;
    rdef.program_type = 0x4753;
    // Rectangles and quads read no constants and declare no buffer, so their reflection data lists
    // none.
    if (points) {
      rdef.types = kTypes;
      rdef.type_count = 1;
      rdef.constant_buffers = kBuffers;
      rdef.constant_buffer_count = 1;
      rdef.bindings = kBindings;
      rdef.binding_count = 1;
    }
    DxbcWriteRdef(words, rdef);
  }
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('I', 'S', 'G', 'N'));
  DxbcWriteSignature(words, inputs.data(), inputs.size());
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('O', 'S', 'G', '5'));
  WriteOutputSignature5(words, outputs);
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('S', 'H', 'E', 'X'));
  words.push_back(kDxbcVersionGeometry51);
  // The length counts the version word and itself besides the code.
  words.push_back(uint32_t(code.size() + 2));
  words.insert(words.end(), code.begin(), code.end());
  builder.EndChunk();
  builder.BeginChunk(DxbcFourCC('S', 'T', 'A', 'T'));
  // The statistics are copied as raw 32-bit words, so the struct's layout is the chunk's layout.
  // This has to come after the last instruction is emitted.
  const uint32_t* stat_words = reinterpret_cast<const uint32_t*>(&stat);
  words.insert(words.end(), stat_words, stat_words + sizeof(stat) / 4);
  builder.EndChunk();
  builder.Finish();
  return words;
}

}  // namespace ziv::graphics
