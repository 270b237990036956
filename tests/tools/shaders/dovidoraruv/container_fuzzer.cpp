// libFuzzer target: any bytes as a shader container. A container is translated or refused with TranslationError;
// anything else (a crash, a read outside the bytes under ASan, another exception) is a finding.
#include <cstddef>
#include <cstdint>

#include "shader_recompiler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  shadesmith::ShaderRecompiler recompiler;
  try {
    recompiler.recompile(data, size, "#define VAREK_RECOMP 1\n");
  } catch (const shadesmith::TranslationError&) {
  }
  return 0;
}
