// The frame debugger's in-application interface, reached only when the debugger has injected its library into
// this process (it is never loaded by us).
#pragma once

#include <memory>

namespace ziv::ui {

class RenderDocAPI {
 public:
  // The interface when the debugger's library is already in the process and hands one out; else null.
  static std::unique_ptr<RenderDocAPI> CreateIfConnected();
  ~RenderDocAPI() = default;

  // The debugger's function table (version 1.0.0 or later).
  void* api() const { return api_; }

 private:
  explicit RenderDocAPI(void* api) : api_(api) {}
  void* api_;
};

}  // namespace ziv::ui
