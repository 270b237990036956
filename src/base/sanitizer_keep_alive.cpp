// In a sanitizer build only: the Vulkan loader unloads the software driver and the validation layer when the last
// instance goes, and whatever the sanitizer reports inside them afterwards (their one-time allocations at exit)
// has frames of an unknown module that no suppression can name. Keeping them mapped for the whole process lets
// the suppressions in tests/support/sanitizers name the library. Nothing of this is in a normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <dlfcn.h>

#include <initializer_list>

namespace {

const bool kSystemVulkanKeptMapped = [] {
  for (const char* library : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
    dlopen(library, RTLD_NOW | RTLD_NODELETE);
  }
  return true;
}();

}  // namespace
#endif
