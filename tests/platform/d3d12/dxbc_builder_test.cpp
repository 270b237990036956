// The test-side DXBC assembler against vkd3d-compiler (which verifies the container checksum and translates the
// tokens) and spirv-val on what it makes of them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dxbc_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dxbc = ziv::test::dxbc;

int RunTool(std::vector<std::string> args, const fs::path& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << args[0] << " is missing";
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DxbcBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dxbc_builder_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // vkd3d-compiler's verdict on the bytes, then spirv-val's on its output.
  void ExpectAccepted(const std::vector<uint8_t>& bytes, const std::string& name) {
    const fs::path in = dir / (name + ".dxbc"), out = dir / (name + ".spv"), log = dir / (name + ".log");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ASSERT_EQ(RunTool({"vkd3d-compiler", "-x", "dxbc-tpf", "-b", "spirv-binary", "-o", out.string(), in.string()}, log), 0)
        << name << ": " << Read(log);
    EXPECT_EQ(RunTool({"spirv-val", out.string()}, log), 0) << name << ": " << Read(log);
  }

  fs::path dir;
};

TEST_F(DxbcBuilderTest, TheSharedShadersAreAcceptedAndTranslateToValidSpirv) {
  ExpectAccepted(dxbc::PositionPassthroughVS(), "vs");
  ExpectAccepted(dxbc::SolidColorPS(0.25f, 0.5f, 0.75f, 1.0f), "ps");
  ExpectAccepted(dxbc::RawStoreCS(3, 7), "cs");
}

TEST_F(DxbcBuilderTest, AContainerWithAWrongChecksumIsRefused) {
  std::vector<uint8_t> bytes = dxbc::SolidColorPS(1.0f, 0.0f, 0.0f, 1.0f);
  bytes[4] ^= 1;
  const fs::path in = dir / "bad.dxbc", log = dir / "bad.log";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_NE(RunTool({"vkd3d-compiler", "-x", "dxbc-tpf", "-b", "spirv-binary", "-o", (dir / "bad.spv").string(),
                 in.string()},
                log),
            0);
}

// The checksum ends in one of two forms, by whether 56 or more bytes are left after the whole 64-byte blocks:
// containers of every size modulo 64 are checked by vkd3d.
TEST_F(DxbcBuilderTest, BothFinalBlockFormsAreAccepted) {
  // Signature names of different lengths move the container size across every remainder modulo 64.
  for (size_t extra = 0; extra < 64; extra += 4) {
    dxbc::Program p(dxbc::Stage::kPixel);
    p.DclOutput(0).Op(dxbc::kOpMov, {dxbc::Dst(dxbc::kOutput, 0), dxbc::Imm(0.0f, 0.0f, 0.0f, 0.0f)}).Ret();
    std::string name = "SV_Target";
    std::vector<dxbc::Element> inputs;
    if (extra) inputs.push_back({std::string(extra - 1, 'T'), 0, dxbc::kNone, dxbc::kFloat32, 0, 0xF, 0});
    std::vector<uint8_t> bytes = dxbc::Shader(inputs, {{name, 0, dxbc::kNone, dxbc::kFloat32, 0, 0xF, 0}}, p);
    SCOPED_TRACE(bytes.size() % 64);
    ExpectAccepted(bytes, "pad" + std::to_string(extra));
  }
}

}  // namespace
