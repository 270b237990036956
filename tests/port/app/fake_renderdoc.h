// What the fake RenderDoc library records: one line per call, and a hook the tests run inside the start call.
#pragma once

#include <string>
#include <vector>

extern "C" {
using FakeRenderDocHook = void (*)();
}

struct FakeRenderDocControl {
  std::vector<std::string>* (*events)();
  void (*set_start_hook)(FakeRenderDocHook hook);
  void (*set_refuse_version)(int refuse);
};
