// A render-target cache whose targets are bare records, on its own register file, for the EDRAM model's tests.
#pragma once

#include <set>

#include "base/memory.h"
#include "graphics/pipeline/render_target/cache.h"
#include "graphics/register_file.h"

namespace ziv::graphics::test {

// Constructed before the cache that refers to it.
struct FakeCacheGuest {
  RegisterFile regs;
  memory::Memory memory;
};

class FakeCache : private FakeCacheGuest, public RenderTargetCache {
 public:
  explicit FakeCache(Path path, uint32_t scale_y = 1, uint32_t max_height = 16384, uint32_t scale_x = 1)
      : RenderTargetCache(FakeCacheGuest::regs, FakeCacheGuest::memory, scale_x, scale_y),
        path_(path),
        max_height_(max_height) {}
  ~FakeCache() override { ReleaseAllRenderTargets(true); }
  Path GetPath() const override { return path_; }
  uint32_t GetMaxRenderTargetHeight() const override { return max_height_; }
  bool GetGammaRenderTargetAsUnorm16() const override { return gamma_as_unorm16; }

  RegisterFile& guest_regs() { return FakeCacheGuest::regs; }

  std::set<uint32_t> failing;
  int creations = 0;
  int flushes = 0;
  bool gamma_as_unorm16 = false;

 protected:
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override {
    ++creations;
    return failing.count(key.key) ? nullptr : new RenderTarget(key);
  }
  void FlushEdramUavWrites() override { ++flushes; }

 private:
  Path path_;
  uint32_t max_height_;
};

}  // namespace ziv::graphics::test
