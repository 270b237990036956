// Per-draw system constants: the cost of bringing the 464-byte block in line with the registers when nothing
// changed (the common case, which must not re-upload) and when one register changes every draw, against a plain
// copy of the block as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>

#include "graphics/d3d12/system_constants.h"

namespace {

using namespace ziv::graphics;
using namespace ziv::graphics::d3d12;

// Answers depend on the arguments alone, so two fills with the same registers see the same
// sources. That is what lets BM_FillUnchanged expect no change.
struct Sources : SystemConstantsSources {
  TextureBinding GetTextureBinding(uint32_t i) const override { return {true, uint8_t(i), (i & 1) != 0}; }
  // Both keep words are 0 for a nonzero color mask and all ones for an empty one.
  void GetPsiColorClampsAndKeepMasks(uint32_t, uint32_t mask, float* clamp, uint32_t* keep) const override {
    for (int i = 0; i < 4; ++i) clamp[i] = 1.0f;
    keep[0] = keep[1] = mask ? 0 : UINT32_MAX;
  }
};

// The constructor runs the first fill, so a benchmark starts with a block that already agrees with
// its registers.
struct Draw {
  Draw(RenderTargetCache::Path path) {
    regs.Clear();
    regs[reg::VGT_DRAW_INITIATOR] = 4;
    regs[reg::PA_CL_CLIP_CNTL] = 0x3F;
    regs[reg::RB_COLOR_INFO] = 6u << 16;
    // Points into this same object; a copied Draw would still refer to the viewport of the
    // original.
    input.viewport = &viewport;
    input.used_texture_mask = 0xFF;
    input.normalized_depth_control = 0x7 | (2u << 4);
    input.normalized_color_mask = 0xF;
    input.path = path;
    // Gives the first fill known bytes to start from, padding included.
    std::memset(&block, 0, sizeof(block));
    FillSystemConstants(regs, input, sources, block);
  }
  RegisterFile regs;
  draw_util::HostViewport viewport = {0, 0, 1280, 720, 0, 1, {1, -1, 1}, {0, 0, 0}};
  SystemConstantsInput input;
  Sources sources;
  DxbcSystemConstants block;
};

void BM_CopyBlock(benchmark::State& state) {
  Draw draw(RenderTargetCache::Path::kHostRenderTargets);
  DxbcSystemConstants copy;
  for (auto _ : state) {
    std::memcpy(&copy, &draw.block, sizeof(copy));
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyBlock);

void BM_FillUnchanged(benchmark::State& state) {
  Draw draw(RenderTargetCache::Path(state.range(0)));
  int64_t changes = 0;
  // Summing the results keeps the calls alive and lets the check wait until after the timed loop;
  // a single reported change fails the run.
  for (auto _ : state) changes += FillSystemConstants(draw.regs, draw.input, draw.sources, draw.block);
  if (changes) state.SkipWithError("an unchanged draw reported a change");
}
// The argument is cast to RenderTargetCache::Path, so the fill is measured for path values 0 and
// 1.
BENCHMARK(BM_FillUnchanged)->Arg(0)->Arg(1);

void BM_FillOneRegisterChanging(benchmark::State& state) {
  Draw draw(RenderTargetCache::Path(state.range(0)));
  uint32_t offset = 0;
  for (auto _ : state) {
    // Incrementing before the write makes the value differ from the previous one in every
    // iteration, the first included. The register write is part of the measured time.
    draw.regs[reg::VGT_INDX_OFFSET] = ++offset;
    benchmark::DoNotOptimize(FillSystemConstants(draw.regs, draw.input, draw.sources, draw.block));
  }
}
BENCHMARK(BM_FillOneRegisterChanging)->Arg(0)->Arg(1);

}  // namespace
