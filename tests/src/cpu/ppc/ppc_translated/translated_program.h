// What the translation of guest_program.c provides, and the system call its sc instructions reach.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/ppc/guest_abi.h"

struct TranslatedSegment {
  uint32_t address;
  size_t size;
  const uint8_t* bytes;
};

extern const PPCFuncMapping kTranslatedFunctions[];
extern const TranslatedSegment kTranslatedSegments[];  // ends with a zero entry
extern const uint32_t kTranslatedEntry;

// The program's sc: write (r0 = 4) collects the bytes, exit (r0 = 1) ends the run.
void guest_system_call(PPCContext& ctx, uint8_t* base);
