// A scripted NGX runtime: every call is recorded with its arguments, results come from the script, Init can be
// held back on a latch, and the log callback is fed the script's messages.
#include "fake_ngx.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

namespace aerolith::ngx {
struct Parameter {
  std::map<std::string, std::string> values;
  std::map<std::string, int32_t> ints;
};
struct Handle {
  int feature;
};
}  // namespace aerolith::ngx

using aerolith::ngx::Handle;
using aerolith::ngx::Parameter;
using LogCallback = void (*)(const char*, int, int);

namespace {
std::mutex g_mutex;
std::condition_variable g_released;
bool g_open = true;
FakeNgxScript g_script = {1, 1, 1, 1, 0, {}};
std::vector<std::string> g_calls;
std::string g_text;

void Record(std::string text) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back(std::move(text));
}
uint64_t ThreadNumber() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }
}  // namespace

extern "C" {

void FakeNgx_Script(const FakeNgxScript* script) {
  std::lock_guard lock(g_mutex);
  g_script = *script;
  g_open = !script->block_init;
  g_calls.clear();
}

void FakeNgx_ReleaseInit() {
  std::lock_guard lock(g_mutex);
  g_open = true;
  g_released.notify_all();
}

const char* FakeNgx_Calls() {
  std::lock_guard lock(g_mutex);
  g_text.clear();
  for (const std::string& c : g_calls) g_text += c + "\n";
  return g_text.c_str();
}

uint32_t NVSDK_NGX_D3D12_Init_ProjectID(const char* project, int engine, const char* version, const wchar_t* path,
                                        ID3D12Device* device, LogCallback log, int level, int sdk) {
  std::string wide;
  for (const wchar_t* p = path; p && *p; ++p) wide += char(*p);
  Record("Init " + std::string(project) + " engine " + std::to_string(engine) + " " + version + " path " + wide +
         " device " + (device ? "set" : "null") + " logging " + std::to_string(level) + " sdk " +
         std::to_string(sdk) + " thread " + std::to_string(ThreadNumber()));
  std::unique_lock lock(g_mutex);
  g_released.wait(lock, [] { return g_open; });
  const FakeNgxScript script = g_script;
  lock.unlock();
  for (const char* m : script.log_messages) {
    if (m && log) log(m, 1, 0);
  }
  return script.init_result;
}

uint32_t NVSDK_NGX_D3D12_GetCapabilityParameters(Parameter** out) {
  Record("GetCapabilityParameters");
  std::lock_guard lock(g_mutex);
  *out = new Parameter();
  (*out)->ints["SuperSampling.Available"] = g_script.super_sampling;
  return g_script.capability_result;
}

uint32_t NVSDK_NGX_D3D12_CreateFeature(ID3D12GraphicsCommandList*, int feature, Parameter*, Handle** out) {
  Record("CreateFeature " + std::to_string(feature));
  std::lock_guard lock(g_mutex);
  if ((g_script.create_result >> 20) == 0xBAD) return g_script.create_result;
  *out = new Handle{feature};
  return g_script.create_result;
}

uint32_t NVSDK_NGX_D3D12_EvaluateFeature(ID3D12GraphicsCommandList*, Handle*, Parameter*) {
  Record("EvaluateFeature");
  return 1;
}

uint32_t NVSDK_NGX_D3D12_ReleaseFeature(Handle* feature) {
  Record("ReleaseFeature");
  delete feature;
  return 1;
}

uint32_t NVSDK_NGX_D3D12_DestroyParameters(Parameter* parameters) {
  Record("DestroyParameters");
  delete parameters;
  return 1;
}

uint32_t NVSDK_NGX_D3D12_Shutdown1(ID3D12Device* device) {
  Record(std::string("Shutdown1 ") + (device ? "device" : "null"));
  return 1;
}

void NVSDK_NGX_Parameter_SetI(Parameter*, const char* name, int32_t value) {
  Record("SetI " + std::string(name) + "=" + std::to_string(value));
}
void NVSDK_NGX_Parameter_SetUI(Parameter*, const char* name, uint32_t value) {
  Record("SetUI " + std::string(name) + "=" + std::to_string(value));
}
void NVSDK_NGX_Parameter_SetF(Parameter*, const char* name, float value) {
  Record("SetF " + std::string(name) + "=" + std::to_string(value));
}
void NVSDK_NGX_Parameter_SetD3d12Resource(Parameter*, const char* name, ID3D12Resource* value) {
  Record("SetD3d12Resource " + std::string(name) + (value ? " set" : " null"));
}
uint32_t NVSDK_NGX_Parameter_GetI(Parameter* p, const char* name, int32_t* value) {
  Record("GetI " + std::string(name));
  auto it = p->ints.find(name);
  if (it == p->ints.end()) return 0xBAD00005;
  *value = it->second;
  return 1;
}

}  // extern "C"
