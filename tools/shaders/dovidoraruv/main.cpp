// shadesmith <shader_common.h> <out_dir> <container.bin>...
// Translates each shader container into <out_dir>/<stem>.hlsl and prints one OK or FAIL line per container, in the
// order of the arguments (the containers themselves are translated on several threads).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler.h"

namespace {

// Reads the whole file; false with the reason when it cannot be opened or read. Plain system calls: a batch reads
// thousands of small files, and stdio's buffer set-up and size query cost more than the read.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, std::string& error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bytes.resize(std::max<size_t>(bytes.capacity(), 65536));
  size_t size = 0;
  bool ok = true;
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = read(fd, bytes.data() + size, bytes.size() - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ok = false;
      break;
    }
    size += size_t(got);
  }
  close(fd);
  bytes.resize(size);
  return ok;
}

// Writes through a temporary name in the same folder and puts it in the target's place in one step, so that a reader
// never sees a partial file. The temporary name has a short fixed form, so that it fits wherever the final name does.
// Each worker has a temporary name of its own. An existing target is exchanged with the temporary file, which is then
// removed: renaming over it makes ext4 start writing the new file's data out at once, and in a batch that replaces
// its earlier outputs those writes, one per file, cost more than the translations.
// No file is synced (as before): these are outputs a run makes again.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& temporaryName, const std::string& text,
                         std::string& error) {
  const std::filesystem::path temporary = path.parent_path() / temporaryName;
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = wrote < 0 ? std::strerror(errno) : "short write";
      ok = false;
      break;
    }
    done += size_t(wrote);
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok) {
    // Only a file is exchanged: anything else in the way makes the rename fail as it should.
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      unlink(temporary.c_str());  // the earlier output, now under the temporary name
      return true;
    }
    // No target yet, or a file system without the exchange.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      ok = false;
      error = std::strerror(errno);
    }
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// One container of the batch and what it prints.
struct Job {
  const char* input = nullptr;
  std::string stem;
  std::filesystem::path outPath;
  std::string line;
  std::string errorLine;
  bool failed = false;
  bool done = false;  // under Batch::mutex
};

struct Batch {
  const std::string& include;
  std::vector<Job>& jobs;
  const std::vector<std::vector<size_t>>& groups;
  std::atomic<size_t> nextGroup{0};
  std::mutex mutex;
  std::condition_variable finished;
};

// Workers beyond this gain nothing on a batch: the file system's own work in one folder does not spread further.
constexpr size_t kMostWorkers = 8;

void runJob(Job& job, const std::string& include, const std::string& temporaryName, bool& writtenInThisRun,
            std::vector<uint8_t>& data) {
  // A file from an earlier run must not pass for this run's result when this one fails; one written earlier in
  // this run stays, as its OK line was already printed. A success renames over it, so only failures remove.
  auto fail = [&](std::string line) {
    std::error_code ec;
    if (!writtenInThisRun) std::filesystem::remove(job.outPath, ec);
    job.line = std::move(line);
    job.failed = true;
  };
  std::string error;
  if (!readWholeFile(job.input, data, error)) {
    fail(fmt::format("FAIL {} read-error {}: {}\n", job.stem, job.input, error));
    return;
  }
  shadesmith::ShaderRecompiler recompiler;
  try {
    recompiler.recompile(data.data(), data.size(), include);
  } catch (const std::exception& e) {
    fail(fmt::format("FAIL {} {}\n", job.stem, e.what()));
    return;
  }
  if (!writeFileAtomically(job.outPath, temporaryName, recompiler.out, error)) {
    job.errorLine = fmt::format("cannot write {}: {}\n", job.outPath.string(), error);
    fail(fmt::format("FAIL {} write-error\n", job.stem));
    return;
  }
  writtenInThisRun = true;
  const bool structured = recompiler.out.find("switch (pc)") == std::string::npos;
  job.line = fmt::format("OK {} {} specConstantsMask={:X} structured={}\n", job.stem, recompiler.isPixelShader ? "ps" : "vs",
                         recompiler.specConstantsMask, structured ? 1 : 0);
}

void runWorker(Batch& batch, const std::string& temporaryName) {
  std::vector<uint8_t> data;
  for (size_t g = batch.nextGroup++; g < batch.groups.size(); g = batch.nextGroup++) {
    bool writtenInThisRun = false;
    for (const size_t index : batch.groups[g]) {
      Job& job = batch.jobs[index];
      runJob(job, batch.include, temporaryName, writtenInThisRun, data);
      {
        std::lock_guard lock(batch.mutex);
        job.done = true;
      }
      batch.finished.notify_one();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The game program runs this unattended with a time limit: a crash ends the process and leaves no core file.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (argc < 4) {
    std::fputs("usage: shadesmith <shader_common.h> <out_dir> <container.bin>...\n", stderr);
    return 1;
  }
  std::vector<uint8_t> prelude;
  std::string readError;
  if (!readWholeFile(argv[1], prelude, readError)) {
    std::fprintf(stderr, "cannot read shader_common.h (%s): %s\n", argv[1], readError.c_str());
    return 1;
  }
  std::string include = "#define VAREK_RECOMP 1\n";
  include.append(prelude.begin(), prelude.end());

  const std::filesystem::path outDir = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }

  // Containers of one output name run in order on one worker (the later one wins, and a later failure leaves the
  // earlier result); distinct names run on several workers, and the lines are printed in the order of the arguments.
  std::vector<Job> jobs(size_t(argc - 3));
  std::map<std::filesystem::path, size_t> groupOf;
  std::vector<std::vector<size_t>> groups;
  for (int i = 3; i < argc; ++i) {
    Job& job = jobs[size_t(i - 3)];
    job.input = argv[i];
    job.stem = std::filesystem::path(argv[i]).stem().string();
    job.outPath = outDir / (job.stem + ".hlsl");
    const auto [it, added] = groupOf.try_emplace(job.outPath, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(size_t(i - 3));
  }

  Batch batch{include, jobs, groups, {0}, {}, {}};
  const size_t workerCount = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostWorkers);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min(workerCount, groups.size()); ++w)
    workers.emplace_back(runWorker, std::ref(batch), ".shadesmith-" + std::to_string(getpid()) + "-" + std::to_string(w) + ".tmp");

  int status = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    {
      std::unique_lock lock(batch.mutex);
      batch.finished.wait(lock, [&] { return jobs[i].done; });
    }
    if (!jobs[i].errorLine.empty()) {
      std::fflush(stdout);  // the lines before it first, where both streams go to one place
      std::fputs(jobs[i].errorLine.c_str(), stderr);
    }
    std::fputs(jobs[i].line.c_str(), stdout);
    if (jobs[i].failed) status = 2;
    // Lines go out as soon as the next one has to be waited for, not one write each.
    bool nextDone = false;
    if (i + 1 < jobs.size()) {
      std::lock_guard lock(batch.mutex);
      nextDone = jobs[i + 1].done;
    }
    if (!nextDone) std::fflush(stdout);
  }
  for (auto& worker : workers) worker.join();
  return status;
}
