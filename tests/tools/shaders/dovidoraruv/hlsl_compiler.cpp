/*
 * Runs shadesmith, glslangValidator and spirv-val as child processes and hands their results to
 * the tests. translate stores the container in the temporary directory and returns a path, which
 * compile takes to put the SPIR-V beside the HLSL.
 */
#include "hlsl_compiler.h"

#include <gtest/gtest.h>

namespace shadesmith::test {

std::filesystem::path HlslCompiler::translate(const std::string& name, const std::vector<uint8_t>& bytes) {
  writeFile(dir / (name + ".bin"), bytes);
  const ProcessResult r =
      runProcess({shadesmithPath().string(), sharedHeaderPath().string(), (dir / "out").string(), (dir / (name + ".bin")).string()});
  // Does not stop the caller: the path is returned even after a failure.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return dir / "out" / (name + ".hlsl");
}

Compiled HlslCompiler::compile(const std::filesystem::path& hlsl, bool vertex, Variant variant, std::vector<std::string> extra) {
  Compiled c;
  std::vector<std::string> argv = {"glslangValidator", "-V", "-D", "-S", vertex ? "vert" : "frag", "-e", "main", "--target-env", "vulkan1.1"};
  if (variant != Variant::Dxil) argv.push_back("-D__spirv__");
  if (variant == Variant::VulkanBuffers || variant == Variant::VulkanDrawBlock) argv.push_back("-DKX_VULKAN_BUFFERS");
  if (variant == Variant::VulkanDrawBlock) argv.push_back("-DKX_VULKAN_DRAW_BLOCK");
  // The variant's number keeps settings of one shader from overwriting each other, as in
  // ps_texture.1.spv for Vulkan.
  c.spirv = hlsl.parent_path() / (hlsl.stem().string() + "." + std::to_string(int(variant)) + ".spv");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-o", c.spirv.string(), hlsl.string()});
  c.glslang = runProcess(argv);
  c.validator.exitCode = 0;
  if (c.glslang.exitCode == 0 && variant != Variant::Dxil) {
    c.validator = runProcess({"spirv-val", "--target-env", "vulkan1.1", c.spirv.string()});
  }
  return c;
}

}  // namespace shadesmith::test
