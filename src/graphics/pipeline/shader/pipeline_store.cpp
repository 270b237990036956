/*
 * Reads, repairs and appends to two on-disk stores, one of shader microcode and one of pipeline
 * descriptions. At load a file is parsed from its start through Source, then cut behind its last
 * good record or started over with a new header, which also leaves the stream ready for appending.
 * After that StoreWriter takes over: callers push onto two queues under one mutex, and a single
 * thread pops them, appends and flushes. Load and repair must come before the writer is built,
 * since it takes the file size it finds as the point to cut back to after a failure.
 */
#include "graphics/pipeline/shader/pipeline_store.h"

#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>

#include "graphics/gpu_log.h"
#include "memory/copy_and_swap.h"

namespace ziv::graphics::pipeline_store {

namespace {

// Sequential reads from a file or from memory, with the count of bytes still there.
class Source {
 public:
  // If the seek or fstat fails, or the file is empty, remaining_ stays 0 and any read of at least
  // one byte fails, so the readers report an invalid header and no separate error.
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
    if (!size) return true;  // a shader of no words has no buffer to read into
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

// A record's place is known only from the length of the one before it, so the first bad record
// ends the scan. valid_size grows once a record has passed its checks: the header and one 6-word
// shader give 8 + 12 + 24 = 44, and a broken record behind them leaves it at 44.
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
    // Bit 31 is the shader type and the lower 31 bits are the word count: 0x80000006 is type 1
    // with 6 words.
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
  // A header with no whole record behind it counts as invalid here, unlike in the shader store,
  // where the header alone is enough. The repair then writes the same header again.
  if (source.remaining() < kPipelineStoreHeaderSize + sizeof(StoredPipelineDescription)) return contents;
  if (!source.Read(header, sizeof header) || LoadU32(header) != kPipelineStoreMagic || LoadU32(header + 4) != path_tag ||
      LoadU32(header + 8) != kPipelineStoreVersion) {
    return contents;
  }
  contents.header_valid = true;
  // The division leaves out a partial record at the end: bytes for two and a half records give 2.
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

std::unique_ptr<StdioStoreFile> StdioStoreFile::Open(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "a+b");
  return file ? std::make_unique<StdioStoreFile>(file) : nullptr;
}

StdioStoreFile::~StdioStoreFile() { std::fclose(file_); }

// True means that stdio took the bytes, which may still sit in its buffer; a write error can
// therefore show up as late as Flush.
bool StdioStoreFile::Append(const void* data, size_t size) { return std::fwrite(data, 1, size, file_) == size; }

bool StdioStoreFile::Flush() { return std::fflush(file_) == 0; }

bool StdioStoreFile::Truncate(uint64_t size) {
  // What a failed write left in the buffer would otherwise be written again behind the cut.
  __fpurge(file_);
  std::clearerr(file_);
  const bool ok = ftruncate(fileno(file_), off_t(size)) == 0;
  // The seek runs even if the cut failed. It also meets the stdio rule that a stream is
  // repositioned between reading and writing, which matters right after a load.
  return std::fseek(file_, 0, SEEK_END) == 0 && ok;
}

uint64_t StdioStoreFile::Size() {
  struct stat st;
  return fstat(fileno(file_), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

bool WriteShaderStoreHeader(StoreFile& file) {
  const uint32_t header[2] = {kShaderStoreMagic, kShaderStoreVersion};
  return file.Append(header, sizeof header);
}

bool WritePipelineStoreHeader(StoreFile& file, uint32_t path_tag) {
  const uint32_t header[3] = {kPipelineStoreMagic, path_tag, kPipelineStoreVersion};
  return file.Append(header, sizeof header);
}

// The hash is stored as given, and ReadShaderStoreFrom compares it with the hash of the swapped
// words, so one made over host-order words would end the next load at this record. For 6 words
// scratch holds 3 + 6 words, and 36 bytes are appended.
bool WriteShaderRecord(StoreFile& file, uint64_t hash, ShaderType type, const uint32_t* host_words, uint32_t count,
                       std::vector<uint32_t>& scratch) {
  // The 12-byte header and the words in one buffer, so that the record goes to the file in one piece.
  constexpr size_t kHeaderWords = kShaderRecordHeaderSize / 4;
  scratch.resize(kHeaderWords + count);
  const uint32_t type_and_count = uint32_t(type) << 31 | (count & 0x7FFFFFFF);
  std::memcpy(scratch.data(), &hash, 8);
  scratch[2] = type_and_count;
  if (count) {
    if ((reinterpret_cast<uintptr_t>(host_words) & 3) == 0) {
      memory::copy_and_swap_32_aligned(scratch.data() + kHeaderWords, host_words, count);
    } else {
      memory::copy_and_swap_32_unaligned(scratch.data() + kHeaderWords, host_words, count);
    }
  }
  return file.Append(scratch.data(), scratch.size() * 4);
}

// The struct goes out as it lies in memory, with description_hash already set by the caller, so a
// change to its layout is a change of the file format.
bool WritePipelineRecord(StoreFile& file, const StoredPipelineDescription& record) {
  return file.Append(&record, sizeof record);
}

std::optional<ShaderStoreContents> LoadAndRepairShaderStore(StdioStoreFile& file) {
  ShaderStoreContents contents = ReadShaderStore(file.stream());
  bool repaired;
  if (contents.header_valid) {
    // Runs for an undamaged file as well: the size stays the same, but the stream moves from
    // reading to appending.
    repaired = file.Truncate(contents.valid_size);
  } else {
    contents.valid_size = kShaderStoreHeaderSize;
    // Flushed at once because Size sees only what has left the stdio buffer. Without it
    // StoreWriter would start from 0, and a later cut would remove the header too.
    repaired = file.Truncate(0) && WriteShaderStoreHeader(file) && file.Flush();
  }
  if (!repaired) return std::nullopt;
  return contents;
}

std::optional<PipelineStoreContents> LoadAndRepairPipelineStore(StdioStoreFile& file, uint32_t path_tag) {
  PipelineStoreContents contents = ReadPipelineStore(file.stream(), path_tag);
  bool repaired;
  // Decided by the records and not by header_valid: a good header whose first record is damaged
  // also ends as a file with just a fresh header.
  if (!contents.records.empty()) {
    repaired = file.Truncate(kPipelineStoreHeaderSize + contents.records.size() * sizeof(StoredPipelineDescription));
  } else {
    repaired = file.Truncate(0) && WritePipelineStoreHeader(file, path_tag) && file.Flush();
  }
  if (!repaired) return std::nullopt;
  return contents;
}

// ---- Writer ---------------------------------------------------------------------------------------------------

StoreWriter::StoreWriter(StoreFile* shader_store, StoreFile* pipeline_store)
    : shader_store_{shader_store, "guest shader storage file"},
      pipeline_store_{pipeline_store, "Direct3D 12 pipeline description storage file"} {
  for (Target* target : {&shader_store_, &pipeline_store_}) {
    if (target->file) target->flushed_size = target->file->Size();
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "D3D12 Storage w");  // "D3D12 Storage writer", cut to the 15-byte limit
    Run();
  });
}

StoreWriter::~StoreWriter() { Shutdown(); }

// Copies the pointer to the words and not the words, so they must stay unchanged until the writer
// has appended them.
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
    // Or-ed in, so that a request for one store does not cancel a pending one for the other.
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

// Each pass takes at most one record per store under the lock and does the file work after
// releasing it, so producers do not wait for the disk.
void StoreWriter::Run() {
  std::vector<uint32_t> scratch;
  scratch.reserve(kShaderRecordHeaderSize / 4 + kMaxShaderWords);
  bool flush_shaders = false, flush_pipelines = false;
  for (;;) {
    // Flushes taken in the previous pass happen outside the lock.
    if (flush_shaders) Flush(shader_store_);
    if (flush_pipelines) Flush(pipeline_store_);
    flush_shaders = flush_pipelines = false;

    std::unique_lock lock(mutex_);
    std::optional<QueuedShader> shader;
    std::optional<StoredPipelineDescription> record;
    for (;;) {
      // A flush request is taken only once its store's queue is empty. With three shaders queued
      // and a flush requested, three passes write, the fourth takes the request and the fifth
      // begins with the flush.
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
        Flush(shader_store_);
        Flush(pipeline_store_);
        return;
      }
      cv_.wait(lock);
    }
    lock.unlock();
    // Records for a null or given-up store are still taken off the queue and then dropped, so the
    // queue does not grow and shutdown can finish.
    if (shader && shader_store_.file && !shader_store_.given_up) {
      const uint32_t count = uint32_t(shader->host_words->size());
      Written(shader_store_,
              WriteShaderRecord(*shader_store_.file, shader->hash, shader->type, shader->host_words->data(), count,
                                scratch),
              kShaderRecordHeaderSize + size_t(count) * 4);
    }
    if (record && pipeline_store_.file && !pipeline_store_.given_up) {
      Written(pipeline_store_, WritePipelineRecord(*pipeline_store_.file, *record), sizeof(*record));
    }
  }
}

void StoreWriter::Written(Target& target, bool ok, size_t size) {
  if (ok) {
    target.appended += size;
  } else {
    DropUnflushed(target);
  }
}

void StoreWriter::Flush(Target& target) {
  if (!target.file || target.given_up) return;
  if (!target.file->Flush()) return DropUnflushed(target);
  target.flushed_size += target.appended;
  target.appended = 0;
}

// Records whose own append succeeded go as well: with 44 bytes flushed, a 36-byte record appended
// and the next one failing, the file is cut to 44 and both are lost.
void StoreWriter::DropUnflushed(Target& target) {
  // Where the failed write stopped is unknown, and stdio may have passed on part of what was appended since the
  // last flush: only the size that flush left is known to end on a whole record.
  ZIV_ERROR(GpuLog(), "Failed to write the {}, the records not yet flushed to it are dropped", target.name);
  target.appended = 0;
  if (!target.file->Truncate(target.flushed_size)) {
    ZIV_ERROR(GpuLog(), "Failed to cut the {} back to its last whole record, nothing more will be written to it",
              target.name);
    target.given_up = true;
  }
}

}  // namespace ziv::graphics::pipeline_store
