// The test-side DXBC assembler against vkd3d-compiler (which verifies the container checksum and translates the
// tokens) and spirv-val on what it makes of them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "dxbc_builder.h"

namespace {

namespace fs = std::filesystem;
namespace dxbc = ziv::test::dxbc;

class DxbcBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dxbc_builder_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // vkd3d-compiler's verdict on the bytes, and spirv-val's on its output.
  test_support::ChildResult Compile(const std::vector<uint8_t>& bytes, const std::string& name) {
    const fs::path in = dir / (name + ".dxbc"), out = dir / (name + ".spv");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return test_support::RunChild(
        {"/usr/bin/vkd3d-compiler", "-x", "dxbc-tpf", "-b", "spirv-binary", "-o", out.string(), in.string()});
  }
  void ExpectAccepted(const std::vector<uint8_t>& bytes, const std::string& name) {
    test_support::ChildResult compiled = Compile(bytes, name);
    ASSERT_TRUE(compiled.started) << compiled.error;
    ASSERT_EQ(compiled.exit_code, 0) << name << ": " << compiled.err;
    test_support::ChildResult validated =
        test_support::RunChild({"/usr/bin/spirv-val", (dir / (name + ".spv")).string()});
    ASSERT_TRUE(validated.started) << validated.error;
    EXPECT_EQ(validated.exit_code, 0) << name << ": " << validated.out << validated.err;
  }

  fs::path dir;
};

TEST_F(DxbcBuilderTest, TheSharedShadersAreAcceptedAndTranslateToValidSpirv) {
  ExpectAccepted(dxbc::PositionPassthroughVS(), "vs");
  ExpectAccepted(dxbc::SolidColorPS(0.25f, 0.5f, 0.75f, 1.0f), "ps");
  ExpectAccepted(dxbc::RawStoreCS(3, 7), "cs");
  ExpectAccepted(dxbc::RawCopyCS(5), "copy");
}

TEST_F(DxbcBuilderTest, AContainerWithAWrongChecksumIsRefused) {
  std::vector<uint8_t> bytes = dxbc::SolidColorPS(1.0f, 0.0f, 0.0f, 1.0f);
  bytes[4] ^= 1;
  test_support::ChildResult compiled = Compile(bytes, "bad");
  ASSERT_TRUE(compiled.started) << compiled.error;
  EXPECT_NE(compiled.exit_code, 0);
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
