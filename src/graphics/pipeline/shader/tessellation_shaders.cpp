/*
 * Builds, instruction by instruction, the vertex and hull shaders that run in front of a domain
 * shader, and keeps the finished containers. Each maker fills one Parts from two sides:
 * signatures, statistics and constant descriptions directly, the program through the code writer.
 * Both sides must agree before Assemble joins them. The vertex stage hands one float in o0.x to
 * the hull stage, an index or an edge factor, and the hull stage makes control points and
 * tessellation factors from it. The two getters build their whole set on first use and afterwards
 * only look up.
 */
#include "graphics/pipeline/shader/tessellation_shaders.h"

#include <array>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"
#include "graphics/pipeline/shader/dxbc/dxbc_shader_translator.h"

namespace ziv::graphics {

namespace {

using D = DxbcDestOperand;
using S = DxbcSrcOperand;
using T = DxbcShaderTranslator;

// The system constants are range 0 at b0; the shaders read only the first two vectors.
constexpr uint32_t kSystemCbuffer = 0;
constexpr uint32_t kSystemCbufferVectors = 2;

constexpr uint32_t kDomainTriangle = 2, kDomainQuad = 3;
constexpr uint32_t kPartitioningInteger = 1, kPartitioningFractionalEven = 4;
constexpr uint32_t kOutputTriangleClockwise = 3;

// The kType constants below are positions in this table, so the order of the entries and those
// numbers must change together.
constexpr DxbcRdefType kTypes[] = {{1, 3, 1, 2, 0, "float2"}, {0, 19, 1, 1, 0, "uint"}, {1, 19, 1, 2, 0, "uint2"}};
constexpr uint32_t kTypeFloat2 = 0, kTypeUint = 1, kTypeUint2 = 2;

// Name, offset and size come from the translator's own table, so the description follows any
// change of the constant layout; only the type index is chosen here.
DxbcRdefVariable Variable(T::SystemConstantId id, uint32_t type) {
  const T::SystemConstantInfo& info = T::kSystemConstants[id];
  return {info.name, info.offset, info.size, type, true};
}

// A shader whose RDEF describes the system constants it reads (none: no buffer bound).
struct Parts : DxbcShaderParts {
  std::vector<DxbcRdefVariable> variables;
};

// p.rdef receives pointers to the two locals and to p.variables, so they are good only until this
// function returns: p.rdef must not be read afterwards. With no variables the description stays
// without a buffer, matching a program that declares none.
std::vector<uint32_t> Assemble(Parts& p) {
  const DxbcRdefConstantBuffer buffer = {"ziv_system_cbuffer", p.variables.data(), uint32_t(p.variables.size()),
                                         kSystemCbufferVectors * 16};
  const DxbcRdefBinding binding = {"ziv_system_cbuffer", 0, 0, 0, 0, 0, 1, 0, 0, kSystemCbuffer};
  if (!p.variables.empty()) {
    p.rdef.types = kTypes;
    p.rdef.type_count = uint32_t(std::size(kTypes));
    p.rdef.constant_buffers = &buffer;
    p.rdef.constant_buffer_count = 1;
    p.rdef.bindings = &binding;
    p.rdef.binding_count = 1;
  }
  return DxbcAssembleShader(p);
}

// The output semantic has to be the one MakeHullShader takes as input for the same mode,
// XETESSFACTOR for adaptive and XEVERTEXID otherwise, or the two stages do not link.
std::vector<uint32_t> MakeVertexShader(bool adaptive) {
  Parts p;
  p.version = kDxbcVersionVertex51;
  p.rdef.program_type = 0xFFFE;
  p.inputs.push_back(
      {"SV_VertexID", 0, uint32_t(DxbcName::kVertexID), DxbcComponentType::kUInt32, 0, kDxbcMaskX, kDxbcMaskX});
  p.outputs.push_back({adaptive ? "XETESSFACTOR" : "XEVERTEXID", 0, 0, DxbcComponentType::kFloat32, 0, kDxbcMaskX, 0});
  if (adaptive) {
    p.variables = {Variable(T::kSysTessellationFactorRange, kTypeFloat2),
                   Variable(T::kSysVertexIndexEndian, kTypeUint)};
  } else {
    p.variables = {Variable(T::kSysVertexIndexEndian, kTypeUint), Variable(T::kSysVertexIndexOffset, kTypeUint),
                   Variable(T::kSysVertexIndexMinMax, kTypeUint2)};
  }

  DxbcCodeWriter a(&p.code, &p.statistics);
  a.EmitDclConstantBuffer(kSystemCbuffer, 0, 0, kSystemCbufferVectors, false);
  a.EmitDclInputSgv(D::Indexed(DxbcOperandType::kInput, kDxbcMaskX, 1, 0), DxbcName::kVertexID);
  a.EmitDclOutput(D::O(0, kDxbcMaskX));
  a.EmitDclTemps(1);
  const S vertex_id = S::V(0, kDxbcSwizzleXXXX);
  if (adaptive) {
    // The index data holds the factors as floats; like the factor range, they count from 0 for one segment.
    a.EmitMov(D::R(0, kDxbcMaskX), vertex_id);
    // The swap has to come before the addition, which reads the bits as a float. With a factor
    // range of 1 to 8, a guest factor of 2.0 becomes 3.0, and 9.0 becomes 10.0 and is cut to 8.0.
    T::EmitEndianSwap(a, 0, T::SystemConstantIn(kSystemCbuffer, T::kSysVertexIndexEndian));
    a.EmitDestSrcSrc(DxbcOpcode::kAdd, D::R(0, kDxbcMaskX), S::R(0, kDxbcSwizzleXXXX), S::LF(1.0f));
    // max and min take the other operand for NaN: a NaN factor in guest data becomes the lower end.
    a.EmitDestSrcSrc(DxbcOpcode::kMax, D::R(0, kDxbcMaskX), S::R(0, kDxbcSwizzleXXXX),
                     T::SystemConstantIn(kSystemCbuffer, T::kSysTessellationFactorRange, 0));
    a.EmitDestSrcSrc(DxbcOpcode::kMin, D::O(0, kDxbcMaskX), S::R(0, kDxbcSwizzleXXXX),
                     T::SystemConstantIn(kSystemCbuffer, T::kSysTessellationFactorRange, 1));
    // Add, max and min are counted by hand, so a change to the sequence above needs a change here.
    p.statistics.float_instruction_count += 3;
  } else {
    T::EmitGuestVertexIndex(a, D::O(0, kDxbcMaskX), vertex_id, 0, kSystemCbuffer, false);
  }
  a.EmitNoOperands(DxbcOpcode::kRet);
  return Assemble(p);
}

S InputControlPoint(uint32_t point) {
  return S::Indexed(DxbcOperandType::kInputControlPoint, 2, point, 0, {}, kDxbcSwizzleXXXX);
}

// Expects kinds 3 to 6, and adaptive only with 4 or 6, since the adaptive path writes the patch
// index as the sole control point. Control points in and out are 3/3 for kind 3 and 4/4 for kind
// 5; kind 4 has 1/1, or 3/1 when adaptive, and kind 6 has 1/1, or 4/1.
std::vector<uint32_t> MakeHullShader(uint32_t kind, TessellationMode mode) {
  const bool quad = kind >= 5;
  const bool patch_indexed = kind == 4 || kind == 6;
  const bool adaptive = mode == TessellationMode::kAdaptive;
  const uint32_t corners = quad ? 4 : 3;
  // Adaptive: one edge factor per corner in, the patch alone out. Otherwise the guest's indices are passed on.
  const uint32_t inputs = adaptive || !patch_indexed ? corners : 1;
  const uint32_t outputs = patch_indexed ? 1 : corners;

  Parts p;
  p.version = kDxbcVersionHull51;
  p.rdef.program_type = 0x4853;
  p.inputs.push_back(
      {adaptive ? "XETESSFACTOR" : "XEVERTEXID", 0, 0, DxbcComponentType::kFloat32, 0, kDxbcMaskX, kDxbcMaskX});
  p.outputs.push_back({"XEVERTEXID", 0, 0, DxbcComponentType::kFloat32, 0, kDxbcMaskX, 0});
  DxbcSignatureElement factors[6];
  p.patch_constants.assign(factors, factors + T::TessFactorSignatureElements(quad, factors));
  // Adaptive factors were already clamped in the vertex shader, so that variant reads no
  // constants. The buffer declaration further down depends on the same condition and must stay in
  // step with this one.
  if (!adaptive) p.variables = {Variable(T::kSysTessellationFactorRange, kTypeFloat2)};

  DxbcCodeWriter a(&p.code, &p.statistics);
  const uint32_t partitioning =
      mode == TessellationMode::kDiscrete ? kPartitioningInteger : kPartitioningFractionalEven;
  p.statistics.c_control_points = outputs;
  p.statistics.tessellator_domain = quad ? kDomainQuad : kDomainTriangle;
  p.statistics.hs_partitioning = partitioning;
  p.statistics.hs_output_primitive = kOutputTriangleClockwise;
  a.EmitNoOperands(DxbcOpcode::kHsDecls);
  a.EmitDclInputControlPointCount(inputs);
  a.EmitDclOutputControlPointCount(outputs);
  a.EmitDclTessDomain(p.statistics.tessellator_domain);
  a.EmitDclTessPartitioning(partitioning);
  a.EmitDclTessOutputPrimitive(kOutputTriangleClockwise);
  a.EmitDclHsMaxTessFactor(64.0f);
  if (!adaptive) a.EmitDclConstantBuffer(kSystemCbuffer, 0, 0, kSystemCbufferVectors, false);

  // Control points.
  a.EmitNoOperands(DxbcOpcode::kHsControlPointPhase);
  const D out = D::O(0, kDxbcMaskX);
  if (adaptive) {
    const S primitive = S::Indexed(DxbcOperandType::kInputPrimitiveID, 0);
    a.EmitDclInput(D::Indexed(DxbcOperandType::kInputPrimitiveID, 0, 0));
    a.EmitDclOutput(out);
    // The output is declared as a float, so the patch index is converted by value: patch 5 leaves
    // as 5.0. A 32-bit float holds whole numbers exactly up to 16,777,216.
    a.EmitDestSrc(DxbcOpcode::kUToF, out, primitive, false, 1);
    ++p.statistics.conversion_instruction_count;
  } else if (outputs == 1) {
    a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kDxbcMaskX, 2, 1, 0));
    a.EmitDclOutput(out);
    a.EmitMov(out, S::Indexed(DxbcOperandType::kInput, 2, 0, 0, {}, kDxbcSwizzleXXXX));
  } else {
    a.EmitDclInput(D::Indexed(DxbcOperandType::kOutputControlPointID, 0, 0));
    a.EmitDclInput(D::Indexed(DxbcOperandType::kInput, kDxbcMaskX, 2, inputs, 0));
    a.EmitDclOutput(out);
    a.EmitDclTemps(1);
    // The phase runs once per output control point, and its ID, moved to r0.x, selects the input
    // to copy: point 2 passes on input 2. This needs as many inputs as outputs, which holds here
    // because both equal the corner count.
    a.EmitMov(D::R(0, kDxbcMaskX), S::Indexed(DxbcOperandType::kOutputControlPointID, 0));
    a.EmitMov(out, S::Indexed(DxbcOperandType::kInput, 2, DxbcOperandIndex::Relative(0, 0), 0, {}, kDxbcSwizzleXXXX));
  }
  a.EmitNoOperands(DxbcOpcode::kRet);

  // Factors.
  a.EmitNoOperands(DxbcOpcode::kHsForkPhase);
  if (adaptive) a.EmitDclInput(D::Indexed(DxbcOperandType::kInputControlPoint, kDxbcMaskX, 2, inputs, 0));
  // The declarations name each factor by its own value (the signature names only its kind): quad edges u = 0,
  // v = 0, u = 1, v = 1 are 11-14, quad insides 15-16, triangle edges 17-19, the triangle inside 20.
  for (const DxbcSignatureElement& e : p.patch_constants) {
    // The sum relies on the registers holding the edges first and the insides after them: quad
    // register 4 gives 15, the first inside, and triangle register 3 gives 20.
    a.EmitDclOutputSiv(D::O(e.reg, kDxbcMaskX), DxbcName((quad ? 11 : 17) + e.reg));
  }
  if (adaptive) {
    a.EmitDclTemps(1);
    // Guest factor i belongs to the edge from corner i to corner i + 1. Host triangle edges are those where the
    // host barycentrics u, v, w (the guest's z, y, x) are 0; host quad edges those where u = 0, v = 0, u = 1, v = 1.
    static constexpr std::array<uint32_t, 3> kTriangleEdges = {0, 2, 1};
    // Indexed by host edge, giving the guest factor. With corners 0 to 3 at (0,0), (1,0), (1,1)
    // and (0,1), the edge u = 0 joins corners 3 and 0 and so takes factor 3, while v = 0 joins 0
    // and 1 and takes factor 0.
    static constexpr std::array<uint32_t, 4> kQuadEdges = {3, 0, 1, 2};
    for (uint32_t i = 0; i < corners; ++i) {
      // For triangles, host edge 1 is where the guest's y is 0, the side between corners 2 and 0,
      // hence factor 2.
      a.EmitMov(D::O(i, kDxbcMaskX), InputControlPoint(quad ? kQuadEdges[i] : kTriangleEdges[i]));
    }
    // Inside factors: the smaller factor of the edges across each direction.
    const D t = D::R(0, kDxbcMaskX);
    const S tx = S::R(0, kDxbcSwizzleXXXX);
    if (quad) {
      // Inputs are in guest order here, not host order: factors 0 and 2 belong to the edges v = 0
      // and v = 1, which both run along u, so their minimum is the inside factor for u. Factors 1
      // and 3 do the same for v.
      a.EmitDestSrcSrc(DxbcOpcode::kMin, D::O(4, kDxbcMaskX), InputControlPoint(0), InputControlPoint(2));
      a.EmitDestSrcSrc(DxbcOpcode::kMin, D::O(5, kDxbcMaskX), InputControlPoint(1), InputControlPoint(3));
      p.statistics.float_instruction_count += 2;
    } else {
      a.EmitDestSrcSrc(DxbcOpcode::kMin, t, InputControlPoint(0), InputControlPoint(1));
      a.EmitDestSrcSrc(DxbcOpcode::kMin, D::O(3, kDxbcMaskX), tx, InputControlPoint(2));
      p.statistics.float_instruction_count += 2;
    }
  } else {
    // Component 1 is the upper end of the range; edges and insides all get this one value, so the
    // patch is divided evenly.
    const S factor = T::SystemConstantIn(kSystemCbuffer, T::kSysTessellationFactorRange, 1);
    for (const DxbcSignatureElement& e : p.patch_constants) a.EmitMov(D::O(e.reg, kDxbcMaskX), factor);
  }
  a.EmitNoOperands(DxbcOpcode::kRet);
  return Assemble(p);
}

}  // namespace

// Both variants are built on the first call, whichever is asked for. Initialisation of function
// statics is thread-safe, and the returned reference stays valid until the program's statics are
// destroyed.
const std::vector<uint32_t>& GetTessellationVertexShader(bool adaptive) {
  static const std::vector<uint32_t> indexed = MakeVertexShader(false);
  static const std::vector<uint32_t> factor = MakeVertexShader(true);
  return adaptive ? factor : indexed;
}

const std::vector<uint32_t>* GetTessellationHullShader(uint32_t host_vertex_shader_kind, TessellationMode mode) {
  // [mode][kind - 3]; empty where the combination has none.
  static const std::array<std::array<std::vector<uint32_t>, 4>, 3> shaders = [] {
    std::array<std::array<std::vector<uint32_t>, 4>, 3> made;
    for (uint32_t m = 0; m < 3; ++m) {
      for (uint32_t kind = 3; kind <= 6; ++kind) {
        // Skipped combinations keep an empty vector, which the lookup below turns into null. Ten
        // shaders are made: four each for discrete and continuous, two for adaptive.
        if (m == uint32_t(TessellationMode::kAdaptive) && kind != 4 && kind != 6) continue;
        made[m][kind - 3] = MakeHullShader(kind, TessellationMode(m));
      }
    }
    return made;
  }();
  // The range check must precede the indexing, as both values are used as array positions.
  // Adaptive with kind 6 reads [2][3]; adaptive with kind 5 reads [2][2], which is empty, and
  // returns null.
  if (host_vertex_shader_kind < 3 || host_vertex_shader_kind > 6 || uint32_t(mode) > 2) return nullptr;
  const std::vector<uint32_t>& shader = shaders[uint32_t(mode)][host_vertex_shader_kind - 3];
  return shader.empty() ? nullptr : &shader;
}

}  // namespace ziv::graphics
