// The result record of every operation of the Vulkan device layer.
#pragma once

#include <cstdint>
#include <string>

#include "graphics/vulkan/vulkan_api.h"

namespace aerolith::graphics::vulkan {

struct Error {
  std::string operation;
  int32_t code = 0;
  std::string message;

  bool empty() const { return operation.empty() && code == 0 && message.empty(); }
  void Reset() { *this = Error{}; }
};

// True only for VK_SUCCESS; any other value, status codes included, fills `error`.
bool CheckVk(VkResult result, const char* operation, Error& error);
// The layer's own validation failures (code -3).
void SetError(Error& error, const char* operation, const char* message);
// A failure with a code of the layer's choosing.
void SetError(Error& error, const char* operation, int32_t code, std::string message);

}  // namespace aerolith::graphics::vulkan
