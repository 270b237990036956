#include "hlsl_compiler.h"

#include <gtest/gtest.h>

namespace shadesmith::test {

namespace {

// The game program appends this before compiling for DXIL; it defines what the generated text calls.
constexpr std::string_view kDxilEpilogue =
    "\n#ifndef __spirv__\n#ifdef VAREK_RECOMP\nuint g_SpecConstants() { return g_SpecConstantsRuntime; }\n#else\nuint "
    "g_SpecConstants() { return 0; }\n#endif\n#endif\n";

}  // namespace

std::filesystem::path HlslCompiler::translate(const std::string& name, const std::vector<uint8_t>& bytes) {
  writeFile(dir / (name + ".bin"), bytes);
  const ProcessResult r =
      runProcess({shadesmithPath().string(), sharedHeaderPath().string(), (dir / "out").string(), (dir / (name + ".bin")).string()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return dir / "out" / (name + ".hlsl");
}

Compiled HlslCompiler::compile(const std::filesystem::path& hlsl, bool vertex, Variant variant, std::vector<std::string> extra) {
  Compiled c;
  std::filesystem::path source = hlsl;
  std::vector<std::string> argv = {"glslangValidator", "-V", "-D", "-S", vertex ? "vert" : "frag", "-e", "main", "--target-env", "vulkan1.1"};
  if (variant != Variant::Dxil) argv.push_back("-D__spirv__");
  if (variant == Variant::VulkanBuffers) argv.push_back("-DKX_VULKAN_BUFFERS");
  if (variant == Variant::Dxil) {
    source = hlsl.parent_path() / (hlsl.stem().string() + ".std.hlsl");
    const std::string text = readFile(hlsl) + std::string(kDxilEpilogue);
    writeFile(source, std::vector<uint8_t>(text.begin(), text.end()));
  }
  c.spirv = hlsl.parent_path() / (hlsl.stem().string() + "." + std::to_string(int(variant)) + ".spv");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-o", c.spirv.string(), source.string()});
  c.glslang = runProcess(argv);
  c.validator.exitCode = 0;
  if (c.glslang.exitCode == 0 && variant != Variant::Dxil) {
    c.validator = runProcess({"spirv-val", "--target-env", "vulkan1.1", c.spirv.string()});
  }
  return c;
}

}  // namespace shadesmith::test
