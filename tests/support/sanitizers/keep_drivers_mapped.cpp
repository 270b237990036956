// Linked into every test program under a sanitizer preset. The Vulkan loader unloads the driver and the layers with
// each instance, the programs' own Vulkan code unloads the loader (vkd3d and the Vulkan tests make and end
// several), and SDL's renderer unloads Mesa's software GL driver with its window; the one-time allocations of those
// libraries are then reachable from no mapped memory and count as leaks in frames no report can name. Held here
// for the whole process, they stay mapped, and whatever a sanitizer does report inside them names the library
// (lsan.supp, tsan.supp).
#include <dlfcn.h>

#include <initializer_list>

namespace {

struct KeptLibraries {
  KeptLibraries() {
    for (const char* name : {"libvulkan.so.1", "libvulkan_lvp.so", "libVkLayer_khronos_validation.so",
                             "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(name, RTLD_NOW | RTLD_NODELETE);
    }
  }
};
const KeptLibraries kept_libraries;

}  // namespace
