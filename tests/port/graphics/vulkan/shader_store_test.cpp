// The runtime shader store: its edge cases against a stub script under python3, its child-process runner, and the
// real runtime shader script (shadesmith, glslang, spirv-val) through the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixture_corpus.h"
#include "graphics/vulkan/game_frame_worker.h"
#include "graphics/vulkan/game_renderer.h"
#include "native_renderer/capture/texture_capture.h"
#include "native_renderer/front_end/native_provider_config.h"
#include "graphics/vulkan/shader_store.h"
#include "native_renderer/shaders/shader_registry.h"
#include "render_test_support.h"
#include "scoped_environment.h"
#include "spirv_tools.h"
#include "title_shaders.h"
#include "vulkan_test_device.h"

namespace aerolith::graphics::vulkan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stub reads its behaviour from the container's first word and logs each run to runs.log.
constexpr const char* kStub = R"(import os, subprocess, sys, time
a = dict(zip(sys.argv[1::2], sys.argv[2::2]))
here = os.path.dirname(os.path.abspath(__file__))
words = open(a["--container"], "rb").read().split(b" ")
mode = words[0].decode("latin-1")
with open(os.path.join(here, "runs.log"), "a") as log:
    log.write(a["--stage"] + " " + mode + "\n")
ready = open(os.path.join(here, "ready_" + a["--stage"] + ".bin"), "rb").read()
def put(path, data):
    with open(path, "wb") as f:
        f.write(data)
if mode == "ok":
    time.sleep(float(words[1]))
    put(a["--result"], ready); put(a["--result"] + ".audit", b"1 0 1\n")
elif mode == "fail":
    sys.exit(1)
elif mode == "failfile":
    put(a["--result"], ready); sys.exit(3)
elif mode == "status0":
    d = b"stub diagnostic: X1234"
    stage = 0 if a["--stage"] == "vs" else 1
    put(a["--result"], b"SVR3" + (1).to_bytes(4, "little") + bytes(4) + stage.to_bytes(4, "little") +
        len(d).to_bytes(4, "little") + d)
    put(a["--result"] + ".audit", b"1 0 2")
elif mode == "otherstage":
    other = "ps" if a["--stage"] == "vs" else "vs"
    put(a["--result"], open(os.path.join(here, "ready_" + other + ".bin"), "rb").read())
elif mode == "audit111":
    put(a["--result"], ready); put(a["--result"] + ".audit", b"1 1 1")
elif mode == "race":
    # The first run's result stands while it lingers; a second run, started meanwhile by another store on the
    # same folder, writes its own only much later.
    first = sum(1 for _ in open(os.path.join(here, "runs.log"))) == 1
    if first:
        put(a["--result"], ready); put(a["--result"] + ".audit", b"1 0 1\n"); time.sleep(0.6)
    else:
        time.sleep(1.0); put(a["--result"], ready); put(a["--result"] + ".audit", b"1 0 1\n")
elif mode == "hang":
    child = subprocess.Popen(["sleep", "60"])
    with open(os.path.join(here, "pids"), "a") as f:
        f.write("%d %d\n" % (os.getpid(), child.pid))
    time.sleep(60)
)";

std::vector<uint8_t> Container(const std::string& text) { return {text.begin(), text.end()}; }

class StubStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestFolder("shader_store");
    std::ofstream(dir_ / "stub.py") << kStub;
    for (uint32_t stage : {0u, 1u}) {
      auto shader = stage == 0 ? testing::FullScreenVertexShader() : testing::ConstantPixelShader(1, 0, 0, 1);
      const auto bytes = WriteCompiledShader(*shader);
      std::ofstream(dir_ / (stage == 0 ? "ready_vs.bin" : "ready_ps.bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  RuntimeShaderStore& Make(uint32_t workers = 2, fs::path library = {}) {
    store_ = std::make_unique<RuntimeShaderStore>(Config(workers, std::move(library)), PosixShaderProcess());
    return *store_;
  }
  ShaderStoreConfig Config(uint32_t workers = 2, fs::path library = {}) {
    ShaderStoreConfig c;
    c.python = AEROLITH_PYTHON3;
    c.script = dir_ / "stub.py";
    c.cacheFolder = dir_ / "cache";
    c.emitter = "/nonexistent/emitter";
    c.common = "/nonexistent/shader_common.h";
    c.dxc = "/nonexistent/dxc";
    c.timeoutMs = 30000;
    c.workerCount = workers;
    c.library = std::move(library);
    c.messageSink = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    return c;
  }
  ShaderStoreResult Wait(uint64_t id) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    ShaderStoreResult r;
    while ((r = store_->GetResult(id)).status == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return r;
  }
  std::vector<std::string> Runs() {
    std::ifstream in(dir_ / "runs.log");
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  bool SawLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  fs::path dir_;
  std::unique_ptr<RuntimeShaderStore> store_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(StubStore, SameContainerTwiceBeforeTheCompileEndsIsOneJob) {
  auto& counters = GetShaderCacheCounters();
  const uint64_t misses = counters.shader_misses, hits = counters.memory_hits;
  auto& store = Make();
  const auto container = Container("ok 0.5 same");
  const uint64_t first = store.RequestShader(container, 0);
  const uint64_t second = store.RequestShader(container, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(store.GetResult(first).status, 0u);
  const ShaderStoreResult r = Wait(first);
  ASSERT_EQ(r.status, 1u) << r.message;
  EXPECT_EQ(r.shader->stage, 0u);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"vs ok"}));
  EXPECT_EQ(counters.shader_misses - misses, 1u);
  EXPECT_EQ(counters.memory_hits - hits, 1u);
  EXPECT_TRUE(SawLine("native cache audit: vulkan_shader_miss key=" + std::to_string(first)));
  EXPECT_TRUE(SawLine("native cache audit: vulkan_shader_job key=" + std::to_string(first) +
                      " disk_hit=0 compiler_invocations=1"));
  // The request folder holds the container as captured.
  std::ifstream saved(dir_ / "cache" / "runtime_requests" / std::to_string(first) / "shader.vs.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "ok 0.5 same");
}

// Two programs on one cache folder: the request folder is named by the request id alone, so the second one's job
// must not remove or replace the first one's result while that one still runs.
TEST_F(StubStore, TwoStoresOnOneCacheFolderEachGetTheirResult) {
  auto& first = Make();
  RuntimeShaderStore second(Config(), PosixShaderProcess());
  const auto container = Container("race 0");
  const uint64_t id = first.RequestShader(container, 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(second.RequestShader(container, 0), id);
  EXPECT_EQ(Wait(id).status, 1u) << Wait(id).message;
  ShaderStoreResult r;
  for (int i = 0; i < 3000 && (r = second.GetResult(id)).status == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r.status, 1u) << r.message;
  EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(StubStore, VertexAndPixelOfTheSameBytesAreTwoJobs) {
  auto& store = Make();
  const auto container = Container("ok 0 both");
  const uint64_t vs = store.RequestShader(container, 0), ps = store.RequestShader(container, 1);
  EXPECT_NE(vs, ps);
  EXPECT_EQ(Wait(vs).status, 1u);
  const ShaderStoreResult p = Wait(ps);
  ASSERT_EQ(p.status, 1u) << p.message;
  EXPECT_EQ(p.shader->stage, 1u);
  auto runs = Runs();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"ps ok", "vs ok"}));
}

TEST_F(StubStore, FailedRunsEndAsTheRunnerSaid) {
  auto& counters = GetShaderCacheCounters();
  const uint64_t failures = counters.process_failures, unknown = counters.unknown_audits;
  auto& store = Make(1);
  // Three runs without a result: failed with the runner's last message; a failure never recompiles.
  const uint64_t fail = store.RequestShader(Container("fail"), 0);
  ShaderStoreResult r = Wait(fail);
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.message, "Shader compiler exited with code 1");
  EXPECT_EQ(Runs().size(), 3u);
  EXPECT_EQ(counters.process_failures - failures, 3u);
  EXPECT_EQ(counters.unknown_audits - unknown, 3u);
  EXPECT_EQ(store.RequestShader(Container("fail"), 0), fail);
  EXPECT_EQ(store.GetResult(fail).status, 2u);
  // A failure that leaves a result ends the attempts.
  r = Wait(store.RequestShader(Container("failfile"), 0));
  EXPECT_EQ(r.message, "Shader compiler exited with code 3");
  EXPECT_EQ(Runs().size(), 4u);
  // Exit 0 with a failed result: the script's diagnostic.
  r = Wait(store.RequestShader(Container("status0"), 1));
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.message, "stub diagnostic: X1234");
  // A result of the wrong stage is a format error.
  r = Wait(store.RequestShader(Container("otherstage"), 1));
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.message, "Shader result stage mismatch");
  // An audit saying both disk hit and compiler runs is unknown, though the result is used.
  const uint64_t odd = store.RequestShader(Container("audit111"), 0);
  EXPECT_EQ(Wait(odd).status, 1u);
  EXPECT_TRUE(SawLine("native cache audit: vulkan_shader_job_unknown key=" + std::to_string(odd)));
  EXPECT_EQ(store.GetResult(12345).message, "Unknown/empty captured shader");
  EXPECT_EQ(store.RequestShader({}, 0), 0u);
  EXPECT_EQ(store.RequestShader(std::vector<uint8_t>(0x1000001, 1), 0), 0u);
}

// A job that cannot run its script fails without an attempt: with no runner it says the process failed; with a
// cache folder that cannot hold its request folder it carries the file system's error.
TEST_F(StubStore, AJobThatCannotRunTheScriptFailsWithoutAnAttempt) {
  auto& counters = GetShaderCacheCounters();
  const uint64_t jobs = counters.shader_jobs;
  store_ = std::make_unique<RuntimeShaderStore>(Config(), ShaderProcessRunner{});
  const uint64_t id = store_->RequestShader(Container("ok 0 norunner"), 0);
  ShaderStoreResult r = Wait(id);
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.message, "Shader compiler process failed");
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "runtime_requests" / std::to_string(id) / "shader.vs.bin"));

  std::ofstream(dir_ / "blocked") << "a file";
  ShaderStoreConfig blocked = Config();
  blocked.cacheFolder = dir_ / "blocked";
  store_ = std::make_unique<RuntimeShaderStore>(std::move(blocked), PosixShaderProcess());
  r = Wait(store_->RequestShader(Container("ok 0 blocked"), 1));
  EXPECT_EQ(r.status, 2u);
  EXPECT_NE(r.message.find("create"), std::string::npos) << r.message;
  EXPECT_EQ(counters.shader_jobs, jobs);
  EXPECT_TRUE(Runs().empty());
}

// Workers are clamped to 1..4: with six slow jobs queued at once, no more run together than the clamp allows.
TEST_F(StubStore, WorkerCountsAreClampedToOneToFour) {
  for (auto [workers, expected] : {std::pair{0u, 1}, {9u, 4}}) {
    auto& store = Make(workers);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(store.RequestShader(Container("ok 0.4 job" + std::to_string(i)), 0));
    int64_t most = 0;
    auto pending = [&] {
      return std::any_of(ids.begin(), ids.end(), [&](uint64_t id) { return store.GetResult(id).status == 0; });
    };
    while (pending()) {
      most = std::max(most, GetShaderCacheCounters().inflight_jobs.load());
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(most, expected) << workers << " workers";
    store_.reset();
  }
}

bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // A reparented child that nobody reaped yet has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(StubStore, DestroyingTheStoreKillsTheRunningScriptAndItsChildren) {
  auto& store = Make(1);
  store.RequestShader(Container("hang"), 0);
  store.RequestShader(Container("ok 0 queued"), 0);  // no worker takes it
  pid_t script = 0, child = 0;
  for (int i = 0; i < 3000 && !child; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(dir_ / "pids") >> script >> child;
  }
  ASSERT_NE(child, 0);
  const auto start = std::chrono::steady_clock::now();
  store_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ProcessGone(script) && ProcessGone(child);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(Runs(), (std::vector<std::string>{"vs hang"}));
}

TEST_F(StubStore, ALibraryAnswersFirstAndADamagedOneIsLeftAlone) {
  auto& counters = GetShaderCacheCounters();
  const auto key = Container("ok 0 from the library, 24+ bytes");
  const auto ready = WriteCompiledShader(*testing::FullScreenVertexShader());
  const auto library = WriteShaderLibrary(1, {{0, key, ready}});
  std::ofstream(dir_ / "lib.kxvk", std::ios::binary)
      .write(reinterpret_cast<const char*>(library.data()), std::streamsize(library.size()));
  {
    const uint64_t hits = counters.library_hits;
    auto& store = Make(1, dir_ / "lib.kxvk");
    EXPECT_EQ(store.LibraryEntryCount(), 1u);
    EXPECT_EQ(store.LibraryError(), "");
    const ShaderStoreResult r = store.GetResult(store.RequestShader(key, 0));
    ASSERT_EQ(r.status, 1u);
    EXPECT_EQ(counters.library_hits - hits, 1u);
    EXPECT_EQ(store.FindLibraryShader(HashSpirv(r.shader->spirv), 0), r.shader);
    EXPECT_EQ(store.FindLibraryShader(HashSpirv(r.shader->spirv), 1), nullptr);
    EXPECT_TRUE(Runs().empty());
  }
  auto cut = library;
  cut.pop_back();
  std::ofstream(dir_ / "lib.kxvk", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(cut.data()), std::streamsize(cut.size()));
  auto& store = Make(1, dir_ / "lib.kxvk");
  EXPECT_EQ(store.LibraryEntryCount(), 0u);
  EXPECT_EQ(store.LibraryError(), "Shader library checksum mismatch");
  EXPECT_EQ(fs::file_size(dir_ / "lib.kxvk"), cut.size());
  // Without the library the same container compiles at run time.
  EXPECT_EQ(Wait(store.RequestShader(key, 0)).status, 1u);
  EXPECT_EQ(Runs().size(), 1u);
}

TEST(ShaderProcess, MessagesOfTheRunner) {
  const ShaderProcessRunner run = PosixShaderProcess();
  std::string message;
  auto args = [](std::initializer_list<const char*> list) { return std::vector<fs::path>(list.begin(), list.end()); };
  EXPECT_FALSE(run({}, 1000, {}, message));
  EXPECT_EQ(message, "Invalid shader process arguments/timeout");
  EXPECT_FALSE(run(args({"/bin/true"}), 0, {}, message));
  EXPECT_EQ(message, "Invalid shader process arguments/timeout");
  EXPECT_TRUE(run(args({"/bin/true"}), 5000, {}, message));
  EXPECT_EQ(message, "");
  EXPECT_FALSE(run(args({"/bin/sh", "-c", "exit 7"}), 5000, {}, message));
  EXPECT_EQ(message, "Shader compiler exited with code 7");
  EXPECT_FALSE(run(args({"/bin/sh", "-c", "sleep 30"}), 200, {}, message));
  EXPECT_EQ(message, "Shader compiler timeout");
  EXPECT_FALSE(run(args({"/nonexistent/python3"}), 5000, {}, message));
  EXPECT_EQ(message.rfind("Shader compiler launch failed", 0), 0u) << message;
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(args({"/bin/sh", "-c", "sleep 30"}), 60000, stop.get_token(), message));
  canceller.join();
  EXPECT_EQ(message, "Shader compiler cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The runtime shader script with the real tools: shadesmith, the shared header and glslang.
ShaderStoreConfig RealTools(const fs::path& cacheFolder) {
  ShaderStoreConfig c;
  c.python = AEROLITH_PYTHON3;
  c.script = AEROLITH_SHADER_SCRIPT;
  c.cacheFolder = cacheFolder;
  c.emitter = AEROLITH_SHADESMITH;
  c.common = AEROLITH_SHADER_COMMON;
  c.dxc = AEROLITH_GLSLANG;
  return c;
}

void ExpectValidSpirv(const ShaderResult& shader, const fs::path& dir) {
  const fs::path spv = dir / "check.spv";
  std::ofstream(spv, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(shader.spirv.data()), std::streamsize(shader.spirv.size() * 4));
  std::string log;
  EXPECT_EQ(testing::RunProgram({"spirv-val", "--target-env", "vulkan1.1", spv.string()}, log), 0) << log;
}

// The real script: shadesmith translates, glslang compiles, the store parses; a second store is a disk hit.
TEST(RuntimeShaderScript, CompilesOnceThenAnswersFromItsDiskCache) {
  const fs::path dir = testing::TestFolder("runtime_script");
  std::vector<std::string> lines;
  std::mutex mutex;
  auto make = [&] {
    ShaderStoreConfig c = RealTools(dir);
    c.workerCount = 2;
    c.messageSink = [&](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    return std::make_unique<RuntimeShaderStore>(std::move(c), PosixShaderProcess());
  };
  auto wait = [](RuntimeShaderStore& store, uint64_t id) {
    ShaderStoreResult r;
    for (int i = 0; i < 6000 && (r = store.GetResult(id)).status == 0; ++i) std::this_thread::sleep_for(10ms);
    return r;
  };
  const auto& vsBytes = shadesmith::test::fixture("vs_basic").bytes;
  const auto& psBytes = shadesmith::test::fixture("ps_texture").bytes;
  CompiledShader first[2];
  for (int run = 0; run < 2; ++run) {
    auto store = make();
    const uint64_t ids[2] = {store->RequestShader(vsBytes, 0), store->RequestShader(psBytes, 1)};
    for (uint32_t stage : {0u, 1u}) {
      const ShaderStoreResult r = wait(*store, ids[stage]);
      ASSERT_EQ(r.status, 1u) << r.message;
      const std::string expect = "native cache audit: vulkan_shader_job key=" + std::to_string(ids[stage]) +
                                 (run == 0 ? " disk_hit=0 compiler_invocations=1" : " disk_hit=1 compiler_invocations=0");
      std::lock_guard lock(mutex);
      EXPECT_NE(std::find(lines.begin(), lines.end(), expect), lines.end()) << expect;
      if (run == 0) {
        first[stage] = r.shader;
        ExpectValidSpirv(*r.shader, dir);
      } else {
        EXPECT_EQ(r.shader->spirv, first[stage]->spirv);
      }
    }
  }
  // What the script read out of the modules: the vertex shader's outputs feed the pixel shader's inputs.
  EXPECT_FALSE(first[0]->inputs.empty());
  EXPECT_FALSE(first[1]->inputs.empty());
  EXPECT_EQ(ValidateShaderPair(*first[0], *first[1]), std::vector<std::string>{});
  EXPECT_GT(first[1]->properties[2], 0u);  // the pixel shader samples a texture
  fs::remove_all(dir);
}

// The global-resources profile: results of shader ABI 2 in their own request folders, whose descriptors come from
// the run-time heap (no counted descriptors, at most one set).
TEST(RuntimeShaderScript, TheGlobalProfileWritesAbiTwoResults) {
  const fs::path dir = testing::TestFolder("runtime_script_global");
  ShaderStoreConfig c = RealTools(dir);
  c.shaderAbi = 2;
  RuntimeShaderStore store(std::move(c), PosixShaderProcess());
  const uint64_t id = store.RequestShader(shadesmith::test::fixture("ps_texture").bytes, 1);
  ShaderStoreResult r;
  for (int i = 0; i < 6000 && (r = store.GetResult(id)).status == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.status, 1u) << r.message;
  EXPECT_EQ(r.shader->abi, 2u);
  EXPECT_EQ(r.shader->properties[0] + r.shader->properties[1] + r.shader->properties[2] + r.shader->properties[3], 0u);
  EXPECT_LE(r.shader->properties[4], 1u);
  EXPECT_TRUE(fs::is_regular_file(dir / "runtime_requests_global" / std::to_string(id) / "shader.ps.bin"));
  ExpectValidSpirv(*r.shader, dir);
  fs::remove_all(dir);
}

// The library the build makes for the test title answers its vertex shader first; the title scene's pixel shader
// is not in it and goes through the runtime shader script, and the two form a pipeline's pair.
TEST(TestTitleShaders, TheLibraryAnswersTheVertexShaderAndTheScriptThePixelShader) {
  const fs::path dir = testing::TestFolder("title_shaders");
  ShaderStoreConfig c = RealTools(dir);
  c.library = AEROLITH_TEST_VULKAN_LIBRARY;
  auto& counters = GetShaderCacheCounters();
  const uint64_t libraryHits = counters.library_hits, misses = counters.shader_misses;
  RuntimeShaderStore store(std::move(c), PosixShaderProcess());
  ASSERT_EQ(store.LibraryError(), "");
  EXPECT_EQ(store.LibraryEntryCount(), 1u);
  const ShaderStoreResult vs = store.GetResult(store.RequestShader(test_title::shaders::VertexContainer(), 0));
  ASSERT_EQ(vs.status, 1u);
  EXPECT_EQ(counters.library_hits - libraryHits, 1u);
  const uint64_t id = store.RequestShader(test_title::shaders::TitleScenePixelContainer(), 1);
  EXPECT_EQ(counters.shader_misses - misses, 1u);
  ShaderStoreResult ps;
  for (int i = 0; i < 6000 && (ps = store.GetResult(id)).status == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ps.status, 1u) << ps.message;
  EXPECT_EQ(ValidateShaderPair(*vs.shader, *ps.shader), std::vector<std::string>{});
  ExpectValidSpirv(*vs.shader, dir);
  ExpectValidSpirv(*ps.shader, dir);
  // The UI pixel shader (a textured one) is real microcode too, left to the script as well.
  const uint64_t ui = store.RequestShader(test_title::shaders::UiPixelContainer(), 1);
  ShaderStoreResult textured;
  for (int i = 0; i < 6000 && (textured = store.GetResult(ui)).status == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(textured.status, 1u) << textured.message;
  ExpectValidSpirv(*textured.shader, dir);
  fs::remove_all(dir);
}

// A pixel shader that reads a texture and a constant: oC0 = the texture of fetch slot 5 at TexCoord0 times gColor.
std::vector<uint8_t> TexturedPixelContainer() {
  using namespace shadesmith::test;
  ContainerPlan plan = pixelShaderPlan();
  plan.constants.push_back({"gDiffuse", kSampler, 5});
  TextureFetch sample;
  sample.dest = 5;
  sample.source = 1;
  sample.slot = 5;
  sample.coordinates = "xy";
  sample.selectors = selectors("xyzw");
  Alu out;
  out.vectorOp = 1;  // mul
  out.vectorDest = 0;
  out.vectorMask = 0xF;
  out.isExport = true;
  out.src[0] = temp(5);
  out.src[1] = constant(0);
  Program program;
  program.exec({fetch(sample), alu(out)}, 2);
  plan.microcode = program.microcode();
  return encode(plan).bytes;
}

// A shared header that puts the 2D textures where the game renderer's layout of the shader ABI has none (or more
// of them than it holds): the script answers with a failed result that says where, rather than a module no pipeline
// of the renderer can take.
TEST(RuntimeShaderScript, ADescriptorOutsideTheGameLayoutIsAFailedResult) {
  const struct {
    uint32_t abi;
    const char* binding;
    const char* moved;
    const char* message;
  } cases[] = {
      {1, "[[vk::binding(0, 1)]] Texture2D<float4> g_Texture2DDescriptorHeap[32];",
       "[[vk::binding(3, 1)]] Texture2D<float4> g_Texture2DDescriptorHeap[32];",
       "shader uses a image descriptor (32) at set 1 binding 3 outside the game's per-draw layout"},
      {2, "[[vk::binding(0, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[4096];",
       "[[vk::binding(5, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[4096];",
       "shader uses a image descriptor (4096) at set 0 binding 5 outside the game's global heap"},
      {2, "[[vk::binding(0, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[4096];",
       "[[vk::binding(0, 0)]] Texture2D<float4> g_Texture2DDescriptorHeap[4097];",
       "shader uses a image descriptor (4097) at set 0 binding 0 outside the game's global heap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moved);
    const fs::path dir = testing::TestFolder("runtime_script_layout");
    std::ifstream in(AEROLITH_SHADER_COMMON);
    std::string header{std::istreambuf_iterator<char>(in), {}};
    const size_t at = header.find(c.binding);
    ASSERT_NE(at, std::string::npos);
    header.replace(at, std::strlen(c.binding), c.moved);
    std::ofstream(dir / "shader_common.h") << header;
    ShaderStoreConfig config = RealTools(dir);
    config.common = dir / "shader_common.h";
    config.shaderAbi = c.abi;
    RuntimeShaderStore store(std::move(config), PosixShaderProcess());
    const uint64_t id = store.RequestShader(TexturedPixelContainer(), 1);
    ShaderStoreResult r;
    for (int i = 0; i < 6000 && (r = store.GetResult(id)).status == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.message, c.message);
    fs::remove_all(dir);
  }
}

FetchConstant TextureFetchConstant(uint32_t address) {
  FetchConstant fetch{};
  fetch[0] = 2 | (2u << 10);  // a texture, clamped
  fetch[1] = address;
  fetch[5] = 1u << 9;  // 2D
  return fetch;
}

LinearTexture SolidTexture(std::array<uint8_t, 4> rgba) {
  LinearTexture texture;
  texture.width = texture.height = 2;
  texture.format = 3;  // R8G8B8A8
  texture.subresources = {{2, 2, 8, 2, 0}};
  for (int i = 0; i < 4; ++i) texture.data.insert(texture.data.end(), rgba.begin(), rgba.end());
  return texture;
}

// The test title's vertex shader with pixel shaders the runtime script compiled, replayed as draw packets by the
// game renderer with the program's shader provider over the store on the software device, under the validation
// layer: the title scene's shader writes the vertex shader's colour; a textured one reads the texture of its fetch
// slot (slot 2 holds another texture) and its constant from the pixel constants.
class ScriptShaderDrawing : public testing::VulkanDeviceTest {
 protected:
  using VulkanDeviceTest::VulkanDeviceTest;
  // Waits for the three shaders through `provider`, then draws each pair with a renderer initialised for the
  // store's shader ABI and checks the target's corner pixels.
  void DrawTitleShaders(const std::function<ShaderStoreResult(const guest::ShaderCapture&)>& provider,
                        bool globalResources, uint32_t abi, const fs::path& dir) {
    auto capture = [](std::vector<uint8_t> container, uint64_t key, bool vertex) {
      auto c = std::make_shared<guest::ShaderCapture>();
      c->key = key;
      c->vertex = vertex ? 1 : 0;
      c->container = std::move(container);
      return c;
    };
    const auto vs = capture(test_title::shaders::VertexContainer(), 1, true);
    const auto title = capture(test_title::shaders::TitleScenePixelContainer(), 2, false);
    const auto textured = capture(TexturedPixelContainer(), 3, false);
    // The renderer's lookups never wait: a draw whose shader is still compiling fails as pending. Wait for the store.
    for (const auto& c : {vs, title, textured}) {
      ShaderStoreResult r;
      for (int i = 0; i < 6000 && (r = provider(*c)).status == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(r.status, 1u) << r.message;
      EXPECT_EQ(r.shader->abi, abi);
      ExpectValidSpirv(*r.shader, dir);
    }

    const auto otherCapture = std::make_shared<native::TextureCapture>();
    const auto diffuseCapture = std::make_shared<native::TextureCapture>();
    GameRenderer renderer(
        ctx(), provider,
        [&](const native::TextureCapture& capture, LinearTexture& out, std::string&) {
          out = &capture == otherCapture.get() ? SolidTexture({255, 255, 255, 255}) : SolidTexture({0x40, 0x80, 0xC0, 0xFF});
          return true;
        },
        AliasOptions{});
    Error error;
    ASSERT_TRUE(renderer.Initialize({}, error, globalResources)) << error.message;

    // One inline triangle over the 8x8 target (float4 positions and a B8G8R8A8 colour the vertex shader hands the
    // title scene's pixel shader); no blending.
    const SurfaceDesc target{1, 0, 8, 8, 0, 0, 0, 4, 0};
    auto draw = [&](const std::shared_ptr<guest::ShaderCapture>& ps, uint64_t serial) {
      auto d = std::make_shared<DrawPacket>();
      d->colorTargets[0] = target;
      d->rbColorMask = d->colorWriteMask = 0xF;
      d->rbBlendControl0 = 0x00010001;
      d->primitiveType = 3;
      d->inlineVertices = 1;
      d->inlineVertexBufferId = serial;  // as the decoder names the inline vertices
      d->inlineVertexStride = 20;
      d->count = 3;
      const float triangle[3][4] = {{-1, -1, 0, 1}, {3, -1, 0, 1}, {-1, 3, 0, 1}};
      const uint8_t colour[4] = {0xE0, 0x40, 0xE0, 0xFF};
      d->inlineVertexData.resize(3 * 20);
      for (int v = 0; v < 3; ++v) {
        std::memcpy(d->inlineVertexData.data() + 20 * v, triangle[v], 16);
        std::memcpy(d->inlineVertexData.data() + 20 * v + 16, colour, 4);
      }
      d->fetchElements = {{0, 0, 0x1A23A6, 0, 0}, {0, 16, 0x182886, 10, 0}};
      auto constants = std::make_shared<ShaderConstants>();
      const float color[4] = {2.0f, 1.0f, 0.5f, 1.0f};
      std::memcpy(constants->data(), color, sizeof(color));
      d->pixelConstantsShared = constants;
      d->fetchConstants[2] = TextureFetchConstant(0x1000);
      d->fetchConstants[5] = TextureFetchConstant(0x2000);
      d->textureCaptures[2] = otherCapture;
      d->textureCaptures[5] = diffuseCapture;
      d->viewport = {0, 0, 8, 8, 0, 1};
      d->vertexShader = vs;
      d->pixelShader = ps;
      d->vertexShaderCaptured = d->pixelShaderCaptured = true;
      d->serial = serial;
      return DrawPacketOwner(d);
    };

    const struct {
      const char* name;
      std::shared_ptr<guest::ShaderCapture> ps;
      std::array<uint8_t, 4> expect;
    } cases[] = {
        {"title scene", title, {224, 64, 224, 255}},
        // (0x40, 0x80, 0xC0, 0xFF) times (2, 1, 0.5, 1).
        {"textured", textured, {128, 128, 96, 255}},
    };
    uint64_t serial = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      VkCommandBuffer cmd = device->Begin();
      ++serial;
      ASSERT_TRUE(renderer.BeginFrame(cmd, serial, error, VK_NULL_HANDLE)) << error.message;
      const bool drawn = renderer.RecordPacket(draw(c.ps, serial), cmd, error);
      renderer.EndFrame();
      device->SubmitAndWait();
      renderer.Retire(serial);
      ASSERT_TRUE(drawn) << error.operation << ": " << error.message;
      EXPECT_EQ(renderer.draws, 1u);
      auto image = renderer.targets().FindSurfaceTarget(target);
      ASSERT_TRUE(image);
      const auto pixels = testing::ReadImage(*device, renderer.resources(), renderer.tracker(), image->image, 1,
                                             VK_IMAGE_ASPECT_COLOR_BIT, 8, 8, 4, ++serial);
      for (size_t at : {size_t(0), pixels.size() - 4}) {
        EXPECT_EQ((std::array<uint8_t, 4>{pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]}), c.expect)
            << int(pixels[at]) << " " << int(pixels[at + 1]) << " " << int(pixels[at + 2]) << " " << int(pixels[at + 3]);
      }
    }
  }
};

// Shader ABI 1: the library answers the vertex shader; the renderer's own per-draw pipeline layout and descriptor
// sets.
class ScriptShaderDraw : public ScriptShaderDrawing {};

TEST_F(ScriptShaderDraw, TheTitleShadersDrawThroughTheGameRenderer) {
  const fs::path dir = testing::TestFolder("script_draw");
  ShaderStoreConfig config = RealTools(dir);
  config.library = AEROLITH_TEST_VULKAN_LIBRARY;
  RuntimeShaderStore store(std::move(config), PosixShaderProcess());
  DrawTitleShaders(StoreShaderProvider(store), false, 1, dir);
  fs::remove_all(dir);
}

// Shader ABI 2, selected as the program selects it (KX_VULKAN_GLOBAL_RESOURCES, the front end's tool
// configuration beside the built program, its store): the title's global library answers the vertex shader, the
// script's global profile compiles the pixel shaders, and the renderer draws them with the global heap's pipeline
// layout, so that the pixel constants, the texture of slot 5 and its sampler come through the heap slots the draw
// reference names.
class ScriptShaderGlobalDraw : public ScriptShaderDrawing {
 protected:
  ScriptShaderGlobalDraw() : ScriptShaderDrawing({.globalResources = true}) {}
};

TEST_F(ScriptShaderGlobalDraw, TheTitleShadersDrawThroughTheGlobalHeap) {
  const fs::path dir = testing::TestFolder("script_global_draw");
  NativeProviderConfig config;
  {
    test_support::ScopedEnvironment global{"KX_VULKAN_GLOBAL_RESOURCES", "1"};
    const fs::path program = fs::path(AEROLITH_TEST_VULKAN_GLOBAL_LIBRARY).parent_path();
    ASSERT_TRUE(native::BuildNativeProviderConfig(program, AEROLITH_SOURCE_ROOT, config));
  }
  ASSERT_TRUE(config.global_resources);
  EXPECT_EQ(config.shader_tools.shader_library, fs::path(AEROLITH_TEST_VULKAN_GLOBAL_LIBRARY));
  config.shader_tools.shader_cache_folder = dir;  // the script's cache stays in the test's folder
  const std::unique_ptr<RuntimeShaderStore> store = CreateShaderStore(config.shader_tools);
  ASSERT_EQ(store->LibraryError(), "");
  EXPECT_EQ(store->LibraryEntryCount(), 1u);
  DrawTitleShaders(StoreShaderProvider(*store), config.global_resources, 2, dir);
  EXPECT_TRUE(fs::is_directory(dir / "runtime_requests_global"));
  fs::remove_all(dir);
}

std::shared_ptr<const guest::ShaderCapture> Capture(const std::string& text, bool vertex) {
  auto capture = std::make_shared<guest::ShaderCapture>();
  capture->vertex = vertex ? 1 : 0;
  capture->container = Container(text);
  return capture;
}

// The frame thread's step before recording: a frame waits for its draws' shaders from the store, and a shader the
// script failed on fails the frame with the script's diagnostic.
TEST_F(StubStore, AFrameWaitsForItsDrawsShadersFromTheStore) {
  testing::TestDevice device;
  if (device.absent()) GTEST_SKIP() << device.failure();
  ASSERT_TRUE(device.ok()) << device.failure();
  auto& store = Make(2);
  std::mutex queueMutex;
  auto worker = std::make_unique<GameFrameWorker>(device.context(), queueMutex, StoreShaderProvider(store), nullptr);
  Error error;
  ASSERT_TRUE(worker->Initialize({}, error, false)) << error.message;
  auto frame = [](std::shared_ptr<const guest::ShaderCapture> vs, std::shared_ptr<const guest::ShaderCapture> ps) {
    std::vector<RenderPacket> packets;
    const SurfaceDesc target{7, 0, 16, 8, 0, 0, 0, 4, 0};
    for (int i = 0; i < 2; ++i) {  // the same captures twice: each is waited for once
      auto draw = std::make_shared<DrawPacket>();
      draw->count = 3;
      draw->colorTargets[0] = target;  // drawn by the replay once its shaders are ready
      draw->rbColorMask = draw->colorWriteMask = 0xF;
      draw->rbBlendControl0 = 0x00010001;
      draw->vertexShader = vs;
      draw->pixelShader = ps;
      draw->vertexShaderCaptured = draw->pixelShaderCaptured = true;
      packets.emplace_back(std::move(draw));
    }
    ClearPacket clear;
    clear.flags = 1;
    clear.colorTargets[0] = target;
    packets.emplace_back(clear);
    packets.emplace_back(testing::ResolveToTexture(target, 0x1F000, 16, 8));
    SwapPacket swap;
    swap.frame = 1;
    swap.frontbuffer_page = 0x1F000;
    packets.emplace_back(swap);
    return packets;
  };
  auto submit = [&](std::vector<RenderPacket> packets) {
    std::shared_ptr<TextureResource> front;
    for (RenderPacket& packet : packets) {
      if (!worker->Submit(std::move(packet), front, error)) return false;
    }
    return true;
  };
  ASSERT_TRUE(submit(frame(Capture("ok 0.3 vertex", true), Capture("ok 0.3 pixel", false)))) << error.message;
  auto runs = Runs();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"ps ok", "vs ok"}));
  const auto& log = device.messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "Preparing native Vulkan frame: waiting for 2 owned shader containers"),
            log.end());
  EXPECT_FALSE(submit(frame(Capture("ok 0 vertex 2", true), Capture("status0", false))));
  EXPECT_EQ(error.operation, "Game shader");
  EXPECT_EQ(error.code, -3);
  EXPECT_EQ(error.message, "stub diagnostic: X1234");
  worker.reset();
  EXPECT_TRUE(device.validationMessages().empty());
}

}  // namespace
}  // namespace aerolith::graphics::vulkan
