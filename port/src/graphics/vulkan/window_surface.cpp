/*
 * Builds a VkSurfaceKHR from the X11 display and window that SDL reports. The extensions listed by
 * the first function must be enabled on the instance before the second runs, or the creation entry
 * point will not resolve.
 */
#include "graphics/vulkan/window_surface.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <vulkan/vulkan_xlib.h>

namespace aerolith::graphics::vulkan {

std::span<const char* const> WindowSurfaceExtensions() {
  // Static storage, because the returned span only points at the array.
  static const char* const kExtensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
  return kExtensions;
}

bool CreateWindowSurface(const Context& context, SDL_Window* window, VkSurfaceKHR& surface, Error& error) {
  surface = VK_NULL_HANDLE;
  SDL_SysWMinfo info;
  // SDL checks this version before it fills `info`, so it must be set ahead of the query.
  SDL_VERSION(&info.version);
  // A window on another SDL backend, such as Wayland, is refused, since the X11 fields of the info
  // union would not be valid for it.
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
    SetError(error, "Surface", VK_ERROR_SURFACE_LOST_KHR, "Presentation surface required");
    return false;
  }
  auto create = context.loader.getInstanceProcAddr
                    ? reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
                          context.loader.getInstanceProcAddr(context.instance, "vkCreateXlibSurfaceKHR"))
                    : nullptr;
  if (!create) {
    SetError(error, "vkCreateXlibSurfaceKHR", "Required Vulkan function unavailable");
    return false;
  }
  VkXlibSurfaceCreateInfoKHR create_info{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
  create_info.dpy = info.info.x11.display;
  create_info.window = info.info.x11.window;
  // On success the caller owns the surface and must destroy it before the instance.
  return CheckVk(create(context.instance, &create_info, nullptr, &surface), "CreateXlibSurface", error);
}

}  // namespace aerolith::graphics::vulkan
