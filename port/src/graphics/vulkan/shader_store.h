// The runtime shader store: turns the game's captured shader containers into ready SPIR-V shaders. It answers from
// the pre-compiled library, then from what it compiled in this run, and otherwise queues a compile job that runs
// the runtime shader script as a child process and reads back the result it wrote. Lookups never block on a
// compile: RequestShader gives an id, GetResult its state (0 pending, 1 ready, 2 failed).
//
// For a caller that holds a container (the game renderer's shader provider, packet replay):
//   const uint64_t id = store.RequestShader(container, stage);   // 0: no request (empty or oversized container)
//   ShaderStoreResult r = store.GetResult(id);                    // poll until r.status != 0
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "graphics/vulkan/shader_result.h"
#include "native_renderer/front_end/native_provider_config.h"

namespace aerolith::graphics::guest {
struct ShaderCapture;
}  // namespace aerolith::graphics::guest

namespace aerolith::graphics::vulkan {

// Runs one child process: argument list (first the program), time-out in ms, the worker's stop token (a stop
// cancels the child) and the message of a failure. True when the child exited with code 0.
using ShaderProcessRunner = std::function<bool(std::span<const std::filesystem::path> arguments, uint64_t timeoutMs,
                                               std::stop_token stop, std::string& message)>;

struct ShaderStoreConfig {
  std::filesystem::path python;
  std::filesystem::path script;
  std::filesystem::path cacheFolder;
  std::filesystem::path emitter;
  std::filesystem::path common;
  std::filesystem::path dxc;
  uint64_t timeoutMs = 210000;
  uint32_t workerCount = 1;
  std::filesystem::path library;  // empty: no library
  uint32_t shaderAbi = 1;
  std::function<void(const std::string&)> messageSink;  // the cache-audit lines; may be empty
};

// Process-wide, never reset; read by the host's cache audit.
struct ShaderCacheCounters {
  std::atomic<uint64_t> library_hits{0};
  std::atomic<uint64_t> memory_hits{0};
  std::atomic<uint64_t> shader_misses{0};
  std::atomic<uint64_t> not_ready{0};
  std::atomic<uint64_t> shader_jobs{0};
  std::atomic<uint64_t> process_failures{0};
  std::atomic<uint64_t> compiler_invocations{0};
  std::atomic<uint64_t> disk_hits{0};
  std::atomic<uint64_t> unknown_audits{0};
  std::atomic<int64_t> inflight_jobs{0};
};
ShaderCacheCounters& GetShaderCacheCounters();

class RuntimeShaderStore final : public ShaderStore {
 public:
  RuntimeShaderStore(ShaderStoreConfig config, ShaderProcessRunner runner);
  RuntimeShaderStore(const RuntimeShaderStore&) = delete;
  RuntimeShaderStore& operator=(const RuntimeShaderStore&) = delete;
  // Cancels running children, joins the workers; queued jobs no worker took are dropped.
  ~RuntimeShaderStore() override;

  uint32_t LibraryEntryCount() const;
  std::string LibraryError() const;
  // Stage 0 vertex, 1 pixel. 0 when the container is empty or longer than 0x1000000 bytes.
  uint64_t RequestShader(std::span<const uint8_t> container, uint32_t stage);
  ShaderStoreResult GetResult(uint64_t id);
  CompiledShader FindLibraryShader(uint64_t spirvHash, uint32_t stage) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The child-process runner: the script with its argument vector in a process group of its own, killed with
// everything it started on time-out or cancel.
ShaderProcessRunner PosixShaderProcess();

// The host's store: the front end's shader tools, the audit lines into the log, the library's state logged.
std::unique_ptr<RuntimeShaderStore> CreateShaderStore(const ShaderToolConfig& tools);
// The game renderer's shader provider over a store that outlives it: request, then the request's state.
std::function<ShaderStoreResult(const guest::ShaderCapture&)> StoreShaderProvider(RuntimeShaderStore& store);

}  // namespace aerolith::graphics::vulkan
