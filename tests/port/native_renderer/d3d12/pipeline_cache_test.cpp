// The pipeline cache on lavapipe: recorded pipelines from a local file become a deduplicated queue with the
// multisampling variants, compiled at start; pipelines are taken by key or description; new ones are appended
// once per description.
#include "native_renderer/d3d12/pipeline_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "d3d12_test_device.h"
#include "drawable_pipeline.h"
#include "log_lines.h"
#include "native_renderer/d3d12/draw_resources.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::native;
using Microsoft::WRL::ComPtr;

using pipeline_test::DrawableRecord;
// The default shader keys 1 and 2 are those SetUp fills. Two records made with the same other
// arguments differ in their key alone and so share a description.
PipelineRecord Record(uint64_t key, uint32_t samples = 1, uint64_t vs = 1, uint64_t ps = 2) {
  return DrawableRecord(key, samples, vs, ps);
}

// The lookup function captures the fixture, so a cache must not outlive it. The tests keep their
// caches as locals, which are destroyed before the shaders, the mutex and the gate.
class PipelineCacheTest : public ziv::test::D3D12DeviceTest {
 protected:
  void SetUp() override {
    D3D12DeviceTest::SetUp();
    ASSERT_TRUE(aerolith::native::CreateRootSignature(device.Get(), BlitRootSignatureLayout(), root_signature));
    const auto drawable = pipeline_test::DrawableShaders();
    shaders[1] = drawable[0];
    shaders[2] = drawable[1];
    // One folder per test name, so that no test finds the local file of another.
    folder = test_support::TempFolder("pipeline_cache_tests", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    local = folder / "aerolith_pipelines.bin";
  }
  void WriteLocal(const std::vector<PipelineRecord>& records) {
    std::ofstream file(local, std::ios::binary | std::ios::trunc);
    // The magic, version 2, the record size and a zero word, little-endian: C0 02 00 00 is 0x2C0,
    // or 704.
    const uint8_t header[16] = {'Z', 'Q', 'P', 'S', 2, 0, 0, 0, 0xC0, 2, 0, 0, 0, 0, 0, 0};
    file.write(reinterpret_cast<const char*>(header), 16);
    for (const PipelineRecord& r : records) file.write(reinterpret_cast<const char*>(&r), kPipelineRecordSize);
  }
  // Hands out shader bytes by key, and can hold the cache's compilation back: while gate_open is
  // false a lookup blocks here.
  PipelineCache::BytecodeFunction Lookup() {
    return [this](uint64_t key, bool, const uint8_t** bytes, size_t* size) {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return gate_open; });
      auto it = shaders.find(key);
      if (it == shaders.end()) return false;
      *bytes = it->second.data();
      *size = it->second.size();
      // The caller gets pointers into the map's own vectors. They stay valid because the map is
      // not changed after SetUp.
      return true;
    };
  }
  void Start(PipelineCache& cache, uint32_t msaa = 1, bool foliage = false) {
    // The sources have to be set before Start, which queues what they hold. The second one, the
    // embedded base, is left empty.
    cache.SetSources(local, {});
    cache.Start(device.Get(), root_signature.Get(), Lookup(), &DeclUsageName, msaa, foliage);
  }

  ComPtr<ID3D12RootSignature> root_signature;
  std::map<uint64_t, std::vector<uint8_t>> shaders;
  fs::path folder, local;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  // Guarded by gate_mutex once a cache runs. A test that wants lookups held back clears it before
  // Start.
  bool gate_open = true;
};

TEST_F(PipelineCacheTest, EqualDescriptionsShareAPipelineAndAConflictingKeyNamesNone) {
  // It keeps key 10, so the key clashes with the first record while the cull mode makes the
  // description new.
  PipelineRecord other = Record(10);
  other.rasterizer.CullMode = D3D12_CULL_MODE_BACK;
  // 10 and 20 describe one pipeline; 10 is then seen with a second description, which gets key 11.
  WriteLocal({Record(10), Record(20), other});
  PipelineCache cache;
  Start(cache);
  ASSERT_TRUE(cache.WaitForPrecompile(60000));
  // Three records, but two descriptions.
  EXPECT_EQ(cache.queue_size(), 2u);
  ComPtr<ID3D12PipelineState> a, b, by_desc, tried;
  EXPECT_TRUE(cache.Take(20, a));
  EXPECT_FALSE(cache.Take(10, b));
  EXPECT_EQ(cache.counters().key_misses, 1u);
  // The conflicting key is unknown to the non-blocking take too: it must not hand out the first description's
  // pipeline (another cull mode) for a draw of the second.
  EXPECT_EQ(cache.TryTake(10, tried), 0);
  EXPECT_EQ(tried.Get(), nullptr);
  // Found by its description, although the record carries the conflicting key 10.
  EXPECT_TRUE(cache.TakeByDesc(other, by_desc));
  EXPECT_NE(by_desc.Get(), a.Get());
  // 11 is the conflicting key plus one. A result of 1 means that the pipeline was ready and handed
  // over.
  EXPECT_EQ(cache.TryTake(11, tried), 1);
  EXPECT_EQ(tried.Get(), by_desc.Get());
  const PipelineCache::Counters c = cache.counters();
  EXPECT_EQ(c.ready, 2u);
  // Take(20) is the one hit. TryTake(11) also delivered a pipeline but is not counted here.
  EXPECT_EQ(c.key_hits, 1u);
  EXPECT_EQ(c.desc_hits, 1u);
}

TEST_F(PipelineCacheTest, MultisampleVariants) {
  struct Case {
    std::string name;
    uint32_t msaa;
    bool foliage;
    size_t queued;
    uint64_t variants;
  };
  // At 4x the recorded pipeline stays in the queue and foliage adds a variant, giving 2. At 1x the
  // 4-sample record is replaced by its 1-sample copy, so one is queued and that one is a variant.
  const std::vector<Case> cases = {
      {"4x with foliage", 4, true, 2, 1},
      {"4x without foliage", 4, false, 1, 0},
      {"1x", 1, false, 1, 1},
  };
  for (const Case& c : cases) {
    PipelineRecord four = Record(30, 4);
    // At 1x it is set so that the copy has something to clear. At 4x it is off, so the foliage
    // variant differs from the record.
    four.blend.AlphaToCoverageEnable = c.msaa == 1 ? TRUE : FALSE;
    WriteLocal({four});
    // Declared before the cache so that it is already collecting when Start logs, and new for each
    // case so that the count of lines starts at zero.
    ziv::graphics::test::LogLines log;
    PipelineCache cache;
    Start(cache, c.msaa, c.foliage);
    EXPECT_TRUE(cache.WaitForPrecompile(60000)) << c.name;
    EXPECT_EQ(cache.queue_size(), c.queued) << c.name;
    EXPECT_EQ(cache.counters().settings_variants, c.variants) << c.name;
    EXPECT_EQ(log.Starting(fmt::format("native: pipeline cache: {} pipelines to precompile (0 embedded, 1 local, {} "
                                       "settings variants for {}x MSAA{})",
                                       c.queued, c.variants, c.msaa, c.foliage ? " + foliage A2C" : ""))
                  .size(),
              1u)
        << c.name;
    if (c.msaa == 1) {
      // Only the 1-sample copy, alpha-to-coverage cleared.
      PipelineRecord copy = four;
      // The copy still has key 30; the lookup goes by description, so that does not matter.
      copy.sample_count = 1;
      copy.blend.AlphaToCoverageEnable = FALSE;
      ComPtr<ID3D12PipelineState> p;
      EXPECT_TRUE(cache.TakeByDesc(copy, p));
    }
  }
}

TEST_F(PipelineCacheTest, MissingShadersFailTheirKeysAndAPendingKeyIsNeverWaitedFor) {
  // No shader is stored under 9, so key 41 must fail while key 40 compiles.
  WriteLocal({Record(40), Record(41, 1, 9)});
  // Closed before Start, so key 40 is certain to be pending when it is asked for.
  gate_open = false;
  ziv::graphics::test::LogLines log;
  PipelineCache cache;
  Start(cache);
  ComPtr<ID3D12PipelineState> p;
  EXPECT_EQ(cache.TryTake(40, p), 0);  // pending: answered at once
  // False stands for pending here and for a failed pipeline further down. EXPECT is used because
  // returning at this point would leave the lookup waiting on a closed gate.
  EXPECT_FALSE(cache.WaitForPrecompile(0));
  {
    // The flag changes under the mutex, otherwise a lookup that has just tested it but is not yet
    // asleep could miss the wake-up.
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  EXPECT_FALSE(cache.WaitForPrecompile(60000));  // one failed
  EXPECT_EQ(cache.TryTake(40, p), 1);
  // 2 tells a failed key apart from 0, which is the answer for a pending or unknown one.
  EXPECT_EQ(cache.TryTake(41, p), 2);
  EXPECT_FALSE(cache.Take(41, p));
  // Key 41 is 0x29 in the log's hexadecimal.
  EXPECT_TRUE(log.Contains(
      "native cache audit: precompile_failed key=0000000000000029 vs=0000000000000009 ps=0000000000000002 "
      "reason=shader_missing"));
  EXPECT_TRUE(log.Contains("native cache audit: unavailable key=0000000000000029 reason=precompile_failed"));
  EXPECT_EQ(cache.counters().shader_missing, 1u);
}

TEST_F(PipelineCacheTest, SaveAppendsEachNewDescriptionOnce) {
  WriteLocal({Record(50)});
  {
    ziv::graphics::test::LogLines log;
    PipelineCache cache;
    Start(cache);
    cache.Save(Record(51));  // the description of 50: already in the file
    PipelineRecord fresh = Record(52);
    fresh.rasterizer.CullMode = D3D12_CULL_MODE_FRONT;
    cache.Save(fresh);
    // The repeat must not be written: a description saved during this run counts as known, just
    // like one read from the file.
    cache.Save(fresh);
  }
  // 16 + 2 * 704 = 1424 bytes. The block above has ended the cache, so the file is measured after
  // its work is over.
  EXPECT_EQ(fs::file_size(local), 16u + 2 * kPipelineRecordSize);
  // Read again at the next start.
  PipelineCache next;
  Start(next);
  EXPECT_TRUE(next.WaitForPrecompile(60000));
  EXPECT_EQ(next.queue_size(), 2u);
}

TEST_F(PipelineCacheTest, WithoutRecordsOrStartNothingWaits) {
  {
    PipelineCache never_started;
    EXPECT_TRUE(never_started.WaitForPrecompile(0));
    ComPtr<ID3D12PipelineState> p;
    EXPECT_FALSE(never_started.Take(1, p));
    never_started.Save(Record(1));  // appending is off
  }
  // Save without Start must not even create the file.
  EXPECT_FALSE(fs::exists(local));
  ziv::graphics::test::LogLines log;
  {
    PipelineCache cache;
    Start(cache);
    // An empty queue counts as finished, so a wait of zero succeeds.
    EXPECT_TRUE(cache.WaitForPrecompile(0));
    // The summary may be logged after the wait has returned, so it is polled for, up to 500 times
    // 10 ms.
    for (int i = 0; i < 500 && log.Starting("native cache audit: startup").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(log.Starting("native: pipeline cache: 0 pipelines precompiled in ").size(), 1u);
  EXPECT_TRUE(log.Contains("native cache audit: startup queued=0 attempted=0 ready=0 shader_missing=0 driver_failed=0"));
  // Looked for after the block, when the cache has been destroyed.
  EXPECT_EQ(log.Starting("native cache audit: totals ").size(), 1u);
}

}  // namespace
