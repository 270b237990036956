/*
 * Compiles saved pipeline records on low-priority threads and hands the results out through two
 * indexes, by record key and by description hash, which both lead to one precompile key. Start
 * fills the queue before it launches the threads; a worker moves each key from pending_ to ready_
 * or failed_ and signals changed_, on which WaitForPrecompile and the two blocking take calls
 * sleep. Pipelines passed to Save go through save_list_ to the writer thread and the file. Once
 * threads run, mutex_ guards this shared state, and it is released during shader lookup, driver
 * calls and file writes. SetSources has to come before Start, which reads what it stored.
 */
#include "native_renderer/d3d12/pipeline_cache.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/logging.h"
#include "cvar/flag_definition.h"
#include "filesystem/filesystem.h"

// Start still reads the local file when this is set; only the embedded records are left out.
ZIV_DEFINE_FLAG_BOOL(kx_native_debug_no_embedded_pipelines, false, "Aerolith Native",
                     "Debug: ignore the embedded pipeline base (worst case for the async path)");

namespace aerolith::native {
namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;

namespace {
// Atomic because the functions that bump and read them are free functions with no cache instance,
// and so no mutex_, to rely on.
std::atomic<uint64_t> g_pso_runtime_creates{0};
std::atomic<uint64_t> g_post_vertex_pso_creates{0};

// On Linux a thread id given to PRIO_PROCESS changes that one thread, so 10 lowers the caller and
// not the game. A name over 15 bytes makes pthread_setname_np fail and leaves the old name in
// place, hence the cut strings the callers pass.
void BelowNormal(const char* name) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  pthread_setname_np(pthread_self(), name);
}
}  // namespace

void NotePsoRuntimeCreate() { g_pso_runtime_creates.fetch_add(1); }
uint64_t PsoRuntimeCreates() { return g_pso_runtime_creates.load(); }
void NotePostVertexPsoCreate() { g_post_vertex_pso_creates.fetch_add(1); }
uint64_t PostVertexPsoCreates() { return g_post_vertex_pso_creates.load(); }

// Returns static strings, so the pointer can be kept without a copy. Different codes can share a
// name: 5, 9 and 200 all give "TEXCOORD", the last through the range check.
const char* DeclUsageName(uint8_t usage) {
  static const char* const kNames[] = {"POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL", "PSIZE",
                                       "TEXCOORD", "TANGENT",     "BINORMAL",     "TESSFACTOR", "TEXCOORD",
                                       "COLOR",    "FOG",         "DEPTH",        "SAMPLE"};
  return usage < std::size(kNames) ? kNames[usage] : "TEXCOORD";
}

PipelineCache::~PipelineCache() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's check of its condition
    // and its sleep; without the lock the notification could fall into that gap and the join below
    // would hang.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
  }
  work_.notify_all();
  changed_.notify_all();
  save_.notify_all();
  // A worker inside a driver call finishes it before it sees stopping_, so this can take as long
  // as one compile. After the joins no thread of the cache is left, which is why the counters are
  // read without the lock.
  for (std::thread& t : workers_) t.join();
  // Without a call to Start there is no writer thread, and joining an empty std::thread throws.
  if (writer_.joinable()) writer_.join();
  const Counters& c = counters_;
  ZIV_INFO(ziv::log::core(),
           "native cache audit: totals key_hits={} desc_hits={} key_misses={} desc_misses={} unavailable={} waits={} "
           "ready={} shader_missing={} driver_failed={}",
           c.key_hits, c.desc_hits, c.key_misses, c.desc_misses, c.unavailable, c.waits, c.ready, c.shader_missing,
           c.driver_failed);
}

// Copies the bytes, so the span may end after the call. Takes no lock and therefore belongs before
// Start.
void PipelineCache::SetSources(fs::path local_path, std::span<const uint8_t> embedded_base) {
  source_path_ = std::move(local_path);
  source_path_set_ = true;
  embedded_base_.assign(embedded_base.begin(), embedded_base.end());
}

// Maps a record key to the key its pipeline is compiled under. Repeating the same target changes
// nothing; a second, different target removes the mapping and bars the key from this function for
// good, since it can no longer tell which pipeline is meant.
void PipelineCache::Alias(uint64_t key, uint64_t precompile_key) {
  if (conflicting_.count(key)) return;
  auto it = aliases_.find(key);
  if (it != aliases_.end() && it->second != precompile_key) {
    aliases_.erase(it);
    conflicting_.insert(key);
    return;
  }
  aliases_[key] = precompile_key;
}

void PipelineCache::Start(ID3D12Device* device, ID3D12RootSignature* root_signature, BytecodeFunction bytecode,
                          SemanticNameFunction semantic_name, uint32_t msaa_samples, bool foliage,
                          VariantBytecodeFunction variant_bytecode) {
  device_ = device;
  root_signature_ = root_signature;
  bytecode_ = std::move(bytecode);
  semantic_name_ = std::move(semantic_name);
  variant_bytecode_ = std::move(variant_bytecode);
  const fs::path path =
      source_path_set_ ? source_path_ : ziv::filesystem::GetExecutableFolder() / "aerolith_pipelines.bin";

  std::vector<PipelineRecord> records;
  // Embedded records go in first, so the count taken next marks where the local ones begin and
  // `local` can be cut out for MaintainLocalFile.
  if (!FLAGS_kx_native_debug_no_embedded_pipelines) ReadRecords(embedded_base_.data(), embedded_base_.size(), records);
  const size_t embedded = records.size();
  LoadFile(path, records);
  const std::vector<PipelineRecord> local(records.begin() + std::ptrdiff_t(embedded), records.end());

  {
    std::lock_guard lock(mutex_);
    local_path_ = path;
    std::unordered_set<uint64_t> loaded_keys;
    for (const PipelineRecord& r : records) {
      // Covers the loaded records but not the variants made below, so Save skips what a source
      // already holds and can still append a variant's description.
      persisted_.insert(DescriptionHash(r));
      loaded_keys.insert(r.key);
    }
    std::vector<PipelineRecord> candidates;
    for (const PipelineRecord& r : records) {
      if (r.sample_count <= 1) {
        candidates.push_back(r);
        continue;
      }
      // A multisampled record is queued as it stands only if its count matches the setting, but is
      // converted to the setting in either case. With a 4x setting, a 2x record yields just the 4x
      // copy; with the setting at 1, it yields a single-sample copy with alpha to coverage off.
      if (r.sample_count == msaa_samples) candidates.push_back(r);
      PipelineRecord copy = r;
      copy.sample_count = std::max<uint32_t>(msaa_samples, 1);
      if (msaa_samples <= 1) copy.blend.AlphaToCoverageEnable = FALSE;
      // The key comes from the changed description, as the record's own key belongs to the old
      // one; the low bit keeps it from being 0.
      copy.key = DescriptionHash(copy) | 1;
      candidates.push_back(copy);
      // Opaque draws with a pixel shader and a target also get a copy whose alpha to coverage
      // follows the foliage setting, whatever the record had.
      if (msaa_samples >= 2 && r.pixel_shader != 0 && r.render_target_count >= 1 &&
          !r.blend.RenderTarget[0].BlendEnable) {
        PipelineRecord coverage = copy;
        coverage.blend.AlphaToCoverageEnable = foliage ? TRUE : FALSE;
        coverage.key = DescriptionHash(coverage) | 1;
        candidates.push_back(coverage);
      }
    }
    for (PipelineRecord& c : candidates) {
      const uint64_t d = DescriptionHash(c);
      // The first candidate with a description owns the pipeline; later ones become aliases of it
      // and are not compiled again.
      auto it = descriptions_.find(d);
      if (it != descriptions_.end()) {
        Alias(c.key, it->second);
        continue;
      }
      // Two descriptions may carry the same key. If 0x10 is taken, the second is compiled as 0x11;
      // Alias then sees 0x10 lead to both 0x10 and 0x11 and marks it conflicting. Both pipelines
      // stay reachable through TakeByDesc.
      uint64_t key = c.key;
      while (pending_.count(key)) ++key;
      Alias(c.key, key);
      descriptions_[d] = key;
      pending_.insert(key);
      if (!loaded_keys.count(c.key)) ++counters_.settings_variants;
      c.key = key;
      queue_.push_back(c);
    }
  }
  // On failure the cleared path makes Save drop its records, while precompiling goes on as usual.
  if (!MaintainLocalFile(path, local)) {
    std::lock_guard lock(mutex_);
    local_path_.clear();
  }
  ZIV_INFO(ziv::log::core(),
           "native: pipeline cache: {} pipelines to precompile ({} embedded, {} local, {} settings variants for {}x "
           "MSAA{})",
           queue_.size(), embedded, local.size(), counters_.settings_variants, msaa_samples,
           foliage ? " + foliage A2C" : "");
  writer_ = std::thread([this] { Writer(); });
  // Set before the workers exist, because they read it for the summary.
  start_time_ = std::chrono::steady_clock::now();
  const unsigned hardware = std::thread::hardware_concurrency();
  // A quarter of the hardware threads, at least 1 and, from 20 up, fixed at 4: 6 gives 1, 12 gives
  // 3, 32 gives 4. hardware_concurrency may return 0 when unknown, which also gives 1.
  const unsigned n = hardware >= 20 ? 4 : std::max(1u, hardware / 4);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { Worker(); });
}

// Moves past entries that are finished or being compiled and stops at the first that still needs a
// worker. The index only grows.
void PipelineCache::AdvanceQueue() {
  while (queue_index_ < queue_.size()) {
    const uint64_t key = queue_[queue_index_].key;
    if (!ready_.count(key) && !failed_.count(key) && !in_progress_.count(key)) break;
    ++queue_index_;
  }
}

// Holds the lock except while it looks up shaders and compiles. Several workers can be in that
// stretch at once, so the bytecode and semantic name callbacks must stand concurrent calls.
void PipelineCache::Worker() {
  BelowNormal("Native PSO prec");  // "Native PSO precompile", cut to the 15-byte limit
  std::unique_lock lock(mutex_);
  for (;;) {
    AdvanceQueue();
    // An empty queue is not enough: another worker may still be compiling the last entry, and the
    // totals would miss it.
    if (queue_index_ >= queue_.size() && in_progress_.empty() && !summary_logged_) {
      summary_logged_ = true;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
      ZIV_INFO(ziv::log::core(), "native: pipeline cache: {} pipelines precompiled in {:.1f} s ({:.0f} ms of driver "
                                 "compile time)",
               counters_.ready, seconds, driver_ms_);
      ZIV_INFO(ziv::log::core(),
               "native cache audit: startup queued={} attempted={} ready={} shader_missing={} driver_failed={}",
               queue_.size(), counters_.attempted, counters_.ready, counters_.shader_missing,
               counters_.driver_failed);
    }
    while (!stopping_ && requests_.empty() && queue_index_ >= queue_.size()) {
      work_.wait(lock);
      AdvanceQueue();
    }
    if (stopping_) return;
    PipelineRecord record;
    // Requests come before the startup queue, so a pipeline wanted now does not wait behind it.
    if (!requests_.empty()) {
      record = requests_.front();
      requests_.pop_front();
    } else {
      record = queue_[queue_index_++];
    }
    // Must happen before the unlock, so that AdvanceQueue in another worker skips this key.
    in_progress_.insert(record.key);
    lock.unlock();

    ComPtr<ID3D12PipelineState> pipeline;
    bool missing = false;
    D3D12_SHADER_BYTECODE vs{}, ps{};
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (bytecode_ && bytecode_(record.vertex_shader, true, &bytes, &size)) {
      vs = {bytes, size};
    } else {
      missing = true;
    }
    if (!missing && record.pixel_shader != 0) {
      // Variant 0 stands for the plain pixel shader; other values go to the variant callback,
      // which may be unset and then counts as a missing shader.
      const bool found = record.pixel_shader_variant != 0
                             ? variant_bytecode_ && variant_bytecode_(record.pixel_shader, record.pixel_shader_variant,
                                                                      &bytes, &size)
                             : bytecode_ && bytecode_(record.pixel_shader, false, &bytes, &size);
      if (found) {
        ps = {bytes, size};
      } else {
        missing = true;
      }
    }
    double elapsed_ms = 0;
    if (!missing) {
      // Declared outside the call because the description can point into this array until the
      // driver has used it.
      std::vector<D3D12_INPUT_ELEMENT_DESC> elements;
      const auto begin = std::chrono::steady_clock::now();
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = BuildGraphicsDesc(
          record, root_signature_.Get(), vs, record.pixel_shader ? &ps : nullptr, semantic_name_, elements);
      // From here a null pipeline is the sign of failure, for a missing shader and a driver error
      // alike.
      if (FAILED(device_->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline)))) pipeline.Reset();
      elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    }

    lock.lock();
    if (!missing) {
      driver_ms_ += elapsed_ms;
      ++counters_.attempted;
    }
    // Leaving pending_ and entering ready_ or failed_ happen under one lock, so a waiter that
    // finds the key no longer pending also finds its result.
    in_progress_.erase(record.key);
    pending_.erase(record.key);
    if (pipeline) {
      ready_[record.key] = std::move(pipeline);
      ++counters_.ready;
    } else {
      failed_.insert(record.key);
      ++(missing ? counters_.shader_missing : counters_.driver_failed);
      ZIV_WARN(ziv::log::core(), "native cache audit: precompile_failed key={:016X} vs={:016X} ps={:016X} reason={}",
               record.key, record.vertex_shader, record.pixel_shader, missing ? "shader_missing" : "driver");
    }
    lock.unlock();
    // Wakes all waiters, since each may be waiting for a different key.
    changed_.notify_all();
    lock.lock();
  }
}

void PipelineCache::Writer() {
  BelowNormal("Native PSO cach");  // "Native PSO cache writer", cut to the 15-byte limit
  std::vector<PipelineRecord> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      save_.wait(lock, [&] { return stopping_ || !save_list_.empty(); });
      // Stopping alone does not end the thread: records still listed are written first, and the
      // next round returns on the empty list.
      if (save_list_.empty()) return;
      // Swapping with the emptied batch keeps the lock short, so Save does not wait for the disk.
      batch.swap(save_list_);
    }
    fs::path path;
    {
      std::lock_guard lock(mutex_);
      path = local_path_;
    }
    std::ofstream file(path, std::ios::binary | std::ios::app);
    if (!file) {
      ZIV_WARN(ziv::log::core(), "native: failed to open pipeline cache for {} new records", batch.size());
    } else {
      size_t written = 0;
      for (const PipelineRecord& r : batch) {
        if (!file.write(reinterpret_cast<const char*>(&r), kPipelineRecordSize)) break;
        ++written;
      }
      // Closing flushes the buffer, so an error that the single writes did not show appears in the
      // stream state tested next.
      file.close();
      if (written < batch.size() || !file) {
        ZIV_WARN(ziv::log::core(), "native: failed to persist all pipeline records ({} of {} written)", written,
                 batch.size());
      }
    }
    batch.clear();
  }
}

bool PipelineCache::WaitForPrecompile(uint32_t milliseconds) const {
  // A fixed deadline, so the wakeup after each finished pipeline does not extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(mutex_);
  while (!stopping_ && !pending_.empty()) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return !stopping_ && pending_.empty() && failed_.empty();
}

// Needs the lock held. Leaves `resolved` untouched on a miss, which TryTake uses by presetting it
// to the key itself; Take counts the same case as a key miss.
bool PipelineCache::Resolve(uint64_t key, uint64_t& resolved) const {
  auto it = aliases_.find(key);
  if (it == aliases_.end()) return false;
  resolved = it->second;
  return true;
}

uint8_t PipelineCache::TryTake(uint64_t key, ComPtr<ID3D12PipelineState>& pipeline) {
  std::lock_guard lock(mutex_);
  // A key recorded with two descriptions names neither: it must not hand out the first one's pipeline.
  if (conflicting_.count(key)) return 0;
  uint64_t resolved = key;
  Resolve(key, resolved);
  if (failed_.count(resolved) || stopping_) return 2;
  auto it = ready_.find(resolved);
  if (it != ready_.end() && it->second) {
    pipeline = it->second;
    return 1;
  }
  return 0;
}

// Expects a precompile key and the held lock, which is released during the wait and held again on
// return. True guarantees a non-null entry in ready_, so the callers can index the map without
// creating an empty one.
bool PipelineCache::WaitWhilePending(std::unique_lock<std::mutex>& lock, uint64_t key) {
  if (pending_.count(key)) {
    ++counters_.waits;
    changed_.wait(lock, [&] { return stopping_ || !pending_.count(key); });
  }
  auto it = ready_.find(key);
  return !stopping_ && it != ready_.end() && it->second;
}

bool PipelineCache::Take(uint64_t key, ComPtr<ID3D12PipelineState>& pipeline) {
  std::unique_lock lock(mutex_);
  uint64_t resolved = 0;
  if (!Resolve(key, resolved)) {
    ++counters_.key_misses;
    return false;
  }
  if (WaitWhilePending(lock, resolved)) {
    pipeline = ready_[resolved];
    ++counters_.key_hits;
    return true;
  }
  ++counters_.unavailable;
  ZIV_WARN(ziv::log::core(), "native cache audit: unavailable key={:016X} reason={}", resolved,
           stopping_ ? "stopping" : "precompile_failed");
  return false;
}

bool PipelineCache::TakeByDesc(const PipelineRecord& record, ComPtr<ID3D12PipelineState>& pipeline) {
  std::unique_lock lock(mutex_);
  const uint64_t d = DescriptionHash(record);
  auto it = descriptions_.find(d);
  if (it == descriptions_.end()) {
    ++counters_.desc_misses;
    ZIV_INFO(ziv::log::core(), "native cache audit: unknown_desc key={:016X} desc={:016X} vs={:016X} ps={:016X}",
             record.key, d, record.vertex_shader, record.pixel_shader);
    return false;
  }
  // Copied out before the wait: with the lock released, RequestPrecompile may insert into
  // descriptions_ and invalidate the iterator.
  const uint64_t resolved = it->second;
  if (WaitWhilePending(lock, resolved)) {
    pipeline = ready_[resolved];
    ++counters_.desc_hits;
    return true;
  }
  ++counters_.unavailable;
  return false;
}

void PipelineCache::Save(const PipelineRecord& record) {
  {
    std::lock_guard lock(mutex_);
    // The path is tested first, so a record dropped because appending is off is not marked as
    // persisted.
    if (local_path_.empty() || !persisted_.insert(DescriptionHash(record)).second) return;
    save_list_.push_back(record);
  }
  save_.notify_one();
}

void PipelineCache::RequestPrecompile(const PipelineRecord& record) {
  {
    std::lock_guard lock(mutex_);
    const uint64_t d = DescriptionHash(record);
    auto it = descriptions_.find(d);
    uint64_t key;
    if (it != descriptions_.end()) {
      key = it->second;
    } else {
      key = record.key;
      while (pending_.count(key) || ready_.count(key) || failed_.count(key)) ++key;
      descriptions_[d] = key;
    }
    // Done even when nothing gets queued: if the description is already compiled under another
    // key, this link lets the record's key find it.
    aliases_[record.key] = key;
    // The insert into requested_ comes last, so short-circuiting enters just the keys that are
    // really queued.
    if (pending_.count(key) || failed_.count(key) || ready_.count(key) || !requested_.insert(key).second) return;
    pending_.insert(key);
    PipelineRecord copy = record;
    copy.key = key;
    requests_.push_back(copy);
  }
  work_.notify_one();
}

PipelineCache::Counters PipelineCache::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

size_t PipelineCache::queue_size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace aerolith::native
