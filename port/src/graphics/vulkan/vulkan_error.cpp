/*
 * Turns a VkResult or one of the layer's own failures into an Error record; success leaves the
 * caller's record untouched, so an earlier failure stays in it.
 */
#include "graphics/vulkan/vulkan_error.h"

namespace aerolith::graphics::vulkan {

bool CheckVk(VkResult result, const char* operation, Error& error) {
  if (result == VK_SUCCESS) return true;
  // The record is built aside first, since `operation` may point into the very `error` that is
  // then replaced.
  Error local;
  local.operation = operation;
  local.code = int32_t(result);
  local.message = std::string(operation) + " failed (VkResult " + std::to_string(int32_t(result)) + ")";
  error = std::move(local);
  return false;
}

void SetError(Error& error, const char* operation, const char* message) {
  SetError(error, operation, VK_ERROR_INITIALIZATION_FAILED, message);
}

void SetError(Error& error, const char* operation, int32_t code, std::string message) {
  Error local;
  local.operation = operation;
  local.code = code;
  local.message = std::move(message);
  error = std::move(local);
}

}  // namespace aerolith::graphics::vulkan
