// The patched UI archive at start-up, at the real archive's size (89,595,420 bytes in, 89,630,021 out, 206
// segments of which 100 come from 12,747 bytes of patch data): the first run's build (read, assemble, write the
// pending file, digest it, move it into place) and a later run's digest-only check. Baselines in the same run: a
// plain copy of the archive file and one digest of it. peak_rss_MiB is the process's peak resident size after the
// benchmark (the build holds the archive once in memory).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "filesystem/hash_file.h"
#include "graphics/qel_menu.h"

namespace {

namespace fs = std::filesystem;
using namespace aerolith::graphics;

constexpr uint32_t kInputSize = 89'595'420;
constexpr uint32_t kPatchSize = 12'747;

struct Fixture {
  fs::path folder = fs::temp_directory_path() / "aerolith_ui_archive_bench";
  fs::path input = folder / "game_ui.AST";
  fs::path output = folder / "ui.AST";
  std::vector<UiPatchSegment> segments;
  std::vector<uint8_t> patch_data;
  std::string output_digest;
  UiArchivePatch patch{};

  Fixture() {
    fs::create_directories(folder);
    std::mt19937 random(7);
    {
      // Written in pieces, so that only the build itself ever holds the archive in memory.
      std::ofstream file(input, std::ios::binary);
      std::vector<uint8_t> piece(1 << 20);
      for (uint32_t done = 0; done < kInputSize; done += uint32_t(piece.size())) {
        for (auto& b : piece) b = uint8_t(random());
        file.write(reinterpret_cast<const char*>(piece.data()), std::min<std::streamsize>(piece.size(), kInputSize - done));
      }
    }
    patch_data.resize(kPatchSize);
    for (auto& b : patch_data) b = uint8_t(random());
    // The shape of the real patch: the archive's head kept, its tail rebuilt from copies and patch pieces.
    const uint32_t tail = kInputSize - 590'700;
    segments.push_back({0, tail, 0});
    uint32_t source = tail, used = 0;
    for (int i = 0; i < 100; ++i) {
      const uint32_t piece = i < 99 ? kPatchSize / 100 : kPatchSize - used;
      segments.push_back({kUiPatchFromPatchData, piece, used});
      used += piece;
      const uint32_t copy = 5'000;
      segments.push_back({source, copy, 0});
      source += copy;
    }
    for (int i = 0; i < 5; ++i) segments.push_back({source + uint32_t(i) * 1000, 1000, 0});
    uint64_t total = 0;
    for (const auto& s : segments) total += s.length;
    patch = {kInputSize, total, "", "unknown", segments, patch_data};
    // A build against no digest leaves the assembled bytes as the pending file: its digest is the patch's.
    BuildPatchedUiArchive(patch, input, output);
    fs::path pending = output;
    pending += ".pending";
    output_digest = ziv::hash_file(pending);
    fs::remove(pending);
    patch.output_digest = output_digest;
  }
  ~Fixture() { fs::remove_all(folder); }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void PeakRss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

void BM_UiArchiveFirstRunBuild(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    fs::remove(f.output);
    if (BuildPatchedUiArchive(f.patch, f.input, f.output) != UiArchiveBuild::kBuilt) state.SkipWithError("build failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kInputSize);
  PeakRss(state);
}
BENCHMARK(BM_UiArchiveFirstRunBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UiArchiveLaterRunDigestOnly(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (BuildPatchedUiArchive(f.patch, f.input, f.output) != UiArchiveBuild::kUpToDate) state.SkipWithError("rebuilt");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kInputSize);
  PeakRss(state);
}
BENCHMARK(BM_UiArchiveLaterRunDigestOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baselines: copying the archive file as it is, and one digest of it.
void BM_BaselineCopyArchiveFile(benchmark::State& state) {
  Fixture& f = Shared();
  const fs::path copy = f.folder / "copy.AST";
  for (auto _ : state) fs::copy_file(f.input, copy, fs::copy_options::overwrite_existing);
  fs::remove(copy);
  state.SetBytesProcessed(int64_t(state.iterations()) * kInputSize);
}
BENCHMARK(BM_BaselineCopyArchiveFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BaselineDigestOfArchive(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(ziv::hash_file(f.input));
  state.SetBytesProcessed(int64_t(state.iterations()) * kInputSize);
}
BENCHMARK(BM_BaselineDigestOfArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
