/*
 * Keeps a table of shader requests and fills it from a library at start-up and from worker threads
 * afterwards. RequestShader finds or adds a row and queues its id; a worker takes the id, runs the
 * compile job without holding the lock and then writes the outcome into the row, where GetResult
 * sees it. One mutex guards the rows, the queue and the index by SPIR-V hash, while the
 * process-wide counters are atomics. Rows are never erased, which keeps ids valid for the store's
 * lifetime and the probing chains unbroken. The last functions connect the store to real child
 * processes, the host's settings and the renderer.
 */
#include "graphics/vulkan/shader_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/child_process.h"
#include "base/logging.h"
#include "native_renderer/shaders/shader_registry.h"

namespace aerolith::graphics::vulkan {
namespace {


namespace fs = std::filesystem;

// An exclusive advisory lock on a folder for the life of the object (released on close, also when the process dies).
class FolderLock {
 public:
  // O_CLOEXEC keeps the descriptor out of the compiler child: a flock lock lasts until every copy
  // of its descriptor is closed, so an inherited one could hold the folder beyond this object's
  // life.
  explicit FolderLock(const fs::path& folder) : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // flock blocks until another holder lets go; a signal can interrupt that wait, and then it
    // starts again.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

constexpr size_t kMaxContainer = 0x1000000;
constexpr int kAttempts = 3;

// A row begins at status 0 and moves once, to 1 or 2; rows from the library start at 1.
// `container` is kept in full so that a lookup can tell a real match from a hash collision.
struct ShaderRequest {
  uint32_t stage = 0;
  std::vector<uint8_t> container;
  uint32_t status = 0;
  CompiledShader shader;
  std::string message;
  bool fromLibrary = false;
};

// Must step exactly as ParseShaderLibrary does, because library rows are stored under the ids
// found there. Skips 0 on wrap-around.
uint64_t NextId(uint64_t id) { return id == ~uint64_t(0) ? 1 : id + 1; }

// A missing result, or one that is a folder or a link, lets the next attempt run; a regular file ends them.
bool ResultFilePresent(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing file is a normal answer here. Other errors throw, which ends the attempts in Compile
  // and becomes the request's message.
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", path, ec);
  return fs::is_regular_file(status);
}

void RemoveResultFiles(const fs::path& result, const fs::path& audit) {
  std::error_code ec;
  fs::remove(result, ec);
  fs::remove(audit, ec);
}

}  // namespace

ShaderCacheCounters& GetShaderCacheCounters() {
  static ShaderCacheCounters counters;
  return counters;
}

// `config` and `runner` are set before the first worker starts and only read afterwards, so the
// workers use them without the mutex.
struct RuntimeShaderStore::State {
  ShaderStoreConfig config;
  ShaderProcessRunner runner;
  mutable std::mutex mutex;
  // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
  // none.
  std::condition_variable_any wake;
  std::map<uint64_t, ShaderRequest> requests;
  std::deque<uint64_t> queue;
  // A list per hash and stage, because several containers can compile to the same module and
  // different modules can share a hash.
  std::map<std::pair<uint64_t, uint32_t>, std::vector<CompiledShader>> spirvIndex;
  bool stopping = false;
  uint32_t libraryCount = 0;
  std::string libraryError;
  // Declared last and so destroyed first: should starting a thread throw in the constructor, the
  // threads already running are stopped and joined while the mutex and queue still exist.
  std::vector<std::jthread> workers;

  void Send(const std::string& line) const {
    // RequestShader calls this with the mutex held, so a sink that calls back into the store would
    // deadlock. Workers call it without the mutex, so it must also cope with several threads at
    // once.
    if (config.messageSink) config.messageSink(line);
  }
  void Work(std::stop_token stop);
  ShaderStoreResult Compile(uint64_t id, uint32_t stage, const std::vector<uint8_t>& container, std::stop_token stop);
  void ReadAudit(uint64_t id, const fs::path& audit) const;
};

RuntimeShaderStore::RuntimeShaderStore(ShaderStoreConfig config, ShaderProcessRunner runner)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  s.runner = std::move(runner);
  if (!s.config.library.empty()) {
    // A bad library does not stop the store: parsing throws before any row is added, the text is
    // kept for LibraryError and every shader is compiled on demand. No lock is needed, as no
    // worker runs yet.
    try {
      const std::vector<uint8_t> bytes = ReadShaderFile(s.config.library, kShaderLibraryFileLimit);
      std::map<uint64_t, LibraryShader> entries = ParseShaderLibrary(bytes, s.config.shaderAbi);
      for (auto& [id, entry] : entries) {
        // Has to come before the moves below, which empty the entry.
        s.spirvIndex[{HashSpirv(entry.shader->spirv), entry.stage}].push_back(entry.shader);
        ShaderRequest row;
        row.stage = entry.stage;
        row.container = std::move(entry.key);
        row.status = 1;
        row.shader = std::move(entry.shader);
        row.fromLibrary = true;
        s.requests.emplace(id, std::move(row));
      }
      s.libraryCount = uint32_t(entries.size());
    } catch (const std::exception& e) {
      s.libraryError = e.what();
    }
  }
  // At least one worker, or queued requests would stay pending for ever: 0 becomes 1 and 9 becomes
  // 4.
  const uint32_t workers = std::clamp<uint32_t>(s.config.workerCount, 1, 4);
  for (uint32_t i = 0; i < workers; ++i) s.workers.emplace_back([&s](std::stop_token stop) { s.Work(stop); });
}

RuntimeShaderStore::~RuntimeShaderStore() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // Set under the mutex, so a worker cannot test its wait condition, miss the change and then
    // sleep through the notification.
    s.stopping = true;
  }
  // Reaches a running child through the stop token given to the runner, so the joins below need
  // not wait for a full compile.
  for (auto& worker : s.workers) worker.request_stop();
  s.wake.notify_all();
  for (auto& worker : s.workers) worker.join();
}

uint32_t RuntimeShaderStore::LibraryEntryCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->libraryCount;
}

std::string RuntimeShaderStore::LibraryError() const {
  std::lock_guard lock(state_->mutex);
  return state_->libraryError;
}

uint64_t RuntimeShaderStore::RequestShader(std::span<const uint8_t> container, uint32_t stage) {
  if (container.empty() || container.size() > kMaxContainer) return 0;
  State& s = *state_;
  auto& counters = GetShaderCacheCounters();
  // Hashed before locking, since this walks the whole container.
  uint64_t id = ShaderRequestStartId(container, stage);
  std::unique_lock lock(s.mutex);
  for (;;) {
    auto it = s.requests.find(id);
    if (it == s.requests.end()) break;
    const ShaderRequest& row = it->second;
    // A match in any state is returned, pending and failed ones included, so a failed shader is
    // not queued again in this run.
    if (row.stage == stage && std::equal(container.begin(), container.end(), row.container.begin(), row.container.end())) {
      (row.fromLibrary ? counters.library_hits : counters.memory_hits).fetch_add(1);
      return id;
    }
    id = NextId(id);
  }
  counters.shader_misses.fetch_add(1);
  s.Send("native cache audit: vulkan_shader_miss key=" + std::to_string(id));
  ShaderRequest row;
  row.stage = stage;
  row.container.assign(container.begin(), container.end());
  // Lookup, insertion and queueing share one hold of the mutex: two threads asking for the same
  // container get one row and one job, and a worker finds a row for each id it takes.
  s.requests.emplace(id, std::move(row));
  s.queue.push_back(id);
  lock.unlock();
  s.wake.notify_one();
  return id;
}

ShaderStoreResult RuntimeShaderStore::GetResult(uint64_t id) {
  State& s = *state_;
  auto& counters = GetShaderCacheCounters();
  std::lock_guard lock(s.mutex);
  auto it = s.requests.find(id);
  if (it == s.requests.end()) {
    counters.not_ready.fetch_add(1);
    return {2, nullptr, "Unknown/empty captured shader"};
  }
  // Counts failed requests as well as pending ones.
  if (it->second.status != 1) counters.not_ready.fetch_add(1);
  return {it->second.status, it->second.shader, it->second.message};
}

// Despite the name it also finds shaders compiled in this run, because Work adds them to the
// index. Entries with identical words count as one and the first is returned; a hash shared by
// different modules gives null rather than a guess.
CompiledShader RuntimeShaderStore::FindLibraryShader(uint64_t spirvHash, uint32_t stage) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto it = s.spirvIndex.find({spirvHash, stage});
  if (it == s.spirvIndex.end()) return nullptr;
  CompiledShader first;
  for (const CompiledShader& shader : it->second) {
    if (shader->abi != s.config.shaderAbi) continue;
    if (!first) {
      first = shader;
    } else if (shader->spirv != first->spirv) {
      return nullptr;
    }
  }
  return first;
}

void RuntimeShaderStore::State::Work(std::stop_token stop) {
  for (;;) {
    uint64_t id = 0;
    uint32_t stage = 0;
    std::vector<uint8_t> container;
    {
      std::unique_lock lock(mutex);
      if (stopping) return;
      // When stopping, the worker leaves even if ids are still queued.
      if (!wake.wait(lock, stop, [&] { return !queue.empty() || stopping; }) || stopping || stop.stop_requested()) return;
      id = queue.front();
      queue.pop_front();
      const ShaderRequest& row = requests.at(id);
      stage = row.stage;
      // Copied out so that the compile, which can last until its time-out, runs unlocked and
      // lookups go on meanwhile.
      container = row.container;
    }
    auto& counters = GetShaderCacheCounters();
    counters.inflight_jobs.fetch_add(1);
    ShaderStoreResult outcome = Compile(id, stage, container, stop);
    {
      std::lock_guard lock(mutex);
      // Indexed before the shader is moved into the row. Status, shader and message change under
      // one lock, so GetResult cannot see status 1 without its shader.
      if (outcome.status == 1) spirvIndex[{HashSpirv(outcome.shader->spirv), stage}].push_back(outcome.shader);
      ShaderRequest& row = requests.at(id);
      row.status = outcome.status;
      row.shader = std::move(outcome.shader);
      row.message = std::move(outcome.message);
    }
    counters.inflight_jobs.fetch_sub(1);
  }
}

ShaderStoreResult RuntimeShaderStore::State::Compile(uint64_t id, uint32_t stage, const std::vector<uint8_t>& container,
                                                     std::stop_token stop) {
  auto& counters = GetShaderCacheCounters();
  // Starts as failed and turns to 1 only after the result has been parsed. Exceptions inside the
  // try block become the message, since one escaping a worker thread would end the process.
  ShaderStoreResult outcome{2, nullptr, {}};
  std::string message;
  try {
    // The id does not depend on the ABI, so each ABI has its own folder tree; otherwise both would
    // use the same result file for one container.
    const fs::path folder =
        config.cacheFolder / (config.shaderAbi == 2 ? "runtime_requests_global" : "runtime_requests") / std::to_string(id);
    fs::create_directories(folder);
    // The folder is named by the request id alone, so two programs sharing a cache folder would remove and read
    // each other's results: the job holds the folder locked while it writes, runs and reads.
    const FolderLock folderLock(folder);
    const fs::path containerPath = folder / (stage == 0 ? "shader.vs.bin" : "shader.ps.bin");
    {
      std::ofstream out(containerPath, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(container.data()), std::streamsize(container.size()));
      // Closing flushes the buffered bytes, so a failed write shows in the stream state before the
      // child is started on the file.
      out.close();
      if (!out) throw std::runtime_error("Cannot write captured shader container");
    }
    const fs::path result = folder / "result.bin";
    const fs::path audit = folder / "result.bin.audit";
    RemoveResultFiles(result, audit);
    std::vector<fs::path> arguments = {config.python, "-B", config.script, "--container", containerPath,
                                       "--stage", stage == 0 ? "vs" : "ps", "--cache", config.cacheFolder,
                                       "--emitter", config.emitter, "--common", config.common, "--dxc", config.dxc};
    if (config.shaderAbi == 2) arguments.insert(arguments.end(), {"--profile", "global"});
    arguments.insert(arguments.end(), {"--result", result});
    bool success = false;
    // Another attempt follows only if the child failed and left no result file. If the first exits
    // with 1 and no file and the second with 0, that adds two shader_jobs and one
    // process_failures, and the request succeeds. An empty runner or an early stop skips the loop
    // and ends as failed.
    for (int attempt = 0; attempt < kAttempts && runner && !stop.stop_requested(); ++attempt) {
      // A result left by an earlier attempt or run must not be taken for this one's.
      RemoveResultFiles(result, audit);
      counters.shader_jobs.fetch_add(1);
      message.clear();
      success = runner(arguments, config.timeoutMs, stop, message);
      if (!success) counters.process_failures.fetch_add(1);
      ReadAudit(id, audit);
      if (success || ResultFilePresent(result)) break;
    }
    if (success) {
      const std::vector<uint8_t> bytes = ReadShaderFile(result, kShaderResultFileLimit);
      auto shader = std::make_shared<ShaderResult>();
      std::string diagnostic;
      // A result holding a compile error throws its diagnostic text, which becomes the request's
      // message.
      ParseCompiledShader(bytes, stage, *shader, diagnostic, config.shaderAbi);
      outcome.status = 1;
      outcome.shader = std::move(shader);
    } else if (message.empty()) {
      message = "Shader compiler process failed";
    }
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (outcome.status != 1) outcome.message = message.empty() ? "Shader compiler process failed" : message;
  return outcome;
}

// Expects three numbers: version, disk hit and compiler invocations. "1 1 0" adds a disk hit and
// "1 0 2" adds two invocations; "1 1 1" is contradictory and counts as unknown, as do a missing
// file and trailing text. Nothing is added before all checks pass, so the casts never see a
// negative number.
void RuntimeShaderStore::State::ReadAudit(uint64_t id, const fs::path& audit) const {
  auto& counters = GetShaderCacheCounters();
  std::ifstream in(audit);
  long long version = -1, disk = -1, invocations = -1;
  std::string rest;
  const bool read = in && (in >> version >> disk >> invocations);
  if (read && version == 1 && (disk == 0 || disk == 1) && invocations >= 0 && invocations <= 2 &&
      !(disk != 0 && invocations != 0) && !(in >> rest)) {
    counters.disk_hits.fetch_add(uint64_t(disk));
    counters.compiler_invocations.fetch_add(uint64_t(invocations));
    Send("native cache audit: vulkan_shader_job key=" + std::to_string(id) + " disk_hit=" + std::to_string(disk) +
         " compiler_invocations=" + std::to_string(invocations));
    return;
  }
  counters.unknown_audits.fetch_add(1);
  Send("native cache audit: vulkan_shader_job_unknown key=" + std::to_string(id));
}

ShaderProcessRunner PosixShaderProcess() {
  return [](std::span<const fs::path> arguments, uint64_t timeoutMs, std::stop_token stop, std::string& message) {
    if (arguments.empty() || arguments.front().empty() || timeoutMs == 0) {
      message = "Invalid shader process arguments/timeout";
      return false;
    }
    std::atomic<bool> cancel{false};
    // Declared after `cancel` and so destroyed before it; the destructor waits for a callback
    // running on another thread, which therefore never writes to a dead flag. If a stop was
    // already requested, the callback runs right here.
    std::stop_callback onStop(stop, [&cancel] { cancel.store(true); });
    ziv::process::ProcessRequest request;
    for (const fs::path& argument : arguments) request.argv.push_back(argument.string());
    request.timeout = std::chrono::milliseconds(timeoutMs);
    request.cancel = &cancel;
    request.output_limit = 64 << 10;
    const ziv::process::ProcessResult r = ziv::process::RunProcess(request);
    switch (r.end) {
      case ziv::process::ProcessEnd::kExited:
        if (r.exit_code == 0) {
          message.clear();
          return true;
        }
        message = "Shader compiler exited with code " + std::to_string(r.exit_code);
        return false;
      case ziv::process::ProcessEnd::kSignalled:
        // The exit code of a killed child cannot be read: it counts as 1.
        message = "Shader compiler exited with code 1";
        return false;
      case ziv::process::ProcessEnd::kCancelled:
        message = "Shader compiler cancelled";
        return false;
      case ziv::process::ProcessEnd::kTimedOut:
        message = "Shader compiler timeout";
        return false;
      case ziv::process::ProcessEnd::kNotStarted:
        // Only this case leaves the switch, to the launch failure below; the others have returned.
        break;
    }
    message = "Shader compiler launch failed: " + r.error;
    return false;
  };
}

std::unique_ptr<RuntimeShaderStore> CreateShaderStore(const ShaderToolConfig& tools) {
  ShaderStoreConfig c;
  c.python = tools.python;
  c.script = tools.vulkan_shader_script;
  c.cacheFolder = tools.shader_cache_folder;
  c.emitter = tools.shader_translator;
  c.common = tools.shader_header;
  c.dxc = tools.shader_compiler;
  // The process runner refuses a time-out of 0, so zero and negative settings become 1 ms.
  c.timeoutMs = uint64_t(std::max<int64_t>(tools.compile_timeout_ms, 1));
  // Negative counts become 0, which the store raises to one worker. Cast directly, -1 would be
  // 4294967295 and end up as four.
  c.workerCount = uint32_t(std::max<int32_t>(tools.compile_workers, 0));
  c.library = tools.shader_library;
  c.shaderAbi = tools.shader_abi;
  c.messageSink = [](const std::string& line) { ZIV_INFO(ziv::log::core(), "{}", line); };
  auto store = std::make_unique<RuntimeShaderStore>(std::move(c), PosixShaderProcess());
  ZIV_INFO(ziv::log::core(), "native Vulkan: {} precompiled shaders from {}", store->LibraryEntryCount(),
           tools.shader_library.string());
  if (const std::string error = store->LibraryError(); !error.empty()) {
    ZIV_WARN(ziv::log::core(), "native Vulkan: pre-shader library unavailable: {}; compiling misses at runtime", error);
  }
  return store;
}

// Meant to be called again for the same capture until it is ready: the first call queues it and
// usually reports 0, later calls find the row. An empty or oversized container gives id 0, which
// has no row, so GetResult answers with status 2.
std::function<ShaderStoreResult(const guest::ShaderCapture&)> StoreShaderProvider(RuntimeShaderStore& store) {
  return [&store](const guest::ShaderCapture& capture) {
    const uint64_t id = store.RequestShader(capture.container, capture.vertex ? 0 : 1);
    return store.GetResult(id);
  };
}

}  // namespace aerolith::graphics::vulkan
