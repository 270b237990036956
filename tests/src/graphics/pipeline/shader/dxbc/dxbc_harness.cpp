/*
 * Turns DXBC shader containers into results the tests can check, by compiling, validating and
 * inspecting them and by running the SPIR-V on a software Vulkan device. CompileDxbc works in
 * process through the library, while RunVkd3dCompiler drives the external programs through Spawn.
 * RunKernel chains the compute path: BuildKernel, CompileDxbc, RunOnLavapipe. The
 * register-to-binding map used in compilation and the descriptor layouts used at run time share
 * the same numbering, so they have to change together. Both run functions share one Device, whose
 * collected validation errors are emptied before a run and read after it.
 */
#include "dxbc_harness.h"

// Vulkan structures are initialised with their type and the rest zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vkd3d/vkd3d_shader.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <mutex>
#include <spirv-tools/libspirv.hpp>

#include "lavapipe_driver.h"
#include "graphics/pipeline/shader/dxbc/dxbc_container.h"

// Handed to posix_spawnp, so that the child programs get the environment of the test process.
extern char** environ;

namespace ziv::graphics::test {

// The words are copied in host byte order, so the container must already hold its words the way
// the consumers read them. Two words give 8 bytes, and an empty vector gives an empty result.
std::vector<uint8_t> ToBytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

// ---- libvkd3d-shader and the validator ------------------------------------------------------------------------------

namespace {

// Gives each register a binding of its own in set 0, at a base per register type plus the register
// index: b3 lands on kBindingCbvBase + 3, the number RunOnLavapipe and DrawOnLavapipe put into
// their layouts. The visibility set here is a starting value that CompileDxbc narrows to one
// stage.
std::vector<vkd3d_shader_resource_binding> BindingMap() {
  std::vector<vkd3d_shader_resource_binding> map;
  auto add = [&](vkd3d_shader_descriptor_type type, unsigned reg, unsigned binding, unsigned flags) {
    vkd3d_shader_resource_binding b = {};
    b.type = type;
    b.register_space = 0;
    b.register_index = reg;
    b.shader_visibility = VKD3D_SHADER_VISIBILITY_ALL;
    b.flags = flags;
    b.binding.set = 0;
    b.binding.binding = binding;
    b.binding.count = 1;
    map.push_back(b);
  };
  // The same register can be a raw buffer in one shader and a texture in another: t0 is a buffer
  // in the kernels and may be an image in a draw. With both flags one entry matches either
  // declaration.
  const unsigned any = VKD3D_SHADER_BINDING_FLAG_BUFFER | VKD3D_SHADER_BINDING_FLAG_IMAGE;
  for (unsigned i = 0; i < 5; ++i) add(VKD3D_SHADER_DESCRIPTOR_TYPE_CBV, i, kBindingCbvBase + i, VKD3D_SHADER_BINDING_FLAG_BUFFER);
  for (unsigned i = 0; i < kSrvCount; ++i) add(VKD3D_SHADER_DESCRIPTOR_TYPE_SRV, i, SrvBinding(i), any);
  for (unsigned i = 0; i < 2; ++i) add(VKD3D_SHADER_DESCRIPTOR_TYPE_UAV, i, kBindingUavBase + i, any);
  for (unsigned i = 0; i < 8; ++i) add(VKD3D_SHADER_DESCRIPTOR_TYPE_SAMPLER, i, kBindingSamplerBase + i, any);
  return map;
}

// The switch has no default case, so a compiler that warns about unhandled enumerators points here
// when a stage is added. The return after it serves values outside the enumerators.
vkd3d_shader_visibility Visibility(Stage stage) {
  switch (stage) {
    case Stage::kVertex: return VKD3D_SHADER_VISIBILITY_VERTEX;
    case Stage::kPixel: return VKD3D_SHADER_VISIBILITY_PIXEL;
    case Stage::kHull:
      return VKD3D_SHADER_VISIBILITY_HULL;
    case Stage::kDomain: return VKD3D_SHADER_VISIBILITY_DOMAIN;
    case Stage::kCompute: return VKD3D_SHADER_VISIBILITY_COMPUTE;
  }
  return VKD3D_SHADER_VISIBILITY_ALL;
}

}  // namespace

// Compiles in process, then validates. A nonzero vkd3d_result comes back with the messages but
// with no SPIR-V and no validator run, so the messages are the place to look first. With a zero
// result the SPIR-V is filled in even if the validator then rejects it.
SpirvResult CompileDxbc(const std::vector<uint8_t>& dxbc, Stage stage) {
  SpirvResult result;
  std::vector<vkd3d_shader_resource_binding> map = BindingMap();
  for (auto& b : map) b.shader_visibility = Visibility(stage);

  vkd3d_shader_spirv_target_info target = {};
  target.type = VKD3D_SHADER_STRUCTURE_TYPE_SPIRV_TARGET_INFO;
  target.environment = VKD3D_SHADER_SPIRV_ENVIRONMENT_VULKAN_1_0;

  vkd3d_shader_interface_info interface = {};
  interface.type = VKD3D_SHADER_STRUCTURE_TYPE_INTERFACE_INFO;
  // The structures form a chain: the compile info points to the interface info, which points to
  // the target info. They hold plain pointers to these locals and to the map, so those must stay
  // alive and the map must not grow until the compile call returns.
  interface.next = &target;
  interface.bindings = map.data();
  interface.binding_count = unsigned(map.size());

  vkd3d_shader_compile_info info = {};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  info.next = &interface;
  info.source.code = dxbc.data();
  info.source.size = dxbc.size();
  info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
  info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
  info.log_level = VKD3D_SHADER_LOG_WARNING;
  info.source_name = "test.dxbc";

  vkd3d_shader_code out = {};
  char* messages = nullptr;
  result.vkd3d_result = vkd3d_shader_compile(&info, &out, &messages);
  // The library allocates the text and can hand it out on success too, since warnings are logged.
  // It is copied and released before the result code is looked at, so both outcomes free it.
  if (messages) {
    result.messages = messages;
    vkd3d_shader_free_messages(messages);
  }
  if (result.vkd3d_result != 0) {
    return result;
  }
  // The library reports the size in bytes while the result holds words, so 20 bytes become 5
  // words. The library's buffer is released once the copy is made.
  result.spirv.resize(out.size / 4);
  std::memcpy(result.spirv.data(), out.code, result.spirv.size() * 4);
  vkd3d_shader_free_shader_code(&out);

  // Vulkan 1.1 is also the environment RunVkd3dCompiler passes to spirv-val and the API version
  // the device asks for, so the two validation paths judge by the same rules.
  spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
  // Has to be installed before Validate, which reports through it. Messages gather one per line in
  // the result, so several findings of one run are kept.
  tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
    result.validation += message;
    result.validation += '\n';
  });
  result.valid = tools.Validate(result.spirv);
  return result;
}

// Checks the resource definition chunk by itself and then against the declarations in the shader
// code. Faults are collected and the walk goes on, so one call can report several; it stops early
// only where the tables or a chunk cannot be read. An empty list means that no check failed.
std::vector<std::string> ResourceDefinitionFaults(const std::vector<uint8_t>& dxbc) {
  std::vector<std::string> faults;
  auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
  const auto* w = reinterpret_cast<const uint32_t*>(dxbc.data());
  const uint32_t words = uint32_t(dxbc.size() / 4);
  // Finds a chunk by its tag. Word 7 of the container is the chunk count and the byte offsets
  // follow from word 8; a chunk is its tag, its byte size and then the payload. An offset of 52
  // gives word 13, so the payload starts at word 15. The two header words are checked to be inside
  // the container before they are read, and a chunk running past the end counts as not found.
  auto chunk = [&](uint32_t fourcc, uint32_t* size) -> const uint32_t* {
    for (uint32_t c = 0; words > 8 && c < w[7] && 8 + c < words; ++c) {
      uint32_t at = w[8 + c] / 4;
      if (at + 2 <= words && w[at] == fourcc && at + 2 + w[at + 1] / 4 <= words) {
        *size = w[at + 1];
        return w + at + 2;
      }
    }
    return nullptr;
  };
  uint32_t size = 0;
  const uint32_t* rdef = chunk(DxbcFourCC('R', 'D', 'E', 'F'), &size);
  // 68 bytes are the 15-word header (60 bytes) plus the creator string: 5 characters, its
  // terminator and 2 bytes of padding. With less than that the fixed header reads below would
  // leave the chunk.
  if (!rdef || size < 68) {
    fault("no resource definitions of at least 68 bytes");
    return faults;
  }
  const char* bytes = reinterpret_cast<const char*>(rdef);
  if ((rdef[4] & 0xFFFF) != 0x0501) fault("version is not 5.1");
  if (rdef[7] != DxbcFourCC('1', '1', 'D', 'R')) fault("not the shader model 5.1 tag");
  // Expected values of header words 8 to 14. The first is the header's own length, and 24, 40 and
  // 36 are the record strides the walks below rely on: 6 words per constant buffer, 10 per
  // variable or binding, 9 per type.
  const uint32_t sizes[7] = {60, 24, 40, 40, 36, 12, 0};
  for (uint32_t i = 0; i < 7; ++i) {
    if (rdef[8 + i] != sizes[i]) fault("header word " + std::to_string(8 + i) + " is not " + std::to_string(sizes[i]));
  }
  // Names: zero-terminated inside the chunk, padded with 0xAB to the next word; the lowest offset of any.
  uint32_t first_name = size;
  // Offsets count from the start of the chunk payload. For the creator at 60 with 5 characters the
  // terminator is at 65, and bytes 66 and 67 must be 0xAB; the loop ends at 68, the next multiple
  // of 4. A name that ends right before a word boundary needs no padding. On a bad offset or an
  // unterminated name the result is empty and first_name stays as it was.
  auto name = [&](uint32_t offset, const char* what) -> std::string {
    if (offset >= size) {
      fault(std::string(what) + " name outside the chunk");
      return {};
    }
    // The rest of the chunk is the limit of the search. A length equal to that limit means that no
    // terminator was found, which the next test detects.
    size_t length = strnlen(bytes + offset, size - offset);
    if (offset + length >= size) {
      fault(std::string(what) + " name not terminated");
      return {};
    }
    for (size_t i = offset + length + 1; i % 4; ++i) {
      if (uint8_t(bytes[i]) != 0xAB) fault(std::string(what) + " name not padded with 0xAB");
    }
    first_name = std::min(first_name, offset);
    return std::string(bytes + offset, length);
  };
  if (rdef[6] != 60) fault("the creator does not follow the header");
  if (name(rdef[6], "creator").size() != 5) fault("the creator is not 5 characters");
  // Without this reset the creator's offset, 60, would stay the lowest one and the later test for
  // names among the records, whose end is at least 68, would fail for a well-formed chunk.
  first_name = size;  // the creator precedes the tables

  const uint32_t cb_count = rdef[0], cb_offset = rdef[1], binding_count = rdef[2], binding_offset = rdef[3];
  // The loops below index records straight from these offsets and counts, so the function gives up
  // here when either table leaves the chunk.
  if (cb_offset + cb_count * 24 > size || binding_offset + binding_count * 40 > size) {
    fault("tables outside the chunk");
    return faults;
  }
  // The ends start at 68, right behind the creator, which is the result when there are no tables.
  // variables_begin starts at the largest value and variables_end at zero, so the first constant
  // buffer sets both; they are compared only when there is at least one.
  uint32_t tables_end = 68, type_table_end = 68, variables_begin = ~0u, variables_end = 0;
  for (uint32_t b = 0; b < cb_count; ++b) {
    // A constant buffer record is 6 words. Word 0 is the name offset, word 1 the number of
    // variables and word 2 the byte offset of their records.
    const uint32_t* cb = rdef + cb_offset / 4 + b * 6;
    name(cb[0], "constant buffer");
    if (cb[2] + cb[1] * 40 > size) {
      fault("variables outside the chunk");
      continue;
    }
    variables_begin = std::min(variables_begin, cb[2]);
    variables_end = std::max(variables_end, cb[2] + cb[1] * 40);
    for (uint32_t v = 0; v < cb[1]; ++v) {
      // A variable record is 10 words, with its name offset in word 0 and the offset of its type
      // in word 4. The type is 9 words with its own name offset in the last one, hence the + 8
      // below.
      const uint32_t* variable = rdef + cb[2] / 4 + v * 10;
      name(variable[0], "variable");
      // A type has to start behind the header and creator and fit its 36 bytes into the chunk;
      // otherwise reading its name offset would go outside.
      if (variable[4] < 68 || variable[4] + 36 > size) {
        fault("a variable's type outside the chunk");
        continue;
      }
      type_table_end = std::max(type_table_end, variable[4] + 36);
      name(rdef[variable[4] / 4 + 8], "type");
    }
  }
  // The required layout is types, variables, constant buffers, bindings and then names. Each table
  // is compared with the furthest end of the ones before it.
  if (cb_count && variables_begin < type_table_end) fault("variables before the end of the types");
  // Walks the type table by stride instead of through the variables, so types that no variable
  // points to directly get their names checked too. With one type the variables begin at 104: t =
  // 68 is visited since 68 + 36 fits, and t = 104 ends the loop.
  for (uint32_t t = 68; cb_count && t + 36 <= variables_begin; t += 36) name(rdef[t / 4 + 8], "type");
  if (cb_count && cb_offset < variables_end) fault("constant buffers before the end of the variables");
  tables_end = std::max({type_table_end, variables_end, cb_count ? cb_offset + cb_count * 24 : 0u});
  if (binding_count && binding_offset < tables_end) fault("bindings before the end of the constant buffers");
  if (binding_count) tables_end = binding_offset + binding_count * 40;

  // The bindings: (kind rank, space, lower bound) in order, names checked.
  auto rank = [](uint32_t input_type) {
    // Ranks use the same numbers as the kinds taken from the shader code further down, so that the
    // two lists can be compared element by element. A raw UAV such as the kernels' output, type 8,
    // falls into the default.
    switch (input_type) {
      case 3: return 0u;          // sampler
      case 2: case 7: return 1u;  // texture, raw buffer
      case 0: return 3u;          // constant buffer
      default: return 2u;         // UAVs
    }
  };
  std::vector<std::array<uint32_t, 3>> rdef_order;
  for (uint32_t i = 0; i < binding_count; ++i) {
    const uint32_t* binding = rdef + binding_offset / 4 + i * 10;
    name(binding[0], "binding");
    rdef_order.push_back({rank(binding[1]), binding[8], binding[5]});
  }
  // Names come behind the last table. first_name is the lowest offset met in the walk, so a single
  // comparison covers all the names looked up since the reset.
  if (first_name < tables_end) fault("a name among the records");
  // Only the kind order is tested here. The order within a kind is settled at the end, against the
  // declarations.
  for (size_t i = 1; i < rdef_order.size(); ++i) {
    if (rdef_order[i][0] < rdef_order[i - 1][0]) fault("bindings out of kind order");
  }

  // The declarations of the shader code, in their order.
  const uint32_t* shex = chunk(DxbcFourCC('S', 'H', 'E', 'X'), &size);
  if (!shex) {
    fault("no shader code");
    return faults;
  }
  std::vector<std::array<uint32_t, 3>> declared;
  // The order in which constant buffers have to be declared: b1, b0, b3, b4, b2. The index in this
  // array is the rank, so b3 has rank 2 and a b0 after it, with rank 1, is reported. A register
  // not listed gets rank 5, behind the others.
  const uint32_t register_order[5] = {1, 0, 3, 4, 2};
  uint32_t last_register_rank = 0;
  // Starts behind the two leading words of the code, the version and the length.
  for (uint32_t i = 2; i < size / 4;) {
    uint32_t opcode = shex[i] & 0x7FF;
    // Ordinary instructions keep their length in words in bits 24 to 30, which ends at 127. Custom
    // data, opcode 53, can be longer and has its length in the following word. A length of zero
    // would keep the loop in place, so the walk ends there.
    uint32_t length = opcode == 53 ? shex[i + 1] : (shex[i] >> 24) & 0x7F;
    if (!length) break;
    uint32_t kind = ~0u;
    switch (opcode) {
      case 90: kind = 0; break;             // dcl_sampler
      case 88: case 161: kind = 1; break;   // dcl_resource, dcl_resource_raw
      case 156: case 157: kind = 2; break;  // dcl_uav_typed, dcl_uav_raw
      case 89: kind = 3; break;             // dcl_constantbuffer
      default: break;
    }
    if (kind != ~0u && i + 4 < size / 4) {
      // Operand token, range id, lower, upper, then (after the size or return type for some) the space.
      uint32_t lower = shex[i + 3], space = shex[i + length - 1];
      // The elements have the same order as in rdef_order, kind, space and lower bound, because
      // the two lists are compared for equality at the end.
      declared.push_back({kind, space, lower});
      if (kind == 3) {
        uint32_t r = uint32_t(std::find(register_order, register_order + 5, lower) - register_order);
        if (r < last_register_rank) fault("constant buffer b" + std::to_string(lower) + " declared out of order");
        last_register_rank = std::max(last_register_rank, r);
      }
    }
    i += length;
  }
  for (size_t i = 1; i < declared.size(); ++i) {
    // Constant buffers come first among the declarations, the rest by kind.
    bool cb = declared[i][0] == 3, previous_cb = declared[i - 1][0] == 3;
    // Constant buffers may be followed by another kind but may not return after it, and the other
    // kinds may not decrease. The kinds 3, 3, 0, 1, 1, 2 pass; 0, 3 fails the first clause and 1,
    // 0 the second.
    if ((cb && !previous_cb) || (!cb && !previous_cb && declared[i][0] < declared[i - 1][0])) {
      fault("declarations out of order");
    }
  }
  // The same bindings as declared, in the same order within each kind.
  std::vector<std::array<uint32_t, 3>> declared_by_kind;
  // The code declares constant buffers first while the resource definitions list them last.
  // Collecting by ascending kind brings both into one order and keeps the declared order inside
  // each kind.
  for (uint32_t kind : {0u, 1u, 2u, 3u}) {
    for (const auto& d : declared) {
      if (d[0] == kind) declared_by_kind.push_back(d);
    }
  }
  std::vector<std::array<uint32_t, 3>> rdef_sorted = rdef_order;
  // The sort must be stable: equal kinds keep the order in which the definitions list them, so a
  // different order inside a kind still shows up in the comparison.
  std::stable_sort(rdef_sorted.begin(), rdef_sorted.end(),
                   [](const auto& a, const auto& b) { return a[0] < b[0]; });
  // The comparison covers the number of bindings as well as their content, so a binding present on
  // one side only is reported too.
  if (rdef_sorted != declared_by_kind) fault("bindings differ from the declarations");
  return faults;
}

// Reports success through ok, which must point to a bool, and returns an empty list on failure. An
// empty list with ok set means a shader without inputs, so callers have to look at ok to tell the
// two apart.
std::vector<SignatureEntry> ParseInputSignature(const std::vector<uint8_t>& dxbc, bool* ok) {
  vkd3d_shader_code code = {dxbc.data(), dxbc.size()};
  vkd3d_shader_signature signature = {};
  char* messages = nullptr;
  int result = vkd3d_shader_parse_input_signature(&code, &signature, &messages);
  // The text is released unread; a failure reaches the caller only as the flag.
  if (messages) vkd3d_shader_free_messages(messages);
  std::vector<SignatureEntry> entries;
  *ok = result == 0;
  if (result != 0) return entries;
  for (unsigned i = 0; i < signature.element_count; ++i) {
    const vkd3d_shader_signature_element& e = signature.elements[i];
    entries.push_back({e.semantic_name, e.semantic_index, uint32_t(e.sysval_semantic), e.register_index, e.mask});
  }
  // The signature's elements belong to the library and are released here, after the loop has read
  // them. The failure path returns earlier and has no signature to free.
  vkd3d_shader_free_shader_signature(&signature);
  return entries;
}

// ---- the programs -----------------------------------------------------------------------------------------------------

namespace {

// Runs a program found through the search path, waits for it and returns its exit code with
// everything it wrote to either output stream. The log file is read after the wait, when the child
// has finished writing.
ToolResult Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  ToolResult result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the open: descriptor 2 becomes a copy of descriptor 1, which by then is the log.
  // The other way round the error stream would go to the test's own output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // posix_spawnp wants a null-terminated array of non-const pointers. They refer to the strings in
  // argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno. If the program could not be
  // started, exit_code keeps its initial value and no wait takes place.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; 128 stands in for it, so that a crash is not
    // taken for the zero of a successful run.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(log);
  result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return result;
}

}  // namespace

// Runs the compiler program on a file and then the validator program on its output. Because this
// happens in other processes, an assertion that ends the compiler shows up as a nonzero exit code
// and does not end the test.
CompilerRun RunVkd3dCompiler(const std::vector<uint8_t>& dxbc) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array. Each call gets
  // a directory of its own, which keeps concurrent runs from overwriting each other's files.
  char pattern[] = "/tmp/dxbc_test_XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  std::filesystem::path input = dir / "x.dxbc", spv = dir / "x.spv";
  {
    // The inner scope closes the stream, and thereby flushes it, before the compiler is started on
    // the file.
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(dxbc.data()), std::streamsize(dxbc.size()));
  }
  CompilerRun run;
  run.compiler =
      Spawn({"vkd3d-compiler", "-x", "dxbc-tpf", "-b", "spirv-binary", "-o", spv.string(), input.string()},
            dir / "compiler.log");
  // Without a successful compilation there may be no output file to validate, so the validator
  // result then stays at its initial state.
  if (run.compiler.exit_code == 0) {
    run.validator = Spawn({"spirv-val", "--target-env", "vulkan1.1", spv.string()}, dir / "validator.log");
  }
  // The overload with an error code does not throw, so a failed cleanup cannot turn a finished run
  // into a test error.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

// ---- kernels ----------------------------------------------------------------------------------------------------------

std::vector<uint8_t> BuildKernel(const Kernel& kernel) {
  // Assembles the code first and the resource definitions after it. The declarations go constant
  // buffers, input buffer, output buffer, which is the order ResourceDefinitionFaults accepts. The
  // kernel's own instructions come last, since declarations have to precede them.
  std::vector<uint32_t> code;
  DxbcStatistics stat = {};
  DxbcCodeWriter a(&code, &stat);
  if (kernel.cbuffer_vectors) {
    a.EmitDclConstantBuffer(0, 0, 0, kernel.cbuffer_vectors, false);
  }
  if (kernel.fetch_cbuffer_vectors) {
    a.EmitDclConstantBuffer(1, 3, 3, kernel.fetch_cbuffer_vectors, false);
  }
  if (kernel.srv) {
    a.EmitDclResourceRaw(0, 0, 0);
  }
  a.EmitDclUavRaw(0, 0, 0, false, false);
  a.EmitDclInput(DxbcDestOperand::Indexed(DxbcOperandType::kInputThreadID, kDxbcMaskX, 0));
  a.EmitDclTemps(kernel.temps);
  // 64 threads per group along x. RunOnLavapipe divides the requested thread count by the same 64,
  // so the two have to change together.
  a.EmitDclThreadGroup(64, 1, 1);
  // Puts a comment of the requested length between the declarations and the instructions, which
  // lets a test place a long custom data block in the code stream.
  if (kernel.comment_bytes) {
    std::string text(kernel.comment_bytes, 'c');
    a.EmitComment(text.data(), text.size());
  }
  // The callback writes only the kernel's body; the closing return is added here, so the callback
  // need not end with one.
  kernel.emit(a);
  a.EmitNoOperands(DxbcOpcode::kRet);

  // Room for the most a kernel can list: input, output and constants. They are filled in that
  // order, which is also the kind order of the definitions: textures and raw buffers, then UAVs,
  // then constant buffers.
  DxbcRdefBinding bindings[3];
  uint32_t binding_count = 0;
  // A vector is 16 bytes, so 4 vectors make a variable of 64 bytes. The variable, type and buffer
  // records are built even for a kernel without constants; the counts set below are then zero and
  // keep them out.
  DxbcRdefVariable variable = {"data", 0, kernel.cbuffer_vectors * 16, 0, true};
  DxbcRdefType type = {1, 19, 1, 4, uint16_t(kernel.cbuffer_vectors), "uint4"};
  DxbcRdefConstantBuffer cb = {"kernel_constants", &variable, 1, kernel.cbuffer_vectors * 16};
  if (kernel.srv) {
    bindings[binding_count++] = {"input", 7, 6, 11, 0, 0, 1, 0, 0, 0};
  }
  bindings[binding_count++] = {"output", 8, 6, 11, 0, 0, 1, 0, 0, 0};
  if (kernel.cbuffer_vectors) {
    bindings[binding_count++] = {"kernel_constants", 0, 0, 0, 0, 0, 1, 0, 0, 0};
  }
  // Holds pointers to the local records above, so the container has to be built before this
  // function returns.
  DxbcRdef rdef;
  rdef.program_type = 0x4353;
  rdef.types = &type;
  rdef.type_count = kernel.cbuffer_vectors ? 1 : 0;
  rdef.constant_buffers = &cb;
  rdef.constant_buffer_count = kernel.cbuffer_vectors ? 1 : 0;
  rdef.bindings = bindings;
  rdef.binding_count = binding_count;
  // The writer filled code and stat through the pointers it was given, so both are complete only
  // now, after the last emitted instruction.
  return ToBytes(DxbcBuildComputeContainer(rdef, code, stat));
}

// ---- lavapipe ---------------------------------------------------------------------------------------------------------

namespace {

// The Vulkan instance, device and queue shared by the runs. The constructor does not throw: a
// failed step leaves its reason in error, and callers must find error empty before using the
// handles. The messenger keeps a pointer to this object, so it must not be copied or moved.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  std::string error;
  // Guards validation_errors, which the message callback appends to and TakeValidationErrors
  // empties.
  std::mutex validation_mutex;
  std::string validation_errors;

  // The messenger subscribes to warnings as well, but only errors are stored, so a warning does
  // not fail a run. Returning VK_FALSE lets the Vulkan call that raised the message go on.
  static VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
      auto* self = static_cast<Device*>(user);
      std::lock_guard<std::mutex> lock(self->validation_mutex);
      self->validation_errors += data->pMessage;
      self->validation_errors += '\n';
    }
    return VK_FALSE;
  }

  Device() {
    // Comes before the first Vulkan call, so that the choice of driver is made by the time the
    // instance is created.
    ziv::test::SelectLavapipeDriver();
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_1;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layers;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = extensions;
    // The validation layer is required by name, so on a machine without it instance creation fails
    // and each run reports this text.
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
      error = "vkCreateInstance with the validation layer failed (vulkan-validationlayers installed?)";
      return;
    }
    // The function belongs to an extension and is looked up at run time. If the lookup gives null,
    // the device is still set up, only without a messenger.
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create_messenger) {
      VkDebugUtilsMessengerCreateInfoEXT m = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
      m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
      m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
      m.pfnUserCallback = OnMessage;
      m.pUserData = this;
      create_messenger(instance, &m, nullptr, &messenger);
    }
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties properties;
      vkGetPhysicalDeviceProperties(d, &properties);
      // A software renderer reports itself as a CPU device, which is how it is told from real
      // graphics hardware. If several are present, the last one is kept.
      if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) physical = d;
    }
    if (!physical) {
      error = "no lavapipe device";
      return;
    }
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
    // Takes the first family that can do compute work. Its single queue serves the dispatches and
    // the draws alike.
    for (uint32_t i = 0; i < families; ++i) {
      if (props[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
        queue_family = i;
        break;
      }
    }
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkPhysicalDeviceFeatures features = {};
    vkGetPhysicalDeviceFeatures(physical, &features);
    VkPhysicalDeviceFeatures enabled = {};
    // Each of these is copied from what the device supports, because asking for an unsupported
    // feature would make vkCreateDevice fail.
    enabled.shaderStorageImageWriteWithoutFormat = features.shaderStorageImageWriteWithoutFormat;
    enabled.shaderStorageImageReadWithoutFormat = features.shaderStorageImageReadWithoutFormat;
    enabled.fragmentStoresAndAtomics = features.fragmentStoresAndAtomics;
    enabled.vertexPipelineStoresAndAtomics = features.vertexPipelineStoresAndAtomics;
    // Per-sample shading: pixel shaders reading the sample index or a sample-frequency input.
    enabled.sampleRateShading = features.sampleRateShading;
    // The vertex epilogue's user clip planes and vertex kill.
    enabled.shaderClipDistance = features.shaderClipDistance;
    enabled.shaderCullDistance = features.shaderCullDistance;
    // SV_VertexID becomes the vertex index less the base vertex.
    VkPhysicalDeviceShaderDrawParametersFeatures draw_parameters = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_DRAW_PARAMETERS_FEATURES};
    // Requested without a query, unlike the features above, so a device without it ends in the
    // vkCreateDevice error.
    draw_parameters.shaderDrawParameters = VK_TRUE;
    VkDeviceCreateInfo device_info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.pNext = &draw_parameters;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.pEnabledFeatures = &enabled;
    if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) {
      error = "vkCreateDevice failed";
      return;
    }
    vkGetDeviceQueue(device, queue_family, 0, &queue);
  }

  // Ended before the driver's own exit handlers run, so that its worker threads are drained and joined by the
  // device's teardown: a job the exit handlers stop midway leaves its memory to the leak check.
  ~Device() {
    // Objects go in reverse order of creation: the device, then the messenger, then the instance
    // they both depend on. Each is tested first because the constructor may have returned early.
    if (device) {
      vkDeviceWaitIdle(device);
      vkDestroyDevice(device, nullptr);
    }
    if (messenger) {
      auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy_messenger) destroy_messenger(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  // Bit i of bits says whether memory type i is allowed, so bits = 6 considers types 1 and 2. The
  // first allowed type having all the requested flags wins, and extra flags do no harm.
  uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &properties);
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags) return i;
    }
    return 0;
  }

  // Swapping with an empty string returns the text and clears it under one lock, so an error is
  // handed out once. The run functions call this before their work to drop leftovers, and after it
  // to judge the run.
  std::string TakeValidationErrors() {
    std::lock_guard<std::mutex> lock(validation_mutex);
    std::string errors;
    errors.swap(validation_errors);
    return errors;
  }
};

// Created on first use and kept until the process ends, so tests that never run a shader do not
// start Vulkan. A setup failure is remembered in the object and not tried again.
Device& TheDevice() {
  static Device device;
  return device;
}

// One primary command buffer, begun, from a pool of its own that the caller destroys.
VkCommandBuffer BeginCommands(const Device& d, VkCommandPool* command_pool) {
  VkCommandPoolCreateInfo command_pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  command_pool_info.queueFamilyIndex = d.queue_family;
  vkCreateCommandPool(d.device, &command_pool_info, nullptr, command_pool);
  VkCommandBufferAllocateInfo command_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  command_info.commandPool = *command_pool;
  command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command_info.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  // The command buffer belongs to the pool and is freed with it, so callers keep just the pool
  // handle for cleanup.
  vkAllocateCommandBuffers(d.device, &command_info, &commands);
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(commands, &begin);
  return commands;
}

// A buffer in host-visible memory that stays mapped for its lifetime; the destructor releases what
// Create got done. A copy would destroy the same handles a second time, so instances stay where
// they were made.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkBufferView view = VK_NULL_HANDLE;
  void* mapped = nullptr;
  VkDevice device = VK_NULL_HANDLE;

  // Stops at the first failure and leaves what exists to the destructor, which is why device is
  // stored before anything else. Vulkan does not allow a buffer of size zero, so the callers round
  // empty data up.
  bool Create(Device& d, VkDeviceSize size, VkBufferUsageFlags usage, bool texel) {
    device = d.device;
    VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // Coherent memory lets the host write and read through mapped without flushing or invalidating
    // ranges.
    alloc.memoryTypeIndex =
        d.MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (vkAllocateMemory(device, &alloc, nullptr, &memory) != VK_SUCCESS) return false;
    vkBindBufferMemory(device, buffer, memory, 0);
    vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    // The shaders' raw buffers are bound as texel buffers of 32-bit words, and that kind of
    // descriptor takes a view instead of the buffer itself. Uniform and transfer buffers do
    // without.
    if (texel) {
      VkBufferViewCreateInfo view_info = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
      view_info.buffer = buffer;
      view_info.format = VK_FORMAT_R32_UINT;
      view_info.range = VK_WHOLE_SIZE;
      if (vkCreateBufferView(device, &view_info, nullptr, &view) != VK_SUCCESS) return false;
    }
    return true;
  }
  ~Buffer() {
    // The view goes before its buffer and the buffer before its memory. Freeing the memory also
    // ends the mapping.
    if (view) vkDestroyBufferView(device, view, nullptr);
    if (buffer) vkDestroyBuffer(device, buffer, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
  }
};

}  // namespace

bool RunOnLavapipe(const std::vector<uint32_t>& spirv, const Dispatch& dispatch, std::vector<uint32_t>* output,
                   std::string* error) {
  Device& d = TheDevice();
  if (!d.error.empty()) {
    *error = d.error;
    return false;
  }
  // Drops errors left from earlier work, such as the release of an earlier run's buffers, so that
  // this run is not blamed for them.
  d.TakeValidationErrors();
  Buffer input, uav, cb, cb3;
  std::vector<uint32_t> input_words = dispatch.input;
  // An empty input becomes a single zero word, since the buffer and its view cannot be empty.
  if (input_words.empty()) input_words.push_back(0);
  if (!input.Create(d, input_words.size() * 4, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, true) ||
      !uav.Create(d, std::max<uint32_t>(dispatch.output_words, 1) * 4, VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT,
                  true) ||
      !cb.Create(d, std::max<size_t>(dispatch.cbuffer.size() * 4, 16), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false) ||
      !cb3.Create(d, std::max<size_t>(dispatch.fetch_cbuffer.size() * 4, 768), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                  false)) {
    *error = "buffer creation failed";
    return false;
  }
  std::memcpy(input.mapped, input_words.data(), input_words.size() * 4);
  // Fills the output with a recognisable pattern, so that words the shader never wrote stand out
  // from written zeros.
  for (uint32_t i = 0; i < dispatch.output_words; ++i) static_cast<uint32_t*>(uav.mapped)[i] = 0xDEADBEEF;
  // Clears the smallest size first and then copies the data over it. With two constant words, 8
  // bytes are copied and the other 8 read as zero. The same is done for the fetch constants with
  // their 768 bytes.
  std::memset(cb.mapped, 0, 16);
  if (!dispatch.cbuffer.empty()) std::memcpy(cb.mapped, dispatch.cbuffer.data(), dispatch.cbuffer.size() * 4);
  std::memset(cb3.mapped, 0, 768);
  if (!dispatch.fetch_cbuffer.empty()) {
    std::memcpy(cb3.mapped, dispatch.fetch_cbuffer.data(), dispatch.fetch_cbuffer.size() * 4);
  }

  VkDescriptorSetLayoutBinding bindings[4] = {};
  // The binding numbers must equal those BindingMap gives to b0, t0, u0 and b3, because the
  // compiled SPIR-V carries them. A shader that uses fewer of the four still fits this layout.
  bindings[0] = {kBindingCbvBase, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  bindings[1] = {kBindingSrvBase, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  bindings[2] = {kBindingUavBase, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  bindings[3] = {kBindingCbvBase + 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout_info.bindingCount = 4;
  layout_info.pBindings = bindings;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  vkCreateDescriptorSetLayout(d.device, &layout_info, nullptr, &set_layout);
  VkPipelineLayoutCreateInfo pipeline_layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipeline_layout_info.setLayoutCount = 1;
  pipeline_layout_info.pSetLayouts = &set_layout;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  vkCreatePipelineLayout(d.device, &pipeline_layout_info, nullptr, &pipeline_layout);

  VkShaderModuleCreateInfo module_info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  module_info.codeSize = spirv.size() * 4;
  module_info.pCode = spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  vkCreateShaderModule(d.device, &module_info, nullptr, &module);
  VkComputePipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = module;
  pipeline_info.stage.pName = "main";
  pipeline_info.layout = pipeline_layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The result is kept and not acted on at once, so that a failed pipeline still passes through
  // the common cleanup below.
  VkResult created = vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);

  // One set with two uniform buffers, one input and one output view: exactly what the layout above
  // asks for. A binding added there needs its place here as well.
  VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                   {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1}};
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 3;
  pool_info.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  vkCreateDescriptorPool(d.device, &pool_info, nullptr, &pool);
  VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  vkAllocateDescriptorSets(d.device, &set_info, &set);
  VkDescriptorBufferInfo cb_info = {cb.buffer, 0, VK_WHOLE_SIZE};
  VkDescriptorBufferInfo cb3_info = {cb3.buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet writes[4] = {};
  for (auto& w : writes) {
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.descriptorCount = 1;
  }
  writes[0].dstBinding = kBindingCbvBase;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  writes[0].pBufferInfo = &cb_info;
  writes[1].dstBinding = kBindingSrvBase;
  writes[1].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
  writes[1].pTexelBufferView = &input.view;
  writes[2].dstBinding = kBindingUavBase;
  writes[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
  writes[2].pTexelBufferView = &uav.view;
  writes[3].dstBinding = kBindingCbvBase + 3;
  writes[3].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  writes[3].pBufferInfo = &cb3_info;
  vkUpdateDescriptorSets(d.device, 4, writes, 0, nullptr);

  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = BeginCommands(d, &command_pool);
  bool ran = false;
  // Without a pipeline the command buffer is begun and ended empty and never submitted.
  if (created == VK_SUCCESS) {
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
    // Rounds up to whole groups of 64: 64 threads make one group, 65 make two. So the shader can
    // run for more threads than requested, and kernels have to cope with the higher thread
    // indices.
    vkCmdDispatch(commands, (dispatch.threads + 63) / 64, 1, 1);
    // Makes the shader's writes available to the host. Coherent memory spares the flush calls but
    // does not replace this dependency.
    VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier,
                         0, nullptr, 0, nullptr);
    ran = true;
  }
  vkEndCommandBuffer(commands);
  if (ran) {
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    vkQueueSubmit(d.queue, 1, &submit, VK_NULL_HANDLE);
    // Waits for the queue, so that the mapped output is final and the objects destroyed below are
    // no longer in use.
    vkQueueWaitIdle(d.queue);
    output->assign(static_cast<uint32_t*>(uav.mapped), static_cast<uint32_t*>(uav.mapped) + dispatch.output_words);
  }
  vkDestroyCommandPool(d.device, command_pool, nullptr);
  vkDestroyDescriptorPool(d.device, pool, nullptr);
  if (pipeline) vkDestroyPipeline(d.device, pipeline, nullptr);
  vkDestroyShaderModule(d.device, module, nullptr);
  vkDestroyPipelineLayout(d.device, pipeline_layout, nullptr);
  vkDestroyDescriptorSetLayout(d.device, set_layout, nullptr);

  // Read after the teardown, so errors raised by the destroy calls count as well. When they make
  // the run fail, output has already been filled.
  std::string validation = d.TakeValidationErrors();
  if (!ran) {
    *error = "vkCreateComputePipelines failed";
    return false;
  }
  if (!validation.empty()) {
    *error = "validation layer: " + validation;
    return false;
  }
  return true;
}

// Uses EXPECT checks and not ASSERT, because ASSERT cannot be used in a function that returns a
// value. If the compilation fails the result is empty; if the run fails the failure is recorded
// and the output comes back as far as it was filled.
std::vector<uint32_t> RunKernel(const Kernel& kernel, const Dispatch& dispatch) {
  std::vector<uint8_t> dxbc = BuildKernel(kernel);
  SpirvResult compiled = CompileDxbc(dxbc, Stage::kCompute);
  EXPECT_EQ(compiled.vkd3d_result, 0) << compiled.messages;
  EXPECT_TRUE(compiled.valid) << compiled.validation;
  if (!compiled.ok()) return {};
  std::vector<uint32_t> output;
  std::string error;
  EXPECT_TRUE(RunOnLavapipe(compiled.spirv, dispatch, &output, &error)) << error;
  return output;
}

}  // namespace ziv::graphics::test

namespace ziv::graphics::test {

namespace {

// Device memory for an image, bound to it.
bool BindImageMemory(Device& d, VkImage image, VkDeviceMemory* memory) {
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d.device, image, &req);
  VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  // Optimally tiled images are not mapped by the host, so device-local memory is asked for and
  // data moves through buffers instead.
  alloc.memoryTypeIndex = d.MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // On success the caller owns the memory through the pointer and frees it after the image.
  if (vkAllocateMemory(d.device, &alloc, nullptr, memory) != VK_SUCCESS) return false;
  vkBindImageMemory(d.device, image, *memory, 0);
  return true;
}

// A two-dimensional render target with one level and one layer, used for colour, depth and
// multisampled colour. Like Buffer, it cleans up after a partly successful Create and must not be
// copied.
struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  bool Create(Device& d, VkFormat format, uint32_t width, VkImageUsageFlags usage, VkImageAspectFlags aspect,
              uint32_t samples = 1, uint32_t height = 1) {
    device = d.device;
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    // The flag values equal the sample counts, 4 samples being the bit with value 4, so the number
    // converts directly. It has to be a power of two.
    info.samples = VkSampleCountFlagBits(samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source is added to whatever the caller asks for, since the results are read back by
    // copying the image into a buffer.
    info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) return false;
    if (!BindImageMemory(d, image, &memory)) return false;
    VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {aspect, 0, 1, 0, 1};
    return vkCreateImageView(device, &view_info, nullptr, &view) == VK_SUCCESS;
  }
  ~Image() {
    if (view) vkDestroyImageView(device, view, nullptr);
    if (image) vkDestroyImage(device, image, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
  }
};

// A sampled texture: the image, a unorm and an snorm view, its staging buffer.
struct SampledImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Index 0 is the unorm view and index 1 the snorm view of the same texels; the descriptor writes
  // in DrawOnLavapipe rely on this order.
  VkImageView views[2] = {};
  Buffer staging;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t levels = 1, layers = 1;
  // One region per supplied level, prepared by Create and replayed by Upload. The staging buffer
  // they refer to has to live until the queue has executed the copy.
  std::vector<VkBufferImageCopy> copies;

  bool Create(Device& d, const DrawTexture& t) {
    device = d.device;
    using Kind = DrawTexture::Kind;
    // Without level data the image still gets one level, but copies stays empty and the texels are
    // undefined.
    levels = uint32_t(std::max<size_t>(t.levels.size(), 1));
    // A 3D texture uses depth as its third dimension and has one layer; for the other kinds depth
    // is the number of layers. A cube view needs six of them, one per face.
    layers = t.kind == Kind::k3D ? 1 : t.depth;
    VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    // The mutable flag is what permits the snorm view on an image created as unorm. The cube flag
    // is needed for a cube view.
    info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | (t.kind == Kind::kCube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0);
    info.imageType = t.kind == Kind::k3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {t.width, t.height, t.kind == Kind::k3D ? t.depth : 1};
    info.mipLevels = levels;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) return false;
    if (!BindImageMemory(d, image, &memory)) return false;
    for (uint32_t v = 0; v < 2; ++v) {
      VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      view_info.image = image;
      // Plain 2D textures get an array view even with a single layer, so a shader has to declare
      // them as arrays.
      view_info.viewType = t.kind == Kind::k3D     ? VK_IMAGE_VIEW_TYPE_3D
                           : t.kind == Kind::kCube ? VK_IMAGE_VIEW_TYPE_CUBE
                                                   : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
      view_info.format = v ? VK_FORMAT_R8G8B8A8_SNORM : VK_FORMAT_R8G8B8A8_UNORM;
      view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, layers};
      if (vkCreateImageView(device, &view_info, nullptr, &views[v]) != VK_SUCCESS) return false;
    }
    size_t total = 0;
    for (const auto& level : t.levels) total += level.size();
    if (!staging.Create(d, std::max<size_t>(total, 4), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false)) return false;
    size_t offset = 0;
    for (uint32_t m = 0; m < uint32_t(t.levels.size()); ++m) {
      // The levels lie one behind another in the staging buffer. Each must hold its layers or
      // slices without gaps, because the copy region leaves the row length at zero, which means
      // tightly packed.
      std::memcpy(static_cast<uint8_t*>(staging.mapped) + offset, t.levels[m].data(), t.levels[m].size());
      VkBufferImageCopy copy = {};
      copy.bufferOffset = offset;
      copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, m, 0, layers};
      // Each level halves the size, rounded down but never below 1: a width of 5 gives 5, 2, 1, 1.
      // Depth shrinks for 3D textures only, as array layers are the same in number on each level.
      copy.imageExtent = {std::max(t.width >> m, 1u), std::max(t.height >> m, 1u),
                          t.kind == Kind::k3D ? std::max(t.depth >> m, 1u) : 1u};
      copies.push_back(copy);
      offset += t.levels[m].size();
    }
    return true;
  }
  // Uploads the texels and leaves the image ready for sampling.
  void Upload(VkCommandBuffer commands) const {
    // Has to be recorded outside a render pass, because it copies and changes layouts. Starting
    // from the undefined layout discards old contents, which is fine since the upload comes first.
    VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, layers};
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    if (!copies.empty()) {
      vkCmdCopyBufferToImage(commands, staging.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             uint32_t(copies.size()), copies.data());
    }
    // The same barrier is reused for the second step: the copy has to finish before either shader
    // stage samples, and the layout becomes the one named in the image descriptors.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
  }
  ~SampledImage() {
    // The views go before the image. The staging buffer is a member and releases itself after this
    // body.
    for (VkImageView v : views) {
      if (v) vkDestroyImageView(device, v, nullptr);
    }
    if (image) vkDestroyImage(device, image, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
  }
};

}  // namespace

// Draws one triangle with the two shaders and copies colour, and on request depth and the storage
// buffers, back into result. The flow matches RunOnLavapipe: resources, layout, pipeline,
// descriptors, one submission, cleanup, then the verdict from the validation errors. When the
// pipeline cannot be created, result is left untouched.
bool DrawOnLavapipe(const std::vector<uint32_t>& vertex_spirv, const std::vector<uint32_t>& pixel_spirv,
                    const Draw& draw, DrawResult* result, std::string* error) {
  Device& d = TheDevice();
  if (!d.error.empty()) {
    *error = d.error;
    return false;
  }
  d.TakeValidationErrors();
  const uint32_t width = draw.width;
  const uint32_t height = std::max(draw.height, 1u);
  Image color, depth, multisampled;
  Buffer cb, cb1, cb2, cb3, uav, edram, color_readback, depth_readback;
  std::vector<std::unique_ptr<SampledImage>> images;
  for (const DrawTexture& t : draw.textures) {
    // Held by pointer so that growing the vector moves no SampledImage; moving one would copy its
    // handles and then destroy them with the old element.
    images.push_back(std::make_unique<SampledImage>());
    if (!images.back()->Create(d, t)) {
      *error = "texture creation failed";
      return false;
    }
  }
  std::vector<VkSampler> samplers;
  for (const DrawSampler& sd : draw.samplers) {
    VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = sd.linear_mag ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.minFilter = sd.linear_min ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = sd.linear_mip ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With the zero from the initialisation sampling would be held at level 0; 16 leaves the lower
    // levels reachable.
    info.maxLod = 16.0f;
    VkSampler sampler = VK_NULL_HANDLE;
    vkCreateSampler(d.device, &info, nullptr, &sampler);
    samplers.push_back(sampler);
  }
  // The storage buffers are created only when the draw asks for them. The layout and the
  // descriptor writes below test the same conditions, and the three places have to agree.
  if (!cb3.Create(d, std::max<size_t>(draw.fetch_constants.size() * 4, 768), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                  false) ||
      (draw.uav_words && !uav.Create(d, draw.uav_words * 4, VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, true)) ||
      (!draw.edram.empty() &&
       !edram.Create(d, draw.edram.size() * 4, VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT, true))) {
    *error = "buffer creation failed";
    return false;
  }
  std::memset(cb3.mapped, 0, 768);
  if (!draw.fetch_constants.empty()) {
    std::memcpy(cb3.mapped, draw.fetch_constants.data(), draw.fetch_constants.size() * 4);
  }
  // The pattern marks words that no shader wrote, while the second storage buffer starts from the
  // data supplied by the draw.
  for (uint32_t i = 0; i < draw.uav_words; ++i) static_cast<uint32_t*>(uav.mapped)[i] = 0xDEADBEEF;
  if (!draw.edram.empty()) std::memcpy(edram.mapped, draw.edram.data(), draw.edram.size() * 4);
  const bool msaa = draw.samples > 1;
  if (msaa && !multisampled.Create(d, VK_FORMAT_R32G32B32A32_SFLOAT, width, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT, draw.samples, height)) {
    *error = "multisampled target creation failed";
    return false;
  }
  // The colour image has one sample in either mode. Without multisampling it is drawn to directly;
  // with it, it receives the resolved result, so the readback copies from the same image both
  // times.
  if (!color.Create(d, VK_FORMAT_R32G32B32A32_SFLOAT, width, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, 1, height) ||
      (draw.depth && !depth.Create(d, VK_FORMAT_D32_SFLOAT, width, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                   VK_IMAGE_ASPECT_DEPTH_BIT, 1, height)) ||
      !cb.Create(d, std::max<size_t>(draw.cbuffer.size() * 4, 16), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false) ||
      !cb1.Create(d, std::max<size_t>(draw.float_constants.size() * 4, 16), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, false) ||
      !cb2.Create(d, std::max<size_t>(draw.bool_loop_constants.size() * 4, 160), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                  false) ||
      !color_readback.Create(d, width * height * 16, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false) ||
      !depth_readback.Create(d, width * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false)) {
    *error = "resource creation failed";
    return false;
  }
  std::memset(cb.mapped, 0, 16);
  // Each constant buffer was cleared to its minimum size before its data goes in, so a draw that
  // gives fewer constants sees zeros in the rest of that minimum.
  if (!draw.cbuffer.empty()) std::memcpy(cb.mapped, draw.cbuffer.data(), draw.cbuffer.size() * 4);
  std::memset(cb1.mapped, 0, 16);
  std::memset(cb2.mapped, 0, 160);
  if (!draw.float_constants.empty()) {
    std::memcpy(cb1.mapped, draw.float_constants.data(), draw.float_constants.size() * 4);
  }
  if (!draw.bool_loop_constants.empty()) {
    std::memcpy(cb2.mapped, draw.bool_loop_constants.data(), draw.bool_loop_constants.size() * 4);
  }

  VkAttachmentDescription attachments[3] = {};
  // Ending the pass in the transfer source layout lets the readback copy follow without a layout
  // change of its own. Depth takes over these settings and differs in its format.
  attachments[0].format = VK_FORMAT_R32G32B32A32_SFLOAT;
  attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
  attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  attachments[1] = attachments[0];
  attachments[1].format = VK_FORMAT_D32_SFLOAT;
  // With multisampling: attachment 0 is the multisampled target, attachment 1 the resolved one.
  VkAttachmentReference resolve_ref = {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  if (msaa) {
    attachments[1] = attachments[0];
    attachments[0].samples = VkSampleCountFlagBits(draw.samples);
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The resolve overwrites the whole target, so there is nothing to load or clear. The clear
    // moves to the multisampled attachment.
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  }
  VkAttachmentReference color_ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depth_ref = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color_ref;
  subpass.pDepthStencilAttachment = draw.depth && !msaa ? &depth_ref : nullptr;
  subpass.pResolveAttachments = msaa ? &resolve_ref : nullptr;
  VkRenderPassCreateInfo pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  pass_info.attachmentCount = (draw.depth || msaa) ? 2 : 1;
  pass_info.pAttachments = attachments;
  pass_info.subpassCount = 1;
  pass_info.pSubpasses = &subpass;
  VkRenderPass pass = VK_NULL_HANDLE;
  vkCreateRenderPass(d.device, &pass_info, nullptr, &pass);
  // The views follow the order of the attachments in the render pass: colour and depth, or
  // multisampled and resolved colour.
  VkImageView views[2] = {color.view, depth.view};
  if (msaa) {
    views[0] = multisampled.view;
    views[1] = color.view;
  }
  VkFramebufferCreateInfo fb_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb_info.renderPass = pass;
  fb_info.attachmentCount = (draw.depth || msaa) ? 2 : 1;
  fb_info.pAttachments = views;
  fb_info.width = width;
  fb_info.height = height;
  fb_info.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  vkCreateFramebuffer(d.device, &fb_info, nullptr, &framebuffer);

  const VkShaderStageFlags both = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
  // The four constant buffers are part of the layout in each draw, used or not. Bindings after
  // them are added only for what the draw supplies.
  for (uint32_t i = 0; i < 4; ++i) {
    layout_bindings.push_back({kBindingCbvBase + i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, both, nullptr});
  }
  for (const DrawTexture& t : draw.textures) {
    layout_bindings.push_back({SrvBinding(t.srv), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, both, nullptr});
    // The value ~0 means that the shader has no register for the signed view; no binding is made
    // for it here and no descriptor is written later.
    if (t.signed_srv != ~0u) {
      layout_bindings.push_back({SrvBinding(t.signed_srv), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, both, nullptr});
    }
  }
  for (const DrawSampler& sd : draw.samplers) {
    layout_bindings.push_back({kBindingSamplerBase + sd.reg, VK_DESCRIPTOR_TYPE_SAMPLER, 1, both, nullptr});
  }
  if (draw.uav_words) {
    layout_bindings.push_back({kBindingUavBase, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1, both, nullptr});
  }
  if (!draw.edram.empty()) {
    layout_bindings.push_back({kBindingUavBase + 1, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1, both, nullptr});
  }
  VkDescriptorSetLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout_info.bindingCount = uint32_t(layout_bindings.size());
  layout_info.pBindings = layout_bindings.data();
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  vkCreateDescriptorSetLayout(d.device, &layout_info, nullptr, &set_layout);
  VkPipelineLayoutCreateInfo pipeline_layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipeline_layout_info.setLayoutCount = 1;
  pipeline_layout_info.pSetLayouts = &set_layout;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  vkCreatePipelineLayout(d.device, &pipeline_layout_info, nullptr, &pipeline_layout);

  VkShaderModule modules[2] = {};
  const std::vector<uint32_t>* codes[2] = {&vertex_spirv, &pixel_spirv};
  for (int i = 0; i < 2; ++i) {
    VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = codes[i]->size() * 4;
    info.pCode = codes[i]->data();
    vkCreateShaderModule(d.device, &info, nullptr, &modules[i]);
  }
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (int i = 0; i < 2; ++i) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[i].module = modules[i];
    stages[i].pName = "main";
  }
  // Left empty: the draw has no vertex buffers, so the vertex shader has to derive its position
  // from the vertex index or from data it fetches itself.
  VkPipelineVertexInputStateCreateInfo vertex_input = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkViewport viewport = {0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  VkRect2D scissor = {{0, 0}, {width, height}};
  VkPipelineViewportStateCreateInfo viewport_state = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo raster = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VkSampleCountFlagBits(msaa ? draw.samples : 1);
  VkPipelineDepthStencilStateCreateInfo depth_state = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth_state.depthTestEnable = VK_TRUE;
  depth_state.depthWriteEnable = VK_TRUE;
  // The test always passes, but it has to be enabled, because depth is written only while the test
  // is on. The depth readback thus shows what the shaders and rasteriser produced.
  depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  VkPipelineColorBlendAttachmentState blend_attachment = {};
  blend_attachment.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &blend_attachment;
  VkGraphicsPipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages;
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &assembly;
  pipeline_info.pViewportState = &viewport_state;
  pipeline_info.pRasterizationState = &raster;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pDepthStencilState = draw.depth ? &depth_state : nullptr;
  pipeline_info.pColorBlendState = &blend;
  pipeline_info.layout = pipeline_layout;
  pipeline_info.renderPass = pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult created = vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);

  // Fixed capacities: 16 image descriptors and 8 samplers. A texture with both a plain and a
  // signed register takes two, so 8 such textures fill the pool.
  VkDescriptorPoolSize pool_sizes[4] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4},
                                        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, 8},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 2}};
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 4;
  pool_info.pPoolSizes = pool_sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  vkCreateDescriptorPool(d.device, &pool_info, nullptr, &pool);
  VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  vkAllocateDescriptorSets(d.device, &set_info, &set);
  VkDescriptorBufferInfo cb_infos[4] = {{cb.buffer, 0, VK_WHOLE_SIZE},
                                        {cb1.buffer, 0, VK_WHOLE_SIZE},
                                        {cb2.buffer, 0, VK_WHOLE_SIZE},
                                        {cb3.buffer, 0, VK_WHOLE_SIZE}};
  std::vector<VkDescriptorImageInfo> image_infos;
  // The descriptor writes keep pointers into this vector, so it must not reallocate while they are
  // gathered. Two views per texture and one entry per sampler is the upper bound: 2 textures and 1
  // sampler reserve 5.
  image_infos.reserve(draw.textures.size() * 2 + draw.samplers.size());
  std::vector<VkWriteDescriptorSet> writes;
  // The returned reference is good only until the next call, which may move the vector. The
  // callers therefore set the one pointer field at once.
  auto write = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet& {
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    writes.push_back(w);
    return writes.back();
  };
  for (uint32_t i = 0; i < 4; ++i) {
    write(kBindingCbvBase + i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo = &cb_infos[i];
  }
  for (size_t i = 0; i < draw.textures.size(); ++i) {
    for (uint32_t v = 0; v < 2; ++v) {
      uint32_t reg = v ? draw.textures[i].signed_srv : draw.textures[i].srv;
      // Skips the view that has no register, matching the layout, which has no binding for it.
      if (reg == ~0u) continue;
      image_infos.push_back({VK_NULL_HANDLE, images[i]->views[v], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
      write(SrvBinding(reg), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).pImageInfo = &image_infos.back();
    }
  }
  for (size_t i = 0; i < draw.samplers.size(); ++i) {
    image_infos.push_back({samplers[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
    write(kBindingSamplerBase + draw.samplers[i].reg, VK_DESCRIPTOR_TYPE_SAMPLER).pImageInfo = &image_infos.back();
  }
  if (draw.uav_words) {
    write(kBindingUavBase, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER).pTexelBufferView = &uav.view;
  }
  if (!draw.edram.empty()) {
    write(kBindingUavBase + 1, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER).pTexelBufferView = &edram.view;
  }
  vkUpdateDescriptorSets(d.device, uint32_t(writes.size()), writes.data(), 0, nullptr);

  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = BeginCommands(d, &command_pool);
  if (created == VK_SUCCESS) {
    // The uploads come before the render pass begins, as copies and these layout changes are not
    // allowed inside it.
    for (const auto& image : images) image->Upload(commands);
    VkClearValue clears[2] = {};
    std::memcpy(clears[0].color.float32, draw.clear, sizeof(draw.clear));
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo pass_begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    pass_begin.renderPass = pass;
    pass_begin.framebuffer = framebuffer;
    pass_begin.renderArea = scissor;
    pass_begin.clearValueCount = (draw.depth || msaa) ? 2 : 1;
    // Clear values are indexed by attachment. With multisampling attachment 1 is a colour image,
    // so the depth value would be the wrong kind; its load operation ignores the entry anyway.
    if (msaa) clears[1] = clears[0];
    pass_begin.pClearValues = clears;
    vkCmdBeginRenderPass(commands, &pass_begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &set, 0, nullptr);
    // Three vertices without buffers, one instance: one triangle, which has to cover the pixels a
    // test wants to look at.
    vkCmdDraw(commands, 3, 1, 0, 0);
    vkCmdEndRenderPass(commands);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(commands, color.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, color_readback.buffer, 1,
                           &copy);
    if (draw.depth) {
      copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
      vkCmdCopyImageToBuffer(commands, depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, depth_readback.buffer, 1,
                             &copy);
    }
    // Covers two sources of host-read data: the image copies just recorded and the storage buffers
    // written by either shader stage.
    VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(
        commands,
        VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  }
  vkEndCommandBuffer(commands);
  if (created == VK_SUCCESS) {
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    vkQueueSubmit(d.queue, 1, &submit, VK_NULL_HANDLE);
    vkQueueWaitIdle(d.queue);
    const float* c = static_cast<const float*>(color_readback.mapped);
    // Four floats per pixel, rows packed tightly from the top, so pixel (x, y) starts at (y *
    // width + x) * 4. With a width of 4, pixel (1, 2) starts at 36.
    result->color.assign(c, c + width * height * 4);
    if (draw.depth) {
      const float* z = static_cast<const float*>(depth_readback.mapped);
      result->depth.assign(z, z + width * height);
    }
    // uav.mapped and edram.mapped are null when the draw did not ask for these buffers; the
    // pointers are read only under the same conditions that created them.
    const uint32_t* u = static_cast<const uint32_t*>(uav.mapped);
    if (draw.uav_words) result->uav.assign(u, u + draw.uav_words);
    const uint32_t* e = static_cast<const uint32_t*>(edram.mapped);
    if (!draw.edram.empty()) result->edram.assign(e, e + draw.edram.size());
  }
  // The queue is idle by now, or nothing was submitted. The framebuffer is destroyed here, before
  // the image views it uses, which go with the local objects when the function returns.
  for (VkSampler sampler : samplers) vkDestroySampler(d.device, sampler, nullptr);
  vkDestroyCommandPool(d.device, command_pool, nullptr);
  vkDestroyDescriptorPool(d.device, pool, nullptr);
  if (pipeline) vkDestroyPipeline(d.device, pipeline, nullptr);
  for (VkShaderModule m : modules) vkDestroyShaderModule(d.device, m, nullptr);
  vkDestroyPipelineLayout(d.device, pipeline_layout, nullptr);
  vkDestroyDescriptorSetLayout(d.device, set_layout, nullptr);
  vkDestroyFramebuffer(d.device, framebuffer, nullptr);
  vkDestroyRenderPass(d.device, pass, nullptr);
  // Taken before the local images and buffers are destroyed. Errors from their release would be
  // found in the shared text by the next run, which drops them at its start.
  std::string validation = d.TakeValidationErrors();
  if (created != VK_SUCCESS) {
    *error = "vkCreateGraphicsPipelines failed";
    return false;
  }
  if (!validation.empty()) {
    *error = "validation layer: " + validation;
    return false;
  }
  return true;
}

}  // namespace ziv::graphics::test
