// Runtime shader translation: shaders that neither the pre-shader library nor the embedded pack can supply are
// translated on this machine by two outside tools (the shader translator, then the shader compiler, here
// glslangValidator in place of the missing DXIL compiler), in the background, and kept in memory for the run and on
// disk, per tool set and shader profile, for later runs.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace aerolith::native {

// Job keys of vertex shaders are the content key exclusive-or this, so both stages of one key are separate jobs.
inline constexpr uint64_t kVertexJobSalt = 0x9E3779B97F4A7C15ull;

// The tool file names looked for in each tool folder; in one folder the first translator present wins.
inline constexpr const char* kPreferredTranslator = "kx_dovidoraruv";
inline constexpr const char* kCorpusTranslator = "shadesmith";
inline constexpr const char* kShaderCompiler = "glslangValidator";
inline constexpr const char* kShaderHeader = "shader_common.h";

struct RuntimeShaderTools {
  bool ok = false;
  std::filesystem::path translator;
  std::filesystem::path compiler;
  std::filesystem::path header;
  std::filesystem::path cache_folder;
  std::string reason;  // why ok is false
};

// What discovery reads: the two folder settings and the program's own folder.
struct RuntimeShaderToolOptions {
  std::string tools_dir;  // kx_native_shader_tools_dir
  std::string cache_dir;  // kx_native_shader_cache_dir
  std::filesystem::path executable_folder;
};

// "{:016X}.{vs|ps}": the shader's name in file names and log lines.
std::string ShaderName(uint64_t key, bool vertex);

// A folder tools may be run from: an absolute path to a folder owned by us or by root that nobody else can write.
bool IsTrustedToolFolder(const std::filesystem::path& folder);
// The tool `name` in the first candidate folder that holds it as a trusted file, else an empty path.
std::filesystem::path FindShaderTool(const std::vector<std::filesystem::path>& candidates, const char* name);
// Finds the tools (the setting's folder alone, else shader_tools/ next to the program) and the cache folder.
RuntimeShaderTools DiscoverRuntimeShaderTools(bool dxr, const RuntimeShaderToolOptions& options);

// The cache folder of a tool set: root/v2-<fingerprint of the tools>, and its raster/ subfolder for the raster
// profile. Empty with `reason` set when a tool cannot be fingerprinted or the folder cannot be written.
std::filesystem::path SelectShaderCacheFolder(const std::filesystem::path& header,
                                              const std::filesystem::path& translator,
                                              const std::filesystem::path& compiler, bool dxr,
                                              const RuntimeShaderToolOptions& options, std::string& reason);
// XXH3-64 of the six words of the tool set (header, translator, compiler, its two companion files, a constant).
uint64_t ShaderToolFingerprint(const std::filesystem::path& header, const std::filesystem::path& translator,
                               const std::filesystem::path& compiler, std::string& reason);
bool IsFolderWritable(const std::filesystem::path& folder);
bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& out);
// The first line of a tool log that reports an error or assertion, else its last non-empty line; at most 200 bytes.
std::string SummarizeToolLog(const std::filesystem::path& log);
// Whether cached compiler output is whole: a SPIR-V module whose instruction stream ends exactly at the end of the
// bytes, or a DXBC container whose size field is its size. A cut or empty file is never served.
bool IsUsableCachedShader(const uint8_t* bytes, size_t size);

// Counter indexes of RuntimeShaders::Counters.
enum RuntimeShaderCounter : uint32_t {
  kTranslationsStarted = 0,
  kTranslationsFailed = 1,
  kDiskReads = 2,  // WaitForDxil served a shader without a job straight from disk
  kMisses = 3,     // WaitForDxil gave no DXIL for a shader that is not still being translated
};

struct RuntimeShaderServiceOptions {
  bool enabled = true;  // kx_native_runtime_shaders
  int32_t threads = 2;  // kx_native_runtime_shader_threads, clamped to 1..8
  RuntimeShaderToolOptions tools;
  std::chrono::milliseconds translator_timeout{60000};
  std::chrono::milliseconds compiler_timeout{120000};
};

// The translation service of one shader profile. The process keeps one per profile for its whole life
// (RuntimeShaders); tests make their own, whose destructor stops and joins the workers.
class RuntimeShaderService {
 public:
  RuntimeShaderService(bool dxr, RuntimeShaderServiceOptions options);
  ~RuntimeShaderService();
  RuntimeShaderService(const RuntimeShaderService&) = delete;
  RuntimeShaderService& operator=(const RuntimeShaderService&) = delete;

  bool Available() const { return available_; }
  const RuntimeShaderTools& tools() const { return tools_; }
  size_t worker_count() const { return workers_.size(); }

  // Queues the translation once per (key, stage) and run, whatever becomes of it.
  void Request(uint64_t key, bool vertex, const uint8_t* bytes, uint64_t size);
  // 2: `out` holds the DXIL; 1: still queued or being translated; 3: failed (in this run, by an earlier run's
  // marker, or an unusable cache file); 0: never requested and not cached, or the service is unavailable.
  // A draw waits up to `wait_ms` for a queued shader, which then jumps ahead of the others.
  int WaitForDxil(uint64_t key, bool vertex, std::vector<uint8_t>& out, int32_t wait_ms);
  // The disk cache only: true with whole, non-empty bytes.
  bool LoadCached(uint64_t key, bool vertex, std::vector<uint8_t>& out) const;

  // One translation, as a worker runs it.
  bool Translate(uint64_t key, bool vertex, const std::vector<uint8_t>& container, std::vector<uint8_t>& dxil,
                 std::string& error);

  std::filesystem::path CachedDxilPath(uint64_t key, bool vertex) const;
  std::filesystem::path FailureMarkerPath(uint64_t key, bool vertex) const;

 private:
  struct ShaderJob {
    bool vertex = false;
    std::vector<uint8_t> container;
    int32_t state = 0;  // 1 queued or translating, 2 ready, 3 failed
    std::shared_ptr<const std::vector<uint8_t>> dxil;
    bool urgent = false;
  };

  void Worker();
  void WriteFailureMarker(uint64_t key, bool vertex, const std::string& error) const;
  bool ReadCached(uint64_t key, bool vertex, std::vector<uint8_t>& out) const;

  RuntimeShaderTools tools_;
  const bool dxr_;
  bool available_ = false;
  const RuntimeShaderServiceOptions options_;

  std::mutex lock_;
  std::condition_variable work_signal_;
  std::condition_variable done_signal_;
  std::unordered_map<uint64_t, ShaderJob> jobs_;
  std::deque<uint64_t> urgent_queue_;
  std::deque<uint64_t> normal_queue_;
  std::vector<std::thread> workers_;
  uint32_t ready_count_ = 0;
  uint32_t failed_count_ = 0;
  uint32_t in_flight_ = 0;
  double total_translation_ms_ = 0;
  bool stopping_ = false;
};

// The facade the registry, the precompiled lookup and the draw path use: every call works on the service of the
// current shader profile, made on first use from the settings.
class RuntimeShaders {
 public:
  static RuntimeShaders& Get();
  static std::array<uint64_t, 4> Counters();

  bool Available();
  void Request(uint64_t key, bool vertex, const uint8_t* bytes, uint64_t size);
  int WaitForDxil(uint64_t key, bool vertex, std::vector<uint8_t>& out);
  bool LoadCached(uint64_t key, bool vertex, std::vector<uint8_t>& out);
};

// The shader profile the graphics front end chose for its device: DXR (raytracing tier 1.1 and shader model 6.5) or
// raster (the default).
void SetDxrShaderProfile(bool dxr);
bool IsDxrShaderProfile();

}  // namespace aerolith::native
