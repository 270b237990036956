/*
 * Loads the DLSS runtime library and binds its C entry points by name, all or nothing: Open hands
 * out a Library only with a full table, and the table is usable only while that Library lives.
 */
#include "ngx/ngx.h"

#include <dlfcn.h>

namespace aerolith::ngx {

std::unique_ptr<Library> Library::Open(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "nvngx_dlss.so";
  // RTLD_NOW resolves undefined functions here, so a missing dependency fails the open, not a
  // later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto library = std::unique_ptr<Library>(new Library());
  library->handle_ = handle;
  Api& a = library->api_;
  bool ok = true;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
    ok = ok && fn;
  };
  bind(a.Init_ProjectID, "NVSDK_NGX_D3D12_Init_ProjectID");
  bind(a.GetCapabilityParameters, "NVSDK_NGX_D3D12_GetCapabilityParameters");
  bind(a.CreateFeature, "NVSDK_NGX_D3D12_CreateFeature");
  bind(a.EvaluateFeature, "NVSDK_NGX_D3D12_EvaluateFeature");
  bind(a.ReleaseFeature, "NVSDK_NGX_D3D12_ReleaseFeature");
  bind(a.DestroyParameters, "NVSDK_NGX_D3D12_DestroyParameters");
  bind(a.Shutdown1, "NVSDK_NGX_D3D12_Shutdown1");
  bind(a.SetI, "NVSDK_NGX_Parameter_SetI");
  bind(a.SetUI, "NVSDK_NGX_Parameter_SetUI");
  bind(a.SetF, "NVSDK_NGX_Parameter_SetF");
  bind(a.SetResource, "NVSDK_NGX_Parameter_SetD3d12Resource");
  bind(a.GetI, "NVSDK_NGX_Parameter_GetI");
  // Dropping the half-bound library runs its destructor, which closes the handle stored before
  // binding.
  if (!ok) return nullptr;
  return library;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

}  // namespace aerolith::ngx
