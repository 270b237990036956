// Helpers shared by the shadesmith tests: translating test-built containers and running programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "container_encoder.h"
#include "fixture_corpus.h"
#include "shader_recompiler.h"

namespace shadesmith::test {

// The include text the tool hands to every translation, without a real header behind it.
inline constexpr std::string_view kTestInclude = "#define VAREK_RECOMP 1\n// header\n";

// Translates the container; TranslationError propagates.
ShaderRecompiler translate(const std::vector<uint8_t>& bytes);

// A pixel shader of the corpus's usual layout running the instructions in one ending exec.
std::vector<uint8_t> pixelShader(const std::vector<Instruction>& instructions, ContainerPlan plan = pixelShaderPlan());

// The text of main's body after the fixed locals.
std::string bodyOf(const std::string& out);

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
// Runs the program with the arguments (no shell); standard output and error are captured.
ProcessResult runProcess(const std::vector<std::string>& argv);

std::filesystem::path shadesmithPath();
std::filesystem::path sharedHeaderPath();

// A fresh empty folder under the build tree, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace shadesmith::test
