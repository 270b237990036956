// The shadesmith program: its command line, result lines, output files and exit statuses.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixture_corpus.h"
#include "test_support.h"

namespace shadesmith::test {
namespace {

using ::testing::HasSubstr;

class Shadesmith : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> containers, std::string outDir = "") {
    std::vector<std::string> argv = {shadesmithPath().string(), sharedHeaderPath().string(), outDir.empty() ? (dir / "out").string() : outDir};
    argv.insert(argv.end(), containers.begin(), containers.end());
    return runProcess(argv);
  }
  std::string container(const std::string& fileName, const std::vector<uint8_t>& bytes) {
    writeFile(dir / fileName, bytes);
    return (dir / fileName).string();
  }
  TempDir dir;
};

TEST_F(Shadesmith, UsageAndUnreadableHeader) {
  for (size_t count : {1u, 2u, 3u}) {
    std::vector<std::string> argv = {shadesmithPath().string(), sharedHeaderPath().string(), "out"};
    argv.resize(count);
    const ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "usage: shadesmith <shader_common.h> <out_dir> <container.bin>...\n");
    EXPECT_EQ(r.out, "");
  }
  const ProcessResult r = runProcess({shadesmithPath().string(), (dir / "missing.h").string(), (dir / "out").string(), "x.bin"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "cannot read shader_common.h (" + (dir / "missing.h").string() + "): No such file or directory\n");
}

TEST_F(Shadesmith, TranslatesABatchInOrder) {
  const std::string vs = container("a.b.bin", fixture("vs_basic").bytes);
  const std::string ps = container("ps.bin", fixture("ps_cf_fallback").bytes);
  const std::string outDir = (dir / "deep" / "out").string();  // missing parents are created
  const ProcessResult r = run({vs, ps}, outDir);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "OK a.b vs specConstantsMask=1 structured=1\nOK ps ps specConstantsMask=A structured=0\n");
  const std::string text = readFile(std::filesystem::path(outDir) / "a.b.hlsl");
  const std::string header = readFile(sharedHeaderPath());
  EXPECT_EQ(text.substr(0, 23 + header.size() + 1), "#define VAREK_RECOMP 1\n" + header + "\n");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(outDir) / "ps.hlsl"));
  // Nothing but the results is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outDir), std::filesystem::directory_iterator()), 2);
}

TEST_F(Shadesmith, FailuresAreReportedAndLeaveNoFile) {
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directories(out);
  // Results of an earlier run must not stand in for this run's failures.
  for (const char* stale : {"damaged.hlsl", "missing.hlsl", "empty.hlsl"}) writeFile(out / stale, {'o', 'l', 'd'});
  std::vector<uint8_t> damaged = fixture("ps_minimal").bytes;
  putU32(damaged, 0, 0x102A1201);
  const ProcessResult r = run({container("damaged.bin", damaged), (dir / "missing.bin").string(), container("empty.bin", {}),
                               container("good.bin", fixture("ps_minimal").bytes)});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "FAIL damaged bad container flags 0x102A1201\nFAIL missing read-error " + (dir / "missing.bin").string() +
                   ": No such file or directory\nFAIL empty container header outside the container\n"
                   "OK good ps specConstantsMask=A structured=1\n");
  for (const char* gone : {"damaged.hlsl", "missing.hlsl", "empty.hlsl"}) EXPECT_FALSE(std::filesystem::exists(out / gone)) << gone;
  EXPECT_TRUE(std::filesystem::exists(out / "good.hlsl"));
}

TEST_F(Shadesmith, TheLaterContainerOfAStemWins) {
  std::filesystem::create_directories(dir / "x");
  const std::string first = container("same.bin", fixture("vs_basic").bytes);
  writeFile(dir / "x" / "same.bin", fixture("ps_minimal").bytes);
  const ProcessResult r = run({first, (dir / "x" / "same.bin").string()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(readFile(dir / "out" / "same.hlsl"), HasSubstr("[shader(\"pixel\")]"));
  // The replaced result leaves nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), std::filesystem::directory_iterator()), 1);
  // A later container of the stem that fails leaves the earlier result, whose OK line stands.
  std::vector<uint8_t> damaged = fixture("ps_minimal").bytes;
  putU32(damaged, 0, 0x102A1201);
  writeFile(dir / "x" / "same.bin", damaged);
  const ProcessResult failed = run({first, (dir / "x" / "same.bin").string()});
  EXPECT_EQ(failed.out, "OK same vs specConstantsMask=1 structured=1\nFAIL same bad container flags 0x102A1201\n");
  EXPECT_THAT(readFile(dir / "out" / "same.hlsl"), HasSubstr("[shader(\"vertex\")]"));
}

// A batch far larger than the workers: lines come in the order of the arguments, every file is the translation of
// its own container, and a stem given twice keeps the later result even with many names in between.
TEST_F(Shadesmith, ALargeBatchKeepsTheArgumentOrderAndEachContainersResult) {
  const auto& corpus = fixtureCorpus();
  std::vector<uint8_t> damaged = fixture("ps_minimal").bytes;
  putU32(damaged, 0, 0x102A1201);
  const std::string include = "#define VAREK_RECOMP 1\n" + readFile(sharedHeaderPath());
  std::vector<std::string> inputs;
  std::string expectedLines;
  std::map<std::string, std::string> expectedFiles;
  for (size_t i = 0; i < 300; ++i) {
    const bool repeat = i % 50 == 49;  // the stem of container i - 40 again, from another folder
    const std::string stem = "c" + std::to_string(repeat ? i - 40 : i);
    const bool fails = i % 37 == 36;
    const auto& f = corpus[i % corpus.size()];
    std::filesystem::create_directories(dir / std::to_string(i));
    inputs.push_back(container(std::to_string(i) + "/" + stem + ".bin", fails ? damaged : f.bytes));
    if (fails) {
      expectedLines += "FAIL " + stem + " bad container flags 0x102A1201\n";
      if (!expectedFiles.count(stem)) expectedFiles[stem] = "";
      continue;
    }
    ShaderRecompiler r;
    r.recompile(f.bytes.data(), f.bytes.size(), include);
    expectedLines += fmt::format("OK {} {} specConstantsMask={:X} structured={}\n", stem, r.isPixelShader ? "ps" : "vs",
                                 r.specConstantsMask, r.out.find("switch (pc)") == std::string::npos ? 1 : 0);
    expectedFiles[stem] = r.out;
  }
  const ProcessResult r = run(inputs);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, expectedLines);
  for (const auto& [stem, text] : expectedFiles) {
    const auto path = dir / "out" / (stem + ".hlsl");
    if (text.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << stem;
    } else {
      EXPECT_EQ(readFile(path), text) << stem;
    }
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) files += entry.is_regular_file();
  EXPECT_EQ(files, size_t(std::count_if(expectedFiles.begin(), expectedFiles.end(), [](const auto& e) { return !e.second.empty(); })));
}

// The longest output name the folder allows is written: the temporary name on the way is no longer than it.
TEST_F(Shadesmith, TheLongestOutputNameIsWritten) {
  const std::string stem(255 - 5, 's');  // stem + ".hlsl" is exactly the name limit
  const ProcessResult r = run({container(stem + ".bin", fixture("ps_minimal").bytes)});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "OK " + stem + " ps specConstantsMask=A structured=1\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / (stem + ".hlsl")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), std::filesystem::directory_iterator()), 1);
}

TEST_F(Shadesmith, WriteFailuresAreReported) {
  const std::string ps = container("ps.bin", fixture("ps_minimal").bytes);
  writeFile(dir / "file", {'x'});
  const ProcessResult folder = run({ps}, (dir / "file").string());
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_THAT(folder.err, HasSubstr("cannot create"));
  // The output name is taken by a folder: the rename fails and the temporary goes.
  std::filesystem::create_directories(dir / "out" / "ps.hlsl" / "inside");
  const ProcessResult file = run({ps, container("other.bin", fixture("ps_minimal").bytes)});
  EXPECT_EQ(file.exitCode, 2);
  EXPECT_EQ(file.out, "FAIL ps write-error\nOK other ps specConstantsMask=A structured=1\n");
  EXPECT_THAT(file.err, HasSubstr("cannot write"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), std::filesystem::directory_iterator()), 2);
}

}  // namespace
}  // namespace shadesmith::test
