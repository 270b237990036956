// The image descriptor and the guest function table that the runtime receives. Both are constant data generated
// with the translated code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ppc_context.h"

// One entry of the guest function table: {guest address, host function}. The list is sorted by guest address and
// ends with an entry whose two fields are 0.
struct PPCFuncMapping {
  uint64_t guest;
  PPCFunc* host;
};
static_assert(sizeof(PPCFuncMapping) == 16);
static_assert(offsetof(PPCFuncMapping, host) == 8);

struct PPCImageInfo {
  uint32_t code_base;   // guest address of the first translated instruction
  uint32_t code_size;   // bytes of guest code from the code base
  uint32_t image_base;  // guest address at which the image is loaded
  uint32_t image_size;  // bytes of the loaded image
  const PPCFuncMapping* function_table;
  uint8_t unused[24];
};
static_assert(sizeof(PPCImageInfo) == 48);
static_assert(offsetof(PPCImageInfo, code_base) == 0);
static_assert(offsetof(PPCImageInfo, code_size) == 4);
static_assert(offsetof(PPCImageInfo, image_base) == 8);
static_assert(offsetof(PPCImageInfo, image_size) == 12);
static_assert(offsetof(PPCImageInfo, function_table) == 16);

// Generated with the title's code.
extern const PPCFuncMapping GuestFunctionMappings[];
extern const PPCImageInfo PPCImageConfig;
