// Takes DXBC containers through the real tools: libvkd3d-shader (an explicit binding map) to SPIR-V, the SPIR-V
// validator, the vkd3d-compiler program, and execution of compute kernels on lavapipe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/dxbc/dxbc_code_writer.h"

namespace ziv::graphics::test {

std::vector<uint8_t> ToBytes(const std::vector<uint32_t>& words);

// Vulkan bindings (set 0) of the binding map: b0..b4 at 0..4, t0 at 8, t1..t8 at 9..16, u0 at 20, u1 at 21,
// s0..s7 at 24..31, t9..t63 at 41..95. Texture spaces 1-3 (bindless) are not mapped.
inline constexpr uint32_t kBindingCbvBase = 0, kBindingSrvBase = 8, kBindingUavBase = 20, kBindingSamplerBase = 24;
inline constexpr uint32_t kSrvCount = 64;
constexpr uint32_t SrvBinding(uint32_t srv) { return srv <= 8 ? kBindingSrvBase + srv : 32 + srv; }

enum class Stage { kVertex, kPixel, kHull, kDomain, kCompute };

struct SpirvResult {
  int vkd3d_result = -1;
  std::string messages;
  std::vector<uint32_t> spirv;
  bool valid = false;  // accepted by the SPIR-V validator
  std::string validation;
  bool ok() const { return vkd3d_result == 0 && valid; }
};

// libvkd3d-shader with the binding map above, then the validator (Vulkan 1.1 rules).
SpirvResult CompileDxbc(const std::vector<uint8_t>& dxbc, Stage stage);

// The input signature as libvkd3d-shader reads it; empty with *ok false when it refuses the container.
struct SignatureEntry {
  std::string name;
  uint32_t semantic_index;
  uint32_t system_value;
  uint32_t reg;
  uint32_t mask;
};
std::vector<SignatureEntry> ParseInputSignature(const std::vector<uint8_t>& dxbc, bool* ok);

// What departs in a container from the shader model 5.1 resource definitions: the 60-byte header with the 5.1
// tag and record sizes, a 5-character creator right after it, then the type, variable, constant-buffer and binding
// tables in that order and every name after them (zero-terminated, padded with 0xAB); the bindings by kind
// (samplers, shader resources, UAVs, constant buffers) and in the order the shader code declares them, constant
// buffers declared float (b1), system (b0), fetch (b3), descriptor indices (b4), bool/loop (b2). Empty when
// nothing departs.
std::vector<std::string> ResourceDefinitionFaults(const std::vector<uint8_t>& dxbc);

struct ToolResult {
  int exit_code = -1;
  std::string output;
};
// `vkd3d-compiler -x dxbc-tpf -b spirv-binary -o x.spv x.dxbc`, then `spirv-val --target-env vulkan1.1 x.spv`
// when the first succeeded (exit code of the validator in validator.exit_code, -1 when not run).
struct CompilerRun {
  ToolResult compiler;
  ToolResult validator;
  bool ok() const { return compiler.exit_code == 0 && validator.exit_code == 0; }
};
CompilerRun RunVkd3dCompiler(const std::vector<uint8_t>& dxbc);

// A compute kernel over 64-thread groups: t0 a raw buffer of input words, u0 a raw buffer of output words, b0 an
// optional constant buffer. The body is written by `emit` with vThreadID available; it declares nothing itself.
struct Kernel {
  uint32_t temps = 8;
  uint32_t cbuffer_vectors = 0;  // 0: no b0
  // A second constant buffer at register b3 (the fetch constants), range id 1; 0: none.
  uint32_t fetch_cbuffer_vectors = 0;
  bool srv = true;
  bool extra_comment_words = false;
  uint32_t comment_bytes = 0;  // a customdata comment of this many text bytes (to move the container size)
  std::function<void(DxbcCodeWriter&)> emit;
};
std::vector<uint8_t> BuildKernel(const Kernel& kernel);

// Runs a compute kernel's SPIR-V on lavapipe: `threads` threads (a multiple of 64), the input words in t0, the
// constant buffer in b0, `output_words` words of u0 (initialised to 0xDEADBEEF) read back.
struct Dispatch {
  std::vector<uint32_t> input;
  std::vector<uint32_t> cbuffer;
  std::vector<uint32_t> fetch_cbuffer;  // b3
  uint32_t threads = 64;
  uint32_t output_words = 64;
};
// Returns false (with the reason in *error) when the device or the pipeline failed.
bool RunOnLavapipe(const std::vector<uint32_t>& spirv, const Dispatch& dispatch, std::vector<uint32_t>* output,
                   std::string* error);

// Draws one triangle of three vertices (vertex shader and pixel shader SPIR-V from vkd3d) into a width x height
// R32G32B32A32 float target cleared to `clear`, with b0 (both stages) holding `cbuffer` and, when `depth`, a D32
// depth target cleared to 1.0 with the test set to always and writes on. Reads back the colour (4 words a pixel)
// and the depth (one float a pixel).
// A sampled RGBA8 texture for a draw, seen through a unorm view at t`srv` and, when `signed_srv` is not ~0, an snorm
// view of the same texels there. Texels of each mip level in `levels`, tightly packed, slice (or face) by slice.
struct DrawTexture {
  enum class Kind { k2DArray, k3D, kCube } kind = Kind::k2DArray;
  uint32_t srv = 1;
  uint32_t signed_srv = ~0u;
  uint32_t width = 1, height = 1, depth = 1;  // depth: 3D depth, array layers, or 6 for a cube
  std::vector<std::vector<uint8_t>> levels;
};
// A sampler at s`reg`, clamping to the edge.
struct DrawSampler {
  uint32_t reg = 0;
  bool linear_mag = false, linear_min = false, linear_mip = false;
};

struct Draw {
  std::vector<uint32_t> fetch_constants;  // b3
  std::vector<DrawTexture> textures;
  std::vector<DrawSampler> samplers;
  // Words of the guest memory UAV u0 (0: none), set to 0xDEADBEEF before the draw and read back.
  uint32_t uav_words = 0;
  // The words of the EDRAM view u1, a typed uint buffer (empty: none), read back after the draw.
  std::vector<uint32_t> edram;
  std::vector<uint32_t> cbuffer;
  std::vector<uint32_t> float_constants;      // b1
  std::vector<uint32_t> bool_loop_constants;  // b2
  uint32_t width = 1;
  uint32_t height = 1;  // rows of the targets (read back row by row)
  float clear[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
  bool depth = false;
  // 2 or 4: a multisampled colour target resolved into the one read back (no depth then).
  uint32_t samples = 1;
};
struct DrawResult {
  std::vector<float> color;
  std::vector<float> depth;
  std::vector<uint32_t> uav;
  std::vector<uint32_t> edram;
};
bool DrawOnLavapipe(const std::vector<uint32_t>& vertex_spirv, const std::vector<uint32_t>& pixel_spirv,
                    const Draw& draw, DrawResult* result, std::string* error);

// Builds, compiles, validates and runs a kernel; fails the current test on any error.
std::vector<uint32_t> RunKernel(const Kernel& kernel, const Dispatch& dispatch);

}  // namespace ziv::graphics::test
