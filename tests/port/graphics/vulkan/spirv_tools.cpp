/*
 * Runs command-line tools as child processes and, through one of them, turns HLSL text into SPIR-V
 * words, reading the module back only when the tool exits with status 0.
 */
#include "spirv_tools.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace aerolith::graphics::vulkan::testing {

int RunProgram(const std::vector<std::string>& argv, std::string& output) {
  char outName[] = "/tmp/vulkan_tool_XXXXXX";
  const int fd = mkstemp(outName);
  if (fd < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one open file and so one write offset, which keeps stdout and stderr from
  // overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    waitpid(pid, &status, 0);
    // A failed spawn leaves -1, and a child ended by a signal gives -1 too, so neither can be
    // taken for an exit status of 0.
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  std::ifstream in(outName);
  std::stringstream text;
  text << in.rdbuf();
  output = text.str();
  unlink(outName);
  return status;
}

std::vector<uint32_t> CompileHlsl(const std::string& source, const std::string& stage, const std::string& entry,
                                  const std::string& targetEnv, const std::filesystem::path& out, std::string& log,
                                  const std::vector<std::string>& extra) {
  const std::filesystem::path input = out.string() + ".hlsl";
  // The temporary stream closes at the end of this statement, so the source is flushed before the
  // compiler opens it.
  std::ofstream(input) << source;
  std::vector<std::string> argv = {"glslangValidator", "-V", "-D", "-S", stage, "-e", entry, "--target-env", targetEnv};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-o", out.string(), input.string()});
  if (RunProgram(argv, log) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Only whole words are kept: 10 bytes would give 2 words and drop the last 2 bytes.
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

}  // namespace aerolith::graphics::vulkan::testing
