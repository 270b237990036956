// shadesmith <shader_common.h> <out_dir> <container.bin>...
// Translates each shader container into <out_dir>/<stem>.hlsl and prints one OK or FAIL line per container.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "shader_recompiler.h"

namespace {

// Reads the whole file; false with the reason when it cannot be opened or read.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, std::string& error) {
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  bytes.clear();
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  const bool ok = !std::ferror(file);
  if (!ok) error = std::strerror(errno);
  std::fclose(file);
  return ok;
}

// Writes through a temporary name in the same folder and renames it over the target, so that a reader never
// sees a partial file. The temporary name has a short fixed form, so that it fits wherever the final name does.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text, std::string& error) {
  const std::filesystem::path temporary = path.parent_path() / (".shadesmith-" + std::to_string(getpid()) + ".tmp");
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (!ok) error = std::strerror(errno);
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) std::remove(temporary.c_str());
  return ok;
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

  int status = 0;
  std::vector<uint8_t> data;
  std::set<std::filesystem::path> written;
  for (int i = 3; i < argc; ++i) {
    const std::string stem = std::filesystem::path(argv[i]).stem().string();
    const std::filesystem::path outPath = outDir / (stem + ".hlsl");
    // A file from an earlier run must not pass for this run's result when this one fails; one written earlier in
    // this run stays, as its OK line was already printed.
    if (!written.count(outPath)) std::filesystem::remove(outPath, ec);

    if (!readWholeFile(argv[i], data, readError)) {
      std::printf("FAIL %s read-error %s: %s\n", stem.c_str(), argv[i], readError.c_str());
      std::fflush(stdout);
      status = 2;
      continue;
    }
    shadesmith::ShaderRecompiler recompiler;
    try {
      recompiler.recompile(data.data(), data.size(), include);
    } catch (const std::exception& e) {
      std::printf("FAIL %s %s\n", stem.c_str(), e.what());
      std::fflush(stdout);
      status = 2;
      continue;
    }
    std::string error;
    if (!writeFileAtomically(outPath, recompiler.out, error)) {
      std::fprintf(stderr, "cannot write %s: %s\n", outPath.c_str(), error.c_str());
      std::printf("FAIL %s write-error\n", stem.c_str());
      std::fflush(stdout);
      status = 2;
      continue;
    }
    written.insert(outPath);
    const bool structured = recompiler.out.find("switch (pc)") == std::string::npos;
    std::printf("OK %s %s specConstantsMask=%X structured=%d\n", stem.c_str(), recompiler.isPixelShader ? "ps" : "vs",
                recompiler.specConstantsMask, structured ? 1 : 0);
    std::fflush(stdout);
  }
  return status;
}
