// The Vulkan types of the backend. The backend never links against Vulkan: every entry point comes from the
// loader opened at run time, so the headers are used without their prototypes.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

// Vulkan structures are set up as {sType} with the rest zero; that idiom is meant, not a missing field.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
