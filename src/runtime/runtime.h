// The runtime object: guest memory, the function dispatcher and (as they are added) the kernel, audio, input and
// graphics systems that the application configures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "aerolith_pch.h"
#include "base/memory.h"
#include "cpu/function_dispatcher.h"
#include "runtime/status.h"

namespace ziv {


// What the application hands to Setup besides the image descriptor.
struct RuntimeConfig {};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Creates guest memory and fills the indirect-call table from the descriptor's function table.
  uint32_t Setup(const PPCImageInfo& image, RuntimeConfig config);

  memory::Memory& memory() { return *memory_; }
  runtime::FunctionDispatcher& function_dispatcher() { return runtime::FunctionDispatcher::Get(); }
  const PPCImageInfo& image() const { return image_; }

  // Host address of guest address 0 of the runtime that is set up (null before Setup).
  static uint8_t* virtual_membase();
  // The runtime that is set up, or null.
  static Runtime* current();

 private:
  std::unique_ptr<memory::Memory> memory_;
  PPCImageInfo image_{};
};

}  // namespace ziv
