// The script of the fake NGX runtime (fake_ngx.cpp), which the tests build as "nvngx_dlss.so" next to their
// program so that the renderer opens it as it opens the real one. The tests reach these through dlsym.
#pragma once

#include <cstdint>

extern "C" {
struct FakeNgxScript {
  uint32_t init_result;          // of Init_ProjectID
  uint32_t capability_result;    // of GetCapabilityParameters
  int32_t super_sampling;        // "SuperSampling.Available"
  uint32_t create_result;        // of CreateFeature
  int block_init;                // Init waits until FakeNgx_ReleaseInit
  const char* log_messages[4];   // sent through the log callback during Init
  uint32_t evaluate_result = 1;  // of EvaluateFeature (a success writes the upscale)
};
void FakeNgx_Script(const FakeNgxScript* script);
void FakeNgx_ReleaseInit();
// The recorded calls, one text per call ("SetUI Width=853", "Init 7f7a... engine 0 1.0 sdk 21 thread 123"),
// separated by '\n'; valid until the next call into the fake.
const char* FakeNgx_Calls();
}
