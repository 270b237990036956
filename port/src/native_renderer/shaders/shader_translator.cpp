/*
 * Turns a game shader container into compiled shader bytes by running two external tools one after
 * the other, and keeps the results in a disk cache. Request records a job under a salted key and
 * queues it; worker threads translate it without holding the lock, then publish the bytes or a
 * failure; WaitForDxil moves a pending job ahead and may block until it settles. The job table,
 * both queues and the statistics share one mutex, with one condition variable for work and one for
 * finished jobs. Tool discovery must succeed and yield a cache folder before any worker starts,
 * and without it requests are dropped. The facade at the end picks one of two lazily built
 * services by the current profile.
 */
#include "native_renderer/shaders/shader_translator.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <system_error>

#include "base/child_process.h"
#include "base/logging.h"
#include "cvar/cvar.h"
#include "cvar/flag_definition.h"
#include "filesystem/atomic_file.h"
#include "filesystem/filesystem.h"
#include "filesystem/regular_file.h"

ZIV_DEFINE_FLAG_BOOL(kx_native_runtime_shaders, true, "Aerolith Native",
                     "Translate the game's shaders on this machine when they are not in the pre-shader library or "
                     "the embedded pack (shader_tools/ next to the executable), caching the DXIL in shader_cache/")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_INT32(kx_native_runtime_shader_threads, 2, "Aerolith Native",
                      "Background threads translating shaders (each runs two child processes in turn)")
    .range(1, 8)
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
// Has no restart lifecycle because WaitForDxil in the facade reads it on each call, while the
// other settings here are read once, when a service is built.
ZIV_DEFINE_FLAG_INT32(kx_native_runtime_shader_wait_ms, 4000, "Aerolith Native",
                      "A draw whose shader is still being translated waits this long for it (0 = skip the draw until "
                      "the shader is ready)")
    .range(0, 60000);
// A relative path here is refused, not resolved, and leaves runtime translation unavailable. When
// the folder is set, the one next to the executable is not tried.
ZIV_DEFINE_FLAG_STRING(kx_native_shader_tools_dir, "", "Aerolith Native",
                       "Folder with kx_dovidoraruv.exe, dxc.exe, dxcompiler.dll, dxil.dll and shader_common.h; "
                       "default shader_tools/ next to the executable, then the development tool folders under "
                       ".tools/")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);
ZIV_DEFINE_FLAG_STRING(kx_native_shader_cache_dir, "", "Aerolith Native",
                       "Translated shader cache; default shader_cache/ next to the executable (or "
                       "%LOCALAPPDATA%\\aerolith when that is not writable)")
    .lifecycle(ziv::cvar::Lifecycle::kRestart);

namespace aerolith::native {
namespace fs = std::filesystem;

namespace {

// Goes into the tool fingerprint as its last word, so changing it moves the cache to a new folder
// and leaves earlier results and failure markers unused.
constexpr uint64_t kFingerprintConstant = 0x6572BC5D2D249AE4ull;
constexpr uint32_t kSpirvMagic = 0x07230203;
// Appended to the translator's HLSL before it is compiled. The outer #ifndef drops the whole text
// when __spirv__ is defined, as Translate does on the compiler's command line.
constexpr char kEpilogue[] =
    "\n#ifndef __spirv__\n#ifdef VAREK_RECOMP\nuint g_SpecConstants() { return g_SpecConstantsRuntime; }\n#else\n"
    "uint g_SpecConstants() { return 0; }\n#endif\n#endif\n";
// The size without the terminating zero, which is also what Translate appends. An edit to the text
// has to change this number too.
static_assert(sizeof(kEpilogue) - 1 == 154);
// What a tool that never ran or was killed reports as its exit code.
constexpr uint32_t kNotStartedExit = 0;
// Also reported for any process end that RunShaderTool does not handle by name.
constexpr uint32_t kTimedOutExit = 0xDEAD;

// Shared by both profile services, so the figures are totals for the process and not for one
// service.
std::array<std::atomic<uint64_t>, 4> g_counters{};
std::atomic<uint8_t> g_profile{0};

// Reads the bytes as little-endian whatever the host order: 03 02 23 07 gives 0x07230203. The
// caller must have checked that four bytes are there.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// A path that cannot be looked at (not only a missing one) counts as absent: the callers expect no error from a
// probe.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Accepts an entry owned by root or by the effective user whose write bit for others is clear:
// mode 0755 passes, 0757 does not.
bool TrustedEntry(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & S_IWOTH);
}

// Whether a tool file (after following links) and the folder it really lies in are trusted.
bool IsTrustedToolFile(const fs::path& path) {
  std::error_code ec;
  // Resolving links first means the checks below look at the real file and the folder holding it.
  // FindShaderTool checks the folder the link was found in separately.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  struct stat st {};
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !TrustedEntry(st)) return false;
  return IsTrustedToolFolder(real.parent_path());
}

// Standard output comes first, then standard error. A process that never started has its start
// error added, so the log still gives a reason.
std::string JoinLog(const ziv::process::ProcessResult& result) {
  std::string text = result.out;
  text += result.err;
  if (result.end == ziv::process::ProcessEnd::kNotStarted) text += result.error + "\n";
  return text;
}

// Runs one tool with its output in `log`; the exit code a failure text reports comes back in `exit`.
ziv::process::ProcessResult RunShaderTool(const fs::path& exe, std::vector<std::string> args, const fs::path& log,
                                          std::chrono::milliseconds timeout, uint32_t& exit) {
  ziv::process::ProcessRequest request;
  request.argv.push_back(exe.string());
  for (std::string& a : args) request.argv.push_back(std::move(a));
  // The tool runs in its own folder, so a relative path among its arguments would be resolved
  // there and not against this process's working directory.
  request.working_directory = exe.parent_path().string();
  request.timeout = timeout;
  request.output_limit = size_t{1} << 20;
  ziv::process::ProcessResult result = ziv::process::RunProcess(request);
  const std::string text = JoinLog(result);
  {
    // The inner scope closes the log before returning, because the caller's failure path reads it
    // back through SummarizeToolLog.
    std::ofstream file(log, std::ios::binary | std::ios::trunc);
    file.write(text.data(), std::streamsize(text.size()));
  }
  switch (result.end) {
    case ziv::process::ProcessEnd::kExited:
      exit = uint32_t(result.exit_code);
      break;
    case ziv::process::ProcessEnd::kSignalled:
      // Follows the shell convention of 128 plus the signal number: a segmentation fault, signal
      // 11, is reported as 0x8b.
      exit = 0x80u + uint32_t(result.signal);
      break;
    case ziv::process::ProcessEnd::kNotStarted:
      exit = kNotStartedExit;
      break;
    default:
      exit = kTimedOutExit;
      break;
  }
  return result;
}

// Errors are dropped on purpose: a file that was never produced is a normal case here.
void RemoveFiles(std::initializer_list<const fs::path*> paths) {
  for (const fs::path* p : paths) {
    std::error_code ec;
    fs::remove(*p, ec);
  }
}

void LowerThreadPriority() {
  // Per-thread nice value; the tools the worker starts inherit it.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

}  // namespace

// Pads the key to 16 upper-case hex digits: key 0x1234 of a vertex shader gives
// "0000000000001234.vs". Cache files, failure markers and temporaries are all named from this, so
// changing the format orphans the existing cache.
std::string ShaderName(uint64_t key, bool vertex) { return fmt::format("{:016X}.{}", key, vertex ? "vs" : "ps"); }

bool IsTrustedToolFolder(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && TrustedEntry(st);
}

// The first folder with an acceptable file wins, and an empty path means none had one. The path
// returned is the folder joined with the name, not the link-resolved one that was checked.
fs::path FindShaderTool(const std::vector<fs::path>& candidates, const char* name) {
  for (const fs::path& folder : candidates) {
    if (!IsTrustedToolFolder(folder)) continue;
    const fs::path path = folder / name;
    if (IsTrustedToolFile(path)) return path;
  }
  return {};
}

// Fills the result step by step and sets `ok` last. Every early return leaves `ok` unset and puts
// the cause in `reason`, which the service logs.
RuntimeShaderTools DiscoverRuntimeShaderTools(bool dxr, const RuntimeShaderToolOptions& options) {
  RuntimeShaderTools tools;
  std::vector<fs::path> candidates;
  if (!options.tools_dir.empty()) {
    const fs::path folder = options.tools_dir;
    if (!folder.is_absolute()) {
      tools.reason = "shader tools folder is not an absolute path: " + options.tools_dir;
      return tools;
    }
    candidates.push_back(folder);
  } else {
    candidates.push_back(options.executable_folder / "shader_tools");
  }
  const std::string first = candidates.front().string();
  // Only an existing folder is refused here. A missing one goes on to the tool search and ends in
  // the "missing in" text, which names the absent files.
  if (std::filesystem::is_directory(candidates.front()) && !IsTrustedToolFolder(candidates.front())) {
    tools.reason = "shader tools folder is writable by others: " + first;
    return tools;
  }
  // The preferred translator and the corpus tool are compared within each folder, so that a folder further down
  // the list never outranks one above it.
  for (const fs::path& folder : candidates) {
    tools.translator = FindShaderTool({folder}, kPreferredTranslator);
    if (tools.translator.empty()) tools.translator = FindShaderTool({folder}, kCorpusTranslator);
    if (!tools.translator.empty()) break;
  }
  tools.compiler = FindShaderTool(candidates, kShaderCompiler);
  tools.header = FindShaderTool(candidates, kShaderHeader);
  if (tools.translator.empty() || tools.compiler.empty() || tools.header.empty()) {
    tools.reason = fmt::format("missing in {}: {}{}{}", first,
                               tools.translator.empty() ? std::string(kPreferredTranslator) + " " : "",
                               tools.compiler.empty() ? std::string(kShaderCompiler) + " " : "",
                               tools.header.empty() ? kShaderHeader : "");
    return tools;
  }
  // An empty folder means failure, and the call has then already written the cause into `reason`.
  tools.cache_folder = SelectShaderCacheFolder(tools.header, tools.translator, tools.compiler, dxr, options,
                                               tools.reason);
  tools.ok = !tools.cache_folder.empty();
  return tools;
}

// Hashes the header and both tools into one number that names the cache folder, so replacing any
// of them starts a fresh cache. Failure shows in `reason`; the returned 0 is not tested by the
// caller, which therefore has to pass in an empty `reason`.
uint64_t ShaderToolFingerprint(const fs::path& header, const fs::path& translator, const fs::path& compiler,
                               std::string& reason) {
  std::array<uint64_t, 6> words{};
  std::vector<uint8_t> bytes;
  // An unreadable header is hashed as zero bytes, whereas an unreadable or empty tool file below
  // ends the fingerprint with a reason.
  if (!ReadWholeFile(header, bytes)) bytes.clear();
  words[0] = XXH3_64bits(bytes.data(), bytes.size());
  // The compiler stands alone (glslangValidator is linked statically), so the two companion-library words are
  // hashes of no bytes.
  const fs::path* tools[] = {&translator, &compiler};
  for (size_t i = 0; i < 2; ++i) {
    if (!ReadWholeFile(*tools[i], bytes) || bytes.empty()) {
      reason = "cannot fingerprint shader tool: " + tools[i]->string();
      return 0;
    }
    words[1 + i] = XXH3_64bits(bytes.data(), bytes.size());
  }
  words[3] = XXH3_64bits(nullptr, 0);
  words[4] = XXH3_64bits(nullptr, 0);
  words[5] = kFingerprintConstant;
  // Six words of eight bytes, laid out least significant byte first, so the final hash does not
  // depend on the host's byte order.
  uint8_t le[48];
  for (size_t w = 0; w < 6; ++w) {
    for (size_t b = 0; b < 8; ++b) le[8 * w + b] = uint8_t(words[w] >> (8 * b));
  }
  return XXH3_64bits(le, sizeof(le));
}

fs::path SelectShaderCacheFolder(const fs::path& header, const fs::path& translator, const fs::path& compiler,
                                 bool dxr, const RuntimeShaderToolOptions& options, std::string& reason) {
  // Must come before the fingerprint call, since leftover text would be taken for a fingerprint
  // failure two lines down.
  reason.clear();
  const uint64_t fingerprint = ShaderToolFingerprint(header, translator, compiler, reason);
  if (!reason.empty()) return {};
  fs::path root;
  if (!options.cache_dir.empty()) {
    root = options.cache_dir;
    if (!root.is_absolute()) {
      reason = "cache folder is not an absolute path: " + options.cache_dir;
      return {};
    }
  } else {
    root = options.executable_folder / "shader_cache";
    // Only the default location falls back to the user folder. A configured cache folder that
    // cannot be written ends in an error below.
    if (!IsFolderWritable(root)) root = ziv::filesystem::GetUserFolder() / "aerolith" / "shader_cache";
  }
  fs::path folder = root / fmt::format("v2-{:016x}", fingerprint);
  // The same key gives different output per profile, so raster results get a subfolder and the DXR
  // ones lie directly in the fingerprint folder.
  if (!dxr) folder /= "raster";
  // The probe also creates both folders. Translate writes into tmp without creating it, so this
  // check is what makes it exist.
  if (IsFolderWritable(folder) && IsFolderWritable(folder / "tmp")) return folder;
  reason = "cache folder not writable: " + folder.string();
  return {};
}

// Creates the folder if needed, then tries to write a small file in it. The error from creating it
// is ignored because opening the probe file fails in that case anyway.
bool IsFolderWritable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path probe = folder / ".write_test";
  {
    std::ofstream file(probe, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.put('x');
    if (!file) return false;
  }
  fs::remove(probe, ec);
  return true;
}

// Accepts regular files only, and an empty file counts as success. After a failure `out` may still
// hold its old bytes or a partly filled buffer, which is why callers clear it or discard it.
bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream file;
  if (ziv::filesystem::OpenRegularFile(path, file) != ziv::filesystem::ReadOpenResult::kOpened) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return false;
  out.resize(size_t(size));
  file.seekg(0);
  return size == 0 || bool(file.read(reinterpret_cast<char*>(out.data()), size));
}

// Takes the first line longer than four characters that contains "error" or "ssert" (which matches
// both "Assertion" and "assert"), else the last non-empty line. A log of "start", "error: bad
// type", "done" gives "error: bad type". The result is cut to 200 characters to keep markers and
// log lines short.
std::string SummarizeToolLog(const fs::path& log) {
  std::ifstream file(log);
  std::string line, summary;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 4 && (line.find("error") != std::string::npos || line.find("ssert") != std::string::npos)) {
      summary = line;
      break;
    }
    if (!line.empty()) summary = line;
  }
  if (summary.size() > 200) summary.resize(200);
  return summary;
}

// Accepts two formats by their leading bytes. A DXBC container must state its own total size at
// offset 24, so a truncated file fails; anything else must be SPIR-V with an intact instruction
// stream.
bool IsUsableCachedShader(const uint8_t* bytes, size_t size) {
  // Twenty bytes are the five SPIR-V header words, and they also cover the reads of the magic
  // below.
  if (!bytes || size < 20) return false;
  if (std::memcmp(bytes, "DXBC", 4) == 0) return size >= 32 && Le32(bytes + 24) == size;
  if (Le32(bytes) != kSpirvMagic || size % 4 != 0) return false;
  // Five header words, then instructions whose word counts must tile the rest exactly.
  const size_t words = size / 4;
  size_t at = 5;
  while (at < words) {
    const uint32_t count = Le32(bytes + 4 * at) >> 16;
    // A zero count would loop forever, and one larger than the remainder would run past the end.
    // With 7 words in total, a first instruction of 2 words moves `at` from 5 to 7 and passes,
    // while a count of 3 is refused.
    if (count == 0 || count > words - at) return false;
    at += count;
  }
  // The second condition turns away a file that holds a header and no instructions.
  return at == words && words > 5;
}

// ---- The service ----

RuntimeShaderService::RuntimeShaderService(bool dxr, RuntimeShaderServiceOptions options)
    : dxr_(dxr), options_(std::move(options)) {
  if (!options_.enabled) {
    ZIV_INFO(ziv::log::core(), "runtime shaders: disabled (kx_native_runtime_shaders=false)");
    return;
  }
  tools_ = DiscoverRuntimeShaderTools(dxr_, options_.tools);
  if (!tools_.ok) {
    ZIV_WARN(ziv::log::core(),
             "runtime shaders: unavailable ({}); only the pre-shader library and the embedded pack can supply shaders",
             tools_.reason);
    return;
  }
  ZIV_INFO(ziv::log::core(), "runtime shaders: {} + {}, cache {}", tools_.translator.string(),
           tools_.compiler.string(), tools_.cache_folder.string());
  // Options can be filled by code other than the flag, so the flag's range is enforced again here.
  const int32_t threads = std::clamp(options_.threads, 1, 8);
  for (int32_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Worker(); });
  available_ = true;
}

// Queued jobs are abandoned, but a worker inside a translation finishes it before it sees the
// stop, so joining can take as long as the running tools do.
RuntimeShaderService::~RuntimeShaderService() {
  {
    // The flag is set under the lock so that a worker between testing its condition and going to
    // sleep cannot miss the wake-up.
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  work_signal_.notify_all();
  done_signal_.notify_all();
  for (std::thread& t : workers_) t.join();
}

fs::path RuntimeShaderService::CachedDxilPath(uint64_t key, bool vertex) const {
  return tools_.cache_folder / (ShaderName(key, vertex) + ".dxil");
}
fs::path RuntimeShaderService::FailureMarkerPath(uint64_t key, bool vertex) const {
  return tools_.cache_folder / (ShaderName(key, vertex) + ".failed");
}

// Request looks only at whether the marker exists; the text is for people. The shader is not tried
// again until the marker is deleted or the tool fingerprint changes.
void RuntimeShaderService::WriteFailureMarker(uint64_t key, bool vertex, const std::string& error) const {
  const std::string text = error + "\n";
  ziv::filesystem::WriteFileAtomic(FailureMarkerPath(key, vertex),
                                   std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// `out` is replaced only when the file was read whole and passed the format check, so a caller's
// buffer survives a miss.
bool RuntimeShaderService::ReadCached(uint64_t key, bool vertex, std::vector<uint8_t>& out) const {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(CachedDxilPath(key, vertex), bytes) || !IsUsableCachedShader(bytes.data(), bytes.size())) {
    return false;
  }
  out = std::move(bytes);
  return true;
}

// Copies the container into the job, so the caller may release its bytes on return. Job states are
// 1 waiting or being translated, 2 ready and 3 failed; a second request for the same key and stage
// is ignored whatever the state.
void RuntimeShaderService::Request(uint64_t key, bool vertex, const uint8_t* bytes, uint64_t size) {
  if (size == 0 || !bytes || !available_) return;
  // A vertex and a pixel shader may share a content key, and the salt keeps their jobs apart. XOR
  // with the same salt gives the key back, which Worker relies on.
  const uint64_t job_key = key ^ (vertex ? kVertexJobSalt : 0);
  // Held across the file checks too, so two threads asking for the same shader cannot both queue
  // it.
  std::lock_guard lock(lock_);
  if (jobs_.count(job_key)) return;
  ShaderJob& job = jobs_[job_key];
  job.vertex = vertex;
  // The cached file is checked whole here, so that a cut or empty file is translated again rather than left to
  // fail every draw of the run.
  std::vector<uint8_t> cached;
  if (ReadCached(key, vertex, cached)) {
    job.state = 2;
    job.dxil = std::make_shared<const std::vector<uint8_t>>(std::move(cached));
  } else if (Exists(FailureMarkerPath(key, vertex))) {
    job.state = 3;
  } else {
    job.container.assign(bytes, bytes + size);
    job.state = 1;
    normal_queue_.push_back(job_key);
    work_signal_.notify_one();
  }
}

// Returns 2 with the bytes in `out`, 1 while still pending, 3 after a failure, and 0 when nothing
// is known of the shader or the service is unavailable. A wait of 0 or less never blocks, but
// still moves the job ahead.
int RuntimeShaderService::WaitForDxil(uint64_t key, bool vertex, std::vector<uint8_t>& out, int32_t wait_ms) {
  if (!available_) {
    g_counters[kMisses].fetch_add(1);
    return 0;
  }
  const uint64_t job_key = key ^ (vertex ? kVertexJobSalt : 0);
  std::unique_lock lock(lock_);
  auto it = jobs_.find(job_key);
  if (it == jobs_.end()) {
    // No job was requested, so there is no container to translate and the cache file is the only
    // source. The lock is released first, as the read needs nothing it protects.
    lock.unlock();
    if (ReadCached(key, vertex, out)) {
      g_counters[kDiskReads].fetch_add(1);
      return 2;
    }
    g_counters[kMisses].fetch_add(1);
    return 0;
  }
  if (it->second.state == 1) {
    // Queued as urgent once only. The older entry stays in the normal queue and is skipped by
    // Worker when it comes up.
    if (!it->second.urgent) {
      it->second.urgent = true;
      urgent_queue_.push_back(job_key);
      work_signal_.notify_one();
    }
    if (wait_ms > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      // The lock is released while waiting, so the job is looked up afresh each time instead of
      // through the earlier iterator. Shutdown also ends the wait, and the job may then still be
      // in state 1.
      done_signal_.wait_until(lock, deadline, [&] {
        auto found = jobs_.find(job_key);
        return stopping_ || found == jobs_.end() || found->second.state != 1;
      });
    }
    it = jobs_.find(job_key);
    if (it == jobs_.end()) {
      g_counters[kMisses].fetch_add(1);
      return 0;
    }
  }
  ShaderJob& job = it->second;
  if (job.state == 2 && job.dxil) {
    out = *job.dxil;
    return 2;
  }
  // A shader still being translated is pending, not missing.
  if (job.state != 1) g_counters[kMisses].fetch_add(1);
  return job.state;
}

// Looks at the disk alone: it takes no lock, creates no job and changes no counter.
bool RuntimeShaderService::LoadCached(uint64_t key, bool vertex, std::vector<uint8_t>& out) const {
  return available_ && ReadCached(key, vertex, out);
}

void RuntimeShaderService::Worker() {
  LowerThreadPriority();
  pthread_setname_np(pthread_self(), "Runtime shaders");
  std::unique_lock lock(lock_);
  for (;;) {
    work_signal_.wait(lock, [&] { return stopping_ || !urgent_queue_.empty() || !normal_queue_.empty(); });
    if (stopping_) return;
    // The normal queue is served only while the urgent one is empty.
    std::deque<uint64_t>& queue = urgent_queue_.empty() ? normal_queue_ : urgent_queue_;
    const uint64_t job_key = queue.front();
    queue.pop_front();
    auto it = jobs_.find(job_key);
    // A job can sit in both queues. Whichever entry comes first takes the container, so the second
    // finds it empty, or the state already settled, and is passed over.
    if (it == jobs_.end() || it->second.state != 1 || it->second.container.empty()) continue;
    std::vector<uint8_t> container = std::move(it->second.container);
    it->second.container.clear();
    const bool vertex = it->second.vertex;
    ++in_flight_;
    // The tools may run for seconds. Releasing the lock lets other threads request, wait and
    // translate meanwhile; everything needed has been moved or copied into locals.
    lock.unlock();

    const uint64_t key = job_key ^ (vertex ? kVertexJobSalt : 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> dxil;
    std::string error;
    const bool ok = Translate(key, vertex, container, dxil, error);
    if (!ok) g_counters[kTranslationsFailed].fetch_add(1);
    const auto end = std::chrono::steady_clock::now();

    lock.lock();
    --in_flight_;
    // Looked up again by key because the table may have been changed by other threads while the
    // lock was released.
    ShaderJob& job = jobs_[job_key];
    if (ok) {
      job.state = 2;
      job.dxil = std::make_shared<const std::vector<uint8_t>>(std::move(dxil));
      ++ready_count_;
      total_translation_ms_ += double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    } else {
      job.state = 3;
      ++failed_count_;
      ZIV_WARN(ziv::log::core(), "runtime shaders: {} failed: {}", ShaderName(key, vertex), error);
    }
    // Logs the first three results and then every 25th, so progress shows at counts 1, 2, 3, 25,
    // 50 and so on.
    const uint32_t n = ready_count_ + failed_count_;
    if (n < 4 || n % 25 == 0) {
      ZIV_INFO(ziv::log::core(), "runtime shaders: {} ready, {} failed, {} queued, avg {:.0f} ms", ready_count_,
               failed_count_, urgent_queue_.size() + normal_queue_.size() + in_flight_,
               ready_count_ ? total_translation_ms_ / ready_count_ : 0.0);
    }
    // The new state was stored under the lock, so no waiter can miss it. Notifying after release
    // lets the woken threads take the lock at once.
    lock.unlock();
    done_signal_.notify_all();
    lock.lock();
  }
}

// Runs on a worker without the service lock and touches only its arguments, atomics and files. The
// steps are: write the container, translate it to HLSL, append the epilogue, compile, check the
// output, move it into the cache.
bool RuntimeShaderService::Translate(uint64_t key, bool vertex, const std::vector<uint8_t>& container,
                                     std::vector<uint8_t>& dxil, std::string& error) {
  g_counters[kTranslationsStarted].fetch_add(1);
  ZIV_INFO(ziv::log::core(), "native cache audit: shader_compile hash={:016X} stage={} variant=0", key,
           vertex ? "vs" : "ps");
  const std::string name = ShaderName(key, vertex);
  const fs::path tmp = tools_.cache_folder / "tmp";
  // Names carry key and stage, and a job is taken by one worker only, so workers of this service
  // do not overwrite each other's temporaries.
  const fs::path bin = tmp / (name + ".bin"), hlsl = tmp / (name + ".hlsl"), std_hlsl = tmp / (name + ".std.hlsl"),
                 out = tmp / (name + ".dxil"), translate_log = tmp / (name + ".translate.log"),
                 compile_log = tmp / (name + ".dxc.log");
  {
    std::ofstream file(bin, std::ios::binary | std::ios::trunc);
    if (!file) {
      error = "cannot write " + bin.string();
      return false;
    }
    file.write(reinterpret_cast<const char*>(container.data()), std::streamsize(container.size()));
    // Flushing here brings a write error to light before the translator is given a cut container.
    if (!file.flush()) {
      error = "cannot write " + bin.string();
      return false;
    }
  }
  // The two logs are left in tmp, where they can be read after a failure.
  auto remove_temporaries = [&] { RemoveFiles({&bin, &hlsl, &std_hlsl, &out}); };
  // Outputs an earlier, interrupted run left behind must not pass for this run's.
  RemoveFiles({&hlsl, &std_hlsl, &out});

  // A tool that could not be started or was killed at its time-out says nothing about the shader: only a verdict
  // of a tool that ran to its end is kept as a failure marker for later runs.
  auto fail = [&](const char* what, const fs::path& log, uint32_t exit, bool verdict) {
    error = fmt::format("{}{} (exit {:#x})", what, SummarizeToolLog(log), exit);
    if (verdict) WriteFailureMarker(key, vertex, error);
    remove_temporaries();
    return false;
  };

  uint32_t exit = 0;
  ziv::process::ProcessResult run = RunShaderTool(tools_.translator, {tools_.header.string(), tmp.string(),
                                                  bin.string()},
                                                  translate_log, options_.translator_timeout, exit);
  // A clean exit is not enough: the translator is expected to leave its output in tmp under the
  // input's name with the .hlsl ending, and a missing file counts as a failure.
  if (!run.Succeeded() || !Exists(hlsl)) {
    return fail("translate: ", translate_log, exit, run.end == ziv::process::ProcessEnd::kExited);
  }
  std::vector<uint8_t> text;
  if (!ReadWholeFile(hlsl, text)) text.clear();
  text.insert(text.end(), kEpilogue, kEpilogue + sizeof(kEpilogue) - 1);
  {
    std::ofstream file(std_hlsl, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(text.data()), std::streamsize(text.size()));
  }
  // glslang compiles the HLSL to SPIR-V: __spirv__ selects the header's SPIR-V declarations.
  run = RunShaderTool(tools_.compiler,
                      {"-V", "-D", "-S", vertex ? "vert" : "frag", "-e", "main", "--target-env", "vulkan1.1",
                       "-D__spirv__", "-o", out.string(), std_hlsl.string()},
                      compile_log, options_.compiler_timeout, exit);
  if (!run.Succeeded() || !Exists(out)) {
    return fail("dxc: ", compile_log, exit, run.end == ziv::process::ProcessEnd::kExited);
  }
  // No marker is written on this path, so a later run tries again; in this run the job stays
  // failed.
  if (!ReadWholeFile(out, dxil) || !IsUsableCachedShader(dxil.data(), dxil.size())) {
    dxil.clear();
    error = "dxc produced no output";
    remove_temporaries();
    return false;
  }
  // The rename is atomic within the cache folder; should it fail, the bytes already read go in through a temporary
  // name, so a reader never meets a partial file.
  std::error_code ec;
  fs::rename(out, CachedDxilPath(key, vertex), ec);
  if (ec) ziv::filesystem::WriteFileAtomic(CachedDxilPath(key, vertex), dxil);
  remove_temporaries();
  return true;
}

// ---- The process-wide facade ----

namespace {
// Each profile has its own service, built on first use with the settings of that moment; discovery
// and thread start therefore happen inside the first call. Jobs queued in one are unknown to the
// other, though both can be alive at once.
RuntimeShaderService& Instance() {
  const bool dxr = IsDxrShaderProfile();
  auto make = [dxr] {
    RuntimeShaderServiceOptions options;
    options.enabled = FLAGS_kx_native_runtime_shaders;
    options.threads = FLAGS_kx_native_runtime_shader_threads;
    options.tools.tools_dir = FLAGS_kx_native_shader_tools_dir_storage_();
    options.tools.cache_dir = FLAGS_kx_native_shader_cache_dir_storage_();
    options.tools.executable_folder = ziv::filesystem::GetExecutableFolder();
    // Never destroyed: its workers run until the process ends.
    return new RuntimeShaderService(dxr, std::move(options));
  };
  if (dxr) {
    static RuntimeShaderService* const instance = make();
    return *instance;
  }
  static RuntimeShaderService* const instance = make();
  return *instance;
}
}  // namespace

RuntimeShaders& RuntimeShaders::Get() {
  static RuntimeShaders facade;
  return facade;
}

// The four values are loaded one after another, so while workers run they need not belong to the
// same instant.
std::array<uint64_t, 4> RuntimeShaders::Counters() {
  return {g_counters[0].load(), g_counters[1].load(), g_counters[2].load(), g_counters[3].load()};
}

// Even this query builds the service on first use, including hashing the tools and starting the
// threads.
bool RuntimeShaders::Available() { return Instance().Available(); }
void RuntimeShaders::Request(uint64_t key, bool vertex, const uint8_t* bytes, uint64_t size) {
  Instance().Request(key, vertex, bytes, size);
}
int RuntimeShaders::WaitForDxil(uint64_t key, bool vertex, std::vector<uint8_t>& out) {
  return Instance().WaitForDxil(key, vertex, out, FLAGS_kx_native_runtime_shader_wait_ms);
}
bool RuntimeShaders::LoadCached(uint64_t key, bool vertex, std::vector<uint8_t>& out) {
  return Instance().LoadCached(key, vertex, out);
}

// Later facade calls go to the other profile's service; jobs already queued in the previous one
// carry on there.
void SetDxrShaderProfile(bool dxr) { g_profile.store(dxr ? 1 : 0); }
bool IsDxrShaderProfile() { return (g_profile.load() & 1) != 0; }

}  // namespace aerolith::native
