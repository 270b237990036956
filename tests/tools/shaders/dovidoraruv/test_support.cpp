/*
 * Builds test shaders, translates them in-process and runs external programs with their output
 * collected. pixelShader turns instructions into container bytes, translate feeds such bytes to a
 * recompiler and returns it, and bodyOf trims generated text to the part under test. A child's
 * output travels through two temporary files that are read once it has ended. Temporary names join
 * the process id and an atomic counter, so parallel processes and threads don't collide.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace shadesmith::test {

ShaderRecompiler translate(const std::vector<uint8_t>& bytes) {
  ShaderRecompiler recompiler;
  recompiler.recompile(bytes.data(), bytes.size(), kTestInclude);
  return recompiler;
}

std::vector<uint8_t> pixelShader(const std::vector<Instruction>& instructions, ContainerPlan plan) {
  Program p;
  p.exec(instructions, 2);
  // The plan is a by-value copy, so replacing its microcode leaves the caller's plan as it was.
  plan.microcode = p.microcode();
  return encode(plan).bytes;
}

std::string bodyOf(const std::string& out) {
  const std::string_view marker = "\tfloat ps = 0.0;\n";
  size_t at = out.find(marker);
  if (at == std::string::npos) return out;
  at += marker.size();
  // Each local is optional but is matched only at the current position, so this list must keep the
  // order the locals have in the text.
  for (std::string_view local : {"\tfloat2 pixelCoord = 0.0;\n", "\tCubeMapData cubeMapData = (CubeMapData)0;\n"}) {
    if (out.compare(at, local.size(), local) == 0) at += local.size();
  }
  return out.substr(at);
}

ProcessResult runProcess(const std::vector<std::string>& argv) {
  static std::atomic<int> counter{0};
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("shadesmith_run_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  const std::string outPath = base.string() + ".out", errPath = base.string() + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads standard input gets end of file at once instead of waiting on a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  // A child ended by signal 11 gives 139 (128 + 11), as a shell would report it.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return result;
}

std::filesystem::path shadesmithPath() { return SHADESMITH_PATH; }
std::filesystem::path sharedHeaderPath() { return SHADESMITH_SHARED_HEADER; }

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("shadesmith_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  // Process ids get reused, so a folder left by an earlier process is cleared first.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // A file that can't be opened yields an empty string, not an exception.
  text << file.rdbuf();
  return text.str();
}

}  // namespace shadesmith::test
