// Pieces the shader tests share: a stretch of guest memory to lay containers and objects out in, and the fake
// shader compiler with the SPIR-V module it writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/memory.h"
#include "native_renderer/shaders/shader_registry.h"

namespace shader_test {

// The smallest module the disk cache accepts: the header and one OpCapability Shader.
inline const std::vector<uint8_t> kFakeSpirv = {0x03, 0x02, 0x23, 0x07, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0,
                                                0,    0,    0,    0,    0, 0, 0x11, 0, 2, 0, 1, 0, 0, 0};
// A stand-in for glslangValidator: writes kFakeSpirv to the file after -o and records its arguments. With
// "silent" in compiler_mode beside it, it exits 0 without output; with "cut", it writes a cut module.
inline constexpr char kFakeCompiler[] = R"SH(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$here/compiler.args"
out=""; prev=""
for a in "$@"; do if [ "$prev" = "-o" ]; then out=$a; fi; prev=$a; done
case "$(cat "$here/compiler_mode" 2>/dev/null)" in
  silent) exit 0 ;;
  cut) printf '\003\002\043\007\000\000\001\000\000\000\000\000\001\000\000\000\000\000\000\000\021\000\002\000' > "$out"; exit 0 ;;
esac
printf '\003\002\043\007\000\000\001\000\000\000\000\000\001\000\000\000\000\000\000\000\021\000\002\000\001\000\000\000' > "$out"
)SH";

// Guest memory with an empty area at kArea; each test starts with an empty registry.
class GuestArea : public ::testing::Test {
 protected:
  static constexpr uint32_t kArea = 0x82400000;
  void SetUp() override {
    ASSERT_TRUE(memory.Initialize());
    base = memory.virtual_membase();
    std::memset(base + kArea, 0, 0x40000);
    aerolith::native::ResetShaderRegistryForTesting();
  }
  void Put(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::memcpy(base + address, bytes.data(), bytes.size());
  }
  void PutBe32(uint32_t address, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(base + address, &v, 4);
  }

  ziv::memory::Memory memory;
  uint8_t* base = nullptr;
};

}  // namespace shader_test
