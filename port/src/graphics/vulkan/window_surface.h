// The presentation surface of an SDL window, made through the X11 surface extension.
#pragma once

#include <span>

#include "graphics/vulkan/vulkan_context.h"

struct SDL_Window;

namespace aerolith::graphics::vulkan {

// The instance extensions a window surface needs.
std::span<const char* const> WindowSurfaceExtensions();
// Creates the surface of an X11 SDL window with the Context's instance; the entry point is resolved on demand.
bool CreateWindowSurface(const Context& context, SDL_Window* window, VkSurfaceKHR& surface, Error& error);

}  // namespace aerolith::graphics::vulkan
