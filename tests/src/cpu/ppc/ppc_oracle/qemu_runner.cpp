/*
 * Turns assembly cases and their input states into one PowerPC program, runs it under qemu and
 * returns the executed words and resulting states. FindToolchain picks the tools for a target, and
 * its result feeds RunUnderQemu. That function writes a source file and a binary record file, then
 * assembles, links and runs them as child processes, stopping at the first failure. The output
 * stream is parsed in the order the runner writes it: a header and words for each case, then all
 * records.
 */
#include "qemu_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace oracle {
namespace {

namespace fs = std::filesystem;

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// Runs argv (no shell) with standard output and error sent to files; the exit status, or -1.
int Run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the spawn. The cast is needed because
  // posix_spawn takes non-const char pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] has to be a usable path.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal yields -1. The runner's own 100 + signal codes are normal exits and
  // come through unchanged.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "aerolith-oracle-XXXXXX").string();
    // mkdtemp fills in the X characters in place. On failure path stays empty, which RunUnderQemu
    // checks.
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing from the destructor.
    // Setting AEROLITH_ORACLE_KEEP leaves the generated files for inspection.
    std::error_code ec;
    if (!path.empty() && !std::getenv("AEROLITH_ORACLE_KEEP")) fs::remove_all(path, ec);
  }
};

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

std::optional<Toolchain> FindToolchain(Target target, std::string* missing) {
  Toolchain t;
  if (target == Target::kPpc32) {
    t.compiler = ORACLE_PPC32_CC;
    t.qemu = ORACLE_QEMU_PPC;
    t.cpu_flags = {"-m32", "-mcpu=7400"};
    t.qemu_cpu = {"-cpu", "7400"};
    t.runner_objects[0] = ORACLE_RUNNER32_OBJECTS_0;
    t.runner_objects[1] = ORACLE_RUNNER32_OBJECTS_1;
  } else {
    t.compiler = ORACLE_PPC64_CC;
    t.qemu = ORACLE_QEMU_PPC64;
    t.cpu_flags = {"-m64", "-mcpu=power9"};
    t.qemu_cpu = {"-cpu", "power9"};
    t.runner_objects[0] = ORACLE_RUNNER64_OBJECTS_0;
    t.runner_objects[1] = ORACLE_RUNNER64_OBJECTS_1;
  }
  // Collects everything that is absent, so one message names all of it.
  std::string absent;
  if (!Executable(t.compiler)) absent += " PowerPC cross compiler";
  if (!Executable(t.qemu)) absent += " qemu-user";
  for (const auto& object : t.runner_objects) {
    if (!fs::exists(object)) absent += " runner object " + object;
  }
  if (!absent.empty()) {
    *missing = std::string("missing for ") + TargetName(target) + ":" + absent +
               " (scripts/install-deps installs qemu-user and the PowerPC cross toolchains)";
    return std::nullopt;
  }
  return t;
}

bool RunUnderQemu(const Toolchain& tools, std::span<const CaseProgram> cases, std::vector<CaseRun>* runs,
                  std::string* error) {
  // Its destructor removes the folder on every return path, so the error texts and output are read
  // into strings before returning.
  TempDir dir;
  if (dir.path.empty()) {
    *error = "no temporary folder";
    return false;
  }
  std::ostringstream s;
  std::vector<uint8_t> records;
  s << "#include \"oracle_macros.inc\"\n";
  size_t total = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    // All cases share one assembly file, so the index keeps labels distinct: %taken in case 3
    // becomes oracle_taken_3.
    s << "CASE_BEGIN " << i << "\n"
      << ReplaceAll(cases[i].text, "%taken", "oracle_taken_" + std::to_string(i)) << "\nCASE_END " << i << "\n";
    for (const GuestState& input : cases[i].inputs) {
      records.resize(records.size() + ORACLE_RECORD_SIZE);
      // The span is taken after the resize, which may move the buffer, and covers the newly added
      // last record.
      EncodeRecord(input, std::span<uint8_t, ORACLE_RECORD_SIZE>(records.data() + records.size() - ORACLE_RECORD_SIZE,
                                                                  ORACLE_RECORD_SIZE));
    }
  }
  // The 16-byte alignment, with a record size that is a multiple of 16, keeps every record's
  // vectors aligned. The count and a zero word form the 8-byte table header the runner skips.
  s << "  .data\n  .balign 16\n  .globl oracle_records\noracle_records:\n  .incbin \"" << (dir.path / "records.bin").string()
    << "\"\n  .section .rodata\n  .balign 8\n  .globl oracle_case_table\noracle_case_table:\n  .long " << cases.size()
    << ", 0\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    // total is the index of the case's first record. With 3 and 5 inputs the entries start at 0
    // and 3, and total ends at 8.
    s << "  CASE_ENTRY " << i << ", " << total << ", " << cases[i].inputs.size() << "\n";
    total += cases[i].inputs.size();
  }
  s << "  .section .note.GNU-stack, \"\", @progbits\n";

  const fs::path source = dir.path / "cases.S", object = dir.path / "cases.o", program = dir.path / "cases";
  const fs::path out = dir.path / "out.bin", err = dir.path / "err.txt";
  {
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before the assembler reads them.
    std::ofstream(source) << s.str();
    std::ofstream(dir.path / "records.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size()));
  }
  std::vector<std::string> assemble = {tools.compiler};
  assemble.insert(assemble.end(), tools.cpu_flags.begin(), tools.cpu_flags.end());
  // The -Wa options let the cases use symbolic register names and instructions outside the
  // selected processor's set.
  assemble.insert(assemble.end(), {"-Wa,-mregnames", "-Wa,-many", "-I" ORACLE_SOURCE_DIR, "-c", source.string(), "-o",
                                   object.string()});
  if (Run(assemble, dir.path / "as.out", err) != 0) {
    *error = "assembling the cases failed:\n" + ReadFile(err);
    return false;
  }
  std::vector<std::string> link = {tools.compiler};
  link.insert(link.end(), tools.cpu_flags.begin(), tools.cpu_flags.end());
  // The runner objects bring their own _start, so no C library or startup code is linked.
  link.insert(link.end(), {"-nostdlib", "-static", "-no-pie", tools.runner_objects[0], tools.runner_objects[1],
                           object.string(), "-o", program.string()});
  if (Run(link, dir.path / "ld.out", err) != 0) {
    *error = "linking the cases failed:\n" + ReadFile(err);
    return false;
  }
  std::vector<std::string> run = {tools.qemu};
  run.insert(run.end(), tools.qemu_cpu.begin(), tools.qemu_cpu.end());
  run.push_back(program.string());
  // Exit codes above 100 carry the guest signal: 111 means signal 11.
  if (int rc = Run(run, out, err); rc != 0) {
    *error = tools.qemu + " exited with " + std::to_string(rc) +
             (rc > 100 ? " (signal " + std::to_string(rc - 100) + " in a case)" : std::string()) + "\n" + ReadFile(err);
    return false;
  }

  const std::string data = ReadFile(out);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* end = p + data.size();
  runs->assign(cases.size(), {});
  // Truncated output ends the loop early and leaves the verdict to the size check that follows.
  for (auto& r : *runs) {
    if (end - p < 12) break;
    r.body_address = uint64_t(Be32(p)) << 32 | Be32(p + 4);
    uint32_t words = Be32(p + 8);
    p += 12;
    // The ull factor widens the product to 64 bits, so a large word count cannot wrap and pass the
    // test.
    if (size_t(end - p) < words * 4ull) break;
    for (uint32_t w = 0; w < words; ++w, p += 4) r.words.push_back(Be32(p));
  }
  // What remains must be exactly the records: 8 of them need 8 * 1376 = 11008 bytes. This makes
  // the unchecked reads below stay in bounds.
  if (size_t(end - p) != total * ORACLE_RECORD_SIZE) {
    *error = "the runner's output has " + std::to_string(data.size()) + " bytes, not what " + std::to_string(total) +
             " records need";
    return false;
  }
  // Records come back in the order they were encoded, so outputs[k] belongs to inputs[k] of the
  // same case.
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t k = 0; k < cases[i].inputs.size(); ++k, p += ORACLE_RECORD_SIZE) {
      (*runs)[i].outputs.push_back(DecodeRecord(std::span<const uint8_t, ORACLE_RECORD_SIZE>(p, ORACLE_RECORD_SIZE)));
    }
  }
  return true;
}

}  // namespace oracle
