// The two append-only stores the pipeline cache keeps per title: the shader store ("XESH": the guest microcode of
// every shader met) and the pipeline store ("XEPS": every pipeline description met). Both are outside input: the
// readers check every record and stop at the first damaged one, so that the caller truncates the file there; the
// writer appends whole records on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "graphics/pipeline/shader/pipeline_description.h"
#include "graphics/pipeline/shader/ucode.h"

namespace ziv::graphics::pipeline_store {

inline constexpr uint32_t kShaderStoreMagic = 0x48534558;  // "XESH"
inline constexpr uint32_t kShaderStoreVersion = 0x19122020;
inline constexpr uint32_t kPipelineStoreMagic = 0x53504558;  // "XEPS"
inline constexpr uint32_t kPipelineStorePathTagRov = 0x4F525844;  // "DXRO"
inline constexpr uint32_t kPipelineStorePathTagRtv = 0x54525844;  // "DXRT"
inline constexpr uint32_t kPipelineStoreVersion = 0x26022620;
inline constexpr size_t kShaderStoreHeaderSize = 8;
inline constexpr size_t kShaderRecordHeaderSize = 12;
inline constexpr size_t kPipelineStoreHeaderSize = 12;
// No guest shader is longer: the microcode address fields reach 4096 slots of three words.
inline constexpr uint32_t kMaxShaderWords = 65535;

struct StoredShader {
  uint64_t hash = 0;
  ShaderType type = ShaderType::kVertex;
  std::vector<uint32_t> words;  // big-endian, as stored
};

struct ShaderStoreContents {
  bool header_valid = false;
  std::vector<StoredShader> shaders;
  uint64_t valid_size = 0;  // the header and the records read in full with a matching hash
};

// Reads the shader store from the start of the file. A record is taken only when its words are all there, its
// word count is at most kMaxShaderWords and what the file still holds, and its hash matches; the first record that
// is not ends the valid part.
ShaderStoreContents ReadShaderStore(std::FILE* file);
// The same over bytes in memory (the fuzz target's entry).
ShaderStoreContents ReadShaderStore(const uint8_t* data, size_t size);

struct PipelineStoreContents {
  bool header_valid = false;  // magic, path tag and version match and at least one whole record follows
  std::vector<StoredPipelineDescription> records;  // up to the first whose hash does not match
};

PipelineStoreContents ReadPipelineStore(std::FILE* file, uint32_t path_tag);
PipelineStoreContents ReadPipelineStore(const uint8_t* data, size_t size, uint32_t path_tag);

// Headers and records as written; false when the write fails.
bool WriteShaderStoreHeader(std::FILE* file);
bool WritePipelineStoreHeader(std::FILE* file, uint32_t path_tag);
// The words in host order, swapped to guest order on the way; scratch is reused between calls.
bool WriteShaderRecord(std::FILE* file, uint64_t hash, ShaderType type, const uint32_t* host_words, uint32_t count,
                       std::vector<uint32_t>& scratch);
bool WritePipelineRecord(std::FILE* file, const StoredPipelineDescription& record);

// Truncates an open file to the size (and leaves its position at the end for appending).
bool TruncateFile(std::FILE* file, uint64_t size);

// Loading a store file opened for appending: reads it, then cuts a damaged tail (at the last good record) or, for
// a damaged or foreign header, empties the file and writes a fresh header. The file is left ready for appending.
ShaderStoreContents LoadAndRepairShaderStore(std::FILE* file);
PipelineStoreContents LoadAndRepairPipelineStore(std::FILE* file, uint32_t path_tag);

// The store writer thread ("D3D12 Storage writer"): appends queued shaders and pipeline records to the open stores,
// each record in one piece, and flushes when asked. Producers only touch the queues under the request lock.
class StoreWriter {
 public:
  struct QueuedShader {
    uint64_t hash;
    ShaderType type;
    const std::vector<uint32_t>* host_words;  // the shader's own words; the shader outlives the writer
  };

  StoreWriter(std::FILE* shader_store, std::FILE* pipeline_store);
  ~StoreWriter();  // stops and joins: what was queued before is written first
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  void QueueShader(const QueuedShader& shader);
  void QueuePipeline(const StoredPipelineDescription& record);
  // Flushes at the writer's next wake-up (after what is queued now).
  void RequestFlush(bool shaders, bool pipelines);
  // Stops the thread after the queued records are written and flushed.
  void Shutdown();

 private:
  void Run();

  std::FILE* shader_store_;
  std::FILE* pipeline_store_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<QueuedShader> shader_queue_;
  std::deque<StoredPipelineDescription> pipeline_queue_;
  bool flush_shaders_ = false;
  bool flush_pipelines_ = false;
  bool shutdown_ = false;
  std::thread thread_;
};

}  // namespace ziv::graphics::pipeline_store
