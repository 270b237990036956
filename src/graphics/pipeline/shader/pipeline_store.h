// The two append-only stores the pipeline cache keeps per title: the shader store ("XESH": the guest microcode of
// every shader met) and the pipeline store ("XEPS": every pipeline description met). Both are outside input: the
// readers check every record and stop at the first damaged one, so that the caller truncates the file there; the
// writer appends whole records on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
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

// What the stores do to an open file besides reading it. The repair and the writer go through it alone, so that a
// test can make a write or a flush fail where the real file system will not on demand.
class StoreFile {
 public:
  virtual ~StoreFile() = default;
  // False when not all of the bytes were taken; some of them may have reached the file.
  virtual bool Append(const void* data, size_t size) = 0;
  virtual bool Flush() = 0;
  // Cuts the file to the size, dropping bytes not yet flushed; appending continues at the new end.
  virtual bool Truncate(uint64_t size) = 0;
  // The size with everything flushed.
  virtual uint64_t Size() = 0;
};

// A store file as the pipeline cache keeps it: opened for reading and appending ("a+b"), closed with the object.
class StdioStoreFile final : public StoreFile {
 public:
  // Null when the file cannot be opened.
  static std::unique_ptr<StdioStoreFile> Open(const std::filesystem::path& path);
  explicit StdioStoreFile(std::FILE* file) : file_(file) {}
  ~StdioStoreFile() override;
  StdioStoreFile(const StdioStoreFile&) = delete;
  StdioStoreFile& operator=(const StdioStoreFile&) = delete;

  std::FILE* stream() const { return file_; }
  bool Append(const void* data, size_t size) override;
  bool Flush() override;
  bool Truncate(uint64_t size) override;
  uint64_t Size() override;

 private:
  std::FILE* file_;
};

// Headers and records, each appended in one piece; false when the write fails.
bool WriteShaderStoreHeader(StoreFile& file);
bool WritePipelineStoreHeader(StoreFile& file, uint32_t path_tag);
// The words in host order, swapped to guest order on the way; scratch is reused between calls.
bool WriteShaderRecord(StoreFile& file, uint64_t hash, ShaderType type, const uint32_t* host_words, uint32_t count,
                       std::vector<uint32_t>& scratch);
bool WritePipelineRecord(StoreFile& file, const StoredPipelineDescription& record);

// Loading a store file: reads it, then cuts a damaged tail (at the last good record) or, for a damaged or foreign
// header, empties the file and writes a fresh header. The file is left ready for appending; nothing when the repair
// could not be written, since records appended after a damaged part would be lost to the next load.
std::optional<ShaderStoreContents> LoadAndRepairShaderStore(StdioStoreFile& file);
std::optional<PipelineStoreContents> LoadAndRepairPipelineStore(StdioStoreFile& file, uint32_t path_tag);

// The store writer thread ("D3D12 Storage writer"): appends queued shaders and pipeline records to the open stores,
// each record in one piece, and flushes when asked. Producers only touch the queues under the request lock. A write
// or flush that fails cuts the file back to what its last flush left whole, so that the records appended later are
// not hidden behind a partial one; a file that cannot be cut back gets nothing more.
class StoreWriter {
 public:
  struct QueuedShader {
    uint64_t hash;
    ShaderType type;
    const std::vector<uint32_t>* host_words;  // the shader's own words; the shader outlives the writer
  };

  // Either file may be null; both outlive the writer and hold nothing unflushed when it starts.
  StoreWriter(StoreFile* shader_store, StoreFile* pipeline_store);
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
  // One store as the writer thread keeps it.
  struct Target {
    StoreFile* file;
    const char* name;
    uint64_t flushed_size = 0;  // the file's size when the last flush succeeded
    uint64_t appended = 0;      // bytes appended since
    bool given_up = false;
  };

  void Run();
  void Written(Target& target, bool ok, size_t size);
  void Flush(Target& target);
  void DropUnflushed(Target& target);

  Target shader_store_;
  Target pipeline_store_;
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
