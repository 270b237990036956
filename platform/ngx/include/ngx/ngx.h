// The NGX interface for Direct3D 12 as the renderer calls it, opened at run time from the DLSS runtime library
// next to the executable ("nvngx_dlss.so" here). Without the library every call answers kNgxLibraryMissing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace aerolith::ngx {

using Result = uint32_t;
// A result whose top 12 bits are 0xBAD is a failure.
inline bool Failed(Result r) { return (r >> 20) == 0xBAD; }
inline constexpr Result kNgxSuccess = 1;
// The loader's own answer when the runtime library or one of its entry points is missing.
inline constexpr Result kNgxLibraryMissing = 0xBAD00004;

struct Parameter;  // an NGX parameter block, owned by the library
struct Handle;     // a created feature
using LogCallback = void (*)(const char* message, int level, int feature);

// The library's C entry points (one table, resolved by name).
struct Api {
  Result (*Init_ProjectID)(const char* project_id, int engine_type, const char* engine_version,
                           const wchar_t* data_path, ID3D12Device* device, LogCallback log, int logging_level,
                           int sdk_version) = nullptr;
  Result (*GetCapabilityParameters)(Parameter** out) = nullptr;
  Result (*CreateFeature)(ID3D12GraphicsCommandList* list, int feature, Parameter* parameters,
                          Handle** out) = nullptr;
  Result (*EvaluateFeature)(ID3D12GraphicsCommandList* list, Handle* feature, Parameter* parameters) = nullptr;
  Result (*ReleaseFeature)(Handle* feature) = nullptr;
  Result (*DestroyParameters)(Parameter* parameters) = nullptr;
  Result (*Shutdown1)(ID3D12Device* device) = nullptr;
  void (*SetI)(Parameter*, const char* name, int32_t value) = nullptr;
  void (*SetUI)(Parameter*, const char* name, uint32_t value) = nullptr;
  void (*SetF)(Parameter*, const char* name, float value) = nullptr;
  void (*SetResource)(Parameter*, const char* name, ID3D12Resource* value) = nullptr;
  Result (*GetI)(Parameter*, const char* name, int32_t* value) = nullptr;
};

inline constexpr int kFeatureSuperSampling = 1;

class Library {
 public:
  // Opens "nvngx_dlss.so" in `folder`; a missing library or entry point leaves it closed.
  static std::unique_ptr<Library> Open(const std::filesystem::path& folder);
  ~Library();
  const Api& api() const { return api_; }

 private:
  void* handle_ = nullptr;
  Api api_;
};

}  // namespace aerolith::ngx
