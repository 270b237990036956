#include "graphics/pipeline/shader/pipeline_store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>

#include "memory/copy_and_swap.h"

namespace ziv::graphics::pipeline_store {

namespace {

// Sequential reads from a file or from memory, with the count of bytes still there.
class Source {
 public:
  explicit Source(std::FILE* file) : file_(file) {
    struct stat st;
    if (std::fseek(file, 0, SEEK_SET) == 0 && fstat(fileno(file), &st) == 0 && st.st_size > 0) {
      remaining_ = uint64_t(st.st_size);
    }
  }
  Source(const uint8_t* data, size_t size) : data_(data), remaining_(size) {}

  uint64_t remaining() const { return remaining_; }
  // All of the bytes or false.
  bool Read(void* out, size_t size) {
    if (size > remaining_) return false;
    if (file_) {
      if (std::fread(out, 1, size, file_) != size) {
        remaining_ = 0;
        return false;
      }
    } else {
      std::memcpy(out, data_, size);
      data_ += size;
    }
    remaining_ -= size;
    return true;
  }

 private:
  std::FILE* file_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint64_t remaining_ = 0;
};

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

ShaderStoreContents ReadShaderStoreFrom(Source& source) {
  ShaderStoreContents contents;
  uint8_t header[kShaderStoreHeaderSize];
  if (!source.Read(header, sizeof header) || LoadU32(header) != kShaderStoreMagic ||
      LoadU32(header + 4) != kShaderStoreVersion) {
    return contents;
  }
  contents.header_valid = true;
  contents.valid_size = kShaderStoreHeaderSize;
  for (;;) {
    uint8_t record[kShaderRecordHeaderSize];
    if (!source.Read(record, sizeof record)) break;
    uint64_t hash;
    std::memcpy(&hash, record, 8);
    const uint32_t type_and_count = LoadU32(record + 8);
    const uint32_t count = type_and_count & 0x7FFFFFFF;
    // A damaged count must not size the buffer: it is checked against the longest shader and the file first.
    if (count > kMaxShaderWords || uint64_t(count) * 4 > source.remaining()) break;
    StoredShader shader;
    shader.hash = hash;
    shader.type = ShaderType(type_and_count >> 31);
    shader.words.resize(count);
    if (!source.Read(shader.words.data(), size_t(count) * 4)) break;
    if (XXH3_64bits(shader.words.data(), size_t(count) * 4) != hash) break;
    contents.valid_size += kShaderRecordHeaderSize + uint64_t(count) * 4;
    contents.shaders.push_back(std::move(shader));
  }
  return contents;
}

PipelineStoreContents ReadPipelineStoreFrom(Source& source, uint32_t path_tag) {
  PipelineStoreContents contents;
  uint8_t header[kPipelineStoreHeaderSize];
  if (source.remaining() < kPipelineStoreHeaderSize + sizeof(StoredPipelineDescription)) return contents;
  if (!source.Read(header, sizeof header) || LoadU32(header) != kPipelineStoreMagic || LoadU32(header + 4) != path_tag ||
      LoadU32(header + 8) != kPipelineStoreVersion) {
    return contents;
  }
  contents.header_valid = true;
  const uint64_t count = source.remaining() / sizeof(StoredPipelineDescription);
  contents.records.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i) {
    StoredPipelineDescription record;
    if (!source.Read(&record, sizeof record)) break;
    if (XXH3_64bits(&record.description, sizeof(record.description)) != record.description_hash) break;
    contents.records.push_back(record);
  }
  return contents;
}

bool WriteAll(std::FILE* file, const void* data, size_t size) { return std::fwrite(data, 1, size, file) == size; }

}  // namespace

ShaderStoreContents ReadShaderStore(std::FILE* file) {
  Source source(file);
  return ReadShaderStoreFrom(source);
}
ShaderStoreContents ReadShaderStore(const uint8_t* data, size_t size) {
  Source source(data, size);
  return ReadShaderStoreFrom(source);
}
PipelineStoreContents ReadPipelineStore(std::FILE* file, uint32_t path_tag) {
  Source source(file);
  return ReadPipelineStoreFrom(source, path_tag);
}
PipelineStoreContents ReadPipelineStore(const uint8_t* data, size_t size, uint32_t path_tag) {
  Source source(data, size);
  return ReadPipelineStoreFrom(source, path_tag);
}

bool WriteShaderStoreHeader(std::FILE* file) {
  const uint32_t header[2] = {kShaderStoreMagic, kShaderStoreVersion};
  return WriteAll(file, header, sizeof header);
}

bool WritePipelineStoreHeader(std::FILE* file, uint32_t path_tag) {
  const uint32_t header[3] = {kPipelineStoreMagic, path_tag, kPipelineStoreVersion};
  return WriteAll(file, header, sizeof header);
}

bool WriteShaderRecord(std::FILE* file, uint64_t hash, ShaderType type, const uint32_t* host_words, uint32_t count,
                       std::vector<uint32_t>& scratch) {
  scratch.resize(count);
  if (count) {
    if ((reinterpret_cast<uintptr_t>(host_words) & 31) == 0 && (reinterpret_cast<uintptr_t>(scratch.data()) & 31) == 0) {
      memory::copy_and_swap_32_aligned(scratch.data(), host_words, count);
    } else {
      memory::copy_and_swap_32_unaligned(scratch.data(), host_words, count);
    }
  }
  uint8_t header[kShaderRecordHeaderSize];
  const uint32_t type_and_count = uint32_t(type) << 31 | (count & 0x7FFFFFFF);
  std::memcpy(header, &hash, 8);
  std::memcpy(header + 8, &type_and_count, 4);
  return WriteAll(file, header, sizeof header) && WriteAll(file, scratch.data(), size_t(count) * 4);
}

bool WritePipelineRecord(std::FILE* file, const StoredPipelineDescription& record) {
  return WriteAll(file, &record, sizeof record);
}

bool TruncateFile(std::FILE* file, uint64_t size) {
  if (std::fflush(file) != 0) return false;
  const bool ok = ftruncate(fileno(file), off_t(size)) == 0;
  std::fseek(file, 0, SEEK_END);
  return ok;
}

ShaderStoreContents LoadAndRepairShaderStore(std::FILE* file) {
  ShaderStoreContents contents = ReadShaderStore(file);
  if (!contents.header_valid) {
    TruncateFile(file, 0);
    WriteShaderStoreHeader(file);
    std::fflush(file);
    contents.valid_size = kShaderStoreHeaderSize;
  } else {
    TruncateFile(file, contents.valid_size);
  }
  return contents;
}

PipelineStoreContents LoadAndRepairPipelineStore(std::FILE* file, uint32_t path_tag) {
  PipelineStoreContents contents = ReadPipelineStore(file, path_tag);
  if (contents.records.empty()) {
    TruncateFile(file, 0);
    WritePipelineStoreHeader(file, path_tag);
    std::fflush(file);
  } else {
    TruncateFile(file, kPipelineStoreHeaderSize + contents.records.size() * sizeof(StoredPipelineDescription));
  }
  return contents;
}

// ---- Writer ---------------------------------------------------------------------------------------------------

StoreWriter::StoreWriter(std::FILE* shader_store, std::FILE* pipeline_store)
    : shader_store_(shader_store), pipeline_store_(pipeline_store) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "D3D12 Storage w");  // "D3D12 Storage writer", cut to the 15-byte limit
    Run();
  });
}

StoreWriter::~StoreWriter() { Shutdown(); }

void StoreWriter::QueueShader(const QueuedShader& shader) {
  {
    std::lock_guard lock(mutex_);
    shader_queue_.push_back(shader);
  }
  cv_.notify_all();
}

void StoreWriter::QueuePipeline(const StoredPipelineDescription& record) {
  {
    std::lock_guard lock(mutex_);
    pipeline_queue_.push_back(record);
  }
  cv_.notify_all();
}

void StoreWriter::RequestFlush(bool shaders, bool pipelines) {
  {
    std::lock_guard lock(mutex_);
    flush_shaders_ |= shaders;
    flush_pipelines_ |= pipelines;
  }
  cv_.notify_one();
}

void StoreWriter::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ && !thread_.joinable()) return;
    shutdown_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreWriter::Run() {
  std::vector<uint32_t> scratch;
  scratch.reserve(kMaxShaderWords);
  bool flush_shaders = false, flush_pipelines = false;
  for (;;) {
    // Flushes taken in the previous pass happen outside the lock.
    if (flush_shaders && shader_store_) std::fflush(shader_store_);
    if (flush_pipelines && pipeline_store_) std::fflush(pipeline_store_);
    flush_shaders = flush_pipelines = false;

    std::unique_lock lock(mutex_);
    std::optional<QueuedShader> shader;
    std::optional<StoredPipelineDescription> record;
    for (;;) {
      if (!shader_queue_.empty()) {
        shader = shader_queue_.front();
        shader_queue_.pop_front();
      } else if (flush_shaders_) {
        flush_shaders = true;
        flush_shaders_ = false;
      }
      if (!pipeline_queue_.empty()) {
        record = pipeline_queue_.front();
        pipeline_queue_.pop_front();
      } else if (flush_pipelines_) {
        flush_pipelines = true;
        flush_pipelines_ = false;
      }
      if (shader || record || flush_shaders || flush_pipelines) break;
      // Whatever was queued is written before the thread ends, so that no record is lost at a clean shutdown.
      if (shutdown_) {
        lock.unlock();
        if (shader_store_) std::fflush(shader_store_);
        if (pipeline_store_) std::fflush(pipeline_store_);
        return;
      }
      cv_.wait(lock);
    }
    lock.unlock();
    if (shader && shader_store_) {
      WriteShaderRecord(shader_store_, shader->hash, shader->type, shader->host_words->data(),
                        uint32_t(shader->host_words->size()), scratch);
    }
    if (record && pipeline_store_) WritePipelineRecord(pipeline_store_, *record);
  }
}

}  // namespace ziv::graphics::pipeline_store
