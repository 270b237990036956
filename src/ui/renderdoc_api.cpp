#include "ui/renderdoc_api.h"

#include <dlfcn.h>

namespace ziv::ui {

std::unique_ptr<RenderDocAPI> RenderDocAPI::CreateIfConnected() {
  // RTLD_NOLOAD: only a library the debugger injected counts; nothing is loaded from disk.
  void* library = dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD);
  if (!library) return nullptr;
  using GetApi = int (*)(int version, void** out);
  auto get_api = reinterpret_cast<GetApi>(dlsym(library, "RENDERDOC_GetAPI"));
  void* api = nullptr;
  // 10000: interface version 1.0.0.
  bool ok = get_api && get_api(10000, &api) == 1 && api;
  dlclose(library);
  if (!ok) return nullptr;
  return std::unique_ptr<RenderDocAPI>(new RenderDocAPI(api));
}

}  // namespace ziv::ui
