// Texture lifetime: least-recently-used order, host memory accounting and eviction, checked against a plain
// list simulation of the eviction rules and against the limits' worked cases.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <vector>

#include "base/memory.h"
#include "cvar/cvar.h"
#include "graphics/pipeline/texture/cache.h"
#include "tracking_shared_memory.h"

namespace {

using ziv::graphics::TextureCache;
constexpr uint64_t kMB = 1 << 20;

ziv::test::TrackingGuest& SharedGuest() {
  ziv::test::TrackingGuest& guest = ziv::test::TrackingGuest::Get();
  EXPECT_TRUE(guest.initialized);
  return guest;
}

const ziv::graphics::RegisterFile& Registers() {
  static auto* registers = new ziv::graphics::RegisterFile();
  return *registers;
}

class FakeTextureCache : public TextureCache {
 public:
  class FakeTexture : public Texture {
   public:
    FakeTexture(TextureCache& cache, const TextureKey& key, uint64_t size) : Texture(cache, key) {
      SetHostMemoryUsage(size);
    }
  };
  FakeTextureCache(uint32_t x = 1, uint32_t y = 1) : TextureCache(Registers(), *SharedGuest().shared, x, y) {}

  Texture* Create(uint32_t id, uint64_t size) {
    TextureKey key;
    key.set_is_valid(true);
    key.set_base_page(id);
    return AddTexture(std::make_unique<FakeTexture>(*this, key, size));
  }
  void Bind(uint32_t index, Texture* texture) {
    binding(index).key = texture->key();
    binding(index).texture = texture;
    set_texture_bindings_in_sync(texture_bindings_in_sync() | (1u << index));
  }
  std::vector<uint32_t> Order() const {
    std::vector<uint32_t> ids;
    for (Texture* t = GetLeastRecentlyUsedTexture(); t; t = GetNextMoreRecentlyUsed(*t)) {
      ids.push_back(t->key().base_page());
    }
    return ids;
  }
  std::vector<uint32_t> resets;

 protected:
  void OnBindingsReset(uint32_t mask) override { resets.push_back(mask); }
};

void SetLimits(const char* soft, const char* hard, const char* lifetime, const char* rtt) {
  ziv::cvar::SetFlagByName("texture_cache_memory_limit_soft", soft);
  ziv::cvar::SetFlagByName("texture_cache_memory_limit_hard", hard);
  ziv::cvar::SetFlagByName("texture_cache_memory_limit_soft_lifetime", lifetime);
  ziv::cvar::SetFlagByName("texture_cache_memory_limit_render_to_texture", rtt);
}
// Sets the limits for one test and puts the defaults back.
struct Limits {
  Limits(const char* soft, const char* hard, const char* lifetime, const char* rtt = "24") {
    SetLimits(soft, hard, lifetime, rtt);
  }
  ~Limits() { SetLimits("384", "768", "30", "24"); }
};

// The default limits: 384 MB soft, 768 MB hard, 30 s.
TEST(TextureEviction, DefaultLimitCases) {
  Limits limits("384", "768", "30");
  struct Case {
    uint32_t scale;
    uint32_t textures;       // of 10 MB each, all completed
    uint64_t age_ms;         // of every texture at eviction time
    uint64_t in_flight_from; // textures from this one on were used by an unfinished submission
    uint32_t expected_left;
  } cases[] = {
      {1, 50, 31000, 50, 38},   // 500 MB, all old: down to the soft limit
      {1, 50, 1000, 50, 50},    // 500 MB, all young: nothing
      {1, 80, 1000, 80, 76},    // 800 MB, young: regardless of age, but only down to the hard limit
      {1, 80, 31000, 80, 38},   // 800 MB, old: down to the soft limit
      {1, 80, 31000, 10, 70},   // stops at the first texture still in flight
      {2, 50, 31000, 50, 45},   // 2 x 2: both limits 72 MB higher (456 MB soft)
      {2, 80, 1000, 80, 80},    // 800 MB is below the raised hard limit of 840 MB
  };
  for (const Case& c : cases) {
    FakeTextureCache cache(c.scale, c.scale);
    cache.BeginSubmissionAt(1, 0);
    for (uint32_t i = 0; i < c.textures; ++i) {
      if (i == c.in_flight_from) cache.BeginSubmissionAt(5, 0);
      cache.Create(i + 1, 10 * kMB);
    }
    cache.EvictTextures(4, c.age_ms);
    EXPECT_EQ(cache.GetTextureCount(), c.expected_left) << c.textures << " textures, scale " << c.scale;
    EXPECT_EQ(cache.GetTotalHostMemoryUsage(), uint64_t(c.expected_left) * 10 * kMB);
    if (!cache.Order().empty() && c.expected_left < c.textures) {
      EXPECT_EQ(cache.Order().front(), c.textures - c.expected_left + 1) << "least recent go first";
    }
  }
}

TEST(TextureEviction, BindingsResetBeforeTheFirstEvictionOnly) {
  Limits limits("64", "128", "1");
  FakeTextureCache cache;
  cache.BeginSubmissionAt(1, 0);
  TextureCache::Texture* a = cache.Create(1, 100 * kMB);
  cache.Create(2, 10 * kMB);
  cache.Bind(3, a);
  cache.EvictTextures(1, 500);  // young, below hard
  EXPECT_TRUE(cache.resets.empty());
  EXPECT_EQ(cache.texture_bindings_in_sync(), 1u << 3);
  cache.EvictTextures(1, 5000);
  EXPECT_EQ(cache.resets, std::vector<uint32_t>{1u << 3});
  EXPECT_EQ(cache.texture_bindings_in_sync(), 0u);
  EXPECT_FALSE(cache.GetBinding(3).key.is_valid());
  EXPECT_EQ(cache.GetBinding(3).host_swizzle, 0x924u);
  EXPECT_EQ(cache.Order(), std::vector<uint32_t>{2});
  EXPECT_EQ(cache.FindTexture(a->key()), nullptr) << "removed from the table";
}

TEST(TextureLifetime, FrameAndClearResetBindingsAndClearDestroysEverything) {
  FakeTextureCache cache;
  cache.BeginSubmissionAt(7, 100);
  TextureCache::Texture* a = cache.Create(1, 3 * kMB);
  TextureCache::Texture* b = cache.Create(2, 5 * kMB);
  EXPECT_EQ(a->GetLastUsageSubmissionIndex(), 7u);
  EXPECT_EQ(a->GetLastUsageTime(), 100u);
  cache.Bind(0, a);
  cache.Bind(31, b);
  cache.BeginFrame();
  EXPECT_EQ(cache.resets, std::vector<uint32_t>{0x80000001u});
  cache.BeginFrame();
  EXPECT_EQ(cache.resets.size(), 1u) << "nothing valid to reset";
  // Used again in the same submission: stays where it is; in a later one: moves to the most recent end.
  a->MarkAsUsed();
  EXPECT_EQ(cache.Order(), (std::vector<uint32_t>{1, 2}));
  cache.BeginSubmissionAt(8, 200);
  a->MarkAsUsed();
  EXPECT_EQ(cache.Order(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(a->GetLastUsageTime(), 200u);
  cache.Bind(5, b);
  cache.ClearCache();
  EXPECT_EQ(cache.resets.back(), 1u << 5);
  EXPECT_EQ(cache.GetTextureCount(), 0u);
  EXPECT_EQ(cache.GetTotalHostMemoryUsage(), 0u);
  EXPECT_EQ(cache.GetLeastRecentlyUsedTexture(), nullptr);
}

// A list of {id, size, submission, time} kept in use order, with the eviction rules applied to its front.
TEST(TextureEviction, MatchesSimulation) {
  Limits limits("64", "128", "5", "4");
  struct Record {
    uint32_t id;
    uint64_t size, submission, time;
  };
  for (uint32_t scale : {1u, 3u}) {
    FakeTextureCache cache(scale, 2);
    std::list<Record> model;
    std::mt19937 random(scale);
    uint64_t submission = 0, now = 0, completed = 0;
    uint32_t next_id = 1, evicted = 0, kept_young = 0;
    for (int step = 0; step < 3000; ++step) {
      switch (random() % 5) {
        case 0:
          ++submission;
          now += random() % 400;
          cache.BeginSubmissionAt(submission, now);
          break;
        case 1: {
          uint64_t size = (random() % 3 == 0) ? random() % (12 * kMB) : random() % 100000;
          cache.Create(next_id, size);
          model.push_back({next_id++, size, submission, now});
          break;
        }
        case 2: {
          if (model.empty()) break;
          auto it = std::next(model.begin(), random() % model.size());
          TextureCache::TextureKey key;
          key.set_is_valid(true);
          key.set_base_page(it->id);
          cache.FindTexture(key)->MarkAsUsed();
          if (it->submission < submission) {
            Record r{it->id, it->size, submission, now};
            model.erase(it);
            model.push_back(r);
          }
          break;
        }
        default: {
          completed = std::max(completed, submission - std::min<uint64_t>(submission, random() % 3));
          uint64_t at = now + random() % 500;
          cache.EvictTextures(completed, at);
          uint64_t extra = 4 * (scale * 2 - 1);
          uint64_t total = 0;
          for (const Record& r : model) total += r.size;
          while (!model.empty()) {
            uint64_t used = (total + kMB - 1) / kMB;
            const Record& head = model.front();
            if (used <= 64 + extra) break;
            if (head.submission > completed) break;
            if (used <= 128 + extra && at < head.time + 5000) {
              ++kept_young;
              break;
            }
            ++evicted;
            total -= head.size;
            model.pop_front();
          }
          std::vector<uint32_t> expected;
          for (const Record& r : model) expected.push_back(r.id);
          ASSERT_EQ(cache.Order(), expected) << "step " << step;
          ASSERT_EQ(cache.GetTotalHostMemoryUsage(), total);
          ASSERT_EQ(cache.GetTextureCount(), model.size());
        }
      }
    }
    EXPECT_GT(evicted, 100u) << "the run must exercise eviction";
    EXPECT_GT(kept_young, 10u) << "and the soft lifetime";
  }
}

TEST(ScaledResolve, MarksFollowResolvesAndCpuWrites) {
  {
    FakeTextureCache unscaled;
    unscaled.MarkRangeAsResolved(0x100000, 0x1000);
    EXPECT_FALSE(unscaled.IsRangeScaledResolved(0x100000, 0x1000));
  }
  ziv::test::TrackingGuest& guest = SharedGuest();
  FakeTextureCache cache(2, 1);
  ASSERT_TRUE(guest.shared->RequestRange(0x100000, 0x100000));
  cache.MarkRangeAsResolved(0x100000, 0x40000);
  cache.MarkRangeAsResolved(0x1F0000, 0x1000);
  EXPECT_TRUE(cache.IsRangeScaledResolved(0x13F000, 0x10));
  EXPECT_FALSE(cache.IsRangeScaledResolved(0x140000, 0xB0000));
  EXPECT_FALSE(cache.IsRangeScaledResolved(0x100000, 0));
  EXPECT_FALSE(cache.IsRangeScaledResolved(0x20000000, 0x1000)) << "outside the guest space";
  // A resolve over marked pages (written by the GPU) keeps them; a CPU store unmarks the page it wrote.
  cache.MarkRangeAsResolved(0x110000, 0x1000);
  EXPECT_TRUE(cache.IsRangeScaledResolved(0x110000, 0x1000));
  *reinterpret_cast<volatile uint8_t*>(guest.memory.TranslateVirtual(0xA0000000u + 0x110800)) = 1;
  EXPECT_FALSE(cache.IsRangeScaledResolved(0x110000, 0x1000));
  EXPECT_TRUE(cache.IsRangeScaledResolved(0x1F0000, 0x1000)) << "pages away from the write keep their marks";
}

}  // namespace
