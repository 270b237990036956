// The strongest check of the control-flow rules: guest_program.c, built for 32-bit PowerPC, prints the same under
// qemu-ppc as its translation (test_translator.cpp) prints when run on the rules with the indirect-call table of
// the runtime. It recurses, calls through function pointers and switches through a jump table.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/runtime.h"
#include "translated_program.h"

extern char** environ;

namespace {

std::string g_output;
struct GuestExit {
  int code;
};

// Runs qemu on the program and returns its standard output; empty when it could not run.
std::string RunUnderQemu(std::string* error) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const char* argv[] = {TRANSLATED_QEMU_PPC, "-cpu", "7400", TRANSLATED_PROGRAM_ELF, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *error = "qemu-ppc failed with status " + std::to_string(status);
  } else {
    *error = std::string("could not start qemu-ppc: ") + std::strerror(rc);
  }
  close(pipe_fds[0]);
  return out;
}

TEST(TranslatedProgram, PrintsWhatItPrintsUnderQemu) {
  if (std::string(TRANSLATED_QEMU_PPC).empty() || access(TRANSLATED_QEMU_PPC, X_OK) != 0) {
    FAIL() << "qemu-ppc is missing (scripts/install-deps installs qemu-user)";
  }
  std::string error;
  const std::string expected = RunUnderQemu(&error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(expected.empty());

  const PPCImageInfo image = {0x820F0000, 0x0081F5B8, 0x82000000, 0x009E0000, kTranslatedFunctions, {}};
  ziv::Runtime runtime;
  ASSERT_FALSE(ziv::status::Failed(runtime.Setup(image, {})));
  uint8_t* base = ziv::Runtime::virtual_membase();
  for (const TranslatedSegment* s = kTranslatedSegments; s->bytes; ++s) {
    std::memcpy(base + ziv::memory::Memory::HostOffset(s->address), s->bytes, s->size);
  }
  PPCContext ctx;
  ppc_init_host_context(ctx);    // the FPSCR cell must be the live control word before any floating-point rule runs
  ctx.r1.u64 = 0x7FFF0000 - 64;  // a stack of its own, below the device range
  g_output.clear();
  int code = -1;
  try {
    ziv::runtime::ResolveIndirectFunction(kTranslatedEntry)(ctx, base);
  } catch (const GuestExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_output, expected);
}

}  // namespace

void guest_system_call(PPCContext& ctx, uint8_t* base) {
  switch (ctx.r0.u32) {
    case 4:  // write(fd, buffer, size)
      if (ctx.r3.u32 == 1) {
        for (uint32_t i = 0; i < ctx.r5.u32; ++i) g_output.push_back(char(ppc_load_u8(base, ctx.r4.u32 + i)));
      }
      ctx.r3.u64 = ctx.r5.u32;
      ctx.cr0.so = 0;
      return;
    case 1:  // exit
      throw GuestExit{ctx.r3.s32};
    default:
      ADD_FAILURE() << "unexpected system call " << ctx.r0.u32;
      throw GuestExit{-1};
  }
}
